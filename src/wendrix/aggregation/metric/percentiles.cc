/*
 * Collects a column's values into one DDSketch per parent bucket and turns sketches into
 * percentile results. Within a segment, buckets_ is first grown to the highest bucket id, then
 * collect decodes each block into its parent's sketch, and finally that sketch is moved out under
 * the metric's name as an intermediate result. Intermediate states are combined through
 * merge_fruits, and into_final_result reads the requested percents from what remains.
 */
#include "wendrix/aggregation/metric/percentiles.h"

#include <cmath>
#include <limits>

#include "base/thread.h"
#include "wendrix/aggregation/intermediate_agg_result.h"
#include "wendrix/aggregation/metric/stats_collector.h"

namespace wendrix::aggregation {

wendrix::Result<void> PercentilesCollector::merge_fruits(const PercentilesCollector& other) {
  auto merged = sketch.merge(other.sketch);
  if (!merged) {
    return std::unexpected(WendrixError(AggregationError::internal_error(
        "Error while merging percentiles " + std::string(name(merged.error())))));
  }
  return {};
}

std::string percent_key_text(double p) {
  std::string text = f64_key_text(p);
  // A whole number comes back from f64_key_text without a point, so 50 turns from "50" into
  // "50.0", while 99.9 already has one and is left alone.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

PercentilesResult PercentilesCollector::into_final_result(const PercentilesAggregationReq& req) && {
  static const std::vector<double> kDefaultPercents = {1.0, 5.0, 25.0, 50.0, 75.0, 95.0, 99.0};
  const std::vector<double>& percents = req.percents ? *req.percents : kDefaultPercents;
  std::vector<PercentileValue> values;
  values.reserve(percents.size());
  for (double p : percents) {
    // Percents run from 0 to 100 and quantiles from 0 to 1, so 25 is asked for as 0.25.
    auto q = sketch.quantile(p / 100.0);
    if (!q) base::stop_thread("quantil out of range. This error should have been caught during validation phase");
    // The outer result fails for a quantile out of range; the inner optional is empty when the
    // sketch holds no values, and that becomes NaN.
    values.push_back({p, q->value_or(std::numeric_limits<double>::quiet_NaN())});
  }
  if (!req.keyed) return {std::move(values)};
  std::map<std::string, double> keyed;
  // Duplicate percents collapse into one entry here, and the map sorts by text, so "25.0" comes
  // before "5.0".
  for (const PercentileValue& v : values) keyed.insert_or_assign(percent_key_text(v.key), v.value);
  return {std::move(keyed)};
}

SegmentPercentilesCollector::SegmentPercentilesCollector(std::size_t accessor_idx,
                                                         const MetricAggReqData& data)
    : accessor_idx_(accessor_idx),
      field_type_(data.column_type),
      missing_u64_(data.missing_u64),
      accessor_(data.accessor) {
  // This sets capacity only: the size stays 0, so prepare_max_bucket has to run before collect.
  buckets_.reserve(64);
}

std::string SegmentPercentilesCollector::debug_string() const {
  return "SegmentPercentilesCollector { field_type: " +
         std::string(wendrix_columnar::name(field_type_)) +
         ", buckets: " + std::to_string(buckets_.size()) + " }";
}

wendrix::Result<void> SegmentPercentilesCollector::prepare_max_bucket(BucketId max_bucket,
                                                                      AggregationsSegmentCtx&) {
  while (buckets_.size() <= max_bucket) buckets_.emplace_back();
  return {};
}

wendrix::Result<void> SegmentPercentilesCollector::collect(BucketId parent,
                                                           std::span<const DocId> docs,
                                                           AggregationsSegmentCtx& ctx) {
  if (parent >= buckets_.size()) base::stop_thread("percentiles bucket id beyond its buckets");
  switch (field_type_) {
    case ColumnType::kI64:
    case ColumnType::kDateTime:
    case ColumnType::kU64:
    case ColumnType::kBool:
    case ColumnType::kF64:
      break;
    default:
      base::stop_thread("unexpected type " + std::string(wendrix_columnar::name(field_type_)) +
                        ". This should not happen");
  }
  auto& block = ctx.column_block_accessor;
  block.fetch_block_with_missing(docs, accessor_, missing_u64_);
  DDSketch& sketch = buckets_[parent].sketch;
  // Bool codes are decoded the way U64 codes are.
  const ColumnType type = field_type_ == ColumnType::kBool ? ColumnType::kU64 : field_type_;
  for (std::uint64_t code : block.vals) sketch.add(stats_value_of_code(code, type));
  return {};
}

wendrix::Result<void> SegmentPercentilesCollector::add_intermediate_aggregation_result(
    AggregationsSegmentCtx& ctx, IntermediateAggregationResults& results, BucketId parent) {
  while (buckets_.size() <= parent) buckets_.emplace_back();
  // The exchange leaves an empty sketch behind, so harvesting the same parent twice would push an
  // empty state the second time.
  PercentilesCollector taken = std::exchange(buckets_[parent], PercentilesCollector{});
  const std::string name = ctx.per_request.metric_req_data.at(accessor_idx_).name;
  IntermediateMetricResult metric{IntermediateMetricResult::Kind::kPercentiles, std::move(taken)};
  return results.push(name, IntermediateAggregationResult{std::move(metric)});
}

}  // namespace wendrix::aggregation
