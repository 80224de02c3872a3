#pragma once
// The per-segment composite collector: every document's composite keys (the cross product of
// its values over the sources), the keys at or before the after key dropped, counted in one
// bounded key map per parent bucket that keeps the request's `size` lowest keys.

#include <cstdint>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// The start of the bucket that holds the timestamp: the largest multiple of a fixed width not
// after it, or the UTC start of its calendar year, month or week (weeks start on Monday).
std::int64_t date_bucket_start(std::int64_t nanos, const PrecomputedDateInterval& interval);

// The request checks come first (agg_tree); this builds the collector and its first map.
wendrix::Result<SegmentCollectorBox> build_segment_composite_collector(AggregationsSegmentCtx& ctx,
                                                                       const AggRefNode& node);

}  // namespace wendrix::aggregation
