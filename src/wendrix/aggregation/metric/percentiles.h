#pragma once
// The percentiles metric: a DDSketch per parent bucket over a numeric or date column; segments'
// sketches merge, and the requested percents are read from the merged sketch.

#include <optional>
#include <string>
#include <vector>

#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/metric/sketch_results.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

class SegmentPercentilesCollector final : public SegmentAggregationCollector {
 public:
  SegmentPercentilesCollector(std::size_t accessor_idx, const MetricAggReqData& data);

  std::string debug_string() const override;
  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override;
  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                           AggregationsSegmentCtx& ctx) override;

 private:
  std::vector<PercentilesCollector> buckets_;
  std::size_t accessor_idx_;
  ColumnType field_type_;
  std::optional<std::uint64_t> missing_u64_;
  U64Column accessor_;
};

}  // namespace wendrix::aggregation
