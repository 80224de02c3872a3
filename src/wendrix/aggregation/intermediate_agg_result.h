#pragma once
// The mergeable result tree that segment collectors hand over: one result per aggregation
// name, merged across segments by kind, then finalised. Merging consumes the other tree and
// moves its entries.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "wendrix/aggregation/agg_req.h"
#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/key.h"
#include "wendrix/aggregation/metric/sketch_results.h"
#include "wendrix/aggregation/metric/stats.h"
#include "wendrix/aggregation/metric/top_hits_results.h"
#include "wendrix/error.h"
#include "wendrix_columnar/column_values/column_type.h"

namespace wendrix::aggregation {

struct IntermediateAggregationResult;

class IntermediateAggregationResults {
 public:
  using Map = std::unordered_map<std::string, IntermediateAggregationResult>;

  // Inserts under a new name; under a known one merges into the result there.
  wendrix::Result<void> push(std::string name, IntermediateAggregationResult result);
  // Merges every result of the other tree into this one, moving the names only it has.
  wendrix::Result<void> merge_fruits(IntermediateAggregationResults other);
  // The result of every node of the request that saw no document.
  static wendrix::Result<IntermediateAggregationResults> empty_from_req(const Aggregations& req);

  Map& results() { return results_; }
  const Map& results() const { return results_; }
  bool empty() const { return results_.empty(); }

 private:
  Map results_;
};

struct IntermediateMetricResult {
  enum class Kind : std::uint8_t {
    kAverage,
    kCount,
    kMax,
    kMin,
    kStats,
    kExtendedStats,
    kSum,
    kPercentiles,
    kCardinality,
    kTopHits,
  };
  Kind kind = Kind::kAverage;
  // IntermediateExtendedStats for kExtendedStats, the sketch collectors for their kinds,
  // IntermediateStats for the rest.
  std::variant<IntermediateStats, IntermediateExtendedStats, PercentilesCollector,
               CardinalityCollector, TopHitsTopNComputer>
      value;

  // The final values of the summary; `req` is the node it was collected for.
  MetricResult into_final_metric_result(const Aggregation& req) &&;
};

struct IntermediateRangeBucketEntry {
  IntermediateKey key;
  std::uint64_t doc_count = 0;
  IntermediateAggregationResults sub_aggregation;
  std::optional<double> from;
  std::optional<double> to;
};

struct IntermediateHistogramBucketEntry {
  double key = 0;  // the bucket's lower bound
  std::uint64_t doc_count = 0;
  IntermediateAggregationResults sub_aggregation;
};

// A terms or composite bucket. The count is 64 bits wide: summed across segments, counts
// beyond 2^32 stay exact.
struct IntermediateTermBucketEntry {
  std::uint64_t doc_count = 0;
  IntermediateAggregationResults sub_aggregation;
};

struct IntermediateRangeBucketResult {
  // By the range's key text.
  std::unordered_map<std::string, IntermediateRangeBucketEntry> buckets;
  // Absent in an empty result.
  std::optional<wendrix_columnar::ColumnType> column_type;
};

struct IntermediateHistogramBucketResult {
  // Ascending by key; NaN keys, all equal, after every number.
  std::vector<IntermediateHistogramBucketEntry> buckets;
  bool is_date_agg = false;
};

struct IntermediateTermBucketResult {
  std::unordered_map<IntermediateKey, IntermediateTermBucketEntry, IntermediateKeyHash> entries;
  std::uint64_t sum_other_doc_count = 0;
  std::uint64_t doc_count_error_upper_bound = 0;
};

struct IntermediateFilterBucketResult {
  std::uint64_t doc_count = 0;
  IntermediateAggregationResults sub_aggregations;
};

using CompositeKeyList = std::vector<CompositeIntermediateKey>;
struct CompositeKeyListHash {
  std::size_t operator()(const CompositeKeyList& keys) const;
};
using CompositeEntries =
    std::unordered_map<CompositeKeyList, IntermediateTermBucketEntry, CompositeKeyListHash>;
// The order and missing order of one composite source.
using CompositeSourceOrder = std::pair<Order, MissingOrder>;

struct IntermediateCompositeBucketResult {
  CompositeEntries entries;  // keys hold one element per source, in source order
  std::uint32_t target_size = 0;
  std::vector<CompositeSourceOrder> orders;
};

struct IntermediateBucketResult {
  enum class Kind : std::uint8_t { kRange, kHistogram, kTerms, kFilter, kComposite };
  std::variant<IntermediateRangeBucketResult, IntermediateHistogramBucketResult,
               IntermediateTermBucketResult, IntermediateFilterBucketResult,
               IntermediateCompositeBucketResult>
      value;
  Kind kind() const { return static_cast<Kind>(value.index()); }
};

struct IntermediateAggregationResult {
  std::variant<IntermediateMetricResult, IntermediateBucketResult> value;

  // Merges a result of the same request node.
  wendrix::Result<void> merge_fruits(IntermediateAggregationResult other);
  // The result of a request node that saw no document.
  static wendrix::Result<IntermediateAggregationResult> empty_from_req(const Aggregation& req);
};

// Sorts the entries by the sources' orders, element by element, and keeps the first `size`.
wendrix::Result<std::vector<std::pair<CompositeKeyList, IntermediateTermBucketEntry>>>
trim_composite_buckets(CompositeEntries entries, const std::vector<CompositeSourceOrder>& orders,
                       std::uint32_t size);

}  // namespace wendrix::aggregation
