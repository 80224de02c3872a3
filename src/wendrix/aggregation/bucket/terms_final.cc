// The terms branch of the final conversion: minimum count, order, size cut.

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "base/text.h"
#include "wendrix/aggregation/bucket/terms.h"
#include "wendrix/aggregation/final_result.h"

namespace wendrix::aggregation {
namespace {

// Floats with every NaN equal to every other and after every number.
std::strong_ordering compare_floats(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  // NaN has to be settled before std::strong_order, which would tell NaNs apart by sign and
  // payload and put negative ones below every number.
  if (a_nan || b_nan) {
    return a_nan == b_nan ? std::strong_ordering::equal
                          : (a_nan ? std::strong_ordering::greater : std::strong_ordering::less);
  }
  // A total order, as sorting needs: unlike the < operator it places -0.0 before 0.0.
  return std::strong_order(a, b);
}

// Text before signed before unsigned before float; within a kind by bytes or by value.
std::strong_ordering compare_keys(const Key& a, const Key& b) {
  // The order of the enumerators in Key::Kind decides the order of mixed keys, so moving them
  // would reorder results. Signed 100 comes before unsigned 5, and signed 5 and unsigned 5 are
  // different keys. Past this line both keys hold the same kind.
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case Key::Kind::kStr:
      return std::get<std::string>(a.value).compare(std::get<std::string>(b.value)) <=> 0;
    case Key::Kind::kI64:
      return std::get<std::int64_t>(a.value) <=> std::get<std::int64_t>(b.value);
    case Key::Kind::kU64:
      return std::get<std::uint64_t>(a.value) <=> std::get<std::uint64_t>(b.value);
    case Key::Kind::kF64:
      return compare_floats(std::get<double>(a.value), std::get<double>(b.value));
  }
  return std::strong_ordering::equal;
}

// An empty property, from an order path without a dot, matches no name and ends in the error, so a
// stats aggregation must be ordered by a path such as "price.avg".
wendrix::Result<std::optional<double>> stats_property(const StatsResult& s,
                                                      std::string_view property) {
  if (property == "sum") return s.sum;
  if (property == "count") return static_cast<double>(s.count);
  if (property == "min") return s.min;
  if (property == "max") return s.max;
  if (property == "avg") return s.avg;
  return std::unexpected(WendrixError::invalid_argument(
      "Unknown property " + std::string(property) + " on stats metric aggregation"));
}

wendrix::Result<std::optional<double>> extended_stats_property(const ExtendedStats& s,
                                                               std::string_view property) {
  if (property == "sum") return s.sum;
  if (property == "count") return static_cast<double>(s.count);
  // Pairs each name with the address of its field. The pointers lead into s and are used only
  // during this call. A known property whose value is absent returns an empty optional, which is a
  // success and not an error.
  const std::pair<std::string_view, const std::optional<double>*> values[] = {
      {"min", &s.min},
      {"max", &s.max},
      {"avg", &s.avg},
      {"sum_of_squares", &s.sum_of_squares},
      {"variance", &s.variance},
      {"variance_population", &s.variance_population},
      {"variance_sampling", &s.variance_sampling},
      {"std_deviation", &s.std_deviation},
      {"std_deviation_population", &s.std_deviation_population},
      {"std_deviation_sampling", &s.std_deviation_sampling},
  };
  for (const auto& [name, value] : values) {
    if (property == name) return *value;
  }
  constexpr std::string_view kBounds = "std_deviation_bounds.";
  // The path was split at its first dot only, so "s.std_deviation_bounds.upper" arrives here as
  // "std_deviation_bounds.upper" and leaves "upper" to look up.
  if (property.starts_with(kBounds)) {
    const std::string_view bound = property.substr(kBounds.size());
    const auto& b = s.std_deviation_bounds;
    const std::pair<std::string_view, double StdDeviationBounds::*> bounds[] = {
        {"upper", &StdDeviationBounds::upper},
        {"lower", &StdDeviationBounds::lower},
        {"upper_sampling", &StdDeviationBounds::upper_sampling},
        {"lower_sampling", &StdDeviationBounds::lower_sampling},
        {"upper_population", &StdDeviationBounds::upper_population},
        {"lower_population", &StdDeviationBounds::lower_population},
    };
    for (const auto& [name, member] : bounds) {
      // Without computed bounds a known name gives an empty value. An unknown bound name matches
      // nothing here and reaches the error below.
      if (bound == name) return b ? std::optional<double>((*b).*member) : std::nullopt;
    }
  }
  return std::unexpected(WendrixError::invalid_argument(
      "Unknown property " + std::string(property) + " on stats metric aggregation"));
}

// The value a bucket is ordered by: the named sub-aggregation's value, or its property.
wendrix::Result<std::optional<double>> order_value(const BucketEntry& bucket, std::string_view name,
                                                   std::string_view property) {
  const auto found = bucket.sub_aggregation.find(std::string(name));
  if (found == bucket.sub_aggregation.end()) {
    return std::unexpected(WendrixError::internal_error(
        "Can't find aggregation " + base::debug_quoted(name) + " in sub-aggregations"));
  }
  const auto* metric = std::get_if<MetricResult>(&found->second.value);
  if (!metric) {
    return std::unexpected(WendrixError::internal_error(
        "Tried to retrieve value from bucket aggregation. This is not supported and should not "
        "happen during collection phase, but should be caught during validation"));
  }
  switch (metric->kind) {
    case MetricResult::Kind::kStats:
      return stats_property(std::get<StatsResult>(metric->value), property);
    case MetricResult::Kind::kExtendedStats:
      return extended_stats_property(std::get<ExtendedStats>(metric->value), property);
    case MetricResult::Kind::kPercentiles:
      return std::unexpected(
          WendrixError(AggregationError::invalid_request("percentiles can't be used to order")));
    case MetricResult::Kind::kTopHits:
      return std::unexpected(
          WendrixError(AggregationError::invalid_request("top_hits can't be used to order")));
    default:
      // Metrics handled here carry a single number, so the property isn't consulted.
      return std::get<SingleMetricResult>(metric->value).value;
  }
}

// Sorts in place. Only ordering by a sub-aggregation can fail, and it does so before any bucket
// has been moved out.
wendrix::Result<void> order_buckets(std::vector<BucketEntry>& buckets, const CustomOrder& order) {
  const bool is_desc = order.order == Order::kDesc;
  // Ties of count or value have no order of their own; starting from the key order makes the
  // result the same whatever order the segments were merged in.
  std::sort(buckets.begin(), buckets.end(),
            [](const auto& a, const auto& b) { return compare_keys(a.key, b.key) < 0; });
  if (std::holds_alternative<OrderTarget::Key>(order.target.value)) {
    std::stable_sort(buckets.begin(), buckets.end(), [&](const auto& a, const auto& b) {
      const std::strong_ordering c = compare_keys(a.key, b.key);
      // Descending swaps the test instead of negating it, so equal keys compare false in both
      // directions, as a sort comparator must.
      return is_desc ? c > 0 : c < 0;
    });
    return {};
  }
  if (std::holds_alternative<OrderTarget::Count>(order.target.value)) {
    // Stability keeps tied counts in ascending key order, even when counts descend: a with 3, b
    // with 5 and c with 3 become b, a, c.
    std::stable_sort(buckets.begin(), buckets.end(), [&](const auto& a, const auto& b) {
      return is_desc ? a.doc_count > b.doc_count : a.doc_count < b.doc_count;
    });
    return {};
  }
  const std::string_view path = std::get<OrderTarget::SubAggregation>(order.target.value).path;
  // Each value is looked up once, with its bucket's index, before sorting. A lookup can fail, and
  // a comparator would have no way to pass that error on.
  std::vector<std::pair<double, std::size_t>> values;
  values.reserve(buckets.size());
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const std::optional<double> v = KV_TRY(term_bucket_order_value(buckets[i], path));
    // A bucket without a value sorts as the lowest finite double: near the end when descending,
    // near the start when ascending. NaN ranks above all numbers, so it leads a descending order.
    values.emplace_back(v.value_or(std::numeric_limits<double>::lowest()), i);
  }
  std::stable_sort(values.begin(), values.end(), [&](const auto& a, const auto& b) {
    const std::strong_ordering c = compare_floats(a.first, b.first);
    return is_desc ? c > 0 : c < 0;
  });
  std::vector<BucketEntry> ordered;
  ordered.reserve(buckets.size());
  // Applies the sorted indexes. Averages 3, none and 7 for a, b and c, descending, give the
  // indexes 2, 0, 1 and so the order c, a, b. Each index occurs once, so no bucket is moved twice.
  for (const auto& [value, index] : values) ordered.push_back(std::move(buckets[index]));
  buckets = std::move(ordered);
  return {};
}

}  // namespace

wendrix::Result<std::optional<double>> term_bucket_order_value(const BucketEntry& bucket,
                                                               std::string_view path) {
  // Only the first dot splits, leaving later dots in the property. Without a dot, substr takes the
  // whole path as the name and the property stays empty.
  const std::size_t dot = path.find('.');
  const std::string_view name = path.substr(0, dot);
  const std::string_view property =
      dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  return order_value(bucket, name, property);
}

// Filters, converts, orders and then cuts. The order of steps matters: the cut must see sorted
// buckets, and sorting may need the converted sub-aggregations.
wendrix::Result<BucketResult> terms_into_final(IntermediateTermBucketResult result,
                                               const Aggregation& req, AggregationLimits& limits) {
  const auto* terms = std::get_if<TermsAggregation>(&req.agg.value);
  if (!terms) {
    return std::unexpected(
        WendrixError::internal_error("unexpected aggregation, expected term aggregation"));
  }
  const TermsAggregationInternal settings = TermsAggregationInternal::from_req(*terms);

  std::vector<BucketEntry> buckets;
  buckets.reserve(result.entries.size());
  for (auto& [key, entry] : result.entries) {
    // Tested before the conversion, so dropped buckets cost no work on their sub-aggregations.
    // Their documents aren't part of the cut summed below.
    if (entry.doc_count < settings.min_doc_count) continue;
    BucketEntry bucket;
    // Key has no boolean kind, so the text form has to be taken from the intermediate key before
    // it is converted.
    if (const bool* b = std::get_if<bool>(&key.value)) bucket.key_as_string = *b ? "true" : "false";
    bucket.key = IntermediateKey(key).into_key();
    bucket.doc_count = entry.doc_count;
    // Done for every bucket that passed the minimum, even those the size cut removes later,
    // because an order by sub-aggregation reads these final values.
    bucket.sub_aggregation = KV_TRY(
        into_final_result_internal(std::move(entry.sub_aggregation), req.sub_aggregation, limits));
    buckets.push_back(std::move(bucket));
  }
  KV_TRY(order_buckets(buckets, settings.order));

  std::uint64_t cut = 0;
  if (buckets.size() > settings.size) {
    // Adds up the documents of the buckets about to be removed. With size 2 and sorted counts 9,
    // 5, 3, 1 the cut is 4.
    for (std::size_t i = settings.size; i < buckets.size(); ++i) cut += buckets[i].doc_count;
    buckets.resize(settings.size);
  }
  TermsResult out;
  out.buckets = std::move(buckets);
  // Adds this cut to what the merged result already carried: 6 from before and 4 here give 10.
  out.sum_other_doc_count = result.sum_other_doc_count + cut;
  // Otherwise the bound keeps the default of TermsResult.
  if (settings.show_term_doc_count_error) {
    out.doc_count_error_upper_bound = result.doc_count_error_upper_bound;
  }
  return BucketResult{std::move(out)};
}

}  // namespace wendrix::aggregation
