// Index upkeep with the process killed at random: a forked child runs random INSERT, UPDATE and
// DELETE statements on a table with a secondary, a multikey, a unique and a geo index while a
// CREATE INDEX's backfill is under way, and is SIGKILLed. After every reopen (which resumes the
// backfill) each index holds exactly the entries the stored rows give, every stored unique value
// is claimed by its own row, and no claim blocks past the claim window.
//
// KVORIL_INDEX_CRASH_CYCLES sets the number of kill cycles (default 5).

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "base/test_sizes.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/index_backfill.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/exec/write/unique_claims.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

constexpr int kRows = 1500;
constexpr int kKeys = 1600;

EngineOptions options(std::uint64_t clock_offset_ms = 0) {
  EngineOptions o;
  o.flush_threshold_bytes = 1 << 18;
  if (clock_offset_ms) {
    o.wall_clock = [clock_offset_ms] { return kvoril_storage::now_wall_ms() + clock_offset_ms; };
  }
  return o;
}

EResult<QueryOutput> run(Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) return std::unexpected(EngineError::parse(st.error()));
  return db.execute_statement(std::move(*st));
}

std::string row_sql(std::mt19937_64& rng, int id) {
  const int v = static_cast<int>(rng() % 7);
  std::string tags = "[";
  for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
    tags += (i ? ", '" : "'") + std::string(1, static_cast<char>('a' + rng() % 5)) + "'";
  }
  tags += "]";
  const std::string e = rng() % 5 == 0 ? "NULL" : std::to_string(rng() % 2000);
  const std::string loc = rng() % 4 == 0 ? "'none'"
                                         : "{'lat': " + std::to_string(rng() % 170) +
                                               ".5, 'lon': " + std::to_string(rng() % 350) + ".25}";
  return "(" + std::to_string(id) + ", " + std::to_string(v) + ", " + tags + ", " + e + ", " + loc +
         ")";
}

// Random statements, with a new index's backfill pages interleaved; a failure to set the index
// up or to run a page ends the process.
void random_writes(Database& db, std::mt19937_64& rng, int count) {
  // A new index whose backfill pages interleave with the writes.
  std::optional<Bytes> cursor;
  bool filling = false;
  if (rng() % 2 == 0) {
    (void)run(db, "DROP INDEX IF EXISTS late");
    db.defer_maintenance = true;
    if (!run(db, rng() % 2 ? "CREATE INDEX late ON t (v, tags[])" : "CREATE INDEX late ON t (e)")) {
      raise(SIGKILL);
    }
    filling = true;
  }
  for (int op = 0; op != count; ++op) {
    const int id = static_cast<int>(rng() % kKeys);
    std::string sql;
    switch (rng() % 4) {
      case 0:
        sql = "DELETE FROM t WHERE id = " + std::to_string(id);
        break;
      case 1:
        sql = "UPDATE t SET v = " + std::to_string(rng() % 7) +
              ", e = " + std::to_string(rng() % 2000) + " WHERE id >= " + std::to_string(id) +
              " AND id < " + std::to_string(id + 3);
        break;
      default:
        sql = "INSERT INTO t (id, v, tags, e, loc) VALUES " + row_sql(rng, id) +
              " ON CONFLICT DO UPDATE SET v = excluded.v, tags = excluded.tags, e = "
              "excluded.e, loc = excluded.loc";
    }
    (void)run(db, sql);  // unique violations are expected
    if (filling && op % 3 == 0) {
      auto next = backfill_index_page(db, "late", cursor, 256);
      if (!next) raise(SIGKILL);
      cursor = *next;
      filling = cursor.has_value();
    }
  }
}

[[noreturn]] void child(const std::filesystem::path& dir, int fd, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto opened = Database::open_with_options(dir, options());
  if (!opened) raise(SIGKILL);
  (void)::write(fd, "R\n", 2);
  random_writes(**opened, rng, -1);
  raise(SIGKILL);
  std::abort();
}

// The index engine's live keys are exactly `want`; reports how many are missing and extra. A
// kill inside a row write may leave entries no row gives, never a row without its entry: the
// repair page removes those first, and only those.
void expect_entries(Database& db, const std::string& name, const std::set<Bytes>& want) {
  std::optional<Bytes> cursor;
  do {
    auto gc = index_gc_page(db, name, cursor, 1024);
    ASSERT_TRUE(gc.has_value()) << gc.error().to_string();
    cursor = gc->first;
  } while (cursor);
  auto pairs = db.index_engines().at(name)->scan();
  ASSERT_TRUE(pairs.has_value());
  std::set<Bytes> got;
  for (const auto& p : *pairs) got.insert(p.key);
  std::size_t missing = 0, extra = 0;
  for (const auto& k : want) missing += got.contains(k) ? 0 : 1;
  for (const auto& k : got) extra += want.contains(k) ? 0 : 1;
  EXPECT_EQ(missing, 0u) << name;
  EXPECT_EQ(extra, 0u) << name;
}

void expect_consistent(const std::filesystem::path& dir) {
  // Opened with the clock past every claim window.
  auto opened = Database::open_with_options(dir, options(10'001));
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  Database& db = **opened;
  auto rows = testing::visible_rows(db, "t", nullptr);
  ASSERT_TRUE(rows.has_value());
  for (const auto& [name, def] : db.catalog().indexes) {
    EXPECT_FALSE(def.building) << name;
  }
  // Secondary and multikey indexes, and the unique index's own entries.
  for (const auto& [name, def] : db.catalog().indexes) {
    std::set<Bytes> want;
    for (const auto& [pk, doc] : *rows)
      for (const auto& t : index_value_tuples(doc, def.paths)) want.insert(index_entry_key(t, pk));
    expect_entries(db, name, want);
  }
  std::set<Bytes> want_geo;
  for (const auto& [pk, doc] : *rows)
    if (auto k = geo_entry_key(doc, "loc", pk)) want_geo.insert(*k);
  expect_entries(db, "gl", want_geo);
  // Unique values: each held once and claimed by its row.
  std::map<Value, int, decltype([](const Value& a, const Value& b) { return a.total_cmp(b) < 0; })>
      held;
  for (const auto& [pk, doc] : *rows) {
    auto t = unique_value_of(doc, {"e"});
    if (!t) continue;
    EXPECT_EQ(++held[(*t)[0]], 1) << "value held twice: " << (*t)[0].to_string();
    auto claim = db.get_internal("__uniq__u", uniq_entry_key(*t));
    ASSERT_TRUE(claim.has_value()) << (*t)[0].to_string();
    EXPECT_EQ(claim->get("owner")->as_bytes(), pk);
  }
  // Every value no row holds can be taken now that every claim window has passed.
  const Bytes stranger = testing::pk_key({Value::from_int(-1)});
  for (int v = 0; v < 2000; ++v) {
    const Value value = Value::from_int(v);
    if (held.contains(value)) continue;
    auto taken = uniq_claim_local(db, "u", "t", {"e"}, {value}, stranger);
    EXPECT_TRUE(taken) << v << ": " << taken.error().to_string();
    EXPECT_TRUE(uniq_release_local(db, "u", {value}, stranger));  // leave the value free
  }
}

// The table with its four indexes and kRows rows.
void make_table(const std::filesystem::path& dir) {
  {
    auto db = *Database::open_with_options(dir, options());
    for (const char* sql : {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE INDEX ix ON t (v)",
                            "CREATE INDEX mk ON t (tags[])", "CREATE UNIQUE INDEX u ON t (e)",
                            "CREATE GEO INDEX gl ON t (loc)"}) {
      auto out = run(*db, sql);
      ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
    }
    std::mt19937_64 rng(7);
    for (int at = 0; at < kRows; at += 250) {
      std::string insert = "INSERT INTO t (id, v, tags, e, loc) VALUES ";
      for (int i = at; i < at + 250; ++i) insert += (i > at ? ", " : "") + row_sql(rng, i);
      (void)run(*db, insert);
    }
  }
}

TEST(IndexCrashLoop, WithoutKillsTheIndexesMatchTheRows) {
  const auto dir = testing::fresh_dir("index_no_kill");
  make_table(dir);
  {
    auto db = *Database::open_with_options(dir, options());
    std::mt19937_64 rng(99);
    random_writes(*db, rng, 1500);
  }
  expect_consistent(dir);
}

TEST(IndexCrashLoop, IndexesMatchTheRowsAfterEveryKill) {
  const int cycles = base::testing::test_size("KVORIL_INDEX_CRASH_CYCLES", 5, 25);
  const auto dir = testing::fresh_dir("index_crash_loop");
  make_table(dir);
  std::mt19937_64 rng(20261217);
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const std::uint64_t seed = rng();
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(dir, fds[1], seed);
    }
    close(fds[1]);
    // Kill a random time after the child has opened the database.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool timing = false;
    char buf[64];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (!timing && poll(&p, 1, 1) > 0 && read(fds[0], buf, sizeof buf) > 0) {
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 + rng() % 200);
        timing = true;
      }
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fds[0]);
    expect_consistent(dir);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace kvoril_engine::exec
