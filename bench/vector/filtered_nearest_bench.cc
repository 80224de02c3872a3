// NEAREST with a selective filter against the same NEAREST unfiltered, through the engine's
// statement entry on one thread: KVORIL_BENCH_ROWS rows (default 100,000) of `cat = id % 10`,
// `r = id % 1000` and 128 seeded random floats under an L2 vector index. The filtered query,
// `WHERE r = 7`, passes one row in 1,000; it runs first without an index on r (the graph walks
// until enough rows pass) and then with `CREATE INDEX items_r ON items (r)` (exact distances over
// the rows the index gives). Each query vector is another seeded draw. Prints the queries per
// second of each, the ratio of the indexed filtered query to the unfiltered one, and the
// filtered query's recall@10 against brute force over the passing rows. The unfiltered and the
// indexed query are timed in turn, query by query, KVORIL_BENCH_ROUNDS times (default 5) over the
// queries, so that the ratio compares like with like; it is taken from the thread's CPU time.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/vector/hnsw.h"
#include "kvoril_sql/parser.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kDim = 128, kBatch = 500, kK = 10;
constexpr std::uint32_t kSeed = 20261229;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

kvoril_engine::exec::QueryOutput run(kvoril_engine::exec::Database& db, const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) die("parse: " + sql.substr(0, 80));
  auto out = db.execute_statement(std::move(*st));
  if (!out) die("statement: " + out.error().to_string());
  return std::move(*out);
}

std::string vector_text(const std::vector<float>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s + "]";
}

std::vector<float> draw(std::mt19937_64& rng) {
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> v(kDim);
  for (float& x : v) x = u(rng);
  return v;
}

std::vector<std::int64_t> ids_of(const kvoril_engine::exec::QueryOutput& out) {
  std::vector<std::int64_t> ids;
  if (const auto* rows = out.rows_value()) {
    for (const auto& row : rows->rows) ids.push_back(*row.at(0).get_int());
  }
  return ids;
}

std::string nearest(const std::vector<float>& q, const std::string& where) {
  return "SELECT id, _distance FROM items NEAREST (emb, " + vector_text(q) + ", " +
         std::to_string(kK) + ")" + where;
}

// Queries per second over the queries, and the id lists they answered.
double qps(kvoril_engine::exec::Database& db, const std::vector<std::vector<float>>& queries,
           const std::string& where, std::vector<std::vector<std::int64_t>>* answers) {
  const auto start = Clock::now();
  for (const auto& q : queries) {
    auto out = run(db, nearest(q, where));
    if (answers != nullptr) answers->push_back(ids_of(out));
  }
  return static_cast<double>(queries.size()) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

// The calling thread's CPU time: on a shared machine it leaves out the time other processes hold
// the CPU, which wall time counts against whichever form was unlucky.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Timed {
  double qps = 0, cpu_qps = 0;
};

// Two forms of the query timed query by query in turn, `rounds` times over the queries, so that
// both meet the same load on a shared machine: the queries per second of each by wall and by CPU
// time, and the second form's answers (of the first round).
std::pair<Timed, Timed> qps_interleaved(kvoril_engine::exec::Database& db,
                                        const std::vector<std::vector<float>>& queries,
                                        const std::string& first, const std::string& second,
                                        std::size_t rounds,
                                        std::vector<std::vector<std::int64_t>>& answers) {
  double wall_a = 0, wall_b = 0, cpu_a = 0, cpu_b = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& q : queries) {
      auto t = Clock::now();
      double c = thread_cpu_seconds();
      run(db, nearest(q, first));
      cpu_a += thread_cpu_seconds() - c;
      wall_a += std::chrono::duration<double>(Clock::now() - t).count();
      t = Clock::now();
      c = thread_cpu_seconds();
      auto out = run(db, nearest(q, second));
      cpu_b += thread_cpu_seconds() - c;
      wall_b += std::chrono::duration<double>(Clock::now() - t).count();
      if (round == 0) answers.push_back(ids_of(out));
    }
  }
  const double n = static_cast<double>(queries.size() * rounds);
  return {Timed{n / wall_a, n / cpu_a}, Timed{n / wall_b, n / cpu_b}};
}

}  // namespace

int main() {
  std::size_t rows = 100'000;
  if (const char* env = std::getenv("KVORIL_BENCH_ROWS")) rows = std::strtoull(env, nullptr, 10);
  std::size_t queries_n = 200;
  if (const char* env = std::getenv("KVORIL_BENCH_QUERIES")) {
    queries_n = std::strtoull(env, nullptr, 10);
  }
  const fs::path dir =
      fs::temp_directory_path() / ("kv_filtered_nearest_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::mt19937_64 rng(kSeed);
  std::vector<std::vector<float>> data;
  data.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) data.push_back(draw(rng));
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < queries_n; ++i) queries.push_back(draw(rng));

  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  if (!db) die("open: " + db.error().to_string());
  run(**db, "CREATE TABLE items (PRIMARY KEY (id))");
  run(**db, "CREATE VECTOR INDEX items_emb ON items (emb) DIM 128 USING l2");
  const auto load = Clock::now();
  for (std::size_t at = 0; at < rows; at += kBatch) {
    std::string insert = "INSERT INTO items (id, cat, r, emb) VALUES ";
    for (std::size_t i = at; i < std::min(at + kBatch, rows); ++i) {
      insert += (i != at ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 10) + ", " +
                std::to_string(i % 1000) + ", " + vector_text(data[i]) + ")";
    }
    run(**db, insert);
  }
  std::printf("loaded %zu rows in %.1f s\n", rows,
              std::chrono::duration<double>(Clock::now() - load).count());

  const double scanned = qps(**db, queries, " WHERE r = 7", nullptr);
  run(**db, "CREATE INDEX items_r ON items (r)");
  std::vector<std::vector<std::int64_t>> answers;
  std::size_t rounds = 5;
  if (const char* env = std::getenv("KVORIL_BENCH_ROUNDS"))
    rounds = std::strtoull(env, nullptr, 10);
  const auto [unfiltered, indexed] =
      qps_interleaved(**db, queries, "", " WHERE r = 7", std::max<std::size_t>(rounds, 1), answers);

  // Recall@10 of the indexed filtered query against brute force over the passing rows.
  std::size_t found = 0, wanted = 0;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::size_t i = 7; i < rows; i += 1000) {
      all.emplace_back(*kvoril_engine::exec::vector_exact_distance("l2", queries[qi], data[i]),
                       static_cast<std::int64_t>(i));
    }
    std::sort(all.begin(), all.end());
    std::set<std::int64_t> truth;
    for (std::size_t i = 0; i < std::min(kK, all.size()); ++i) truth.insert(all[i].second);
    wanted += truth.size();
    for (auto id : answers[qi]) found += truth.count(id);
  }
  std::printf("unfiltered NEAREST:            %8.1f QPS (%.1f by CPU time)\n", unfiltered.qps,
              unfiltered.cpu_qps);
  std::printf("r = 7, no index on r:          %8.1f QPS\n", scanned);
  std::printf("r = 7, index items_r:          %8.1f QPS (%.1f by CPU time)\n", indexed.qps,
              indexed.cpu_qps);
  std::printf("ratio indexed / unfiltered:    %8.2f by CPU time (%.2f by wall time)\n",
              indexed.cpu_qps / unfiltered.cpu_qps, indexed.qps / unfiltered.qps);
  std::printf("recall@10 of r = 7 (indexed):  %8.3f\n",
              wanted == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(wanted));
  db->reset();
  fs::remove_all(dir);
  return 0;
}
