/*
 * Checks that a digest built in pages equals one folded from a full scan, and that past states are
 * given only where they can be exact. The engine tests install a building digest by hand, page it
 * until the build reports true, then compare buckets with from_scratch. The window and floor test
 * fills a digest directly through complete_with, so its stamps and its clock are plain numbers.
 */
#include "kvoril_storage/digest_build.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kvoril_storage/clock_test_util.h"
#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::TableEntry;

class StorageDigestBuild : public testutil::EngineFixture {
 public:
  // The digest a node without one computes by scanning.
  static DigestBuckets from_scratch(Engine& e) {
    DigestBuckets out{};
    auto all = e.scan_versioned_with_tombstones();
    EXPECT_TRUE(all);
    // Tombstones are folded as well, with live false, because the paged build folds them the same
    // way.
    for (const auto& v : *all) content_digest_fold(out, v.key, v.stamp, v.ver.is_value());
    return out;
  }
};

// Runs build pages between random writes, so keys change both behind and ahead of the cursor while
// freezes and flushes move the data.
TEST_F(StorageDigestBuild, IncrementalDigestEqualsOneBuiltFromScratchUnderRandomWrites) {
  const std::uint64_t base = now_wall_ms();
  // The fixed seed repeats the same sequence of operations on every run, given the same base
  // offsets.
  std::mt19937 rng(20261216);
  auto key = [&] { return "k" + std::to_string(rng() % 300); };
  {
    std::vector<TableEntry> t1, t2;
    for (int i = 0; i < 300; i += 2) t1.push_back({"k" + std::to_string(i), {base - 1000, 0}, "t1"});
    // Multiples of three overlap the even keys of the first table: "k6" has a value at base - 1000
    // and a newer tombstone at base - 500, so the tombstone is the version to fold. Odd multiples
    // such as "k3" hold a value here only.
    for (int i = 0; i < 300; i += 3) {
      t2.push_back({"k" + std::to_string(i), {base - 500, 0},
                    i % 2 ? std::optional<std::string>("t2") : std::nullopt});
    }
    // Counting order is not key order: "k10" sorts before "k2".
    auto by_key = [](const TableEntry& a, const TableEntry& x) { return a.key < x.key; };
    std::sort(t1.begin(), t1.end(), by_key);
    std::sort(t2.begin(), t2.end(), by_key);
    write_manifest_of({write_table(2, t2), write_table(1, t1)}, {});
  }
  // Compaction may drop versions and then discards the digest: keep it out of this workload.
  EngineOptions o = options();
  o.flush_threshold_bytes = 1 << 20;
  o.l0_trigger = 1000;
  auto e = open(o);
  e->digest() = ContentDigest::building();
  bool done = false;
  std::uint64_t tick = 0;
  for (int op = 0; op < 3000; ++op) {
    std::string k = key();
    Hlc stamp{base + ++tick, 0};
    switch (rng() % 8) {
      case 0: stamp = Hlc{base - rng() % 2000, 0}; break;   // older than what may be stored
      case 1: stamp = Hlc{base - 500, 0}; break;            // ties with the second table
      default: break;
    }
    if (rng() % 4 == 0) {
      del(*e, k, stamp);
    } else {
      put(*e, k, "v" + std::to_string(op), stamp);
    }
    // At most 300 keys exist, so pages of 11 end no later than the 28th call, at op 999 (27 * 37).
    // The writes after that test a digest that is already complete.
    if (op % 37 == 0 && !done) {
      auto page = e->digest_build_page(11);
      ASSERT_TRUE(page);
      done = *page;
    }
    if (op % 500 == 499) {
      ASSERT_TRUE(e->freeze());
    }
    if (op % 1000 == 999) {
      ASSERT_TRUE(e->flush());
    }
    // Checked after each op, so a discarded digest fails at the op that lost it and not at the
    // final comparison.
    ASSERT_TRUE(e->digest().has_value());
  }
  while (!done) {
    auto page = e->digest_build_page(11);
    ASSERT_TRUE(page);
    done = *page;
  }
  ASSERT_TRUE(e->digest()->is_complete());
  EXPECT_EQ(e->digest()->buckets, from_scratch(*e));
  // Writes keep it exact once complete.
  for (int op = 0; op < 500; ++op) put(*e, key(), "late", {base + ++tick, 0});
  EXPECT_EQ(e->digest()->buckets, from_scratch(*e));
  EXPECT_TRUE(*e->digest_build_page(11));  // nothing left to build
}

TEST_F(StorageDigestBuild, BuildOverPagesOfAnySizeMatchesAndRecordsRecentFolds) {
  testutil::ManualClock clock(1'000'000'000);
  const std::uint64_t now = clock.now();
  // "a" is 400 seconds old, outside the five-minute window, so it is folded but not recorded. "c"
  // is a tombstone and still counts as a recent fold.
  write_manifest_of({write_table(1, {{"a", {now - 400000, 0}, "old"}, {"b", {now, 0}, "new"},
                                     {"c", {now, 1}, std::nullopt}})},
                    {});
  EngineOptions o = options();
  o.wall_clock = clock.wall();
  for (std::size_t page : {1u, 2u, 3u, 4u, 100u}) {
    auto e = open(o);
    e->digest() = ContentDigest::building();
    int calls = 0;
    while (!*e->digest_build_page(page)) ++calls;
    // Counts the calls that returned false, one per full page of the three keys. Sizes 1 and 3
    // fill their pages exactly and need a further, empty page to learn that the end was reached;
    // size 2 ends on a short page, and 4 or 100 finish at once.
    EXPECT_EQ(calls, static_cast<int>(3 / page)) << page;
    EXPECT_EQ(e->digest()->buckets, from_scratch(*e)) << page;
    // Only the folds of the last five minutes by the engine's clock are recorded.
    ASSERT_EQ(e->digest()->recent.entries().size(), 2u);
    EXPECT_EQ(e->digest()->recent.entries()[0].key, b("b"));
  }
  // One millisecond past the window, so the stamps at `now` fall just below the cutoff.
  clock.advance(RecentFolds::kMaxAgeMs + 1);
  {
    auto e = open(o);
    e->digest() = ContentDigest::building();
    EXPECT_TRUE(*e->digest_build_page(100));
    EXPECT_TRUE(e->digest()->recent.entries().empty());
  }
  auto e = open();
  EXPECT_TRUE(*e->digest_build_page(10));  // no digest: nothing to build
  EXPECT_FALSE(e->digest().has_value());
}

TEST_F(StorageDigestBuild, FailedPageLeavesTheCursorForARetry) {
  std::vector<TableEntry> entries;
  for (int i = 0; i < 100; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%03d", i);
    entries.push_back({k, Hlc{1, 0}, std::string(50, 'x')});
  }
  auto path = write_table(1, entries, 1024);
  write_manifest_of({path}, {});
  EngineOptions o = options();
  // Without room for cached blocks the next page has to read the file, where the fault is
  // injected.
  o.block_cache_bytes = 0;
  auto e = open(o);
  e->digest() = ContentDigest::building();
  ASSERT_FALSE(*e->digest_build_page(10));
  auto cursor = e->digest()->cursor;
  fs_->add_fault({.ops = posfile::op::kRead, .nth = 1, .sticky = true});
  // 200 is more than the 90 keys left, so without the fault this call would have completed the
  // build.
  EXPECT_FALSE(e->digest_build_page(200));
  fs_->clear_faults();
  EXPECT_EQ(e->digest()->cursor, cursor);
  while (!*e->digest_build_page(10)) {
  }
  // Also shows that the failed page folded nothing: a key folded twice would cancel out of its
  // bucket.
  EXPECT_EQ(e->digest()->buckets, from_scratch(*e));
}

// Folds each pair in without taking an earlier fold of the same key out, so a repeated key leaves
// both of its folds in the buckets.
ContentDigest complete_with(std::initializer_list<std::pair<std::string, Hlc>> folds,
                            std::uint64_t now) {
  ContentDigest d = ContentDigest::building();
  d.state = ContentDigest::State::kComplete;
  for (const auto& [k, stamp] : folds) {
    Bytes key = b(k);
    content_digest_fold(d.buckets, key, stamp, true);
    d.recent.push_at(key, content_digest_entry_hash(key, stamp, true), stamp, now);
  }
  return d;
}

TEST(StorageDigestBuildAsOf, PastStatesInsideTheWindowOnly) {
  const std::uint64_t now = 10'000'000;
  ContentDigest d = complete_with({{"a", {now - 100, 0}}, {"b", {now - 50, 0}}, {"a", {now - 10, 0}}},
                                  now);
  // At or after the newest fold: the current buckets.
  EXPECT_EQ(digest_as_of(d, {now - 10, 0}, now), d.buckets);
  EXPECT_EQ(digest_as_of(d, {now, 0}, now), d.buckets);
  // Between: the newest fold of "a" is left out; "b" stays.
  DigestBuckets want = d.buckets;
  // Cancels only the fold at now - 10. The one at now - 100 is still in the buckets and needs no
  // restoring.
  want[content_digest_bucket(b("a"))] ^= content_digest_entry_hash(b("a"), {now - 10, 0}, true);
  EXPECT_EQ(digest_as_of(d, {now - 20, 0}, now), want);
  // Older than the record's window: folds may have aged out unseen.
  EXPECT_EQ(digest_as_of(d, {now - RecentFolds::kMaxAgeMs - 1, 0}, now), std::nullopt);
  // The window's edge is inclusive: a stamp exactly kMaxAgeMs old is still answered.
  EXPECT_TRUE(digest_as_of(d, {now - RecentFolds::kMaxAgeMs, 0}, now).has_value());
  // Below the floor of folds dropped for room.
  ContentDigest full = complete_with({}, now);
  // Pushes one fold more than fits, so the first, with logical part 0, is dropped and becomes the
  // floor.
  for (std::uint32_t i = 0; i <= RecentFolds::kCapacity; ++i) {
    full.recent.push_at(b("k"), 1, Hlc{now - 1000, i}, now);
  }
  ASSERT_EQ(full.recent.floor(), (Hlc{now - 1000, 0}));
  // A stamp equal to the floor is answerable, as the dropped fold is not newer than it.
  EXPECT_EQ(digest_as_of(full, {now - 1000, 0}, now).has_value(), true);
  EXPECT_EQ(digest_as_of(full, {now - 1001, 0}, now), std::nullopt);
  // A building digest has no past states.
  ContentDigest building = ContentDigest::building();
  EXPECT_EQ(digest_as_of(building, {now, 0}, now), std::nullopt);
}

TEST_F(StorageDigestBuild, AsOfIsAbsentUnderATtlOrWithoutACompleteDigest) {
  auto e = open();
  // The greatest stamp passes the floor and age checks, so a refusal here comes from the missing
  // digest, its building state or the TTL.
  EXPECT_EQ(e->content_digest_as_of(Hlc::max()), std::nullopt);
  e->digest() = ContentDigest::building();
  EXPECT_EQ(e->content_digest_as_of(Hlc::max()), std::nullopt);
  // Nothing has been written yet, so the first page is short and completes the digest.
  ASSERT_TRUE(*e->digest_build_page(5));
  put(*e, "a", "v", e->clock().now());
  EXPECT_EQ(e->content_digest_as_of(Hlc::max()), e->digest()->buckets);
  e->set_ttl_ms(1000);
  EXPECT_EQ(e->content_digest_as_of(Hlc::max()), std::nullopt);
}

}  // namespace
}  // namespace kvoril_storage::engine
