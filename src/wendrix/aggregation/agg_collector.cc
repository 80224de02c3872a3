/*
 * Builds the collectors of one segment from the request, feeds them documents and merges the
 * harvests of all segments into the final results. Feeding returns nothing, so the first error is
 * stored, later documents are ignored, and harvest hands the error back.
 */
#include "wendrix/aggregation/agg_collector.h"

#include "wendrix/aggregation/agg_tree.h"
#include "wendrix/aggregation/final_result.h"

namespace wendrix::aggregation {

wendrix::Result<AggregationSegmentCollector> AggregationSegmentCollector::from_agg_req_and_reader(
    const Aggregations& req, const index::SegmentReader& reader, std::uint32_t segment_ordinal,
    const AggContextParams& params) {
  auto ctx = std::make_unique<AggregationsSegmentCtx>(params);
  for (const auto& [name, agg] : req) {
    std::vector<AggRefNode> nodes =
        KV_TRY(build_nodes(name, agg, reader, segment_ordinal, *ctx, true));
    for (AggRefNode& node : nodes) ctx->per_request.agg_tree.push_back(std::move(node));
  }
  // A copy, so the list being read stays fixed while the builder is handed the context that owns
  // the original.
  const std::vector<AggRefNode> tree = ctx->per_request.agg_tree;
  SegmentCollectorBox collectors = KV_TRY(build_segment_agg_collectors_generic(*ctx, tree));
  auto root = std::make_unique<CachedSubAggs<LowCardSubAggCache>>(std::move(collectors));
  // The root level has a single bucket, number 0, which must be prepared before documents arrive;
  // collecting and harvesting use the same number.
  KV_TRY(root->sub_agg_collector->prepare_max_bucket(0, *ctx));
  return AggregationSegmentCollector(std::move(ctx), std::move(root));
}

void AggregationSegmentCollector::collect(DocId doc, float) {
  if (error_) return;
  root_->push(0, doc);
  auto delivered = root_->flush_if_due(*ctx_);
  if (!delivered) error_.emplace(std::move(delivered.error()));
}

// This goes past the buffer of collect without flushing it, so documents still waiting there reach
// the tree later.
void AggregationSegmentCollector::collect_block(std::span<const DocId> docs) {
  if (error_) return;
  auto collected = root_->sub_agg_collector->collect(0, docs, *ctx_);
  if (!collected) error_.emplace(std::move(collected.error()));
}

AggregationFruit AggregationSegmentCollector::harvest() && {
  if (error_) return std::unexpected(std::move(*error_));
  // Fewer documents than a full group may still be buffered, and without this flush they would be
  // missing from the results.
  KV_TRY(root_->flush(*ctx_));
  IntermediateAggregationResults results;
  KV_TRY(root_->sub_agg_collector->add_intermediate_aggregation_result(*ctx_, results, 0));
  // The collectors are released before the context they were built with.
  root_.reset();
  ctx_.reset();
  return results;
}

// The last tree is the base and the others are merged into it in order: for A, B, C it starts with
// C, then adds A, then B. No fruits give an empty result, not an error.
wendrix::Result<IntermediateAggregationResults> merge_fruits(std::vector<AggregationFruit> fruits) {
  if (fruits.empty()) return IntermediateAggregationResults();
  AggregationFruit last = std::move(fruits.back());
  fruits.pop_back();
  if (!last) return std::unexpected(std::move(last.error()));
  IntermediateAggregationResults acc = std::move(*last);
  for (AggregationFruit& fruit : fruits) {
    if (!fruit) return std::unexpected(std::move(fruit.error()));
    KV_TRY(acc.merge_fruits(std::move(*fruit)));
  }
  return acc;
}

AggregationCollector::AggregationCollector(Aggregations request,
                                           std::optional<tokenizer::TokenizerManager> tokenizers)
    : request_(std::move(request)),
      context_(AggregationLimits(),
               tokenizers ? std::move(*tokenizers) : tokenizer::TokenizerManager::default_()) {}

wendrix::Result<AggregationResults> AggregationCollector::merge_fruits(
    std::vector<SegmentFruit> fruits) const {
  // The namespace is needed because the member of the same name hides the free function.
  IntermediateAggregationResults merged = KV_TRY(aggregation::merge_fruits(std::move(fruits)));
  return into_final_result(std::move(merged), request_, context_.limits);
}

}  // namespace wendrix::aggregation
