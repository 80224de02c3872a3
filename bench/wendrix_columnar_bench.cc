// Column value reads on one core, through the typed view a reader holds (one dynamic call per
// batch), beside a plain std::vector<uint64_t> in the same run:
//   GetRange/<width>: get_range over 10^7 bit-packed values, 4096 per call (items = values/s);
//   GetVals/<width>: get_vals of 4096 increasing rows a call over the same column;
//   GetRangeScaled/<width>: the same over values min + gcd * k (min 1000, gcd 3);
//   VectorScan: copying the same 10^7 values out of a std::vector, 4096 at a time;
//   RowIdsForValueRange/<width> and NaiveRangeScan/<width>: the rows of a value range covering
//   about a quarter of the values, through the view against a loop over the std::vector.
//   Record/<kind>: values recorded into a fresh columnar writer, 1M per run, rows in order:
//   one U64 column, or a document of six columns (U64, I64, F64, bool, date, a str from 64
//   terms), with the heap allocations made while recording counted per value.
// Goals: get_range and get_vals at least 1G values/s per core up to width 32; recording at least
// 20M values/s with no heap allocation per value (arena pages, one per MiB, are all it takes).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/test_allocations.h"
#include "wendrix_columnar/column_values/column_values.h"
#include "wendrix_columnar/columnar/writer/columnar_writer.h"
#include "wendrix_columnar/u64_based/u64_based.h"

std::atomic<std::uint64_t> g_allocations{0};
void kvoril_test_note_allocation(std::size_t) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using wendrix_columnar::ColumnValues;
using wendrix_columnar::RowId;

constexpr std::uint32_t kNumValues = 10'000'000;
constexpr std::size_t kChunk = 4096;

struct Fixture {
  std::vector<std::uint64_t> values;
  std::shared_ptr<const ColumnValues<std::uint64_t>> column;
};

// scaled: values 1000 + 3k, so every read adds the minimum and multiplies by the gcd.
const Fixture& fixture(int width, bool scaled = false) {
  static std::map<std::pair<int, bool>, Fixture> cache;
  auto it = cache.find({width, scaled});
  if (it != cache.end()) return it->second;
  Fixture f;
  std::mt19937_64 rng(width);
  const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  f.values.resize(kNumValues);
  for (auto& v : f.values) v = rng() & mask;
  f.values[0] = 0;
  f.values[1] = mask;  // the amplitude needs exactly `width` bits
  if (scaled) {
    for (auto& v : f.values) v = 1000 + 3 * (v >> 2);
  }
  wendrix_common::VecWriter out;
  const wendrix_columnar::CodecType bitpacked[] = {wendrix_columnar::CodecType::kBitpacked};
  (void)wendrix_columnar::serialize_u64_based_column_values(
      wendrix_columnar::SpanIterable<std::uint64_t>(f.values), bitpacked, out);
  f.column = wendrix_columnar::load_u64_based_column_values<std::uint64_t>(
                 wendrix_common::OwnedBytes(std::move(out).take()))
                 .value();
  return cache.emplace(std::pair{width, scaled}, std::move(f)).first->second;
}

void widths(benchmark::internal::Benchmark* b) {
  for (int w = 1; w <= 56; ++w) b->Arg(w);
  b->Arg(64);  // widths 57 to 63 are stored as 64
}

void BM_GetRange(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  std::vector<std::uint64_t> out(kChunk);
  for (auto _ : state) {
    for (std::uint64_t start = 0; start + kChunk <= kNumValues; start += kChunk) {
      f.column->get_range(start, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * (kNumValues / kChunk) * kChunk);
}
BENCHMARK(BM_GetRange)->Apply(widths);

void BM_GetVals(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  std::vector<RowId> rows(kChunk);
  std::vector<std::uint64_t> out(kChunk);
  for (auto _ : state) {
    for (RowId start = 0; start + kChunk <= kNumValues; start += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) rows[i] = start + static_cast<RowId>(i);
      f.column->get_vals(rows, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * (kNumValues / kChunk) * kChunk);
}
BENCHMARK(BM_GetVals)->Apply(widths);

void BM_GetRangeScaled(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)), true);
  std::vector<std::uint64_t> out(kChunk);
  for (auto _ : state) {
    for (std::uint64_t start = 0; start + kChunk <= kNumValues; start += kChunk) {
      f.column->get_range(start, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * (kNumValues / kChunk) * kChunk);
}
BENCHMARK(BM_GetRangeScaled)->Arg(8)->Arg(32);

void BM_VectorScan(benchmark::State& state) {
  const auto& f = fixture(32);
  std::vector<std::uint64_t> out(kChunk);
  for (auto _ : state) {
    for (std::size_t start = 0; start + kChunk <= kNumValues; start += kChunk) {
      for (std::size_t i = 0; i < kChunk; ++i) out[i] = f.values[start + i];
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * (kNumValues / kChunk) * kChunk);
}
BENCHMARK(BM_VectorScan);

void BM_RowIdsForValueRange(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const auto& f = fixture(width);
  const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  std::vector<RowId> hits;
  hits.reserve(kNumValues);  // both sides measure the lookup, not the growth of the hit list
  for (auto _ : state) {
    hits.clear();
    f.column->get_row_ids_for_value_range({mask / 4, mask / 2}, {0, kNumValues}, hits);
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(state.iterations() * kNumValues);
}
BENCHMARK(BM_RowIdsForValueRange)->Arg(8)->Arg(16)->Arg(32)->Arg(48)->Arg(64);

void BM_NaiveRangeScan(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const auto& f = fixture(width);
  const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
  const std::uint64_t low = mask / 4;
  const std::uint64_t high = mask / 2;
  std::vector<RowId> hits;
  hits.reserve(kNumValues);
  for (auto _ : state) {
    hits.clear();
    for (RowId r = 0; r < kNumValues; ++r) {
      if (low <= f.values[r] && f.values[r] <= high) hits.push_back(r);
    }
    benchmark::DoNotOptimize(hits.data());
  }
  state.SetItemsProcessed(state.iterations() * kNumValues);
}
BENCHMARK(BM_NaiveRangeScan)->Arg(8)->Arg(16)->Arg(32)->Arg(48)->Arg(64);

constexpr std::uint32_t kRecorded = 1'000'000;

void BM_Record(benchmark::State& state) {
  const bool is_mixed = state.range(0) == 1;
  std::vector<std::string> terms;
  for (int i = 0; i < 64; ++i) terms.push_back("term-" + std::to_string(i * 7919));
  std::uint64_t allocations = 0;
  std::uint64_t values = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = std::make_unique<wendrix_columnar::ColumnarWriter>();
    state.ResumeTiming();
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    using wendrix_columnar::NumericalValue;
    if (!is_mixed) {
      for (std::uint32_t i = 0; i < kRecorded; ++i) {
        writer->record_numerical_value(i, "price", NumericalValue::from_u64(i * 31u));
      }
      values += kRecorded;
    } else {
      for (std::uint32_t doc = 0; doc < kRecorded / 6; ++doc) {
        writer->record_numerical_value(doc, "u", NumericalValue::from_u64(doc));
        writer->record_numerical_value(doc, "i", NumericalValue::from_i64(-std::int64_t{doc}));
        writer->record_numerical_value(doc, "f", NumericalValue::from_f64(doc * 0.5));
        writer->record_bool(doc, "b", (doc & 1) != 0);
        writer->record_datetime(doc, "d",
                                wendrix_common::DateTime::from_timestamp_nanos(doc * 1'000'000'000ll));
        writer->record_str(doc, "s", terms[doc & 63]);
      }
      values += kRecorded / 6 * 6;
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(writer.get());
    state.PauseTiming();
    writer.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(values));
  state.counters["allocs_per_value"] =
      static_cast<double>(allocations) / static_cast<double>(values == 0 ? 1 : values);
}
BENCHMARK(BM_Record)->Arg(0)->Arg(1);

// Prints each run as usual and keeps its rate, so the goal is checked from the same run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    note_allocs(runs);
    for (const auto& run : runs) {
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rates_[run.benchmark_name()] = it->second.value;
      }
    }
  }
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  // The slowest rate of name/<w> over the widths up to 32 that ran.
  double slowest_up_to_32(const std::string& name, int* at) const {
    double slowest = 0;
    for (int w = 1; w <= 32; ++w) {
      const double r = rate(name + "/" + std::to_string(w));
      if (r > 0 && (slowest == 0 || r < slowest)) {
        slowest = r;
        *at = w;
      }
    }
    return slowest;
  }

 private:
  std::map<std::string, double> rates_;

 public:
  std::map<std::string, double> allocs_;
  void note_allocs(const std::vector<Run>& runs) {
    for (const auto& run : runs) {
      if (auto it = run.counters.find("allocs_per_value"); it != run.counters.end()) {
        allocs_[run.benchmark_name()] = it->second.value;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_GetRange", "BM_GetVals"}) {
    int at = 0;
    const double slowest = reporter.slowest_up_to_32(name, &at);
    if (slowest > 0) {
      std::printf("%s slowest up to width 32: %.2fG values/s at width %d (goal >= 1.00G)\n", name,
                  slowest / 1e9, at);
    }
  }
  if (const double scan = reporter.rate("BM_VectorScan"); scan > 0) {
    std::printf("std::vector scan %.2fG values/s\n", scan / 1e9);
  }
  for (int w : {8, 16, 32, 48, 64}) {
    const double view = reporter.rate("BM_RowIdsForValueRange/" + std::to_string(w));
    const double naive = reporter.rate("BM_NaiveRangeScan/" + std::to_string(w));
    if (view > 0 && naive > 0) {
      std::printf("range lookup / naive scan at width %d: %.2f\n", w, view / naive);
    }
  }
  for (const char* name : {"BM_Record/0", "BM_Record/1"}) {
    if (const double r = reporter.rate(name); r > 0) {
      std::printf("%s recording %.1fM values/s (goal >= 20M), %.6f heap allocations per value\n",
                  name, r / 1e6, reporter.allocs_[name]);
    }
  }
  benchmark::Shutdown();
  return 0;
}
