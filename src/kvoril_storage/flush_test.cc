#include "kvoril_storage/flush.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>

#include "kvoril_storage/flush_test_util.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine {
namespace {

using flushtest::b;
using flushtest::Pairs;

class StorageFlush : public flushtest::EngineJobs {};

TEST_F(StorageFlush, ThresholdOneFreezesEveryWriteAndTheFifthFlushesSynchronously) {
  for (std::uint64_t trigger : {100u, 4u}) {
    SCOPED_TRACE(trigger);
    dir_ = "/data/t" + std::to_string(trigger);
    EngineOptions o = options();
    o.flush_threshold_bytes = 1;
    o.l0_trigger = trigger;
    // Driven, as a server's engines are; with no driver the third write flushes already.
    o.write_pacing = std::make_shared<WritePacing>();
    const auto driver = o.write_pacing->attach_driver();
    auto e = open(std::move(o));
    for (int i = 0; i < 4; ++i) {
      put(*e, "k" + std::to_string(i), "v", Hlc{100 + std::uint64_t(i), 0});
      EXPECT_EQ(e->frozen().size(), std::size_t(i + 1));
      EXPECT_EQ(e->memtable().entry_count(), 0u);
    }
    EXPECT_TRUE(e->l0().empty());
    put(*e, "k4", "v", Hlc{104, 0});
    EXPECT_TRUE(e->frozen().empty());
    EXPECT_EQ(e->flushes(), 5u);
    if (trigger == 100) {
      EXPECT_EQ(e->l0().size(), 5u);
    } else {
      // Five level-0 tables reached the trigger: compacted into level 1 in the same call. They
      // hold one key each and overlap nothing, so they move there without a rewrite.
      EXPECT_TRUE(e->l0().empty());
      ASSERT_EQ(e->level_tables().size(), 1u);
      EXPECT_EQ(e->level_tables()[0].size(), 5u);
      EXPECT_EQ(e->compaction_bytes(), 0u);
    }
    Pairs want = {{"k0", "v"}, {"k1", "v"}, {"k2", "v"}, {"k3", "v"}, {"k4", "v"}};
    EXPECT_EQ(scan(*e), want);
    // Every record is in a table: no segment is left behind.
    EXPECT_TRUE(wal::list_segments(*fs_, dir_ / "wal.log").empty());
    e.reset();
    EXPECT_EQ(scan(*open()), want);
  }
}

TEST_F(StorageFlush, BuildWritesEachKeysNewestVersion) {
  auto e = open();
  put(*e, "K", "old", Hlc{5, 0});
  put(*e, "K", "new", Hlc{9, 0});
  put(*e, "L", "l", Hlc{3, 0});
  put(*e, "M", "m", Hlc{4, 0});
  del(*e, "M", Hlc{6, 0});
  ASSERT_TRUE(e->freeze());
  auto job = e->take_flush_job();
  ASSERT_TRUE(job);
  // One flush in flight per engine.
  EXPECT_FALSE(e->take_flush_job());
  auto table = Engine::build_flush(*job);
  ASSERT_TRUE(table) << table.error().to_string();
  auto rows = (*table)->range(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].key, b("K"));
  EXPECT_EQ((*rows)[0].stamp, (Hlc{9, 0}));
  EXPECT_EQ((*rows)[0].value, b("new"));
  EXPECT_EQ((*rows)[1].key, b("L"));
  EXPECT_EQ((*rows)[2].key, b("M"));
  EXPECT_FALSE((*rows)[2].value.has_value());
  EXPECT_EQ((*table)->entry_count(), 3u);
}

TEST_F(StorageFlush, OnlyTheOldestFrozenMemtableIsTakenInFreezeOrder) {
  auto e = open();
  put(*e, "a", "1", Hlc{1, 0});
  ASSERT_TRUE(e->freeze());
  put(*e, "a", "2", Hlc{2, 0});
  ASSERT_TRUE(e->freeze());
  auto first = e->take_flush_job();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->wal_seq, e->frozen()[0].wal_seq);
  EXPECT_FALSE(e->take_flush_job());
  auto table = Engine::build_flush(*first);
  ASSERT_TRUE(table);
  ASSERT_TRUE(e->install_flush(std::move(*first), *table));
  ASSERT_TRUE(flush_one(*e));
  EXPECT_EQ(e->l0().size(), 2u);
  EXPECT_EQ(scan(*e), (Pairs{{"a", "2"}}));
}

TEST_F(StorageFlush, FailedManifestAtInstallGivesTheMemtableBack) {
  auto e = open();
  put(*e, "a", "1", Hlc{1, 0});
  fs_->add_fault({.ops = posfile::op::kRename, .path_contains = "MANIFEST"});
  auto failed = e->flush();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_io());
  ASSERT_EQ(e->frozen().size(), 1u);
  EXPECT_FALSE(e->frozen()[0].taken);
  EXPECT_TRUE(e->l0().empty());
  EXPECT_EQ(e->flushes(), 0u);
  // Still readable from the frozen memtable, and its segment is still on disk.
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}}));
  EXPECT_TRUE(exists(segment(e->frozen()[0].wal_seq)));
  // The next flush retries it.
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(e->frozen().empty());
  EXPECT_EQ(e->l0().size(), 1u);
  e.reset();
  EXPECT_EQ(scan(*open()), (Pairs{{"a", "1"}}));
}

TEST_F(StorageFlush, WritesDoNotFreezeMoreWhileFlushesCannotInstall) {
  EngineOptions o = options();
  o.flush_threshold_bytes = 1;
  o.l0_trigger = 100;
  // A driver whose flushes cannot install either: the writers meet the stop.
  o.write_pacing = std::make_shared<WritePacing>();
  const auto driver = o.write_pacing->attach_driver();
  auto e = open(std::move(o));
  for (int i = 0; i < 4; ++i) put(*e, "k" + std::to_string(i), "v", Hlc{10 + std::uint64_t(i), 0});
  ASSERT_EQ(e->frozen().size(), 4u);
  fs_->add_fault({.ops = posfile::op::kRename, .sticky = true, .path_contains = "MANIFEST"});
  testing::internal::CaptureStderr();
  // The write that fills the memtable is logged and applied: it succeeds.
  put(*e, "k4", "v", Hlc{14, 0});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kvoril: flush of /data/tables/t1 failed: "), std::string::npos) << log;
  // The next one is refused before anything is applied.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refused = e->append_buffered(b("k5"), Hlc{15, 0}, b("v"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_io());
  }
  EXPECT_EQ(e->frozen().size(), 4u);
  for (const auto& f : e->frozen()) EXPECT_FALSE(f.taken);
  EXPECT_FALSE(e->get(b("k5")).value());
  fs_->clear_faults();
  put(*e, "k6", "v", Hlc{16, 0});
  // The waiting memtables and the one holding k4 are flushed; k6 filled a new one.
  EXPECT_EQ(e->l0().size(), 5u);
  EXPECT_EQ(e->frozen().size(), 1u);
  sync_all(*e);
  e.reset();
  Pairs want = {{"k0", "v"}, {"k1", "v"}, {"k2", "v"}, {"k3", "v"}, {"k4", "v"}, {"k6", "v"}};
  EXPECT_EQ(scan(*open()), want);
}

TEST_F(StorageFlush, FailedBuildIsAbandonedAndRetried) {
  auto e = open();
  put(*e, "a", "1", Hlc{1, 0});
  fs_->add_fault({.ops = posfile::op::kSyncAll | posfile::op::kSyncData,
                  .sticky = true,
                  .path_contains = ".sst"});
  auto failed = e->flush();
  fs_->clear_faults();
  ASSERT_FALSE(failed);
  ASSERT_EQ(e->frozen().size(), 1u);
  EXPECT_FALSE(e->frozen()[0].taken);
  // The reserved table file is gone.
  EXPECT_FALSE(exists(dir_ / "sst" / "00000000000000000000.sst"));
  ASSERT_TRUE(e->flush());
  EXPECT_EQ(e->l0().size(), 1u);
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}}));
}

TEST_F(StorageFlush, SegmentsAboveTheAppliedWatermarkStayUntilItCoversThem) {
  auto e = open();
  // Unset: a flush deletes its segments as soon as they are in a table.
  EXPECT_FALSE(e->applied_watermark());
  put(*e, "a", "1", Hlc{10, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_FALSE(exists(segment(1)));

  e->raise_applied_watermark(Hlc{50, 0});
  e->raise_applied_watermark(Hlc{40, 0});  // never lowered
  EXPECT_EQ(e->applied_watermark(), (Hlc{50, 0}));
  put(*e, "b", "2", Hlc{100, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(e->frozen().empty());
  EXPECT_TRUE(exists(segment(2)));
  // A replicated write stamped below the watermark lands in a later memtable: its flush must
  // not take the earlier, still uncovered segment with it.
  put(*e, "c", "3", Hlc{30, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(exists(segment(2)));
  EXPECT_TRUE(exists(segment(3)));

  // After a crash the kept segments replay into the memtable, flushed rows and all.
  e.reset();
  e = open();
  EXPECT_EQ(e->memtable().entry_count(), 2u);
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // Once the watermark covers them, the next flush deletes them all.
  e->raise_applied_watermark(Hlc{100, 0});
  put(*e, "d", "4", Hlc{90, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(wal::list_segments(*fs_, dir_ / "wal.log").empty());
  EXPECT_TRUE(e->held_segments().empty());
}

TEST_F(StorageFlush, EphemeralEnginesNeverFreezeOrFlush) {
  EngineOptions o = options();
  o.ephemeral = true;
  o.flush_threshold_bytes = 1;
  auto e = open(std::move(o));
  for (int i = 0; i < 10; ++i) put(*e, "k" + std::to_string(i), "v", Hlc{1 + std::uint64_t(i), 0});
  EXPECT_TRUE(e->frozen().empty());
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(e->l0().empty());
  EXPECT_EQ(e->memtable().entry_count(), 10u);
}

// An ephemeral engine keeps everything in its memtable, so what churn leaves behind is dropped
// there: a key inserted and deleted again and again holds memory only for its live rows, a
// tombstone within its grace stays, a moment taken before still reads what it saw, and rows only
// ever added are never rebuilt for nothing.
TEST_F(StorageFlush, EphemeralChurnKeepsOnlyWhatCanStillBeRead) {
  const std::string value(200, 'v');
  const std::uint64_t kRounds = 60000;  // about 18 MiB of versions and tombstones with deletes
  struct Case {
    const char* name;
    bool deletes;
    std::uint64_t grace_ms;
  } cases[] = {{"deletes, no grace", true, 0},
               {"deletes, tombstones within their grace", true, ~std::uint64_t{0}},
               {"inserts alone", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions o = options();
    o.ephemeral = true;
    auto e = open(std::move(o));
    e->set_tombstone_grace_ms(c.grace_ms);
    std::unique_ptr<Engine> moment;
    std::uint64_t largest = 0;
    std::set<std::string> kept;
    for (std::uint64_t i = 0; i < kRounds; ++i) {
      const std::string key = "conn-" + std::to_string(i);
      put(*e, key, value, Hlc{2 * i + 1, 0});
      // Every hundredth key stays; the others go at once, as a closing connection's row.
      if (c.deletes && i % 100 != 0) {
        del(*e, key, Hlc{2 * i + 2, 0});
      } else {
        kept.insert(key);
      }
      if (i == 1000) moment = e->snapshot();
      largest = std::max(largest, e->memtable().size());
    }
    Pairs live = scan(*e);
    ASSERT_EQ(live.size(), kept.size());
    for (const auto& [key, v] : live) {
      EXPECT_TRUE(kept.contains(key)) << key;
      EXPECT_EQ(v, value) << key;
    }
    auto gone = e->get_versioned(b("conn-7"));
    ASSERT_TRUE(gone);
    if (!c.deletes) {
      EXPECT_EQ(e->memory_rebuilds(), 0u);
      EXPECT_EQ(e->memtable().entry_count(), kRounds);
      continue;
    }
    EXPECT_GT(e->memory_rebuilds(), 0u);
    // Without the rebuilds: 2 * kRounds - kRounds / 100 entries, 18 MiB. With them, what came
    // since the last one, and a tombstone for every deleted key while the grace keeps them.
    EXPECT_LT(e->memtable().entry_count(), c.grace_ms == 0 ? kRounds / 2 : kRounds + kRounds / 10);
    EXPECT_EQ(gone->has_value(), c.grace_ms != 0);
    if (c.grace_ms == 0) EXPECT_LT(largest, 3 * Engine::kCompactInMemoryFrom);
    // The moment saw the keys up to 1000, the ones kept by then only.
    Pairs then = scan(*moment);
    EXPECT_EQ(then.size(), 11u);
    EXPECT_TRUE(std::any_of(then.begin(), then.end(),
                            [](const auto& p) { return p.first == "conn-1000"; }));
  }
}

TEST_F(StorageFlush, FlushWithNothingToDoDoesNothing) {
  auto e = open();
  ASSERT_TRUE(e->flush());
  EXPECT_EQ(e->next_wal_seq(), 1u);
  EXPECT_EQ(e->flushes(), 0u);
}

TEST_F(StorageFlush, ExpiredMemtableFreezesOncePerSweepInterval) {
  auto e = open();
  std::uint64_t now = now_wall_ms();
  e->set_ttl_ms(1000);
  put(*e, "fresh", "v", Hlc{now, 0});
  auto r = e->freeze_expired();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  put(*e, "old", "v", Hlc{now - 5000, 0});
  r = e->freeze_expired();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(e->frozen().size(), 1u);
  // A TTL sweep moves the sweep time: the next expired freeze waits a full interval.
  ASSERT_TRUE(e->flush());
  auto job = e->take_ttl_compact_job();
  ASSERT_TRUE(job);
  run_job(*e, std::move(*job));
  EXPECT_EQ(e->ttl_backoff(), 0u);  // "old" was expired and dropped
  put(*e, "old2", "v", Hlc{now - 5000, 0});
  r = e->freeze_expired();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // the sweep just ran
}

}  // namespace
}  // namespace kvoril_storage::engine

namespace kvoril_storage::engine {
namespace {

class StorageFlushCrash : public flushtest::EngineJobs {};

// Flushes, synchronous and background compactions and segment deletion, each followed by a
// crash once the log is synced: everything synced before the crash reads back after it.
TEST_F(StorageFlushCrash, InstalledJobsSurviveACrash) {
  EngineOptions o = options();
  o.flush_threshold_bytes = 1500;
  o.l0_trigger = 3;
  o.level_base_bytes = 600;
  o.target_table_bytes = 400;
  auto e = open(o);
  std::mt19937_64 rng(11);
  std::uint64_t clock = 1;
  std::uint64_t jobs = 0;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 40; ++i) {
      std::string key = "k" + std::to_string(rng() % 60);
      if (rng() % 4 == 0) {
        del(*e, key, Hlc{++clock, 0});
      } else {
        put(*e, key, "v" + std::to_string(clock), Hlc{++clock, 0});
      }
    }
    if (round % 3 == 1) {
      if (auto job = e->take_compact_job()) run_job(*e, std::move(*job));
    }
    if (round % 4 == 3) {
      ASSERT_TRUE(e->flush());
    }
    sync_all(*e);
    Pairs before = scan(*e);
    jobs += e->flushes() + e->compactions();
    fs_->crash();
    e.reset();
    e = open(o);
    ASSERT_EQ(scan(*e), before) << "round " << round;
  }
  EXPECT_GT(jobs, 12u);
}

}  // namespace
}  // namespace kvoril_storage::engine
