#pragma once
// A query whose scores are multiplied by a boost; with scoring disabled it is the wrapped query.

#include "wendrix/query/query.h"

namespace wendrix::query {

class BoostQuery final : public Query {
 public:
  BoostQuery(QueryBox query, Score boost) : query_(std::move(query)), boost_(boost) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<BoostQuery>(query_->box_clone(), boost_);
  }
  // "Boost(query=<inner>, boost=<shortest float>)".
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override { query_->query_terms(visitor); }

  const Query& query() const { return *query_; }
  Score boost() const { return boost_; }

 private:
  QueryBox query_;
  Score boost_;
};

class BoostWeight final : public Weight {
 public:
  BoostWeight(WeightBox weight, Score boost) : weight_(std::move(weight)), boost_(boost) {}

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override {
    return weight_->scorer(reader, boost * boost_);
  }
  // "Boost x<boost> of ..." over the wrapped explanation, its value times the boost.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const index::SegmentReader& reader) const override {
    return weight_->count(reader);
  }

 private:
  WeightBox weight_;
  Score boost_;
};

}  // namespace wendrix::query
