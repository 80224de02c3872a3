// Time-series store hot paths: the chunk codec on a realistic 120-sample series, and
// Tsdb::append_batch with 1, 100 and 10,000 rows per batch, sync on, one series per row,
// scrapes 15 s apart (so span flushes and compaction are part of the cost).
// BM_CrossingAppend: N one-sample series at now - 4 h, then one sample 3 h later and one more
// 2 h after that; each of the two calls crosses a span boundary. Its time is the first call's,
// `second_ms` the second's, `seal_ms` how long the seal thread took after the first.
// Run it pinned, e.g. taskset -c 12,13 tsdb_bench --benchmark_filter=Crossing.
//
// The store lives under $KVORIL_BENCH_DIR, or /dev/shm when it exists.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kvoril_tsdb/chunk.h"
#include "kvoril_tsdb/tsdb.h"

namespace {

namespace fs = std::filesystem;
using namespace kvoril_tsdb;

fs::path bench_root() {
  if (const char* d = std::getenv("KVORIL_BENCH_DIR")) return d;
  return fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// A counter-like series: 15 s scrapes with a little jitter, slowly rising values.
std::vector<Sample> series(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Sample> out;
  std::int64_t ts = 1'700'000'000'000;
  double v = 1000;
  for (std::size_t i = 0; i < n; ++i) {
    ts += 15'000 + static_cast<std::int64_t>(rng() % 5) - 2;
    v += static_cast<double>(rng() % 10);
    out.push_back({ts, v});
  }
  return out;
}

void BM_ChunkEncode(benchmark::State& state) {
  std::vector<Sample> s = series(120);
  for (auto _ : state) {
    ChunkBuilder b;
    for (const Sample& x : s) (void)b.append(x.ts, x.value);
    benchmark::DoNotOptimize(b.blob());
  }
  state.SetItemsProcessed(state.iterations() * 120);
}
BENCHMARK(BM_ChunkEncode);

void BM_ChunkDecode(benchmark::State& state) {
  std::vector<Sample> s = series(120);
  ChunkBuilder b;
  for (const Sample& x : s) (void)b.append(x.ts, x.value);
  std::vector<std::uint8_t> blob = b.blob();
  for (auto _ : state) {
    auto d = decode_blob(blob);
    if (!d) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * 120);
  state.counters["bytes_per_sample"] = static_cast<double>(blob.size()) / 120;
}
BENCHMARK(BM_ChunkDecode);

void BM_AppendBatch(benchmark::State& state) {
  const std::size_t rows_per_batch = static_cast<std::size_t>(state.range(0));
  fs::path dir = bench_root() / ("kvoril-tsdb-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  store::TsdbOptions o;
  o.sync_wal = true;
  auto opened = store::Tsdb::open(dir, o);
  if (!opened) {
    state.SkipWithError(opened.error().to_string().c_str());
    return;
  }
  store::Tsdb& t = **opened;
  std::vector<store::TsRow> rows(rows_per_batch);
  for (std::size_t i = 0; i < rows_per_batch; ++i)
    rows[i].labels = {{"__name__", "bench_metric"}, {"instance", "host-" + std::to_string(i)}};
  std::int64_t ts = 1'700'000'000'000;
  double v = 0;
  for (auto _ : state) {
    ts += 15'000;
    v += 1;
    for (auto& r : rows) {
      r.ts = ts;
      r.value = v;
    }
    auto r = t.append_batch(rows);
    if (!r || r->appended != rows_per_batch) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rows_per_batch));
  opened->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_AppendBatch)->Arg(1)->Arg(100)->Arg(10'000)->UseRealTime();

void BM_CrossingAppend(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto series_count = static_cast<std::size_t>(state.range(0));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  const std::int64_t now = static_cast<std::int64_t>(store::now_wall_ms());
  constexpr std::int64_t kHour = 3'600'000;
  constexpr std::size_t kBatch = 10'000;
  double second_ms = 0;
  double seal_ms = 0;
  for (auto _ : state) {
    fs::path dir = bench_root() / ("kvoril-tsdb-cross-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto opened = store::Tsdb::open(dir, store::TsdbOptions{});
    if (!opened) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    store::Tsdb& t = **opened;
    std::vector<store::TsRow> rows;
    for (std::size_t i = 0; i < series_count; i += kBatch) {
      rows.clear();
      for (std::size_t j = i; j < std::min(series_count, i + kBatch); ++j)
        rows.push_back({{{"__name__", "idle"}, {"id", std::to_string(j)}}, now - 4 * kHour, 1});
      if (!t.append_batch(rows)) state.SkipWithError("fill failed");
    }
    t.wait_sealed();
    const Labels live{{"__name__", "live"}};
    const auto start = Clock::now();
    if (!t.append_batch({{live, now - kHour, 1}})) state.SkipWithError("append failed");
    const auto first = Clock::now();
    if (!t.append_batch({{live, now + kHour, 2}})) state.SkipWithError("append failed");
    const auto second = Clock::now();
    t.wait_sealed();
    state.SetIterationTime(std::chrono::duration<double>(first - start).count());
    second_ms = ms(second - first);
    seal_ms = ms(Clock::now() - first);
    opened->reset();
    fs::remove_all(dir);
  }
  state.counters["second_ms"] = second_ms;
  state.counters["seal_ms"] = seal_ms;
}
BENCHMARK(BM_CrossingAppend)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
