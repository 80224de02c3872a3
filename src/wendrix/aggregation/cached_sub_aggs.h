#pragma once
// Document caches in front of a bucket collector's sub-aggregation collector: (bucket id,
// document) pairs are buffered and delivered in batches, so the sub-aggregations see whole
// blocks per bucket. The low-cardinality cache keeps one list per bucket id; the
// high-cardinality cache keeps 16 partitions by the id's low 4 bits, in push order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// Buffered documents that make a delivery due.
inline constexpr std::size_t FLUSH_THRESHOLD = 2048;

class LowCardSubAggCache {
 public:
  void push(BucketId bucket, DocId doc);
  // Not final: lists longer than a threshold that shrinks with the number of lists go out,
  // the others stay; `num_docs` becomes what stays. Final: every list goes out.
  wendrix::Result<void> flush_local(SegmentAggregationCollector& sub, AggregationsSegmentCtx& ctx,
                                    bool is_final, std::size_t& num_docs);
  std::string debug_string() const;

  std::vector<std::vector<DocId>> per_bucket_docs;
};

// The threshold above which a low-cardinality list goes out on a delivery that is not final.
std::size_t low_card_threshold(std::size_t num_lists);

struct PartitionEntry {
  std::vector<BucketId> bucket_ids;
  std::vector<DocId> docs;
};

class HighCardSubAggCache {
 public:
  static constexpr std::size_t kPartitions = 16;

  void push(BucketId bucket, DocId doc);
  wendrix::Result<void> flush_local(SegmentAggregationCollector& sub, AggregationsSegmentCtx& ctx,
                                    bool is_final, std::size_t& num_docs);
  std::string debug_string() const;

  std::array<PartitionEntry, kPartitions> partitions;
};

template <class Cache>
class CachedSubAggs {
 public:
  explicit CachedSubAggs(SegmentCollectorBox sub_agg_collector)
      : sub_agg_collector(std::move(sub_agg_collector)) {}

  void push(BucketId bucket, DocId doc) {
    cache.push(bucket, doc);
    ++num_docs;
  }
  // A delivery that is not final, when FLUSH_THRESHOLD documents are buffered.
  wendrix::Result<void> flush_if_due(AggregationsSegmentCtx& ctx) {
    if (num_docs < FLUSH_THRESHOLD) return {};
    return cache.flush_local(*sub_agg_collector, ctx, false, num_docs);
  }
  wendrix::Result<void> flush_local(AggregationsSegmentCtx& ctx, bool is_final) {
    return cache.flush_local(*sub_agg_collector, ctx, is_final, num_docs);
  }
  // The final delivery, then the sub-aggregation collector's own flush.
  wendrix::Result<void> flush(AggregationsSegmentCtx& ctx) {
    if (num_docs != 0) KV_TRY(cache.flush_local(*sub_agg_collector, ctx, true, num_docs));
    return sub_agg_collector->flush(ctx);
  }

  Cache cache;
  SegmentCollectorBox sub_agg_collector;
  std::size_t num_docs = 0;
};

}  // namespace wendrix::aggregation
