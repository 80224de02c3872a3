/*
 * Forwards each doc set call it overrides to a wrapped set and answers every score request with
 * one stored number. What it leaves out, such as count and seek_danger, runs the DocSet defaults,
 * which come back to these overrides and so move the same wrapped set.
 */
#pragma once
// A doc set scored with one constant, fixed when the scorer is made.

#include <utility>

#include "wendrix/query/scorer.h"

namespace wendrix::query {

template <class TDocSet>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(TDocSet doc_set, Score score) : doc_set_(std::move(doc_set)), score_(score) {}

  DocId advance() override { return doc_set_.advance(); }
  DocId seek(DocId target) override { return doc_set_.seek(target); }
  std::size_t fill_buffer(DocBuffer& block) override { return doc_set_.fill_buffer(block); }
  DocId doc() const override { return doc_set_.doc(); }
  std::uint32_t size_hint() const override { return doc_set_.size_hint(); }
  std::uint64_t cost() const override { return doc_set_.cost(); }
  Score score() override { return score_; }

  const TDocSet& doc_set() const { return doc_set_; }
  // Moving the set through this reference moves the scorer too, since the scorer keeps no position
  // of its own.
  TDocSet& doc_set() { return doc_set_; }

 private:
  TDocSet doc_set_;
  Score score_;
};

}  // namespace wendrix::query
