#pragma once
// The per-segment range collector: the requested ranges sorted, checked for overlaps and made
// to cover the whole value axis, so every value falls in exactly one bucket, found by a binary
// search over the bucket starts.

#include <string>
#include <vector>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// A range in the column's order-keeping u64 form: `from` 0 is open below, `to` UINT64_MAX open
// above.
using InternalRangeAggregationRange = SegmentRangeRange;

// InternalRangeAggregationRange { key: None, range: 0..10 }
std::string debug_of(const InternalRangeAggregationRange& range);

// The requested ranges in the column's form, sorted by start, with unnamed ranges added for
// both open ends and every gap. Fails on an empty list, an overlap and a column type without a
// number form.
wendrix::Result<std::vector<InternalRangeAggregationRange>> extend_validate_ranges(
    const std::vector<RangeAggregationRange>& ranges, ColumnType type);

// "*-100", "100-200", "300-*"; date columns give RFC 3339 texts for their bounds.
wendrix::Result<std::string> range_to_string(const InternalRangeAggregationRange& range,
                                             ColumnType type);

wendrix::Result<SegmentCollectorBox> build_segment_range_collector(AggregationsSegmentCtx& ctx,
                                                                   const AggRefNode& node);

}  // namespace wendrix::aggregation
