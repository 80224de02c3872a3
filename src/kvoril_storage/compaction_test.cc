#include "kvoril_storage/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "kvoril_storage/flush_test_util.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/manifest.h"
#include "kvoril_storage/retain.h"

namespace kvoril_storage::engine {
namespace {

TEST(StorageCompactionPolicy, LevelTargetsGrowTenfoldAndSaturate) {
  EXPECT_EQ(level_target_bytes(1000, 0), 1000u);
  EXPECT_EQ(level_target_bytes(1000, 1), 10000u);
  EXPECT_EQ(level_target_bytes(1000, 2), 100000u);
  EXPECT_EQ(level_target_bytes(1000, 40), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(level_target_bytes(0, 0), 1u);  // a zero base still gives a target
}

}  // namespace
}  // namespace kvoril_storage::engine

// ---- The engine's compaction jobs ----

namespace kvoril_storage::engine {
namespace {

using flushtest::Pairs;

class StorageCompaction : public flushtest::EngineJobs {
 protected:
  // Four level-0 tables of overlapping keys, taken and installed one by one (no synchronous
  // compaction).
  void four_level0_tables(Engine& e) {
    for (int t = 0; t < 4; ++t) {
      for (int k = 0; k < 20; ++k) {
        std::uint64_t stamp = 100 + t * 100 + k;
        if ((k + t) % 7 == 0) {
          del(e, "k" + std::to_string(k), Hlc{stamp, 0});
        } else {
          put(e, "k" + std::to_string(k), "t" + std::to_string(t), Hlc{stamp, 0});
        }
      }
      ASSERT_TRUE(e.freeze());
      ASSERT_TRUE(flush_one(e));
    }
  }
};

TEST_F(StorageCompaction, FourLevelZeroTablesBecomeOneLevelOneTable) {
  auto e = open();
  four_level0_tables(*e);
  ASSERT_EQ(e->l0().size(), 4u);
  Pairs before = scan(*e);
  std::vector<SsTableRef> l0 = e->l0();

  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->inputs, l0);  // the engine's own handles, newest first
  EXPECT_TRUE(job->bottom);
  EXPECT_FALSE(job->ttl_sweep);
  run_job(*e, std::move(*job));
  EXPECT_TRUE(e->l0().empty());
  ASSERT_EQ(e->levels().size(), 1u);
  EXPECT_EQ(e->compactions(), 1u);
  EXPECT_EQ(e->compaction_bytes(), e->levels()[0]->file_size());
  EXPECT_EQ(scan(*e), before);
  // The inputs left the engine, but handles to them (as an open iterator holds) keep their
  // files until they are let go.
  std::vector<std::filesystem::path> paths;
  for (const auto& t : l0) paths.push_back(t->path());
  for (const auto& p : paths) EXPECT_TRUE(exists(p));
  auto held = l0.front()->iter();
  l0.clear();
  EXPECT_FALSE(e->take_compact_job());
  EXPECT_TRUE(exists(paths.front()));
  ASSERT_TRUE(held.next());  // still reads
  held = e->levels()[0]->iter();
  EXPECT_FALSE(e->take_compact_job());  // the engine's next table change removes them
  for (const auto& p : paths) EXPECT_FALSE(exists(p));

  e.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->levels().size(), 1u);
  EXPECT_EQ(scan(*reopened), before);
}

// A background driver deletes the inputs' files after it lets the engine go: unlinking a large
// table under the engine's exclusive access holds every writer.
TEST_F(StorageCompaction, DeferredRemovalHandsTheInputFilesToTheCaller) {
  auto e = open();
  std::vector<std::filesystem::path> paths;
  for (int round = 0; round < 2; ++round) {
    four_level0_tables(*e);
    paths.clear();
    for (const auto& t : e->l0()) paths.push_back(t->path());
    e->set_deferred_removal(true);
    auto job = e->take_compact_job();
    ASSERT_TRUE(job);
    run_job(*e, std::move(*job));
    for (const auto& p : paths) EXPECT_TRUE(exists(p)) << p;
    if (round == 0) {
      // Taken: the caller deletes them, and ending the setting deletes nothing more.
      auto taken = e->take_removals();
      std::sort(taken.begin(), taken.end());
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ(taken, paths);
      e->set_deferred_removal(false);
      for (const auto& p : paths) EXPECT_TRUE(exists(p)) << p;
      posfile::remove_files(*posfile::default_file_system(), taken);
    } else {
      // Never taken: they go when the setting ends.
      e->set_deferred_removal(false);
      for (const auto& p : paths) EXPECT_FALSE(exists(p)) << p;
    }
  }
}

TEST_F(StorageCompaction, OldTombstonesAreDroppedOnlyAtTheBottom) {
  auto e = open();
  std::uint64_t now = now_wall_ms();
  e->set_tombstone_grace_ms(1000);
  put(*e, "a", "1", Hlc{now - 9000, 0});
  del(*e, "a", Hlc{now - 5000, 0});  // past its grace
  del(*e, "b", Hlc{now, 0});         // within it
  put(*e, "c", "3", Hlc{now, 0});
  ASSERT_TRUE(e->freeze());
  ASSERT_TRUE(flush_one(*e));
  // Above the bottom (a level-0 merge over two deeper levels) the old tombstone is written.
  auto upper = Engine::build_compact(make_compact_job(*e, {e->l0()[0]}, false, false, now));
  ASSERT_TRUE(upper) << upper.error().to_string();
  EXPECT_EQ(upper->dropped, 0u);
  ASSERT_EQ(upper->tables.size(), 1u);
  EXPECT_EQ(upper->tables[0]->entry_count(), 3u);
  // At the bottom it is dropped and counted.
  auto bottom = Engine::build_compact(make_compact_job(*e, {e->l0()[0]}, true, false, now));
  ASSERT_TRUE(bottom) << bottom.error().to_string();
  EXPECT_EQ(bottom->dropped, 1u);
  ASSERT_EQ(bottom->tables.size(), 1u);
  auto rows = bottom->tables[0]->range(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(flushtest::s((*rows)[0].key), "b");
  EXPECT_EQ(flushtest::s((*rows)[1].key), "c");
}

// Segments kept for deferred upkeep replay at the next open, tombstones included. A tombstone
// that compaction dropped would come back there and hide once more a late write stamped below
// it, one that reads were returning before the reopen.
TEST_F(StorageCompaction, TombstoneStaysWhileALogSegmentOnDiskHoldsIt) {
  auto value_of_a = [](const Engine& e) -> std::optional<std::string> {
    auto got = e.get(flushtest::b("a"));
    EXPECT_TRUE(got);
    if (!got || !*got) return std::nullopt;
    return flushtest::s(**got);
  };
  auto e = open();
  const std::uint64_t now = now_wall_ms();
  e->raise_applied_watermark(Hlc{});  // upkeep owed: flushed segments stay
  put(*e, "a", "old", Hlc{now - 9000, 0});
  ASSERT_TRUE(e->freeze());
  ASSERT_TRUE(flush_one(*e));
  del(*e, "a", Hlc{now - 5000, 0});
  put(*e, "b", "kept", Hlc{now - 5000, 1});
  ASSERT_TRUE(e->freeze());
  ASSERT_TRUE(flush_one(*e));
  ASSERT_TRUE(exists(segment(1)) && exists(segment(2)));
  EXPECT_EQ(run_job(*e, make_compact_job(*e, e->l0(), true, false, now)), 0u);
  // A replica write stamped between the two arrives late: the delete still wins, now and after
  // the reopen.
  put(*e, "a", "late", Hlc{now - 7000, 0});
  EXPECT_EQ(value_of_a(*e), std::nullopt);
  sync_all(*e);
  e.reset();
  e = open();
  EXPECT_EQ(value_of_a(*e), std::nullopt);
  EXPECT_EQ(scan(*e), (Pairs{{"b", "kept"}}));

  // Once the watermark covers them the flush deletes the segments, and the bottom may drop it.
  e->raise_applied_watermark(Hlc{now, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(wal::list_segments(*fs_, dir_ / "wal.log").empty());
  EXPECT_FALSE(e->oldest_segment_stamp());
  std::vector<SsTableRef> all = e->l0();
  all.insert(all.end(), e->levels().begin(), e->levels().end());
  EXPECT_EQ(run_job(*e, make_compact_job(*e, all, true, false, now)), 1u);
  EXPECT_EQ(scan(*e), (Pairs{{"b", "kept"}}));
  e.reset();
  e = open();
  EXPECT_EQ(value_of_a(*e), std::nullopt);
}

TEST_F(StorageCompaction, JobWhoseInputWentAwayIsDiscarded) {
  auto e = open();
  four_level0_tables(*e);
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  auto built = Engine::build_compact(*job);
  ASSERT_TRUE(built);
  // The job's tables are not offered again while it is out...
  EXPECT_FALSE(e->take_compact_job());
  put(*e, "z", "z", Hlc{5000, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_EQ(e->l0().size(), 5u);
  // ... but a retain rewrites every table meanwhile.
  std::unordered_set<Bytes, KeyHash, KeyEq> gone{flushtest::b("k1")};
  ASSERT_EQ(e->retain(gone), 1u);
  auto levels_before = e->levels();
  Pairs before = scan(*e);
  std::vector<std::filesystem::path> outputs;
  for (const auto& t : built->tables) outputs.push_back(t->path());
  auto installed = e->install_compact(std::move(*job), std::move(built->tables), built->dropped);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  for (const auto& p : outputs) EXPECT_FALSE(exists(p));
  EXPECT_EQ(e->levels(), levels_before);
  EXPECT_EQ(scan(*e), before);
}

TEST_F(StorageCompaction, FailedManifestAtInstallKeepsTheInputFiles) {
  auto e = open();
  four_level0_tables(*e);
  Pairs before = scan(*e);
  std::vector<std::filesystem::path> inputs;
  for (const auto& t : e->l0()) inputs.push_back(t->path());
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  auto built = Engine::build_compact(*job);
  ASSERT_TRUE(built);
  fs_->add_fault({.ops = posfile::op::kRename, .path_contains = "MANIFEST"});
  auto installed = e->install_compact(std::move(*job), std::move(built->tables), built->dropped);
  ASSERT_FALSE(installed);
  // Reads use the output; the inputs stay on disk for the MANIFEST that still lists them.
  EXPECT_EQ(e->levels().size(), 1u);
  EXPECT_EQ(scan(*e), before);
  for (const auto& p : inputs) EXPECT_TRUE(exists(p));
  e.reset();
  EXPECT_EQ(scan(*open()), before);
}

// Levels as a MANIFEST lists them: level 1 over its byte target moves a table down, unchanged when
// it overlaps nothing below (the cheapest, so first), else merged with the level-2 tables it
// overlaps.
TEST_F(StorageCompaction, OverfullLevelMergesOneTableWithTheTablesItOverlaps) {
  auto table = [&](std::uint64_t n, const std::string& prefix, int from, int count,
                   std::uint64_t stamp) {
    std::filesystem::path path = dir_ / "sst" / table_file_name(n);
    std::vector<std::pair<Bytes, Bytes>> rows;
    for (int i = from; i < from + count; ++i) {
      rows.emplace_back(flushtest::b(prefix + std::to_string(100 + i)),
                        flushtest::b(prefix + std::to_string(stamp)));
    }
    std::size_t next = 0;
    sstable::EntrySource src = [&]() -> std::optional<Result<sstable::EntryRef>> {
      if (next == rows.size()) return std::nullopt;
      auto& [k, v] = rows[next++];
      return sstable::EntryRef{k, Hlc{stamp, 0}, ByteView(v)};
    };
    EXPECT_TRUE(
        sstable::SsTable::write_stream(fs_, {.path = path, .expected_entries = rows.size()}, src));
    return path;
  };
  ASSERT_TRUE(fs_->create_dir_all(dir_ / "sst", 0700));
  // Level 1: a100-a119 and c100-c104; level 2: a110-a139 (under the first only) and b100-b109.
  auto a1 = table(4, "a", 0, 20, 30), c1 = table(3, "c", 0, 5, 30);
  auto a2 = table(2, "a", 10, 30, 20), b2 = table(1, "b", 0, 10, 20);
  ASSERT_TRUE(write_manifest(*fs_, dir_, manifest_text({}, {{c1, a1}, {b2, a2}})));
  EngineOptions o = options();
  o.level_base_bytes = 1;  // level 1 always over its target
  auto e = open(std::move(o));
  ASSERT_EQ(e->level_tables().size(), 2u);
  ASSERT_EQ(e->level_tables()[0].size(), 2u);
  EXPECT_EQ(e->level_tables()[0][0]->path(), a1);  // in key order, whatever the listing order
  Pairs before = scan(*e);

  // First the table that overlaps nothing below (c100-c104): it moves down as it is.
  std::uint64_t written = e->compaction_bytes();
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->trivial_move);
  EXPECT_EQ(job->output_level, 1u);
  ASSERT_EQ(job->inputs.size(), 1u);
  EXPECT_EQ(job->inputs[0]->path(), c1);
  run_job(*e, std::move(*job));
  EXPECT_EQ(e->compaction_bytes(), written);
  ASSERT_EQ(e->level_tables()[0].size(), 1u);
  ASSERT_EQ(e->level_tables()[1].size(), 3u);
  EXPECT_EQ(e->level_tables()[1][2]->path(), c1);
  EXPECT_TRUE(exists(c1));
  EXPECT_EQ(scan(*e), before);

  // Then a100-a119 with the one level-2 table it overlaps.
  job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->trivial_move);
  EXPECT_EQ(job->output_level, 1u);
  ASSERT_EQ(job->inputs.size(), 2u);
  EXPECT_EQ(job->inputs[0]->path(), a1);
  EXPECT_EQ(job->inputs[1]->path(), a2);
  EXPECT_TRUE(job->bottom);
  run_job(*e, std::move(*job));
  ASSERT_EQ(e->level_tables().size(), 2u);
  EXPECT_TRUE(e->level_tables()[0].empty());
  ASSERT_EQ(e->level_tables()[1].size(), 3u);
  EXPECT_EQ(e->level_tables()[1][0]->entry_count(), 40u);  // a100-a139, newest of each
  EXPECT_EQ(e->level_tables()[1][1]->path(), b2);
  EXPECT_EQ(e->level_tables()[1][2]->path(), c1);
  EXPECT_GT(e->compaction_bytes(), written);
  EXPECT_EQ(scan(*e), before);
  // The shape survives a reopen.
  e.reset();
  auto reopened = open();
  ASSERT_EQ(reopened->level_tables().size(), 2u);
  EXPECT_EQ(reopened->level_tables()[1].size(), 3u);
  EXPECT_EQ(scan(*reopened), before);
}

// A MANIFEST whose level holds overlapping tables (never written by the engine) is read safely:
// the overlapping table joins level 0, and every read still sees the newest version.
TEST_F(StorageCompaction, OverlappingTablesListedInOneLevelGoToLevelZero) {
  ASSERT_TRUE(fs_->create_dir_all(dir_ / "sst", 0700));
  auto write = [&](std::uint64_t n, std::vector<std::pair<std::string, std::uint64_t>> rows) {
    std::filesystem::path path = dir_ / "sst" / table_file_name(n);
    std::size_t next = 0;
    Bytes k, v;
    sstable::EntrySource src = [&]() -> std::optional<Result<sstable::EntryRef>> {
      if (next == rows.size()) return std::nullopt;
      k = flushtest::b(rows[next].first);
      v = flushtest::b("t" + std::to_string(n));
      return sstable::EntryRef{k, Hlc{rows[next++].second, 0}, ByteView(v)};
    };
    EXPECT_TRUE(sstable::SsTable::write_stream(fs_, {.path = path, .expected_entries = 4}, src));
    return path;
  };
  auto x = write(1, {{"a", 5}, {"m", 5}});
  auto y = write(2, {{"c", 9}, {"z", 1}});
  ASSERT_TRUE(write_manifest(*fs_, dir_, "1 " + x.filename().string() + "\n1 " +
                                             y.filename().string() + "\n"));
  auto e = open();
  EXPECT_EQ(e->l0().size(), 1u);
  ASSERT_EQ(e->level_tables().size(), 1u);
  EXPECT_EQ(e->level_tables()[0].size(), 1u);
  EXPECT_EQ(scan(*e), (Pairs{{"a", "t1"}, {"c", "t2"}, {"m", "t1"}, {"z", "t2"}}));
  auto got = e->get(flushtest::b("c"));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(flushtest::s(**got), "t2");
}

// Level 0 moves down at the trigger while it holds at least as many bytes as level 1; smaller, it
// waits for more tables, up to twice the trigger.
TEST_F(StorageCompaction, LevelZeroWaitsUntilItHoldsAsMuchAsLevelOne) {
  auto e = open();
  std::uint64_t stamp = 100;
  std::mt19937 gen(11);
  auto table = [&](int keys, std::size_t value_bytes) {
    for (int k = 0; k < keys; ++k) {
      std::string v(value_bytes, 0);
      for (auto& c : v) c = static_cast<char>('a' + gen() % 26);  // sizes the codec keeps
      put(*e, "k" + std::to_string(k), v, Hlc{stamp++, 0});
    }
    ASSERT_TRUE(e->freeze());
    ASSERT_TRUE(flush_one(*e));
  };
  // Into an empty level 1 at the trigger.
  for (int t = 0; t < 3; ++t) {
    table(50, 200);
    EXPECT_FALSE(e->take_compact_job());
  }
  table(50, 200);
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->inputs.size(), 4u);
  run_job(*e, std::move(*job));
  ASSERT_TRUE(e->l0().empty());
  ASSERT_EQ(e->levels().size(), 1u);

  // Small tables wait past the trigger, until twice it.
  for (int t = 0; t < 7; ++t) {
    table(5, 10);
    EXPECT_FALSE(e->take_compact_job()) << e->l0().size() << " tables";
  }
  table(5, 10);
  job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->inputs.size(), 9u);  // the eight and level 1's table
  run_job(*e, std::move(*job));
  ASSERT_TRUE(e->l0().empty());

  // Tables that add up to level 1's bytes go at the trigger.
  for (int t = 0; t < 3; ++t) {
    table(50, 400);
    EXPECT_FALSE(e->take_compact_job());
  }
  table(50, 400);
  job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->inputs.size(), 5u);
}

// A fill far larger than memory: three levels or more under small targets, each level within its
// target once compaction settles, every table of a level apart from the others, bounded rewriting,
// and every key read back after a reopen.
TEST_F(StorageCompaction, LargeFillBuildsLevelsThatStayWithinTheirTargets) {
  EngineOptions o = options();
  o.flush_threshold_bytes = 8 << 10;
  o.l0_trigger = 4;
  o.level_base_bytes = 16 << 10;
  o.target_table_bytes = 8 << 10;
  o.block_bytes = 1024;
  o.upper_codec = o.last_level_codec = 0;  // sizes in plain bytes, as the targets count them
  o.read_cache_entries = 0;
  const EngineOptions opts = o;
  auto e = open(std::move(o));
  constexpr int kKeys = 12000;
  std::vector<int> order(kKeys);
  for (int i = 0; i < kKeys; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(5));
  auto key = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "key%08d", i);
    return std::string(buf);
  };
  auto value = [](int i) { return "value-" + std::to_string(i * 7919 % 100000) + "-padding"; };
  std::uint64_t ingested = 0;
  for (int i : order) {
    std::string k = key(i), v = value(i);
    ingested += k.size() + v.size();
    auto put = e->put_deferred(flushtest::b(k), flushtest::b(v));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  ASSERT_TRUE(e->flush());
  const auto& tree = e->level_tables();
  ASSERT_GE(tree.size(), 3u);
  for (std::size_t i = 0; i + 1 < tree.size(); ++i) {
    std::uint64_t bytes = 0;
    for (const auto& t : tree[i]) bytes += t->file_size();
    EXPECT_LE(bytes, level_target_bytes(opts.level_base_bytes, i)) << "level " << i + 1;
  }
  for (const auto& level : tree) {
    for (std::size_t j = 0; j < level.size(); ++j) {
      // Cut near the target: a table ends at the first entry past it.
      EXPECT_LE(level[j]->file_size(), opts.target_table_bytes + 2048);
      if (j == 0) continue;
      auto prev_last = level[j - 1]->largest_key();
      ASSERT_TRUE(prev_last && *prev_last);
      EXPECT_LT(memtable::compare_keys(**prev_last, *level[j]->smallest_key()), 0);
    }
  }
  // Leveled rewriting costs about the fan-out per level; a policy that rewrote whole levels on
  // every flush would cost about the number of flushes (here well over a hundred).
  double write_amp = static_cast<double>(e->flush_bytes() + e->compaction_bytes()) /
                     static_cast<double>(ingested);
  EXPECT_LT(write_amp, 1.0 + 11.0 * static_cast<double>(tree.size())) << write_amp;
  EXPECT_LT(write_amp, 40.0) << write_amp;
  // The split by output level adds up to the total, and level 2 was reached by rewrites too.
  const auto& by_level = e->compaction_bytes_by_level();
  ASSERT_GE(by_level.size(), 2u);
  EXPECT_GT(by_level[0], 0u);
  EXPECT_GT(by_level[1], 0u);
  EXPECT_EQ(std::accumulate(by_level.begin(), by_level.end(), std::uint64_t{0}),
            e->compaction_bytes());

  e.reset();
  e = open(EngineOptions(opts));
  for (int i = 0; i < kKeys; ++i) {
    auto got = e->get(flushtest::b(key(i)));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got) << key(i);
    ASSERT_EQ(flushtest::s(**got), value(i));
  }
  auto all = e->scan();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(kKeys));
}

// Random writes (puts and deletes, in stamp order or not), freezes, background flushes and
// compactions (some held across other changes) and synchronous flushes, checked against a map
// that keeps each key's winning version.
TEST_F(StorageCompaction, PreservesEveryLiveKeyAgainstAModel) {
  struct Case {
    const char* name;
    bool in_order;  // stamps increase with every write, as the engine's own clock gives them
    std::uint64_t grace_ms;
  };
  const Case cases[] = {
      {"in-order stamps, tombstones dropped at the bottom at once", true, 0},
      {"out-of-order stamps, tombstones kept", false, ~std::uint64_t{0}},
  };
  int run = 0;
  for (const Case& c : cases) {
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      dir_ = "/data/model" + std::to_string(run++);
      EngineOptions o = options();
      o.flush_threshold_bytes = 700;
      o.l0_trigger = 3;
      o.level_base_bytes = 1500;
      o.target_table_bytes = 600;
      o.block_bytes = 1024;
      auto e = open(std::move(o));
      e->set_tombstone_grace_ms(c.grace_ms);
      std::map<std::string, std::pair<Hlc, std::optional<std::string>>> model;
      auto apply = [&](const std::string& key, Hlc stamp, std::optional<std::string> value) {
        auto it = model.find(key);
        bool wins = it == model.end() || stamp > it->second.first ||
                    (stamp == it->second.first && value &&
                     (!it->second.second || *value > *it->second.second));
        if (wins) model[key] = {stamp, std::move(value)};
      };
      auto live = [&] {
        Pairs out;
        for (const auto& [k, v] : model) {
          if (v.second) out.emplace_back(k, *v.second);
        }
        return out;
      };
      std::mt19937_64 rng(seed);
      std::optional<CompactJob> held;
      std::uint64_t clock = 1;
      for (int step = 0; step < 1500; ++step) {
        std::uint64_t r = rng() % 100;
        std::string key = "k" + std::to_string(rng() % 40);
        Hlc stamp = c.in_order ? Hlc{++clock, 0}
                               : Hlc{1 + rng() % 400, static_cast<std::uint32_t>(rng() % 2)};
        if (r < 60) {
          std::string value = "v" + std::to_string(rng() % 1000);
          put(*e, key, value, stamp);
          apply(key, stamp, value);
        } else if (r < 85) {
          del(*e, key, stamp);
          apply(key, stamp, std::nullopt);
        } else if (r < 90) {
          ASSERT_TRUE(e->freeze());
        } else if (r < 94) {
          flush_one(*e);
        } else if (r < 96) {
          if (!held) {
            held = e->take_compact_job();
          } else {
            // Its inputs may have left the engine: the install then discards it.
            if (auto built = Engine::build_compact(*held)) {
              ASSERT_TRUE(
                  e->install_compact(std::move(*held), std::move(built->tables), built->dropped));
            }
            held.reset();
          }
        } else if (r < 98) {
          if (auto job = e->take_compact_job()) run_job(*e, std::move(*job));
        } else {
          ASSERT_TRUE(e->flush());
        }
        if (step % 250 == 249) {
          ASSERT_EQ(scan(*e), live()) << "step " << step;
        }
      }
      ASSERT_TRUE(e->flush());
      while (auto job = e->take_compact_job()) run_job(*e, std::move(*job));
      ASSERT_EQ(scan(*e), live());
      EXPECT_GT(e->compactions(), 0u);
      held.reset();
      e.reset();
      EXPECT_EQ(scan(*open()), live());
    }
  }
}

}  // namespace
}  // namespace kvoril_storage::engine
