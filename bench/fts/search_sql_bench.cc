// Ranked full-text queries through the engine's statement entry against SQLite FTS5, one thread
// each, over the same rows: 1,000,000 rows (KVORIL_BENCH_ROWS changes the count) of a title and
// a body drawn from a seeded Zipfian vocabulary. Each side answers the same top-10 query for
// each of the same terms: `MATCH(body, 'w') ORDER BY score() DESC LIMIT 10` here, `docs MATCH
// 'body: w' ORDER BY bm25(docs) LIMIT 10` in SQLite. Loading is outside both clocks. Prints
// queries per second of both and their ratio.

#include <sqlite3.h>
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

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/parser.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The query terms are picked from ranks up to 5,000, so the vocabulary must hold at least 5,001
// words.
constexpr std::size_t kVocabulary = 50'000;
constexpr std::size_t kInsertBatch = 1'000;
constexpr std::size_t kQueries = 2'000;
constexpr std::uint32_t kSeed = 20261219;

// Writes rank + 1 in base 26 with 'a' as zero, lowest digit first. Rank 0 gives "b", rank 25 gives
// "ab" and rank 5,000 gives "jkh". Adding 1 keeps the word for rank 0 from being empty, and each
// rank has its own word. The words hold only lowercase letters, which the statements built below
// depend on.
std::string word_of(std::size_t rank) {
  std::string w;
  std::size_t n = rank + 1;
  while (n > 0) {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  }
  return w;
}

struct Corpus {
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::string>> rows;  // (title, body)
  std::vector<std::string> terms;                         // one per query
};

// Word r has weight 1 / (r + 1), and cdf holds the running totals: 1, 1.5, 1.833 and so on. A draw
// between 0 and the total picks the first entry that is not below it, so 1.6 picks rank 2. Both
// sides then read the one corpus built here, so their rows and terms are identical.
Corpus build_corpus(std::size_t count) {
  Corpus c;
  c.words.resize(kVocabulary);
  std::vector<double> cdf(kVocabulary);
  double total = 0;
  for (std::size_t r = 0; r < kVocabulary; ++r) {
    c.words[r] = word_of(r);
    total += 1.0 / static_cast<double>(r + 1);
    cdf[r] = total;
  }
  std::mt19937_64 rng(kSeed);
  std::uniform_real_distribution<double> pick(0, total);
  std::uniform_int_distribution<int> body_words(10, 50);
  auto text = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const auto at = std::lower_bound(cdf.begin(), cdf.end(), pick(rng)) - cdf.begin();
      if (i != 0) out += ' ';
      // The clamp keeps the index inside the vocabulary even if the search runs off the end of
      // cdf.
      out += c.words[std::min<std::size_t>(static_cast<std::size_t>(at), kVocabulary - 1)];
    }
    return out;
  };
  c.rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) c.rows.emplace_back(text(5), text(body_words(rng)));
  // Terms from frequent to rare: ranks 10 to 5,000.
  std::uniform_int_distribution<std::size_t> rank(10, 5'000);
  // Terms are drawn with replacement, so the same term can be queried more than once. The most
  // frequent words, ranks 0 to 9, are left out.
  for (std::size_t i = 0; i < kQueries; ++i) c.terms.push_back(c.words[rank(rng)]);
  return c;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Parses and executes one statement, and ends the program if either step fails. Callers therefore
// need no error handling, and the timed loop pays for parsing on each query.
kvoril_engine::exec::QueryOutput run(kvoril_engine::exec::Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  // An INSERT here can hold 1,000 rows, so the message shows only the first 80 characters.
  if (!st) die("parse: " + sql.substr(0, 80));
  auto out = db.execute_statement(std::move(*st));
  if (!out) die("statement: " + out.error().to_string());
  return std::move(*out);
}

// Adds to hits without clearing it, so the caller has to pass a counter that starts at zero.
double run_kvoril(const Corpus& c, const fs::path& dir, std::size_t& hits) {
  kvoril_engine::exec::EngineOptions options;
  auto db = kvoril_engine::exec::Database::open_with_options(dir, options);
  if (!db) die("open: " + db.error().to_string());
  run(**db, "CREATE TABLE docs (PRIMARY KEY (id))");
  // The last statement takes what is left: 2,500 rows make batches of 1,000, 1,000 and 500. With
  // no rows the loop sends nothing, so an INSERT with an empty VALUES list cannot arise.
  for (std::size_t at = 0; at < c.rows.size(); at += kInsertBatch) {
    std::string insert = "INSERT INTO docs (id, title, body) VALUES ";
    for (std::size_t i = at; i < std::min(at + kInsertBatch, c.rows.size()); ++i) {
      if (i != at) insert += ", ";
      // The texts go between the quotes without escaping. This works because they hold only
      // lowercase letters and spaces.
      insert += "(" + std::to_string(i) + ", '" + c.rows[i].first + "', '" + c.rows[i].second + "')";
    }
    run(**db, insert);
  }
  // The index is created once the rows are in the table, so it is built over existing data, and
  // before the clock starts.
  run(**db, "CREATE SEARCH INDEX s ON docs (title, body)");
  const auto start = Clock::now();
  for (const auto& term : c.terms) {
    auto out = run(**db, "SELECT id, score() FROM docs WHERE MATCH(body, '" + term +
                             "') ORDER BY score() DESC LIMIT 10");
    if (const auto* rows = out.rows_value()) hits += rows->rows.size();
  }
  // The time is taken before db is destroyed, so closing the database is not counted.
  return seconds_since(start);
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  die(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db));
}

double run_sqlite(const Corpus& c, const fs::path& file, std::size_t& hits) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                     nullptr),
        db, "pragma");
  check(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(title, body)", nullptr, nullptr,
                     nullptr),
        db, "create");
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, title, body) VALUES (?, ?, ?)", -1, &insert,
                           nullptr),
        db, "prepare");
  // All rows go into one transaction, which avoids a commit for each insert.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC lets SQLite read the text in place without a copy. The corpus outlives the
    // statement and is not changed, so the pointers stay valid.
    sqlite3_bind_text(insert, 2, c.rows[i].first.data(), static_cast<int>(c.rows[i].first.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, c.rows[i].second.data(),
                      static_cast<int>(c.rows[i].second.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  sqlite3_finalize(insert);
  const auto start = Clock::now();
  for (const auto& term : c.terms) {
    // Prepared per query, as the engine parses each statement.
    sqlite3_stmt* q = nullptr;
    // SQLite's bm25() gives better matches lower values, so plain ascending order puts the best
    // first, where the engine's query needs DESC.
    check(sqlite3_prepare_v2(db,
                             "SELECT rowid, bm25(docs) FROM docs WHERE docs MATCH ? ORDER BY "
                             "bm25(docs) LIMIT 10",
                             -1, &q, nullptr),
          db, "prepare query");
    // The "body:" prefix limits the match to that column, as MATCH(body, ...) does on the other
    // side. Without it, words in the title would match too.
    const std::string match = "body: " + term;
    sqlite3_bind_text(q, 1, match.data(), static_cast<int>(match.size()), SQLITE_STATIC);
    int rc = 0;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) ++hits;
    // The loop ends on any result other than a row, so this check tells a finished query from a
    // failed one.
    check(rc, db, "query");
    sqlite3_finalize(q);
  }
  const double seconds = seconds_since(start);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  const char* env = std::getenv("KVORIL_BENCH_ROWS");
  const std::size_t count = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
  const fs::path root = fs::temp_directory_path() / ("kvoril_search_sql_bench_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  const Corpus corpus = build_corpus(count);
  // Both counters start at zero and can reach at most 20,000, ten rows for each of 2,000 queries.
  // A term found in fewer than ten bodies lowers the figure. They are printed beside the speeds,
  // so a reader can see whether both sides returned similar amounts.
  std::size_t kvoril_hits = 0;
  std::size_t sqlite_hits = 0;
  const double kvoril = run_kvoril(corpus, root / "kvoril", kvoril_hits);
  const double sqlite = run_sqlite(corpus, root / "fts5.db", sqlite_hits);
  fs::remove_all(root);
  // A side that needs 4 s for its 2,000 queries reaches 500 queries/s. A ratio above 1 means the
  // engine was the faster one.
  const double kvoril_qps = static_cast<double>(kQueries) / kvoril;
  const double sqlite_qps = static_cast<double>(kQueries) / sqlite;
  std::printf("rows: %zu, top-10 queries: %zu\n", count, kQueries);
  std::printf("engine MATCH ... ORDER BY score() DESC LIMIT 10: %.0f queries/s (%zu rows)\n",
              kvoril_qps, kvoril_hits);
  std::printf("sqlite fts5 ORDER BY bm25 LIMIT 10:            %.0f queries/s (%zu rows)\n",
              sqlite_qps, sqlite_hits);
  std::printf("ratio (engine / sqlite): %.2fx\n", kvoril_qps / sqlite_qps);
  return 0;
}
