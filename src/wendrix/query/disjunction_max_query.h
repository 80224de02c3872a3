#pragma once
// Matches where any alternative matches; a document scores its best alternative plus
// tie_breaker times the others (0.0: the best alone, 1.0: the sum). It is the boolean weight
// over the alternatives as Should clauses with the disjunction-max combiner.

#include <vector>

#include "wendrix/query/query.h"

namespace wendrix::query {

class DisjunctionMaxQuery final : public Query {
 public:
  DisjunctionMaxQuery(std::vector<QueryBox> disjuncts, Score tie_breaker)
      : disjuncts_(std::move(disjuncts)), tie_breaker_(tie_breaker) {}

  std::unique_ptr<Query> box_clone() const override;
  // DisjunctionMaxQuery { disjuncts: [...], tie_breaker: 0.5 }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<QueryBox>& disjuncts() const { return disjuncts_; }
  Score tie_breaker() const { return tie_breaker_; }

 private:
  std::vector<QueryBox> disjuncts_;
  Score tie_breaker_;
};

}  // namespace wendrix::query
