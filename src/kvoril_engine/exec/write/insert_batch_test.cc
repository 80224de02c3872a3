// Multi-row INSERT into a table that needs nothing but its rows goes to storage as one batch.
// Checked against the row by row path of an indexed twin (a refused row stops both at the same
// place), and with the process killed at random: every acknowledged statement is there after the
// reopen, and the one in flight is there whole or not at all.
//
// KVORIL_INSERT_CRASH_CYCLES sets the number of kill cycles (default 12).

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Value;

EngineOptions options() {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 16;
  return o;
}

EResult<QueryOutput> run(Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) return std::unexpected(EngineError::parse(st.error()));
  return db.execute_statement(std::move(*st));
}

// id -> v of the visible rows.
std::map<std::int64_t, std::int64_t> rows_of(Database& db, std::string_view table) {
  std::map<std::int64_t, std::int64_t> out;
  auto rows = testing::visible_rows(db, table, nullptr);
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& [k, d] : *rows) out[d.get("id")->as_int()] = d.get("v")->as_int();
  return out;
}

TEST(InsertBatch, RefusedRowStopsTheBatchWhereRowByRowWould) {
  const auto dir = testing::fresh_dir("insert_batch_refused");
  auto db = *Database::open_with_options(dir, options());
  ASSERT_TRUE(run(*db, "CREATE TABLE plain (PRIMARY KEY (id))"));
  ASSERT_TRUE(run(*db, "CREATE TABLE twin (PRIMARY KEY (id))"));
  ASSERT_TRUE(run(*db, "CREATE INDEX twin_v ON twin (v)"));
  auto row = [](std::int64_t id, std::int64_t v, bool reserved) {
    Document d;
    d.insert("id", Value::from_int(id));
    d.insert("v", Value::from_int(v));
    if (reserved) d.insert("\x01toast", Value::from_array({}));
    return std::pair{*primary_key_bytes({"id"}, d), d};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, Document>> rows;
  };
  const Case cases[] = {
      {"refused in the middle",
       {row(1, 10, false), row(2, 20, false), row(3, 30, true), row(4, 40, false)}},
      {"refused first", {row(5, 50, true), row(6, 60, false)}},
      {"key given twice, later wins", {row(7, 70, false), row(8, 80, false), row(7, 71, false)}},
  };
  for (const Case& c : cases) {
    std::string errors[2];
    int i = 0;
    for (const char* table : {"plain", "twin"}) {
      LocalCluster lc(*db);
      auto put = lc.put_batch(table, c.rows);
      auto flushed = lc.flush_pending();
      EXPECT_TRUE(flushed) << c.name;
      errors[i++] = put ? "ok" : put.error().to_string();
    }
    EXPECT_EQ(errors[0], errors[1]) << c.name;
    EXPECT_EQ(rows_of(*db, "plain"), rows_of(*db, "twin")) << c.name;
  }
  EXPECT_EQ(rows_of(*db, "plain"),
            (std::map<std::int64_t, std::int64_t>{{1, 10}, {2, 20}, {7, 71}, {8, 80}}));
}

constexpr int kRowsPerStatement = 50;
constexpr int kKeys = 200;

std::int64_t key_of(std::uint64_t statement, int j) {
  return static_cast<std::int64_t>((statement * 17 + static_cast<std::uint64_t>(j)) % kKeys);
}

void apply(std::map<std::int64_t, std::int64_t>& s, std::uint64_t statement) {
  for (int j = 0; j < kRowsPerStatement; ++j) s[key_of(statement, j)] = std::int64_t(statement);
}

[[noreturn]] void child(const std::filesystem::path& dir, int fd, std::uint64_t first) {
  auto opened = Database::open_with_options(dir, options());
  if (!opened) raise(SIGKILL);
  testing::write_report(fd, "R\n");
  for (std::uint64_t n = first; n < first + 2000; ++n) {
    std::string sql = "INSERT INTO p (id, v) VALUES ";
    for (int j = 0; j < kRowsPerStatement; ++j) {
      if (j) sql += ", ";
      sql += "(" + std::to_string(key_of(n, j)) + ", " + std::to_string(n) + ")";
    }
    testing::write_report(fd, "I " + std::to_string(n) + "\n");
    if (!run(**opened, sql)) raise(SIGKILL);
    testing::write_report(fd, "A " + std::to_string(n) + "\n");
  }
  raise(SIGKILL);
  std::abort();
}

TEST(InsertBatch, CrashKeepsAcknowledgedStatementsAndTheOneInFlightWholeOrNot) {
  int cycles = 12;
  if (const char* env = std::getenv("KVORIL_INSERT_CRASH_CYCLES")) cycles = std::atoi(env);
  const auto dir = testing::fresh_dir("insert_batch_crash");
  {
    auto db = *Database::open_with_options(dir, options());
    ASSERT_TRUE(run(*db, "CREATE TABLE p (PRIMARY KEY (id))"));
  }
  std::mt19937_64 rng(20261219);
  std::map<std::int64_t, std::int64_t> model;
  std::uint64_t next = 1;
  int inflight_kept = 0, inflight_lost = 0, acknowledged = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(dir, fds[1], next);
    }
    close(fds[1]);
    const std::string report = testing::report_until_killed(pid, fds[0], rng, 40000);
    close(fds[0]);

    std::uint64_t last_ack = 0;
    std::optional<std::uint64_t> inflight;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
      std::istringstream ls(line);
      std::string kind;
      std::uint64_t id = 0;
      ls >> kind >> id;
      if (kind == "I") inflight = id;
      if (kind == "A") {
        last_ack = id;
        ++acknowledged;
        apply(model, id);
        inflight.reset();
      }
    }
    if (last_ack) next = last_ack + 1;
    if (inflight) next = *inflight + 1;

    auto db = Database::open_with_options(dir, options());
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const auto got = rows_of(**db, "p");
    auto with_inflight = model;
    if (inflight) apply(with_inflight, *inflight);
    if (got == model) {
      if (inflight) ++inflight_lost;
    } else if (inflight && got == with_inflight) {
      model = with_inflight;
      ++inflight_kept;
    } else {
      ADD_FAILURE() << "rows after the kill are neither the acknowledged statements nor those "
                       "plus the whole statement in flight";
      return;
    }
  }
  std::printf(
      "insert crash loop: %d cycles, %d statements acknowledged, %d in flight kept, %d lost\n",
      cycles, acknowledged, inflight_kept, inflight_lost);
  // A loop whose children never got a statement through checked nothing.
  EXPECT_GT(acknowledged, 0);
}

}  // namespace
}  // namespace kvoril_engine::exec
