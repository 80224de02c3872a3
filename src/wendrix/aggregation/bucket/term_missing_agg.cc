/*
 * Counts, for each parent bucket, the documents that have no value in any of a set of columns, and
 * returns them as a terms result with one entry keyed by the request's missing value. The builder
 * at the end makes the collector and, when the node has children, a cached sub-aggregation that
 * receives the same documents. A parent needs an entry from prepare_max_bucket before collect sees
 * it. Flushing comes before the results are added, because that last step reads the
 * sub-aggregation's collector directly and flushes nothing itself.
 */
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/bucket/term_agg.h"
#include "wendrix/aggregation/cached_sub_aggs.h"

namespace wendrix::aggregation {
namespace {

// One entry per parent bucket, found by the parent's id as the vector index. bucket_id is the
// separate id under which the sub-aggregation knows this parent's missing documents.
struct MissingCount {
  std::uint32_t count = 0;
  BucketId bucket_id = 0;
};

class TermMissingAgg final : public SegmentAggregationCollector {
 public:
  TermMissingAgg(std::size_t accessor_idx,
                 std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg)
      : accessor_idx_(accessor_idx), sub_agg_(std::move(sub_agg)) {}

  std::string debug_string() const override {
    return "TermMissingAgg { accessor_idx: " + std::to_string(accessor_idx_) +
           ", sub_agg: " + (sub_agg_ ? sub_agg_->sub_agg_collector->debug_string() : "None") +
           ", missing_count_per_bucket: " + std::to_string(missing_count_per_bucket_.size()) +
           ", bucket_id_provider: " + bucket_id_provider_.debug_string() + " }";
  }

  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket, AggregationsSegmentCtx&) override {
    // Grows only, and leaves no gaps: with 2 entries and max_bucket 4, parents 2, 3 and 4 are
    // added. Repeated calls with the same or a smaller parent change nothing, so counts and ids
    // already given out stay as they are.
    while (missing_count_per_bucket_.size() <= max_bucket) {
      missing_count_per_bucket_.push_back({0, bucket_id_provider_.next_bucket_id()});
    }
    return {};
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    if (parent >= missing_count_per_bucket_.size()) {
      base::stop_thread("missing-term parent bucket without an entry");
    }
    // The reference holds for the whole block because nothing in the loop grows the vector.
    MissingCount& entry = missing_count_per_bucket_[parent];
    const MissingTermAggReqData& data = ctx.per_request.missing_term_req_data.at(accessor_idx_);
    for (DocId doc : docs) {
      bool has_value = false;
      // One column with a value is enough to skip the document. With no columns at all, each
      // document counts as missing.
      for (const TypedColumn& column : data.accessors) {
        if (column.first.index.has_value(doc)) {
          has_value = true;
          break;
        }
      }
      if (has_value) continue;
      ++entry.count;
      if (sub_agg_) sub_agg_->push(entry.bucket_id, doc);
    }
    // Checked once per block of documents rather than after each push.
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
    // A parent that never collected anything still gets an entry here, with count 0. This must
    // come before the reference to the entry is taken, since growing the vector can move its
    // elements.
    KV_TRY(prepare_max_bucket(parent, ctx));
    const MissingTermAggReqData& data = ctx.per_request.missing_term_req_data.at(accessor_idx_);
    if (!data.req.missing) {
      base::stop_thread("TermMissingAgg collector, but no missing found in agg req");
    }
    const MissingCount& entry = missing_count_per_bucket_[parent];
    IntermediateKey key;
    const Key& missing = *data.req.missing;
    switch (missing.kind()) {
      case Key::Kind::kStr:
        key = IntermediateKey{std::get<std::string>(missing.value)};
        break;
      case Key::Kind::kI64:
        key = IntermediateKey{std::get<std::int64_t>(missing.value)};
        break;
      case Key::Kind::kU64:
        key = IntermediateKey{std::get<std::uint64_t>(missing.value)};
        break;
      case Key::Kind::kF64:
        key = IntermediateKey{std::get<double>(missing.value)};
        break;
    }
    IntermediateTermBucketEntry bucket;
    bucket.doc_count = entry.count;
    if (sub_agg_) {
      // Asks for entry.bucket_id, the id used in collect when pushing, and not for the parent's
      // own id.
      KV_TRY(sub_agg_->sub_agg_collector->add_intermediate_aggregation_result(
          ctx, bucket.sub_aggregation, entry.bucket_id));
    }
    IntermediateTermBucketResult result;
    // The entry is written even when its count is 0; terms_into_final later drops it unless
    // min_doc_count is 0.
    result.entries.emplace(std::move(key), std::move(bucket));
    const std::string name = data.name;
    return results.push(name,
                        IntermediateAggregationResult{IntermediateBucketResult{std::move(result)}});
  }

 private:
  std::size_t accessor_idx_;
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub_agg_;
  std::vector<MissingCount> missing_count_per_bucket_;
  BucketIdProvider bucket_id_provider_;
};

}  // namespace

wendrix::Result<SegmentCollectorBox> build_term_missing_collector(AggregationsSegmentCtx& ctx,
                                                                  const AggRefNode& node) {
  // Stays null for a node without children, which is why the collector tests sub_agg_ before each
  // use.
  std::unique_ptr<CachedSubAggs<HighCardSubAggCache>> sub;
  if (!node.children.empty()) {
    SegmentCollectorBox children = KV_TRY(build_segment_agg_collectors_generic(ctx, node.children));
    sub = std::make_unique<CachedSubAggs<HighCardSubAggCache>>(std::move(children));
  }
  return std::make_unique<TermMissingAgg>(node.idx_in_req_data, std::move(sub));
}

}  // namespace wendrix::aggregation
