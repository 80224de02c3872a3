#pragma once
// The per-segment filter collector: one bucket per parent bucket, counting the parent's
// documents whose bit is set in the filter's per-segment document set.

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

wendrix::Result<SegmentCollectorBox> build_segment_filter_collector(AggregationsSegmentCtx& ctx,
                                                                    const AggRefNode& node);

}  // namespace wendrix::aggregation
