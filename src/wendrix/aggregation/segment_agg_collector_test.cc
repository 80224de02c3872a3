// The segment collector interface, the list collector, bucket ids, value codes, range entries,
// and the delivery rules of the sub-aggregation caches.

#include "wendrix/aggregation/segment_agg_collector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/aggregation/agg_segment_ctx.h"
#include "wendrix/aggregation/cached_sub_aggs.h"

namespace wendrix::aggregation {
namespace {

using wendrix_columnar::ColumnType;

// Records what it is asked; fails its collect calls from the n-th on when asked to.
class RecordingCollector final : public SegmentAggregationCollector {
 public:
  // The documents are copied out of the span, so a record stays valid after the caller reuses its
  // buffer. The defaulted comparison lets whole call lists be checked at once.
  struct Call {
    BucketId bucket;
    std::vector<DocId> docs;
    bool operator==(const Call&) const = default;
  };
  std::vector<Call> collects;
  std::vector<BucketId> prepared;
  int flushes = 0;
  // Compared with the number of recorded calls: 0 fails the very first call, 1 lets one through. A
  // failed call is not recorded, so the count stays put and later calls fail too.
  std::optional<std::size_t> fail_from;

  std::string debug_string() const override { return "Recording"; }
  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx&,
                                                            IntermediateAggregationResults&,
                                                            BucketId) override {
    return {};
  }
  wendrix::Result<void> collect(BucketId bucket, std::span<const DocId> docs,
                                AggregationsSegmentCtx&) override {
    if (fail_from && collects.size() >= *fail_from) {
      return std::unexpected(WendrixError::internal_error("collect failed"));
    }
    collects.push_back({bucket, {docs.begin(), docs.end()}});
    return {};
  }
  wendrix::Result<void> prepare_max_bucket(BucketId max, AggregationsSegmentCtx&) override {
    prepared.push_back(max);
    return {};
  }
  wendrix::Result<void> flush(AggregationsSegmentCtx&) override {
    ++flushes;
    return {};
  }
};

// Supplies the context that the collector calls require; RecordingCollector itself ignores it.
struct Fixture {
  AggregationsSegmentCtx ctx{
      AggContextParams(AggregationLimits(), tokenizer::TokenizerManager::default_())};
};

TEST(SegmentCollectorTest, CollectMultipleSplitsIntoRuns) {
  Fixture f;
  RecordingCollector r;
  const std::vector<BucketId> ids = {0, 0, 1, 1, 1, 0};
  const std::vector<DocId> docs = {10, 11, 12, 13, 14, 15};
  // RecordingCollector does not override collect_multiple, so this runs the base class version,
  // which ends in the recording collect.
  ASSERT_TRUE(r.collect_multiple(ids, docs, f.ctx));
  // Bucket 0 appears twice because its documents are not adjacent; runs are not merged across
  // bucket 1.
  EXPECT_EQ(r.collects,
            (std::vector<RecordingCollector::Call>{{0, {10, 11}}, {1, {12, 13, 14}}, {0, {15}}}));
  // With no ids the loop never starts, even though six documents are passed, so the count stays at
  // three.
  ASSERT_TRUE(r.collect_multiple({}, docs, f.ctx));
  EXPECT_EQ(r.collects.size(), 3u);

  // The list collector hands each run to every member in order, and stops at the first error.
  auto first = std::make_unique<RecordingCollector>();
  auto second = std::make_unique<RecordingCollector>();
  // Raw pointers are taken before ownership moves into the list; they stay valid as long as
  // generic lives.
  RecordingCollector* a = first.get();
  RecordingCollector* b = second.get();
  std::vector<SegmentCollectorBox> members;
  members.push_back(std::move(first));
  members.push_back(std::move(second));
  GenericSegmentAggregationResultsCollector generic(std::move(members));
  ASSERT_TRUE(generic.collect_multiple(ids, docs, f.ctx));
  EXPECT_EQ(a->collects, b->collects);
  EXPECT_EQ(a->collects.size(), 3u);
  EXPECT_EQ(generic.debug_string(),
            "SegmentAggregationResultsCollector { aggs: [Recording, Recording] }");
  // The first member already holds three records, so a limit of 0 makes its next call fail. The
  // second member is then not reached and keeps its three.
  a->fail_from = 0;
  EXPECT_FALSE(generic.collect(2, docs, f.ctx));
  EXPECT_EQ(b->collects.size(), 3u);

  // With no members the runs are still walked, but nothing is called and the result is success.
  GenericSegmentAggregationResultsCollector empty({});
  EXPECT_TRUE(empty.collect_multiple(ids, docs, f.ctx));
  EXPECT_TRUE(empty.flush(f.ctx));
}

TEST(SegmentCollectorTest, BucketIdProviderCountsFromZero) {
  BucketIdProvider ids;
  EXPECT_EQ(ids.next_bucket_id(), 0u);
  EXPECT_EQ(ids.next_bucket_id(), 1u);
  EXPECT_EQ(ids.next_bucket_id(), 2u);
  // The text shows the next id to be handed out, not the last one given.
  EXPECT_EQ(ids.debug_string(), "BucketIdProvider(3)");
}

TEST(SegmentCollectorTest, FloatCodes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double v;
    ColumnType type;
    std::uint64_t code;
  };
  // Integer cases clamp first and flip the sign bit after: 1e300 as I64 becomes the i64 maximum
  // and then UINT64_MAX, while NaN becomes 0 and then 2^63. For U64 there is no flip, and 7.9
  // loses its fraction.
  const Case cases[] = {
      {-1.5, ColumnType::kU64, 0},
      {nan, ColumnType::kU64, 0},
      {1e300, ColumnType::kU64, UINT64_MAX},
      {7.9, ColumnType::kU64, 7},
      {1e300, ColumnType::kI64, UINT64_MAX},
      {-1e300, ColumnType::kI64, 0},
      {nan, ColumnType::kI64, std::uint64_t{1} << 63},
      {-1, ColumnType::kI64, (std::uint64_t{1} << 63) - 1},
      {5, ColumnType::kDateTime, (std::uint64_t{1} << 63) + 5},
      {0.0, ColumnType::kF64, std::uint64_t{1} << 63},
      {-0.0, ColumnType::kF64, (std::uint64_t{1} << 63) - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.v) + " " + std::string(wendrix_columnar::name(c.type)));
    EXPECT_EQ(f64_to_fastfield_u64(c.v, c.type), c.code);
  }
  EXPECT_EQ(f64_to_fastfield_u64(1, ColumnType::kStr), std::nullopt);
  EXPECT_EQ(f64_to_fastfield_u64(1, ColumnType::kIpAddr), std::nullopt);

  // Codes keep the order of the values and go back to them.
  const double ordered[] = {-1e300, -2.5, -0.0, 0.0, 1e-300, 3.25, 1e300};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    // The strict comparison also covers -0.0 and 0.0, which are equal as doubles but have
    // neighbouring codes, 2^63 - 1 and 2^63.
    EXPECT_LT(*f64_to_fastfield_u64(ordered[i], ColumnType::kF64),
              *f64_to_fastfield_u64(ordered[i + 1], ColumnType::kF64));
  }
  for (double v : ordered) {
    // Bits are compared instead of values, since == would accept 0.0 where -0.0 was expected.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(f64_from_fastfield_u64(
                  *f64_to_fastfield_u64(v, ColumnType::kF64), ColumnType::kF64)),
              std::bit_cast<std::uint64_t>(v));
  }
  EXPECT_EQ(f64_from_fastfield_u64(*f64_to_fastfield_u64(-42, ColumnType::kI64), ColumnType::kI64),
            -42);
  // The stop arrives as a base::ThreadStop exception, so the message can be checked; reaching
  // ADD_FAILURE means that nothing was thrown.
  try {
    (void)f64_from_fastfield_u64(0, ColumnType::kStr);
    ADD_FAILURE() << "a text column has no float codes";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(), "unexpected type Str. This should not happen");
  }
}

TEST(SegmentCollectorTest, RangeEntries) {
  BucketIdProvider ids;
  int key_calls = 0;
  // Counts its calls, so the test can tell whether a given key bypasses it. The text uses the raw
  // code of the lower bound, not the decoded double.
  const RangeKeyText key_text = [&](const SegmentRangeRange& r, ColumnType) {
    ++key_calls;
    return wendrix::Result<std::string>(std::to_string(r.from) + "-");
  };
  // Ranges are given in code space, so the bound 5.0 has to be encoded for the column type first.
  const std::uint64_t five = *f64_to_fastfield_u64(5, ColumnType::kF64);
  auto open_below =
      make_range_bucket_entry({0, five, std::nullopt}, ColumnType::kF64, ids, key_text);
  ASSERT_TRUE(open_below);
  EXPECT_EQ(open_below->bucket_id, 0u);
  EXPECT_EQ(open_below->from, std::nullopt);
  EXPECT_EQ(open_below->to, 5.0);
  EXPECT_EQ(open_below->key, "0-");
  auto open_above =
      make_range_bucket_entry({five, UINT64_MAX, "big"}, ColumnType::kF64, ids, key_text);
  ASSERT_TRUE(open_above);
  EXPECT_EQ(open_above->bucket_id, 1u);
  EXPECT_EQ(open_above->from, 5.0);
  EXPECT_EQ(open_above->to, std::nullopt);
  EXPECT_EQ(open_above->key, "big");
  EXPECT_EQ(open_above->range_from, five);
  // Just the first range lacked a key; "big" was taken as it stands.
  EXPECT_EQ(key_calls, 1);

  const RangeKeyText failing = [](const SegmentRangeRange&, ColumnType) {
    return wendrix::Result<std::string>(std::unexpected(WendrixError::internal_error("no key")));
  };
  // No key is given, so the text function has to run, and its error is returned in place of an
  // entry.
  EXPECT_FALSE(make_range_bucket_entry({1, 2, std::nullopt}, ColumnType::kU64, ids, failing));
}

// Builds n consecutive ids starting at first: iota_docs(3, 10) gives 10, 11, 12.
std::vector<DocId> iota_docs(std::size_t n, DocId first) {
  std::vector<DocId> docs(n);
  std::iota(docs.begin(), docs.end(), first);
  return docs;
}

TEST(SubAggCacheTest, LowCardinalityThresholds) {
  struct Case {
    std::size_t lists;
    std::size_t threshold;
  };
  // The expected values are 1024 divided by the number of lists, rounded down, with zero lists
  // counted as one. Three lists give 341, and from 1025 lists on the result is 0.
  for (const Case& c :
       {Case{0, 1024}, Case{1, 1024}, Case{3, 341}, Case{1024, 1}, Case{1025, 0}, Case{5000, 0}}) {
    EXPECT_EQ(low_card_threshold(c.lists), c.threshold) << c.lists << " lists";
  }
}

TEST(SubAggCacheTest, LowCardinalityDeliveries) {
  Fixture f;
  {
    // One bucket, as the segment collector's buffer: out at 2048 documents, not before.
    auto sub = std::make_unique<RecordingCollector>();
    RecordingCollector* r = sub.get();
    CachedSubAggs<LowCardSubAggCache> cached(std::move(sub));
    // The due check runs after each push, so this shows that none of the first 2047 documents
    // triggers a delivery.
    for (DocId d = 0; d < FLUSH_THRESHOLD - 1; ++d) {
      cached.push(0, d);
      ASSERT_TRUE(cached.flush_if_due(f.ctx));
    }
    EXPECT_TRUE(r->collects.empty());
    cached.push(0, 2047);
    ASSERT_TRUE(cached.flush_if_due(f.ctx));
    ASSERT_EQ(r->collects.size(), 1u);
    EXPECT_EQ(r->collects[0].docs, iota_docs(2048, 0));
    EXPECT_EQ(cached.num_docs, 0u);
    // One entry means that the checks that were not due prepared nothing; state was requested
    // once, with the delivery.
    EXPECT_EQ(r->prepared, std::vector<BucketId>{0});
  }
  {
    // 1800, 200 and 48 documents: t = 341, only bucket 0 goes; the rest waits for the final.
    auto sub = std::make_unique<RecordingCollector>();
    RecordingCollector* r = sub.get();
    CachedSubAggs<LowCardSubAggCache> cached(std::move(sub));
    // The three loops add up to exactly 2048 documents, which makes the flush due. The threshold
    // for three lists is 1024 / 3 = 341, so 1800 passes while 200 and 48 stay buffered.
    for (DocId d = 0; d < 1800; ++d) cached.push(0, d);
    for (DocId d = 0; d < 200; ++d) cached.push(1, 5000 + d);
    for (DocId d = 0; d < 48; ++d) cached.push(2, 9000 + d);
    ASSERT_TRUE(cached.flush_if_due(f.ctx));
    ASSERT_EQ(r->collects.size(), 1u);
    EXPECT_EQ(r->collects[0].bucket, 0u);
    EXPECT_EQ(r->collects[0].docs.size(), 1800u);
    // What remains is 200 + 48; the count drops by the delivered documents alone.
    EXPECT_EQ(cached.num_docs, 248u);
    // State is prepared up to bucket 2 although the documents of buckets 1 and 2 are held back.
    EXPECT_EQ(r->prepared, std::vector<BucketId>{2});
    // The final flush ignores the threshold: the short lists go out in bucket order, and then the
    // sub-collector itself is flushed.
    ASSERT_TRUE(cached.flush(f.ctx));
    ASSERT_EQ(r->collects.size(), 3u);
    EXPECT_EQ(r->collects[1], (RecordingCollector::Call{1, iota_docs(200, 5000)}));
    EXPECT_EQ(r->collects[2], (RecordingCollector::Call{2, iota_docs(48, 9000)}));
    EXPECT_EQ(cached.num_docs, 0u);
    EXPECT_EQ(r->flushes, 1);
    // Nothing buffered: the final flush still flushes the sub-collector.
    ASSERT_TRUE(cached.flush(f.ctx));
    EXPECT_EQ(r->collects.size(), 3u);
    EXPECT_EQ(r->flushes, 2);
  }
  {
    // More than 1024 lists: t = 0, every non-empty list goes.
    auto sub = std::make_unique<RecordingCollector>();
    RecordingCollector* r = sub.get();
    CachedSubAggs<LowCardSubAggCache> cached(std::move(sub));
    // Even documents fill buckets 0 to 1023 with one each, and the 1024 odd ones all go to bucket
    // 1500. That makes 1501 lists, of which 1025 hold documents; the empty ones between get no
    // collect call.
    for (DocId d = 0; d < FLUSH_THRESHOLD; ++d) cached.push(d % 2 == 0 ? d / 2 : 1500, d);
    ASSERT_EQ(cached.cache.per_bucket_docs.size(), 1501u);
    ASSERT_TRUE(cached.flush_if_due(f.ctx));
    EXPECT_EQ(r->collects.size(), 1025u);
    EXPECT_EQ(cached.num_docs, 0u);
  }
  {
    // A push to bucket 10 makes lists 0 to 10.
    LowCardSubAggCache cache;
    cache.push(10, 1);
    EXPECT_EQ(cache.per_bucket_docs.size(), 11u);
    EXPECT_EQ(cache.per_bucket_docs[10], std::vector<DocId>{1});
  }
}

TEST(SubAggCacheTest, LowCardinalityFailureKeepsWhatWasNotDelivered) {
  Fixture f;
  auto sub = std::make_unique<RecordingCollector>();
  RecordingCollector* r = sub.get();
  // Lets the delivery of bucket 0 succeed and makes that of bucket 1 fail.
  r->fail_from = 1;
  CachedSubAggs<LowCardSubAggCache> cached(std::move(sub));
  for (DocId d = 0; d < 10; ++d) cached.push(d % 2, d);
  // Each list holds five documents, far below the threshold of 512 for two lists, yet with true as
  // the second argument delivery is attempted.
  EXPECT_FALSE(cached.flush_local(f.ctx, true));
  EXPECT_EQ(r->collects.size(), 1u);
  // Bucket 0 has left the count, while bucket 1 keeps its five documents both in the count and in
  // its list. The two must agree, or a later due check would work from a wrong total.
  EXPECT_EQ(cached.num_docs, 5u);
  EXPECT_EQ(cached.cache.per_bucket_docs[1].size(), 5u);
}

TEST(SubAggCacheTest, HighCardinalityPartitions) {
  Fixture f;
  auto sub = std::make_unique<RecordingCollector>();
  RecordingCollector* r = sub.get();
  CachedSubAggs<HighCardSubAggCache> cached(std::move(sub));
  // 3, 19 and 35 share partition 3 and keep push order; alternating ids give a call each.
  const std::vector<std::pair<BucketId, DocId>> pushes = {{3, 1}, {19, 2}, {35, 3}, {35, 4},
                                                          {3, 5}, {1, 6},  {19, 7}};
  for (auto [b, d] : pushes) cached.push(b, d);
  const PartitionEntry& p3 = cached.cache.partitions[3];
  // The two vectors run in parallel: the document at an index belongs to the bucket id at the same
  // index, so they must grow and be cleared together.
  EXPECT_EQ(p3.bucket_ids, (std::vector<BucketId>{3, 19, 35, 35, 3, 19}));
  EXPECT_EQ(p3.docs, (std::vector<DocId>{1, 2, 3, 4, 5, 7}));
  ASSERT_TRUE(cached.flush(f.ctx));
  // A single preparation covers the highest bucket of all partitions, here 35.
  EXPECT_EQ(r->prepared, std::vector<BucketId>{35});
  // Partitions are delivered in index order, so bucket 1 comes first although it was pushed sixth.
  // Inside partition 3 the ids are not sorted: the two adjacent pushes to 35 share a call, while 3
  // and 19 get two calls each.
  EXPECT_EQ(r->collects, (std::vector<RecordingCollector::Call>{
                             {1, {6}}, {3, {1}}, {19, {2}}, {35, {3, 4}}, {3, {5}}, {19, {7}}}));
  EXPECT_EQ(cached.num_docs, 0u);
  EXPECT_EQ(r->flushes, 1);
  // Delivered entries must not stay behind, or the next flush would hand the same documents over
  // again.
  for (const PartitionEntry& p : cached.cache.partitions) EXPECT_TRUE(p.docs.empty());
}

}  // namespace
}  // namespace wendrix::aggregation
