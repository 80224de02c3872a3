/*
 * Applies a boost by wrapping the inner query's weight in a BoostWeight, and shows the same factor
 * in the debug text and in explanations.
 */
#include "wendrix/query/boost_query.h"

#include "base/result.h"
#include "wendrix/query/debug_text.h"

namespace wendrix::query {

std::string BoostQuery::fmt(bool alternate) const {
  return "Boost(query=" + query_->fmt(alternate) + ", boost=" + float_debug_text(boost_) + ")";
}

Result<WeightBox> BoostQuery::weight(const ScoringMode& mode) const {
  WeightBox inner = KV_TRY(query_->weight(mode));
  if (!mode.is_scoring_enabled()) return inner;
  return WeightBox(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

Result<Explanation> BoostWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  Explanation inner = KV_TRY(weight_->explain(reader, doc));
  // Reads the inner value before the next statement moves the explanation away; 2.0 under a boost
  // of 1.5 becomes 3.0.
  Explanation boosted("Boost x" + float_debug_text(boost_) + " of ...", inner.value() * boost_);
  boosted.add_detail(std::move(inner));
  return boosted;
}

}  // namespace wendrix::query
