// Parse throughput of the SQL front end over a mix of SELECT, INSERT, UPDATE and DELETE
// statements, against SQLite's sqlite3_prepare_v2 on the same statements (SQLite also resolves
// names and generates code, so the comparison is the cost of getting a statement ready to run).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kvoril_sql/parser.h"

namespace {

// Times the parser on a mix of ten short statements and on one large INSERT, and pairs each with a
// benchmark that prepares the same text in an in-memory SQLite database. Both sides read their
// text from the same helpers and report items and bytes by the same formulas, so their rates
// compare directly. The mix benchmarks first run every statement once outside the timed loop, so a
// rejected statement is reported as an error rather than timed.
const std::vector<std::string>& statements() {
  // Adjacent literals join into one statement, so a comma outside the quotes is what ends an
  // entry. Tables and columns named here must also exist in the schema of BM_SqlitePrepare, or its
  // prepare fails.
  static const std::vector<std::string> kMix = {
      "SELECT id, name, price * 1.1 AS p FROM orders WHERE status = 'open' AND price > 100 "
      "ORDER BY price DESC LIMIT 50",
      "SELECT customer, count(*), sum(price) FROM orders WHERE created >= 1700000000 "
      "GROUP BY customer HAVING count(*) > 5",
      "SELECT o.id, c.name FROM orders o JOIN customers c ON o.customer = c.id "
      "WHERE c.region IN ('eu', 'us') AND o.price BETWEEN 10 AND 20",
      "SELECT * FROM orders WHERE id = ?",
      "INSERT INTO orders (id, customer, status, price, created, name) VALUES "
      "(1, 'alice', 'open', 12.5, 1700000000, 'first'), "
      "(2, 'bob', 'closed', 99.0, 1700000001, 'second')",
      "INSERT INTO orders (id, customer, status, price, created, name) VALUES (?, ?, ?, ?, ?, ?)",
      "UPDATE orders SET status = 'closed', price = price - 1 WHERE id = 42",
      "UPDATE customers SET region = 'eu' WHERE name LIKE 'a%' AND id > 10",
      "DELETE FROM orders WHERE created < 1600000000 AND status = 'closed'",
      "DELETE FROM customers WHERE id = ?",
  };
  return kMix;
}

std::int64_t mix_bytes() {
  std::int64_t n = 0;
  for (const auto& s : statements()) n += static_cast<std::int64_t>(s.size());
  return n;
}

void BM_KvorilParse(benchmark::State& state) {
  const auto& mix = statements();
  // SkipWithError keeps the timed loop below from running, so no rate is reported for a mix that
  // fails to parse.
  for (const auto& s : mix) {
    if (!kvoril_sql::parser::parse(s)) state.SkipWithError("statement does not parse");
  }
  for (auto _ : state) {
    for (const auto& s : mix) {
      // The result is destroyed at the end of each pass, so freeing it is part of the measured
      // time, as sqlite3_finalize is on the SQLite side.
      auto r = kvoril_sql::parser::parse(s);
      benchmark::DoNotOptimize(r);
    }
  }
  // One iteration covers the whole mix, so it counts as ten items: the item rate is statements per
  // second, not passes per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix.size()));
  state.SetBytesProcessed(state.iterations() * mix_bytes());
}
BENCHMARK(BM_KvorilParse);

void BM_SqlitePrepare(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // Preparing a statement resolves its names, so both tables must exist before any statement of
  // the mix is prepared. They stay empty, since statements are prepared but never stepped.
  const char* schema =
      "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT, status TEXT, price REAL, "
      "created INTEGER, name TEXT);"
      "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, region TEXT);";
  if (sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("schema");
  }
  const auto& mix = statements();
  for (const auto& s : mix) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
    }
    // Also reached when the prepare failed; st is then null, and finalizing null does nothing.
    sqlite3_finalize(st);
  }
  for (auto _ : state) {
    for (const auto& s : mix) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr);
      benchmark::DoNotOptimize(st);
      // Each statement is finalized before the next is prepared, so none pile up during the run
      // and sqlite3_close finds none open.
      sqlite3_finalize(st);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(mix.size()));
  state.SetBytesProcessed(state.iterations() * mix_bytes());
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepare);

// One large statement: a 1,000-row INSERT (about 40 KB).
std::string big_insert() {
  std::string s = "INSERT INTO orders (id, customer, status, price, created, name) VALUES ";
  for (int i = 0; i < 1000; ++i) {
    // The separator goes before every row but the first, so the list has no trailing comma. Row
    // 98, for example, reads (98, 'cust1', 'open', 98.25, 1700000098, 'n'), as 98 % 97 is 1.
    if (i != 0) s += ", ";
    s += "(" + std::to_string(i) + ", 'cust" + std::to_string(i % 97) + "', 'open', " +
         std::to_string(i) + ".25, " + std::to_string(1700000000 + i) + ", 'n')";
  }
  return s;
}

void BM_KvorilParseBigInsert(benchmark::State& state) {
  // The text is built once, before timing starts, so the string building is not measured.
  const std::string s = big_insert();
  for (auto _ : state) {
    auto r = kvoril_sql::parser::parse(s);
    benchmark::DoNotOptimize(r);
  }
  // The whole INSERT is one item here, unlike a row count: 50 items per second would mean 50,000
  // rows per second.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_KvorilParseBigInsert);

void BM_SqlitePrepareBigInsert(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The INSERT names only orders, so that table alone is enough for the prepare.
  sqlite3_exec(db,
               "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer TEXT, status TEXT, price "
               "REAL, created INTEGER, name TEXT);",
               nullptr, nullptr, nullptr);
  const std::string s = big_insert();
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, s.c_str(), static_cast<int>(s.size()), &st, nullptr);
    benchmark::DoNotOptimize(st);
    sqlite3_finalize(st);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
  sqlite3_close(db);
}
BENCHMARK(BM_SqlitePrepareBigInsert);

}  // namespace

BENCHMARK_MAIN();
