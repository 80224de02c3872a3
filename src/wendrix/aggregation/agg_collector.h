#pragma once
// The collector of an aggregation request over a search: one segment collector per segment
// resolves the request against its segment, is fed the matching live documents and harvested
// into an intermediate tree; the trees of all segments are merged and finalised.
//
//   AggregationCollector aggs(std::move(request), index.tokenizers());
//   auto [count, results] = *searcher.search(query, TupleCollector(Count(), aggs));

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "wendrix/aggregation/agg_limits.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/cached_sub_aggs.h"
#include "wendrix/aggregation/intermediate_agg_result.h"
#include "wendrix/collector/collector.h"
#include "wendrix/error.h"
#include "wendrix/index/segment_reader.h"

namespace wendrix::aggregation {

// A segment's harvest: its intermediate tree, or the first error it met.
using AggregationFruit = wendrix::Result<IntermediateAggregationResults>;

class AggregationSegmentCollector {
 public:
  static wendrix::Result<AggregationSegmentCollector> from_agg_req_and_reader(
      const Aggregations& req, const index::SegmentReader& reader, std::uint32_t segment_ordinal,
      const AggContextParams& params);

  // One live document; buffered, and delivered to the tree in groups of FLUSH_THRESHOLD.
  void collect(DocId doc, float score);
  // A block of live documents, straight to the tree.
  void collect_block(std::span<const DocId> docs);
  void collect_unscored_block(std::span<const DocId> docs) { collect_block(docs); }
  // The stored error, or the tree's results; the segment's memory charges are given back.
  AggregationFruit harvest() &&;

 private:
  AggregationSegmentCollector(std::unique_ptr<AggregationsSegmentCtx> ctx,
                              std::unique_ptr<CachedSubAggs<LowCardSubAggCache>> root)
      : ctx_(std::move(ctx)), root_(std::move(root)) {}

  std::optional<WendrixError> error_;
  std::unique_ptr<AggregationsSegmentCtx> ctx_;
  std::unique_ptr<CachedSubAggs<LowCardSubAggCache>> root_;
};

// Merges the segments' trees: the last fruit's error first, then the first error in order.
wendrix::Result<IntermediateAggregationResults> merge_fruits(std::vector<AggregationFruit> fruits);

class AggregationCollector {
 public:
  using SegmentFruit = AggregationFruit;
  using Fruit = AggregationResults;

  AggregationCollector(Aggregations request, AggContextParams context)
      : request_(std::move(request)), context_(std::move(context)) {}
  // The default limits; filters parse with the given manager (the index's), or the default
  // one when there is none.
  AggregationCollector(Aggregations request, std::optional<tokenizer::TokenizerManager> tokenizers);

  bool requires_scoring() const { return false; }
  wendrix::Result<AggregationSegmentCollector> for_segment(
      std::uint32_t segment_ordinal, const index::SegmentReader& reader) const {
    return AggregationSegmentCollector::from_agg_req_and_reader(request_, reader, segment_ordinal,
                                                                context_);
  }
  wendrix::Result<SegmentFruit> collect_segment(const query::Weight& weight,
                                                std::uint32_t segment_ordinal,
                                                const index::SegmentReader& reader) const {
    return collector::collect_segment_by_loop(*this, weight, segment_ordinal, reader);
  }
  // The merged tree as final results; the bucket limit is tested on them.
  wendrix::Result<Fruit> merge_fruits(std::vector<SegmentFruit> fruits) const;

  const Aggregations& request() const { return request_; }
  const AggContextParams& context() const { return context_; }

 private:
  Aggregations request_;
  AggContextParams context_;
};

}  // namespace wendrix::aggregation
