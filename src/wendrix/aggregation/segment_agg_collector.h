#pragma once
// The interface every per-segment aggregation collector implements, the collector that runs a
// list of them side by side, the bucket-id counter of bucket collectors, and the order-keeping
// u64 codes fast-field columns store numbers as.
//
// Parent buckets are dense u32 ids: a top-level collector has bucket 0; a bucket collector
// numbers the buckets it creates and hands those numbers to its sub-aggregation collector,
// which keeps one state per id.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wendrix/aggregation/intermediate_agg_result.h"
#include "wendrix/error.h"
#include "wendrix_columnar/column_values/column_type.h"

namespace wendrix::aggregation {

class AggregationsSegmentCtx;

using BucketId = std::uint32_t;
using DocId = std::uint32_t;

class SegmentAggregationCollector {
 public:
  virtual ~SegmentAggregationCollector() = default;

  virtual std::string debug_string() const = 0;
  // Pushes this aggregation's result for one parent bucket under the aggregation's name.
  virtual wendrix::Result<void> add_intermediate_aggregation_result(
      AggregationsSegmentCtx& ctx, IntermediateAggregationResults& results, BucketId parent) = 0;
  // A block of documents, all of one parent bucket.
  virtual wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                        AggregationsSegmentCtx& ctx) = 0;
  // Document i belongs to bucket ids[i]; docs is at least as long as ids. Runs of equal
  // consecutive ids become one collect each.
  virtual wendrix::Result<void> collect_multiple(std::span<const BucketId> ids,
                                                 std::span<const DocId> docs,
                                                 AggregationsSegmentCtx& ctx);
  // State for every parent bucket up to and including max_bucket; called before documents of
  // new ids arrive.
  virtual wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                                   AggregationsSegmentCtx& ctx) = 0;
  // Delivers what document caches hold; once, at the end of the segment.
  virtual wendrix::Result<void> flush(AggregationsSegmentCtx& ctx);
};

using SegmentCollectorBox = std::unique_ptr<SegmentAggregationCollector>;

// Calls f(id, docs of the run) for every maximal run of equal consecutive ids; stops at the
// first error. A document list shorter than the ids stops the thread.
wendrix::Result<void> for_each_bucket_run(
    std::span<const BucketId> ids, std::span<const DocId> docs,
    const std::function<wendrix::Result<void>(BucketId, std::span<const DocId>)>& f);

// The collectors of a node list, in node order; every operation goes to each in turn.
class GenericSegmentAggregationResultsCollector final : public SegmentAggregationCollector {
 public:
  explicit GenericSegmentAggregationResultsCollector(std::vector<SegmentCollectorBox> aggs)
      : aggs(std::move(aggs)) {}

  std::string debug_string() const override;
  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override;
  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> collect_multiple(std::span<const BucketId> ids, std::span<const DocId> docs,
                                         AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                           AggregationsSegmentCtx& ctx) override;
  wendrix::Result<void> flush(AggregationsSegmentCtx& ctx) override;

  std::vector<SegmentCollectorBox> aggs;
};

// Hands out 0, 1, 2, ... in creation order.
class BucketIdProvider {
 public:
  BucketIdProvider() = default;
  explicit BucketIdProvider(BucketId next) : next_(next) {}
  BucketId next_bucket_id() { return next_++; }
  std::string debug_string() const { return "BucketIdProvider(" + std::to_string(next_) + ")"; }

 private:
  BucketId next_ = 0;
};

// A float as the code of a column of the type: saturating integer conversions (NaN as 0), the
// order-preserving bit form for F64; none for Bytes, Str and IpAddr. Dates take the value in
// the column's unit.
std::optional<std::uint64_t> f64_to_fastfield_u64(double v, wendrix_columnar::ColumnType type);
// The inverse, for the numeric types and Bool; any other type stops the thread.
double f64_from_fastfield_u64(std::uint64_t code, wendrix_columnar::ColumnType type);

// One range of a range aggregation in code space: [from, to) of the column's codes.
struct SegmentRangeRange {
  std::uint64_t from = 0;
  std::uint64_t to = UINT64_MAX;
  std::optional<std::string> key;
};

struct SegmentRangeAndBucketEntry {
  BucketId bucket_id = 0;
  std::string key;
  std::optional<double> from;  // absent for a range open below
  std::optional<double> to;    // absent for a range open above
  std::uint64_t doc_count = 0;
  std::uint64_t range_from = 0;
  std::uint64_t range_to = 0;
};

// The key text of a range without a given key.
using RangeKeyText = std::function<wendrix::Result<std::string>(const SegmentRangeRange& range,
                                                                wendrix_columnar::ColumnType type)>;

// The bucket entry of one range of a new parent bucket, drawing its id from the counter.
wendrix::Result<SegmentRangeAndBucketEntry> make_range_bucket_entry(
    const SegmentRangeRange& range, wendrix_columnar::ColumnType type, BucketIdProvider& ids,
    const RangeKeyText& range_to_string);

}  // namespace wendrix::aggregation
