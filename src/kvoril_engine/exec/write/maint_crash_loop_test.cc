// Deferred index upkeep with the process killed at random: a forked child applies random
// replicated batches through the row-only path, queues their tasks on the apply loop, and
// flushes the table now and then while tasks are in flight; it is SIGKILLed at a random moment.
// A quarter of the writes arrive late, stamped up to three seconds in the past, mostly below
// the key's current version; compaction meanwhile drops the tombstones no log segment holds.
// Every other cycle the child instead stops cleanly after a number of rounds (its apply loop
// drained, the database closed). After every reopen (whose recovery redoes what the watermark
// does not cover) each index holds exactly the entries the stored rows give, and the watermark
// never moved back.
//
// KVORIL_MAINT_CRASH_CYCLES sets the number of cycles (default 5).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "base/test_sizes.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/exec/write/apply_loop.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

constexpr int kKeys = 400;

EngineOptions options() {
  EngineOptions o;
  // Small memtables: freezes and flushes happen while tasks wait.
  o.flush_threshold_bytes = 1 << 14;
  return o;
}

Bytes row_bytes(std::mt19937_64& rng, std::int64_t id) {
  Document d;
  d.insert("id", Value::from_int(id));
  d.insert("v", Value::from_int(static_cast<std::int64_t>(rng() % 9)));
  std::vector<Value> tags;
  for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
    tags.push_back(Value::from_string(std::string(1, static_cast<char>('a' + rng() % 4))));
  }
  d.insert("tags", Value::from_array(std::move(tags)));
  return Value::encode_document(d);
}

// Runs until killed, or for `clean_rounds` rounds when given and then stops cleanly.
[[noreturn]] void child(const std::filesystem::path& dir, int fd, std::uint64_t seed,
                        std::optional<std::uint64_t> clean_rounds) {
  std::mt19937_64 rng(seed);
  auto opened = Database::open_with_options(dir, options());
  if (!opened) raise(SIGKILL);
  DatabaseLock lock("database", std::move(*opened));
  MaintenanceApplier applier(lock, {.batch = 64, .chunk = 8, .wait = std::chrono::milliseconds(2)});
  (void)::write(fd, "R\n", 2);
  std::uint32_t logical = 0;
  for (std::uint64_t round = 0; !clean_rounds || round < *clean_rounds; ++round) {
    const Hlc base{kvoril_storage::now_wall_ms(), 0};
    std::vector<Database::BatchRow> rows;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 16); i < n; ++i) {
      const auto id = static_cast<std::int64_t>(rng() % kKeys);
      const bool put = rng() % 5 != 0;
      Hlc stamp{base.physical, ++logical};
      if (rng() % 4 == 0) stamp.physical -= 1 + rng() % 3000;
      rows.push_back({testing::pk_key({Value::from_int(id)}), put ? row_bytes(rng, id) : Bytes{},
                      stamp, put});
    }
    std::optional<PendingCommit> pending;
    std::vector<MaintTask> tasks;
    {
      auto db = lock.write();
      auto applied = apply_batch_row_only(**db, "t", rows);
      if (!applied) raise(SIGKILL);
      pending = std::move(applied->first);
      tasks = std::move(applied->second);
      if (round % 25 == 0) {
        auto engine = (*db)->table_engine_mut("t");
        if (!engine || !(*engine)->flush()) raise(SIGKILL);
      }
    }
    if (pending && !pending->sync()) raise(SIGKILL);
    for (auto& t : tasks) {
      if (!applier.enqueue(std::move(t))) raise(SIGKILL);
    }
  }
  applier.shutdown();
  if (applier.pending() != 0) raise(SIGKILL);
  lock.write()->reset();
  std::fflush(nullptr);
  _exit(0);
}

// Opens, checks every index against the rows and returns the table's watermark.
std::optional<Hlc> expect_consistent(const std::filesystem::path& dir) {
  auto opened = Database::open_with_options(dir, options());
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  if (!opened) return std::nullopt;
  Database& db = **opened;
  auto rows = testing::visible_rows(db, "t", nullptr);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return std::nullopt;
  for (const auto& [name, def] : db.catalog().indexes) {
    std::set<Bytes> want;
    for (const auto& [pk, doc] : *rows) {
      for (const auto& t : index_value_tuples(doc, def.paths)) want.insert(index_entry_key(t, pk));
    }
    auto pairs = db.index_engines().at(name)->scan();
    EXPECT_TRUE(pairs.has_value());
    if (!pairs) continue;
    std::set<Bytes> got;
    for (const auto& p : *pairs) got.insert(p.key);
    std::size_t missing = 0, extra = 0;
    for (const auto& k : want) missing += got.contains(k) ? 0 : 1;
    for (const auto& k : got) extra += want.contains(k) ? 0 : 1;
    EXPECT_EQ(missing, 0u) << name;
    EXPECT_EQ(extra, 0u) << name;
  }
  auto it = db.applied_watermarks().find("t");
  if (it == db.applied_watermarks().end()) return std::nullopt;
  return it->second;
}

TEST(MaintCrashLoop, IndexesMatchTheRowsAfterEveryKill) {
  const int cycles = base::testing::test_size("KVORIL_MAINT_CRASH_CYCLES", 5, 25);
  const auto dir = testing::fresh_dir("maint_crash_loop");
  {
    auto db = *Database::open_with_options(dir, options());
    for (const char* sql : {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX ix ON t (v)",
                            "CREATE INDEX mk ON t (tags[])"}) {
      auto st = kvoril_sql::parser::parse(sql);
      ASSERT_TRUE(st);
      auto out = db->execute_statement(std::move(*st));
      ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
    }
  }
  std::mt19937_64 rng(20261217);
  std::optional<Hlc> mark;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const std::uint64_t seed = rng();
    std::optional<std::uint64_t> clean_rounds;
    if (cycle % 2 == 1) clean_rounds = 100 + rng() % 200;
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(dir, fds[1], seed, clean_rounds);
    }
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool timing = false;
    char buf[64];
    int status = 0;
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (!timing && poll(&p, 1, 1) > 0 && read(fds[0], buf, sizeof buf) > 0 && !clean_rounds) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + rng() % 300);
        timing = true;
      }
      if (clean_rounds && waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
    }
    if (!exited) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    close(fds[0]);
    if (clean_rounds) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not stop cleanly";
    }
    const auto now = expect_consistent(dir);
    if (mark) {
      ASSERT_TRUE(now);
      EXPECT_FALSE(*now < *mark);
    }
    mark = now;
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
