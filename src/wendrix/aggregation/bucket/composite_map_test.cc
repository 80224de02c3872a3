// The bounded composite key map: dimension limits, eviction of the highest key, refusal of keys
// at or above the highest kept one, and a random run against a sorted-map model.

#include "wendrix/aggregation/bucket/composite_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace wendrix::aggregation {
namespace {

using KeyVec = std::vector<InternalValueRepr>;

std::map<KeyVec, std::uint32_t> counts_of(DynArrayHeapMap map) {
  std::map<KeyVec, std::uint32_t> out;
  for (const auto& [key, value] : std::move(map).into_entries()) {
    const auto view = key.view();
    EXPECT_TRUE(out.emplace(KeyVec(view.begin(), view.end()), value.count).second);
  }
  return out;
}

TEST(CompositeKeyMapTest, Dimensions) {
  struct Case {
    std::size_t dims;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {0, "An invalid argument was passed: 'DynArrayHeapMap dimension must be at least 1'"},
      {1, nullptr},
      {16, nullptr},
      {17,
       "An invalid argument was passed: 'DynArrayHeapMap supports maximum 16 dimensions, "
       "got 17'"},
  };
  for (const Case& c : cases) {
    auto map = DynArrayHeapMap::try_new(c.dims);
    if (c.error) {
      ASSERT_FALSE(map.has_value()) << c.dims;
      EXPECT_EQ(map.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(map.has_value()) << c.dims;
    EXPECT_EQ(map->dimensions(), c.dims);
    // A full-length key goes in and comes back.
    BucketIdProvider ids;
    KeyVec key(c.dims, InternalValueRepr{1, 7});
    collect_bucket_with_limit(0, 1, *map, key, nullptr, ids);
    EXPECT_EQ(counts_of(std::move(*map)), (std::map<KeyVec, std::uint32_t>{{key, 1}}));
  }
}

TEST(CompositeKeyMapTest, KeepsTheLowestKeys) {
  auto map = *DynArrayHeapMap::try_new(1);
  BucketIdProvider ids;
  auto key = [](std::uint64_t v) { return KeyVec{InternalValueRepr{1, v}}; };
  for (std::uint64_t v : {5, 1, 4, 2, 3, 1})
    collect_bucket_with_limit(0, 3, map, key(v), nullptr, ids);
  // 5 and then 4 were evicted; 4 now lies above the highest kept key and is refused.
  collect_bucket_with_limit(0, 3, map, key(4), nullptr, ids);
  EXPECT_EQ(map.len(), 3u);
  EXPECT_EQ(counts_of(std::move(map)),
            (std::map<KeyVec, std::uint32_t>{{key(1), 2}, {key(2), 1}, {key(3), 1}}));

  // The sort key decides before the value: a missing-first element is below every value, a
  // missing-last one above.
  auto two = *DynArrayHeapMap::try_new(1);
  const KeyVec first{InternalValueRepr{0, UINT64_MAX}};
  const KeyVec last{InternalValueRepr{255, 0}};
  const KeyVec value{InternalValueRepr{1, 9}};
  for (const KeyVec* k : {&last, &value, &first}) {
    collect_bucket_with_limit(0, 2, two, *k, nullptr, ids);
  }
  EXPECT_EQ(counts_of(std::move(two)), (std::map<KeyVec, std::uint32_t>{{first, 1}, {value, 1}}));

  // A limit of 0 counts nothing; evicting from an empty map does nothing.
  auto none = *DynArrayHeapMap::try_new(2);
  none.evict_highest();
  collect_bucket_with_limit(0, 0, none, KeyVec(2), nullptr, ids);
  EXPECT_EQ(none.len(), 0u);
}

// Each kept key must be one of the `limit` lowest distinct keys seen, with its exact count
// since it was (last) admitted; the model replays the same rule on a sorted map.
TEST(CompositeKeyMapTest, MatchesASortedMapModel) {
  std::mt19937_64 rng(89);
  for (int round = 0; round < 200; ++round) {
    const std::size_t dims = 1 + rng() % 4;
    const auto limit = static_cast<std::uint32_t>(1 + rng() % 20);
    const std::uint64_t spread = 1 + rng() % 6;
    auto map = *DynArrayHeapMap::try_new(dims);
    BucketIdProvider ids;
    std::map<KeyVec, std::uint32_t> model;
    std::uint64_t mem = 0;
    const int n = static_cast<int>(rng() % 400);
    for (int i = 0; i < n; ++i) {
      KeyVec key;
      for (std::size_t d = 0; d < dims; ++d) {
        const std::uint8_t sort_key = rng() % 8 == 0 ? (rng() % 2 ? 0 : 255) : 1;
        key.push_back(InternalValueRepr{sort_key, sort_key == 1 ? rng() % spread : 0});
      }
      collect_bucket_with_limit(0, limit, map, key, nullptr, ids);
      if (auto it = model.find(key); it != model.end()) {
        ++it->second;
      } else if (model.size() < limit) {
        model.emplace(key, 1);
      } else if (key < std::prev(model.end())->first) {
        model.erase(std::prev(model.end()));
        model.emplace(key, 1);
      }
      ASSERT_EQ(map.len(), model.size());
      const auto top = map.peek_highest();
      if (!model.empty()) {
        ASSERT_EQ(KeyVec(top.begin(), top.end()), std::prev(model.end())->first);
      }
      // Capacities only grow.
      ASSERT_GE(map.memory_consumption(), mem);
      mem = map.memory_consumption();
    }
    ASSERT_EQ(counts_of(std::move(map)), model) << "round " << round;
  }
}

TEST(CompositeKeyMapTest, SubAggregationDocumentsFollowTheBucketIds) {
  // Every counted document is handed to the cache under its key's bucket id; refused ones are
  // not.
  struct Recorder final : SegmentAggregationCollector {
    std::vector<std::pair<BucketId, DocId>>* seen;
    explicit Recorder(std::vector<std::pair<BucketId, DocId>>* s) : seen(s) {}
    std::string debug_string() const override { return "Recorder"; }
    wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx&,
                                                              IntermediateAggregationResults&,
                                                              BucketId) override {
      return {};
    }
    wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                  AggregationsSegmentCtx&) override {
      for (DocId d : docs) seen->emplace_back(parent, d);
      return {};
    }
    wendrix::Result<void> prepare_max_bucket(BucketId, AggregationsSegmentCtx&) override {
      return {};
    }
  };
  std::vector<std::pair<BucketId, DocId>> seen;
  CachedSubAggs<HighCardSubAggCache> cache(std::make_unique<Recorder>(&seen));
  auto map = *DynArrayHeapMap::try_new(1);
  BucketIdProvider ids;
  auto key = [](std::uint64_t v) { return KeyVec{InternalValueRepr{1, v}}; };
  collect_bucket_with_limit(10, 1, map, key(5), &cache, ids);  // id 0
  collect_bucket_with_limit(11, 1, map, key(7), &cache, ids);  // refused
  collect_bucket_with_limit(12, 1, map, key(3), &cache, ids);  // evicts 5, id 1
  collect_bucket_with_limit(13, 1, map, key(3), &cache, ids);
  EXPECT_EQ(cache.num_docs, 3u);
  const auto entries = std::move(map).into_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, (CompositeBucketCollector{2, 1}));
}

}  // namespace
}  // namespace wendrix::aggregation
