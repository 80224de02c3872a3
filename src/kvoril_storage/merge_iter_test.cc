#include "kvoril_storage/merge_iter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::s;

using Rows = std::vector<std::string>;

Rows drain(ScanRangeIter& it) {
  Rows out;
  while (auto item = it.next()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (!*item) break;
    out.push_back(s((*item)->key) + "=" + s((*item)->value.as_bytes()));
  }
  return out;
}

Rows drain(KWayMerge& merge) {
  Rows out;
  while (auto item = merge.next()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (!*item) break;
    const auto& e = **item;
    out.push_back(s(e.key) + "@" + std::to_string(e.stamp.physical) + "=" +
                  (e.ver.value ? s(*e.ver.value) : "-"));
  }
  return out;
}

Rows drain_views(ScanRangeIter& it) {
  Rows out;
  while (auto item = it.next_view()) {
    EXPECT_TRUE(*item) << item->error().to_string();
    if (!*item) break;
    out.push_back(s((*item)->key) + "=" + s((*item)->value));
  }
  return out;
}

// Every batch must be non-empty until the end, and the views of a batch are read only after the
// whole batch came, so a view that a later entry of its batch made stale shows.
Rows drain_batches(ScanRangeIter& it) {
  Rows out;
  for (;;) {
    auto batch = it.next_views();
    EXPECT_TRUE(batch) << batch.error().to_string();
    if (!batch || batch->empty()) break;
    for (const LiveView& v : *batch) out.push_back(s(v.key) + "=" + s(v.value));
  }
  return out;
}

class StorageMergeSnapshot : public testutil::EngineFixture {};

// What a merge or scan iterator yields is fixed when it is made: writes, freezes, flushes and
// compactions afterwards change nothing it reads, and it may be drained after the engine is gone.
TEST_F(StorageMergeSnapshot, IteratorsReadTheEngineOfTheirMoment) {
  EngineOptions o = options();
  o.l0_trigger = 2;
  auto e = open(std::move(o));
  put(*e, "a", "table", Hlc{10, 0});
  put(*e, "c", "table", Hlc{10, 0});
  ASSERT_TRUE(e->flush());
  put(*e, "b", "frozen", Hlc{20, 0});
  ASSERT_TRUE(e->freeze());
  put(*e, "a", "active", Hlc{30, 0});
  put(*e, "d", "active", Hlc{30, 0});
  ASSERT_EQ(e->l0().size(), 1u);
  ASSERT_EQ(e->frozen().size(), 1u);

  ScanRangeIter scan = e->scan_range_iter(std::nullopt, std::nullopt);
  ScanRangeIter bounded = e->scan_range_iter(b("b"), b("d"));
  ScanRangeIter batched = e->scan_range_iter(std::nullopt, std::nullopt);
  ScanRangeIter table_only = e->scan_range_iter(b("c"), b("ca"));
  KWayMerge merge = e->merged_iter();
  auto first = scan.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(s((*first)->key), "a");

  put(*e, "aa", "later", Hlc{40, 0});
  put(*e, "b", "later", Hlc{40, 0});
  del(*e, "c", Hlc{40, 0});
  put(*e, "e", "later", Hlc{40, 0});
  e->set_ttl_ms(1);         // would hide every version above
  ASSERT_TRUE(e->flush());  // the frozen memtable goes, and the tables are compacted away
  ASSERT_TRUE(e->l0().empty());
  put(*e, "0", "later", Hlc{50, 0});
  e.reset();

  EXPECT_EQ(drain(scan), (Rows{"b=frozen", "c=table", "d=active"}));
  EXPECT_EQ(drain(bounded), (Rows{"b=frozen", "c=table"}));
  EXPECT_EQ(drain_batches(batched), (Rows{"a=active", "b=frozen", "c=table", "d=active"}));
  EXPECT_EQ(drain_batches(table_only), (Rows{"c=table"}));
  EXPECT_EQ(drain(merge), (Rows{"a@30=active", "b@20=frozen", "c@10=table", "d@30=active"}));
}

// The owner's lock is held only while the iterator is made; another thread drains it while the
// engine takes writes that replace every key it holds.
TEST_F(StorageMergeSnapshot, ScanDrainedOnAnotherThreadWhileTheEngineTakesWrites) {
  EngineOptions o = options();
  o.flush_threshold_bytes = 1 << 20;  // the active memtable holds most keys
  auto e = open(std::move(o));
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return "k" + std::string(4 - k.size(), '0') + k;
  };
  Rows want;
  for (int i = 0; i < 400; ++i) {
    put(*e, key(i), "old", Hlc{100, static_cast<std::uint32_t>(i)});
    want.push_back(key(i) + "=old");
    if (i == 150) {
      ASSERT_TRUE(e->flush());
    }
  }
  std::mutex owner;
  std::optional<ScanRangeIter> scan;
  {
    std::lock_guard lock(owner);
    scan.emplace(e->scan_range_iter(std::nullopt, std::nullopt));
  }
  Rows got;
  std::atomic<bool> started = false;
  std::thread reader = base::spawn("scan", [&] {
    while (auto item = scan->next()) {
      if (!*item) break;
      got.push_back(s((*item)->key) + "=" + s((*item)->value.as_bytes()));
      started = true;
      std::this_thread::yield();
    }
    started = true;
  });
  while (!started) std::this_thread::yield();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 400; i += 1 + round) {
      std::lock_guard lock(owner);
      put(*e, key(i), "new", Hlc{200 + static_cast<std::uint64_t>(round), 0});
      put(*e, key(i) + "x", "new", Hlc{200, 0});
    }
    std::lock_guard lock(owner);
    if (round == 1) {
      EXPECT_TRUE(e->flush());
    }
  }
  reader.join();
  EXPECT_EQ(got, want);
}

// A range whose tables share no key is read from them one after another, as views; ranges where
// tables or memtables overlap go through the merge. Both give what the merge of everything gives, by both readers.
TEST_F(StorageMergeSnapshot, RangesReadFromOneSourceOrTheMergeAgree) {
  auto lo = write_table(1, {{"a", Hlc{10, 0}, "1"}, {"b", Hlc{10, 0}, std::nullopt},
                            {"c", Hlc{10, 0}, "3"}});
  auto hi = write_table(2, {{"e", Hlc{10, 0}, "5"}, {"f", Hlc{10, 0}, "6"},
                            {"g", Hlc{10, 0}, "7"}});
  auto side = write_table(3, {{"m", Hlc{10, 0}, "13"}, {"n", Hlc{10, 0}, std::nullopt}});
  auto newer = write_table(4, {{"f", Hlc{20, 0}, "newer"}});
  ASSERT_TRUE(write_manifest(*fs_, dir_,
                             manifest_text({newer, side},
                                           std::vector<std::vector<std::filesystem::path>>{
                                               {lo, hi}})));
  auto e = open();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->level_tables().size(), 1u);
  ASSERT_EQ(e->level_tables().front().size(), 2u);

  using Bound = std::optional<std::string>;
  struct Case {
    Bound start, end;
    Rows want;
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::optional<Bytes> lo_key, hi_key;
      if (c.start) lo_key = b(*c.start);
      if (c.end) hi_key = b(*c.end);
      auto view_of = [](const std::optional<Bytes>& k) {
        return k ? std::optional<ByteView>(*k) : std::nullopt;
      };
      auto viewed = e->scan_range_iter(view_of(lo_key), view_of(hi_key));
      auto owned = e->scan_range_iter(view_of(lo_key), view_of(hi_key));
      auto batched = e->scan_range_iter(view_of(lo_key), view_of(hi_key));
      const std::string name = c.start.value_or("-") + ".." + c.end.value_or("-");
      EXPECT_EQ(drain_views(viewed), c.want) << name;
      EXPECT_EQ(drain(owned), c.want) << name;
      EXPECT_EQ(drain_batches(batched), c.want) << name;
    }
  };
  run({
      {"a", "d", {"a=1", "c=3"}},                   // the level alone, its first table
      {"b", "g", {"c=3", "e=5", "f=newer"}},        // the level and a newer level-0 table
      {"m", "z", {"m=13"}},                         // one level-0 table, its tombstone skipped
      {"c", "f", {"c=3", "e=5"}},                   // the level across its two tables
      {"g", "z", {"g=7", "m=13"}},                  // a level table, then a level-0 one
      {"h", "l", {}},
      {std::nullopt, std::nullopt, {"a=1", "c=3", "e=5", "f=newer", "g=7", "m=13"}},
  });
  // A memtable key inside a range one table covers brings the merge back.
  put(*e, "b", "mem", Hlc{30, 0});
  del(*e, "c", Hlc{30, 0});
  run({
      {"a", "d", {"a=1", "b=mem"}},
      {"m", "z", {"m=13"}},
  });
}

// A level read in turn, table by table and block by block, with bounds inside blocks, on
// block and table edges and beyond them: each range yields exactly its live entries, as views
// and as owned items alike.
TEST_F(StorageMergeSnapshot, LevelScansAcrossBlocksAndTablesYieldEveryEntryInRange) {
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return "k" + std::string(3 - k.size(), '0') + k;
  };
  std::vector<std::pair<std::string, bool>> model;
  std::vector<std::filesystem::path> tables;
  for (int t = 0; t < 2; ++t) {
    std::vector<testutil::TableEntry> entries;
    for (int i = t * 200; i < t * 200 + 200; ++i) {
      const bool live = i % 7 != 3;
      entries.push_back({key(i), Hlc{10, 0}, live ? std::optional<std::string>("v" + key(i))
                                                  : std::nullopt});
      model.emplace_back(key(i), live);
    }
    // Small blocks: a handful of entries each.
    tables.push_back(write_table(static_cast<std::uint64_t>(t + 1), entries, 96));
  }
  ASSERT_TRUE(write_manifest(*fs_, dir_,
                             manifest_text({}, std::vector<std::vector<std::filesystem::path>>{
                                                   {tables[0], tables[1]}})));
  auto e = open();
  ASSERT_TRUE(e);
  using Bound = std::optional<int>;
  const std::vector<std::pair<Bound, Bound>> ranges = {
      {std::nullopt, std::nullopt}, {0, 400},  {1, 2},   {3, 4},   {5, 198},
      {150, 250},                   {199, 201}, {200, 200}, {37, std::nullopt},
      {std::nullopt, 123},          {390, 500}, {400, 500},
  };
  for (const auto& [lo, hi] : ranges) {
    std::optional<Bytes> lo_key, hi_key;
    if (lo) lo_key = b(key(*lo));
    if (hi) hi_key = b(key(*hi));
    auto view_of = [](const std::optional<Bytes>& k) {
      return k ? std::optional<ByteView>(*k) : std::nullopt;
    };
    Rows want;
    for (const auto& [k, live] : model) {
      if (live && (!lo || k >= key(*lo)) && (!hi || k < key(*hi))) want.push_back(k + "=v" + k);
    }
    const std::string name = (lo ? key(*lo) : "-") + ".." + (hi ? key(*hi) : "-");
    auto viewed = e->scan_range_iter(view_of(lo_key), view_of(hi_key));
    auto owned = e->scan_range_iter(view_of(lo_key), view_of(hi_key));
    auto batched = e->scan_range_iter(view_of(lo_key), view_of(hi_key));
    EXPECT_EQ(drain_views(viewed), want) << name;
    EXPECT_EQ(drain(owned), want) << name;
    EXPECT_EQ(drain_batches(batched), want) << name;
  }
}

// Seeks over the active and a frozen memtable and two overlapping level-0 tables, each source
// holding versions of keys the others hold too: every start, also one between a memtable key and
// a table key, yields each key once with the version the merge rule picks (newer stamp; at equal
// stamps a value over a tombstone, then the greater value), as owned items and as views. Items
// kept from the scan still read their values after it has moved on and is gone.
TEST_F(StorageMergeSnapshot, SeeksOverMemtablesAndOverlappingTablesPickTheNewestVersion) {
  EngineOptions o = options();
  o.l0_trigger = 100;
  auto e = open(std::move(o));
  put(*e, "a", "t1", Hlc{10, 0});
  put(*e, "c", "t1", Hlc{10, 0});
  put(*e, "e", "t1", Hlc{10, 0});
  put(*e, "g", "t1", Hlc{10, 0});
  put(*e, "k", "aa", Hlc{10, 0});
  ASSERT_TRUE(e->flush());
  put(*e, "b", "t2", Hlc{20, 0});
  put(*e, "c", "t2", Hlc{20, 0});
  put(*e, "e", "t2-older", Hlc{5, 0});
  del(*e, "g", Hlc{10, 0});
  put(*e, "k", "zz", Hlc{10, 0});
  put(*e, "m", "t2", Hlc{20, 0});
  ASSERT_TRUE(e->flush());
  put(*e, "c", "frozen-older", Hlc{15, 0});
  put(*e, "d", "frozen", Hlc{30, 0});
  put(*e, "m", "frozen", Hlc{30, 0});
  ASSERT_TRUE(e->freeze());
  del(*e, "b", Hlc{40, 0});
  put(*e, "bb", "mem", Hlc{40, 0});
  put(*e, "f", "mem", Hlc{40, 0});
  del(*e, "m", Hlc{40, 0});
  ASSERT_EQ(e->l0().size(), 2u);
  ASSERT_EQ(e->frozen().size(), 1u);

  const Rows all = {"a=t1", "bb=mem", "c=t2", "d=frozen", "e=t1", "f=mem", "g=t1", "k=zz"};
  struct Case {
    std::optional<std::string> start, end;
    Rows want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, all},
      {"b", std::nullopt, Rows(all.begin() + 1, all.end())},   // on a memtable tombstone
      {"ba", "e", {"bb=mem", "c=t2", "d=frozen"}},             // before a memtable key
      {"bc", std::nullopt, Rows(all.begin() + 2, all.end())},  // between it and a table key
      {"c", "c0", {"c=t2"}},
      {"ea", "k", {"f=mem", "g=t1"}},
      {"h", std::nullopt, {"k=zz"}},
      {"l", std::nullopt, {}},  // only a key every newer source deletes
  };
  for (const Case& c : cases) {
    std::optional<Bytes> lo, hi;
    if (c.start) lo = b(*c.start);
    if (c.end) hi = b(*c.end);
    auto view_of = [](const std::optional<Bytes>& k) {
      return k ? std::optional<ByteView>(*k) : std::nullopt;
    };
    const std::string name = c.start.value_or("-") + ".." + c.end.value_or("-");
    auto viewed = e->scan_range_iter(view_of(lo), view_of(hi));
    EXPECT_EQ(drain_views(viewed), c.want) << name;
    auto batched = e->scan_range_iter(view_of(lo), view_of(hi));
    EXPECT_EQ(drain_batches(batched), c.want) << name;
    std::vector<LiveItem> kept;
    {
      auto owned = e->scan_range_iter(view_of(lo), view_of(hi));
      while (auto item = owned.next()) {
        ASSERT_TRUE(*item) << item->error().to_string();
        kept.push_back(std::move(**item));
      }
    }
    Rows got;
    for (const LiveItem& item : kept) got.push_back(s(item.key) + "=" + s(item.value.as_bytes()));
    EXPECT_EQ(got, c.want) << name;
  }
}

// A scan of a level read in batches on another thread while the engine takes writes over every
// key it holds, flushes, and compacts the tables it reads away: it yields the keys of its moment,
// as a scan stepping one key at a time does.
TEST_F(StorageMergeSnapshot, BatchedLevelScanKeepsItsMomentThroughFlushAndCompaction) {
  EngineOptions o = options();
  o.l0_trigger = 2;
  o.flush_threshold_bytes = 1 << 20;
  auto e = open(std::move(o));
  auto key = [](int i) {
    std::string k = std::to_string(i);
    return "k" + std::string(4 - k.size(), '0') + k;
  };
  Rows want;
  for (int i = 0; i < 600; ++i) {
    if (i % 5 == 2) {
      del(*e, key(i), Hlc{100, 0});
      continue;
    }
    put(*e, key(i), "old", Hlc{100, 0});
    want.push_back(key(i) + "=old");
  }
  ASSERT_TRUE(e->flush());
  ASSERT_TRUE(e->frozen().empty());
  ASSERT_EQ(e->l0().size(), 1u);
  const SsTableRef first_table = e->l0().front();
  std::mutex owner;
  std::optional<ScanRangeIter> batched, stepped;
  {
    std::lock_guard lock(owner);
    batched.emplace(e->scan_range_iter(std::nullopt, std::nullopt));
    stepped.emplace(e->scan_range_iter(std::nullopt, std::nullopt));
  }
  Rows got;
  std::atomic<bool> started = false;
  std::atomic<int> rounds = 0;
  std::thread reader = base::spawn("scan", [&] {
    for (;;) {
      auto batch = batched->next_views();
      EXPECT_TRUE(batch);
      if (!batch || batch->empty()) break;
      for (const LiveView& v : *batch) got.push_back(s(v.key) + "=" + s(v.value));
      // The rest is read after the engine replaced the tables under the scan.
      if (!started.exchange(true)) {
        while (rounds.load() < 3) std::this_thread::yield();
      }
    }
    started = true;
  });
  while (!started) std::this_thread::yield();
  for (int round = 0; round < 3; ++round) {
    std::lock_guard lock(owner);
    for (int i = round; i < 600; i += 3) put(*e, key(i), "new", Hlc{200, 0});
    del(*e, key(0), Hlc{300, 0});
    EXPECT_TRUE(e->flush());
    ++rounds;
  }
  reader.join();
  // The table the scans read was compacted away under them.
  bool still_listed = std::find(e->l0().begin(), e->l0().end(), first_table) != e->l0().end();
  for (const auto& level : e->level_tables()) {
    still_listed |= std::find(level.begin(), level.end(), first_table) != level.end();
  }
  EXPECT_FALSE(still_listed);
  EXPECT_EQ(got, want);
  EXPECT_EQ(drain_views(*stepped), want);
}

// A damaged entry in the middle of a block: the entries before it come in a batch, still
// readable while the batch is read though the iterator let the block go at the damage, and the
// damage comes next, as it does for a scan stepping one key at a time.
TEST_F(StorageMergeSnapshot, DamageInsideABlockEndsABatchedScanAfterTheEntriesBeforeIt) {
  std::filesystem::path path = dir_ / kSstDir / table_file_name(1);
  fs_->put_dir(dir_ / kSstDir, 0700);
  std::vector<Bytes> keys;
  for (int i = 0; i < 20; ++i) keys.push_back(b("k" + std::to_string(100 + i)));
  const Bytes value = b("0123456789");
  std::size_t next = 0;
  sstable::WriteOptions w{.path = path, .expected_entries = keys.size(), .block_bytes = 4096,
                          .codec = compress::kCodecNone};
  auto written = sstable::SsTable::write_stream(
      fs_, w, [&]() -> std::optional<Result<sstable::EntryRef>> {
        if (next == keys.size()) return std::nullopt;
        return sstable::EntryRef{keys[next++], Hlc{10, 0}, ByteView(value)};
      });
  ASSERT_TRUE(written) << written.error().to_string();
  written->reset();
  write_manifest_of({path}, {});
  // Entries are key_len u32 | key | stamp 12 | op u8 | value_len u32 | value: 35 bytes here.
  // The second entry's key length is made to run past the block: the first batch then holds
  // the first entry only, whose key lies where the allocator writes into a freed block.
  Bytes file = *fs_->contents(path);
  constexpr std::size_t kEntry = 4 + 4 + 12 + 1 + 4 + 10;
  for (std::size_t i = 0; i < 4; ++i) file[kEntry + i] = 0xff;
  fs_->put_file(path, file);
  EngineOptions o = options();
  o.read_cache_entries = 0;
  o.block_cache_bytes = 1;  // no block is cached: only the scan holds it
  auto e = open(o);
  ASSERT_TRUE(e);
  const Rows want = {"k100=0123456789"};

  auto stepped = e->scan_range_iter(std::nullopt, std::nullopt);
  Rows step_rows;
  std::optional<std::string> step_error;
  while (auto item = stepped.next_view()) {
    if (!*item) {
      step_error = item->error().to_string();
      break;
    }
    step_rows.push_back(s((*item)->key) + "=" + s((*item)->value));
  }
  EXPECT_EQ(step_rows, want);
  ASSERT_TRUE(step_error);

  auto batched = e->scan_range_iter(std::nullopt, std::nullopt);
  Rows batch_rows;
  std::optional<std::string> batch_error;
  for (int calls = 0; calls < 100 && !batch_error; ++calls) {
    auto batch = batched.next_views();
    if (!batch) {
      batch_error = batch.error().to_string();
      break;
    }
    if (batch->empty()) break;
    for (const LiveView& v : *batch) batch_rows.push_back(s(v.key) + "=" + s(v.value));
  }
  EXPECT_EQ(batch_rows, want);
  EXPECT_EQ(batch_error, step_error);
}

}  // namespace
}  // namespace kvoril_storage::engine
