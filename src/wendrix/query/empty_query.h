/*
 * A query, and its weight, that match nothing and hold no state, so the answers depend on neither
 * the index nor the scoring mode.
 */
#pragma once
// No document at all.

#include "wendrix/query/query.h"

namespace wendrix::query {

class EmptyQuery final : public Query {
 public:
  // With no fields to copy, a fresh object is a complete clone.
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  // 0 without building a weight.
  Result<std::uint64_t> count(const core::Searcher&) const override { return 0; }
};

class EmptyWeight final : public Weight {
 public:
  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // No document can match, so asking for an explanation gives the does-not-match error for
  // whichever doc is named.
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }
};

}  // namespace wendrix::query
