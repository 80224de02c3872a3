/*
 * Drives the engine's archive upkeep over a file system whose faults, crashes and contents the
 * tests control. The usual course is to write stamped records, flush, freeze or seal, and then
 * look at which log segments and which archive metadata exist, as the two together tell whether a
 * segment was archived, kept or deleted. Faults are set after the engine is open and cleared
 * before the retry that should succeed, and stderr is captured around the steps expected to log a
 * failure. The second fixture covers where in the archive an engine's segments go.
 */
#include "kvoril_storage/archive_upkeep.h"

#include <gtest/gtest.h>

#include <string>

#include "kvoril_storage/archive.h"
#include "kvoril_storage/clock_test_util.h"
#include "kvoril_storage/flush_test_util.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine {
namespace {

using flushtest::b;
using flushtest::Pairs;

// The storage directory here is /data/tables/t1, and without a place its last component names the
// archive directory, hence the /archive/t1 paths below.
class StorageArchive : public flushtest::EngineJobs {
 protected:
  EngineOptions archived() const {
    EngineOptions o = options();
    o.wal_archive_dir = "/archive";
    return o;
  }
  // The fault is sticky, so retries fail too until clear_faults. The path filter spares the log
  // segments under /data, which keeps writes and flushes working while archiving fails.
  void break_archive() {
    fs_->add_fault({.ops = posfile::op::kLink | posfile::op::kOpen,
                    .sticky = true,
                    .path_contains = "/archive/"});
  }
  // Numbers are padded to six digits: 2 looks for /archive/t1/000002.meta. The .wal file beside it
  // is not checked.
  bool archived_meta(std::uint64_t seq) const {
    char name[32];
    std::snprintf(name, sizeof name, "%06llu.meta", static_cast<unsigned long long>(seq));
    return exists(std::filesystem::path("/archive/t1") / name);
  }
};

TEST_F(StorageArchive, FailedArchiveIsLoggedAndKeepsTheSegmentUntilCatchUp) {
  auto e = open(archived());
  put(*e, "a", "1", Hlc{10, 0});
  break_archive();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(e->flush());  // an archive failure never fails the flush
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" kvoril: WAL archive failed for /data/tables/t1 segment 1: storage I/O "
                     "error: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" — segment retained (point-in-time recovery needs it)\n"), std::string::npos)
      << log;
  EXPECT_TRUE(exists(segment(1)));
  ASSERT_EQ(e->archive_pending().size(), 1u);
  EXPECT_EQ(e->archive_pending()[0].first, 1u);

  // Still failing: catch-up counts it and keeps it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(e->archive_catch_up(), 1u);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(exists(segment(1)));

  // A later flush archives its own segment but deletes only a prefix of cleared segments.
  fs_->clear_faults();
  put(*e, "b", "2", Hlc{11, 0});
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(archived_meta(2));
  // Segment 1 could be archived by now, but a flush does not retry it. Still pending, it stops the
  // walk in release_segments_through before segment 2 is reached, so both stay.
  EXPECT_TRUE(exists(segment(1)));
  EXPECT_TRUE(exists(segment(2)));

  // Storing segment 1 removes the last obstacle, and the release at the end of the same call
  // deletes both segments.
  EXPECT_EQ(e->archive_catch_up(), 0u);
  EXPECT_TRUE(e->archive_pending().empty());
  EXPECT_TRUE(archived_meta(1));
  EXPECT_FALSE(exists(segment(1)));
  EXPECT_FALSE(exists(segment(2)));
  // One from the second flush and one from the catch-up; the failed attempts do not count.
  EXPECT_EQ(e->archived_segments(), 2u);
  EXPECT_GT(e->archived_bytes(), 0u);
}

// Being archived is not enough for deletion. Sealing closes the log without flushing the memtable,
// which makes a segment that is archived but whose record is in no table.
TEST_F(StorageArchive, CatchUpNeverDeletesASegmentWhoseRecordsAreOnlyInMemory) {
  testutil::ManualClock clock(now_wall_ms());
  EngineOptions o = archived();
  o.wal_archive_max_lag_secs = 1;
  o.wall_clock = clock.wall();
  auto e = open(std::move(o));
  auto sealed = e->seal_if_archive_lagging();
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(*sealed);  // nothing unsealed
  put(*e, "a", "1", Hlc{10, 0});
  sync_all(*e);
  sealed = e->seal_if_archive_lagging();
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(*sealed);  // not lagging yet
  // The limit itself already counts as lagging: 1000 ms elapsed is not below a lag_ms of 1000, so
  // the next call seals.
  clock.advance(1000);
  break_archive();
  testing::internal::CaptureStderr();
  sealed = e->seal_if_archive_lagging();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(*sealed);
  ASSERT_EQ(e->archive_pending().size(), 1u);
  fs_->clear_faults();
  // The catch-up stores the segment, but its release is bounded by flushed_seq_, which sealing
  // does not raise.
  EXPECT_EQ(e->archive_catch_up(), 0u);
  EXPECT_TRUE(archived_meta(1));
  // Archived, but its record is only in the active memtable: it stays and replays.
  EXPECT_TRUE(exists(segment(1)));
  e.reset();
  e = open(archived());
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}}));
  // This flush puts the replayed record in a table, so the segment may go; the scan after it shows
  // that the record did not go with it.
  ASSERT_TRUE(e->flush());
  EXPECT_FALSE(exists(segment(1)));
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}}));
}

// The second engine has no stamp range in memory for segment 1, so it must be read back from the
// segment's records before archiving.
TEST_F(StorageArchive, SegmentsFromBeforeOpenAreArchivedOnTheirWayOut) {
  {
    auto e = open();  // no archive
    put(*e, "a", "1", Hlc{10, 0});
    put(*e, "b", "2", Hlc{12, 0});
    // Closes segment 1 with both records in it and no flush, so the segment is still on disk at
    // the reopen.
    ASSERT_TRUE(e->freeze());
    sync_all(*e);
  }
  auto e = open(archived());
  EXPECT_TRUE(exists(segment(1)));
  ASSERT_TRUE(e->flush());
  EXPECT_TRUE(archived_meta(1));
  // Fails only if segment 2 is on disk without archive metadata; whether it exists at all is left
  // open.
  EXPECT_TRUE(archived_meta(2) || !exists(segment(2)));
  EXPECT_FALSE(exists(segment(1)));
  auto meta = fs_->contents("/archive/t1/000001.meta");
  ASSERT_TRUE(meta);
  std::string text(meta->begin(), meta->end());
  // Two different stamps show that both ends of the range come from the records.
  EXPECT_NE(text.find("min=10.0\nmax=12.0\n"), std::string::npos) << text;
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}, {"b", "2"}}));
}

TEST_F(StorageArchive, SweepRemovesExpiredSegmentsAtMostOncePerMinute) {
  // Plants an archived segment by hand. The 7 is the length of the content "segment", and the last
  // argument makes it old enough to be swept.
  auto old_segment = [&](std::uint64_t seq) {
    char name[16];
    std::snprintf(name, sizeof name, "%06llu", static_cast<unsigned long long>(seq));
    std::filesystem::path base = std::filesystem::path("/archive/t1") / name;
    fs_->put_file(base.string() + ".wal", b("segment"));
    std::string meta = wal_archive::meta_text(seq, Hlc{1, 0}, Hlc{2, 0}, 7, 1000);
    fs_->put_file(base.string() + ".meta", b(meta));
  };
  {
    EngineOptions o = archived();
    o.wal_archive_retention_secs = 0;  // keep forever
    auto e = open(std::move(o));
    old_segment(5);
    EXPECT_EQ(e->sweep_archive(), 0u);
    EXPECT_TRUE(archived_meta(5));
  }
  // A new engine has no recent sweep to wait for, so its first call goes through at once.
  auto e = open(archived());
  EXPECT_EQ(e->sweep_archive(), 1u);
  EXPECT_FALSE(archived_meta(5));
  old_segment(6);
  // Segment 6 is as old as segment 5 was, so only the kArchiveSweepEveryMs interval can be what
  // keeps it.
  EXPECT_EQ(e->sweep_archive(), 0u);
  EXPECT_TRUE(archived_meta(6));
}

TEST_F(StorageArchive, AlreadyArchivedSegmentIsNotStoredAgain) {
  auto e = open(archived());
  put(*e, "a", "1", Hlc{10, 0});
  ASSERT_TRUE(e->freeze());
  EXPECT_TRUE(e->archive_segment(1, wal::StampRange{Hlc{10, 0}, Hlc{10, 0}}));
  EXPECT_EQ(e->archived_segments(), 1u);
  // The number is known by now, so the call returns early with success and the counter stays at 1.
  EXPECT_TRUE(e->archive_segment(1, wal::StampRange{Hlc{10, 0}, Hlc{10, 0}}));
  EXPECT_EQ(e->archived_segments(), 1u);
  // Nothing to archive: an empty segment, or no archive at all.
  EXPECT_TRUE(e->archive_segment(9, std::nullopt));
  EXPECT_FALSE(archived_meta(9));
}

// Each reopen finds no segment left in the storage directory: numbering must go on above the
// archive's, or the new session's segment passes for the archived one of the same number.
TEST_F(StorageArchive, EverySessionReachesTheArchiveAcrossRestarts) {
  for (int session = 0; session < 4; ++session) {
    auto e = open(archived());
    put(*e, "k" + std::to_string(session), "v", Hlc{10 + static_cast<std::uint64_t>(session), 0});
    ASSERT_TRUE(e->flush());
    EXPECT_TRUE(e->archive_pending().empty());
    // With no segment left on disk, the next session can learn the last number used only from the
    // archive.
    EXPECT_TRUE(wal::list_segments(*fs_, dir_ / "wal.log").empty());
  }
  auto archive = wal_archive::WalArchive::open(fs_, "/archive", "t1");
  ASSERT_TRUE(archive);
  std::vector<std::string> keys;
  std::vector<std::uint64_t> numbers;
  // Reads the archive directly, without an engine. Four keys under the numbers 1 to 4 show that no
  // session's segment was skipped as already archived.
  for (const auto& seg : archive->segments()) {
    numbers.push_back(seg.seq);
    ASSERT_TRUE(wal_archive::stream_segment(*fs_, seg.path, nullptr,
                                            [&](wal::WalRecord&& r) -> wal::Result<wal::Visit> {
                                              keys.push_back(flushtest::s(r.key));
                                              return wal::Visit::kContinue;
                                            }));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2", "k3"}));
  EXPECT_EQ(numbers, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(open(archived())->next_wal_seq(), 5u);
}

// An archived copy under the segment's number that is another segment is kept, and the segment
// with it: archiving fails instead of overwriting or passing for archived.
TEST_F(StorageArchive, AnotherSegmentArchivedUnderTheNumberIsNeverTakenForIt) {
  auto e = open(archived());
  put(*e, "a", "1", Hlc{10, 0});
  ASSERT_TRUE(e->freeze());
  // The copy planted below uses number 1, so the test means something only if the frozen segment
  // has that number.
  ASSERT_EQ(e->frozen().back().wal_seq, 1u);
  Bytes other = *fs_->contents(segment(1));
  other.back() ^= 0xff;  // same size, other bytes
  // Number, stamps and size all agree with the real segment, leaving the contents as the only
  // difference to notice.
  std::string meta = wal_archive::meta_text(1, Hlc{10, 0}, Hlc{10, 0}, other.size(), 7);
  fs_->put_file("/archive/t1/000001.wal", other);
  fs_->put_file("/archive/t1/000001.meta", b(meta));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(e->archive_segment(1, wal::StampRange{Hlc{10, 0}, Hlc{10, 0}}));
  // The flush succeeds although archiving fails, and the segment stays behind as pending.
  ASSERT_TRUE(e->flush());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("kvoril: WAL archive failed for /data/tables/t1 segment 1: storage I/O "
                     "error: the archive holds another segment numbered 1 — segment retained"),
            std::string::npos)
      << log;
  EXPECT_EQ(fs_->contents("/archive/t1/000001.wal"), other);
  EXPECT_EQ(flushtest::s(*fs_->contents("/archive/t1/000001.meta")), meta);
  EXPECT_TRUE(exists(segment(1)));
  ASSERT_EQ(e->archive_pending().size(), 1u);
  EXPECT_EQ(e->archived_segments(), 0u);
}

// A fresh engine's directories, and the archive's, must outlive a crash with what was synced.
TEST_F(StorageArchive, NewDirectoriesSurviveACrash) {
  EngineOptions o = archived();
  // A place of several levels makes the archive create nested directories, which must all survive
  // the crash.
  o.wal_archive_place = "shop/tables/t1";
  auto e = open(o);
  put(*e, "a", "1", Hlc{10, 0});
  ASSERT_TRUE(e->flush());
  // This record is synced to the log but not flushed, so after the crash it can come back only by
  // replay, whereas the first one is in a table.
  put(*e, "b", "2", Hlc{11, 0});
  sync_all(*e);
  e.reset();
  fs_->crash();
  e = open(o);
  EXPECT_EQ(scan(*e), (Pairs{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(exists("/archive/shop/tables/t1/000001.meta"));
  EXPECT_TRUE(exists("/archive/shop/tables/t1/000001.wal"));
}

}  // namespace
}  // namespace kvoril_storage::engine

namespace kvoril_storage::engine {
namespace {

class StorageArchivePlace : public flushtest::EngineJobs {};

TEST_F(StorageArchivePlace, TableAndIndexOfOneNameArchiveApart) {
  // Sets the fixture's dir_ before opening, so each call works on a storage directory of its own
  // while the archive root is shared.
  auto flushed_engine = [&](const std::string& dir, std::optional<std::string> place) {
    dir_ = dir;
    EngineOptions o = options();
    o.wal_archive_dir = "/archive";
    if (place) o.wal_archive_place = *place;
    auto e = open(std::move(o));
    put(*e, dir, "v", Hlc{10, 0});
    EXPECT_TRUE(e->flush());
  };
  // Both storage directories end in "orders". By last component alone they would share
  // /archive/orders, where the two segments numbered 1 would collide.
  flushed_engine("/data/shop/tables/orders", "shop/tables/orders");
  flushed_engine("/data/shop/indexes/orders", "shop/indexes/orders");
  EXPECT_TRUE(exists("/archive/shop/tables/orders/000001.meta"));
  EXPECT_TRUE(exists("/archive/shop/indexes/orders/000001.meta"));
  // Without a place the last component names the directory.
  flushed_engine("/data/other/t9", std::nullopt);
  EXPECT_TRUE(exists("/archive/t9/000001.meta"));
}

TEST_F(StorageArchivePlace, PlaceOutsideTheArchiveIsRefused) {
  // Covers a leading "..", an absolute path, "." and ".." in the middle, and the empty path, which
  // has no parts to check.
  for (const char* place : {"../escape", "/abs/path", "a/./b", "a/../../b", ""}) {
    SCOPED_TRACE(place);
    auto subdir = archive_subdir("/data/t", std::filesystem::path(place));
    ASSERT_FALSE(subdir);
    EXPECT_NE(subdir.error().to_string().find(
                  "WAL archive place must be a relative path of plain names: "),
              std::string::npos);
  }
  // The refusal must also reach the caller of the engine's open, not just that of archive_subdir.
  EngineOptions o = options();
  o.wal_archive_dir = "/archive";
  o.wal_archive_place = "../../etc";
  EXPECT_FALSE(Engine::open_with_options(dir_, std::move(o)));
}

}  // namespace
}  // namespace kvoril_storage::engine
