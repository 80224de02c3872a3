#pragma once
// Score combiners: the small values that add up the scores of the sub-scorers sitting on one
// document. A combiner is copied into every slot of a union window, so it stays a plain value.

#include <cmath>
#include <functional>

#include "wendrix/query/doc_set.h"

namespace wendrix::query {

// Counts nothing and never asks a sub-scorer for its score: every document scores 1.0.
struct DoNothingCombiner {
  template <class TScorer>
  void accumulate(TScorer&) {}
  void reset() {}
  Score combined_score() const { return 1.0f; }
};

struct SumCombiner {
  template <class TScorer>
  void accumulate(TScorer& scorer) {
    sum += scorer.score();
  }
  void reset() { sum = 0.0f; }
  Score combined_score() const { return sum; }

  Score sum = 0.0f;
};

// The best sub-score plus tie_breaker times the others. best starts at 0.0, so a negative
// sub-score never becomes the best.
struct DisjunctionMaxCombiner {
  DisjunctionMaxCombiner() = default;
  explicit DisjunctionMaxCombiner(Score tie) : tie_breaker(tie) {}

  template <class TScorer>
  void accumulate(TScorer& scorer) {
    add(scorer.score());
  }
  void add(Score score) {
    if (score > best_score) best_score = score;
    score_sum += score;
  }
  void reset() {
    best_score = 0.0f;
    score_sum = 0.0f;
  }
  Score combined_score() const { return (score_sum - best_score) * tie_breaker + best_score; }

  Score best_score = 0.0f;
  Score score_sum = 0.0f;
  Score tie_breaker = 0.0f;
};

// Makes one fresh combiner per call; called from several threads at once.
template <class TCombiner>
using CombinerFactory = std::function<TCombiner()>;

}  // namespace wendrix::query
