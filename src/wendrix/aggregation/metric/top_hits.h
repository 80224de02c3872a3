#pragma once
// The top-hits metric per segment: request validation, docvalue field names resolved against
// the segment's columns, and the collector keeping each parent bucket's best candidates by sort
// codes alone; docvalue values are read only for the candidates that survive the segment.

#include <string>
#include <vector>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/metric/top_hits_results.h"
#include "wendrix/aggregation/segment_agg_collector.h"
#include "wendrix_columnar/columnar/reader/columnar_reader.h"

namespace wendrix::aggregation {

// The refused keys checked, and each docvalue entry resolved: an exact column name as itself,
// otherwise a glob ('*' any text) over the column names with 0x01 written as '.', one name per
// matching column in directory order.
wendrix::Result<TopHitsAggregationReq> validate_and_resolve_field_names(
    TopHitsAggregationReq req, const wendrix_columnar::ColumnarReader& columnar);

class TopHitsSegmentCollector final : public SegmentAggregationCollector {
 public:
  // Starts with the computer of bucket 0; its buffer is charged to the run's memory limit.
  static wendrix::Result<SegmentCollectorBox> make(std::size_t accessor_idx,
                                                   AggregationsSegmentCtx& ctx);

  std::string debug_string() const override;
  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override;
  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                           AggregationsSegmentCtx& ctx) override;

 private:
  TopHitsSegmentCollector(std::uint32_t segment_ordinal, std::size_t accessor_idx,
                          std::size_t num_hits)
      : segment_ordinal_(segment_ordinal), accessor_idx_(accessor_idx), num_hits_(num_hits) {}
  wendrix::Result<void> add_bucket(AggregationsSegmentCtx& ctx);

  std::uint32_t segment_ordinal_;
  std::size_t accessor_idx_;
  std::vector<TopHitsBucketComputer> buckets_;
  std::size_t num_hits_;
};

}  // namespace wendrix::aggregation
