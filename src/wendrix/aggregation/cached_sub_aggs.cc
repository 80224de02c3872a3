/*
 * Holds back (bucket, document) pairs and passes them on to a sub-aggregation collector in blocks.
 * In both caches push only appends; flush_local first tells the collector the highest bucket id
 * through prepare_max_bucket, then delivers, clears what was delivered and rewrites the caller's
 * num_docs to match. A push does not touch that count, so the caller has to raise it itself.
 */
#include "wendrix/aggregation/cached_sub_aggs.h"

#include <algorithm>

namespace wendrix::aggregation {

void LowCardSubAggCache::push(BucketId bucket, DocId doc) {
  // The list index is the bucket id itself, so pushing id 5 into an empty cache creates six lists,
  // five of them empty.
  if (bucket >= per_bucket_docs.size()) per_bucket_docs.resize(std::size_t{bucket} + 1);
  per_bucket_docs[bucket].push_back(doc);
}

std::size_t low_card_threshold(std::size_t num_lists) {
  const std::size_t lists = std::max<std::size_t>(num_lists, 1);
  // With 4 lists the threshold is 256, with 1024 it is 1, and beyond that 0. Since only lists at
  // or below it stay, at most 1024 documents remain after a delivery that is not final.
  if (2 * lists > FLUSH_THRESHOLD) return 0;
  return FLUSH_THRESHOLD / (2 * lists);
}

wendrix::Result<void> LowCardSubAggCache::flush_local(SegmentAggregationCollector& sub,
                                                      AggregationsSegmentCtx& ctx, bool is_final,
                                                      std::size_t& num_docs) {
  const std::size_t n = per_bucket_docs.size();
  KV_TRY(sub.prepare_max_bucket(n == 0 ? 0 : static_cast<BucketId>(n - 1), ctx));
  // Small lists keep collecting until a later delivery; the final one takes everything.
  const std::size_t threshold = is_final ? 0 : low_card_threshold(n);
  std::size_t kept = 0;
  for (std::size_t b = 0; b < n; ++b) {
    std::vector<DocId>& docs = per_bucket_docs[b];
    if (docs.size() > threshold) {
      const wendrix::Result<void> delivered = sub.collect(static_cast<BucketId>(b), docs, ctx);
      if (!delivered) {
        // What went out stays out; the count covers what is still buffered.
        num_docs = kept;
        // Starts at b because the list that failed was not cleared.
        for (std::size_t rest = b; rest < n; ++rest) num_docs += per_bucket_docs[rest].size();
        return delivered;
      }
      // Only the documents go; the list itself stays, so the count that sets the threshold does
      // not shrink.
      docs.clear();
    } else {
      kept += docs.size();
    }
  }
  num_docs = kept;
  return {};
}

std::string LowCardSubAggCache::debug_string() const {
  std::string out = "LowCardSubAggCache { per_bucket_docs: [";
  for (std::size_t b = 0; b < per_bucket_docs.size(); ++b) {
    if (b > 0) out += ", ";
    out += "[";
    for (std::size_t i = 0; i < per_bucket_docs[b].size(); ++i) {
      if (i > 0) out += ", ";
      out += std::to_string(per_bucket_docs[b][i]);
    }
    out += "]";
  }
  return out + "] }";
}

void HighCardSubAggCache::push(BucketId bucket, DocId doc) {
  // Id 35 lands in partition 3. Position i of both vectors forms one pair, so they must grow and
  // be cleared together.
  PartitionEntry& p = partitions[bucket % kPartitions];
  p.bucket_ids.push_back(bucket);
  p.docs.push_back(doc);
}

wendrix::Result<void> HighCardSubAggCache::flush_local(SegmentAggregationCollector& sub,
                                                       AggregationsSegmentCtx& ctx, bool,
                                                       std::size_t& num_docs) {
  // The maximum covers all partitions, since the collector is prepared once for all the deliveries
  // below.
  BucketId max_bucket = 0;
  for (const PartitionEntry& p : partitions) {
    for (BucketId id : p.bucket_ids) max_bucket = std::max(max_bucket, id);
  }
  KV_TRY(sub.prepare_max_bucket(max_bucket, ctx));
  for (PartitionEntry& p : partitions) {
    if (p.bucket_ids.empty()) continue;
    KV_TRY(sub.collect_multiple(p.bucket_ids, p.docs, ctx));
    // A delivered partition is gone even when a later one fails.
    num_docs -= std::min(num_docs, p.bucket_ids.size());
    p.bucket_ids.clear();
    p.docs.clear();
  }
  num_docs = 0;
  return {};
}

std::string HighCardSubAggCache::debug_string() const {
  std::string out = "HighCardSubAggCache { partitions: [";
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    if (i > 0) out += ", ";
    out += "PartitionEntry { bucket_ids: " + std::to_string(partitions[i].bucket_ids.size()) +
           " ids, docs: " + std::to_string(partitions[i].docs.size()) + " docs }";
  }
  return out + "] }";
}

}  // namespace wendrix::aggregation
