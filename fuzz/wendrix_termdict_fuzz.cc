// Search-library term dictionaries on untrusted bytes. The first byte picks the case:
//   0  the rest is a dictionary file
//   1  keys from the rest ([n u8][n bytes] each, sorted and deduplicated) are written with term
//      infos, which must read back exactly; then [at u16][xor u8] pairs damage the file
// A dictionary that opens answers lookups and streams with values or clean errors.

#include <cstdint>
#include <map>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix/termdict/termdict.h"

namespace {

using kvoril_fuzz::Input;
using Bytes = std::vector<std::uint8_t>;
using namespace wendrix::termdict;

constexpr std::size_t kMaxLookups = 256;

void exercise(const Bytes& bytes, const std::map<Bytes, TermInfo>* model) {
  auto d = TermDictionary::open(wendrix_common::FileSlice::from_vec(bytes));
  if (!d) {
    FUZZ_CHECK(!d.error().to_string().empty(), "empty open error");
    return;
  }
  auto s = d->stream();
  std::size_t n = 0;
  while (s.advance() && n++ < kMaxLookups) {
    (void)s.value();
    (void)d->get(s.key());
  }
  (void)s.status();
  for (std::uint64_t o = 0; o < kMaxLookups && o < d->num_terms(); ++o) (void)d->term_info_from_ord(o);
  if (!model) return;
  FUZZ_CHECK(d->num_terms() == model->size(), "term count");
  std::uint64_t ord = 0;
  for (const auto& [k, t] : *model) {
    auto got = d->get(k);
    FUZZ_CHECK(got && *got == t, "term info differs");
    auto by_ord = d->term_info_from_ord(ord++);
    FUZZ_CHECK(by_ord && *by_ord == t, "term info by ordinal differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  if (in.u8() % 2 == 0) {
    const auto rest = in.rest();
    exercise(Bytes(rest.begin(), rest.end()), nullptr);
    return 0;
  }
  std::map<Bytes, TermInfo> model;
  for (std::size_t i = 0; i < 600 && !in.empty(); ++i) {
    auto k = in.short_bytes();
    if (k.size() == 1 && k[0] == 0xEE) break;
    model.emplace(std::move(k), TermInfo{});
  }
  std::uint64_t p = 0, q = 0;
  for (auto& [k, t] : model) {
    t.doc_freq = static_cast<std::uint32_t>(k.size() + 1);
    t.postings_range = {p, p + k.size() * 7};
    t.positions_range = {q, q + (k.empty() ? 0 : k[0])};
    p = t.postings_range.end;
    q = t.positions_range.end;
  }
  auto b = TermDictionaryBuilder::create(std::make_unique<wendrix_common::VecWriter>());
  FUZZ_CHECK(b.has_value(), "create");
  for (const auto& [k, t] : model) {
    FUZZ_CHECK(b->add_key(k).has_value(), "add_key");
    FUZZ_CHECK(b->add_term_info(t).has_value(), "add_term_info");
  }
  auto w = std::move(*b).finish();
  FUZZ_CHECK(w.has_value(), "finish");
  Bytes bytes = std::move(static_cast<wendrix_common::VecWriter&>(**w)).take();
  exercise(bytes, &model);
  while (!in.empty() && !bytes.empty()) {
    const std::size_t pos = in.u16() % bytes.size();
    bytes[pos] ^= in.u8() | 1;
  }
  exercise(bytes, nullptr);
  return 0;
}
