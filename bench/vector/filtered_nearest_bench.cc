// Filtered NEAREST against the same NEAREST unfiltered, through the engine's statement entry on
// one thread: KVORIL_BENCH_ROWS rows (default 100,000) of `cat = id % 10`, `p = id % 20`,
// `r = id % 1000` and 128 seeded floats under an L2 vector index, drawn around 64 centres
// (KVORIL_BENCH_DATA=uniform: uniform in [-1, 1] instead). Each query vector is another seeded
// draw of the same kind. Every filter shape runs without an index on r, then with
// `CREATE INDEX items_r ON items (r)`; each is timed query by query in turn with the unfiltered
// query, KVORIL_BENCH_ROUNDS times (default 1) over KVORIL_BENCH_QUERIES queries (default 300),
// so that the ratio of the two compares like with like on a shared machine; the ratio is taken
// from the thread's CPU time (wall time in brackets). With the index each r shape is also timed
// right after, in turns with the unfiltered query, in a form no index serves (`r + 0 < 20`), for
// the ratio the index gains under one load. Also printed: recall@10 against brute force
// over the passing rows, the path the search took, and for the r shapes the ratio with the index
// over the ratio without it. KVORIL_BENCH_SHAPES ("r < 40;p = 3") runs only the shapes named.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/vector/hnsw.h"
#include "kvoril_engine/vector/vector_search.h"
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

// The calling thread's CPU time: on a shared machine it leaves out the time other processes hold
// the CPU, which wall time counts against whichever form was unlucky.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Rows the filtered queries read for their filter tests, in the probe and in the walk.
std::uint64_t g_probe_rows = 0, g_walk_rows = 0;
// The path the last of them took.
std::optional<kvoril_engine::vector::NearestPath> g_path;

struct Timed {
  double qps = 0, cpu_qps = 0;
};

// Forms of the query timed query by query in turn, `rounds` times over the queries, so that all
// meet the same load on a shared machine: the queries per second of each by wall and by CPU
// time, and the answers of form `answered` (of the first round).
std::vector<Timed> qps_interleaved(kvoril_engine::exec::Database& db,
                                   const std::vector<std::vector<float>>& queries,
                                   const std::vector<std::string>& forms, std::size_t answered,
                                   std::size_t rounds,
                                   std::vector<std::vector<std::int64_t>>& answers) {
  std::vector<double> wall(forms.size()), cpu(forms.size());
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const auto& q : queries) {
      for (std::size_t f = 0; f < forms.size(); ++f) {
        const auto t = Clock::now();
        const double c = thread_cpu_seconds();
        auto out = run(db, nearest(q, forms[f]));
        cpu[f] += thread_cpu_seconds() - c;
        wall[f] += std::chrono::duration<double>(Clock::now() - t).count();
        if (f != answered) continue;
        g_path = kvoril_engine::vector::last_nearest_path();
        const auto& reads = kvoril_engine::vector::last_nearest_reads();
        g_probe_rows += reads.probe_rows;
        g_walk_rows += reads.walk_rows;
        if (round == 0) answers.push_back(ids_of(out));
      }
    }
  }
  const double n = static_cast<double>(queries.size() * rounds);
  std::vector<Timed> out;
  for (std::size_t f = 0; f < forms.size(); ++f) out.push_back(Timed{n / wall[f], n / cpu[f]});
  return out;
}

struct Shape {
  const char* where;
  bool (*passes)(std::int64_t id);
};

const Shape kShapes[] = {
    {"cat = 3", [](std::int64_t id) { return id % 10 == 3; }},
    {"p = 3", [](std::int64_t id) { return id % 20 == 3; }},
    {"cat = 3 AND p < 10", [](std::int64_t id) { return id % 10 == 3 && id % 20 < 10; }},
    {"cat = 3 AND id > 50000", [](std::int64_t id) { return id % 10 == 3 && id > 50000; }},
    {"id > 95000", [](std::int64_t id) { return id > 95000; }},
    {"id > 90000", [](std::int64_t id) { return id > 90000; }},
    {"r < 20", [](std::int64_t id) { return id % 1000 < 20; }},
    {"r < 40", [](std::int64_t id) { return id % 1000 < 40; }},
    {"r < 50", [](std::int64_t id) { return id % 1000 < 50; }},
    {"r = 7", [](std::int64_t id) { return id % 1000 == 7; }},
};
constexpr std::size_t kShapeCount = sizeof kShapes / sizeof kShapes[0];

const char* path_name(const std::optional<kvoril_engine::vector::NearestPath>& p) {
  if (!p) return "?";
  switch (*p) {
    case kvoril_engine::vector::NearestPath::kGraph:
      return "walk";
    case kvoril_engine::vector::NearestPath::kExactCandidates:
      return "exact (path)";
    case kvoril_engine::vector::NearestPath::kExactNearestFirst:
      return "exact (index, nearest first)";
    case kvoril_engine::vector::NearestPath::kExactPassing:
      return "exact (passing)";
  }
  return "?";
}

struct ShapeResult {
  double ratio_cpu = 0, ratio_wall = 0, qps = 0, recall = 0;
  double twin_ratio_cpu = 0, twin_ratio_wall = 0;  // the r + 0 form, with the index
  const char* path = "?";
};

// Recall@10 of the answers against brute force over the rows that pass.
double recall_of(const std::vector<std::vector<float>>& data,
                 const std::vector<std::vector<float>>& queries, const Shape& shape,
                 const std::vector<std::vector<std::int64_t>>& answers) {
  std::size_t found = 0, wanted = 0;
  for (std::size_t qi = 0; qi < queries.size(); ++qi) {
    std::vector<std::pair<float, std::int64_t>> best;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (!shape.passes(static_cast<std::int64_t>(i))) continue;
      best.emplace_back(*kvoril_engine::exec::vector_exact_distance("l2", queries[qi], data[i]),
                        static_cast<std::int64_t>(i));
    }
    const std::size_t n = std::min(kK, best.size());
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(n), best.end());
    std::set<std::int64_t> truth;
    for (std::size_t i = 0; i < n; ++i) truth.insert(best[i].second);
    wanted += truth.size();
    for (auto id : answers[qi]) found += truth.count(id);
  }
  return wanted == 0 ? 1.0 : static_cast<double>(found) / static_cast<double>(wanted);
}

std::vector<ShapeResult> run_shapes(kvoril_engine::exec::Database& db,
                                    const std::vector<std::vector<float>>& data,
                                    const std::vector<std::vector<float>>& queries,
                                    std::size_t rounds, bool with_index, const char* label) {
  std::vector<ShapeResult> results;
  std::printf("%s\n", label);
  std::printf("  %-24s %9s %9s %7s %7s %8s %7s %7s  %s\n", "filter", "QPS", "unfilt.", "ratio",
              "(wall)", "recall", "probe/q", "walk/q", "path");
  const char* only = std::getenv("KVORIL_BENCH_SHAPES");
  for (const Shape& shape : kShapes) {
    if (only != nullptr && std::string(";").append(only).append(";").find(
                               std::string(";") + shape.where + ";") == std::string::npos) {
      results.push_back(ShapeResult{});
      continue;
    }
    std::vector<std::vector<std::int64_t>> answers;
    g_probe_rows = g_walk_rows = 0;
    const std::string where = std::string(" WHERE ") + shape.where;
    // With the index, an r shape also runs in a form no index serves, right after and in turns
    // with the unfiltered query of its own (a slow form in the same turns would cool the caches
    // of the other two): its ratio is the one without the index under the same load.
    const bool twin = with_index && std::string(shape.where).rfind("r ", 0) == 0;
    const auto timed = qps_interleaved(db, queries, {"", where}, 1, rounds, answers);
    const Timed& unfiltered = timed[0];
    const Timed& filtered = timed[1];
    const std::optional<kvoril_engine::vector::NearestPath> path = g_path;
    const std::uint64_t probe_rows = g_probe_rows, walk_rows = g_walk_rows;
    std::vector<Timed> twin_timed;
    if (twin) {
      std::vector<std::vector<std::int64_t>> ignored;
      twin_timed =
          qps_interleaved(db, queries, {"", " WHERE r + 0" + std::string(shape.where).substr(1)}, 1,
                          rounds, ignored);
    }
    ShapeResult r;
    r.ratio_cpu = filtered.cpu_qps / unfiltered.cpu_qps;
    r.ratio_wall = filtered.qps / unfiltered.qps;
    r.qps = filtered.qps;
    r.recall = recall_of(data, queries, shape, answers);
    r.path = path_name(path);
    const double per_query = static_cast<double>(queries.size() * rounds);
    std::printf("  %-24s %9.1f %9.1f %6.2fx %6.2fx %8.3f %7.0f %7.0f  %s\n", shape.where,
                filtered.qps, unfiltered.qps, r.ratio_cpu, r.ratio_wall, r.recall,
                static_cast<double>(probe_rows) / per_query,
                static_cast<double>(walk_rows) / per_query, r.path);
    if (twin) {
      r.twin_ratio_cpu = twin_timed[1].cpu_qps / twin_timed[0].cpu_qps;
      r.twin_ratio_wall = twin_timed[1].qps / twin_timed[0].qps;
      std::printf("  %-24s %9.1f %9.1f %6.2fx %6.2fx   (r + 0: no index serves it)\n", "",
                  twin_timed[1].qps, twin_timed[0].qps, r.twin_ratio_cpu, r.twin_ratio_wall);
    }
    std::fflush(stdout);
    results.push_back(r);
  }
  return results;
}

// Around one of the centres, or uniform.
std::vector<float> draw_from(std::mt19937_64& rng, const std::vector<std::vector<float>>& centres) {
  if (centres.empty()) return draw(rng);
  std::uniform_int_distribution<std::size_t> pick(0, centres.size() - 1);
  std::normal_distribution<float> noise(0, 0.15f);
  std::vector<float> v = centres[pick(rng)];
  for (float& x : v) x += noise(rng);
  return v;
}

}  // namespace

int main() {
  std::size_t rows = 100'000;
  if (const char* env = std::getenv("KVORIL_BENCH_ROWS")) rows = std::strtoull(env, nullptr, 10);
  std::size_t queries_n = 300;
  if (const char* env = std::getenv("KVORIL_BENCH_QUERIES")) {
    queries_n = std::strtoull(env, nullptr, 10);
  }
  std::size_t rounds = 1;
  if (const char* env = std::getenv("KVORIL_BENCH_ROUNDS")) {
    rounds = std::max<std::size_t>(std::strtoull(env, nullptr, 10), 1);
  }
  const char* data_env = std::getenv("KVORIL_BENCH_DATA");
  const bool uniform = data_env != nullptr && std::string(data_env) == "uniform";
  const fs::path dir =
      fs::temp_directory_path() / ("kv_filtered_nearest_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  std::mt19937_64 rng(kSeed);
  std::vector<std::vector<float>> centres;
  if (!uniform) {
    for (int i = 0; i < 64; ++i) centres.push_back(draw(rng));
  }
  std::vector<std::vector<float>> data;
  data.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) data.push_back(draw_from(rng, centres));
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < queries_n; ++i) queries.push_back(draw_from(rng, centres));

  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  if (!db) die("open: " + db.error().to_string());
  run(**db, "CREATE TABLE items (PRIMARY KEY (id))");
  run(**db, "CREATE VECTOR INDEX items_emb ON items (emb) DIM 128 USING l2");
  const auto load = Clock::now();
  for (std::size_t at = 0; at < rows; at += kBatch) {
    std::string insert = "INSERT INTO items (id, cat, p, r, emb) VALUES ";
    for (std::size_t i = at; i < std::min(at + kBatch, rows); ++i) {
      insert += (i != at ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 10) + ", " +
                std::to_string(i % 20) + ", " + std::to_string(i % 1000) + ", " +
                vector_text(data[i]) + ")";
    }
    run(**db, insert);
  }
  std::printf("loaded %zu rows (%s) in %.1f s; %zu queries, %zu round(s)\n", rows,
              uniform ? "uniform" : "64 centres",
              std::chrono::duration<double>(Clock::now() - load).count(), queries.size(), rounds);

  const auto without = run_shapes(**db, data, queries, rounds, false, "without an index on r:");
  run(**db, "CREATE INDEX items_r ON items (r)");
  const auto with = run_shapes(**db, data, queries, rounds, true, "with items_r:");
  std::printf(
      "r shapes, ratio with items_r / ratio without (the r + 0 form right after; in "
      "brackets, against the run without the index):\n");
  for (std::size_t i = 0; i < kShapeCount; ++i) {
    if (with[i].twin_ratio_cpu == 0) continue;
    std::printf("  %-24s %6.2f (wall %.2f) [%.2f]\n", kShapes[i].where,
                with[i].ratio_cpu / with[i].twin_ratio_cpu,
                with[i].ratio_wall / with[i].twin_ratio_wall,
                with[i].ratio_cpu / without[i].ratio_cpu);
  }
  db->reset();
  fs::remove_all(dir);
  return 0;
}
