// Indexing throughput of a search index against SQLite FTS5, one writer thread each, over the
// same synthetic texts: 1,000,000 documents (KVORIL_BENCH_DOCS changes the count) of a title
// and a body whose words are drawn from a Zipfian vocabulary (seeded, so every run indexes the
// same texts), built before either clock starts. The search index puts every document and
// commits every 10,000; SQLite inserts them into an FTS5 table in transactions of 10,000.
// Prints documents per second of both, their ratio, and the search index's commit latency.

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kvoril_fts/index/search_index.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generates one set of documents in memory, then feeds it to the search index and to SQLite in
// turn, timing each on its own store. Both legs read the same vector in the same order and commit
// at the same document counts, so their rates can be compared directly. Opening the stores and
// creating the table happen before the clocks start, and the last commit falls inside them. A
// reported failure in either leg prints a message and ends the process, so no ratio is printed
// from a partial run.
constexpr std::size_t kVocabulary = 50'000;
constexpr std::size_t kBatch = 10'000;
// 128 MiB, or 134,217,728 bytes, handed to SearchIndex::open.
constexpr std::uint64_t kWriterBudget = 128u << 20;
constexpr std::uint32_t kSeed = 20261219;

struct Doc {
  std::string title;
  std::string body;
};

// Writes rank + 1 in base 26, lowest digit first, with 'a' as zero. Rank 0 gives "b" and rank 25,
// where n is 26, gives "ab". The highest digit is never zero, so no word ends in 'a' and no two
// ranks share a word. The vocabulary's words have one to four letters, with the most frequent the
// shortest.
std::string word_of(std::size_t rank) {
  std::string w;
  std::size_t n = rank + 1;
  while (n > 0) {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  }
  return w;
}

std::vector<Doc> build_docs(std::size_t count) {
  std::vector<std::string> words(kVocabulary);
  std::vector<double> cdf(kVocabulary);
  double total = 0;
  for (std::size_t r = 0; r < kVocabulary; ++r) {
    words[r] = word_of(r);
    // Rank r weighs 1 / (r + 1), and cdf holds the running sums 1, 1.5, 1.83 and so on. A draw of
    // 1.2 falls on the first sum not below it, at index 1, which is the word "c". The draws range
    // up to total, so pick has to be created after this loop.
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
      // The clamp keeps the index valid should the search ever return the end of cdf.
      out += words[std::min<std::size_t>(static_cast<std::size_t>(at), kVocabulary - 1)];
    }
    return out;
  };
  std::vector<Doc> docs;
  docs.reserve(count);
  // Braced initializers are evaluated left to right, so the title's draws come before the body's
  // length and words. Changing that order would change the texts a seed produces.
  for (std::size_t i = 0; i < count; ++i) docs.push_back({text(5), text(body_words(rng))});
  return docs;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct KvorilRun {
  double seconds = 0;
  std::vector<double> commit_ms;
};

KvorilRun run_kvoril(const std::vector<Doc>& docs, const fs::path& dir) {
  std::vector<std::string> columns{"title", "body"};
  auto config = kvoril_fts::SearchIndexConfig::from_declaration(columns, {});
  // The clock starts after this open, so creating the index isn't counted.
  auto index = kvoril_fts::index::SearchIndex::open(dir, *config, kWriterBudget, {.num_cpus = 1});
  if (!index) {
    std::fprintf(stderr, "open: %s\n", index.error().to_string().c_str());
    std::exit(1);
  }
  using kvoril_types::value::Document;
  using kvoril_types::value::Value;
  KvorilRun run;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The key is the document number in decimal, passed to put as a view of this string's bytes.
    // Building the key and the row is inside the timed region.
    const std::string key = std::to_string(i);
    const Document row = Document::from_fields(
        {{"title", Value::from_string(docs[i].title)}, {"body", Value::from_string(docs[i].body)}});
    auto put = index->put({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, row,
                          {i + 1, 0});
    if (!put) {
      std::fprintf(stderr, "put: %s\n", put.error().to_string().c_str());
      std::exit(1);
    }
    // The second condition commits a final short batch without committing twice when the count is
    // a multiple of kBatch: 25,000 documents give three commits and 20,000 give two.
    if ((i + 1) % kBatch == 0 || i + 1 == docs.size()) {
      const auto before = Clock::now();
      auto committed = index->commit();
      if (!committed) {
        std::fprintf(stderr, "commit: %s\n", committed.error().to_string().c_str());
        std::exit(1);
      }
      run.commit_ms.push_back(seconds_since(before) * 1000);
    }
  }
  run.seconds = seconds_since(start);
  // Checked after the clock stops, so a rate isn't reported for an index that holds a different
  // number of documents.
  if (index->stats().docs != docs.size()) {
    std::fprintf(stderr, "indexed %llu of %zu documents\n",
                 static_cast<unsigned long long>(index->stats().docs), docs.size());
    std::exit(1);
  }
  return run;
}

void check(int rc, sqlite3* db, const char* what) {
  // Accepts the success codes of sqlite3_step as well as those of exec and prepare, so one helper
  // serves them all.
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "sqlite %s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

double run_sqlite(const std::vector<Doc>& docs, const fs::path& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db, "open");
  // In WAL mode NORMAL syncs the log at checkpoints and not at each commit, so COMMIT here doesn't
  // wait for a sync every time.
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
  const auto start = Clock::now();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // Opens a transaction at the start of a batch; the COMMIT test below must use the same kBatch,
    // or a BEGIN would meet a transaction that is still open.
    if (i % kBatch == 0) check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i));
    // SQLITE_STATIC tells SQLite not to copy the text, which holds because docs is neither changed
    // nor freed while the statement is in use.
    sqlite3_bind_text(insert, 2, docs[i].title.data(), static_cast<int>(docs[i].title.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, docs[i].body.data(), static_cast<int>(docs[i].body.size()),
                      SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
    if ((i + 1) % kBatch == 0 || i + 1 == docs.size()) {
      check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
  }
  // Read before the close, so work done there, such as a last WAL checkpoint, isn't counted. The
  // statement is finalized first because sqlite3_close refuses a connection that still has one.
  const double seconds = seconds_since(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main() {
  const char* env = std::getenv("KVORIL_BENCH_DOCS");
  const std::size_t count = env != nullptr ? std::strtoull(env, nullptr, 10) : 1'000'000;
  const fs::path root =
      fs::temp_directory_path() / ("kvoril_fts_bench_" + std::to_string(getpid()));
  // Clears anything left by an earlier process that had the same id, so both legs start on fresh
  // stores.
  fs::remove_all(root);
  fs::create_directories(root);
  const std::vector<Doc> docs = build_docs(count);
  const KvorilRun kvoril = run_kvoril(docs, root / "index");
  const double sqlite = run_sqlite(docs, root / "fts5.db");
  fs::remove_all(root);
  const double kvoril_rate = static_cast<double>(count) / kvoril.seconds;
  const double sqlite_rate = static_cast<double>(count) / sqlite;
  std::printf("documents: %zu, commit every %zu\n", count, kBatch);
  std::printf("search index put+commit: %.0f docs/s (%.2f s)\n", kvoril_rate, kvoril.seconds);
  std::printf("sqlite fts5 insert:      %.0f docs/s (%.2f s)\n", sqlite_rate, sqlite);
  // Both rates share the same count, so this equals SQLite's seconds over the search index's: 30 s
  // against 20 s prints 1.50x.
  std::printf("ratio (search index / sqlite): %.2fx\n", kvoril_rate / sqlite_rate);
  std::printf("commit latency: p50 %.1f ms, p99 %.1f ms over %zu commits\n",
              percentile(kvoril.commit_ms, 0.5), percentile(kvoril.commit_ms, 0.99),
              kvoril.commit_ms.size());
  return 0;
}
