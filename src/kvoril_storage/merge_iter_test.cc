#include "kvoril_storage/merge_iter.h"

#include <gtest/gtest.h>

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
      const std::string name = c.start.value_or("-") + ".." + c.end.value_or("-");
      EXPECT_EQ(drain_views(viewed), c.want) << name;
      EXPECT_EQ(drain(owned), c.want) << name;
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
    EXPECT_EQ(drain_views(viewed), want) << name;
    EXPECT_EQ(drain(owned), want) << name;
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

}  // namespace
}  // namespace kvoril_storage::engine
