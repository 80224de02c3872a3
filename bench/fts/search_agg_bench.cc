// Grouped aggregation over the matches of a search, inside the search index against SQLite
// FTS5, one thread each, over the same documents: 1,000,000 (KVORIL_BENCH_DOCS changes the
// count; the goal is stated for 10,000,000) of a short body that always holds the term "common",
// a brand out of 20, an integer price and a timestamp within 30 days. Two queries, each run
// KVORIL_BENCH_RUNS times (5 by default), the best run kept:
//   terms + sum: the search index's aggregation of Keyword(brand) with count and sum(price), as
//     `SELECT brand, COUNT(*), SUM(price) FROM t WHERE MATCH(body, 'common') GROUP BY brand`
//     hands it over; SQLite `SELECT brand, count(*), sum(price) FROM docs WHERE docs MATCH
//     'body: common' GROUP BY brand` over an FTS5 table whose other columns are UNINDEXED;
//   date histogram: hourly document counts; SQLite `GROUP BY ts / 3600000`.
// Both sides' answers are compared before the figures are printed. Loading is outside the
// clocks. Prints matched values per second (per core: one thread each) and the ratios.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kvoril_fts/agg_request.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/query/search_query.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

// Brand numbers run from 0 to 19, so the terms query can return at most 20 groups, "brand0" to
// "brand19".
constexpr std::size_t kBrands = 20;
// Both loaders commit on this interval, so each side writes its documents in steps of the same
// size.
constexpr std::size_t kBatch = 100'000;
constexpr std::uint64_t kWriterBudget = 512u << 20;
constexpr std::int64_t kStartMs = 1'700'000'000'000;
// The LL suffix makes the product 64-bit: 30 days is 2,592,000,000 ms, which does not fit a 32-bit
// int.
constexpr std::int64_t kSpanMs = 30LL * 24 * 3600 * 1000;
// The SQL text of the histogram query spells out the same 3600000. The two must change together,
// or the hour keys of the two sides stop matching.
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::uint32_t kSeed = 20261219;
constexpr const char* kWords[] = {"alpha", "bravo", "delta", "echo", "golf",  "hotel",
                                  "india", "kilo",  "lima",  "mike", "oscar", "papa"};

struct Row {
  std::string body;
  std::string brand;
  std::int64_t price = 0;
  std::int64_t ts = 0;
};

// The rows in order from one seed, so both sides load the same ones without holding them all.
class Rows {
 public:
  // Each call draws four words, a brand, a price and a timestamp from the one generator, in that
  // order. Adding, dropping or reordering a draw changes every later row. Each loader builds its
  // own Rows from the fixed seed, so row i is the same on both sides.
  Row next() {
    Row r;
    r.body = "common";
    // The body is "common" followed by four words, so it has five in all. "common" is not in
    // kWords, so it occurs exactly once per body.
    for (int i = 0; i < 4; ++i) r.body += std::string(" ") + kWords[word_(rng_)];
    r.brand = "brand" + std::to_string(brand_(rng_));
    r.price = price_(rng_);
    r.ts = kStartMs + ts_(rng_);
    return r;
  }

 private:
  std::mt19937_64 rng_{kSeed};
  std::uniform_int_distribution<std::size_t> word_{0, std::size(kWords) - 1};
  std::uniform_int_distribution<std::size_t> brand_{0, kBrands - 1};
  std::uniform_int_distribution<std::int64_t> price_{1, 100'000};
  // The last offset is one millisecond short of 30 days. kStartMs lies 800,000 ms into hour
  // 472222, so the timestamps can reach into hour 472942 and the histogram has up to 721 buckets,
  // not 720.
  std::uniform_int_distribution<std::int64_t> ts_{0, kSpanMs - 1};
};

// (group, count, sum) in group order: brands by name, hours by their start.
using Answer = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// std::exit runs no destructors of local objects and does not return to main, so a failure while
// loading or querying leaves the scratch directory on disk.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Timed {
  // The start value is larger than any real run, so the first std::min always takes the measured
  // time.
  double seconds = 1e300;
  Answer answer;
};

std::size_t runs() {
  const char* env = std::getenv("KVORIL_BENCH_RUNS");
  // strtoull gives 0 for text that is not a number, and the lower bound of 1 turns that into a
  // single run, so Timed always holds a real measurement.
  return env != nullptr ? std::max<std::size_t>(1, std::strtoull(env, nullptr, 10)) : 5;
}

std::pair<Timed, Timed> run_index(std::size_t count, const fs::path& dir) {
  std::vector<std::string> columns{"body", "brand", "price", "ts"};
  // Only three columns get a declared type. The queries below rely on them: brand is the keyword
  // to group by, price is summed, and ts feeds the date histogram.
  const std::vector<std::pair<std::string, std::string>> options{
      {"brand.type", "keyword"}, {"price.type", "long"}, {"ts.type", "date"}};
  auto config = kvoril_fts::SearchIndexConfig::from_declaration(columns, options);
  if (!config) die("config: " + config.error().to_string());
  auto index = kvoril_fts::index::SearchIndex::open(dir, *config, kWriterBudget, {.num_cpus = 1});
  if (!index) die("open: " + index.error().to_string());
  Rows rows;
  for (std::size_t i = 0; i < count; ++i) {
    const Row r = rows.next();
    const std::string key = std::to_string(i);
    const Document doc = Document::from_fields({{"body", Value::from_string(r.body)},
                                                {"brand", Value::from_string(r.brand)},
                                                {"price", Value::from_int(r.price)},
                                                {"ts", Value::from_timestamp(r.ts)}});
    auto put = index->put({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, doc,
                          {i + 1, 0});
    if (!put) die("put: " + put.error().to_string());
    // The second condition commits a last batch that is not full. With 250,000 documents the
    // commits come after 100,000, 200,000 and 250,000, so the queries see every document.
    if ((i + 1) % kBatch == 0 || i + 1 == count) {
      auto committed = index->commit();
      if (!committed) die("commit: " + committed.error().to_string());
    }
  }
  const kvoril_fts::query::SearchQuery query(kvoril_fts::query::Match{"body", "common"});
  kvoril_fts::AggRequest terms;
  terms.group_by = kvoril_fts::AggGroupBy::keyword("brand");
  // The order of the metrics matters: the result loop reads the count from values[0] and the sum
  // from values[1].
  terms.metrics = {{kvoril_fts::AggMetricFunc::kCount, std::nullopt},
                   {kvoril_fts::AggMetricFunc::kSum, "price"}};
  kvoril_fts::AggRequest hours;
  hours.group_by = kvoril_fts::AggGroupBy::date_histogram("ts", kHourMs);
  hours.metrics = {{kvoril_fts::AggMetricFunc::kCount, std::nullopt}};
  auto timed = [&](const kvoril_fts::AggRequest& request, bool by_hour) {
    Timed best;
    for (std::size_t run = 0; run < runs(); ++run) {
      const auto start = Clock::now();
      auto got = index->aggregate(query, request);
      // The clock stops before the result is checked and unpacked, so building the Answer map is
      // not part of the index's time.
      const double seconds = seconds_since(start);
      if (!got) die("aggregate: " + got.error().to_string());
      // Two separate checks are needed: the call can fail with an error, or succeed and still hold
      // no answer.
      if (!*got) die("aggregate: the index gave no answer");
      Answer answer;
      for (const auto& row : **got) {
        std::string key;
        if (by_hour) {
          const std::int64_t* ms = row.key.get_timestamp();
          if (ms == nullptr) die("aggregate: a bucket key that is not a timestamp");
          // The bucket key is a time in milliseconds, and dividing turns it into the hour number
          // that SQLite returns. A bucket at 1,699,999,200,000 becomes "472222".
          key = std::to_string(*ms / kHourMs);
        } else {
          const std::string* brand = row.key.get_string();
          if (brand == nullptr) die("aggregate: a group key that is not a string");
          key = *brand;
        }
        const std::int64_t* n = row.values[0].get_int();
        const std::int64_t* sum = by_hour ? nullptr : row.values[1].get_int();
        // A count that is not an integer becomes -1, which no SQLite count can equal, so report
        // stops on it. The histogram has no sum, and both sides store 0 there.
        answer[key] = {n != nullptr ? *n : -1, sum != nullptr ? *sum : 0};
      }
      best.seconds = std::min(best.seconds, seconds);
      // The time kept is the smallest of the runs, while the answer kept is that of the last run.
      best.answer = std::move(answer);
    }
    return best;
  };
  return {timed(terms, false), timed(hours, true)};
}

void check(int rc, sqlite3* db, const char* what) {
  // SQLITE_ROW and SQLITE_DONE are the normal results of sqlite3_step, so this one check serves
  // steps as well as calls that return SQLITE_OK.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

std::pair<Timed, Timed> run_sqlite(std::size_t count, const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  check(sqlite3_exec(db,
                     "CREATE VIRTUAL TABLE docs USING fts5(body, brand UNINDEXED, price "
                     "UNINDEXED, ts UNINDEXED)",
                     nullptr, nullptr, nullptr),
        db, "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO docs(rowid, body, brand, price, ts) VALUES (?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        db, "prepare");
  Rows rows;
  for (std::size_t i = 0; i < count; ++i) {
    // BEGIN on the first row of a batch pairs with the COMMIT on its last row or on the last row
    // of all. Without an open transaction SQLite would commit each insert separately.
    if (i % kBatch == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    const Row r = rows.next();
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_TRANSIENT makes SQLite copy the text. The row is destroyed at the end of the
    // iteration, while the statement keeps its bindings past sqlite3_reset.
    sqlite3_bind_text(insert, 2, r.body.data(), static_cast<int>(r.body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, r.brand.data(), static_cast<int>(r.brand.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, r.price);
    sqlite3_bind_int64(insert, 5, r.ts);
    check(sqlite3_step(insert), db, "insert");
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
    if ((i + 1) % kBatch == 0 || i + 1 == count) {
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
  }
  sqlite3_finalize(insert);
  auto timed = [&](const char* sql, bool by_hour) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, "prepare query");
    Timed best;
    for (std::size_t run = 0; run < runs(); ++run) {
      Answer answer;
      const auto start = Clock::now();
      int rc = 0;
      // SQLite works out its result as it is stepped, so the clock has to cover the whole loop,
      // including the copying of each row into the map.
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const std::string key =
            by_hour ? std::to_string(sqlite3_column_int64(st, 0))
                    : std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        answer[key] = {sqlite3_column_int64(st, 1), by_hour ? 0 : sqlite3_column_int64(st, 2)};
      }
      const double seconds = seconds_since(start);
      check(rc, db, "query");
      // The reset lets the next run execute the same prepared statement again. Preparing it
      // happens once, outside the clock.
      sqlite3_reset(st);
      best.seconds = std::min(best.seconds, seconds);
      best.answer = std::move(answer);
    }
    sqlite3_finalize(st);
    return best;
  };
  auto terms = timed(
      "SELECT brand, count(*), sum(price) FROM docs WHERE docs MATCH 'body: common' GROUP BY "
      "brand",
      false);
  // Both operands are integers, so SQLite's division drops the remainder and each group is one
  // whole hour.
  auto hours = timed(
      "SELECT ts / 3600000, count(*) FROM docs WHERE docs MATCH 'body: common' GROUP BY "
      "ts / 3600000",
      true);
  // The statements were finalized before this point. sqlite3_close refuses to close a connection
  // that still has open ones.
  sqlite3_close(db);
  return {std::move(terms), std::move(hours)};
}

void report(const char* name, std::size_t count, const Timed& index, const Timed& sqlite) {
  // The whole maps are compared, so a missing group, a wrong count or a wrong sum ends the program
  // before any figure of this query is printed.
  if (index.answer != sqlite.answer) die(std::string(name) + ": the two answers differ");
  // Every document matches, so each run aggregates exactly count values. With 1,000,000 documents,
  // 0.010 s gives 100,000,000 values/s and 0.250 s gives 4,000,000, a ratio of 25.
  const double a = static_cast<double>(count) / index.seconds;
  const double b = static_cast<double>(count) / sqlite.seconds;
  std::printf("%s (%zu groups)\n", name, index.answer.size());
  std::printf("  search index: %.3f s, %.0f values/s per core\n", index.seconds, a);
  std::printf("  sqlite fts5:  %.3f s, %.0f values/s per core\n", sqlite.seconds, b);
  std::printf("  ratio (search index / sqlite): %.2fx\n", a / b);
}

}  // namespace

int main() {
  const char* env = std::getenv("KVORIL_BENCH_DOCS");
  const std::size_t count = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
  // The process id keeps benchmarks running at the same time in separate directories. The
  // remove_all below clears what an earlier process with the same id may have left.
  const fs::path root =
      fs::temp_directory_path() / ("kvoril_fts_agg_bench_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // The sides run one after the other, so they do not compete for the processor or the disk during
  // the timed queries.
  const auto [index_terms, index_hours] = run_index(count, root / "index");
  const auto [sqlite_terms, sqlite_hours] = run_sqlite(count, root / "fts5.db");
  fs::remove_all(root);
  std::printf("documents: %zu, all matching the term, best of %zu runs, one thread each\n", count,
              runs());
  report("terms + sum", count, index_terms, sqlite_terms);
  report("date histogram", count, index_hours, sqlite_hours);
  return 0;
}
