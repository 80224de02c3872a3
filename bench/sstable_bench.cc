// Sorted-table write and point-read throughput on a 1M-entry table under codecs 0 (none), 1 (LZ4)
// and 2 (Brotli), against a plain sequential write of the same entry bytes in the same run.
//
// MB/s is always counted over the same logical bytes: the encoded entries (key, stamp, op, value),
// so the figures of all benchmarks compare directly. Files go to $KVORIL_BENCH_DIR (default
// /tmp); each write ends with a full flush to disk, as the table writer's does.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kvoril_storage/posfile.h"
#include "kvoril_storage/sstable.h"
#include "kvoril_storage/sstable_format.h"

namespace {

namespace fs = std::filesystem;
using kvoril_storage::Hlc;
using kvoril_storage::posfile::OpenOptions;
namespace sst = kvoril_storage::sstable;

constexpr std::size_t kEntries = 1'000'000;
constexpr std::size_t kValueBytes = 100;
constexpr std::size_t kKeyBytes = 16;

// Keys "user000000000000" ascending; values of words from a small vocabulary with a counter, so
// they compress roughly as row data does.
struct Data {
  std::vector<std::uint8_t> keys;    // kEntries × kKeyBytes
  std::vector<std::uint8_t> values;  // kEntries × kValueBytes
  std::uint64_t logical_bytes = 0;   // encoded entry bytes

  Data() : keys(kEntries * kKeyBytes), values(kEntries * kValueBytes) {
    static const char* words[] = {"alpha", "bravo", "charlie", "delta",   "echo", "foxtrot",
                                  "golf",  "hotel", "india",   "juliett", "kilo", "lima"};
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kEntries; ++i) {
      char key[kKeyBytes + 1];
      std::snprintf(key, sizeof key, "user%012zu", i);
      std::copy_n(key, kKeyBytes, &keys[i * kKeyBytes]);
      std::string v = std::to_string(rng() % 1000000) + ":";
      while (v.size() < kValueBytes) v += std::string(words[rng() % 12]) + " ";
      std::copy_n(v.data(), kValueBytes, &values[i * kValueBytes]);
    }
    logical_bytes = kEntries * (sst::kEntryOverhead + kKeyBytes + 4 + kValueBytes);
  }

  std::span<const std::uint8_t> key(std::size_t i) const {
    return {&keys[i * kKeyBytes], kKeyBytes};
  }
  std::span<const std::uint8_t> value(std::size_t i) const {
    return {&values[i * kValueBytes], kValueBytes};
  }
};

const Data& data() {
  static const Data d;
  return d;
}

fs::path bench_dir() {
  const char* env = std::getenv("KVORIL_BENCH_DIR");
  fs::path dir =
      fs::path(env ? env : "/tmp") / ("kvoril-sstable-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

fs::path table_path(int codec) { return bench_dir() / ("codec" + std::to_string(codec) + ".sst"); }

sst::SsTableRef write_table(int codec) {
  const Data& d = data();
  std::size_t i = 0;
  sst::EntrySource source = [&]() -> std::optional<sst::Result<sst::EntryRef>> {
    if (i == kEntries) return std::nullopt;
    sst::EntryRef e{d.key(i), Hlc{1700000000000 + i, 0}, d.value(i)};
    ++i;
    return e;
  };
  sst::WriteOptions opts{.path = table_path(codec),
                         .expected_entries = kEntries,
                         .block_bytes = 16384,
                         .codec = static_cast<std::uint8_t>(codec),
                         .cache = {.capacity_bytes = 64 << 20}};
  auto t = sst::SsTable::write_stream(kvoril_storage::posfile::default_file_system(), opts, source);
  if (!t) {
    std::fprintf(stderr, "write failed: %s\n", t.error().to_string().c_str());
    std::abort();
  }
  return *t;
}

// The same entry bytes, encoded, written front to back in 1 MiB pieces and flushed to disk.
void BM_PlainSequentialWrite(benchmark::State& state) {
  const Data& d = data();
  std::vector<std::uint8_t> encoded;
  encoded.reserve(d.logical_bytes);
  for (std::size_t i = 0; i < kEntries; ++i) {
    sst::encode_entry(encoded, d.key(i), Hlc{1700000000000 + i, 0}, d.value(i));
  }
  auto fsys = kvoril_storage::posfile::default_file_system();
  fs::path p = bench_dir() / "plain.bin";
  for (auto _ : state) {
    auto f = fsys->open(p, OpenOptions::create_truncate()).value();
    constexpr std::size_t kPiece = 1 << 20;
    for (std::size_t at = 0; at < encoded.size(); at += kPiece) {
      std::size_t n = std::min(kPiece, encoded.size() - at);
      if (!kvoril_storage::posfile::write_all_at(*f, {encoded.data() + at, n}, at)) std::abort();
    }
    if (!f->sync_all()) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.logical_bytes));
  state.counters["file_MB"] = static_cast<double>(encoded.size()) / 1e6;
  fs::remove(p);
}

void BM_SsTableWrite(benchmark::State& state) {
  int codec = static_cast<int>(state.range(0));
  (void)data();
  sst::SsTableRef t;
  for (auto _ : state) {
    t.reset();
    t = write_table(codec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data().logical_bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEntries));
  state.counters["file_MB"] = static_cast<double>(t->file_size()) / 1e6;
  state.counters["blocks"] = static_cast<double>(t->blocks().size());
}

// Random point reads: nine in ten of present keys, one in ten of absent ones. Warm (argument 1):
// a 256 MiB shared block cache filled by one scan first, so reads cost the bloom probe, the
// index search, a cache lookup and the walk of one block. Cold (0): no block is cached, so every
// read of a present key also reads and decodes its block.
void BM_SsTablePointRead(benchmark::State& state) {
  int codec = static_cast<int>(state.range(0));
  bool warm = state.range(1) != 0;
  const Data& d = data();
  if (!fs::exists(table_path(codec))) write_table(codec);
  auto cache = std::make_shared<sst::BlockCache>(warm ? 256 << 20 : 0);
  auto t = sst::SsTable::open_tuned(kvoril_storage::posfile::default_file_system(),
                                    table_path(codec), std::nullopt, {.shared = cache})
               .value();
  if (warm) {
    auto it = t->iter();
    while (auto e = it.next()) {
      if (!*e) std::abort();
    }
  }
  std::mt19937_64 rng(7);
  std::uint64_t found = 0;
  std::uint8_t absent[kKeyBytes + 1];
  std::uint64_t ops = 0;
  std::uint64_t hits0 = cache->hits();
  std::uint64_t misses0 = cache->misses();
  for (auto _ : state) {
    std::size_t i = rng() % kEntries;
    if (i % 10 == 9) {
      std::copy_n(d.key(i).data(), kKeyBytes, absent);
      absent[kKeyBytes] = 'x';
      auto r = t->get({absent, kKeyBytes + 1});
      benchmark::DoNotOptimize(r);
    } else {
      auto r = t->get(d.key(i));
      if (!r || !*r) std::abort();
      found += (*r)->value->size();
    }
    ++ops;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(ops));
  state.SetBytesProcessed(static_cast<std::int64_t>(ops * (d.logical_bytes / kEntries)));
  double hits = static_cast<double>(cache->hits() - hits0);
  double misses = static_cast<double>(cache->misses() - misses0);
  state.counters["cache_hit_rate"] = hits + misses == 0 ? 0 : hits / (hits + misses);
  benchmark::DoNotOptimize(found);
}

BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SsTableWrite)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_SsTablePointRead)
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->Unit(benchmark::kNanosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
