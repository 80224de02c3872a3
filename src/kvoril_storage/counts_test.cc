/*
 * Checks the engine's counts, partition points and stats on small stores whose right answers can
 * be worked out by hand. The engine tests share one pattern: write tables, list them in a
 * manifest, open the engine, then add newer versions through the memtable. That order matters,
 * because an engine reads the manifest when it opens and removes tables the manifest does not
 * list. The split test needs no engine and calls split_keys directly. Where hand-worked numbers
 * would be too many, the expected cuts come from split_keys run over the hints of all tables.
 */
#include "kvoril_storage/counts.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "kvoril_storage/engine_test_util.h"
#include "kvoril_storage/stats.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::TableEntry;

class StorageCounts : public testutil::EngineFixture {};

TEST_F(StorageCounts, CountRangeAtMostIsExactUpToTheCapAndCapPlusOneBeyond) {
  // Five live keys spread over a table and the memtable.
  {
    auto t = write_table(1, {{"a", {1, 0}, "1"}, {"b", {1, 0}, "2"}, {"c", {1, 0}, "3"}});
    write_manifest_of({t}, {});
  }
  auto e = open();
  put(*e, "d", "4", {2, 0});
  put(*e, "e", "5", {2, 0});
  struct Case {
    std::uint64_t cap;
    std::uint64_t want;
  };
  // The raw count is 5: two memtable keys, then three from the table. Caps 10 and 5 are not
  // passed, so the merge runs and gives 5. Cap 4 is passed at the fifth entry and answers 4 + 1,
  // which happens to equal the true count; cap 3 answers 4, and cap 0 stops at the first memtable
  // key with 1.
  for (Case c : std::vector<Case>{{10, 5}, {5, 5}, {4, 5}, {3, 4}, {0, 1}}) {
    auto n = e->count_range_at_most(std::nullopt, std::nullopt, c.cap);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.want) << "cap " << c.cap;
  }
  // Bounds: start inclusive, end exclusive, and an empty range.
  EXPECT_EQ(*e->count_range_at_most(b("b"), b("e"), 10), 3u);
  EXPECT_EQ(*e->count_range(b("b"), b("e")), 3u);
  // A start above the end is answered before the cap matters, so the result is 0 and not cap + 1.
  EXPECT_EQ(*e->count_range_at_most(b("e"), b("b"), 0), 0u);
}

TEST_F(StorageCounts, RawEntriesAboveTheCapAnswerCapPlusOneWithoutMerging) {
  // 8 raw entries for 4 keys, 2 of them tombstoned at their newest version.
  {
    auto t1 = write_table(1, {{"a", {1, 0}, "x"}, {"b", {1, 0}, "x"}, {"c", {1, 0}, "x"},
                              {"d", {1, 0}, "x"}});
    auto t2 = write_table(2, {{"a", {2, 0}, "y"}, {"b", {2, 0}, std::nullopt}});
    write_manifest_of({t2, t1}, {});
  }
  auto e = open();
  put(*e, "c", "z", {3, 0});
  del(*e, "d", {3, 0});
  // The memtable gives 2 raw entries and the tables hold 6 more. The sixth entry passes cap 5, so
  // the answer is 6 although two keys are live.
  EXPECT_EQ(*e->count_range_at_most(std::nullopt, std::nullopt, 5), 6u);
  // Eight raw entries do not pass cap 8, so the merge decides: a and c are live, b and d end in
  // tombstones, and the result is 2.
  EXPECT_EQ(*e->count_range_at_most(std::nullopt, std::nullopt, 8), 2u);
  EXPECT_EQ(*e->count_range(std::nullopt, std::nullopt), 2u);
  EXPECT_EQ(*e->key_stats(), (KeyStats{2, 2}));
}

TEST_F(StorageCounts, ExpiredValuesAreCountedNowhereExceptInTheFastEstimate) {
  std::uint64_t now = now_wall_ms();
  {
    auto t = write_table(1, {{"old", {now - 600000, 0}, "v"}, {"tomb", {now - 600000, 0}, std::nullopt},
                             {"young", {now, 0}, "v"}});
    write_manifest_of({t}, {});
  }
  auto e = open();
  put(*e, "young", "v2", {now + 1, 0});  // also in the table: the estimate counts it twice
  put(*e, "stale", "v", {now - 600000, 0});
  // The TTL is a tenth of the age of "old", "stale" and "tomb", while both versions of "young" are
  // well inside it. It is set after the puts, so it applies to entries already stored.
  e->set_ttl_ms(60000);
  EXPECT_EQ(*e->count_range(std::nullopt, std::nullopt), 1u);
  // The five raw entries stay below the cap, which forces the merge; that is where expired values
  // drop out.
  EXPECT_EQ(*e->count_range_at_most(std::nullopt, std::nullopt, 100), 1u);
  // Expiry is tested on values alone, so the old tombstone still counts as one.
  EXPECT_EQ(*e->key_stats(), (KeyStats{1, 1}));
  // Live is 2 from the table (old, young) plus 2 from the memtable (young, stale).
  EXPECT_EQ(e->key_stats_fast(), (KeyStats{4, 1}));
  e->set_ttl_ms(std::nullopt);
  // With the TTL gone, old, young and stale are visible again; nothing had been deleted.
  EXPECT_EQ(*e->count_range(std::nullopt, std::nullopt), 3u);
  EXPECT_EQ(*e->key_stats(), (KeyStats{3, 1}));
}

TEST_F(StorageCounts, DamagedTableEndsCountsWithTheError) {
  std::vector<TableEntry> entries;
  for (int i = 0; i < 100; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%03d", i);
    entries.push_back({k, Hlc{1, 0}, std::string(50, 'x')});
  }
  auto path = write_table(1, entries, 1024);
  write_manifest_of({path}, {});
  Bytes file = *fs_->contents(path);
  file[10] ^= 0x55;  // inside the first data block
  fs_->put_file(path, file);
  // Opening has to succeed despite the damage, since the calls below dereference the engine; the
  // error is expected once a count reads the block.
  auto e = open();
  EXPECT_FALSE(e->count_range(std::nullopt, std::nullopt));
  // The cap is far above the table's 100 entries, so the raw count cannot answer early and has to
  // reach the damaged block.
  EXPECT_FALSE(e->count_range_at_most(std::nullopt, std::nullopt, 1000));
  EXPECT_FALSE(e->key_stats());
  // A cap the memtable alone passes never reads the table.
  put(*e, "a", "1", {2, 0});
  put(*e, "b", "1", {2, 0});
  EXPECT_EQ(*e->count_range_at_most(std::nullopt, std::nullopt, 1), 2u);
}

TEST(StorageCountsSplit, EqualHintsSplitAtEveryOtherKey) {
  std::vector<PartitionHint> hints;
  // The keys go in descending, so the expected result also depends on split_keys sorting them.
  for (char c : std::string("hgfedcba")) hints.push_back({b(std::string(1, c)), 10});
  // The target is 80 / 4 = 20, reached at every second key. After b, d and f there are parts - 1
  // splits and the loop ends, so h is not cut although its weight would reach the target.
  EXPECT_EQ(split_keys(hints, 80, 4), (std::vector<Bytes>{b("b"), b("d"), b("f")}));
  // A key not above the last split keeps accumulating; at most parts - 1 splits.
  std::vector<PartitionHint> dup{{b("a"), 50}, {b("a"), 50}, {b("b"), 1}, {b("c"), 50}};
  // The target is 151 / 3 = 50. The first a is cut; the second reaches 50 again but equals the
  // last split, so its weight carries over and b is cut at 51. Two splits are the limit for three
  // parts, which leaves c out.
  EXPECT_EQ(split_keys(dup, 151, 3), (std::vector<Bytes>{b("a"), b("b")}));
  EXPECT_TRUE(split_keys(dup, 151, 1).empty());
  EXPECT_TRUE(split_keys(dup, 0, 4).empty());
}

TEST_F(StorageCounts, PartitionPointsWeighTablesAndMemtables) {
  {
    // The inner scope closes this engine before the table and its manifest are written for the
    // next one.
    auto e = open();
    auto p = e->scan_partition_points(std::nullopt, std::nullopt, 4);
    EXPECT_EQ(p.total, 0u);
    EXPECT_TRUE(p.splits.empty());
  }
  std::vector<TableEntry> entries;
  for (int i = 0; i < 200; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%03d", i);
    entries.push_back({k, Hlc{1, 0}, std::string(100, 'x')});
  }
  write_manifest_of({write_table(1, entries, 1024)}, {});
  auto e = open();
  put(*e, "k050", "vv", {2, 0});
  // With one part the call returns after the tables, so this total is the tables' weight alone and
  // serves as the base for the sum below.
  auto one = e->scan_partition_points(std::nullopt, std::nullopt, 1);
  EXPECT_TRUE(one.splits.empty());
  auto four = e->scan_partition_points(std::nullopt, std::nullopt, 4);
  // Memtables are weighed only when splitting: key + value + 32.
  EXPECT_EQ(four.total, one.total + 4 + 2 + 32);
  ASSERT_EQ(four.splits.size(), 3u);
  for (std::size_t i = 1; i < four.splits.size(); ++i) {
    EXPECT_LT(memtable::compare_keys(four.splits[i - 1], four.splits[i]), 0);
  }
  // A memtable version at the start key is weighed but is no split candidate.
  auto from = e->scan_partition_points(b("k050"), std::nullopt, 2);
  // A split equal to the start would make the first part [k050, k050), which is empty.
  for (const auto& k : from.splits) EXPECT_GT(memtable::compare_keys(k, b("k050")), 0);
}

// The cuts equal those of every table's hints sorted together, whatever order the tables are
// listed in and whether their ranges are apart, touch or overlap.
TEST_F(StorageCounts, PartitionPointsMatchTheSortedHintsOfAllTables) {
  // Keys "k<first..last>" with a suffix, so tables never share a key. An engine that opens
  // removes the tables its MANIFEST does not list, so each case writes its own.
  struct Range {
    int first, last;
    const char* suffix;
  };
  // Middle overlaps the upper half of low and the lower half of high; tail begins where middle
  // ends.
  const Range low{0, 99, ""}, high{100, 199, ""}, middle{50, 149, "m"}, tail{150, 249, "t"};
  // Counts on across the cases, so a table number is not used twice in the same directory.
  std::uint64_t number = 0;
  auto table = [&](const Range& r) {
    std::vector<TableEntry> entries;
    for (int i = r.first; i <= r.last; ++i) {
      char k[16];
      std::snprintf(k, sizeof k, "k%03d%s", i, r.suffix);
      // Value sizes run from 60 to 120 bytes, so blocks differ in weight and a cut taken in the
      // wrong order is likelier to show.
      entries.push_back({k, Hlc{1, 0}, std::string(60 + i % 7 * 10, 'x')});
    }
    return write_table(++number, entries, 512);
  };
  struct Case {
    const char* name;
    std::vector<Range> l0, levels;
  };
  // Between them the cases reach the three ways of ordering runs: a single run cut as it stands,
  // disjoint runs ordered by first key, and overlapping runs sorted hint by hint.
  const Case cases[] = {
      {"apart, newest first", {high, low}, {}},
      {"apart, in key order", {low, high}, {}},
      {"overlapping", {middle, high, low}, {}},
      {"a level below an overlapping table", {middle}, {low, tail}},
      {"one table", {low}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::filesystem::path> l0, levels;
    for (const Range& r : c.l0) l0.push_back(table(r));
    for (const Range& r : c.levels) levels.push_back(table(r));
    write_manifest_of(l0, levels);
    auto e = open();
    ASSERT_NE(e, nullptr);
    const std::optional<ByteView> none;
    // Both bounds fall inside tables, so hints are also gathered from partly covered ones.
    const Bytes from = b("k042"), to = b("k180");
    const std::pair<std::optional<ByteView>, std::optional<ByteView>> ranges[] = {
        {none, none}, {ByteView(from), none}, {none, ByteView(to)}, {ByteView(from), ByteView(to)}};
    for (const auto& [start, end] : ranges) {
      std::vector<PartitionHint> hints;
      std::uint64_t total = 0;
      auto gather = [&](const std::vector<SsTableRef>& tables) {
        for (const auto& t : tables) {
          auto h = t->partition_hints(start, end);
          total += h.total;
          for (const auto& [key, weight] : h.hints)
            hints.push_back({Bytes(key.begin(), key.end()), weight});
        }
      };
      gather(e->l0());
      gather(e->levels());
      for (std::uint64_t parts : {2u, 3u, 4u, 7u}) {
        // split_keys sorts its argument in place; a copy keeps the gathered order for the next
        // number of parts.
        std::vector<PartitionHint> copy = hints;
        auto got = e->scan_partition_points(start, end, parts);
        // Nothing was put into this engine, so the memtable adds no weight and the tables' sum is
        // the whole total.
        EXPECT_EQ(got.total, total);
        EXPECT_EQ(got.splits, split_keys(copy, total, parts)) << parts << " parts";
      }
    }
  }
}

TEST_F(StorageCounts, StatsReportLevelsTablesAndCounters) {
  std::vector<std::filesystem::path> l0, levels;
  for (std::uint64_t n = 1; n <= 5; ++n) {
    auto p = write_table(n, {{"k" + std::to_string(n), {n, 0}, "v"}});
    (n <= 3 ? l0 : levels).push_back(p);
  }
  write_manifest_of(l0, levels);
  auto e = open();
  put(*e, "m", "v", {9, 0});
  ASSERT_TRUE(e->freeze());
  put(*e, "n", "v", {10, 0});
  EXPECT_EQ(*e->get(b("nothing")), std::nullopt);
  EngineStats s = e->stats();
  // The three L0 tables share the first entry, and the two tables below each have an entry of
  // their own.
  EXPECT_EQ(s.level_tables, (std::vector<std::uint64_t>{3, 1, 1}));
  EXPECT_EQ(s.sstable_count, 5u);
  // The freeze moved "m" into a frozen memtable and "n" went to the new one, so the figure has to
  // cover both.
  EXPECT_EQ(s.memtable_bytes, e->memtable().size() + e->frozen()[0].memtable->size());
  EXPECT_GT(s.memtable_bytes, 0u);
  std::uint64_t disk = 0;
  for (const auto& t : e->l0()) disk += t->file_size();
  for (const auto& t : e->levels()) disk += t->file_size();
  EXPECT_EQ(s.disk_bytes, disk);
  EXPECT_EQ(s.wal_bytes, e->wal_sync()->written());
  EXPECT_EQ(s.bloom_negatives, 1u);
  EXPECT_EQ(s.cache_misses, e->read_cache().misses());
  EXPECT_EQ(s.legacy_block_files, 0u);  // one block each
  EXPECT_EQ(s.kek_stale_files, 0u);
}

// Rotation replaces the log's group-commit handle; the count must not start again with it.
TEST_F(StorageCounts, WalFsyncsCountEveryLogFileSinceOpen) {
  auto e = open();
  put(*e, "a", "v", {1, 0});
  sync_all(*e);
  std::uint64_t before = e->stats().wal_fsyncs;
  ASSERT_GE(before, 1u);
  ASSERT_TRUE(e->freeze());
  put(*e, "b", "v", {2, 0});
  sync_all(*e);
  EXPECT_GT(e->stats().wal_fsyncs, before);
}

}  // namespace
}  // namespace kvoril_storage::engine
