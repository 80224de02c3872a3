/*
 * Checks Engine::retain from the outside: populated() spreads eight keys over tables and
 * memtables, a test removes some of them, and contents(), sst_files() and segments() then show
 * what is left in the merged view and on disk. Several tests also close the engine and open the
 * same directory again, because a key gone from memory could still return through the manifest or
 * log replay. Others set retain against a flush job already taken, encryption at rest, injected
 * read and archive faults, and a memory-only engine.
 */
#include "kvoril_storage/retain.h"

#include <gtest/gtest.h>

#include "kvoril_storage/engine_test_util.h"
#include "kvoril_storage/flush.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/stats.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::s;

KeySet keys_of(std::initializer_list<const char*> keys) {
  KeySet out;
  for (const char* k : keys) out.insert(b(k));
  return out;
}

class StorageRetain : public testutil::EngineFixture {
 public:
  // Data in every kind of source: a level table, two level-0 tables, a frozen memtable and the
  // active one; "t" is a tombstone at its newest version, "a" has versions in several sources.
  std::unique_ptr<Engine> populated(std::optional<EngineOptions> o = std::nullopt) {
    // Stamps rise with the source, 1 to 3 in the tables, then 4 and 5 in the memtables, so the
    // winner for a key is known in advance: "a" resolves to a4 over a2 and a1.
    auto deep = write_table(1, {{"a", {1, 0}, "a1"}, {"b", {1, 0}, "b1"}, {"c", {1, 0}, "c1"}});
    auto mid = write_table(2, {{"a", {2, 0}, "a2"}, {"d", {2, 0}, "d2"}});
    auto top = write_table(3, {{"e", {3, 0}, "e3"}, {"t", {3, 0}, "t3"}});
    write_manifest_of({top, mid}, {deep});
    auto e = open(std::move(o));
    put(*e, "a", "a4", {4, 0});
    put(*e, "f", "f4", {4, 0});
    // Freezing leaves a4 and f4 in the frozen memtable. The two writes after it go to the new
    // active one, where the tombstone of "t" at stamp 5 hides t3 in a table.
    EXPECT_TRUE(e->freeze());
    del(*e, "t", {5, 0});
    put(*e, "g", "g5", {5, 0});
    sync_all(*e);
    return e;
  }

  // Includes the sidecars, so three tables can give six names. Sorting lets two snapshots of the
  // same set of files compare equal.
  std::vector<std::string> sst_files() {
    std::vector<std::string> out;
    auto names = fs_->list_dir(dir_ / kSstDir);
    EXPECT_TRUE(names);
    for (const auto& n : *names) {
      if (n != "MANIFEST") out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Matches by prefix, which leaves the active log out; tests read its length through
  // wal_sync()->written().
  std::vector<std::string> segments() {
    std::vector<std::string> out;
    auto names = fs_->list_dir(dir_);
    EXPECT_TRUE(names);
    for (const auto& n : *names) {
      if (n.starts_with("wal.log.seg.")) out.push_back(n);
    }
    return out;
  }

  // A tombstone appears as its key paired with nullopt, which keeps a deleted key distinct from
  // one that retain removed and that has no pair here.
  static std::vector<std::pair<std::string, std::optional<std::string>>> contents(Engine& e) {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    auto all = e.scan_versioned_with_tombstones();
    EXPECT_TRUE(all);
    for (auto& v : *all) {
      out.emplace_back(s(v.key), v.ver.value ? std::optional(s(*v.ver.value)) : std::nullopt);
    }
    return out;
  }
};

TEST_F(StorageRetain, RemovingEveryKeyLeavesNoTableAndAnEmptyLog) {
  auto e = populated();
  auto n = e->retain(keys_of({"a", "b", "c", "d", "e", "f", "g", "t", "absent"}));
  ASSERT_TRUE(n) << n.error().to_string();
  // Distinct stored keys are counted: a to g and "t" make 8. The tombstone of "t" counts, "absent"
  // does not.
  EXPECT_EQ(*n, 8u);
  EXPECT_TRUE(e->l0().empty());
  EXPECT_TRUE(e->levels().empty());
  EXPECT_TRUE(e->frozen().empty());
  EXPECT_TRUE(e->memtable().empty());
  EXPECT_TRUE(sst_files().empty());
  EXPECT_TRUE(segments().empty());
  EXPECT_EQ(e->wal_sync()->written(), 0u);
  EXPECT_TRUE(contents(*e).empty());
  e.reset();
  auto again = open();
  EXPECT_TRUE(again->l0().empty());
  EXPECT_TRUE(again->levels().empty());
  EXPECT_TRUE(again->memtable().empty());
  EXPECT_TRUE(contents(*again).empty());
}

// A flush job that was out while retain ran must not bring the removed keys back.
TEST_F(StorageRetain, FlushJobTakenBeforeRetainInstallsNothing) {
  auto e = populated();
  auto job = e->take_flush_job();
  ASSERT_TRUE(job.has_value());
  auto table = Engine::build_flush(*job);
  ASSERT_TRUE(table) << table.error().to_string();
  ASSERT_TRUE(e->retain(keys_of({"a", "b", "c", "d", "e", "f", "g", "t"})));
  // The install must report success and still add nothing: neither a level-0 entry nor a file may
  // remain, and the reopen below must find no trace of the job's keys.
  ASSERT_TRUE(e->install_flush(std::move(*job), std::move(*table)));
  EXPECT_TRUE(e->l0().empty());
  EXPECT_TRUE(contents(*e).empty());
  EXPECT_TRUE(sst_files().empty());
  e.reset();
  EXPECT_TRUE(contents(*open()).empty());
}

TEST_F(StorageRetain, SurvivorsMoveIntoOneTableWithTheirStampsAndNothingElseRemains) {
  auto e = populated();
  // A digest is set first so that the later check shows retain clearing it, not a digest that was
  // absent from the start.
  e->digest() = ContentDigest::building();
  std::uint64_t writes = e->writes();
  auto n = e->retain(keys_of({"a", "c", "g"}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // "a" counts once although four sources hold it
  // Only listed keys go, so the tombstone of "t" stays as an entry; eight keys less three give the
  // five entries expected in the new table.
  std::vector<std::pair<std::string, std::optional<std::string>>> want{
      {"b", "b1"}, {"d", "d2"}, {"e", "e3"}, {"f", "f4"}, {"t", std::nullopt}};
  EXPECT_EQ(contents(*e), want);
  EXPECT_TRUE(e->l0().empty());
  ASSERT_EQ(e->levels().size(), 1u);
  EXPECT_EQ(e->levels()[0]->entry_count(), 5u);
  EXPECT_FALSE(e->digest().has_value());
  // The whole removal counts as one write, however many keys it takes out.
  EXPECT_EQ(e->writes(), writes + 1);
  // A table with stamps has a sidecar, hence two names for one table.
  EXPECT_EQ(sst_files().size(), e->levels()[0]->has_stamps() ? 2u : 1u);
  EXPECT_TRUE(segments().empty());
  auto t = e->get_versioned(b("t"));
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->stamp, (Hlc{5, 0}));
  e.reset();
  auto again = open();
  EXPECT_TRUE(again->memtable().empty());  // the log holds nothing
  EXPECT_EQ(contents(*again), want);
  EXPECT_EQ(get(*again, "f"), "f4");
}

TEST_F(StorageRetain, SetMatchingNothingChangesNothing) {
  auto e = populated();
  auto before_files = sst_files();
  auto before_segments = segments();
  // These counters catch side effects that contents() cannot show: bytes logged, a table number
  // used up, or probes by retain counted as lookup misses.
  std::uint64_t written = e->wal_sync()->written();
  std::uint64_t next_table = e->next_table_seq();
  std::uint64_t misses = e->lookup_misses();
  // One empty set and one of near misses: "aa" extends the stored "a", and "" is a prefix of every
  // key, so only whole-key equality may match.
  for (const auto& set : {keys_of({}), keys_of({"x", "aa", ""})}) {
    auto n = e->retain(set);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_EQ(e->l0().size(), 2u);
  EXPECT_EQ(e->levels().size(), 1u);
  EXPECT_EQ(e->frozen().size(), 1u);
  EXPECT_EQ(e->memtable().entry_count(), 2u);
  EXPECT_EQ(e->wal_sync()->written(), written);
  EXPECT_EQ(e->next_table_seq(), next_table);
  EXPECT_EQ(e->lookup_misses(), misses);
  EXPECT_EQ(sst_files(), before_files);
  EXPECT_EQ(segments(), before_segments);
}

TEST_F(StorageRetain, NewTableIsEncryptedAtRest) {
  crypto::KeyBytes k;
  k.fill(9);
  EngineOptions o = options();
  o.keyring = crypto::Keyring(crypto::Kek(k));
  o.at_rest = true;
  auto e = populated(o);
  ASSERT_TRUE(e->retain(keys_of({"b"})));
  ASSERT_EQ(e->levels().size(), 1u);
  EXPECT_TRUE(e->levels()[0]->is_encrypted());
  EXPECT_EQ(e->levels()[0]->kek_id(), std::optional(crypto::Kek(k).kek_id()));
  e.reset();
  // Eight keys less "b" give 7, the tombstone of "t" included.
  EXPECT_EQ(contents(*open(o)).size(), 7u);
}

TEST_F(StorageRetain, FailedReadLeavesTheEngineAsItWas) {
  EngineOptions o = options();
  // With a block cache, reads could be served from memory and never meet the fault.
  o.block_cache_bytes = 0;
  auto e = populated(o);
  fs_->add_fault({.ops = posfile::op::kRead, .nth = 1, .sticky = true,
                  .path_contains = ".sst"});
  auto n = e->retain(keys_of({"g"}));
  // Faults are cleared before the checks because contents() reads the same tables.
  fs_->clear_faults();
  ASSERT_FALSE(n);
  EXPECT_EQ(e->l0().size(), 2u);
  EXPECT_EQ(e->frozen().size(), 1u);
  EXPECT_EQ(sst_files().size(), 6u);  // three tables and their sidecars; no partial file
  EXPECT_EQ(contents(*e).size(), 8u);
}

TEST_F(StorageRetain, SegmentsTheArchiveLacksStayOnDisk) {
  EngineOptions o = options();
  o.wal_archive_dir = "/archive";
  {
    auto e = populated(o);
    // The freeze in populated() closed this segment; the second one counted below comes from
    // retain sealing the active log.
    ASSERT_EQ(segments().size(), 1u);
    ASSERT_TRUE(e->retain(keys_of({"b"})));
    // Both the frozen memtable's segment and the sealed active log reached the archive.
    EXPECT_TRUE(segments().empty());
    EXPECT_EQ(e->stats().wal_archived_segments, 2u);
  }
  dir_ = "/data/tables/t2";
  auto e = populated(o);
  // Added after populated(), so set-up runs without faults and the sticky fault first meets the
  // archiving done by retain.
  fs_->add_fault({.ops = posfile::op::kAny, .nth = 1, .sticky = true,
                  .path_contains = "/archive"});
  // An archive failure does not fail retain: both closed segments stay as backlog, and the active
  // log still ends up empty.
  ASSERT_TRUE(e->retain(keys_of({"b"})));
  fs_->clear_faults();
  EXPECT_EQ(segments().size(), 2u);
  EXPECT_EQ(e->stats().wal_archive_backlog_segments, 2u);
  EXPECT_EQ(e->wal_sync()->written(), 0u);
}

TEST_F(StorageRetain, MemoryOnlyEngineKeepsSurvivorsInMemoryAndWritesNoTable) {
  EngineOptions o = options();
  o.ephemeral = true;
  auto e = open(o);
  put(*e, "a", "1", {1, 0});
  put(*e, "a", "2", {2, 0});
  put(*e, "b", "1", {1, 0});
  del(*e, "c", {3, 0});
  auto n = e->retain(keys_of({"b"}));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(sst_files().empty());
  EXPECT_TRUE(e->levels().empty());
  // Even with no table underneath, the tombstone of "c" is kept: it is the newest version of a key
  // that was not listed.
  std::vector<std::pair<std::string, std::optional<std::string>>> want{{"a", "2"},
                                                                       {"c", std::nullopt}};
  EXPECT_EQ(contents(*e), want);
  EXPECT_EQ(e->memtable().entry_count(), 2u);  // older versions went with the rewrite
}

}  // namespace
}  // namespace kvoril_storage::engine
