#include "wendrix/query/term_docs.h"

#include "base/result.h"
#include "wendrix/index/segment_reader.h"

namespace wendrix::query {

Result<void> insert_term_docs(const index::InvertedIndexReader& inverted,
                              const postings::TermInfo& info, wendrix_common::BitSet& docs) {
  auto block =
      KV_TRY(inverted.read_block_postings_from_terminfo(info, schema::IndexRecordOption::kBasic));
  const std::uint32_t max_doc = docs.max_value();
  for (auto ids = block.docs(); !ids.empty(); ids = block.docs()) {
    for (std::uint32_t d : ids) {
      // The block reader already ends a list at an id past the segment.
      if (d < max_doc) docs.insert(d);
    }
    block.advance();
  }
  return block.status();
}

}  // namespace wendrix::query
