#pragma once
// Turning the merged intermediate tree into the final result tree: every requested name gets a
// result (an empty one when no segment produced any), bucket kinds are converted by their own
// rules, and the bucket limit is enforced at the top and at every filter level.

#include <optional>

#include "wendrix/aggregation/agg_limits.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/intermediate_agg_result.h"
#include "wendrix/error.h"

namespace wendrix::aggregation {

// Consumes the request and the limits holder; the holder's charges are given back on return.
wendrix::Result<AggregationResults> into_final_result(IntermediateAggregationResults results,
                                                      Aggregations req, AggregationLimits limits);

// The recursive step, for the sub-results of one bucket and the request's nested map.
wendrix::Result<AggregationResults> into_final_result_internal(
    IntermediateAggregationResults results, const Aggregations& req, AggregationLimits& limits);

wendrix::Result<BucketResult> into_final_bucket_result(IntermediateBucketResult&& result,
                                                       const Aggregation& req,
                                                       AggregationLimits& limits);

wendrix::Result<RangeBucketEntry> into_final_bucket_entry(
    IntermediateRangeBucketEntry entry, const Aggregations& sub_req,
    std::optional<wendrix_columnar::ColumnType> column_type, AggregationLimits& limits);

// The histogram and date-histogram branch: minimum count or gap filling, date keys.
wendrix::Result<BucketResult> histogram_into_final(IntermediateHistogramBucketResult result,
                                                   const Aggregation& req,
                                                   AggregationLimits& limits);

// The terms branch: minimum count, order, size cut.
wendrix::Result<BucketResult> terms_into_final(IntermediateTermBucketResult result,
                                               const Aggregation& req, AggregationLimits& limits);

// The value a terms bucket is ordered by for a sub-aggregation path: the path is split at its
// first "." into a sub-aggregation name and a property of it ("st.avg",
// "ext.std_deviation_bounds.upper"); absent when that value is absent.
wendrix::Result<std::optional<double>> term_bucket_order_value(const BucketEntry& bucket,
                                                               std::string_view path);

// A float converted to a signed 64-bit integer, truncated toward zero, saturating at both ends,
// NaN giving 0.
std::int64_t saturating_i64(double v);

}  // namespace wendrix::aggregation
