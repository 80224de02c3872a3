/*
 * Sorts the numeric values of one segment's documents into buckets of equal width and hands the
 * counts on as an intermediate result. The builder checks the request, rescales it where a date
 * column needs that, and stores the effective bounds in the shared per-request slot that collect
 * reads later. For each value, collect computes a position, finds or creates the bucket in the
 * parent's map, and passes the document to the cached sub-aggregations under that bucket's own id.
 * prepare_max_bucket must have covered a parent before collect sees it, and flush must run before
 * results are taken, or documents still cached are missing from the sub-results.
 */
#include "wendrix/aggregation/bucket/histogram_collector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "base/thread.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/cached_sub_aggs.h"
#include "wendrix/aggregation/key.h"

namespace wendrix::aggregation {
namespace {

// The key is the bucket's lower edge, fixed when the bucket is created. The id names the bucket
// towards the sub-aggregations and has no relation to its position.
struct SegmentHistogramBucketEntry {
  double key = 0;
  std::uint64_t doc_count = 0;
  BucketId bucket_id = 0;
};

struct HistogramBuckets {
  // Keyed by the integer position and not by the floating-point key, so lookups do not depend on
  // rounding in the key.
  std::unordered_map<std::int64_t, SegmentHistogramBucketEntry> buckets;
};

// Floor of the quotient, saturated to 64 bits; NaN gives 0.
std::int64_t histogram_position(double value, double offset, double interval) {
  const double q = std::floor((value - offset) / interval);
  // NaN fails both comparisons below and would reach the integer cast, which is undefined for it.
  if (std::isnan(q)) return 0;
  // As a double this literal rounds up to 2^63, one more than the largest signed value, so the
  // comparison has to be >= to keep 2^63 itself away from the cast.
  if (q >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (q <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(q);
}

// Column codes are unsigned. For signed integers and dates the top bit is flipped back: code 2^63
// + 5 gives 5, and code 2^63 - 1 gives -1. Integers beyond 2^53 in magnitude are rounded to the
// nearest double.
double histogram_value(std::uint64_t code, ColumnType type) {
  constexpr std::uint64_t top = std::uint64_t{1} << 63;
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kDateTime:
      return static_cast<double>(static_cast<std::int64_t>(code ^ top));
    case ColumnType::kU64:
    case ColumnType::kBool:
      return static_cast<double>(code);
    case ColumnType::kF64:
      return f64_from_fastfield_u64(code, ColumnType::kF64);
    default:
      base::stop_thread("histogram over an unexpected column type");
  }
}

class SegmentHistogramCollector final : public SegmentAggregationCollector {
 public:
  SegmentHistogramCollector(std::size_t accessor_idx,
                            std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg)
      : sub_agg_(std::move(sub_agg)), accessor_idx_(accessor_idx) {}

  std::string debug_string() const override {
    return "SegmentHistogramCollector { parent_buckets: " + std::to_string(parent_buckets_.size()) +
           ", sub_agg: " + (sub_agg_ ? sub_agg_->sub_agg_collector->debug_string() : "None") +
           ", accessor_idx: " + std::to_string(accessor_idx_) +
           ", bucket_id_provider: " + bucket_id_provider_.debug_string() + " }";
  }

  // Only grows the list, so maps already filled for lower parents stay as they are and repeated
  // calls are harmless.
  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket, AggregationsSegmentCtx&) override {
    while (parent_buckets_.size() <= max_bucket) parent_buckets_.emplace_back();
    return {};
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    if (parent >= parent_buckets_.size())
      base::stop_thread("histogram parent bucket without a map");
    auto& slot = ctx.per_request.histogram_req_data.at(accessor_idx_);
    if (!slot) base::stop_thread("histogram_req_data slot is empty (taken)");
    // Takes the request data out of its slot while the values are processed. It must be back
    // before anything else uses the slot, because an empty slot stops the thread.
    std::unique_ptr<HistogramAggReqData> data = std::move(slot);
    const double interval = data->req.interval;
    const double offset = data->req.offset.value_or(0);
    auto& block = ctx.column_block_accessor;
    block.fetch_block(docs, data->accessor);
    // With full cardinality each document has exactly one value, so value i belongs to docs[i].
    // Otherwise documents may have none or several, and the accessor's doc_ids run parallel to its
    // values.
    const bool full = data->accessor.index.cardinality() == wendrix_columnar::Cardinality::kFull;
    HistogramBuckets& map = parent_buckets_[parent];
    for (std::size_t i = 0; i < block.vals.size(); ++i) {
      const double value = histogram_value(block.vals[i], data->column_type);
      // Both bounds are inclusive. The condition is written negated so that NaN, for which each
      // comparison is false, is skipped too.
      if (!(value >= data->bounds_min && value <= data->bounds_max)) continue;
      const std::int64_t pos = histogram_position(value, offset, interval);
      auto [it, fresh] = map.buckets.try_emplace(pos);
      if (fresh) {
        // With interval 10 and offset 5, the value 4 has position floor(-0.1) = -1 and so the key
        // -1 * 10 + 5 = -5. histogram_final.cc recomputes keys with this same formula and matches
        // them by comparison, so the two must stay alike.
        it->second.key = static_cast<double>(pos) * interval + offset;
        it->second.bucket_id = bucket_id_provider_.next_bucket_id();
      }
      // Counts values, not distinct documents: a document holding 1 and 2 adds two to the bucket
      // at 0 when the interval is 10.
      ++it->second.doc_count;
      if (sub_agg_) sub_agg_->push(it->second.bucket_id, full ? docs[i] : block.doc_ids[i]);
    }
    // Has to come before flush_if_due, which hands the context to the sub-aggregations and can
    // return early with an error.
    slot = std::move(data);
    if (sub_agg_) KV_TRY(sub_agg_->flush_if_due(ctx));
    return {};
  }

  wendrix::Result<void> flush(AggregationsSegmentCtx& ctx) override {
    if (sub_agg_) return sub_agg_->flush(ctx);
    return {};
  }

  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx& ctx,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override {
    const auto& slot = ctx.per_request.histogram_req_data.at(accessor_idx_);
    if (!slot) base::stop_thread("histogram_req_data slot is empty (taken)");
    const std::string name = slot->name;
    const bool is_date = slot->column_type == ColumnType::kDateTime;
    // A parent that received no documents may have no map yet. Growing the list first makes it
    // yield an empty histogram instead of an out-of-range access.
    KV_TRY(prepare_max_bucket(parent, ctx));
    // Moves the map out, which frees its buckets when this call ends. A second call for the same
    // parent would report no buckets.
    HistogramBuckets map = std::exchange(parent_buckets_[parent], HistogramBuckets{});
    IntermediateHistogramBucketResult result;
    result.is_date_agg = is_date;
    result.buckets.reserve(map.buckets.size());
    for (auto& [pos, entry] : map.buckets) {
      IntermediateHistogramBucketEntry out;
      out.key = entry.key;
      out.doc_count = entry.doc_count;
      if (sub_agg_) {
        KV_TRY(sub_agg_->sub_agg_collector->add_intermediate_aggregation_result(
            ctx, out.sub_aggregation, entry.bucket_id));
      }
      result.buckets.push_back(std::move(out));
    }
    // The hash map has no useful order, while the final conversion merges generated buckets into
    // this list in a single ascending pass.
    std::sort(
        result.buckets.begin(), result.buckets.end(),
        [](const IntermediateHistogramBucketEntry& a, const IntermediateHistogramBucketEntry& b) {
          return compare_f64_keys(a.key, b.key) < 0;
        });
    return results.push(name,
                        IntermediateAggregationResult{IntermediateBucketResult{std::move(result)}});
  }

 private:
  std::vector<HistogramBuckets> parent_buckets_;
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg_;
  std::size_t accessor_idx_;
  // One provider serves the maps of all parents, so the same position under two parents gets two
  // ids and their sub-results stay apart.
  BucketIdProvider bucket_id_provider_;
};

}  // namespace

wendrix::Result<SegmentCollectorBox> build_segment_histogram_collector(AggregationsSegmentCtx& ctx,
                                                                       const AggRefNode& node) {
  SegmentCollectorBox children;
  if (!node.children.empty()) {
    children = KV_TRY(build_segment_agg_collectors_generic(ctx, node.children));
  }
  auto& slot = ctx.per_request.histogram_req_data.at(node.idx_in_req_data);
  if (!slot) base::stop_thread("histogram_req_data slot is empty (taken)");
  HistogramAggReqData& data = *slot;
  HistogramAggregation& req = data.req;
  if (req.interval <= 0) {
    return std::unexpected(WendrixError::invalid_argument("interval must be a positive value"));
  }
  // An explicit min_doc_count of 0 is accepted, since it still lets the empty buckets that
  // extended bounds ask for appear.
  if (req.min_doc_count && *req.min_doc_count != 0 && req.extended_bounds) {
    return std::unexpected(WendrixError::invalid_argument(
        "Cannot set min_doc_count and extended_bounds at the same time"));
  }
  // Compared before any rescaling, so the message shows the bounds in the units of the request.
  if (req.hard_bounds && req.extended_bounds &&
      (req.extended_bounds->min < req.hard_bounds->min ||
       req.extended_bounds->max > req.hard_bounds->max)) {
    return std::unexpected(WendrixError::invalid_argument(
        "extended_bounds have to be inside hard_bounds, extended_bounds: " +
        req.extended_bounds->to_string() + ", hard_bounds " + req.hard_bounds->to_string()));
  }
  // Column values are in nanoseconds here, so an interval of 3,600,000 ms becomes 3.6e12. The
  // request is changed in place, and the flag keeps a later build over the same data from
  // multiplying again.
  if (data.column_type == ColumnType::kDateTime && !data.is_date_histogram &&
      !req.is_normalized_to_ns) {
    constexpr double kNanos = 1'000'000.0;
    req.interval *= kNanos;
    if (req.offset) *req.offset *= kNanos;
    for (auto* bounds : {&req.hard_bounds, &req.extended_bounds}) {
      if (*bounds) {
        (*bounds)->min *= kNanos;
        (*bounds)->max *= kNanos;
      }
    }
    req.is_normalized_to_ns = true;
  }
  // Taken after the rescaling so that they share the unit of the column values. Without hard
  // bounds the range covers all finite doubles, which leaves out infinities.
  data.bounds_min = req.hard_bounds ? req.hard_bounds->min : std::numeric_limits<double>::lowest();
  data.bounds_max = req.hard_bounds ? req.hard_bounds->max : std::numeric_limits<double>::max();
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub;
  if (children) sub = std::make_unique<CachedSubAggs<HighCardSubAggCache>>(std::move(children));
  return std::make_unique<SegmentHistogramCollector>(node.idx_in_req_data, std::move(sub));
}

}  // namespace wendrix::aggregation
