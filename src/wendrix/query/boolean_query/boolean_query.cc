/*
 * Turns a list of tagged clauses into a weight, a deep copy, a debug text or a stream of terms, in
 * each case by walking the list in order and asking every child query for its part. Tags and the
 * minimum pass through unchecked, so which documents match is decided by the BooleanWeight that
 * weight() returns.
 */
#include "wendrix/query/boolean_query/boolean_query.h"

#include "base/result.h"
#include "wendrix/query/boolean_query/boolean_weight.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/work_check.h"

namespace wendrix::query {

std::unique_ptr<Query> BooleanQuery::box_clone() const {
  std::vector<Clause> copy;
  copy.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) copy.emplace_back(occur, query->box_clone());
  return std::make_unique<BooleanQuery>(std::move(copy), minimum_number_should_match_);
}

std::string BooleanQuery::fmt(bool alternate) const {
  std::vector<std::string> clauses;
  for (const auto& [occur, query] : subqueries_) {
    clauses.push_back(
        debug_pair(wendrix_query_grammar::occur_text(occur), query->fmt(alternate), alternate));
  }
  return DebugStruct("BooleanQuery", alternate)
      .field("subqueries", debug_list(clauses, alternate))
      .field("minimum_number_should_match", std::to_string(minimum_number_should_match_))
      .finish();
}

Result<WeightBox> BooleanQuery::weight(const ScoringMode& mode) const {
  std::vector<std::pair<Occur, WeightBox>> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) {
    // Reached once per clause before the child builds its weight, so a nested boolean query passes
    // it again at its own level.
    work_boundary();
    WeightBox w = KV_TRY(query->weight(mode));
    weights.emplace_back(occur, std::move(w));
  }
  return WeightBox(std::make_unique<BooleanWeight<SumCombiner>>(
      std::move(weights), minimum_number_should_match_, mode.is_scoring_enabled(),
      [] { return SumCombiner{}; }));
}

void BooleanQuery::query_terms(const TermVisitor& visitor) const {
  // MustNot clauses are visited too, so a visitor also receives terms that matching documents must
  // not contain.
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

}  // namespace wendrix::query
