// SELECT at scale, kvoril beside SQLite in process on the same data, both timed in one run.
//
// Data: t (id, g, x, uid) with 1,000,000 rows, g one of 1,000 groups, x in [0, 1000), uid a key
// of u; u (id, v) with 100,000 rows. kvoril's tables are flushed to sorted tables before timing;
// SQLite runs in memory with its rowid primary keys. Each query runs three times on each side and
// the best run counts; SQLite runs each also as one statement prepared once and reused ("reused").
// Goal: SQLite time / kvoril time at least 1.0 on each line, against both; the filtered
// projection at least 1.5 against the reused statement.
//
// kvoril's block cache is sized as a server with storage.memory_target = "auto" sizes it on this
// machine (an eighth of half the memory limit, at most 1 GiB); KVORIL_QUERY_BENCH_CACHE_MB=16
// gives the 16 MiB of a server without a memory target.
//
//   GROUP BY (sequential)  SELECT g, COUNT(*), SUM(x) FROM t GROUP BY g, one worker
//   GROUP BY (parallel)    the same with storage.parallel_scan_threads = 4
//   hash join              SELECT t.id, u.v FROM t JOIN u ON t.uid = u.id, every row fetched
//   filtered projection    SELECT id, x FROM t WHERE x < 100, every row fetched

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_server/lifecycle/memory.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/flush.h"

namespace {

namespace fs = std::filesystem;
using kvoril_engine::exec::Database;
using kvoril_engine::exec::EngineOptions;

constexpr int kRows = 1'000'000;
constexpr int kRight = 100'000;
constexpr int kBatch = 2'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "query_bench: %s\n", what.c_str());
  std::exit(1);
}

long kv_run(Database& db, const std::string& sql) {
  auto parsed = kvoril_sql::parser::parse(sql);
  if (!parsed) die(parsed.error().to_string());
  auto [effect, commits] = db.execute_session_statement_deferred("default", std::move(*parsed));
  auto synced = kvoril_engine::exec::sync_commits(commits);
  if (!effect) die(sql.substr(0, 80) + ": " + effect.error().to_string());
  if (!synced) die(synced.error().to_string());
  const auto& out = std::get<kvoril_engine::result::QueryOutput>(effect->value);
  if (const auto* rs = out.rows_value()) return static_cast<long>(rs->rows.size());
  return 0;
}

void flush_all(Database& db) {
  for (const auto& [name, engine] : db.table_engines()) {
    if (!engine->freeze()) die("freeze " + name);
    while (auto job = engine->take_flush_job()) {
      auto built = kvoril_storage::engine::Engine::build_flush(*job);
      if (!built) die(built.error().to_string());
      if (!engine->install_flush(std::move(*job), std::move(*built))) die("install " + name);
    }
  }
}

std::uint64_t cache_bytes() {
  if (const char* mb = std::getenv("KVORIL_QUERY_BENCH_CACHE_MB")) {
    return std::strtoull(mb, nullptr, 10) << 20;
  }
  auto budget = kvoril_server::memory::resolve("auto");
  if (!budget) die(budget.error());
  if (!*budget) die("memory_target auto gave no budget");
  return (*budget)->block_cache;
}

std::unique_ptr<Database> open_db(const fs::path& dir, std::uint64_t threads) {
  EngineOptions o;
  o.parallel_scan_threads = threads;
  o.block_cache_bytes = cache_bytes();
  auto db = Database::open_with_options(dir, o);
  if (!db) die(db.error().to_string());
  return std::move(*db);
}

std::string t_row(int id) {
  return "(" + std::to_string(id) + ", " + std::to_string(id % 1000) + ", " +
         std::to_string((id * 7919) % 1000) + ", " + std::to_string(id % kRight) + ")";
}
std::string u_row(int id) { return "(" + std::to_string(id) + ", " + std::to_string(id * 3) + ")"; }

void load(const std::function<void(const std::string&)>& run, bool sqlite) {
  for (int first = 0; first < kRows; first += kBatch) {
    std::string sql = "INSERT INTO t (id, g, x, uid) VALUES ";
    for (int i = first; i < first + kBatch; ++i) sql += (i == first ? "" : ", ") + t_row(i);
    run(sql);
  }
  for (int first = 0; first < kRight; first += kBatch) {
    std::string sql = "INSERT INTO u (id, v) VALUES ";
    for (int i = first; i < first + kBatch; ++i) sql += (i == first ? "" : ", ") + u_row(i);
    run(sql);
  }
  (void)sqlite;
}

// Processor time of the whole process, user and system, in milliseconds.
double cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

double best_ms(const std::function<long()>& f, long* rows) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    *rows = f();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, ms);
  }
  return best;
}

class Lite {
 public:
  Lite() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) die("sqlite open");
  }
  ~Lite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(err ? err : sql);
  }
  long rows(const std::string& sql) {
    sqlite3_stmt* st = prepare(sql);
    const long n = drain(st);
    sqlite3_finalize(st);
    return n;
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      die(sqlite3_errmsg(db_));
    return st;
  }
  // Steps the statement to its end, reading every column, and resets it for the next run.
  static long drain(sqlite3_stmt* st) {
    long n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) (void)sqlite3_column_int64(st, i);
      ++n;
    }
    sqlite3_reset(st);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

// argv[1], when given, runs only the lines whose name contains it. KVORIL_QUERY_BENCH_DIR keeps
// kvoril's data in that directory and reuses it on the next run (loading only when it is absent);
// KVORIL_QUERY_BENCH_PROFILE=N runs only kvoril's side, N times a line, for a profiler, and
// prints each run's wall and processor time (KVORIL_QUERY_BENCH_THREADS workers, 4 when unset);
// KVORIL_QUERY_BENCH_CACHE_MB sets the block cache in MiB (the "auto" server sizing when unset).
int main(int argc, char** argv) {
  // A server always runs threads. A process that never started one takes the C library's
  // single-thread shortcuts (plain reference counts, malloc without locks), which would flatter
  // every one-worker figure against the parallel ones; one thread started and ended disables them
  // for good, as in a server.
  std::thread([] {}).join();
  const std::string only = argc > 1 ? argv[1] : "";
  const char* kept = std::getenv("KVORIL_QUERY_BENCH_DIR");
  const char* profile = std::getenv("KVORIL_QUERY_BENCH_PROFILE");
  const fs::path dir = kept != nullptr ? fs::path(kept)
                                       : fs::temp_directory_path() /
                                             ("kvoril_query_bench_" + std::to_string(getpid()));
  const bool reuse = kept != nullptr && fs::exists(dir);
  if (kept == nullptr) fs::remove_all(dir);
  if (!reuse) {
    auto db = open_db(dir, 1);
    kv_run(*db, "CREATE TABLE t (PRIMARY KEY (id))");
    kv_run(*db, "CREATE TABLE u (PRIMARY KEY (id))");
    load([&](const std::string& sql) { kv_run(*db, sql); }, false);
    flush_all(*db);
  }
  if (profile != nullptr) {
    const int times = std::max(1, std::atoi(profile));
    const char* threads_env = std::getenv("KVORIL_QUERY_BENCH_THREADS");
    const std::uint64_t threads = threads_env ? std::strtoull(threads_env, nullptr, 10) : 4;
    for (const char* sql :
         {"SELECT g, COUNT(*), SUM(x) FROM t GROUP BY g",
          "SELECT t.id, u.v FROM t JOIN u ON t.uid = u.id", "SELECT id, x FROM t WHERE x < 100"}) {
      if (!only.empty() && std::string(sql).find(only) == std::string::npos) continue;
      auto db = open_db(dir, threads);
      for (int i = 0; i < times; ++i) {
        const double cpu0 = cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        kv_run(*db, sql);
        const double wall =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        std::fprintf(stderr, "%.40s: %.1f ms wall, %.1f ms cpu\n", sql, wall, cpu_ms() - cpu0);
      }
    }
    return 0;
  }
  Lite lite;
  lite.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER, uid INTEGER)");
  lite.exec("CREATE TABLE u (id INTEGER PRIMARY KEY, v INTEGER)");
  lite.exec("BEGIN");
  load([&](const std::string& sql) { lite.exec(sql); }, true);
  lite.exec("COMMIT");

  struct Line {
    const char* name;
    std::uint64_t threads;
    std::string sql;
  };
  const std::string group = "SELECT g, COUNT(*), SUM(x) FROM t GROUP BY g";
  const std::string join = "SELECT t.id, u.v FROM t JOIN u ON t.uid = u.id";
  const std::string filtered = "SELECT id, x FROM t WHERE x < 100";
  const Line lines[] = {{"GROUP BY 1M rows (sequential)", 1, group},
                        {"GROUP BY 1M rows (parallel, 4)", 4, group},
                        {"hash join 1M x 100k", 4, join},
                        {"filtered projection 1M rows", 4, filtered}};
  std::printf("block cache %llu MiB\n", static_cast<unsigned long long>(cache_bytes() >> 20));
  std::printf("%-34s %12s %12s %12s %10s %8s %8s\n", "query", "kvoril ms", "sqlite ms", "reused ms",
              "rows", "ratio", "reused");
  for (const Line& line : lines) {
    if (!only.empty() && std::string(line.name).find(only) == std::string::npos) continue;
    auto db = open_db(dir, line.threads);
    long kv_rows = 0, lite_rows = 0;
    const double kv_ms = best_ms([&] { return kv_run(*db, line.sql); }, &kv_rows);
    const double lite_ms = best_ms([&] { return lite.rows(line.sql); }, &lite_rows);
    if (kv_rows != lite_rows) die(std::string(line.name) + ": row counts differ");
    // The same statement prepared once and run again: what a client that reuses it pays.
    sqlite3_stmt* st = lite.prepare(line.sql);
    long reused_rows = 0;
    const double reused_ms = best_ms([&] { return Lite::drain(st); }, &reused_rows);
    sqlite3_finalize(st);
    if (reused_rows != lite_rows) die(std::string(line.name) + ": reused row counts differ");
    std::printf("%-34s %12.1f %12.1f %12.1f %10ld %8.2f %8.2f\n", line.name, kv_ms, lite_ms,
                reused_ms, kv_rows, lite_ms / kv_ms, reused_ms / kv_ms);
  }
  if (kept == nullptr) fs::remove_all(dir);
  return 0;
}
