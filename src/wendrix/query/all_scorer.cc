#include "wendrix/query/all_scorer.h"

namespace wendrix::query {

std::size_t AllScorer::fill_buffer(DocBuffer& block) {
  if (doc_ == END_OF_DOCS) return 0;
  // 64-bit sum: max_doc may lie near the top of the id range.
  if (std::uint64_t{doc_} + DOC_BUFFER_LEN < max_doc_) {
    for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) block[i] = doc_ + static_cast<DocId>(i);
    doc_ += static_cast<DocId>(DOC_BUFFER_LEN);
    return DOC_BUFFER_LEN;
  }
  for (std::size_t i = 0; i < DOC_BUFFER_LEN; ++i) {
    block[i] = doc_;
    if (doc_ + 1 >= max_doc_) {
      doc_ = END_OF_DOCS;
      return i + 1;
    }
    ++doc_;
  }
  return DOC_BUFFER_LEN;
}

}  // namespace wendrix::query
