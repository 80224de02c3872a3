#pragma once
// A query over clauses, each tagged with how it takes part: documents must match every Must
// clause and no MustNot clause, and at least minimum_number_should_match of the Should clauses;
// the Should and Must clauses add up the score.

#include <cstddef>
#include <utility>
#include <vector>

#include "wendrix/query/query.h"
#include "wendrix_query_grammar/occur.h"

namespace wendrix::query {

using wendrix_query_grammar::Occur;

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, QueryBox>;

  BooleanQuery(std::vector<Clause> subqueries, std::size_t minimum_number_should_match)
      : subqueries_(std::move(subqueries)),
        minimum_number_should_match_(minimum_number_should_match) {}

  std::unique_ptr<Query> box_clone() const override;
  // BooleanQuery { subqueries: [(Should, <query>)], minimum_number_should_match: 1 }
  std::string fmt(bool alternate) const override;
  // A boolean weight summing the clause scores.
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override;

  const std::vector<Clause>& clauses() const { return subqueries_; }
  std::size_t minimum_number_should_match() const { return minimum_number_should_match_; }

 private:
  std::vector<Clause> subqueries_;
  std::size_t minimum_number_should_match_;
};

}  // namespace wendrix::query
