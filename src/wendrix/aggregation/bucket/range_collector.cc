/*
 * Counts a segment's column values into range buckets and passes the matching documents on to
 * sub-aggregations by bucket id. extend_validate_ranges turns the request into a sorted list
 * without holes, and prepare_max_bucket builds one set of buckets from it per parent. collect
 * finds the bucket of each value by binary search, and add_intermediate_aggregation_result moves a
 * parent's set out as its result. A parent has to be prepared before collect sees it. The request
 * data lives in a ctx slot that collect empties while it counts and fills again.
 */
#include "wendrix/aggregation/bucket/range_collector.h"

#include <algorithm>
#include <limits>

#include "base/thread.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/cached_sub_aggs.h"

namespace wendrix::aggregation {

namespace {

constexpr std::uint64_t kRangeOpenEnd = std::numeric_limits<std::uint64_t>::max();
// Top-level range aggregations with at most this many requested ranges buffer sub-aggregation
// documents per bucket.
constexpr std::size_t kLowCardRangeLimit = 64;

InternalRangeAggregationRange unnamed_range(std::uint64_t from, std::uint64_t to) {
  return InternalRangeAggregationRange{from, to, std::nullopt};
}

std::string range_bound_text(std::uint64_t bound, ColumnType type) {
  if (type == ColumnType::kDateTime) {
    // Flipping the top bit undoes the order-keeping form of signed values: 2^63 becomes 0, which
    // is 1970-01-01T00:00:00Z.
    return format_date(static_cast<std::int64_t>(bound ^ (std::uint64_t{1} << 63)));
  }
  return f64_key_text(f64_from_fastfield_u64(bound, type));
}

}  // namespace

std::string debug_of(const InternalRangeAggregationRange& range) {
  return "InternalRangeAggregationRange { key: " + debug_of(range.key) +
         ", range: " + std::to_string(range.from) + ".." + std::to_string(range.to) + " }";
}

wendrix::Result<std::vector<InternalRangeAggregationRange>> extend_validate_ranges(
    const std::vector<RangeAggregationRange>& ranges, ColumnType type) {
  if (ranges.empty()) {
    return std::unexpected(
        WendrixError::invalid_argument("range aggregation needs at least one range"));
  }
  std::vector<InternalRangeAggregationRange> out;
  // Two more for the open ends that may be added below.
  out.reserve(ranges.size() + 2);
  for (const RangeAggregationRange& r : ranges) {
    // An absent bound keeps the member's default, which has to be the open end (0 or
    // kRangeOpenEnd) for the steps below to hold.
    InternalRangeAggregationRange converted;
    if (r.from) {
      const auto from = f64_to_fastfield_u64(*r.from, type);
      if (!from) return std::unexpected(WendrixError::invalid_argument("invalid field type"));
      converted.from = *from;
    }
    if (r.to) {
      const auto to = f64_to_fastfield_u64(*r.to, type);
      if (!to) return std::unexpected(WendrixError::invalid_argument("invalid field type"));
      converted.to = *to;
    }
    // With both bounds absent no conversion has tested the column type, so 0 is converted just to
    // find out whether the type has a number form.
    if (!r.from && !r.to && !f64_to_fastfield_u64(0, type)) {
      return std::unexpected(WendrixError::invalid_argument("invalid field type"));
    }
    converted.key = r.key;
    out.push_back(std::move(converted));
  }
  // Ranges with the same start stay in request order, so an overlap error names the one given
  // earlier first.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.from < b.from; });
  // A lone 1..2 on a U64 column becomes 0..1, 1..2 and 2..kRangeOpenEnd. On a float column 0.0 is
  // 2^63, so even a range from 0 gets a bucket below it.
  if (out.front().from != 0) out.insert(out.begin(), unnamed_range(0, out.front().from));
  if (out.back().to != kRangeOpenEnd) out.push_back(unnamed_range(out.back().to, kRangeOpenEnd));
  // One pass: the pairs before a gap are already joined, so closing the gaps as they come
  // meets the same first overlap as walking again from the front after each one, without a
  // request of many ranges costing a walk per gap.
  std::vector<InternalRangeAggregationRange> closed;
  // Each neighbouring pair adds at most one gap, so this is enough room and no push moves the
  // elements while current refers to one of them.
  closed.reserve(out.size() * 2);
  closed.push_back(std::move(out.front()));
  for (std::size_t i = 1; i < out.size(); ++i) {
    const InternalRangeAggregationRange& current = closed.back();
    InternalRangeAggregationRange& next = out[i];
    // A range whose start is above its end reaches back over the start of the next one.
    if (next.from < current.to || current.from > current.to) {
      return std::unexpected(
          WendrixError::invalid_argument("Overlapping ranges not supported range " +
                                         debug_of(current) + ", range+1 " + debug_of(next)));
    }
    // Ends are exclusive, so equal bounds touch without a gap; 100..200 followed by a start of 300
    // adds 200..300.
    if (next.from > current.to) closed.push_back(unnamed_range(current.to, next.from));
    closed.push_back(std::move(next));
  }
  return closed;
}

wendrix::Result<std::string> range_to_string(const InternalRangeAggregationRange& range,
                                             ColumnType type) {
  // Open ends are recognised by value alone: on a U64 column a requested 0..10 reads "*-10", while
  // 0.0 on a float column is 2^63 and is written as a number.
  const std::string from = range.from == 0 ? "*" : range_bound_text(range.from, type);
  const std::string to = range.to == kRangeOpenEnd ? "*" : range_bound_text(range.to, type);
  return from + "-" + to;
}

namespace {

template <class Cache>
class SegmentRangeCollector final : public SegmentAggregationCollector {
 public:
  SegmentRangeCollector(ColumnType column_type, std::size_t accessor_idx,
                        std::unique_ptr<CachedSubAggs<Cache>> sub_agg)
      : column_type_(column_type), accessor_idx_(accessor_idx), sub_agg_(std::move(sub_agg)) {}

  std::string debug_string() const override {
    return "SegmentRangeCollector { parent_buckets_len: " + std::to_string(parent_buckets_.size()) +
           ", column_type: " + std::string(wendrix_columnar::name(column_type_)) +
           ", accessor_idx: " + std::to_string(accessor_idx_) +
           ", has_sub_agg: " + (sub_agg_ ? "true" : "false") + " }";
  }

  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket,
                                           AggregationsSegmentCtx& ctx) override {
    // Adds only the sets still missing, so repeated calls are harmless: with one set present,
    // max_bucket 3 adds three.
    while (parent_buckets_.size() <= max_bucket) {
      const RangeAggReqData& data = slot(ctx);
      const std::vector<InternalRangeAggregationRange> ranges =
          KV_TRY(extend_validate_ranges(data.req.ranges, column_type_));
      std::vector<SegmentRangeAndBucketEntry> list;
      list.reserve(ranges.size());
      for (const InternalRangeAggregationRange& r : ranges) {
        list.push_back(
            KV_TRY(make_range_bucket_entry(r, column_type_, bucket_id_provider_, range_to_string)));
      }
      // Charged before the set is stored, so when the limit refuses it, parent_buckets_ does not
      // grow by that set.
      auto charged =
          ctx.context.limits.add_memory_consumed(list.size() * sizeof(SegmentRangeAndBucketEntry));
      if (!charged) return std::unexpected(WendrixError(std::move(charged.error())));
      parent_buckets_.push_back(std::move(list));
    }
    return {};
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    if (parent >= parent_buckets_.size()) base::stop_thread("range parent bucket not prepared");
    auto& holder = ctx.per_request.range_req_data.at(accessor_idx_);
    if (!holder) base::stop_thread("range_req_data slot is empty (taken)");
    // slot() stops the thread while the data is out, so nothing that needs it may run before it is
    // put back.
    std::unique_ptr<RangeAggReqData> data = std::move(holder);
    auto& block = ctx.column_block_accessor;
    block.fetch_block(docs, data->accessor);
    // In a full column each document has exactly one value, so value i belongs to docs[i].
    // Otherwise a document may have none or several, and block.doc_ids names the owner of each
    // value.
    const bool full = data->accessor.index.cardinality() == wendrix_columnar::Cardinality::kFull;
    std::vector<SegmentRangeAndBucketEntry>& list = parent_buckets_[parent];
    for (std::size_t i = 0; i < block.vals.size(); ++i) {
      const std::uint64_t value = block.vals[i];
      // The first start is 0, so the bucket before the first start above the value exists.
      auto it = std::upper_bound(
          list.begin(), list.end(), value,
          [](std::uint64_t v, const SegmentRangeAndBucketEntry& e) { return v < e.range_from; });
      // With starts 0, 100, 200 and 300, the value 200 stops at 300 and steps back to 200, so a
      // value equal to a start belongs to that start's bucket.
      --it;
      ++it->doc_count;
      if (sub_agg_) sub_agg_->push(it->bucket_id, full ? docs[i] : block.doc_ids[i]);
    }
    // Put back ahead of flush_if_due, because an error return there would otherwise leave the slot
    // empty for later calls.
    holder = std::move(data);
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
    // A parent that met no documents may have no set yet; making it now lets its ranges appear
    // with a count of 0.
    KV_TRY(prepare_max_bucket(parent, ctx));
    const std::string name = slot(ctx).name;
    // Leaves an empty list behind that still counts as prepared, so a second call for the same
    // parent would report no buckets.
    std::vector<SegmentRangeAndBucketEntry> list = std::exchange(parent_buckets_[parent], {});
    IntermediateRangeBucketResult result;
    result.column_type = column_type_;
    result.buckets.reserve(list.size());
    for (SegmentRangeAndBucketEntry& entry : list) {
      IntermediateRangeBucketEntry out;
      if (sub_agg_) {
        KV_TRY(sub_agg_->sub_agg_collector->add_intermediate_aggregation_result(
            ctx, out.sub_aggregation, entry.bucket_id));
      }
      const std::string text = KV_TRY(range_to_string(
          InternalRangeAggregationRange{entry.range_from, entry.range_to, std::nullopt},
          column_type_));
      out.key = IntermediateKey{std::move(entry.key)};
      out.doc_count = entry.doc_count;
      out.from = entry.from;
      out.to = entry.to;
      // Filed under the text of the bounds, not the requested key: a range to 250 with key "low"
      // is stored under "*-250" and carries "low" in out.key.
      result.buckets.insert_or_assign(text, std::move(out));
    }
    return results.push(name,
                        IntermediateAggregationResult{IntermediateBucketResult{std::move(result)}});
  }

 private:
  const RangeAggReqData& slot(const AggregationsSegmentCtx& ctx) const {
    const auto& holder = ctx.per_request.range_req_data.at(accessor_idx_);
    if (!holder) base::stop_thread("range_req_data slot is empty (taken)");
    return *holder;
  }

  std::vector<std::vector<SegmentRangeAndBucketEntry>> parent_buckets_;
  ColumnType column_type_;
  std::size_t accessor_idx_;
  std::unique_ptr<CachedSubAggs<Cache>> sub_agg_;
  // Shared by the sets of all parents, so the same range under two parents gets separate ids and
  // the children can keep them apart.
  BucketIdProvider bucket_id_provider_;
};

template <class Cache>
SegmentCollectorBox make_range_collector(const RangeAggReqData& data, std::size_t idx,
                                         SegmentCollectorBox children) {
  std::unique_ptr<CachedSubAggs<Cache>> sub;
  // Without children sub stays null, and the collector then only counts.
  if (children) sub = std::make_unique<CachedSubAggs<Cache>>(std::move(children));
  return std::make_unique<SegmentRangeCollector<Cache>>(data.column_type, idx, std::move(sub));
}

}  // namespace

wendrix::Result<SegmentCollectorBox> build_segment_range_collector(AggregationsSegmentCtx& ctx,
                                                                   const AggRefNode& node) {
  SegmentCollectorBox children;
  if (!node.children.empty()) {
    children = KV_TRY(build_segment_agg_collectors_generic(ctx, node.children));
  }
  // Looked up after the children are built, since that call receives ctx and may change it.
  const auto& holder = ctx.per_request.range_req_data.at(node.idx_in_req_data);
  if (!holder) base::stop_thread("range_req_data slot is empty (taken)");
  const RangeAggReqData& data = *holder;
  // The limit applies to requested ranges, before ends and gaps are added: 64 of them can grow to
  // 129 buckets (64, 63 gaps and 2 ends). A nested range takes the other cache however few ranges
  // it has.
  if (data.is_top_level && data.req.ranges.size() <= kLowCardRangeLimit) {
    return make_range_collector<LowCardSubAggCache>(data, node.idx_in_req_data,
                                                    std::move(children));
  }
  return make_range_collector<HighCardSubAggCache>(data, node.idx_in_req_data, std::move(children));
}

}  // namespace wendrix::aggregation
