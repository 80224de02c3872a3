#pragma once
// Every document of every segment, each scoring 1.0 (or the scorer's boost).

#include "wendrix/query/query.h"

namespace wendrix::query {

class AllQuery final : public Query {
 public:
  std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(); }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;
};

class AllWeight final : public Weight {
 public:
  // A boost other than exactly 1.0 (NaN included) wraps the AllScorer in a BoostScorer.
  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // Every document below max_doc, deleted ones too: value 1.0, "AllQuery".
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
};

}  // namespace wendrix::query
