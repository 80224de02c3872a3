// Statements end to end, from SQL text through the session entry, beside SQLite in process on the
// same data.
//
// Point select by key, a 1,000-row range scan by key, and INSERT statements of 1,000 rows with
// the write-ahead log on and one sync per statement. SQLite runs on a file in WAL mode with
// synchronous = FULL, one transaction per 1,000 rows, each statement prepared per call as kvoril
// parses per call; the same work with one reused prepared statement is reported beside it.
// Goals: kvoril / SQLite (prepared per call) at least 1.0 on each; against the reused statement,
// at least 1.5 for the range scan and the INSERT, and the point select kept where it stands.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_sql/parser.h"

namespace {

namespace fs = std::filesystem;
using kvoril_engine::exec::Database;
using kvoril_engine::exec::EngineOptions;

// Loads the same 100,000 rows into a kvoril database and a SQLite file, then times matching
// statements against both and prints the ratio of their rates. The engines live in function-local
// statics, opened and filled on first use and shared by the benchmark functions that follow. The
// kvoril path goes through kv_run; SQLite goes through lite_once, or through a statement kept
// prepared for the whole run. Selects read table t and inserts go to table w, so the timed inserts
// leave the size of the scanned table alone. RatioReporter collects the rates while the benchmarks
// run, and main reads them afterwards.
constexpr int kRows = 100'000;
constexpr int kRange = 1'000;
constexpr int kBatch = 1'000;

// The directory is emptied and created on the first call, and its name carries the process id so
// that concurrent runs don't share files.
fs::path bench_root() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / ("kvoril_engine_bench_" + std::to_string(getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    // The handler rebuilds the path instead of using root. It is registered while root is still
    // being initialized, so at exit root is destroyed before the handler runs. The static in kv()
    // is completed later still, so its Database is destroyed before the directory is removed.
    std::atexit([] {
      std::error_code ec;
      // The error_code overload reports failure through ec, so a failed removal doesn't throw out
      // of an exit handler.
      fs::remove_all(
          fs::temp_directory_path() / ("kvoril_engine_bench_" + std::to_string(getpid())), ec);
    });
    return p;
  }();
  return root;
}

// The score repeats with period 997 and ends in .5, which a double holds exactly. Id 1000 gives
// (1000, 'name-101000', 3.5), since 1000 % 997 is 3. BM_LiteInsert1000Reused builds the same name
// and score by hand, so a change here has to be made there too.
std::string row_values(int id) {
  return "(" + std::to_string(id) + ", 'name-" + std::to_string(100000 + id) + "', " +
         std::to_string(id % 997) + ".5)";
}

// Covers ids first to first + count - 1. The text has no closing semicolon, so lite() adds its own
// when it wraps it in a transaction. A count of 0 would leave VALUES with nothing after it.
std::string insert_text(std::string_view table, int first, int count) {
  std::string sql = "INSERT INTO " + std::string(table) + " (id, name, score) VALUES ";
  for (int i = 0; i < count; ++i) {
    if (i) sql += ", ";
    sql += row_values(first + i);
  }
  return sql;
}

std::string point_text(int id) {
  return "SELECT id, name, score FROM t WHERE id = " + std::to_string(id);
}

// The upper bound is exclusive, so from = 500 selects ids 500 to 1499, which is exactly kRange
// rows when all of them exist.
std::string range_text(int from) {
  return "SELECT id, name, score FROM t WHERE id >= " + std::to_string(from) + " AND id < " +
         std::to_string(from + kRange);
}

// One statement as a server runs it: parse, the session entry, then the deferred syncs.
// Returns the number of rows or affected rows, or -1 with the error text.
long kv_run(Database& db, std::string_view sql, std::string* error) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) {
    *error = parsed.error().to_string();
    return -1;
  }
  // The statement is moved out of parsed, which must not be used for it afterwards.
  auto [effect, commits] = db.execute_session_statement_deferred("default", std::move(*parsed));
  // The syncs are part of the measured work, and they run before the effect is examined, so
  // commits handed back beside a failed effect are synced too.
  auto synced = kvoril_engine::exec::sync_commits(commits);
  if (!effect || !synced) {
    *error = !effect ? effect.error().to_string() : synced.error().to_string();
    return -1;
  }
  const auto& out = std::get<kvoril_engine::result::QueryOutput>(effect->value);
  // A result with neither rows nor an affected count gives 0, so setup code tests for < 0 while
  // the benchmarks compare with the exact count they expect.
  if (const auto* rs = out.rows_value()) return static_cast<long>(rs->rows.size());
  if (const auto* n = out.affected_value()) return static_cast<long>(*n);
  return 0;
}

struct Kv {
  std::unique_ptr<Database> db;
  // First unused key for table w, starting past the ids loaded into t. It lives here and not in
  // the benchmark because the library may call a benchmark function several times while it settles
  // the iteration count, and restarting would insert duplicate primary keys.
  int next_id = kRows;
  std::string error;
};

// A setup failure is stored in error, with db null if the open failed, so callers must test error
// before they touch db.
Kv& kv() {
  static Kv k = [] {
    Kv out;
    auto db = Database::open_with_options(bench_root() / "kvoril", EngineOptions{});
    if (!db) {
      out.error = db.error().to_string();
      return out;
    }
    out.db = std::move(*db);
    std::string err;
    if (kv_run(*out.db, "CREATE TABLE t (PRIMARY KEY (id))", &err) < 0 ||
        kv_run(*out.db, "CREATE TABLE w (PRIMARY KEY (id))", &err) < 0) {
      out.error = err;
      return out;
    }
    // The return value is dropped because a failure fills err, which ends the loop. With the
    // current constants this makes 100 statements of 1,000 rows, and kRows must stay a multiple of
    // kBatch or the last batch would load ids past the table's intended end.
    for (int i = 0; i < kRows && err.empty(); i += kBatch)
      kv_run(*out.db, insert_text("t", i, kBatch), &err);
    out.error = err;
    return out;
  }();
  return k;
}

struct Lite {
  sqlite3* db = nullptr;
  // Shared by both SQLite insert benchmarks, which write to the same table w; the second continues
  // where the first stopped.
  int next_id = kRows;
  std::string error;
};

bool lite_exec(sqlite3* db, const std::string& sql, std::string* error) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return true;
  *error = msg != nullptr ? msg : "sqlite error";
  sqlite3_free(msg);
  return false;
}

Lite& lite() {
  static Lite l = [] {
    Lite out;
    const std::string path = (bench_root() / "sqlite.db").string();
    if (sqlite3_open(path.c_str(), &out.db) != SQLITE_OK) {
      out.error = "cannot open " + path;
      return out;
    }
    std::string err;
    // The && chain stops at the first failure, so err keeps that statement's message and the load
    // loop below doesn't start.
    bool ok = lite_exec(out.db, "PRAGMA journal_mode = WAL", &err) &&
              lite_exec(out.db, "PRAGMA synchronous = FULL", &err) &&
              lite_exec(out.db,
                        "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL); "
                        "CREATE TABLE w (id INTEGER PRIMARY KEY, name TEXT, score REAL)",
                        &err);
    for (int i = 0; ok && i < kRows; i += kBatch) {
      ok = lite_exec(out.db, "BEGIN; " + insert_text("t", i, kBatch) + "; COMMIT", &err);
    }
    if (!ok) out.error = err;
    return out;
  }();
  return l;
}

// Steps a prepared statement to its end; the rows it gave, or -1.
long lite_drain(sqlite3_stmt* st) {
  long rows = 0;
  for (;;) {
    const int rc = sqlite3_step(st);
    // A statement that returns no rows, such as an INSERT, reaches SQLITE_DONE at once and gives
    // 0. The statement is left as it stands; the caller resets or finalizes it.
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return -1;
    // Read the columns, as a client of the rows would.
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
    ++rows;
  }
}

long lite_once(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
      SQLITE_OK) {
    return -1;
  }
  const long rows = lite_drain(st);
  // Runs after a failed drain as well, so the statement is released on both outcomes.
  sqlite3_finalize(st);
  return rows;
}

// Keys spread over the table, the same sequence for both engines.
int point_key(std::int64_t i) { return static_cast<int>((i * 7919) % kRows); }
// 7919 is prime and shares no factor with either modulus, so keys don't repeat until the whole
// range has been visited. For i = 13 the product is 102,947, giving point key 2,947 and range
// start 3,947. The largest start is 98,999, whose range ends before id 99,999, so each scan finds
// its full 1,000 rows.
int range_start(std::int64_t i) { return static_cast<int>((i * 7919) % (kRows - kRange)); }

void BM_KvPointSelect(benchmark::State& state) {
  Kv& k = kv();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    // Building the text is inside the timed loop, as it is in BM_LitePointSelect. An error lands
    // in k.error, which the kvoril benchmarks check on entry, so those run later are skipped with
    // the same message.
    if (kv_run(*k.db, point_text(point_key(i++)), &k.error) != 1) {
      return state.SkipWithError(k.error.empty() ? "point select found no row" : k.error.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvPointSelect);

void BM_LitePointSelect(benchmark::State& state) {
  Lite& l = lite();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    if (lite_once(l.db, point_text(point_key(i++))) != 1) {
      return state.SkipWithError(sqlite3_errmsg(l.db));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LitePointSelect);

void BM_LitePointSelectReused(benchmark::State& state) {
  Lite& l = lite();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  sqlite3_stmt* st = nullptr;
  // Prepared before the loop, so parsing and planning stay out of the timing and an iteration pays
  // for bind, step and reset.
  sqlite3_prepare_v2(l.db, "SELECT id, name, score FROM t WHERE id = ?", -1, &st, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, point_key(i++));
    if (lite_drain(st) != 1) return state.SkipWithError(sqlite3_errmsg(l.db));
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the next
    // iteration's bind depends on this.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LitePointSelectReused);

void BM_KvRangeScan(benchmark::State& state) {
  Kv& k = kv();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    if (kv_run(*k.db, range_text(range_start(i++)), &k.error) != kRange) {
      return state.SkipWithError(k.error.empty() ? "range scan row count" : k.error.c_str());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KvRangeScan);

void BM_LiteRangeScan(benchmark::State& state) {
  Lite& l = lite();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  std::int64_t i = 0;
  for (auto _ : state) {
    if (lite_once(l.db, range_text(range_start(i++))) != kRange) {
      return state.SkipWithError(sqlite3_errmsg(l.db));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiteRangeScan);

void BM_LiteRangeScanReused(benchmark::State& state) {
  Lite& l = lite();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  sqlite3_stmt* st = nullptr;
  // ?1 appears twice, so one bind sets both bounds. The literal 1000 must stay equal to kRange,
  // which the row count below is compared with.
  sqlite3_prepare_v2(l.db, "SELECT id, name, score FROM t WHERE id >= ?1 AND id < ?1 + 1000", -1,
                     &st, nullptr);
  std::int64_t i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, range_start(i++));
    if (lite_drain(st) != kRange) return state.SkipWithError(sqlite3_errmsg(l.db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiteRangeScanReused);

// Each iteration: one INSERT of 1,000 new rows, made durable before the next.
void BM_KvInsert1000(benchmark::State& state) {
  Kv& k = kv();
  if (!k.error.empty()) return state.SkipWithError(k.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    // The text is built with the clock paused; parsing it still counts, inside kv_run. The key
    // counter moves on before the statement runs, so a failed batch's ids aren't used again.
    const std::string sql = insert_text("w", k.next_id, kBatch);
    k.next_id += kBatch;
    state.ResumeTiming();
    if (kv_run(*k.db, sql, &k.error) != kBatch) return state.SkipWithError(k.error.c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Real time is used because waiting for a sync takes little CPU time, and a rate based on CPU time
// would hide it.
BENCHMARK(BM_KvInsert1000)->UseRealTime();

void BM_LiteInsert1000(benchmark::State& state) {
  Lite& l = lite();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string sql = insert_text("w", l.next_id, kBatch);
    l.next_id += kBatch;
    state.ResumeTiming();
    // BEGIN and COMMIT are timed with the insert, because the COMMIT is where the log is synced.
    // lite_once returns 0 for a successful INSERT, hence the test for < 0.
    if (!lite_exec(l.db, "BEGIN", &l.error) || lite_once(l.db, sql) < 0 ||
        !lite_exec(l.db, "COMMIT", &l.error)) {
      return state.SkipWithError(sqlite3_errmsg(l.db));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LiteInsert1000)->UseRealTime();

void BM_LiteInsert1000Reused(benchmark::State& state) {
  Lite& l = lite();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(l.db, "INSERT INTO w (id, name, score) VALUES (?, ?, ?)", -1, &st, nullptr);
  for (auto _ : state) {
    if (!lite_exec(l.db, "BEGIN", &l.error)) return state.SkipWithError(l.error.c_str());
    for (int r = 0; r < kBatch; ++r) {
      const int id = l.next_id++;
      const std::string name = "name-" + std::to_string(100000 + id);
      sqlite3_bind_int64(st, 1, id);
      // SQLITE_TRANSIENT makes SQLite take its own copy during the bind, so the binding doesn't
      // depend on name, which dies at the end of this pass.
      sqlite3_bind_text(st, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(st, 3, id % 997 + 0.5);
      if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(l.db));
      sqlite3_reset(st);
    }
    if (!lite_exec(l.db, "COMMIT", &l.error)) return state.SkipWithError(l.error.c_str());
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LiteInsert1000Reused)->UseRealTime();

// Prints each run as usual and keeps its rate, so the ratios come out of the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      // The counter comes from SetItemsProcessed; a run that carries none, such as a skipped one,
      // leaves no rate.
      if (it == run.counters.end()) continue;
      // With --benchmark_repetitions the median stands for the benchmark; the other
      // aggregates (mean, stddev, cv) are not rates of a run.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      // The function name lacks the /real_time suffix that UseRealTime adds to the full name, so
      // the insert benchmarks are found under the plain names main uses.
      const std::string& name = run.run_name.function_name;
      // Without a median the latest run's rate wins. Once a median is stored, later single runs
      // can't overwrite it.
      if (median || !medians_.contains(name)) rates_[name] = it->second.value;
      if (median) medians_.insert(name);
    }
  }
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Gives 0 when either rate is missing, for instance when a filter left that benchmark out, so
  // there is no division by zero. Rates of 250,000 and 200,000 give 1.25.
  auto ratio = [&](const char* a, const char* b) {
    const double denominator = reporter.rate(b);
    return denominator > 0 ? reporter.rate(a) / denominator : 0.0;
  };
  // Columns are the label, the kvoril benchmark, the SQLite benchmark and the goal text for the
  // reused ratio. The reused benchmark is looked up by appending "Reused" to the third column, so
  // the function names must keep that pattern.
  const char* pairs[][4] = {
      {"point select", "BM_KvPointSelect", "BM_LitePointSelect", ""},
      {"range scan of 1,000 rows", "BM_KvRangeScan", "BM_LiteRangeScan", " (goal >= 1.5)"},
      {"INSERT of 1,000 rows", "BM_KvInsert1000", "BM_LiteInsert1000", " (goal >= 1.5)"},
  };
  for (const auto& p : pairs) {
    std::printf(
        "%s: kvoril / SQLite prepared per call %.3f (goal >= 1.0), / SQLite reused %.3f%s\n", p[0],
        ratio(p[1], p[2]), ratio(p[1], (std::string(p[2]) + "Reused").c_str()), p[3]);
  }
  benchmark::Shutdown();
  return 0;
}
