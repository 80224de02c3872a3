/*
 * Converts a tree of intermediate results into final ones by recursion along the request.
 * into_final_result is the entry and checks the bucket limit once the tree is built;
 * into_final_result_internal matches results to request nodes by name, and convert_one sends each
 * to a metric or a bucket conversion. Range and composite conversions call back into the recursion
 * for the sub-results of their buckets, filters through into_final_result itself. Results are
 * moved along the way, and the first error ends the whole conversion.
 */
#include "wendrix/aggregation/final_result.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include "base/text.h"

namespace wendrix::aggregation {
namespace {

// Floats under the IEEE total order; absent values as the lowest finite one.
bool from_less(const std::optional<double>& a, const std::optional<double>& b) {
  // An absent bound ties with the lowest finite value, so negative infinity still sorts before it.
  // The total order also places NaN, for which a plain < would break the ordering that
  // std::stable_sort requires.
  const double x = a.value_or(std::numeric_limits<double>::lowest());
  const double y = b.value_or(std::numeric_limits<double>::lowest());
  return std::strong_order(x, y) == std::strong_ordering::less;
}

wendrix::Result<BucketResult> range_into_final(IntermediateRangeBucketResult result,
                                               const Aggregation& req, AggregationLimits& limits) {
  const auto* range = std::get_if<RangeAggregation>(&req.agg.value);
  // get_if gives nullptr when the request node is of another kind, which means that result and
  // request do not belong together.
  if (!range) {
    return std::unexpected(
        WendrixError::internal_error("unexpected aggregation, expected range aggregation"));
  }
  std::vector<RangeBucketEntry> buckets;
  buckets.reserve(result.buckets.size());
  for (auto& [text, entry] : result.buckets) {
    RangeBucketEntry converted = KV_TRY(
        into_final_bucket_entry(std::move(entry), req.sub_aggregation, result.column_type, limits));
    buckets.push_back(std::move(converted));
  }
  // Ranges with equal from keep the order of their key texts, whatever the map's order.
  std::sort(buckets.begin(), buckets.end(),
            [](const auto& a, const auto& b) { return a.key.to_string() < b.key.to_string(); });
  // Must run second, because the last sort sets the main order. Keys b and a with from 5 and c
  // without one become a, b, c and then c, a, b.
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const auto& a, const auto& b) { return from_less(a.from, b.from); });
  return BucketResult{RangeResult{make_bucket_collection(std::move(buckets), range->keyed)}};
}

wendrix::Result<BucketResult> filter_into_final(IntermediateFilterBucketResult result,
                                                const Aggregation& req,
                                                const AggregationLimits& limits) {
  if (req.agg.kind() != AggregationVariants::Kind::kFilter) {
    return std::unexpected(
        WendrixError::internal_error("unexpected aggregation, expected filter aggregation"));
  }
  // A copy shares the memory counter; the bucket limit applies to this sub-tree on its own.
  AggregationResults subs =
      KV_TRY(into_final_result(std::move(result.sub_aggregations), req.sub_aggregation, limits));
  return BucketResult{FilterResult{result.doc_count, std::move(subs)}};
}

wendrix::Result<BucketResult> composite_into_final(IntermediateCompositeBucketResult result,
                                                   const Aggregation& req,
                                                   AggregationLimits& limits) {
  const auto* composite = std::get_if<CompositeAggregation>(&req.agg.value);
  if (!composite) {
    return std::unexpected(
        WendrixError::internal_error("unexpected aggregation, expected composite aggregation"));
  }
  // Trimming comes first, so that buckets it drops are not converted along with their sub-results.
  auto kept =
      KV_TRY(trim_composite_buckets(std::move(result.entries), result.orders, result.target_size));
  CompositeResult out;
  // A full page gets an after_key, taken from its last bucket: with size 10, ten kept buckets set
  // it and seven do not. The empty check guards back() when size is 0. This must precede the loop
  // below, which moves the keys out of kept.
  if (kept.size() == composite->size && !kept.empty()) {
    const CompositeKeyList& last = kept.back().first;
    for (std::size_t i = 0; i < last.size() && i < composite->sources.size(); ++i) {
      out.after_key.insert_or_assign(composite->sources[i].first, last[i]);
    }
  }
  out.buckets.reserve(kept.size());
  for (auto& [keys, entry] : kept) {
    // Keeps the index into sources below in range; a bucket with fewer keys passes and has just
    // those names.
    if (keys.size() > composite->sources.size()) {
      return std::unexpected(WendrixError::internal_error(
          "composite bucket has more keys than the request has sources"));
    }
    CompositeBucketEntry converted;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      converted.key.insert_or_assign(composite->sources[i].first,
                                     into_composite_key(std::move(keys[i])));
    }
    converted.doc_count = entry.doc_count;
    converted.sub_aggregation = KV_TRY(
        into_final_result_internal(std::move(entry.sub_aggregation), req.sub_aggregation, limits));
    out.buckets.push_back(std::move(converted));
  }
  return BucketResult{std::move(out)};
}

wendrix::Result<AggregationResult> convert_one(IntermediateAggregationResult result,
                                               const Aggregation& req, AggregationLimits& limits) {
  return std::visit(
      [&](auto&& r) -> wendrix::Result<AggregationResult> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, IntermediateBucketResult>) {
          BucketResult converted = KV_TRY(into_final_bucket_result(std::move(r), req, limits));
          return AggregationResult{std::move(converted)};
        } else {
          return AggregationResult{std::move(r).into_final_metric_result(req)};
        }
      },
      std::move(result.value));
}

// Sorted so that the error text does not depend on the map's order. The views point into the keys
// of req, which outlives them.
std::string request_names(const Aggregations& req) {
  std::vector<std::string_view> names;
  for (const auto& [name, agg] : req) names.push_back(name);
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::debug_quoted(names[i]);
  }
  return out + "]";
}

}  // namespace

std::int64_t saturating_i64(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // The upper bound is 2^63, one above the largest result, because that largest value has no exact
  // double; hence >= here. The lower bound, -2^63, is exact and a valid result, hence <.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

wendrix::Result<AggregationResults> into_final_result(IntermediateAggregationResults results,
                                                      Aggregations req, AggregationLimits limits) {
  AggregationResults out = KV_TRY(into_final_result_internal(std::move(results), req, limits));
  const std::uint64_t count = get_bucket_count(out);
  // A count equal to the limit passes: with a limit of 65000, 65001 buckets are the first to fail.
  if (count > limits.bucket_limit()) {
    return std::unexpected(
        WendrixError(AggregationError::bucket_limit_exceeded(limits.bucket_limit(), count)));
  }
  return out;
}

wendrix::Result<AggregationResults> into_final_result_internal(
    IntermediateAggregationResults results, const Aggregations& req, AggregationLimits& limits) {
  AggregationResults out;
  for (auto& [name, result] : results.results()) {
    const auto node = req.find(name);
    if (node == req.end()) {
      return std::unexpected(WendrixError::internal_error(
          "Could not find key " + base::debug_quoted(name) + " in request keys " +
          request_names(req) +
          ". This probably means that add_intermediate_aggregation_result passed the wrong agg "
          "object."));
    }
    AggregationResult converted = KV_TRY(convert_one(std::move(result), node->second, limits));
    out.emplace(name, std::move(converted));
  }
  // Every name in out was found in req, so equal sizes mean that each request has its result and
  // the search can be skipped.
  if (out.size() != req.size()) {
    for (const auto& [name, agg] : req) {
      if (out.contains(name)) continue;
      // The empty result goes through convert_one like a real one, so the same conversion rules of
      // its request apply to it.
      IntermediateAggregationResult empty =
          KV_TRY(IntermediateAggregationResult::empty_from_req(agg));
      AggregationResult converted = KV_TRY(convert_one(std::move(empty), agg, limits));
      out.emplace(name, std::move(converted));
    }
  }
  return out;
}

wendrix::Result<BucketResult> into_final_bucket_result(IntermediateBucketResult&& result,
                                                       const Aggregation& req,
                                                       AggregationLimits& limits) {
  return std::visit(
      [&](auto&& r) -> wendrix::Result<BucketResult> {
        using T = std::decay_t<decltype(r)>;
        // A type without a branch of its own falls to the last one, so a kind added to the variant
        // needs a branch here.
        if constexpr (std::is_same_v<T, IntermediateRangeBucketResult>) {
          return range_into_final(std::move(r), req, limits);
        } else if constexpr (std::is_same_v<T, IntermediateHistogramBucketResult>) {
          return histogram_into_final(std::move(r), req, limits);
        } else if constexpr (std::is_same_v<T, IntermediateTermBucketResult>) {
          return terms_into_final(std::move(r), req, limits);
        } else if constexpr (std::is_same_v<T, IntermediateFilterBucketResult>) {
          return filter_into_final(std::move(r), req, limits);
        } else {
          return composite_into_final(std::move(r), req, limits);
        }
      },
      std::move(result.value));
}

wendrix::Result<RangeBucketEntry> into_final_bucket_entry(
    IntermediateRangeBucketEntry entry, const Aggregations& sub_req,
    std::optional<wendrix_columnar::ColumnType> column_type, AggregationLimits& limits) {
  RangeBucketEntry out;
  out.key = std::move(entry.key).into_key();
  out.sub_aggregation =
      KV_TRY(into_final_result_internal(std::move(entry.sub_aggregation), sub_req, limits));
  out.doc_count = entry.doc_count;
  out.from = entry.from;
  out.to = entry.to;
  // An absent column type compares unequal, so such bounds stay numbers only.
  if (column_type == wendrix_columnar::ColumnType::kDateTime) {
    // Each bound is handled alone: a range open at one end gets just the one text.
    if (out.to) out.to_as_string = format_date(saturating_i64(*out.to));
    if (out.from) out.from_as_string = format_date(saturating_i64(*out.from));
  }
  return out;
}

}  // namespace wendrix::aggregation
