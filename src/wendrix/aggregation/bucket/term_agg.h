#pragma once
// The per-segment collector of the terms aggregation and the maps it counts term ids in. A
// top-level aggregation over a small term space counts in a plain vector, a larger one in
// lazily allocated pages, a nested one or a huge term space in a hash table.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/segment_agg_collector.h"

namespace wendrix::aggregation {

// Top-level term spaces below this count in a vector; below kTermPagedLimit in pages.
inline constexpr std::uint64_t kTermVecLimit = 100;
inline constexpr std::uint64_t kTermPagedLimit = 8'000'000;
inline constexpr std::uint64_t kTermPageSize = 1024;

struct TermBucket {
  std::uint32_t count = 0;
  BucketId bucket_id = 0;
};
using TermEntries = std::vector<std::pair<std::uint64_t, TermBucket>>;

// Counts only; no bucket ids.
class VecTermBucketsNoAgg {
 public:
  static constexpr const char* kName = "VecTermBucketsNoAgg";
  VecTermBucketsNoAgg() = default;
  VecTermBucketsNoAgg(std::uint64_t max_term_id, BucketIdProvider&, bool)
      : counts_(max_term_id + 1, 0) {}
  BucketId count(std::uint64_t term, BucketIdProvider&) {
    ++counts_[term];
    return 0;
  }
  std::uint64_t memory() const { return counts_.capacity() * 4; }
  std::size_t slots() const { return counts_.size(); }
  TermEntries into_vec() &&;

 private:
  std::vector<std::uint32_t> counts_;
};

// Every term id has its bucket id from the start, drawn in index order.
class VecTermBuckets {
 public:
  static constexpr const char* kName = "VecTermBuckets";
  VecTermBuckets() = default;
  VecTermBuckets(std::uint64_t max_term_id, BucketIdProvider& ids, bool);
  BucketId count(std::uint64_t term, BucketIdProvider&) {
    TermBucket& b = buckets_[term];
    ++b.count;
    return b.bucket_id;
  }
  std::uint64_t memory() const { return buckets_.capacity() * 8; }
  std::size_t slots() const { return buckets_.size(); }
  TermEntries into_vec() &&;

 private:
  std::vector<TermBucket> buckets_;
};

// Pages of kTermPageSize buckets with a presence bitmap, allocated on first use.
class PagedTermMap {
 public:
  static constexpr const char* kName = "PagedTermMap";
  static constexpr std::uint64_t kPageBytes = 8320;
  struct Page {
    std::array<TermBucket, kTermPageSize> buckets{};
    std::array<std::uint64_t, kTermPageSize / 64> present{};
  };
  PagedTermMap() = default;
  // The first parent bucket's map has one slot more than later ones.
  PagedTermMap(std::uint64_t max_term_id, BucketIdProvider&, bool first);
  BucketId count(std::uint64_t term, BucketIdProvider& ids);
  std::uint64_t memory() const { return bytes_; }
  std::size_t slots() const { return pages_.size(); }
  TermEntries into_vec() &&;

 private:
  std::vector<std::unique_ptr<Page>> pages_;
  std::size_t allocated_ = 0;
  std::uint64_t bytes_ = 0;
};

class HashMapTermBuckets {
 public:
  static constexpr const char* kName = "HashMapTermBuckets";
  HashMapTermBuckets() = default;
  HashMapTermBuckets(std::uint64_t, BucketIdProvider&, bool) {}
  BucketId count(std::uint64_t term, BucketIdProvider& ids) {
    auto [it, fresh] = map_.try_emplace(term);
    if (fresh) it->second.bucket_id = ids.next_bucket_id();
    ++it->second.count;
    return it->second.bucket_id;
  }
  // Entries plus the free slots before the table grows, 17 bytes each.
  std::uint64_t memory() const {
    const auto capacity = static_cast<std::uint64_t>(static_cast<double>(map_.bucket_count()) *
                                                     map_.max_load_factor());
    return std::max<std::uint64_t>(capacity, map_.size()) * 17;
  }
  std::size_t slots() const { return map_.size(); }
  TermEntries into_vec() &&;

 private:
  std::unordered_map<std::uint64_t, TermBucket> map_;
};

// The terms collector of the node; its record is read from the node's term slot.
wendrix::Result<SegmentCollectorBox> build_segment_term_collector(AggregationsSegmentCtx& ctx,
                                                                  const AggRefNode& node);

// Counts documents with no value in any of the field's columns, for a terms aggregation whose
// missing key the per-column collectors cannot hold.
wendrix::Result<SegmentCollectorBox> build_term_missing_collector(AggregationsSegmentCtx& ctx,
                                                                  const AggRefNode& node);

}  // namespace wendrix::aggregation
