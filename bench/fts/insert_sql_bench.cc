// INSERT with a live search index through the engine's statement entry against SQLite FTS5, one
// thread each, over the same rows: 50,000 paragraphs (KVORIL_BENCH_ROWS changes the count) of
// the kernel documentation when it is installed (bench/wendrix_doc_corpus.h), else of a seeded
// Zipfian vocabulary. Three legs in one run, each on a fresh store:
//   - the engine, a table with no search index, 200-row multi-row INSERTs parsed and run as SQL;
//   - the engine, the same INSERTs into a table with a live search index on the body (default
//     refresh_ms), the refresh tick run after every statement as the server runs it, and the
//     index committed at the end, so every row is searchable when the clock stops;
//   - SQLite, the same rows into an FTS5 table, one prepared INSERT per row and one transaction
//     per 200 rows, so every row is searchable at each commit; its log is synced at every
//     commit (synchronous=FULL), as the engine's is at every statement.
// A short untimed run of each leg goes first, so that no timed leg pays the process's warm-up.
// Prints documents per second of each, the indexed leg against FTS5 and against the unindexed
// leg. The indexed leg is also timed to the return of its last statement, before the final
// commit: the rows are stored and handed to the index's writer, whose workers may still be
// indexing the last of them (the pipeline's 10,000 documents at most, and what each worker has
// taken from it); that rate is the one a client sees, not the rate at which rows become
// searchable. KVORIL_BENCH_SPLIT=1 also prints where each engine leg's time went (the statements,
// the refresh ticks' commits, the final commit) and each leg's CPU time over all its threads while
// its clock ran, which a loaded machine moves less than the elapsed times. KVORIL_BENCH_LEG=plain,
// indexed or fts5 runs only that leg (for a profiler) and prints its rate alone.

#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/wendrix_doc_corpus.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_sql/parser.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kVocabulary = 50'000;
constexpr std::size_t kInsertRows = 200;
constexpr std::uint32_t kSeed = 20261219;

std::string word_of(std::size_t rank) {
  std::string w;
  std::size_t n = rank + 1;
  while (n > 0) {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  }
  return w;
}

std::vector<std::string> synthetic(std::size_t count) {
  std::vector<std::string> words(kVocabulary);
  std::vector<double> cdf(kVocabulary);
  double total = 0;
  for (std::size_t r = 0; r < kVocabulary; ++r) {
    words[r] = word_of(r);
    total += 1.0 / static_cast<double>(r + 1);
    cdf[r] = total;
  }
  std::mt19937_64 rng(kSeed);
  std::uniform_real_distribution<double> pick(0, total);
  std::uniform_int_distribution<int> length(20, 120);
  std::vector<std::string> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string out;
    for (int w = 0, n = length(rng); w < n; ++w) {
      const auto at = std::lower_bound(cdf.begin(), cdf.end(), pick(rng)) - cdf.begin();
      if (w != 0) out += ' ';
      out += words[std::min<std::size_t>(static_cast<std::size_t>(at), kVocabulary - 1)];
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

// The paragraphs of the documentation corpus, cycled when there are fewer than `count`; none
// when it is not installed.
std::vector<std::string> paragraphs(std::size_t count) {
  const auto& c = wendrix_bench::corpus();
  if (!c.missing.empty() || c.docs.empty()) return {};
  std::vector<std::string> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) rows.push_back(c.docs[i % c.docs.size()].body);
  return rows;
}

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system CPU time of the process so far, every thread included.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

bool warming = false;  // the untimed first runs print nothing
bool split() { return !warming && std::getenv("KVORIL_BENCH_SPLIT") != nullptr; }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void run(kvoril_engine::exec::Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) die("parse: " + sql.substr(0, 80));
  auto out = db.execute_statement(std::move(*st));
  if (!out) die("statement: " + out.error().to_string());
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// The INSERT statements, built before any clock starts.
std::vector<std::string> statements(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < rows.size(); at += kInsertRows) {
    std::string insert = "INSERT INTO docs (id, body) VALUES ";
    for (std::size_t i = at; i < std::min(at + kInsertRows, rows.size()); ++i) {
      if (i != at) insert += ", ";
      insert += "(" + std::to_string(i) + ", " + quoted(rows[i]) + ")";
    }
    out.push_back(std::move(insert));
  }
  return out;
}

struct EngineRun {
  double seconds = 0;             // to the end of the final commit
  double statements_seconds = 0;  // to the return of the last statement
};

EngineRun run_kvoril(const std::vector<std::string>& inserts, const fs::path& dir, bool indexed) {
  kvoril_engine::exec::EngineOptions options;
  auto db = kvoril_engine::exec::Database::open_with_options(dir, options);
  if (!db) die("open: " + db.error().to_string());
  run(**db, "CREATE TABLE docs (PRIMARY KEY (id))");
  if (indexed) run(**db, "CREATE SEARCH INDEX s ON docs (body)");
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  const double main_start = thread_cpu();
  double in_inserts = 0, in_ticks = 0;
  for (const std::string& insert : inserts) {
    auto at = Clock::now();
    run(**db, insert);
    in_inserts += seconds_since(at);
    if (indexed) {
      at = Clock::now();
      if (auto ticked = kvoril_engine::search::search_refresh_tick(**db); !ticked)
        die("refresh: " + ticked.error().to_string());
      in_ticks += seconds_since(at);
    }
  }
  EngineRun timed;
  timed.statements_seconds = seconds_since(start);
  const double main_cpu = thread_cpu() - main_start;
  const auto at = Clock::now();
  if (indexed) {
    if (auto committed = (*db)->layers().search->commit_dirty("docs"); !committed)
      die("commit: " + committed.error().to_string());
  }
  if (split())
    std::printf("  %s: statements %.3f s, refresh ticks %.3f s, final commit %.3f s, cpu %.3f s, statements' thread cpu %.3f s\n",
                indexed ? "indexed" : "plain", in_inserts, in_ticks, seconds_since(at),
                cpu_seconds() - cpu_start, main_cpu);
  timed.seconds = seconds_since(start);
  return timed;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

double run_sqlite(const std::vector<std::string>& rows, const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  // FULL syncs the log at every commit, as the engine syncs its log at every statement; NORMAL
  // in WAL mode would sync only at checkpoints.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(body)", nullptr, nullptr, nullptr),
        db, "create");
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds();
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, body) VALUES (?, ?)", -1, &insert, nullptr),
        db, "prepare");
  for (std::size_t at = 0; at < rows.size(); at += kInsertRows) {
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (std::size_t i = at; i < std::min(at + kInsertRows, rows.size()); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
      sqlite3_bind_text(insert, 2, rows[i].data(), static_cast<int>(rows[i].size()),
                        SQLITE_STATIC);
      check(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  }
  sqlite3_finalize(insert);
  const double seconds = seconds_since(start);
  if (split()) std::printf("  fts5: %.3f s, cpu %.3f s\n", seconds, cpu_seconds() - cpu_start);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  const char* env = std::getenv("KVORIL_BENCH_ROWS");
  const std::size_t count = env != nullptr ? std::strtoull(env, nullptr, 10) : 50'000;
  std::vector<std::string> rows = paragraphs(count);
  const char* source = "kernel documentation paragraphs";
  if (rows.empty()) {
    rows = synthetic(count);
    source = "synthetic Zipfian paragraphs (documentation corpus not installed)";
  }
  std::uint64_t bytes = 0;
  for (const auto& r : rows) bytes += r.size();
  const std::vector<std::string> inserts = statements(rows);
  const fs::path root =
      fs::temp_directory_path() / ("kvoril_insert_sql_bench_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const double n = static_cast<double>(count);
  if (const char* leg = std::getenv("KVORIL_BENCH_LEG")) {
    const std::string which = leg;
    double seconds = 0;
    if (which == "plain") seconds = run_kvoril(inserts, root / "plain", false).seconds;
    else if (which == "indexed") seconds = run_kvoril(inserts, root / "indexed", true).seconds;
    else if (which == "fts5") seconds = run_sqlite(rows, root / "fts5.db");
    else die("KVORIL_BENCH_LEG is plain, indexed or fts5");
    fs::remove_all(root);
    std::printf("%s: %.0f docs/s\n", leg, n / seconds);
    return 0;
  }
  // Untimed, on stores of their own: the process's first allocations and page faults, and the
  // code's first runs, fall on neither timed leg (the first leg would otherwise pay them alone).
  {
    warming = true;
    const std::vector<std::string> warm(inserts.begin(),
                                        inserts.begin() + std::min<std::size_t>(inserts.size(), 25));
    run_kvoril(warm, root / "warm_plain", false);
    run_kvoril(warm, root / "warm_indexed", true);
    run_sqlite(std::vector<std::string>(rows.begin(),
                                        rows.begin() + std::min<std::size_t>(rows.size(), 5000)),
               root / "warm.db");
    warming = false;
  }
  const double plain = run_kvoril(inserts, root / "plain", false).seconds;
  const EngineRun live = run_kvoril(inserts, root / "indexed", true);
  const double indexed = live.seconds;
  const double sqlite = run_sqlite(rows, root / "fts5.db");
  fs::remove_all(root);
  std::printf("rows: %zu %s, %.1f MiB of text, %zu-row INSERTs\n", count, source,
              static_cast<double>(bytes) / 1048576.0, kInsertRows);
  std::printf("engine INSERT, no search index:   %.0f docs/s\n", n / plain);
  std::printf("engine INSERT, live search index: %.0f docs/s\n", n / indexed);
  std::printf("  to its last statement's return:  %.0f docs/s\n", n / live.statements_seconds);
  std::printf("sqlite fts5 INSERT:               %.0f docs/s\n", n / sqlite);
  std::printf("ratio (indexed / fts5): %.2fx  (goal >= 1.0)\n", sqlite / indexed);
  std::printf("ratio (indexed / unindexed): %.2fx  (goal >= 0.7)\n", plain / indexed);
  std::printf("ratio (indexed to its last statement's return / unindexed): %.2fx\n",
              plain / live.statements_seconds);
  return 0;
}
