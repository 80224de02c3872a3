#pragma once
// The per-segment collector of histograms and date histograms: buckets of equal width found by
// hashing the bucket position, so only buckets that receive values exist in a segment.

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// Validates the node's request (rescaling a histogram over a date column to nanoseconds once)
// and builds its collector.
wendrix::Result<SegmentCollectorBox> build_segment_histogram_collector(AggregationsSegmentCtx& ctx,
                                                                       const AggRefNode& node);

}  // namespace wendrix::aggregation
