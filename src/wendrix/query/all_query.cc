/*
 * Matches by id range alone: the weight hands max_doc to an AllScorer and reads no postings.
 */
#include "wendrix/query/all_query.h"

#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/boost_scorer.h"
#include "wendrix/query/debug_text.h"

namespace wendrix::query {

std::string AllQuery::fmt(bool alternate) const {
  return DebugStruct("AllQuery", alternate).finish();
}

Result<WeightBox> AllQuery::weight(const ScoringMode&) const {
  return WeightBox(std::make_unique<AllWeight>());
}

Result<ScorerBox> AllWeight::scorer(const index::SegmentReader& reader, Score boost) const {
  AllScorer all(reader.max_doc());
  if (boost == 1.0f) return ScorerBox(std::make_unique<AllScorer>(all));
  return ScorerBox(std::make_unique<BoostScorer<AllScorer>>(all, boost));
}

// Needs no scorer, as membership is just doc < max_doc: with max_doc 10, document 9 is explained
// and document 10 gives an error.
Result<Explanation> AllWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  if (doc >= reader.max_doc()) return std::unexpected(does_not_match(doc));
  return Explanation("AllQuery", 1.0f);
}

}  // namespace wendrix::query
