// Protocol codec and hot-metrics throughput.
//
// Rows: encode and decode of one 1,000-row Rows frame (four columns: int, 16-byte text, float,
// null), in bytes per second, beside memcpy of the same bytes. Goal: at least 0.25x memcpy.
//
// Statement observation: HotMetrics::observe_statement on 8 threads beside a counter in a map
// guarded by one std::mutex, which is what a registry without hot slots would do on every
// statement. Goal: at least 10x.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_proto/frame.h"
#include "kvoril_proto/message.h"
#include "kvoril_server/observe/metrics.h"

namespace {

using kvoril_proto::message::Response;
using kvoril_proto::message::Rows;
using kvoril_types::value::Value;

Response make_rows() {
  Rows rows;
  rows.columns = {"id", "name", "score", "note"};
  for (int i = 0; i < 1000; ++i) {
    rows.rows.push_back({Value::from_int(i),
                         Value::from_string("name-" + std::to_string(100000 + i) + "-xyz"),
                         Value::from_float(i * 0.5), Value::null()});
  }
  return Response{std::move(rows)};
}

const Response& rows_response() {
  static const Response r = make_rows();
  return r;
}

const std::vector<std::uint8_t>& rows_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out;
    rows_response().encode_into(out);
    return out;
  }();
  return bytes;
}

void BM_RowsEncode(benchmark::State& state) {
  const Response& r = rows_response();
  std::vector<std::uint8_t> buffer;
  for (auto _ : state) {
    kvoril_proto::frame::begin_frame(buffer);
    r.encode_into(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(rows_bytes().size()));
}
BENCHMARK(BM_RowsEncode);

void BM_RowsDecode(benchmark::State& state) {
  const auto& bytes = rows_bytes();
  for (auto _ : state) {
    auto r = Response::decode(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RowsDecode);

// The borrowed form, beside the owned decode: the frame checked whole (every field as the owned
// decode checks it), nothing copied.
void BM_RowsDecodeView(benchmark::State& state) {
  const auto& bytes = rows_bytes();
  for (auto _ : state) {
    auto view = kvoril_proto::message::RowsView::decode(bytes);
    if (!view) state.SkipWithError("rows view refused the frame");
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RowsDecodeView);

// The flat view of rows whose text column changes length from each row to the next (its own
// data, same columns): no row repeats the layout of the row before it, so every row is checked
// field by field.
const std::vector<std::uint8_t>& varied_rows_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    Rows rows;
    rows.columns = {"id", "name", "score", "note"};
    for (int i = 0; i < 1000; ++i) {
      rows.rows.push_back({Value::from_int(i),
                           Value::from_string("name-" + std::string(i % 7, 'x') +
                                              std::to_string(100000 + i)),
                           Value::from_float(i * 0.5), Value::null()});
    }
    std::vector<std::uint8_t> out;
    Response{std::move(rows)}.encode_into(out);
    return out;
  }();
  return bytes;
}

void BM_RowsDecodeViewVaried(benchmark::State& state) {
  const auto& bytes = varied_rows_bytes();
  for (auto _ : state) {
    auto view = kvoril_proto::message::RowsView::decode(bytes);
    if (!view) state.SkipWithError("rows view refused the frame");
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RowsDecodeViewVaried);

// The same, then every value read through its view (integer sums: no chain of float adds).
void BM_RowsDecodeViewRead(benchmark::State& state) {
  using kvoril_types::value::ValueType;
  const auto& bytes = rows_bytes();
  for (auto _ : state) {
    auto view = kvoril_proto::message::RowsView::decode(bytes);
    if (!view) state.SkipWithError("rows view refused the frame");
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < view->size(); ++i) {
      for (auto v : view->row(i)) {
        if (v.kind() == ValueType::Int) {
          sum += static_cast<std::uint64_t>(v.as_int());
        } else if (v.kind() == ValueType::Float) {
          sum += std::bit_cast<std::uint64_t>(v.as_float());
        } else if (v.kind() == ValueType::String) {
          sum += v.as_string().size();
        } else {
          sum += 1;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RowsDecodeViewRead);

void BM_RowsMemcpy(benchmark::State& state) {
  const auto& bytes = rows_bytes();
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(BM_RowsMemcpy);

kvoril_server::metrics::Metrics& registry() {
  static kvoril_server::metrics::Metrics m;
  return m;
}

void BM_HotObserveStatement(benchmark::State& state) {
  auto& hot = registry().hot();
  for (auto _ : state) {
    hot.observe_statement(kvoril_server::metrics::StatementType::Select, 0.0007);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HotObserveStatement)->Threads(8)->UseRealTime();

std::mutex map_mu;
std::map<std::string, std::uint64_t, std::less<>> map_counters;

void BM_MutexMapCounter(benchmark::State& state) {
  for (auto _ : state) {
    std::lock_guard lock(map_mu);
    auto it = map_counters.find(std::string_view("kvoril_queries_total{type=\"select\"}"));
    if (it == map_counters.end()) {
      it = map_counters.emplace("kvoril_queries_total{type=\"select\"}", 0).first;
    }
    ++it->second;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexMapCounter)->Threads(8)->UseRealTime();

// Prints each run as usual and keeps its rate, so the ratios the goals speak of come out of the
// same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      for (const char* name : {"bytes_per_second", "items_per_second"}) {
        if (auto it = run.counters.find(name); it != run.counters.end()) {
          rates_[run.benchmark_name()] = it->second.value;
        }
      }
    }
  }
  double rate(std::string_view prefix) const {
    for (const auto& [name, value] : rates_) {
      if (name.starts_with(prefix)) return value;
    }
    return 0;
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* a, const char* b) {
    double denominator = reporter.rate(b);
    return denominator > 0 ? reporter.rate(a) / denominator : 0.0;
  };
  std::printf("encode / memcpy %.4f (goal >= 0.25)\n", ratio("BM_RowsEncode", "BM_RowsMemcpy"));
  // Owned rows: every value copied out into vectors of values.
  std::printf("decode / memcpy %.4f (goal >= 0.25)\n", ratio("BM_RowsDecode", "BM_RowsMemcpy"));
  // The flat view, which readers that need no owned values decode into. BM_RowsDecodeView is a
  // prefix of the other view lines: the map's order finds it first.
  std::printf("decode view / memcpy %.4f (goal >= 0.25)\n",
              ratio("BM_RowsDecodeView", "BM_RowsMemcpy"));
  std::printf("decode view and read / memcpy %.4f\n",
              ratio("BM_RowsDecodeViewRead", "BM_RowsMemcpy"));
  std::printf("decode view, texts of changing length / memcpy %.4f\n",
              ratio("BM_RowsDecodeViewVaried", "BM_RowsMemcpy"));
  std::printf("hot slots / mutex map %.1f (goal >= 10)\n",
              ratio("BM_HotObserveStatement", "BM_MutexMapCounter"));
  benchmark::Shutdown();
  return 0;
}
