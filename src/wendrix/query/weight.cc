/*
 * Runs a weight over one segment: the Weight methods build a scorer with a boost of 1, so scores
 * stay unscaled, and pass it to a free loop that drains it. Building the scorer can fail, and that
 * error is returned before the callback has run. The scoring loops start at scorer.doc(), so the
 * scorer must already stand on its first match.
 */
#include "wendrix/query/weight.h"

#include "base/result.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/work_check.h"

namespace wendrix::query {

WendrixError does_not_match(DocId doc) {
  return WendrixError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

std::uint32_t count_scorer(Scorer& scorer, const index::SegmentReader& reader) {
  if (const auto& alive = reader.alive_bitset()) return scorer.count(*alive);
  return scorer.count_including_deleted();
}

void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback) {
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_docset_buffered(DocSet& doc_set, const DocBatchCallback& callback) {
  DocBuffer block{};
  for (;;) {
    const std::size_t n = doc_set.fill_buffer(block);
    callback(std::span<const DocId>(block.data(), n));
    // A short block ends the loop. With exactly DOC_BUFFER_LEN matches the first block is full, so
    // a second, empty one follows.
    if (n != DOC_BUFFER_LEN) return;
  }
}

void for_each_pruning_scorer(Scorer& scorer, Score threshold, const PruningCallback& callback) {
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) {
    // Counted before the threshold test, so a long run of rejected documents still reaches the
    // check.
    work_step();
    const Score s = scorer.score();
    // With threshold 2 and a callback that returns the score it got, the scores 2, 3 and 2.5 hand
    // over just the 3.
    if (s > threshold) threshold = callback(d, s);
  }
}

Result<std::uint32_t> Weight::count(const index::SegmentReader& reader) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  return count_scorer(*s, reader);
}

Result<void> Weight::for_each(const index::SegmentReader& reader,
                              const ScoredDocCallback& callback) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  for_each_scorer(*s, callback);
  return {};
}

Result<void> Weight::for_each_no_score(const index::SegmentReader& reader,
                                       const DocBatchCallback& callback) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  for_each_docset_buffered(*s, callback);
  return {};
}

Result<void> Weight::for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                      const PruningCallback& callback) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  for_each_pruning_scorer(*s, threshold, callback);
  return {};
}

}  // namespace wendrix::query
