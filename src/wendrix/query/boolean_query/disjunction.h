#pragma once
// The documents on which at least minimum_matches sub-scorers sit, scored by a combiner over
// exactly those sub-scorers. The sub-scorers wait in a binary min-heap keyed by a cached copy of
// their current document, so comparing never calls into them; the heap's tie rules fix the
// order in which sub-scorers on one document are accumulated.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "wendrix/query/boolean_query/score_combiner.h"
#include "wendrix/query/scorer.h"

namespace wendrix::query {

struct ScorerWrapper {
  ScorerBox scorer;
  DocId cached_doc;
};

// Array-form binary min-heap of wrappers; children of i at 2i + 1 and 2i + 2.
class ScorerHeap {
 public:
  // Sifts every parent down, from the last one to the root.
  explicit ScorerHeap(std::vector<ScorerWrapper> items);

  void push(ScorerWrapper item);
  // Requires a non-empty heap.
  ScorerWrapper pop();
  bool empty() const { return items_.empty(); }
  const std::vector<ScorerWrapper>& items() const { return items_; }

 private:
  void sift_down(std::size_t i);
  void sift_up(std::size_t i);
  // The child of i with the smaller document, the right one when equal; i itself when a leaf.
  std::size_t smaller_child(std::size_t i) const;

  std::vector<ScorerWrapper> items_;
};

template <class TCombiner>
class Disjunction final : public Scorer {
 public:
  // With a minimum above the number of sub-scorers the scorer starts at END_OF_DOCS.
  Disjunction(std::vector<ScorerBox> scorers, TCombiner combiner, std::size_t minimum_matches)
      : heap_(wrap(std::move(scorers))), minimum_matches_(minimum_matches), combiner_(combiner) {
    if (minimum_matches_ <= heap_.items().size()) advance();
  }

  DocId advance() override {
    std::size_t matches = 0;
    while (!heap_.empty()) {
      ScorerWrapper w = heap_.pop();
      if (w.cached_doc == END_OF_DOCS) continue;
      if (w.cached_doc != doc_) {
        if (matches >= minimum_matches_) {
          heap_.push(std::move(w));
          score_ = combiner_.combined_score();
          return doc_;
        }
        doc_ = w.cached_doc;
        combiner_.reset();
        matches = 0;
      }
      ++matches;
      combiner_.accumulate(*w.scorer);
      w.cached_doc = w.scorer->advance();
      heap_.push(std::move(w));
    }
    if (matches < minimum_matches_) doc_ = END_OF_DOCS;
    score_ = combiner_.combined_score();
    return doc_;
  }
  DocId doc() const override { return doc_; }
  Score score() override { return score_; }
  std::uint32_t size_hint() const override {
    std::uint32_t best = 0;
    for (const ScorerWrapper& w : heap_.items()) best = std::max(best, w.scorer->size_hint());
    return best;
  }
  std::uint64_t cost() const override {
    std::uint64_t best = 0;
    for (const ScorerWrapper& w : heap_.items()) best = std::max(best, w.scorer->cost());
    return best;
  }

 private:
  static std::vector<ScorerWrapper> wrap(std::vector<ScorerBox> scorers) {
    std::vector<ScorerWrapper> out;
    out.reserve(scorers.size());
    for (ScorerBox& s : scorers) {
      const DocId d = s->doc();
      out.push_back({std::move(s), d});
    }
    return out;
  }

  ScorerHeap heap_;
  std::size_t minimum_matches_;
  TCombiner combiner_;
  DocId doc_ = END_OF_DOCS;
  Score score_ = 0.0f;
};

}  // namespace wendrix::query
