#include "kvoril_storage/compaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvoril_storage/flush_test_util.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/manifest.h"

namespace kvoril_storage::engine {
namespace {

TEST(StorageCompactionPolicy, LevelLimitsGrowTenfoldAndSaturate) {
  EXPECT_EQ(level_limit(1024, 0), 1024u);
  EXPECT_EQ(level_limit(1024, 1), 10240u);
  EXPECT_EQ(level_limit(1024, 2), 102400u);
  EXPECT_EQ(level_limit(1024, 40), std::numeric_limits<std::uint64_t>::max());
}

TEST(StorageCompactionPolicy, PicksLevelZeroThenTheFirstOverfullLevel) {
  struct Case {
    const char* name;
    std::size_t l0;
    std::vector<std::uint64_t> levels;
    std::optional<CompactionPick> want;
  };
  const Case cases[] = {
      {"four level-0 tables, no levels", 4, {}, CompactionPick{true, 0, true}},
      {"four level-0 tables over one level", 4, {500}, CompactionPick{true, 0, true}},
      {"four level-0 tables over two levels", 4, {500, 9000}, CompactionPick{true, 0, false}},
      {"three level-0 tables", 3, {}, std::nullopt},
      {"level 1 over its limit merges with the last level",
       0,
       {2000, 5000},
       CompactionPick{false, 0, true}},
      {"level 1 within its limit, last level huge", 0, {1000, 20000}, std::nullopt},
      {"level 1 exactly at its limit", 0, {1024, 5000}, std::nullopt},
      {"level 2 over its limit, above a third", 1, {10, 20000, 5}, CompactionPick{false, 1, true}},
      {"level 1 over its limit, two levels below",
       0,
       {2000, 10, 10},
       CompactionPick{false, 0, false}},
      {"a lone level is never compacted", 0, {1000000}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = pick_compaction(c.l0, c.levels, 4, 1024);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->level0, c.want->level0) << c.name;
    EXPECT_EQ(got->level, c.want->level) << c.name;
    EXPECT_EQ(got->bottom, c.want->bottom) << c.name;
  }
}

TEST(StorageCompactionPolicy, TriggerZeroNeverNamesAnEmptyJob) {
  EXPECT_FALSE(pick_compaction(0, std::vector<std::uint64_t>{}, 0, 1024));
  EXPECT_TRUE(pick_compaction(1, std::vector<std::uint64_t>{}, 0, 1024));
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
  const std::vector<SsTableRef> l0 = e->l0();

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
  for (const auto& t : l0) EXPECT_FALSE(exists(t->path()));
  EXPECT_FALSE(e->take_compact_job());

  e.reset();
  auto reopened = open();
  EXPECT_EQ(reopened->levels().size(), 1u);
  EXPECT_EQ(scan(*reopened), before);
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
  EXPECT_EQ(upper->second, 0u);
  EXPECT_EQ(upper->first->entry_count(), 3u);
  // At the bottom it is dropped and counted.
  auto bottom = Engine::build_compact(make_compact_job(*e, {e->l0()[0]}, true, false, now));
  ASSERT_TRUE(bottom) << bottom.error().to_string();
  EXPECT_EQ(bottom->second, 1u);
  auto rows = bottom->first->range(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(flushtest::s((*rows)[0].key), "b");
  EXPECT_EQ(flushtest::s((*rows)[1].key), "c");
}

TEST_F(StorageCompaction, JobWhoseInputWentAwayIsDiscarded) {
  auto e = open();
  four_level0_tables(*e);
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  auto built = Engine::build_compact(*job);
  ASSERT_TRUE(built);
  // Meanwhile a synchronous flush compacts the same tables.
  put(*e, "z", "z", Hlc{5000, 0});
  ASSERT_TRUE(e->flush());
  auto levels_before = e->levels();
  Pairs before = scan(*e);
  std::filesystem::path output = job->output;
  auto installed = e->install_compact(std::move(*job), built->first, built->second);
  ASSERT_TRUE(installed);
  EXPECT_FALSE(*installed);
  EXPECT_FALSE(exists(output));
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
  auto installed = e->install_compact(std::move(*job), built->first, built->second);
  ASSERT_FALSE(installed);
  // Reads use the output; the inputs stay on disk for the MANIFEST that still lists them.
  EXPECT_EQ(e->levels().size(), 1u);
  EXPECT_EQ(scan(*e), before);
  for (const auto& p : inputs) EXPECT_TRUE(exists(p));
  e.reset();
  EXPECT_EQ(scan(*open()), before);
}

TEST_F(StorageCompaction, FlushRewritesAnOverfullLastLevelAlone) {
  EngineOptions o = options();
  o.level_base_entries = 6;
  auto e = open(std::move(o));
  Pairs want;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      std::string key = "r" + std::to_string(round) + "k" + std::to_string(i);
      put(*e, key, "v", Hlc{std::uint64_t(100 + round * 10 + i), 0});
      want.emplace_back(key, "v");
      ASSERT_TRUE(e->freeze());
      ASSERT_TRUE(flush_one(*e));
    }
    std::uint64_t before = e->compactions();
    ASSERT_TRUE(e->flush());  // four level-0 tables: synchronous compaction
    EXPECT_TRUE(e->l0().empty());
    // The level-0 merge replaces level 1; above its limit, level 1 is the last level and is
    // merged again by itself. The tree never grows a second level this way.
    ASSERT_EQ(e->levels().size(), 1u);
    std::uint64_t merges = e->levels()[0]->entry_count() > 6 ? 2 : 1;
    EXPECT_EQ(e->compactions() - before, merges) << "round " << round;
  }
  EXPECT_EQ(e->levels()[0]->entry_count(), 12u);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(scan(*e), want);
  e.reset();
  EXPECT_EQ(scan(*open()), want);
}

TEST_F(StorageCompaction, OverfullLevelMergesWithTheNextAndDeeperLevelsMoveUp) {
  // Three levels as a MANIFEST may list them: level 1 above its limit of 4.
  auto table = [&](std::uint64_t n, const std::string& prefix, int count, std::uint64_t stamp) {
    std::filesystem::path path = dir_ / "sst" / table_file_name(n);
    std::vector<std::pair<Bytes, Bytes>> rows;
    for (int i = 0; i < count; ++i)
      rows.emplace_back(flushtest::b(prefix + std::to_string(i)), flushtest::b(prefix));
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
  auto l1 = table(3, "a", 6, 30), l2 = table(2, "b", 3, 20), l3 = table(1, "c", 2, 10);
  ASSERT_TRUE(write_manifest(*fs_, dir_, manifest_text({}, {l1, l2, l3})));
  EngineOptions o = options();
  o.level_base_entries = 4;
  auto e = open(std::move(o));
  ASSERT_EQ(e->levels().size(), 3u);
  Pairs before = scan(*e);
  auto job = e->take_compact_job();
  ASSERT_TRUE(job);
  ASSERT_EQ(job->inputs, (std::vector<SsTableRef>{e->levels()[0], e->levels()[1]}));
  EXPECT_EQ(job->inputs[0]->path(), l1);
  EXPECT_EQ(job->inputs[1]->path(), l2);
  EXPECT_FALSE(job->bottom);  // level 3 lies below
  run_job(*e, std::move(*job));
  ASSERT_EQ(e->levels().size(), 2u);
  EXPECT_EQ(e->levels()[0]->entry_count(), 9u);
  EXPECT_EQ(e->levels()[1]->path(), l3);
  EXPECT_EQ(scan(*e), before);
  // Level 1 (9 entries) is above its limit with level 2 the last: a bottom merge.
  job = e->take_compact_job();
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->bottom);
  run_job(*e, std::move(*job));
  EXPECT_EQ(e->levels().size(), 1u);
  EXPECT_FALSE(e->take_compact_job());
  EXPECT_EQ(scan(*e), before);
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
      o.level_base_entries = 4;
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
              ASSERT_TRUE(e->install_compact(std::move(*held), built->first, built->second));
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
