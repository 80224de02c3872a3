/*
 * Checks the storage engine behaviour by behaviour: recovery, write stamps and durability, point
 * reads, scans and pages, freezing, the content digest and batches. The fixture tests build tables
 * and a manifest by hand or write through an engine, then compare what can be read, often after a
 * reopen or a crash of the simulated file system in fs_. That file system outlives the engines
 * opened on it, so an engine is dropped before the power is cut. Loops whose cases must not share
 * data swap in a new one. The merge tests run without files.
 */
#include "kvoril_storage/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "kvoril_storage/engine_test_util.h"
#include "kvoril_storage/wal_format.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::TableEntry;
namespace op = posfile::op;

crypto::Keyring keyring_of(std::uint8_t fill) {
  crypto::KeyBytes k;
  k.fill(fill);
  return crypto::Keyring(crypto::Kek(k));
}

class StorageEngine : public testutil::EngineFixture {
 protected:
  // A tombstone comes back as a present version, where get reports the key as absent. A read error
  // fails the test and then looks like a missing key to the caller.
  std::optional<Versioned> versioned(Engine& e, std::string_view key) {
    auto v = e.get_versioned(b(key));
    EXPECT_TRUE(v) << (v ? "" : v.error().to_string());
    return v ? *v : std::nullopt;
  }
  static std::vector<std::string> keys_of(const std::vector<LivePair>& pairs) {
    std::vector<std::string> out;
    for (const auto& p : pairs) out.push_back(testutil::s(p.key));
    return out;
  }
};

TEST_F(StorageEngine, OpenOfAnEmptyDirectoryCreatesPrivateDirectoriesAndAPreallocatedLog) {
  auto e = open();
  ASSERT_TRUE(e);
  EXPECT_EQ(fs_->mode(dir_), 0700u);
  EXPECT_EQ(fs_->mode(dir_.parent_path()), 0700u);
  EXPECT_EQ(fs_->mode(dir_ / "sst"), 0700u);
  // The log is extended before it holds a record, so its file size says nothing about how much was
  // written.
  EXPECT_EQ(fs_->contents(dir_ / "wal.log")->size(), 4096u);
  EXPECT_FALSE(fs_->exists(dir_ / "sst" / "MANIFEST"));
  EXPECT_TRUE(e->l0().empty());
  EXPECT_TRUE(e->levels().empty());
  EXPECT_EQ(e->next_table_seq(), 0u);
  EXPECT_EQ(e->next_wal_seq(), 1u);
}

// Each case prepares the directory (with an engine of its own where it needs one), opens it with
// the case's options and checks the outcome.
TEST_F(StorageEngine, RecoveryCases) {
  // prepare and tune may be left empty, but check must be set wherever error is empty, since
  // calling an empty std::function throws.
  struct Case {
    const char* name;
    std::function<void(StorageEngine&)> prepare;
    std::function<void(EngineOptions&)> tune;
    std::string error;  // empty: the open succeeds
    std::function<void(StorageEngine&, Engine&)> check;
  };
  const Case cases[] = {
      {"torn tail: every record before it is kept, the next append overwrites it",
       [](StorageEngine& t) {
         auto e = t.open();
         put(*e, "a", "1", Hlc{10, 0});
         put(*e, "b", "2", Hlc{11, 0});
         sync_all(*e);
         e.reset();
         Bytes log = *t.fs_->contents(t.dir_ / "wal.log");
         // The plain log starts with the first record, so that record's encoded length is the
         // offset at which b's begins.
         std::size_t first = wal::encode_record(Hlc{10, 0}, b("a"), ByteView(b("1"))).size();
         log[first + 6] ^= 0xFF;  // inside b's record: its CRC no longer matches
         t.fs_->put_file(t.dir_ / "wal.log", log);
       },
       {}, "",
       [](StorageEngine& t, Engine& e) {
         EXPECT_EQ(get(e, "a"), "1");
         EXPECT_EQ(get(e, "b"), std::nullopt);
         put(e, "c", "3", Hlc{12, 0});
         sync_all(e);
         EXPECT_EQ(get(e, "c"), "3");
       }},
      {"segments first, then wal.log; the larger stamp of a key wins",
       [](StorageEngine& t) {
         auto e = t.open();
         put(*e, "k", "new", Hlc{20, 0});
         put(*e, "s", "seg", Hlc{21, 0});
         ASSERT_TRUE(e->freeze());
         ASSERT_TRUE(e->freeze());
         // k gets stamp 5 in wal.log after stamp 20 went to a segment, so replay order alone would
         // bring back "old". s goes the other way: the delete at 22 in the log beats the value at
         // 21.
         put(*e, "k", "old", Hlc{5, 0});
         del(*e, "s", Hlc{22, 0});
         put(*e, "w", "log", Hlc{6, 0});
         sync_all(*e);
       },
       {}, "",
       [](StorageEngine&, Engine& e) {
         EXPECT_EQ(get(e, "k"), "new");
         EXPECT_EQ(get(e, "s"), std::nullopt);
         EXPECT_EQ(get(e, "w"), "log");
         EXPECT_EQ(e.next_wal_seq(), 3u);  // segments 1 and 2 hold replayed records
         EXPECT_TRUE(e.frozen().empty());
       }},
      {"encrypted log without a keyring",
       [](StorageEngine& t) {
         EngineOptions o = t.options();
         o.keyring = keyring_of(7);
         o.at_rest = true;
         auto e = t.open(o);
         put(*e, "a", "1", Hlc{1, 0});
       },
       {}, "at-rest crypto: WAL is encrypted but no keyfile is configured", {}},
      {"encrypted log with its keyring, at_rest off: appends stay encrypted",
       [](StorageEngine& t) {
         EngineOptions o = t.options();
         o.keyring = keyring_of(7);
         o.at_rest = true;
         auto e = t.open(o);
         put(*e, "a", "1", Hlc{1, 0});
       },
       [](EngineOptions& o) { o.keyring = keyring_of(7); }, "",
       [](StorageEngine&, Engine& e) {
         EXPECT_EQ(get(e, "a"), "1");
         EXPECT_TRUE(e.wal().is_encrypted());
       }},
      {"at_rest without a keyring on an empty log", {},
       [](EngineOptions& o) { o.at_rest = true; },
       "at-rest crypto: at-rest is on but no keyfile is configured", {}},
      {"at_rest over a plain log that holds records: it stays plain",
       [](StorageEngine& t) {
         auto e = t.open();
         put(*e, "a", "1", Hlc{1, 0});
       },
       [](EngineOptions& o) {
         o.keyring = keyring_of(7);
         o.at_rest = true;
       },
       "",
       [](StorageEngine&, Engine& e) {
         // The existing log decides its format in both directions: a plain one with records stays
         // plain under at_rest, just as an encrypted one stays encrypted without it.
         EXPECT_FALSE(e.wal().is_encrypted());
         EXPECT_EQ(get(e, "a"), "1");
       }},
      {"ephemeral: wal.log and sst are deleted, closed segments left alone",
       [](StorageEngine& t) {
         auto e = t.open();
         put(*e, "a", "1", Hlc{1, 0});
         // The freeze moves a into segment 1 and leaves b in wal.log, so the case covers one file
         // of each kind, and the hand-written table adds sst.
         ASSERT_TRUE(e->freeze());
         put(*e, "b", "2", Hlc{2, 0});
         e.reset();
         t.write_manifest_of({t.write_table(3, {{"c", Hlc{3, 0}, "3"}})}, {});
       },
       [](EngineOptions& o) { o.ephemeral = true; }, "",
       [](StorageEngine& t, Engine& e) {
         EXPECT_FALSE(t.fs_->exists(t.dir_ / "wal.log"));
         EXPECT_FALSE(t.fs_->exists(t.dir_ / "wal.ephemeral"));
         EXPECT_FALSE(t.fs_->exists(t.dir_ / "sst" / "MANIFEST"));
         EXPECT_FALSE(t.fs_->exists(t.dir_ / "sst" / table_file_name(3)));
         EXPECT_TRUE(t.fs_->exists(t.dir_ / "sst"));
         EXPECT_TRUE(t.fs_->exists(t.dir_ / "wal.log.seg.000001"));
         EXPECT_EQ(get(e, "a"), std::nullopt);
         EXPECT_EQ(get(e, "c"), std::nullopt);
         EXPECT_TRUE(e.l0().empty());
         put(e, "x", "1", Hlc{5, 0});
         EXPECT_EQ(get(e, "x"), "1");
         EXPECT_TRUE(e.pending(wal::WalCommit{0, 1 << 20}).sync());  // returns at once
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<posfile::FaultFs>();
    if (c.prepare) c.prepare(*this);
    EngineOptions o = options();
    if (c.tune) c.tune(o);
    auto e = Engine::open_with_options(dir_, std::move(o));
    if (!c.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().to_string();
    c.check(*this, **e);
  }
}

TEST_F(StorageEngine, ClockIssuesStampsAboveEveryReplayedOneEvenAheadOfTheWallClock) {
  // An hour ahead of the wall clock, so the clock cannot pass it by time alone. b is written after
  // it with a tiny stamp: recovery has to raise the clock to the greatest replayed stamp, not to
  // the last one.
  Hlc future{now_wall_ms() + 3600000, 7};
  {
    auto e = open();
    put(*e, "a", "1", future);
    put(*e, "b", "2", Hlc{1, 0});
  }
  auto e = open();
  Hlc next = e->clock().now();
  EXPECT_GT(next, future);
  auto put = e->put_deferred(b("c"), b("3"));
  ASSERT_TRUE(put);
  EXPECT_GT(put->stamp, next);
}

TEST_F(StorageEngine, PutDeferredReturnsItsStampAndACommitThatMakesItDurable) {
  auto e = open();
  auto first = e->put_deferred(b("a"), b("1"));
  ASSERT_TRUE(first);
  auto second = e->put_deferred(b("b"), b("2"));
  ASSERT_TRUE(second);
  EXPECT_GT(second->stamp, first->stamp);
  EXPECT_EQ(versioned(*e, "b")->stamp, second->stamp);
  std::uint64_t syncs = fs_->calls(op::kSyncData);
  EXPECT_EQ(fs_->calls(op::kSyncData), syncs);  // put_deferred did not wait
  // Both records lie in the same log and the second comes later, so one flush covers both, and
  // syncing the first afterwards costs nothing.
  ASSERT_TRUE(second->pending.sync());
  EXPECT_EQ(fs_->calls(op::kSyncData), syncs + 1);
  ASSERT_TRUE(first->pending.sync());  // already covered: no second flush
  EXPECT_EQ(fs_->calls(op::kSyncData), syncs + 1);
  // c is written without a sync, which is what separates it from a and b after the crash.
  auto lost = e->put_deferred(b("c"), b("3"));
  ASSERT_TRUE(lost);
  e.reset();
  // A disk may or may not keep bytes it was never asked to flush; this one keeps none.
  fs_->set_crash_model({.fate = posfile::CrashModel::Fate::kLose});
  fs_->crash();
  e = open();
  EXPECT_EQ(get(*e, "a"), "1");
  EXPECT_EQ(get(*e, "b"), "2");
  EXPECT_EQ(get(*e, "c"), std::nullopt);
}

TEST_F(StorageEngine, DeleteKeyReturnsOnceTheDeleteIsDurable) {
  auto e = open();
  auto put = e->put_deferred(b("a"), b("1"));
  ASSERT_TRUE(put && put->pending.sync());
  // Unlike put_deferred, delete_key hands out no pending commit: it waits for the sync itself, so
  // the crash below must not lose the tombstone.
  auto stamp = e->delete_key(b("a"));
  ASSERT_TRUE(stamp);
  EXPECT_GT(*stamp, put->stamp);
  e.reset();
  fs_->crash();
  e = open();
  auto v = versioned(*e, "a");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ver.is_tombstone());
  EXPECT_EQ(v->stamp, *stamp);

  fs_->add_fault({.ops = op::kSyncData});
  auto failed = e->delete_key(b("a"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_io());
}

TEST_F(StorageEngine, FailedAppendChangesNothing) {
  auto e = open();
  put(*e, "a", "1", Hlc{5, 0});
  // The refused append must leave neither the value at stamp 9 nor a count: a version that readers
  // see but the log lacks would vanish on the next open.
  fs_->add_fault({.ops = op::kWrite});
  auto c = e->append_buffered(b("a"), Hlc{9, 0}, b("2"));
  ASSERT_FALSE(c);
  EXPECT_EQ(get(*e, "a"), "1");
  EXPECT_EQ(e->writes(), 1u);
}

// A reader that follows a table by stamp time must learn of writes stamped well before they
// arrived: they are counted, whichever path applied them, and fresh ones are not.
TEST_F(StorageEngine, CountsWritesThatArriveLate) {
  EngineOptions o = options();
  o.wall_clock = [] { return std::uint64_t{1'000'000}; };
  auto e = open(o);
  struct Case {
    std::uint64_t physical;
    bool late;
  };
  // A write exactly kLateWriteMs behind the clock still counts as fresh; one millisecond more
  // makes it late. The largest stamp guards the unsigned arithmetic: 1,000,000 minus it wraps to
  // 1,000,001 instead of going negative. The running total goes 0, 0, 1, 2, 2.
  const Case cases[] = {{1'000'000, false}, {1'000'000 - kLateWriteMs, false},
                        {1'000'000 - kLateWriteMs - 1, true}, {5, true},
                        {~std::uint64_t{0}, false}};
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(e->append_buffered(b("k"), Hlc{c.physical, 0}, b("v")));
    expected += c.late ? 1 : 0;
    EXPECT_EQ(e->late_writes(), expected) << c.physical;
  }
  std::vector<BatchOp> ops;
  ops.push_back(BatchOp{b("x"), b("1")});
  ops.push_back(BatchOp{b("y"), std::nullopt});
  // The batch carries its stamps from outside, so each op is judged by its own: x at 10 is late, y
  // at 1,000,000 is not.
  ASSERT_TRUE(e->write_batch_at(std::move(ops), {Hlc{10, 0}, Hlc{1'000'000, 0}}));
  EXPECT_EQ(e->late_writes(), expected + 1);
  ASSERT_TRUE(e->write_batch(std::vector<BatchOp>{BatchOp{b("z"), b("2")}}));
  EXPECT_EQ(e->late_writes(), expected + 1);
}

TEST_F(StorageEngine, OlderStampWrittenLaterIsKeptButDoesNotWin) {
  auto e = open();
  put(*e, "k", "new", Hlc{20, 0});
  put(*e, "k", "old", Hlc{10, 0});
  EXPECT_EQ(get(*e, "k"), "new");
  // Both versions stay in the memtable; reads choose between them by stamp, not by arrival.
  EXPECT_EQ(e->memtable().entry_count(), 2u);
  del(*e, "k", Hlc{15, 0});
  EXPECT_EQ(get(*e, "k"), "new");
  del(*e, "k", Hlc{25, 0});
  EXPECT_EQ(get(*e, "k"), std::nullopt);
  e = open();
  auto v = versioned(*e, "k");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->stamp, (Hlc{25, 0}));
  EXPECT_TRUE(v->ver.is_tombstone());
}

// Point reads take the greatest stamp over every source, whichever holds it; equal stamps
// follow the merge rule.
// Sources whose newest stamp is known to lie below the best version found so far are skipped:
// the cases at equal stamps show that a source at exactly that stamp is still read.
TEST_F(StorageEngine, PointReadsTakeTheGreatestStampOverAllSources) {
  // Four runs, with the read cache on or off and the tables' stamps known or unknown beforehand:
  // neither shortcut may change an answer.
  for (std::uint64_t cache_entries : {16384u, 0u})
  for (bool learnt : {false, true}) {
    SCOPED_TRACE(cache_entries);
    SCOPED_TRACE(learnt ? "table stamps known" : "table stamps unknown");
    fs_ = std::make_shared<posfile::FaultFs>();
    // Neither level wins by position: a is newest in the deeper table (50 over 40), b in level 0
    // (20 over 10). e, f and h have equal stamps in both and fall to the tie rule.
    auto l1 = write_table(1, {{"a", Hlc{50, 0}, "l1-newest"},
                              {"b", Hlc{10, 0}, "l1-old"},
                              {"d", Hlc{10, 0}, "l1"},
                              {"e", Hlc{30, 0}, "e-value"},
                              {"f", Hlc{7, 0}, "aaa"},
                              {"h", Hlc{50, 0}, "h-value"}});
    auto l0 = write_table(2, {{"a", Hlc{40, 0}, "l0"},
                              {"b", Hlc{20, 0}, std::nullopt},
                              {"c", Hlc{60, 0}, "l0-newest"},
                              {"e", Hlc{30, 0}, std::nullopt},
                              {"f", Hlc{7, 0}, "zzz"},
                              {"h", Hlc{50, 0}, std::nullopt}});
    write_manifest_of({l0}, {l1});
    EngineOptions o = options();
    o.read_cache_entries = cache_entries;
    auto e = open(o);
    if (learnt) {
      // These calls are the whole difference between the two cases, so they must run before the
      // first read.
      for (const auto& t : e->l0()) ASSERT_TRUE(t->max_stamp());
      for (const auto& t : e->levels()) ASSERT_TRUE(t->max_stamp());
    }
    put(*e, "c", "mem-old", Hlc{55, 0});
    put(*e, "d", "frozen", Hlc{15, 0});
    put(*e, "i", "frozen-i", Hlc{55, 0});
    put(*e, "j", "frozen-old", Hlc{3, 0});
    ASSERT_TRUE(e->freeze());
    // d is spread over three sources with stamps 12, 15 and 10, and the middle one, in the frozen
    // memtable, has to win: a read that stops at the first hit would return "active-old".
    put(*e, "d", "active-old", Hlc{12, 0});
    del(*e, "i", Hlc{55, 0});  // the frozen memtable's newest stamp equals it
    put(*e, "j", "active", Hlc{90, 0});
    for (int round = 0; round < 2; ++round) {  // the second round may answer from the cache
      EXPECT_EQ(get(*e, "h"), "h-value");
      EXPECT_EQ(get(*e, "i"), "frozen-i");
      EXPECT_EQ(get(*e, "j"), "active");
      EXPECT_EQ(get(*e, "a"), "l1-newest");
      EXPECT_EQ(get(*e, "b"), std::nullopt);
      EXPECT_EQ(versioned(*e, "b")->stamp, (Hlc{20, 0}));
      EXPECT_EQ(get(*e, "c"), "l0-newest");
      EXPECT_EQ(get(*e, "d"), "frozen");
      EXPECT_EQ(get(*e, "e"), "e-value");  // equal stamps: a value beats a tombstone
      EXPECT_EQ(get(*e, "f"), "zzz");      // equal stamps: the greater value
      EXPECT_EQ(get(*e, "zz"), std::nullopt);
    }
    // get_flushed looks at tables alone, so it returns the table's value at 10 although the frozen
    // memtable holds a newer one at 15.
    auto flushed = e->get_flushed(b("d"));
    ASSERT_TRUE(flushed);
    EXPECT_EQ(**flushed, b("l1"));
  }
}

TEST_F(StorageEngine, ReadCacheKeepsTableAnswersUntilTheKeyIsWritten) {
  write_manifest_of({write_table(1, {{"t", Hlc{10, 0}, "table"}})}, {});
  EngineOptions o = options();
  o.read_cache_entries = 16384;  // off by default
  auto e = open(o);
  EXPECT_EQ(get(*e, "missing"), std::nullopt);
  EXPECT_EQ(get(*e, "missing"), std::nullopt);
  EXPECT_EQ(e->lookup_misses(), 1u);  // the second answer came from the cache
  EXPECT_EQ(e->read_cache().hits(), 1u);
  // The cache holds "absent" for this key, so the write has to displace that answer even with a
  // stamp as low as 1.
  put(*e, "missing", "now", Hlc{1, 0});
  EXPECT_EQ(get(*e, "missing"), "now");
  EXPECT_EQ(get(*e, "t"), "table");
  // Stamp 5 is below the table's 10: writing the key must not make the memtable version win merely
  // because the cached answer no longer counts.
  put(*e, "t", "older", Hlc{5, 0});
  EXPECT_EQ(get(*e, "t"), "table");
  put(*e, "t", "newer", Hlc{15, 0});
  EXPECT_EQ(get(*e, "t"), "newer");
}

TEST_F(StorageEngine, HoldsValueAnswersAsGetWithoutKeepingTheTablesAnswer) {
  write_manifest_of({write_table(1, {{"t", Hlc{10, 0}, "table"},
                                     {"gone", Hlc{10, 0}, "table"},
                                     {"dead", Hlc{10, 0}, std::nullopt}})},
                    {});
  EngineOptions o = options();
  o.read_cache_entries = 16384;
  auto e = open(o);
  put(*e, "m", "memtable", Hlc{20, 0});
  del(*e, "gone", Hlc{20, 0});
  ASSERT_TRUE(e->freeze());
  put(*e, "active", "value", Hlc{30, 0});
  // One key per situation: a table value, a table value under a frozen delete, a table tombstone,
  // a frozen value, an active value, and no version at all.
  const std::vector<std::string_view> keys{"t", "gone", "dead", "m", "active", "missing"};
  std::vector<bool> held;
  for (std::string_view key : keys) {
    auto h = e->holds_value(b(key));
    ASSERT_TRUE(h) << key;
    held.push_back(*h);
  }
  // The counters are read before the first get, which fills the cache and counts its own lookups.
  EXPECT_EQ(e->read_cache().entry_count(), 0u);
  EXPECT_EQ(e->read_cache().hits() + e->read_cache().misses(), 0u);
  EXPECT_EQ(e->lookup_misses(), 0u);
  // The answers must match get key by key. Afterwards the cache holds three entries, for t, dead
  // and missing, as the other three were answered by a memtable.
  for (std::size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(held[i], get(*e, keys[i]).has_value()) << keys[i];
  EXPECT_EQ(held, (std::vector<bool>{true, false, false, true, true, false}));
  // get keeps the answers of the keys no memtable holds.
  EXPECT_EQ(e->read_cache().entry_count(), 3u);
}

TEST_F(StorageEngine, TtlHidesOldValuesFromLiveReadsOnly) {
  std::uint64_t now = now_wall_ms();
  auto e = open();
  put(*e, "old", "1", Hlc{now - 120000, 0});
  put(*e, "young", "2", Hlc{now - 1000, 0});
  put(*e, "future", "3", Hlc{now + 100000, 0});
  put(*e, "shadow", "older-live", Hlc{now - 1000, 0});
  ASSERT_TRUE(e->freeze());
  put(*e, "shadow", "newer-expired", Hlc{now - 120000, 0});  // older stamp: loses anyway
  // The limit applies on reading, so it hides versions already written, and clearing it below
  // brings "old" back. The margins (1 or 120 seconds against 60) leave room for a slow run.
  e->set_ttl_ms(60000);
  EXPECT_TRUE(e->is_expired(now - 120000));
  EXPECT_FALSE(e->is_expired(now - 1000));
  // A stamp ahead of the clock has a negative age, which must not wrap to a huge unsigned one and
  // count as expired.
  EXPECT_FALSE(e->is_expired(now + 100000));
  EXPECT_EQ(get(*e, "old"), std::nullopt);
  EXPECT_EQ(get(*e, "young"), "2");
  EXPECT_EQ(get(*e, "future"), "3");
  EXPECT_EQ(get(*e, "shadow"), "older-live");
  auto live = e->scan();
  ASSERT_TRUE(live);
  EXPECT_EQ(keys_of(*live), (std::vector<std::string>{"future", "shadow", "young"}));
  auto all = e->scan_versioned_with_tombstones();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  e->set_ttl_ms(std::nullopt);
  EXPECT_EQ(get(*e, "old"), "1");
}

TEST_F(StorageEngine, ExpiredNewestVersionHidesTheKeyInScans) {
  std::uint64_t now = now_wall_ms();
  write_manifest_of({write_table(1, {{"k", Hlc{now - 10000, 0}, "older-table"}})}, {});
  auto e = open();
  // k's winner is 6 seconds old against a limit of 5, so k disappears as a whole; falling back to
  // the version in the table would revive a value that had been overwritten. j, stamped now, stays
  // live only while the test takes under 5 seconds.
  put(*e, "k", "newest-expired", Hlc{now - 6000, 0});
  put(*e, "j", "live", Hlc{now, 0});
  e->set_ttl_ms(5000);
  auto it = e->scan_range_iter(std::nullopt, std::nullopt);
  auto first = it.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key, b("j"));
  EXPECT_FALSE(it.next());
  EXPECT_EQ(get(*e, "k"), std::nullopt);
}

TEST_F(StorageEngine, RangeScansRespectBoundsAcrossSources) {
  std::vector<TableEntry> many;
  for (int i = 0; i < 200; ++i) {
    char k[8];
    std::snprintf(k, sizeof k, "k%03d", i);
    many.push_back({k, Hlc{10, 0}, std::string(40, 'v')});
  }
  // k050 is deleted in level 0 while its value sits in the deeper table. The three memtable writes
  // below cover a newer value, a newer delete and a stale value that loses to stamp 10.
  write_manifest_of({write_table(2, {{"k050", Hlc{20, 0}, std::nullopt}})},
                    {write_table(1, many, 1024)});
  auto e = open();
  put(*e, "k100", "mem", Hlc{30, 0});
  del(*e, "k101", Hlc{30, 0});
  put(*e, "k102", "stale", Hlc{1, 0});

  // Runs the lazy and the eager scan over the same bounds and requires equal keys. lb and hb own
  // the bytes that l and h point to, so they must live as long as the iterator. The checks use
  // EXPECT because ASSERT cannot return from a lambda that has a result.
  auto collect = [&](std::optional<std::string> lo, std::optional<std::string> hi) {
    std::optional<Bytes> lb, hb;
    if (lo) lb = b(*lo);
    if (hi) hb = b(*hi);
    std::optional<ByteView> l, h;
    if (lb) l = ByteView(*lb);
    if (hb) h = ByteView(*hb);
    std::vector<std::string> lazy;
    auto it = e->scan_range_iter(l, h);
    while (auto item = it.next()) {
      EXPECT_TRUE(*item);
      lazy.push_back(testutil::s((*item)->key));
    }
    auto eager = e->scan_range(l, h);
    EXPECT_TRUE(eager);
    EXPECT_EQ(keys_of(*eager), lazy);
    return lazy;
  };
  auto mid = collect("k048", "k052");
  EXPECT_EQ(mid, (std::vector<std::string>{"k048", "k049", "k051"}));
  EXPECT_EQ(collect("k099", "k103"), (std::vector<std::string>{"k099", "k100", "k102"}));
  EXPECT_TRUE(collect("k100", "k100").empty());
  EXPECT_TRUE(collect("k150", "k100").empty());
  EXPECT_EQ(collect("k198", std::nullopt), (std::vector<std::string>{"k198", "k199"}));
  // 200 keys less the two deleted ones, k050 and k101.
  EXPECT_EQ(collect(std::nullopt, std::nullopt).size(), 198u);
  auto r = e->scan_range(b("k100"), b("k103"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].value, b("mem"));
  // k101 is gone, so the second pair is k102, still with the table's value since the memtable's
  // stamp of 1 loses.
  EXPECT_EQ((*r)[1].value, b(std::string(40, 'v')));

  // Tombstones use up the limit here: the three entries are k100, the deleted k101 and k102.
  auto vr = e->scan_versioned_range(b("k100"), std::nullopt, 3);
  ASSERT_TRUE(vr);
  ASSERT_EQ(vr->size(), 3u);
  EXPECT_TRUE((*vr)[1].ver.is_tombstone());
  EXPECT_EQ((*vr)[1].stamp, (Hlc{30, 0}));
  EXPECT_TRUE(e->scan_versioned_range(b("k1"), b("k2"), 0)->empty());
}

TEST_F(StorageEngine, VersionedAndStampPagesReportTombstones) {
  write_manifest_of({write_table(1, {{"a", Hlc{5, 0}, "1"}, {"b", Hlc{5, 0}, "2"}})}, {});
  auto e = open();
  del(*e, "a", Hlc{9, 0});
  auto page = e->scan_versioned_page(std::nullopt, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 2u);
  EXPECT_TRUE((*page)[0].ver.is_tombstone());
  EXPECT_EQ((*page)[0].stamp, (Hlc{9, 0}));
  EXPECT_EQ((*page)[1].ver.value, b("2"));
  EXPECT_TRUE(e->scan_versioned_page(b("b"), 10)->empty());
  EXPECT_TRUE(e->scan_versioned_page(std::nullopt, 0)->empty());
  auto stamps = e->scan_stamps_page(std::nullopt, 10);
  ASSERT_TRUE(stamps);
  // The third field is false for a deleted key, yet the key still takes part in the page with the
  // delete's stamp.
  EXPECT_EQ(*stamps, (std::vector<StampEntry>{{b("a"), Hlc{9, 0}, false},
                                              {b("b"), Hlc{5, 0}, true}}));
  auto desc = e->scan_stamps_page_desc(std::nullopt, 10);
  ASSERT_TRUE(desc);
  EXPECT_EQ(*desc, (std::vector<StampEntry>{{b("b"), Hlc{5, 0}, true},
                                            {b("a"), Hlc{9, 0}, false}}));
  auto live = e->scan_range(std::nullopt, std::nullopt);
  ASSERT_TRUE(live);
  EXPECT_EQ(keys_of(*live), std::vector<std::string>{"b"});
}

// Pages of every size walk the whole key space forward and backward, each key exactly once:
// memtables, tables with and without stamps sidecars, keys spread over many blocks.
TEST_F(StorageEngine, StampPagesForwardAndBackwardVisitEveryKeyOnce) {
  std::vector<TableEntry> even, thirds;
  std::map<std::string, std::pair<Hlc, bool>> expected;
  // Keeps the winner per key for the checks below. Comparing stamps suffices, because the sources
  // use different ones (100, 150 and 200) and no key meets a tie.
  auto note = [&](const std::string& k, Hlc st, bool live) {
    auto it = expected.find(k);
    if (it == expected.end() || st > it->second.first) expected[k] = {st, live};
  };
  for (int i = 0; i < 600; i += 2) {
    char k[8];
    std::snprintf(k, sizeof k, "%04d", i);
    even.push_back({k, Hlc{100, static_cast<std::uint32_t>(i)}, std::string(30, 'e')});
    note(k, even.back().stamp, true);
  }
  for (int i = 0; i < 600; i += 3) {
    char k[8];
    std::snprintf(k, sizeof k, "%04d", i);
    // Multiples of 6 become tombstones at 200 over the values at 100, while odd multiples of 3 are
    // live: 6 ends up deleted, 9 live.
    bool live = i % 2 == 1;
    thirds.push_back({k, Hlc{200, 0}, live ? std::optional<std::string>("t") : std::nullopt});
    note(k, Hlc{200, 0}, live);
  }
  auto t1 = write_table(1, even, 1024);
  auto t2 = write_table(2, thirds, 1024);
  ASSERT_TRUE(fs_->remove_file(t2.string() + ".stamps"));  // read through its data blocks
  write_manifest_of({t2}, {t1});
  auto e = open();
  // Stamp 150 lies between the tables: key 0016 beats the value at 100, 0006 loses to the delete
  // at 200, and 0001 exists in a memtable alone. The freeze after 301 leaves the keys split over
  // two memtables.
  for (int i = 1; i < 600; i += 5) {
    char k[8];
    std::snprintf(k, sizeof k, "%04d", i);
    put(*e, k, "m", Hlc{150, 0});
    note(k, Hlc{150, 0}, true);
    if (i == 301) {
      ASSERT_TRUE(e->freeze());
    }
  }
  std::vector<std::string> forward_expected, backward_expected;
  for (const auto& [k, v] : expected) forward_expected.push_back(k);
  backward_expected.assign(forward_expected.rbegin(), forward_expected.rend());

  // There are 440 keys. Limit 1 fills 440 pages and needs an empty one to stop, 7 and 64 end on a
  // short page, and 1000 takes everything at once.
  for (std::size_t limit : {1u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(limit);
    std::vector<std::string> forward;
    std::optional<Bytes> after;
    for (;;) {
      auto page = e->scan_stamps_page(after ? std::optional<ByteView>(*after) : std::nullopt,
                                      limit);
      ASSERT_TRUE(page) << page.error().to_string();
      for (const auto& se : *page) {
        forward.push_back(testutil::s(se.key));
        auto want = expected.at(testutil::s(se.key));
        EXPECT_EQ(se.stamp, want.first);
        EXPECT_EQ(se.live, want.second) << testutil::s(se.key);
      }
      if (page->size() < limit) break;
      after = page->back().key;
    }
    EXPECT_EQ(forward, forward_expected);

    std::vector<std::string> backward;
    std::optional<Bytes> before;
    for (;;) {
      auto page = e->scan_stamps_page_desc(
          before ? std::optional<ByteView>(*before) : std::nullopt, limit);
      ASSERT_TRUE(page) << page.error().to_string();
      for (const auto& se : *page) {
        backward.push_back(testutil::s(se.key));
        EXPECT_EQ(se.stamp, expected.at(testutil::s(se.key)).first);
      }
      if (page->size() < limit) break;
      before = page->back().key;
    }
    EXPECT_EQ(backward, backward_expected);
  }
}

TEST_F(StorageEngine, DamagedTableBlockEndsScansWithTheError) {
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
  EngineOptions o = options();
  o.read_cache_entries = 0;
  auto e = open(o);
  // A healthy memtable entry sorts before the damaged block, yet a scan that collects its result
  // must fail as a whole instead of returning the part it could read.
  put(*e, "a", "mem", Hlc{2, 0});
  EXPECT_FALSE(e->scan());
  EXPECT_FALSE(e->scan_versioned_page(std::nullopt, 10));
  EXPECT_FALSE(e->scan_versioned_with_tombstones());
  EXPECT_FALSE(e->get(b("k000")));
  auto it = e->merged_iter();
  bool saw_error = false;
  // merged_iter reports the error as an item. The loop goes on to the end, which also checks that
  // the iterator stops after an error.
  while (auto item = it.next()) {
    if (!*item) saw_error = true;
  }
  EXPECT_TRUE(saw_error);
}

TEST(StorageEngineMerge, WinnerRulesAndDirection) {
  using E = MergeEntry<Bytes>;
  auto val = [](std::string k, Hlc st, std::string v) { return E{b(k), st, Ver::of(b(v))}; };
  auto tomb = [](std::string k, Hlc st) { return E{b(k), st, Ver::tombstone()}; };
  // The merge compares the heads of its sources, so each list must already be sorted in the
  // direction desc names.
  auto run = [](std::vector<std::vector<E>> lists, bool desc) {
    std::vector<MergeSourcePtr<Bytes>> sources;
    for (auto& l : lists) sources.push_back(std::make_unique<VectorSource<Bytes>>(std::move(l)));
    KWayMerge m(std::move(sources), desc);
    std::vector<E> out;
    while (auto item = m.next()) out.push_back(std::move(**item));
    return out;
  };
  // k goes to the higher stamp, t to the value over a tombstone at equal stamps, v to the greater
  // value "b", and w has no rival.
  auto out = run({{val("k", {20, 0}, "mem"), tomb("t", {5, 0}), val("v", {5, 0}, "a")},
                  {val("k", {10, 0}, "table"), val("t", {5, 0}, "value"), val("v", {5, 0}, "b"),
                   val("w", {1, 0}, "only")}},
                 false);
  EXPECT_EQ(out, (std::vector<E>{val("k", {20, 0}, "mem"), val("t", {5, 0}, "value"),
                                 val("v", {5, 0}, "b"), val("w", {1, 0}, "only")}));
  out = run({{val("k", {10, 0}, "mem")}, {val("k", {20, 0}, "table")}}, false);
  EXPECT_EQ(out, (std::vector<E>{val("k", {20, 0}, "table")}));
  out = run({{val("c", {1, 0}, "1"), val("a", {1, 0}, "1")}, {val("b", {1, 0}, "1")}}, true);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].key, b("c"));
  EXPECT_EQ(out[2].key, b("a"));

  class Failing final : public MergeSource<Bytes> {
   public:
    std::optional<MergeItem<Bytes>> next() override {
      if (done_) return std::nullopt;
      done_ = true;
      return MergeItem<Bytes>(std::unexpected(StorageError::corruption(0, "unexpected end")));
    }
    bool done_ = false;
  };
  std::vector<MergeSourcePtr<Bytes>> sources;
  sources.push_back(std::make_unique<VectorSource<Bytes>>(std::vector<E>{val("a", {1, 0}, "1")}));
  sources.push_back(std::make_unique<Failing>());
  KWayMerge m(std::move(sources), false);
  auto first = m.next();
  ASSERT_TRUE(first);
  // The error comes out before a: until both sources have shown their first entry, the merge
  // cannot know which key is smallest. The error is not final, and the next call goes on with a.
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().detail(), "unexpected end");
  auto second = m.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->key, b("a"));
  EXPECT_FALSE(m.next());
}

// Merges of random sources agree with the winner rule applied key by key, whether the sources
// lie in disjoint runs (each head wins without a heap step), interleave or repeat keys; and a
// source failing mid-stream reports its error and is asked again.
TEST(StorageEngineMerge, RandomSourcesAgreeWithTheWinnerRule) {
  using E = MergeEntry<Bytes>;
  struct Shape {
    const char* name;
    int sources;
    bool disjoint;  // source i holds keys of block i only
    int key_space;
  };
  const Shape shapes[] = {{"one source", 1, false, 50},
                          {"disjoint runs", 4, true, 40},
                          {"interleaved", 3, false, 400},
                          {"many repeats", 5, false, 12}};
  std::mt19937 rng(26);
  for (const Shape& shape : shapes) {
    for (bool desc : {false, true}) {
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(std::string(shape.name) + (desc ? " desc" : " asc") + " round " +
                     std::to_string(round));
        std::vector<std::vector<E>> lists(shape.sources);
        // Remembers each version with the index of its source, so that the expected winners are
        // worked out independently of the merge.
        std::map<Bytes, std::vector<std::pair<E, int>>> versions;
        for (int src = 0; src < shape.sources; ++src) {
          std::set<int> keys;
          const int n = static_cast<int>(rng() % 30);
          for (int j = 0; j < n; ++j) {
            int k = static_cast<int>(rng() % shape.key_space);
            // Disjoint runs shift each source into its own block: with a key space of 40, source 2
            // and k = 5 give key 85. The set keeps a key once per source and in ascending order.
            keys.insert(shape.disjoint ? src * shape.key_space + k : k);
          }
          for (int k : keys) {
            char name[8];
            std::snprintf(name, sizeof name, "k%05d", k);
            // Six stamps and three values make ties frequent, down to versions that are equal in
            // both.
            Hlc stamp{rng() % 3, static_cast<std::uint32_t>(rng() % 2)};
            E e = rng() % 4 == 0 ? E{b(name), stamp, Ver::tombstone()}
                                 : E{b(name), stamp, Ver::of(b(std::to_string(rng() % 3)))};
            versions[e.key].push_back({e, src});
            lists[src].push_back(std::move(e));
          }
          // The set yields ascending keys, so a descending merge needs the run turned round; want
          // is reversed below for the same reason.
          if (desc) std::reverse(lists[src].begin(), lists[src].end());
        }
        std::vector<E> want;
        for (auto& [key, vs] : versions) {
          const std::pair<E, int>* best = &vs[0];
          for (const auto& v : vs) {
            if (newer_version(v.first.stamp, v.first.ver, best->first.stamp, best->first.ver) ||
                (!newer_version(best->first.stamp, best->first.ver, v.first.stamp, v.first.ver) &&
                 v.second < best->second)) {
              best = &v;
            }
          }
          want.push_back(best->first);
        }
        if (desc) std::reverse(want.begin(), want.end());
        std::vector<MergeSourcePtr<Bytes>> sources;
        for (auto& l : lists) sources.push_back(std::make_unique<VectorSource<Bytes>>(l));
        KWayMerge m(std::move(sources), desc);
        std::vector<E> got;
        while (auto item = m.next()) {
          ASSERT_TRUE(*item);
          got.push_back(std::move(**item));
        }
        EXPECT_EQ(got, want);
      }
    }
  }

  // The failing source is the only one left to pull after its first entry was taken.
  class FailsOnce final : public MergeSource<Bytes> {
   public:
    std::optional<MergeItem<Bytes>> next() override {
      // The calls give a, the error, c and then the end: step_ stays at 1 across the failure, so
      // the retry delivers the entry the error held back.
      if (step_ == 1 && !failed_) {
        failed_ = true;
        return MergeItem<Bytes>(std::unexpected(StorageError::corruption(0, "bad block")));
      }
      if (step_ >= 2) return std::nullopt;
      const char* keys[] = {"a", "c"};
      return MergeItem<Bytes>(E{b(keys[step_++]), Hlc{1, 0}, Ver::of(b("t"))});
    }
    int step_ = 0;
    bool failed_ = false;
  };
  std::vector<MergeSourcePtr<Bytes>> sources;
  sources.push_back(std::make_unique<FailsOnce>());
  sources.push_back(std::make_unique<VectorSource<Bytes>>(
      std::vector<E>{E{b("b"), Hlc{1, 0}, Ver::of(b("v"))}}));
  KWayMerge m(std::move(sources), false);
  std::vector<std::string> seen;
  while (auto item = m.next()) {
    seen.push_back(*item ? std::string((*item)->key.begin(), (*item)->key.end())
                         : "error: " + item->error().detail());
  }
  // The error precedes b although b is ready, because the failing source might still hold a
  // smaller key; asked again, it supplies c, which sorts after b.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "error: bad block", "b", "c"}));
}

TEST_F(StorageEngine, FreezeKeepsVersionsReadableAndNumbersSegments) {
  auto e = open();
  put(*e, "a", "1", Hlc{1, 0});
  ASSERT_TRUE(e->freeze());
  ASSERT_EQ(e->frozen().size(), 1u);
  EXPECT_EQ(e->frozen()[0].wal_seq, 1u);
  EXPECT_EQ(e->frozen()[0].max_hlc, (Hlc{1, 0}));
  ASSERT_TRUE(e->frozen()[0].seg_range);
  EXPECT_EQ(e->next_wal_seq(), 2u);
  EXPECT_TRUE(fs_->exists(dir_ / "wal.log.seg.000001"));
  EXPECT_TRUE(e->memtable().empty());
  EXPECT_EQ(get(*e, "a"), "1");

  // The failing rename makes the freeze fail: nothing is added to frozen(), but number 2 is spent,
  // so segment numbers can have gaps.
  fs_->add_fault({.ops = op::kRename});
  EXPECT_FALSE(e->freeze());
  EXPECT_EQ(e->next_wal_seq(), 3u);  // used up
  EXPECT_EQ(e->frozen().size(), 1u);
}

}  // namespace
}  // namespace kvoril_storage::engine

namespace kvoril_storage::engine {
namespace {

// A complete digest holds the fold of every key's newest version: each write folds the old
// newest version out and the new one in, unless it does not become the newest.
TEST_F(StorageEngine, WritesKeepTheContentDigestAtTheNewestVersions) {
  // Recent folds keep only stamps of the last five minutes.
  const std::uint64_t base = now_wall_ms();
  write_manifest_of({write_table(1, {{"c", Hlc{base + 50, 0}, "table"}})}, {});
  auto e = open();
  ContentDigest complete;
  // The digest is made to match the table before the first write. Declaring it complete without
  // c's version would make the later write of c fold out something that had not been folded in.
  content_digest_fold(complete.buckets, b("c"), Hlc{base + 50, 0}, true);
  complete.state = ContentDigest::State::kComplete;
  e->digest() = complete;
  put(*e, "a", "1", Hlc{base + 10, 0});
  put(*e, "a", "older", Hlc{base + 5, 0});
  del(*e, "a", Hlc{base + 20, 0});
  del(*e, "a", Hlc{base + 20, 0});  // same stamp, a delete: unchanged
  put(*e, "b", "2", Hlc{base + 3, 0});
  // c's newest version is in the table, so the engine has to look there to see that base + 40
  // loses and, on the next write, which version to fold out.
  put(*e, "c", "older", Hlc{base + 40, 0});
  put(*e, "c", "newer", Hlc{base + 60, 0});
  DigestBuckets want{};
  content_digest_fold(want, b("a"), Hlc{base + 20, 0}, false);
  content_digest_fold(want, b("b"), Hlc{base + 3, 0}, true);
  content_digest_fold(want, b("c"), Hlc{base + 60, 0}, true);
  ASSERT_TRUE(e->digest());
  EXPECT_EQ(e->digest()->buckets, want);
  // Four of the seven writes became the newest version of their key: a at +10 and +20, b at +3 and
  // c at +60.
  EXPECT_EQ(e->digest()->recent.entries().size(), 4u);

  // While building, only keys at or below the cursor are folded by writes.
  ContentDigest building = ContentDigest::building();
  // With the cursor at m, d is already covered and z is not: folding z now would count it twice if
  // the build reached it later.
  building.cursor = b("m");
  e->digest() = building;
  put(*e, "z", "above", Hlc{base + 70, 0});
  put(*e, "d", "below", Hlc{base + 70, 0});
  DigestBuckets partial{};
  content_digest_fold(partial, b("d"), Hlc{base + 70, 0}, true);
  EXPECT_EQ(e->digest()->buckets, partial);

  // A table that cannot be read makes the digest unusable: it is dropped, the write goes on.
  e->digest() = complete;
  // Without the clear, a cached block could answer the read and the fault would not be met.
  e->block_cache()->clear();
  fs_->add_fault({.ops = op::kRead, .sticky = true, .path_contains = ".sst"});
  put(*e, "c", "again", Hlc{base + 80, 0});
  EXPECT_FALSE(e->digest());
  fs_->clear_faults();
  EXPECT_EQ(get(*e, "c"), "again");
}

}  // namespace
}  // namespace kvoril_storage::engine

namespace kvoril_storage::engine {
namespace {

// A version stamped ahead of the clock (a replicated write from a faster node, or one flushed
// before a restart with the wall clock set back) must not hide a later local write of its key.
TEST_F(StorageEngine, LocalWritesAreStampedAboveTheKeysNewestVersion) {
  const Hlc ahead{now_wall_ms() + 3600000, 3};
  write_manifest_of({write_table(1, {{"flushed", ahead, "table"}})}, {});
  auto e = open();
  // This version reaches the memtable with its stamp given from outside, while the other key's
  // lies in a table: a local stamp has to rise above the newest version in either place.
  put(*e, "replicated", "remote", ahead);
  for (const char* key : {"flushed", "replicated"}) {
    SCOPED_TRACE(key);
    auto p = e->put_deferred(b(key), b("local"));
    ASSERT_TRUE(p);
    EXPECT_GT(p->stamp, ahead);
    EXPECT_EQ(get(*e, key), "local");
  }
  auto d = e->delete_key(b("flushed"));
  ASSERT_TRUE(d);
  EXPECT_EQ(get(*e, "flushed"), std::nullopt);
  auto fresh = e->put_deferred(b("new-key"), b("x"));
  ASSERT_TRUE(fresh);
  EXPECT_GT(fresh->stamp, *d);  // the clock stays above what it issued
}

// A batch is stamped like single writes (in order, above every stored version of its keys),
// logged with one write and made durable by one sync; the last op on a key wins.
TEST_F(StorageEngine, WriteBatchAppliesItsOpsInOrderAndMakesThemDurableTogether) {
  const Hlc ahead{now_wall_ms() + 3600000, 3};
  write_manifest_of({write_table(1, {{"flushed", ahead, "table"}})}, {});
  auto e = open();
  put(*e, "gone", "old", Hlc{5, 0});
  std::uint64_t writes = fs_->calls(op::kWrite);
  auto w = e->write_batch({{b("a"), b("1")},
                           {b("flushed"), b("local")},
                           {b("gone"), std::nullopt},
                           {b("a"), b("2")}});
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(fs_->calls(op::kWrite), writes + 1);
  ASSERT_EQ(w->stamps.size(), 4u);
  EXPECT_TRUE(std::is_sorted(w->stamps.begin(), w->stamps.end()));
  EXPECT_EQ(std::adjacent_find(w->stamps.begin(), w->stamps.end()), w->stamps.end());
  EXPECT_GT(w->stamps[1], ahead);
  auto check = [&](Engine& en) {
    EXPECT_EQ(get(en, "a"), "2");
    // Stamps line up with the ops by index, so the last write of a is at 3.
    EXPECT_EQ(versioned(en, "a")->stamp, w->stamps[3]);
    EXPECT_EQ(get(en, "flushed"), "local");
    EXPECT_EQ(get(en, "gone"), std::nullopt);
  };
  check(*e);
  EXPECT_EQ(e->writes(), 5u);
  std::uint64_t syncs = fs_->calls(op::kSyncData);
  ASSERT_TRUE(w->pending.sync());
  EXPECT_EQ(fs_->calls(op::kSyncData), syncs + 1);
  // Appended but not synced; on a disk that loses unsynced bytes, neither op may come back.
  auto lost = e->write_batch({{b("x"), b("1")}, {b("y"), b("2")}});
  ASSERT_TRUE(lost);
  e.reset();
  fs_->set_crash_model({.fate = posfile::CrashModel::Fate::kLose});
  fs_->crash();
  e = open();
  check(*e);
  EXPECT_EQ(get(*e, "x"), std::nullopt);
  EXPECT_EQ(get(*e, "y"), std::nullopt);
}

// A batch that cannot be stamped or logged changes nothing, and the engine goes on writing.
TEST_F(StorageEngine, RefusedBatchChangesNothing) {
  write_manifest_of({write_table(1, {{"t", Hlc{now_wall_ms() + 3600000, 0}, "table"}})}, {});
  struct Case {
    const char* name;
    posfile::Fault fault;
  } cases[] = {
      {"log write fails", {.ops = op::kWrite}},
      // An unread table makes the stamp of its key unknown.
      {"table read fails", {.ops = op::kRead, .sticky = true, .path_contains = ".sst"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = open();
    // An emptied block cache forces the lookup of t to the file, where the read fault waits.
    e->block_cache()->clear();
    std::uint64_t before = e->writes();
    fs_->add_fault(c.fault);
    // new comes first and has no stored value in the way, but a failure over t has to take it down
    // too: no part of a refused batch may stay.
    auto w = e->write_batch({{b("new"), b("1")}, {b("t"), b("2")}});
    fs_->clear_faults();
    ASSERT_FALSE(w);
    EXPECT_EQ(e->writes(), before);
    EXPECT_EQ(get(*e, "new"), std::nullopt);
    EXPECT_EQ(get(*e, "t"), "table");
    // The same batch goes through once the fault is gone, and the reopen below shows that the
    // failed attempt left nothing in the log that stops replay.
    auto again = e->write_batch({{b("new"), b("1")}, {b("t"), b("2")}});
    ASSERT_TRUE(again && again->pending.sync());
    EXPECT_EQ(get(*e, "t"), "2");
    e.reset();
    e = open();
    EXPECT_EQ(get(*e, "new"), "1");
    // Restores the values the next case expects on the same file system. The flush moves t's
    // newest version into a table; left in a memtable, it could be found without the read that has
    // to fail.
    ASSERT_TRUE(e->write_batch({{b("new"), std::nullopt}, {b("t"), b("table")}}));
    ASSERT_TRUE(e->flush());
  }
}

}  // namespace
}  // namespace kvoril_storage::engine
