#pragma once
// Turns the resolved nodes of a segment into segment collectors, one per node, and charges the
// segment context's estimated memory to the run's limits.

#include <cstdint>
#include <vector>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// Always a GenericSegmentAggregationResultsCollector over the nodes' collectors in node order.
// The context's estimate is charged once per context: the first call charges it, later calls
// (the children of bucket nodes) charge only records added since.
wendrix::Result<SegmentCollectorBox> build_segment_agg_collectors_generic(
    AggregationsSegmentCtx& ctx, const std::vector<AggRefNode>& nodes);

// The estimated bytes of every record and node of the context.
std::uint64_t segment_ctx_memory_estimate(const PerRequestAggSegCtx& per_request);

}  // namespace wendrix::aggregation
