#pragma once
// The documents whose value of one field lies between two bounds, each scored with the boost.
// Fast fields (facets aside) are answered from their columns; other fields by walking the term
// dictionary between the bounds into a bit set of documents.

#include <cstdint>
#include <optional>
#include <vector>

#include "wendrix/query/query.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

class RangeQuery final : public Query {
 public:
  explicit RangeQuery(schema::BoundsRange<schema::Term> bounds) : bounds_(std::move(bounds)) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<RangeQuery>(bounds_);
  }
  std::string fmt(bool alternate) const override;
  // Only the schema of the mode is used. No bound, or a first bound whose type is not the
  // field's, is InvalidArgument.
  Result<WeightBox> weight(const ScoringMode& mode) const override;

  const schema::BoundsRange<schema::Term>& bounds() const { return bounds_; }

 private:
  schema::BoundsRange<schema::Term> bounds_;
};

class InvertedIndexRangeWeight final : public Weight {
 public:
  // bounds: dictionary keys (term value bytes); term_limit caps the postings lists read.
  InvertedIndexRangeWeight(schema::Field field,
                           schema::BoundsRange<std::vector<std::uint8_t>> bounds,
                           std::optional<std::uint64_t> term_limit)
      : field_(field), bounds_(std::move(bounds)), term_limit_(term_limit) {}

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // "RangeQuery" with value 1.0 whatever the boost.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;

 private:
  schema::Field field_;
  schema::BoundsRange<std::vector<std::uint8_t>> bounds_;
  std::optional<std::uint64_t> term_limit_;
};

}  // namespace wendrix::query
