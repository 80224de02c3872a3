/*
 * Builds, clones and prints a query made of alternatives by passing each call on to them in their
 * stored order.
 */
#include "wendrix/query/disjunction_max_query.h"

#include "base/result.h"
#include "wendrix/query/boolean_query/boolean_weight.h"
#include "wendrix/query/debug_text.h"

namespace wendrix::query {

// Clones each alternative in turn, so the new query shares none of them with this one.
std::unique_ptr<Query> DisjunctionMaxQuery::box_clone() const {
  std::vector<QueryBox> copy;
  copy.reserve(disjuncts_.size());
  for (const QueryBox& q : disjuncts_) copy.push_back(q->box_clone());
  return std::make_unique<DisjunctionMaxQuery>(std::move(copy), tie_breaker_);
}

// The flag goes to the children as well, because DebugStruct::field expects a value already in its
// own form.
std::string DisjunctionMaxQuery::fmt(bool alternate) const {
  std::vector<std::string> items;
  for (const QueryBox& q : disjuncts_) items.push_back(q->fmt(alternate));
  return DebugStruct("DisjunctionMaxQuery", alternate)
      .field("disjuncts", debug_list(items, alternate))
      .field("tie_breaker", float_debug_text(tie_breaker_))
      .finish();
}

Result<WeightBox> DisjunctionMaxQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<Occur, WeightBox>> weights;
  weights.reserve(disjuncts_.size());
  for (const QueryBox& q : disjuncts_) {
    // The first alternative that fails ends the call with its error, and the weights built so far
    // are dropped.
    WeightBox w = KV_TRY(q->weight(mode));
    weights.emplace_back(Occur::Should, std::move(w));
  }
  // The combiner factory captures this local copy, not the query, so the weight can outlive the
  // query.
  const Score tie = tie_breaker_;
  return WeightBox(std::make_unique<BooleanWeight<DisjunctionMaxCombiner>>(
      std::move(weights), 1, mode.is_scoring_enabled(),
      [tie] { return DisjunctionMaxCombiner(tie); }));
}

void DisjunctionMaxQuery::query_terms(const TermVisitor& visitor) const {
  for (const QueryBox& q : disjuncts_) q->query_terms(visitor);
}

}  // namespace wendrix::query
