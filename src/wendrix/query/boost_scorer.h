/*
 * Leaves matching and position to the scorer it holds and changes the score alone, so boosting
 * never alters which documents are visited or counted.
 */
#pragma once
// A scorer whose scores are those of the scorer it wraps times a boost.

#include <utility>

#include "wendrix/query/scorer.h"

namespace wendrix::query {

// Has no position of its own: every move, bulk fills included, acts on inner_, and doc() reads it
// back from there.
template <class TScorer>
class BoostScorer final : public Scorer {
 public:
  BoostScorer(TScorer inner, Score boost) : inner_(std::move(inner)), boost_(boost) {}

  DocId advance() override { return inner_.advance(); }
  DocId seek(DocId target) override { return inner_.seek(target); }
  SeekDangerOutcome seek_danger(DocId target) override { return inner_.seek_danger(target); }
  std::size_t fill_buffer(DocBuffer& block) override { return inner_.fill_buffer(block); }
  DocId doc() const override { return inner_.doc(); }
  std::uint32_t size_hint() const override { return inner_.size_hint(); }
  std::uint64_t cost() const override { return inner_.cost(); }
  std::uint32_t count(const fastfield::AliveBitSet& alive) override { return inner_.count(alive); }
  std::uint32_t count_including_deleted() override { return inner_.count_including_deleted(); }
  // Nothing is cached, so each call asks the inner scorer again; 4.0 with a boost of 0.5 gives
  // 2.0.
  Score score() override { return inner_.score() * boost_; }

 private:
  TScorer inner_;
  Score boost_;
};

}  // namespace wendrix::query
