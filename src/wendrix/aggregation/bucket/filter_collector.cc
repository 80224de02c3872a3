/*
 * Counts, per parent bucket, the documents that belong to the filter's document set, and passes
 * those on to child aggregations. prepare_max_bucket has to cover a parent before collect may use
 * it. collect tests documents against the set kept in the request's slot of the context and pushes
 * matches to the cache, which hands them to the children when due or in flush. Results are read
 * from the child collector directly, so flush has to come before
 * add_intermediate_aggregation_result.
 */
#include "wendrix/aggregation/bucket/filter_collector.h"

#include "base/thread.h"
#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/cached_sub_aggs.h"

namespace wendrix::aggregation {
namespace {

// Indexed by parent bucket; bucket_id is this collector's own number for that parent, under which
// the children receive its documents.
struct DocCount {
  std::uint64_t doc_count = 0;
  BucketId bucket_id = 0;
};

template <class Cache>
class SegmentFilterCollector final : public SegmentAggregationCollector {
 public:
  SegmentFilterCollector(std::size_t accessor_idx, std::unique_ptr<CachedSubAggs<Cache>> sub_agg)
      : sub_agg_(std::move(sub_agg)), accessor_idx_(accessor_idx) {}

  std::string debug_string() const override {
    std::string buckets = "[";
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      if (i > 0) buckets += ", ";
      buckets += "DocCount { doc_count: " + std::to_string(buckets_[i].doc_count) +
                 ", bucket_id: " + std::to_string(buckets_[i].bucket_id) + " }";
    }
    return "SegmentFilterCollector { buckets: " + buckets +
           "], has_sub_aggs: " + (sub_agg_ ? "true" : "false") +
           ", accessor_idx: " + std::to_string(accessor_idx_) + " }";
  }

  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket, AggregationsSegmentCtx&) override {
    // max_bucket is inclusive: 2 on an empty collector adds three buckets. A smaller value later
    // adds nothing, and existing counts stay.
    while (buckets_.size() <= max_bucket) {
      buckets_.push_back(DocCount{0, bucket_id_provider_.next_bucket_id()});
    }
    return {};
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    if (parent >= buckets_.size()) base::stop_thread("filter parent bucket not prepared");
    auto& holder = ctx.per_request.filter_req_data.at(accessor_idx_);
    if (!holder) base::stop_thread("filter_req_data slot is empty (taken)");
    std::unique_ptr<FilterAggReqData> data = std::move(holder);
    std::vector<DocId>& matching = data->matching_docs;
    // The vector is reused across calls, so the matches of the previous block must go first or
    // they would be counted again.
    matching.clear();
    for (DocId doc : docs) {
      if (doc >= data->docs.max_value()) base::stop_thread("filter document beyond its set");
      if (data->docs.contains(doc)) matching.push_back(doc);
    }
    DocCount& bucket = buckets_[parent];
    if (sub_agg_) {
      for (DocId doc : matching) sub_agg_->push(bucket.bucket_id, doc);
    }
    bucket.doc_count += matching.size();
    // Put back before the flush: the cache receives the same ctx, and an error returned by KV_TRY
    // would otherwise leave the slot empty and make the next collect stop the thread.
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
    IntermediateFilterBucketResult result;
    if (sub_agg_) {
      // A parent that was not prepared has no entry: it reports a count of 0, and its children are
      // asked under a newly drawn id.
      const BucketId id = parent < buckets_.size() ? buckets_[parent].bucket_id
                                                   : bucket_id_provider_.next_bucket_id();
      KV_TRY(sub_agg_->sub_agg_collector->add_intermediate_aggregation_result(
          ctx, result.sub_aggregations, id));
    }
    result.doc_count = parent < buckets_.size() ? buckets_[parent].doc_count : 0;
    const auto& holder = ctx.per_request.filter_req_data.at(accessor_idx_);
    if (!holder) base::stop_thread("filter_req_data slot is empty");
    return results.push(holder->name,
                        IntermediateAggregationResult{IntermediateBucketResult{std::move(result)}});
  }

 private:
  std::vector<DocCount> buckets_;
  std::unique_ptr<CachedSubAggs<Cache>> sub_agg_;
  std::size_t accessor_idx_;
  BucketIdProvider bucket_id_provider_;
};

template <class Cache>
SegmentCollectorBox make_filter_collector(std::size_t idx, SegmentCollectorBox children) {
  // Without children sub stays null, which the collector's methods test before they use the cache.
  std::unique_ptr<CachedSubAggs<Cache>> sub;
  if (children) sub = std::make_unique<CachedSubAggs<Cache>>(std::move(children));
  return std::make_unique<SegmentFilterCollector<Cache>>(idx, std::move(sub));
}

}  // namespace

wendrix::Result<SegmentCollectorBox> build_segment_filter_collector(AggregationsSegmentCtx& ctx,
                                                                    const AggRefNode& node) {
  SegmentCollectorBox children;
  if (!node.children.empty()) {
    children = KV_TRY(build_segment_agg_collectors_generic(ctx, node.children));
  }
  const auto& holder = ctx.per_request.filter_req_data.at(node.idx_in_req_data);
  if (!holder) base::stop_thread("filter_req_data slot is empty");
  // The cache type is a template parameter, so the choice is made once here rather than per
  // document.
  if (holder->is_top_level) {
    return make_filter_collector<LowCardSubAggCache>(node.idx_in_req_data, std::move(children));
  }
  return make_filter_collector<HighCardSubAggCache>(node.idx_in_req_data, std::move(children));
}

}  // namespace wendrix::aggregation
