#pragma once
// The cardinality metric: a HyperLogLog sketch per parent bucket fed with the MurmurHash3 of each
// value's bytes behind a salt byte naming the column type, so equal codes of columns of
// different types stay distinct. Text values are gathered as term ordinals and hashed by their
// bytes once per segment, so one text counts once across segments.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/metric/sketch_results.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

class SegmentCardinalityCollector final : public SegmentAggregationCollector {
 public:
  SegmentCardinalityCollector(ColumnType column_type, std::size_t accessor_idx,
                              const U64Column& accessor,
                              std::optional<std::uint64_t> missing_value_for_accessor);

  std::string debug_string() const override;
  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override;
  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                           AggregationsSegmentCtx& ctx) override;

 private:
  struct Bucket {
    CardinalityCollector cardinality;
    std::unordered_set<std::uint64_t> entries;  // term ordinals, text columns only
  };
  Bucket fresh() const;
  wendrix::Result<void> hash_terms(AggregationsSegmentCtx& ctx, Bucket& bucket) const;

  std::vector<Bucket> buckets_;
  std::size_t accessor_idx_;
  U64Column accessor_;
  ColumnType column_type_;
  std::optional<std::uint64_t> missing_value_for_accessor_;
};

}  // namespace wendrix::aggregation
