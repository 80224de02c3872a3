#include "kvoril_storage/purge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kvoril_storage/archive.h"
#include "kvoril_storage/engine_test_util.h"

namespace kvoril_storage::engine {
namespace {

using testutil::b;
using testutil::s;

using Contents = std::vector<std::pair<std::string, std::optional<std::string>>>;

Contents contents_of(Engine& e) {
  Contents out;
  auto all = e.scan_versioned_with_tombstones();
  EXPECT_TRUE(all) << (all ? "" : all.error().to_string());
  if (!all) return out;
  for (auto& v : *all) {
    out.emplace_back(s(v.key), v.ver.value ? std::optional(s(*v.ver.value)) : std::nullopt);
  }
  return out;
}

// Every record of the closed segments on disk, in segment order.
std::vector<wal::WalRecord> segment_records(posfile::FileSystem& fs,
                                            const std::filesystem::path& dir) {
  std::vector<wal::WalRecord> out;
  for (std::uint64_t n : wal::list_segments(fs, dir / "wal.log")) {
    auto read = wal_archive::stream_segment(fs, wal::segment_path(dir / "wal.log", n), nullptr,
                                            [&](wal::WalRecord&& r) -> Result<wal::Visit> {
                                              out.push_back(std::move(r));
                                              return wal::Visit::kContinue;
                                            });
    EXPECT_TRUE(read) << read.error().to_string();
  }
  return out;
}

bool holds_put(const std::vector<wal::WalRecord>& records, std::string_view key, Hlc stamp) {
  return std::any_of(records.begin(), records.end(), [&](const wal::WalRecord& r) {
    return r.value && s(r.key) == key && r.stamp == stamp;
  });
}

class StoragePurge : public testutil::EngineFixture {
 public:
  // "a" has a newer version in the memtable over an older one in a table, "b" only a table
  // version, "c" only a memtable version, "t" a tombstone. The flushed segment is kept for the
  // deferred upkeep of its records, as on a replica whose index upkeep lags.
  std::unique_ptr<Engine> populated(std::optional<EngineOptions> o = std::nullopt) {
    auto e = open(std::move(o));
    e->raise_applied_watermark(Hlc{});
    put(*e, "a", "a1", {10, 0});
    put(*e, "b", "b1", {10, 1});
    del(*e, "t", {11, 0});
    sync_all(*e);
    EXPECT_TRUE(e->flush());
    put(*e, "a", "a2", {20, 0});
    put(*e, "c", "c2", {20, 1});
    sync_all(*e);
    return e;
  }
};

// What goes is each key whose newest version is at or below its stamp; a newer version keeps
// the key, and the count and the reopened engine agree with what reads saw.
TEST_F(StoragePurge, DropsOnlyKeysWhoseNewestVersionIsAtOrBelowTheStamp) {
  struct Case {
    const char* name;
    std::vector<PurgeKey> keys;
    std::uint64_t removed;
    Contents left;
  };
  const Contents all{{"a", "a2"}, {"b", "b1"}, {"c", "c2"}, {"t", std::nullopt}};
  const std::vector<Case> cases{
      {"stamp equal to a table-only newest",
       {{b("b"), {10, 1}}},
       1,
       {{"a", "a2"}, {"c", "c2"}, {"t", std::nullopt}}},
      {"stamp above a memtable newest",
       {{b("c"), {30, 0}}},
       1,
       {{"a", "a2"}, {"b", "b1"}, {"t", std::nullopt}}},
      {"stamp of the older version only", {{b("a"), {10, 0}}}, 0, all},
      {"newest just above the stamp", {{b("b"), {10, 0}}}, 0, all},
      {"every source of one key",
       {{b("a"), {20, 0}}},
       1,
       {{"b", "b1"}, {"c", "c2"}, {"t", std::nullopt}}},
      {"a tombstone", {{b("t"), {11, 0}}}, 1, {{"a", "a2"}, {"b", "b1"}, {"c", "c2"}}},
      {"absent keys", {{b("x"), {99, 0}}, {b(""), {99, 0}}}, 0, all},
      {"two keys, one kept",
       {{b("a"), {19, 0}}, {b("c"), {20, 1}}},
       1,
       {{"a", "a2"}, {"b", "b1"}, {"t", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_ = std::make_shared<posfile::FaultFs>();
    auto e = populated();
    auto n = e->purge(c.keys);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, c.removed);
    EXPECT_EQ(contents_of(*e), c.left);
    e.reset();
    auto again = open();
    EXPECT_EQ(contents_of(*again), c.left);
  }
}

TEST_F(StoragePurge, PurgeThatDropsNothingWritesNothing) {
  auto e = populated();
  const std::uint64_t written = e->wal_sync()->written();
  const std::uint64_t next_table = e->next_table_seq();
  const auto segments = wal::list_segments(*fs_, dir_ / "wal.log");
  auto n = e->purge({{b("a"), {15, 0}}, {b("zz"), {99, 0}}});
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(e->wal_sync()->written(), written);
  EXPECT_EQ(e->next_table_seq(), next_table);
  EXPECT_EQ(wal::list_segments(*fs_, dir_ / "wal.log"), segments);
}

// The older puts of a purged key stay in a segment kept for deferred upkeep; the reopened engine
// must still not see them, and a version written back at the purged stamp afterwards (the row
// returning to this member) is kept through later reopens.
TEST_F(StoragePurge, ReplayHonoursThePurgeWhileOlderPutsStayInTheLog) {
  auto e = populated();
  ASSERT_EQ(e->purge({{b("a"), {20, 0}}}).value_or(0), 1u);
  ASSERT_TRUE(holds_put(segment_records(*fs_, dir_), "a", {10, 0}));
  e.reset();

  e = open();
  EXPECT_EQ(get(*e, "a"), std::nullopt);
  EXPECT_EQ(get(*e, "b"), "b1");
  e->raise_applied_watermark(Hlc{});
  put(*e, "a", "a2", {20, 0});
  sync_all(*e);
  ASSERT_TRUE(e->flush());
  e.reset();

  e = open();
  EXPECT_EQ(get(*e, "a"), "a2");
  EXPECT_TRUE(holds_put(segment_records(*fs_, dir_), "a", {10, 0}));
}

// Power loss at every step of a purge: until it returns, the key is either whole or gone, and
// once it has returned it is gone; the other keys are never touched.
TEST_F(StoragePurge, PowerLossAtAnyStepNeverBringsBackAConfirmedPurge) {
  bool completed = false;
  int gone_before_returning = 0;
  for (std::uint64_t nth = 1; nth < 400 && !completed; ++nth) {
    SCOPED_TRACE("failing from call " + std::to_string(nth));
    fs_ = std::make_shared<posfile::FaultFs>();
    fs_->set_crash_model({.fate = posfile::CrashModel::Fate::kRandom, .seed = nth});
    auto e = populated();
    fs_->add_fault({.ops = posfile::op::kAny, .nth = nth, .sticky = true});
    auto n = e->purge({{b("a"), {20, 0}}, {b("b"), {10, 1}}});
    completed = n.has_value();
    e.reset();
    fs_->clear_faults();
    fs_->crash();

    auto again = open();
    ASSERT_NE(again, nullptr);
    const Contents got = contents_of(*again);
    const Contents before{{"a", "a2"}, {"b", "b1"}, {"c", "c2"}, {"t", std::nullopt}};
    const Contents after{{"c", "c2"}, {"t", std::nullopt}};
    if (completed) {
      EXPECT_EQ(got, after);
    } else {
      EXPECT_TRUE(got == before || got == after) << got.size();
      gone_before_returning += got == after;
    }
    // Deferred upkeep is redone from the replayed memtable after the open: an open that finishes
    // the purge must leave the untouched keys' logged versions there.
    auto c = again->memtable().get_stamp(b("c"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->first, (Hlc{20, 1}));
    // What an open settled stays settled.
    again.reset();
    EXPECT_EQ(contents_of(*open()), got);
  }
  EXPECT_TRUE(completed);
  // Some crashes came after the purge was durable and before it returned: the opens finished it.
  EXPECT_GT(gone_before_returning, 0);
}

// The same on the real file system: a child purges and is killed with SIGKILL at once; the
// reopened engine does not have the key, although its older puts are still in the log.
TEST(StoragePurgeCrash, KilledRightAfterAPurgeReopensWithoutTheKey) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kvoril_purge_kill_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    auto opened = Engine::open_with_options(dir, EngineOptions{});
    if (!opened) _exit(2);
    Engine& e = **opened;
    e.raise_applied_watermark(Hlc{});
    bool ok = true;
    for (int i = 0; i < 50; ++i) {
      const std::string k = "k" + std::to_string(i);
      ok = ok && e.append_buffered(b(k), {100, static_cast<std::uint32_t>(i)}, b("v")).has_value();
    }
    ok = ok && e.flush().has_value();
    ok = ok && e.append_buffered(b("k7"), {200, 0}, b("newer")).has_value();
    ok = ok && e.append_buffered(b("k8"), {200, 1}, b("kept")).has_value();
    ok = ok && e.wal_sync()
                   ->sync_through({e.wal_sync()->generation(), e.wal_sync()->written()})
                   .has_value();
    auto n = e.purge({{b("k3"), {100, 3}}, {b("k7"), {200, 0}}, {b("k8"), {100, 8}}});
    ok = ok && n && *n == 2;
    const char byte = ok ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    raise(SIGKILL);
    _exit(3);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(byte, 'y');

  auto fs = posfile::default_file_system();
  const auto logged = segment_records(*fs, dir);
  EXPECT_TRUE(holds_put(logged, "k3", {100, 3}));
  EXPECT_TRUE(holds_put(logged, "k7", {200, 0}));
  auto opened = Engine::open_with_options(dir, EngineOptions{});
  ASSERT_TRUE(opened) << opened.error().to_string();
  Engine& e = **opened;
  for (const char* gone : {"k3", "k7"}) {
    auto v = e.get_versioned(b(gone));
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->has_value()) << gone;
  }
  auto kept = e.get(b("k8"));
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(s(**kept), "kept");
  auto rest = e.scan();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 48u);
  opened->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_storage::engine
