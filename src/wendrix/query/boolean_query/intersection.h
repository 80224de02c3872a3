#pragma once
// Combining scorers of the boolean weight: the intersection of several scorers (driven by the
// cheapest, the others probed with seek_danger), the exclusion of the documents of a set, and a
// required scorer whose documents an optional one adds its score to.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wendrix/query/boolean_query/score_combiner.h"
#include "wendrix/query/scorer.h"
#include "wendrix/query/term_query.h"

namespace wendrix::query {

// Sorted by cost (stable), aligned on their first common document; an empty list or one without
// a common document is the empty scorer, a list of one that scorer itself.
ScorerBox intersect_scorers(std::vector<ScorerBox> scorers, std::uint32_t segment_doc_count);

// The expected size of an intersection of independent sets of the given sizes (the lead's
// first); never above the smallest.
std::uint32_t estimate_intersection_size(std::span<const std::uint32_t> sizes,
                                         std::uint32_t num_docs);

// TLead: TermScorer (the two cheapest held by value) or Scorer.
template <class TLead>
class Intersection final : public Scorer {
 public:
  // Every member already sits on the same document.
  Intersection(std::unique_ptr<TLead> lead, std::unique_ptr<TLead> second,
               std::vector<ScorerBox> rest, std::uint32_t segment_doc_count)
      : lead_(std::move(lead)),
        second_(std::move(second)),
        rest_(std::move(rest)),
        segment_doc_count_(segment_doc_count) {
    members_ = {lead_.get(), second_.get()};
    for (ScorerBox& s : rest_) members_.push_back(s.get());
  }

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerOutcome seek_danger(DocId target) override;
  DocId doc() const override { return lead_->doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override { return lead_->cost(); }
  Score score() override {
    Score rest = 0.0f;
    for (ScorerBox& s : rest_) rest += s->score();
    return (lead_->score() + second_->score()) + rest;
  }

 private:
  DocId align(DocId candidate);

  std::unique_ptr<TLead> lead_;
  std::unique_ptr<TLead> second_;
  std::vector<ScorerBox> rest_;
  std::uint32_t segment_doc_count_;
  // Every member, so that seek aligns them without building a list on each call.
  std::vector<DocSet*> members_;
};

extern template class Intersection<TermScorer>;
extern template class Intersection<Scorer>;

// The exclusion set: one term scorer, one boxed scorer, or a list of boxed scorers.
template <class TExclusion>
class Exclude final : public Scorer {
 public:
  Exclude(ScorerBox positive, TExclusion exclusion)
      : positive_(std::move(positive)), exclusion_(std::move(exclusion)) {
    for (DocId d = positive_->doc(); d != END_OF_DOCS && excludes(d);) d = positive_->advance();
  }

  DocId advance() override {
    for (;;) {
      const DocId d = positive_->advance();
      if (d == END_OF_DOCS || !excludes(d)) return d;
    }
  }
  DocId seek(DocId target) override {
    const DocId d = positive_->seek(target);
    if (d == END_OF_DOCS || !excludes(d)) return d;
    return advance();
  }
  DocId doc() const override { return positive_->doc(); }
  std::uint32_t size_hint() const override { return positive_->size_hint(); }
  Score score() override { return positive_->score(); }

 private:
  bool excludes(DocId d) {
    if constexpr (std::is_same_v<TExclusion, std::vector<ScorerBox>>) {
      for (ScorerBox& s : exclusion_) {
        if (s->seek_danger(d).is_found()) return true;
      }
      return false;
    } else {
      return exclusion_->seek_danger(d).is_found();
    }
  }

  ScorerBox positive_;
  TExclusion exclusion_;
};

// The required scorer's documents; the optional scorer moves only when a score is asked for.
template <class TCombiner>
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(ScorerBox required, ScorerBox optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    cached_score_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cached_score_.reset();
    return required_->seek(target);
  }
  SeekDangerOutcome seek_danger(DocId target) override {
    cached_score_.reset();
    return required_->seek_danger(target);
  }
  DocId doc() const override { return required_->doc(); }
  std::uint32_t size_hint() const override { return required_->size_hint(); }
  std::uint64_t cost() const override { return required_->cost(); }
  Score score() override {
    if (cached_score_) return *cached_score_;
    const DocId d = required_->doc();
    TCombiner combiner{};
    combiner.accumulate(*required_);
    if (optional_->doc() <= d && optional_->seek(d) == d) combiner.accumulate(*optional_);
    cached_score_ = combiner.combined_score();
    return *cached_score_;
  }

 private:
  ScorerBox required_;
  ScorerBox optional_;
  std::optional<Score> cached_score_;
};

}  // namespace wendrix::query
