#pragma once
// The final aggregation results handed to callers, and their JSON form. Results nest like the
// request: every bucket carries the final results of its sub-aggregations. In the JSON form
// every object is sorted by member name, sub-aggregations are flattened into their bucket's
// object, and non-finite floats are null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "wendrix/aggregation/bucket/composite.h"
#include "wendrix/aggregation/key.h"
#include "wendrix/aggregation/metric/stats.h"
#include "wendrix/schema/document/owned_value.h"

namespace wendrix::aggregation {

struct AggregationResult;
using AggregationResults = std::unordered_map<std::string, AggregationResult>;

// Histogram and terms buckets.
struct BucketEntry {
  std::optional<std::string> key_as_string;
  Key key;
  std::uint64_t doc_count = 0;
  AggregationResults sub_aggregation;
};

struct RangeBucketEntry {
  Key key;
  std::uint64_t doc_count = 0;
  AggregationResults sub_aggregation;
  std::optional<double> from;
  std::optional<double> to;
  std::optional<std::string> from_as_string;
  std::optional<std::string> to_as_string;
};

struct CompositeBucketEntry {
  std::map<std::string, CompositeKey> key;  // one member per source
  std::uint64_t doc_count = 0;
  AggregationResults sub_aggregation;
};

// Buckets as a list, or keyed by the text of each bucket's key.
template <class T>
struct BucketCollection {
  std::variant<std::vector<T>, std::map<std::string, T>> value;
};

// A list in the given order, or keyed by each bucket's key text (a later equal text replacing
// an earlier bucket).
template <class T>
BucketCollection<T> make_bucket_collection(std::vector<T> buckets, bool keyed) {
  if (!keyed) return {std::move(buckets)};
  std::map<std::string, T> by_text;
  for (T& b : buckets) by_text.insert_or_assign(b.key.to_string(), std::move(b));
  return {std::move(by_text)};
}

struct RangeResult {
  BucketCollection<RangeBucketEntry> buckets;
};
struct HistogramResult {
  BucketCollection<BucketEntry> buckets;
};
struct TermsResult {
  std::vector<BucketEntry> buckets;
  std::uint64_t sum_other_doc_count = 0;
  std::optional<std::uint64_t> doc_count_error_upper_bound;
};
struct FilterResult {
  std::uint64_t doc_count = 0;
  AggregationResults sub_aggregations;
};
struct CompositeResult {
  std::vector<CompositeBucketEntry> buckets;
  std::map<std::string, AfterKey> after_key;  // empty on a short page
};

struct BucketResult {
  enum class Kind : std::uint8_t { kRange, kHistogram, kTerms, kFilter, kComposite };
  std::variant<RangeResult, HistogramResult, TermsResult, FilterResult, CompositeResult> value;
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

// The value of avg, value_count, max, min, sum and cardinality.
struct SingleMetricResult {
  std::optional<double> value;
};
struct StatsResult {
  std::uint64_t count = 0;
  double sum = 0;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> avg;
};
struct PercentileValue {
  double key = 0;  // the percent
  double value = 0;
};
struct PercentilesResult {
  // Keyed by percent text, or a list of pairs.
  std::variant<std::map<std::string, double>, std::vector<PercentileValue>> values;
};
struct TopHitsVecEntry {
  std::vector<std::optional<std::uint64_t>> sort;
  std::map<std::string, schema::document::OwnedValue> docvalue_fields;
};
struct TopHitsResult {
  std::vector<TopHitsVecEntry> hits;
};

struct MetricResult {
  enum class Kind : std::uint8_t {
    kAverage,
    kCount,
    kMax,
    kMin,
    kStats,
    kExtendedStats,
    kSum,
    kPercentiles,
    kTopHits,
    kCardinality,
  };
  Kind kind = Kind::kAverage;
  std::variant<SingleMetricResult, StatsResult, ExtendedStats, PercentilesResult, TopHitsResult>
      value;
};

struct AggregationResult {
  std::variant<BucketResult, MetricResult> value;
};

// The JSON value tree of a final tree (objects sorted by member name).
base::json::Value to_json(const AggregationResults& results);
// One document value as results write it: dates as date texts, bytes as base64, addresses as
// text, facets as their path.
base::json::Value document_value_to_json(const schema::document::OwnedValue& value);

// RFC 3339 in UTC from nanoseconds since the epoch, floored: a fraction only when not zero,
// trailing zeros cut ("1970-01-01T00:00:01.5Z").
std::string format_date(std::int64_t nanos);

// Every range, histogram, terms or composite bucket counts one plus the buckets below it; a
// filter counts only what is below it; metrics count nothing.
std::uint64_t get_bucket_count(const AggregationResults& results);

}  // namespace wendrix::aggregation
