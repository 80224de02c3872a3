// Table and column renames with the process killed at random: a child renames a table with large
// values and an index back and forth, and one of its columns, and is SIGKILLed at a random moment
// or at a random step of a column rename. After every reopen the table is wholly under one name
// with one column name, every row and large value is there and the index gives every row.
//
// KVORIL_RENAME_CRASH_CYCLES sets the number of kill cycles (default 12).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

// Sets the range of kill steps in the child as well as the row and index counts the checks expect.
constexpr int kRows = 24;

EngineOptions options() {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 16;
  return o;
}

// Turns a parse failure into the same error type as a failed execution, so callers need one test
// for both.
EResult<QueryOutput> run(Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) return std::unexpected(EngineError::unsupported("parse: " + sql));
  return db.execute_statement(std::move(*st));
}

// Lengths run from 80 to 103, all above the threshold of 64, so each body is stored out of line.
// Ids 0 to 23 each get their own letter, which exposes bodies swapped between rows.
std::string body_of(int id) { return std::string(80 + id, static_cast<char>('a' + id % 26)); }

// Does not return: success, failure and a chosen stop all end in SIGKILL, so the parent's test
// code never continues in the child.
[[noreturn]] void child(const std::filesystem::path& dir, int fd, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto opened = Database::open_with_options(dir, options());
  if (!opened) raise(SIGKILL);
  Database& db = **opened;
  // Sent only once the open has succeeded, including the completion of a rename the previous cycle
  // cut short. The parent starts its random wait from here.
  if (::write(fd, "R\n", 2) != 2) raise(SIGKILL);
  // Half the cycles die at a chosen step of a chosen column rename.
  const std::uint64_t victim = rng() % 4;
  // With 24 rows the step is 0 to 25: 0 is before the definitions are saved, 1 is after, and 2 to
  // 25 follow each rewritten row.
  const std::uint64_t step = rng() % (kRows + 2);
  const bool chosen = rng() % 2 == 0;
  std::uint64_t renames = 0;
  db.rename_column_probe = [&](std::uint64_t at) {
    // renames counts finished column renames, so victim 2 means the third one, in round 4. The
    // parent's kill may still land first.
    if (chosen && renames == victim && at == step) raise(SIGKILL);
  };
  for (int round = 0; round < 1000; ++round) {
    // Names are read from the catalog each round, since the last cycle may have stopped under
    // either table name and either column name.
    const std::string table = db.catalog().tables.contains("t") ? "t" : "n";
    const std::string column = db.catalog().indexes.at("ix").paths[0];
    if (round % 2 == 0) {
      if (!run(db, "ALTER TABLE " + table + " RENAME COLUMN " + column + " TO " +
                       (column == "a" ? "b" : "a"))) {
        raise(SIGKILL);
      }
      ++renames;
    } else if (!run(db, "ALTER TABLE " + table + " RENAME TO " + (table == "t" ? "n" : "t"))) {
      raise(SIGKILL);
    }
  }
  raise(SIGKILL);
  // raise is not declared as never returning, so this keeps the promise made by noreturn.
  std::abort();
}

void check_state(const std::filesystem::path& dir) {
  // Opening is itself the recovery under test. Everything below looks at what it left behind.
  auto opened = Database::open_with_options(dir, options());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database& db = **opened;
  const auto& c = db.catalog();
  // Exactly one of the two names must exist; both or neither fails.
  ASSERT_NE(c.tables.contains("t"), c.tables.contains("n"));
  const std::string table = c.tables.contains("t") ? "t" : "n";
  const std::string other = table == "t" ? "n" : "t";
  EXPECT_TRUE(c.tables.contains("__toast__" + table));
  EXPECT_FALSE(c.tables.contains("__toast__" + other));
  const catalog::IndexDef& ix = c.indexes.at("ix");
  EXPECT_EQ(ix.table, table);
  EXPECT_FALSE(ix.building);
  // The index definition tells which column name won, and the rows are then held to it. A
  // definition renamed without its rows, or the reverse, fails in the loop below.
  const std::string column = ix.paths.at(0);
  ASSERT_TRUE(column == "a" || column == "b") << column;
  const std::string old = column == "a" ? "b" : "a";
  auto rows = testing::visible_rows(db, table, nullptr);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kRows));
  for (const auto& [key, doc] : *rows) {
    const std::int64_t id = doc.get("id")->as_int();
    ASSERT_NE(doc.get(column), nullptr) << "row " << id << " lacks " << column;
    EXPECT_EQ(doc.get(old), nullptr) << "row " << id << " still has " << old;
    EXPECT_EQ(doc.get(column)->as_int(), id * 10);
    ASSERT_NE(doc.get("body"), nullptr) << "row " << id;
    EXPECT_EQ(*doc.get("body")->get_string(), body_of(static_cast<int>(id)));
  }
  EXPECT_EQ(db.index_engines().at("ix")->scan()->size(), static_cast<std::size_t>(kRows));
  // Looks up the first, a middle and the last id: 0, 12 and 23, stored as 0, 120 and 230.
  for (int id : {0, kRows / 2, kRows - 1}) {
    auto out =
        run(db, "SELECT id FROM " + table + " WHERE " + column + " = " + std::to_string(id * 10));
    ASSERT_TRUE(out) << out.error().to_string();
    const auto* rs = out->rows_value();
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->rows.size(), 1u);
    EXPECT_EQ(rs->rows[0][0].as_int(), id);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "rename.journal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "column_rename.journal"));
}

// All cycles share one directory, so each child starts from the state recovered after the kill
// before it.
TEST(RenameCrashLoop, TablesAndColumnsAreWhollyOldOrWhollyNew) {
  const int cycles = base::testing::test_size("KVORIL_RENAME_CRASH_CYCLES", 12, 60);
  const auto dir = testing::fresh_dir("rename_crash_loop");
  {
    auto db = *Database::open_with_options(dir, options());
    ASSERT_TRUE(run(*db, "CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64)"));
    ASSERT_TRUE(run(*db, "CREATE INDEX ix ON t (a)"));
    for (int id = 0; id < kRows; ++id) {
      ASSERT_TRUE(run(*db, "INSERT INTO t (id, a, body) VALUES (" + std::to_string(id) + ", " +
                               std::to_string(id * 10) + ", '" + body_of(id) + "')"));
    }
  }
  // The fixed seed repeats the chosen steps and waits from run to run, though where a timed kill
  // lands still varies.
  std::mt19937_64 rng(20261217);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    // Drawn before the fork so that the parent's generator advances too and does not hand the next
    // child the same seed.
    const std::uint64_t seed = rng();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(dir, fds[1], seed);
    }
    ASSERT_NE(pid, -1);
    // With the parent's copy of the write end closed, a child that dies early shows up as end of
    // file instead of a wait of 20 seconds.
    close(fds[1]);
    // Kill a random while after the child has opened the database.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[16];
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 10) > 0) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        ready = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    // A child that already killed itself has not been waited for yet, so its pid cannot belong to
    // another process.
    kill(pid, SIGKILL);
    int status = 0;
    // The child must be gone before check_state opens the same directory.
    waitpid(pid, &status, 0);
    close(fds[0]);
    check_state(dir);
    // A failed ASSERT only leaves check_state, so the loop has to stop here. That also keeps the
    // directory as the failing cycle left it.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
