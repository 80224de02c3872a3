/*
 * Splits document blocks into per-bucket runs, fans collector calls out to a list of
 * sub-collectors, and converts between doubles and order-keeping column codes. Both versions of
 * collect_multiple here go through for_each_bucket_run and end in the collector's own virtual
 * collect. Failures come back as Result values and end the loop they occur in, while a broken
 * precondition stops the thread. Range entries are built from code-space bounds, which the decoder
 * turns back into doubles for display.
 */
#include "wendrix/aggregation/segment_agg_collector.h"

#include <bit>
#include <cmath>
#include <limits>

#include "base/thread.h"

namespace wendrix::aggregation {

using wendrix_columnar::ColumnType;

wendrix::Result<void> for_each_bucket_run(
    std::span<const BucketId> ids, std::span<const DocId> docs,
    const std::function<wendrix::Result<void>(BucketId, std::span<const DocId>)>& f) {
  // Checked before the first call, so a short document list delivers nothing at all. Documents
  // beyond ids.size() are ignored.
  if (docs.size() < ids.size()) base::stop_thread("collect_multiple: fewer documents than ids");
  for (std::size_t start = 0; start < ids.size();) {
    // Only neighbours are compared: ids 0 0 1 give the runs [0, 2) and [2, 3), and an id that
    // returns later gets another call.
    std::size_t end = start + 1;
    while (end < ids.size() && ids[end] == ids[start]) ++end;
    KV_TRY(f(ids[start], docs.subspan(start, end - start)));
    start = end;
  }
  return {};
}

wendrix::Result<void> SegmentAggregationCollector::collect_multiple(std::span<const BucketId> ids,
                                                                    std::span<const DocId> docs,
                                                                    AggregationsSegmentCtx& ctx) {
  return for_each_bucket_run(
      ids, docs, [&](BucketId id, std::span<const DocId> run) { return collect(id, run, ctx); });
}

wendrix::Result<void> SegmentAggregationCollector::flush(AggregationsSegmentCtx&) { return {}; }

std::string GenericSegmentAggregationResultsCollector::debug_string() const {
  std::string out = "SegmentAggregationResultsCollector { aggs: [";
  for (std::size_t i = 0; i < aggs.size(); ++i) {
    if (i > 0) out += ", ";
    out += aggs[i]->debug_string();
  }
  return out + "] }";
}

wendrix::Result<void>
GenericSegmentAggregationResultsCollector::add_intermediate_aggregation_result(
    AggregationsSegmentCtx& ctx, IntermediateAggregationResults& results, BucketId parent) {
  for (auto& agg : aggs) KV_TRY(agg->add_intermediate_aggregation_result(ctx, results, parent));
  return {};
}

wendrix::Result<void> GenericSegmentAggregationResultsCollector::collect(
    BucketId parent, std::span<const DocId> docs, AggregationsSegmentCtx& ctx) {
  // There is no rollback: when a member fails, those before it have already taken the block and
  // those after it never see it.
  for (auto& agg : aggs) KV_TRY(agg->collect(parent, docs, ctx));
  return {};
}

wendrix::Result<void> GenericSegmentAggregationResultsCollector::collect_multiple(
    std::span<const BucketId> ids, std::span<const DocId> docs, AggregationsSegmentCtx& ctx) {
  return for_each_bucket_run(
      ids, docs, [&](BucketId id, std::span<const DocId> run) { return collect(id, run, ctx); });
}

wendrix::Result<void> GenericSegmentAggregationResultsCollector::prepare_max_bucket(
    BucketId max_bucket, AggregationsSegmentCtx& ctx) {
  for (auto& agg : aggs) KV_TRY(agg->prepare_max_bucket(max_bucket, ctx));
  return {};
}

wendrix::Result<void> GenericSegmentAggregationResultsCollector::flush(
    AggregationsSegmentCtx& ctx) {
  for (auto& agg : aggs) KV_TRY(agg->flush(ctx));
  return {};
}

namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

std::int64_t saturate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly, unlike the i64 maximum. Casting a value
  // outside the target's range is undefined, so the clamps must come before the cast.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturate_to_u64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace

std::optional<std::uint64_t> f64_to_fastfield_u64(double v, ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kDateTime:
      // Flipping the sign bit makes unsigned order match signed order: the i64 minimum becomes 0
      // and zero becomes 2^63.
      return static_cast<std::uint64_t>(saturate_to_i64(v)) ^ kSignBit;
    case ColumnType::kU64:
    case ColumnType::kBool:
      return saturate_to_u64(v);
    case ColumnType::kF64: {
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
      // Non-negative values move to the upper half. Negative ones are inverted, because their raw
      // bits grow with magnitude, so -2.5 lands below -1. NaN is not replaced here, unlike in the
      // integer cases.
      return (bits & kSignBit) == 0 ? bits | kSignBit : ~bits;
    }
    case ColumnType::kBytes:
    case ColumnType::kStr:
    case ColumnType::kIpAddr:
      return std::nullopt;
  }
  return std::nullopt;
}

double f64_from_fastfield_u64(std::uint64_t code, ColumnType type) {
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kDateTime:
      return static_cast<double>(static_cast<std::int64_t>(code ^ kSignBit));
    case ColumnType::kU64:
    case ColumnType::kBool:
      return static_cast<double>(code);
    case ColumnType::kF64:
      // A set top bit marks a value that was non-negative, so it is cleared; otherwise the
      // inversion is undone.
      return std::bit_cast<double>((code & kSignBit) != 0 ? code & ~kSignBit : ~code);
    case ColumnType::kBytes:
    case ColumnType::kStr:
    case ColumnType::kIpAddr:
      break;
  }
  base::stop_thread("unexpected type " + std::string(wendrix_columnar::name(type)) +
                    ". This should not happen");
}

wendrix::Result<SegmentRangeAndBucketEntry> make_range_bucket_entry(
    const SegmentRangeRange& range, ColumnType type, BucketIdProvider& ids,
    const RangeKeyText& range_to_string) {
  SegmentRangeAndBucketEntry entry;
  // The id is drawn before the key is built, so a failing key text still uses one up.
  entry.bucket_id = ids.next_bucket_id();
  entry.key = range.key ? *range.key : KV_TRY(range_to_string(range, type));
  // Code 0 and the u64 maximum stand for open ends and leave the bound absent; range_from and
  // range_to keep the raw codes regardless.
  if (range.from != 0) entry.from = f64_from_fastfield_u64(range.from, type);
  if (range.to != std::numeric_limits<std::uint64_t>::max()) {
    entry.to = f64_from_fastfield_u64(range.to, type);
  }
  entry.range_from = range.from;
  entry.range_to = range.to;
  return entry;
}

}  // namespace wendrix::aggregation
