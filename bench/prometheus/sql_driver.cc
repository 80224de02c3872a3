// The SQL side of the Prometheus comparison (run.sh beside it drives both sides):
//   gen SERIES HOURS OUT    the data set as OpenMetrics: one family bench_sql, label idx per series
//   run SERIES HOURS DIR RUNS
//       the same data into two time-series tables through the engine, bench without a rollup and
//       benchr with a 1 h rollup, both flushed; then, through the session entry, the median of
//       RUNS warm runs of
//         sum:  SELECT idx, sum(value) FROM <t> GROUP BY idx
//         avg:  SELECT time_bucket(3600000, ts), avg(value) FROM <t> GROUP BY time_bucket(...)
//       on each table, and the partial-state reads those statements need (all raw, or rollup
//       records plus raw partial states for the rest).
// Every figure is printed as "key value" lines for the script.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "generator.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ts/ts_store.h"
#include "kvoril_engine/ts_query/ts_rollup_read.h"
#include "kvoril_sql/parser.h"
#include "kvoril_tsdb/tsdb.h"

namespace {

namespace fs = std::filesystem;
using namespace prom_bench;
using kvoril_engine::exec::Database;
using kvoril_engine::exec::LabelMatcher;
using kvoril_engine::result::ResultSet;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kHour = 3'600'000;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sql_driver: %s\n", why.c_str());
  std::exit(1);
}

int gen(int series, int hours, const std::string& out) {
  const int scrapes = hours * 3600 / 15;
  std::vector<std::string> lines(series);
  Generator g(series, false);
  char buf[128];
  for (int k = 0; k < scrapes; ++k) {
    g.scrape(k);
    for (int i = 0; i < series; ++i) {
      const std::int64_t t = g.ts(i);
      std::snprintf(buf, sizeof buf, "bench_sql{idx=\"%d\"} %.17g %lld.%03lld\n", i, g.value(i),
                    static_cast<long long>(t / 1000), static_cast<long long>(t % 1000));
      lines[i] += buf;
    }
  }
  std::ofstream f(out);
  f << "# TYPE bench_sql gauge\n";
  for (const auto& l : lines) f << l;
  f << "# EOF\n";
  std::printf("samples %lld\n", static_cast<long long>(series) * scrapes);
  return 0;
}

ResultSet sql(Database& db, const std::string& text) {
  auto parsed = kvoril_sql::parser::parse(text);
  if (!parsed) die(parsed.error().to_string());
  auto effect = db.execute_session_statement("default", std::move(*parsed));
  if (!effect) die(text.substr(0, 80) + ": " + effect.error().to_string());
  const auto* out = std::get_if<kvoril_engine::result::QueryOutput>(&effect->value);
  if (out == nullptr) die(text.substr(0, 80) + ": not a query output");
  if (const auto* rs = out->rows_value()) return *rs;
  return {};
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Median milliseconds of `runs` runs after one warm-up run.
double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int r = 0; r <= runs; ++r) {
    const auto started = Clock::now();
    f();
    if (r > 0) ms.push_back(seconds_since(started) * 1000);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

double number(const kvoril_engine::exec::Value& v) {
  if (const double* d = v.get_float()) return *d;
  if (const std::int64_t* i = v.get_int()) return static_cast<double>(*i);
  return NAN;
}

// Sum of one column over every row, so two answers can be compared with one figure.
double column_total(const ResultSet& rs, std::size_t col) {
  double total = 0;
  for (const auto& row : rs.rows) total += number(row.at(col));
  return total;
}

bool close(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

void load(Database& db, int series, int hours) {
  const int scrapes = hours * 3600 / 15;
  Generator g(series, false);
  std::vector<kvoril_tsdb::store::TsRow> rows(series);
  for (int i = 0; i < series; ++i) {
    rows[i].labels = {{"__field__", "value"}, {"idx", std::to_string(i)}};
  }
  for (int k = 0; k < scrapes; ++k) {
    g.scrape(k);
    for (int i = 0; i < series; ++i) {
      rows[i].ts = g.ts(i);
      rows[i].value = g.value(i);
    }
    for (const char* table : {"bench", "benchr"}) {
      auto r = ts_append(db, table, rows);
      if (!r || r->appended != rows.size()) die("append to " + std::string(table) + " failed");
    }
  }
  for (const char* table : {"bench", "benchr"}) {
    if (auto f = ts_flush(db, table); !f) die(f.error().to_string());
  }
}

// What the partial-aggregate path reads for one statement bucket: every raw partial state, or
// the rollup's records and raw partial states outside them. Returns the number of states.
std::size_t read_states(Database& db, const std::string& table, std::int64_t bucket_ms,
                        bool rollups) {
  kvoril_engine::exec::LocalCluster cluster(db);
  const std::vector<LabelMatcher> field = {{"__field__", LabelMatcher::Op::Eq, "value"}};
  std::vector<kvoril_engine::exec::TsRange> raw = {{INT64_MIN, INT64_MAX}};
  std::size_t states = 0;
  if (rollups) {
    auto got = kvoril_engine::ts_query::read_rollups(cluster, table, {"value"}, bucket_ms, false,
                                                     {}, INT64_MIN, INT64_MAX);
    if (!got) die(got.error().to_string());
    for (const auto& [labels, s] : got->partials) states += s.size();
    raw = got->raw;
  }
  for (const auto& [lo, hi] : raw) {
    auto part = cluster.ts_partials(table, field, lo, hi, bucket_ms);
    if (!part) die(part.error().to_string());
    for (const auto& [labels, s] : *part) states += s.size();
  }
  return states;
}

int run(int series, int hours, const fs::path& dir, int runs) {
  fs::remove_all(dir);
  auto opened = Database::open_with_options(dir, kvoril_engine::exec::EngineOptions{});
  if (!opened) die(opened.error().to_string());
  Database& db = **opened;
  sql(db, "CREATE TIMESERIES TABLE bench (SERIES KEY (idx))");
  sql(db, "CREATE TIMESERIES TABLE benchr (SERIES KEY (idx))");
  sql(db, "CREATE ROLLUP benchr_1h ON benchr BUCKET 1h");
  const auto loading = Clock::now();
  load(db, series, hours);
  std::printf("samples %lld\nload_seconds %.1f\nstart_ms %lld\nend_ms %lld\n",
              static_cast<long long>(series) * (hours * 3600 / 15), seconds_since(loading),
              static_cast<long long>(kStart),
              static_cast<long long>(kStart + std::int64_t{hours} * kHour));

  const std::string sum_sql = "SELECT idx, sum(value) FROM {} GROUP BY idx";
  const std::string avg_sql =
      "SELECT time_bucket(3600000, ts), avg(value) FROM {} GROUP BY time_bucket(3600000, ts)";
  auto on = [](std::string text, const char* table) {
    return text.replace(text.find("{}"), 2, table);
  };
  for (const auto& [name, text, col] : {std::tuple<const char*, std::string, std::size_t>{
                                            "sum", sum_sql, 1},
                                        {"avg", avg_sql, 1}}) {
    // Both tables hold the same samples, so both must give the same answer.
    const ResultSet raw = sql(db, on(text, "bench"));
    const ResultSet rolled = sql(db, on(text, "benchr"));
    if (raw.rows.size() != rolled.rows.size() ||
        !close(column_total(rolled, col), column_total(raw, col))) {
      die(std::string(name) + ": the tables answer differently");
    }
    std::printf("%s_rows %zu\n%s_total %.6f\n", name, raw.rows.size(), name,
                column_total(raw, col));
    std::printf("%s_raw_ms %.3f\n", name, median_ms(runs, [&] { sql(db, on(text, "bench")); }));
    std::printf("%s_rollup_ms %.3f\n", name,
                median_ms(runs, [&] { sql(db, on(text, "benchr")); }));
  }
  for (const auto& [name, bucket] : {std::pair<const char*, std::int64_t>{"sum", 0}, {"avg", kHour}}) {
    std::size_t raw_states = 0, rollup_states = 0;
    const double raw_ms =
        median_ms(runs, [&] { raw_states = read_states(db, "benchr", bucket, false); });
    const double rollup_ms =
        median_ms(runs, [&] { rollup_states = read_states(db, "benchr", bucket, true); });
    std::printf("%s_states_raw %zu\n%s_states_rollup %zu\n", name, raw_states, name,
                rollup_states);
    std::printf("%s_partials_raw_ms %.3f\n%s_partials_rollup_ms %.3f\n", name, raw_ms, name,
                rollup_ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  auto need = [&](std::size_t n) {
    if (a.size() != n + 1) die("usage: see the top of sql_driver.cc");
  };
  if (a.empty()) die("usage: see the top of sql_driver.cc");
  if (a[0] == "gen") return need(3), gen(std::stoi(a[1]), std::stoi(a[2]), a[3]);
  if (a[0] == "run") {
    need(4);
    if (std::stoi(a[4]) < 1) die("RUNS must be at least 1");
    return run(std::stoi(a[1]), std::stoi(a[2]), a[3], std::stoi(a[4]));
  }
  die("unknown mode " + a[0]);
}
