#pragma once
// The segment collectors of avg, value_count, max, min, stats, sum and extended_stats: one
// running summary per parent bucket over one fast-field column.

#include <optional>
#include <string>
#include <vector>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/metric/stats.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// A column code as the float a stats summary takes, by column type.
double stats_value_of_code(std::uint64_t code, ColumnType type);

// The collector of one of the six single-summary kinds, specialised for the record's column
// type; starts with the summary of bucket 0.
SegmentCollectorBox build_segment_stats_collector(const MetricAggReqData& data);

class SegmentExtendedStatsCollector final : public SegmentAggregationCollector {
 public:
  // 16 summaries to start with, each with the request's sigma (2 when it gave none).
  explicit SegmentExtendedStatsCollector(const MetricAggReqData& data);

  std::string debug_string() const override;
  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override;
  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                           AggregationsSegmentCtx& ctx) override;

 private:
  IntermediateExtendedStats fresh() const;

  std::string name_;
  std::optional<std::uint64_t> missing_;
  ColumnType field_type_;
  U64Column accessor_;
  std::vector<IntermediateExtendedStats> buckets_;
  std::optional<double> sigma_;
};

}  // namespace wendrix::aggregation
