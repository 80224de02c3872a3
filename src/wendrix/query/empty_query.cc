/*
 * Passes an empty result down from query to weight to scorer; the scoring mode, segment and boost
 * are ignored, so neither step has a way to fail.
 */
#include "wendrix/query/empty_query.h"

#include "wendrix/query/debug_text.h"
#include "wendrix/query/empty_scorer.h"

namespace wendrix::query {

std::string EmptyQuery::fmt(bool alternate) const {
  return DebugStruct("EmptyQuery", alternate).finish();
}

Result<WeightBox> EmptyQuery::weight(const ScoringMode&) const {
  return WeightBox(std::make_unique<EmptyWeight>());
}

Result<ScorerBox> EmptyWeight::scorer(const index::SegmentReader&, Score) const {
  return ScorerBox(std::make_unique<EmptyScorer>());
}

}  // namespace wendrix::query
