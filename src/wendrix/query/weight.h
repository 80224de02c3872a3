#pragma once
// What a query becomes once per search: built once, shared read-only by the per-segment tasks,
// and asked per segment for a scorer or to drive itself over the segment's matches.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "wendrix/error.h"
#include "wendrix/query/explanation.h"
#include "wendrix/query/scorer.h"

namespace wendrix::index {
class SegmentReader;
}

namespace wendrix::query {

using DocBatchCallback = std::function<void(std::span<const DocId>)>;
using ScoredDocCallback = std::function<void(DocId, Score)>;
// Returns the new threshold.
using PruningCallback = std::function<Score(DocId, Score)>;

// InvalidArgument "Document #(<doc>) does not match".
WendrixError does_not_match(DocId doc);

class Weight {
 public:
  virtual ~Weight() = default;

  // The segment's scorer; boost multiplies its scores.
  virtual Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const = 0;
  virtual Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const = 0;
  // Matching documents that are not deleted.
  virtual Result<std::uint32_t> count(const index::SegmentReader& reader) const;
  // Every member, deleted ones included, with its score, in increasing order.
  virtual Result<void> for_each(const index::SegmentReader& reader,
                                const ScoredDocCallback& callback) const;
  // Hands over the segment's matching ids in increasing order, in blocks of at most
  // DOC_BUFFER_LEN, without scores; the last block is shorter than that and may be empty.
  // Deleted documents are included: the caller filters them when it cares.
  virtual Result<void> for_each_no_score(const index::SegmentReader& reader,
                                         const DocBatchCallback& callback) const;
  // Only documents scoring strictly above the threshold reach the callback (a NaN never does);
  // its result becomes the threshold.
  virtual Result<void> for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                        const PruningCallback& callback) const;
};

using WeightBox = std::unique_ptr<Weight>;

// The default loops over a scorer already built, for weights that build theirs differently.
std::uint32_t count_scorer(Scorer& scorer, const index::SegmentReader& reader);
void for_each_scorer(Scorer& scorer, const ScoredDocCallback& callback);
void for_each_docset_buffered(DocSet& doc_set, const DocBatchCallback& callback);
void for_each_pruning_scorer(Scorer& scorer, Score threshold, const PruningCallback& callback);

}  // namespace wendrix::query
