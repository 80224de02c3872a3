// Search-library sorted-string tables on untrusted bytes. The first byte picks the case:
//   0  the rest is a keys-only table
//   1  the rest is a table of keys with byte ranges
//   2  keys from the rest ([n u8][n bytes] each, sorted and deduplicated) are written as a range
//      table, which must read back exactly; then [at u16][xor u8] pairs damage it
// A table that opens streams to its end or to a clean error; lookups end in answers or errors.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix_fst/regex/regex.h"
#include "wendrix_sstable/dictionary.h"

namespace {

using kvoril_fuzz::Input;
using Bytes = std::vector<std::uint8_t>;
using namespace wendrix_sstable;

constexpr std::size_t kMaxLookups = 64;

template <class S>
void exercise(const Bytes& bytes) {
  auto d = Dictionary<S>::open(wendrix_common::FileSlice::from_vec(bytes));
  if (!d) {
    FUZZ_CHECK(!d.error().to_string().empty(), "empty open error");
    return;
  }
  auto s = d->stream();
  std::vector<Bytes> keys;
  if (s) {
    while (s->advance()) {
      if (keys.size() < kMaxLookups) keys.emplace_back(s->current_key().begin(), s->current_key().end());
    }
    (void)s->status();
  }
  Bytes buf;
  for (std::uint64_t o = 0; o < kMaxLookups && o <= d->term_count(); ++o) {
    if (auto r = d->ord_to_term(o, buf); !r || !*r) break;
  }
  for (const auto& k : keys) (void)d->term_ord_or_next(k);
  const std::vector<std::uint64_t> ords = {0, 1, 1, 5, 40};
  (void)d->sorted_ords_to_terms(ords, [](Key) {});
  static const auto regex = wendrix_fst::regex::Regex::with_size_limit(1 << 16, "a.*b?").value();
  if (auto a = d->stream_builder(regex).into_stream()) {
    while (a->advance()) {
    }
  }
  if (!keys.empty()) {
    if (auto r = d->range().gt(keys.front()).le(keys.back()).limit(3).into_stream()) {
      while (r->advance()) {
      }
    }
  }
}

void round_trip(Input& in) {
  std::map<Bytes, ByteRange> model;
  for (std::size_t i = 0; i < 400 && !in.empty(); ++i) {
    auto k = in.short_bytes();
    if (k.size() == 1 && k[0] == 0xEE) break;  // the keys end here, damage follows
    model.emplace(std::move(k), ByteRange{});
  }
  std::uint64_t at = 0;
  for (auto& [k, v] : model) {
    v = {at, at + k.size() * 3};
    at = v.end;
  }
  Writer<value::RangeValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
  for (const auto& [k, v] : model) FUZZ_CHECK(w.insert(k, v).has_value(), "insert failed");
  auto out = std::move(w).finish();
  FUZZ_CHECK(out.has_value(), "finish failed");
  Bytes bytes = std::move(static_cast<wendrix_common::VecWriter&>(**out)).take();
  {
    auto d = Dictionary<RangeSSTable>::open(wendrix_common::FileSlice::from_vec(bytes));
    FUZZ_CHECK(d.has_value(), d.error().to_string());
    FUZZ_CHECK(d->term_count() == model.size(), "term count");
    auto s = d->stream();
    FUZZ_CHECK(s.has_value(), "stream");
    auto it = model.begin();
    std::uint64_t ord = 0;
    while (s->advance()) {
      FUZZ_CHECK(it != model.end(), "extra key");
      FUZZ_CHECK(Bytes(s->current_key().begin(), s->current_key().end()) == it->first, "key differs");
      FUZZ_CHECK(s->current_value() == it->second, "value differs");
      FUZZ_CHECK(s->current_ordinal() == ord, "ordinal differs");
      auto found = d->term_ord_or_next(it->first);
      FUZZ_CHECK(found && *found == OrdLookup::found(ord), "lookup differs");
      ++it;
      ++ord;
    }
    FUZZ_CHECK(s->status().has_value() && it == model.end(), "stream ended early");
  }
  while (!in.empty() && !bytes.empty()) {
    const std::size_t pos = in.u16() % bytes.size();
    bytes[pos] ^= in.u8() | 1;
  }
  exercise<RangeSSTable>(bytes);
  exercise<VoidSSTable>(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t mode = in.u8() % 3;
  if (mode == 2) {
    round_trip(in);
    return 0;
  }
  const auto rest = in.rest();
  const Bytes bytes(rest.begin(), rest.end());
  if (mode == 0) exercise<VoidSSTable>(bytes); else exercise<RangeSSTable>(bytes);
  return 0;
}
