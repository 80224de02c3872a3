/*
 * Builds and drives conjunctions of scorers. The factory sorts by cost, moves the scorers to a
 * first common document and only then wraps them, because an intersection reports its lead's
 * document from the start. Advancing lets the lead propose candidates that the others confirm or
 * reject with a bound, while seek realigns the members with full seeks.
 */
#include "wendrix/query/boolean_query/intersection.h"

#include <algorithm>
#include <cmath>

#include "wendrix/query/empty_scorer.h"

namespace wendrix::query {

namespace {

// Seeks every scorer to the largest current document until all sit on one; END_OF_DOCS when
// they share none.
DocId align_to_common_doc(std::span<DocSet* const> sets) {
  DocId c = 0;
  for (DocSet* s : sets) c = std::max(c, s->doc());
  for (std::size_t i = 0; i < sets.size();) {
    const DocId d = sets[i]->seek(c);
    if (d > c) {
      c = d;
      // A raised target outdates the members already checked, so the scan restarts. With documents
      // 3 and 5 the target is 5; if the first then lands on 8, both are sought to 8.
      i = 0;
    } else {
      ++i;
    }
    if (c == END_OF_DOCS) return c;
  }
  return c;
}

}  // namespace

std::uint32_t estimate_intersection_size(std::span<const std::uint32_t> sizes,
                                         std::uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  const double n = num_docs;
  double e = sizes[0];
  double smallest = e;
  double factor = 1.3;
  for (std::size_t i = 1; i < sizes.size(); ++i) {
    const double s = sizes[i];
    // The correction runs 1.2, 1.1, then stays at 1.0. Sizes 100 and 500 among 1000 documents give
    // 100 * 0.5 * 1.2 = 60; 900 and 950 give 1026, which is capped to 900.
    factor = std::max(factor - 0.1, 1.0);
    smallest = std::min(smallest, s);
    e *= (s / n) * factor;
  }
  const double r = std::round(e);
  const double capped = std::isnan(r) ? smallest : std::min(r, smallest);
  return capped <= 0.0 ? 0u : static_cast<std::uint32_t>(capped);
}

ScorerBox intersect_scorers(std::vector<ScorerBox> scorers, std::uint32_t segment_doc_count) {
  if (scorers.empty()) return std::make_unique<EmptyScorer>();
  if (scorers.size() == 1) return std::move(scorers[0]);
  std::stable_sort(scorers.begin(), scorers.end(),
                   [](const ScorerBox& a, const ScorerBox& b) { return a->cost() < b->cost(); });
  std::vector<DocSet*> sets;
  for (ScorerBox& s : scorers) sets.push_back(s.get());
  if (align_to_common_doc(sets) == END_OF_DOCS) return std::make_unique<EmptyScorer>();
  std::vector<ScorerBox> rest;
  for (std::size_t i = 2; i < scorers.size(); ++i) rest.push_back(std::move(scorers[i]));
  // Lead and second share the type TLead, so a single one that is not a TermScorer sends the pair
  // to the general form.
  if (dynamic_cast<TermScorer*>(scorers[0].get()) && dynamic_cast<TermScorer*>(scorers[1].get())) {
    return std::make_unique<Intersection<TermScorer>>(
        std::move(*downcast<TermScorer>(std::move(scorers[0]))),
        std::move(*downcast<TermScorer>(std::move(scorers[1]))), std::move(rest),
        segment_doc_count);
  }
  return std::make_unique<Intersection<Scorer>>(std::move(scorers[0]), std::move(scorers[1]),
                                                std::move(rest), segment_doc_count);
}

template <class TLead>
DocId Intersection<TLead>::advance() {
  return align(lead_->doc() + 1);
}

// From candidate on: the lead seeks, the others are probed, and a lower bound lets the lead jump.
template <class TLead>
DocId Intersection<TLead>::align(DocId c) {
  while (c < END_OF_DOCS) {
    const DocId d = lead_->seek(c);
    if (d == END_OF_DOCS) return d;
    const SeekDangerOutcome second = second_->seek_danger(d);
    if (!second.is_found()) {
      c = second.bound;
      continue;
    }
    bool all = true;
    for (ScorerBox& s : rest_) {
      const SeekDangerOutcome answer = s->seek_danger(d);
      if (!answer.is_found()) {
        c = answer.bound;
        all = false;
        break;
      }
    }
    if (all) return d;
  }
  // A bound can end the loop while the lead still sits on a rejected document; doc() reads the
  // lead, so it has to move to the end too.
  return lead_->seek(END_OF_DOCS);
}

template <class TLead>
DocId Intersection<TLead>::seek(DocId target) {
  // Raises the largest current document to the target; otherwise the members would stay on the
  // document they already share.
  lead_->seek(target);
  return align_to_common_doc(members_);
}

template <class TLead>
SeekDangerOutcome Intersection<TLead>::seek_danger(DocId target) {
  SeekDangerOutcome answer = lead_->seek_danger(target);
  // Members after the one that misses are not moved, so the members need not share a document
  // afterwards.
  if (!answer.is_found()) return answer;
  answer = second_->seek_danger(target);
  if (!answer.is_found()) return answer;
  for (ScorerBox& s : rest_) {
    answer = s->seek_danger(target);
    if (!answer.is_found()) return answer;
  }
  return SeekDangerOutcome::found();
}

template <class TLead>
std::uint32_t Intersection<TLead>::size_hint() const {
  std::vector<std::uint32_t> sizes{lead_->size_hint(), second_->size_hint()};
  for (const ScorerBox& s : rest_) sizes.push_back(s->size_hint());
  return estimate_intersection_size(sizes, segment_doc_count_);
}

// The member functions are defined in this source file, so another TLead needs its own
// instantiation here to link.
template class Intersection<TermScorer>;
template class Intersection<Scorer>;

}  // namespace wendrix::query
