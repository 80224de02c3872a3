#pragma once
// The boolean weight turns the clause scorers of one segment into one scorer: Must clauses are
// intersected, MustNot clauses excluded, and Should clauses either decide (at least the minimum
// of them must match) or only add their scores. A plain disjunction of frequency-reading term
// clauses stays a list of term scorers, so that a top-k search can prune it block by block.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "wendrix/query/boolean_query/score_combiner.h"
#include "wendrix/query/term_query.h"
#include "wendrix/query/weight.h"
#include "wendrix_query_grammar/occur.h"

namespace wendrix::query {

using wendrix_query_grammar::Occur;

// The decision's result before boxing: two or more frequency-reading term scorers of a plain
// disjunction, or any scorer.
struct SpecializedScorer {
  using TermScorers = std::vector<std::unique_ptr<TermScorer>>;
  std::variant<TermScorers, ScorerBox> value;

  bool is_term_scorers() const { return std::holds_alternative<TermScorers>(value); }
};

template <class TCombiner>
class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, WeightBox>> clause_weights,
                std::size_t minimum_number_should_match, bool with_scores,
                CombinerFactory<TCombiner> combiner_factory)
      : clause_weights_(std::move(clause_weights)),
        minimum_number_should_match_(minimum_number_should_match),
        with_scores_(with_scores),
        combiner_factory_(std::move(combiner_factory)) {}

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // "BooleanClause. sum of ..." over the explanations of the matching Should and Must clauses;
  // "BooleanQuery with no scoring" without scores.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<void> for_each(const index::SegmentReader& reader,
                        const ScoredDocCallback& callback) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 const DocBatchCallback& callback) const override;
  Result<void> for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                const PruningCallback& callback) const override;

  // The clause decision with the given combiner factory.
  template <class C>
  Result<SpecializedScorer> complex_scorer(const index::SegmentReader& reader, Score boost,
                                           const CombinerFactory<C>& factory) const;

 private:
  std::vector<std::pair<Occur, WeightBox>> clause_weights_;
  std::size_t minimum_number_should_match_;
  bool with_scores_;
  CombinerFactory<TCombiner> combiner_factory_;
};

extern template class BooleanWeight<SumCombiner>;
extern template class BooleanWeight<DisjunctionMaxCombiner>;
extern template class BooleanWeight<DoNothingCombiner>;

}  // namespace wendrix::query
