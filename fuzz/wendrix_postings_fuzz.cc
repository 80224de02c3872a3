// Search-library postings, positions and fieldnorm readers on untrusted bytes:
//   [option u8 % 3][doc_freq u32 % 2^20][postings length u16][postings][positions: the rest]
// A reader that opens walks with advance and seek and returns only increasing documents below
// the end marker, at most doc_freq of them; damage is reported through status(), never by
// reading outside the bytes. The whole input is also opened as a .fieldnorm file.

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/postings/segment_postings.h"

namespace {

using kvoril_fuzz::Input;
using wendrix::query::END_OF_DOCS;
using wendrix::schema::IndexRecordOption;

void walk(Input& in, std::span<const std::uint8_t> whole) {
  const auto option = static_cast<IndexRecordOption>(in.u8() % 3);
  const std::uint32_t doc_freq = in.u32() % (1u << 20);
  auto postings = in.bytes(in.u16());
  auto positions = in.rest();
  auto sp = wendrix::postings::SegmentPostings::open(
      doc_freq, wendrix_common::OwnedBytes::copy_from(postings),
      wendrix_common::OwnedBytes::copy_from(positions), option, option);
  if (!sp) return;
  const auto norms = wendrix::fieldnorm::FieldNormReader::uniform(END_OF_DOCS, 7);
  const auto weight = wendrix::query::Bm25Weight::for_one_term_without_explain(1, 1000, 3.0f);
  std::uint32_t seen = 0;
  std::uint32_t prev = 0;
  std::vector<std::uint32_t> pos;
  for (std::uint32_t doc = sp->doc(); doc != END_OF_DOCS; ++seen) {
    FUZZ_CHECK(doc < END_OF_DOCS, "document past the end marker");
    FUZZ_CHECK(seen == 0 || doc > prev, "documents not increasing");
    FUZZ_CHECK(seen < doc_freq, "more documents than doc_freq");
    prev = doc;
    pos.clear();
    sp->append_positions_with_offset(0, pos);
    (void)sp->block_cursor().block_max_score(norms, weight);
    // Every seventh step seeks a little ahead.
    doc = (seen % 7 == 6) ? sp->seek(doc + 1 + (doc % 200)) : sp->advance();
  }
  (void)sp->status();
  (void)sp->doc_freq_given_deletes(whole);

  auto readers = wendrix::fieldnorm::FieldNormReaders::open(
      wendrix_common::FileSlice::from_vec(std::vector<std::uint8_t>(whole.begin(), whole.end())));
  if (readers) {
    for (std::uint32_t f = 0; f < 4; ++f) {
      auto r = readers->reader_for_field(wendrix::schema::Field(f));
      if (r && *r && (*r)->num_docs() > 0) (void)(*r)->fieldnorm_of_doc((*r)->num_docs() - 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  walk(in, std::span<const std::uint8_t>(data, size));
  return 0;
}
