// Storage engine against RocksDB, side by side in one run: fillseq, fillrandom, readrandom and
// seek + 100 nexts over 1M keys of 16 bytes with 100-byte values. Both write with their WAL on
// and without a disk flush per write (RocksDB's default WriteOptions; kvoril's put_deferred),
// and make the log durable once at the end of a fill. Both flush and compact on background
// threads while the fill goes on (kvoril: BackgroundWork, as the database drives it).
//
// RocksDB is configured as its production users run it, matched to kvoril's defaults: a bloom
// filter of 10 bits per key, 16 KiB blocks, a 16 MiB block cache, LZ4, 32 MiB memtables of which
// five may exist at once, level 0 compacted at four files, a 256 MiB level base and 64 MiB target
// files. The options are printed before the runs.
//
// Reads run twice: right after a fill (each engine: its active memtable and the tables its
// background flushes and compactions made; kvoril finishes the work due before reading, RocksDB
// goes on with it while the reads run), and from sorted tables only (kvoril: one table written by
// the table writer and listed in the MANIFEST; RocksDB: after a full compaction).
//
// The directory is $KVORIL_BENCH_DIR, or a fresh one under /var/tmp (a real disk, not tmpfs).
// After the runs a table prints kvoril/RocksDB throughput ratios (above 1: kvoril is faster).
//
// Write amplification: fillrandom of 1M and 10M keys (each key once, in random order; kvoril
// flushing and compacting on its background work, as in the fills), then a final flush (RocksDB:
// and the wait for its background compactions). Write amplification is
// the bytes written by flushes and compactions over the key and value bytes ingested, each
// engine counting its own: kvoril's flush_bytes() + compaction_bytes(), RocksDB's
// FLUSH_WRITE_BYTES + COMPACT_WRITE_BYTES. A second table prints both figures side by side.
//
// The program is linked with jemalloc, so both engines allocate through it.

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <shared_mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_storage/background.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/manifest.h"
#include "kvoril_storage/sstable.h"

namespace {

namespace fs = std::filesystem;
using kvoril_storage::Hlc;
using kvoril_storage::engine::Engine;
using kvoril_storage::engine::EngineOptions;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kKeys = 1000000;
constexpr std::size_t kValueBytes = 100;
constexpr int kNexts = 100;

fs::path bench_dir() {
  static const fs::path dir = [] {
    if (const char* d = std::getenv("KVORIL_BENCH_DIR")) return fs::path(d);
    std::string tmpl = "/var/tmp/kvoril-storage-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

// 16-byte keys whose byte order is their numeric order.
std::string key_of(std::uint64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

// Built straight into the container each engine takes (one allocation either way).
template <class S = std::string>
S value_of(std::uint64_t i) {
  S v(kValueBytes, 0);
  std::uint64_t x = i * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& c : v) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<typename S::value_type>('a' + x % 26);
  }
  return v;
}

const std::vector<std::uint64_t>& shuffled() {
  static const std::vector<std::uint64_t> order = [] {
    std::vector<std::uint64_t> v(kKeys);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(42));
    return v;
  }();
  return order;
}

kvoril_storage::engine::ByteView view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::unique_ptr<Engine> open_kvoril(const fs::path& dir) {
  auto e = Engine::open_with_options(dir, EngineOptions{});
  if (!e) {
    std::fprintf(stderr, "kvoril open: %s\n", e.error().to_string().c_str());
    std::abort();
  }
  return std::move(*e);
}

constexpr std::uint64_t kMemtableBytes = 32 << 20;

// Matched to kvoril's defaults (EngineOptions{}): memtable, block size, block cache, codec,
// level-0 trigger, level base and target table size.
rocksdb::Options rocksdb_options() {
  EngineOptions k;
  rocksdb::Options o;
  o.create_if_missing = true;
  o.write_buffer_size = k.flush_threshold_bytes;
  o.max_write_buffer_number = 5;  // the active memtable and up to four frozen ones
  o.level0_file_num_compaction_trigger = static_cast<int>(k.l0_trigger);
  o.max_bytes_for_level_base = k.level_base_bytes;
  o.target_file_size_base = k.target_table_bytes;
  o.compression = rocksdb::kLZ4Compression;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = k.block_bytes;
  t.block_cache = rocksdb::NewLRUCache(k.block_cache_bytes);
  t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10, false));
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

void print_rocksdb_options() {
  rocksdb::Options o = rocksdb_options();
  std::printf(
      "RocksDB options: write_buffer_size=%zu max_write_buffer_number=%d "
      "level0_file_num_compaction_trigger=%d max_bytes_for_level_base=%llu "
      "target_file_size_base=%llu compression=LZ4 block_size=%llu block_cache=LRU %llu bytes "
      "filter=bloom 10 bits/key, WAL on, WriteOptions.sync=false (SyncWAL at the end of a fill)\n",
      o.write_buffer_size, o.max_write_buffer_number, o.level0_file_num_compaction_trigger,
      static_cast<unsigned long long>(o.max_bytes_for_level_base),
      static_cast<unsigned long long>(o.target_file_size_base),
      static_cast<unsigned long long>(EngineOptions{}.block_bytes),
      static_cast<unsigned long long>(EngineOptions{}.block_cache_bytes));
  EngineOptions k;
  std::printf(
      "kvoril options: flush_threshold_bytes=%llu l0_trigger=%llu (level 0 waits for up to twice "
      "that while it holds fewer bytes than level 1) level_base_bytes=%llu "
      "target_table_bytes=%llu block_bytes=%llu block_cache_bytes=%llu read_cache_entries=%llu "
      "codec=LZ4 (raw when a table's first block saves under 1/8)\n",
      static_cast<unsigned long long>(k.flush_threshold_bytes),
      static_cast<unsigned long long>(k.l0_trigger),
      static_cast<unsigned long long>(k.level_base_bytes),
      static_cast<unsigned long long>(k.target_table_bytes),
      static_cast<unsigned long long>(k.block_bytes),
      static_cast<unsigned long long>(k.block_cache_bytes),
      static_cast<unsigned long long>(k.read_cache_entries));
}

std::unique_ptr<rocksdb::DB> open_rocksdb(const fs::path& dir) {
  rocksdb::Options o = rocksdb_options();
  rocksdb::DB* db = nullptr;
  auto st = rocksdb::DB::Open(o, dir.string(), &db);
  if (!st.ok()) {
    std::fprintf(stderr, "rocksdb open: %s\n", st.ToString().c_str());
    std::abort();
  }
  return std::unique_ptr<rocksdb::DB>(db);
}

// ---- fills ----

// Writes keys [0, count) (in random order when asked) as the database does: each write under
// the owner's exclusive lock, flushes and compactions on a background thread (RocksDB's run on
// its own background threads), the log made durable once at the end.
// With `settle`, the background work due at the end is finished before it stops (RocksDB's
// background threads go on with it while the reads run).
void kvoril_write_keys(Engine& e, std::uint64_t count, const std::vector<std::uint64_t>* order,
                       bool settle = false) {
  std::shared_mutex mu;
  kvoril_storage::engine::BackgroundWork bg([&](const std::function<void(Engine&)>& fn) {
    std::unique_lock lock(mu);
    fn(e);
  });
  std::optional<kvoril_storage::engine::PendingCommit> last;
  std::size_t frozen = 0;
  for (std::uint64_t n = 0; n < count; ++n) {
    std::uint64_t i = order ? (*order)[n] : n;
    // As for RocksDB: the key passed as a view, the value built once.
    std::string k = key_of(i);
    std::unique_lock lock(mu);
    auto put = e.put_deferred(view(k), value_of<Bytes>(i));
    if (!put) std::abort();
    last = put->pending;
    std::size_t now_frozen = e.frozen().size();
    lock.unlock();
    if (now_frozen > frozen) bg.wake();
    frozen = now_frozen;
  }
  if (!last->sync()) std::abort();
  if (settle) bg.drain();
  if (auto failed = bg.last_error()) {
    std::fprintf(stderr, "kvoril background work: %s\n", failed->to_string().c_str());
    std::abort();
  }
}

void kvoril_fill(benchmark::State& state, bool random) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = bench_dir() / "kvoril-fill";
    fs::remove_all(dir);
    auto e = open_kvoril(dir);
    state.ResumeTiming();
    kvoril_write_keys(*e, kKeys, random ? &shuffled() : nullptr);
    state.PauseTiming();
    e.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void rocksdb_fill(benchmark::State& state, bool random) {
  for (auto _ : state) {
    state.PauseTiming();
    fs::path dir = bench_dir() / "rocksdb-fill";
    fs::remove_all(dir);
    auto db = open_rocksdb(dir);
    rocksdb::WriteOptions w;
    state.ResumeTiming();
    for (std::uint64_t n = 0; n < kKeys; ++n) {
      std::uint64_t i = random ? shuffled()[n] : n;
      if (!db->Put(w, key_of(i), value_of(i)).ok()) std::abort();
    }
    if (!db->SyncWAL().ok()) std::abort();
    state.PauseTiming();
    db.reset();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// ---- read fixtures, filled once ----

struct KvorilDb {
  std::unique_ptr<Engine> engine;
};
struct RocksDb {
  std::unique_ptr<rocksdb::DB> db;
};

// Filled in random order through the write path, as RocksDB's fresh fixture is; the flushes and
// compactions due at the end are finished before the reads begin.
Engine& kvoril_memtable_db() {
  static KvorilDb db = [] {
    fs::path dir = bench_dir() / "kvoril-mem";
    fs::remove_all(dir);
    KvorilDb d{open_kvoril(dir)};
    kvoril_write_keys(*d.engine, kKeys, &shuffled(), /*settle=*/true);
    return d;
  }();
  return *db.engine;
}

// One table of every key, written by the table writer and listed in the MANIFEST.
Engine& kvoril_table_db() {
  static KvorilDb db = [] {
    fs::path dir = bench_dir() / "kvoril-table";
    fs::remove_all(dir);
    fs::create_directories(dir / "sst");
    auto fsys = kvoril_storage::posfile::default_file_system();
    fs::path path = dir / "sst" / kvoril_storage::engine::table_file_name(1);
    kvoril_storage::sstable::WriteOptions w{.path = path, .expected_entries = kKeys};
    std::uint64_t next = 0;
    std::string k, v;
    auto source = [&]() -> std::optional<kvoril_storage::sstable::Result<
                            kvoril_storage::sstable::EntryRef>> {
      if (next == kKeys) return std::nullopt;
      k = key_of(next);
      v = value_of(next);
      ++next;
      auto kv = std::span(reinterpret_cast<const std::uint8_t*>(k.data()), k.size());
      auto vv = std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
      return kvoril_storage::sstable::EntryRef{kv, Hlc{1, 0}, vv};
    };
    if (!kvoril_storage::sstable::SsTable::write_stream(fsys, w, source)) std::abort();
    if (!kvoril_storage::engine::write_manifest(*fsys, dir, "0 " + path.filename().string() + "\n"))
      std::abort();
    return KvorilDb{open_kvoril(dir)};
  }();
  return *db.engine;
}

// Closed explicitly at the end of main: RocksDB's own statics may be gone by exit time.
RocksDb rocksdb_fresh, rocksdb_compacted;

rocksdb::DB& rocksdb_filled(bool compacted) {
  RocksDb& slot = compacted ? rocksdb_compacted : rocksdb_fresh;
  if (!slot.db) {
    fs::path dir = bench_dir() / (compacted ? "rocksdb-compacted" : "rocksdb-fresh");
    fs::remove_all(dir);
    slot.db = open_rocksdb(dir);
    rocksdb::WriteOptions w;
    for (std::uint64_t i : shuffled()) {
      if (!slot.db->Put(w, key_of(i), value_of(i)).ok()) std::abort();
    }
    if (compacted) {
      rocksdb::CompactRangeOptions c;
      if (!slot.db->CompactRange(c, nullptr, nullptr).ok()) std::abort();
    }
  }
  return *slot.db;
}

void kvoril_readrandom(benchmark::State& state, Engine& (*db)()) {
  Engine& e = db();
  std::mt19937_64 rng(7);
  std::uint64_t found = 0;
  for (auto _ : state) {
    std::string k = key_of(rng() % kKeys);
    auto v = e.get(view(k));
    if (!v) std::abort();
    found += v->has_value();
  }
  if (found != state.iterations()) state.SkipWithError("key missing");
  state.SetItemsProcessed(state.iterations());
}

void rocksdb_readrandom(benchmark::State& state, bool compacted) {
  rocksdb::DB& db = rocksdb_filled(compacted);
  std::mt19937_64 rng(7);
  std::uint64_t found = 0;
  std::string v;
  for (auto _ : state) {
    found += db.Get(rocksdb::ReadOptions(), key_of(rng() % kKeys), &v).ok();
  }
  if (found != state.iterations()) state.SkipWithError("key missing");
  state.SetItemsProcessed(state.iterations());
}

void kvoril_seek_next(benchmark::State& state, Engine& (*db)()) {
  Engine& e = db();
  std::mt19937_64 rng(9);
  std::uint64_t seen = 0;
  for (auto _ : state) {
    std::string start = key_of(rng() % (kKeys - kNexts - 1));
    auto it = e.scan_range_iter(view(start), std::nullopt);
    for (int i = 0; i <= kNexts; ++i) {
      auto item = it.next();
      if (!item || !*item) std::abort();
      seen += (*item)->value.size();
    }
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}

void rocksdb_seek_next(benchmark::State& state, bool compacted) {
  rocksdb::DB& db = rocksdb_filled(compacted);
  std::mt19937_64 rng(9);
  std::uint64_t seen = 0;
  for (auto _ : state) {
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    it->Seek(key_of(rng() % (kKeys - kNexts - 1)));
    for (int i = 0; i < kNexts; ++i) {
      if (!it->Valid()) std::abort();
      seen += it->value().size();
      it->Next();
    }
    if (!it->Valid()) std::abort();
    seen += it->value().size();
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations());
}

// ---- write amplification of a random fill ----

// 0 .. n-1 in random order.
const std::vector<std::uint64_t>& shuffled_of(std::uint64_t n) {
  static std::map<std::uint64_t, std::vector<std::uint64_t>> orders;
  auto& v = orders[n];
  if (v.empty()) {
    v.resize(n);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), std::mt19937_64(n));
  }
  return v;
}

double ingested_bytes(std::uint64_t n) { return static_cast<double>(n * (16 + kValueBytes)); }

void kvoril_fill_write_amp(benchmark::State& state, std::uint64_t n) {
  const auto& order = shuffled_of(n);
  for (auto _ : state) {
    fs::path dir = bench_dir() / "kvoril-wa";
    fs::remove_all(dir);
    EngineOptions o;
    o.flush_threshold_bytes = kMemtableBytes;
    auto opened = Engine::open_with_options(dir, o);
    if (!opened) std::abort();
    Engine& e = **opened;
    // Driven as the fills are: each frozen memtable flushed by the background work as soon as it
    // freezes, as RocksDB's are. Without it the write path flushes only once four memtables wait,
    // and their tables reach level 0 together.
    kvoril_write_keys(e, n, &order, /*settle=*/true);
    if (!e.flush()) std::abort();
    state.counters["write_amp"] =
        static_cast<double>(e.flush_bytes() + e.compaction_bytes()) / ingested_bytes(n);
    state.counters["flush_MB"] = static_cast<double>(e.flush_bytes()) / 1e6;
    state.counters["compact_MB"] = static_cast<double>(e.compaction_bytes()) / 1e6;
    state.counters["compactions"] = static_cast<double>(e.compactions());
    const auto& by_level = e.compaction_bytes_by_level();
    for (std::size_t l = 0; l < by_level.size(); ++l) {
      state.counters["to_L" + std::to_string(l + 1) + "_MB"] =
          static_cast<double>(by_level[l]) / 1e6;
    }
    opened->reset();
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void rocksdb_fill_write_amp(benchmark::State& state, std::uint64_t n) {
  const auto& order = shuffled_of(n);
  for (auto _ : state) {
    fs::path dir = bench_dir() / "rocksdb-wa";
    fs::remove_all(dir);
    rocksdb::Options o = rocksdb_options();
    o.statistics = rocksdb::CreateDBStatistics();
    rocksdb::DB* raw = nullptr;
    if (!rocksdb::DB::Open(o, dir.string(), &raw).ok()) std::abort();
    std::unique_ptr<rocksdb::DB> db(raw);
    rocksdb::WriteOptions w;
    for (std::uint64_t i : order) {
      if (!db->Put(w, key_of(i), value_of(i)).ok()) std::abort();
    }
    if (!db->Flush(rocksdb::FlushOptions()).ok()) std::abort();
    // Compactions still due or running are part of the fill's cost.
    for (;;) {
      std::uint64_t pending = 0, running = 0, flushing = 0;
      db->GetIntProperty("rocksdb.compaction-pending", &pending);
      db->GetIntProperty("rocksdb.num-running-compactions", &running);
      db->GetIntProperty("rocksdb.num-running-flushes", &flushing);
      if (pending == 0 && running == 0 && flushing == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::uint64_t flushed = o.statistics->getTickerCount(rocksdb::FLUSH_WRITE_BYTES);
    std::uint64_t compacted = o.statistics->getTickerCount(rocksdb::COMPACT_WRITE_BYTES);
    state.counters["write_amp"] = static_cast<double>(flushed + compacted) / ingested_bytes(n);
    state.counters["flush_MB"] = static_cast<double>(flushed) / 1e6;
    state.counters["compact_MB"] = static_cast<double>(compacted) / 1e6;
    // Compaction statistics are kept by the level a compaction writes to.
    std::map<std::string, std::string> stats;
    if (db->GetMapProperty(rocksdb::DB::Properties::kCFStats, &stats)) {
      for (int l = 1; l < o.num_levels; ++l) {
        auto it = stats.find("compaction.L" + std::to_string(l) + ".WriteGB");
        if (it == stats.end()) continue;
        double mb = std::strtod(it->second.c_str(), nullptr) * 1024.0 * 1024.0 * 1024.0 / 1e6;
        if (mb > 0) state.counters["to_L" + std::to_string(l) + "_MB"] = mb;
      }
    }
    db.reset();
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

// Collects items per second by benchmark name for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
      auto wa = r.counters.find("write_amp");
      if (wa != r.counters.end()) write_amp_[r.benchmark_name()] = wa->second.value;
    }
  }
  void print_ratios() const {
    std::printf("\n%-34s %14s %14s %9s\n", "workload", "kvoril ops/s", "rocksdb ops/s",
                "ratio");
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("kvoril/", 0) != 0) continue;
      std::string rest = name.substr(7);
      auto other = rates_.find("rocksdb/" + rest);
      if (other == rates_.end() || other->second == 0) continue;
      std::printf("%-34s %14.0f %14.0f %9.2f\n", rest.c_str(), rate, other->second,
                  rate / other->second);
    }
  }
  void print_write_amp() const {
    std::printf("\n%-34s %14s %14s\n", "write amplification", "kvoril", "rocksdb");
    for (const auto& [name, wa] : write_amp_) {
      if (name.rfind("kvoril/", 0) != 0) continue;
      std::string rest = name.substr(7);
      auto other = write_amp_.find("rocksdb/" + rest);
      if (other == write_amp_.end()) continue;
      std::printf("%-34s %14.2f %14.2f\n", rest.c_str(), wa, other->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
  std::map<std::string, double> write_amp_;
};

}  // namespace

int main(int argc, char** argv) {
  print_rocksdb_options();
  auto fill = [](const char* name, auto fn, bool random) {
    benchmark::RegisterBenchmark(name, [=](benchmark::State& s) { fn(s, random); })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  fill("kvoril/fillseq", kvoril_fill, false);
  fill("rocksdb/fillseq", rocksdb_fill, false);
  fill("kvoril/fillrandom", kvoril_fill, true);
  fill("rocksdb/fillrandom", rocksdb_fill, true);

  benchmark::RegisterBenchmark("kvoril/readrandom/after-fill",
                               [](benchmark::State& s) { kvoril_readrandom(s, kvoril_memtable_db); });
  benchmark::RegisterBenchmark("rocksdb/readrandom/after-fill",
                               [](benchmark::State& s) { rocksdb_readrandom(s, false); });
  benchmark::RegisterBenchmark("kvoril/readrandom/tables",
                               [](benchmark::State& s) { kvoril_readrandom(s, kvoril_table_db); });
  benchmark::RegisterBenchmark("rocksdb/readrandom/tables",
                               [](benchmark::State& s) { rocksdb_readrandom(s, true); });
  benchmark::RegisterBenchmark("kvoril/seek+100next/after-fill",
                               [](benchmark::State& s) { kvoril_seek_next(s, kvoril_memtable_db); });
  benchmark::RegisterBenchmark("rocksdb/seek+100next/after-fill",
                               [](benchmark::State& s) { rocksdb_seek_next(s, false); });
  benchmark::RegisterBenchmark("kvoril/seek+100next/tables",
                               [](benchmark::State& s) { kvoril_seek_next(s, kvoril_table_db); });
  benchmark::RegisterBenchmark("rocksdb/seek+100next/tables",
                               [](benchmark::State& s) { rocksdb_seek_next(s, true); });

  for (std::uint64_t n : {std::uint64_t{1000000}, std::uint64_t{10000000}}) {
    std::string size = n == 1000000 ? "1M" : "10M";
    auto wa = [&](const std::string& name, auto fn) {
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { fn(s, n); })
          ->Iterations(1)
          ->Unit(benchmark::kSecond)
          ->UseRealTime();
    };
    wa("kvoril/fillrandom-wa/" + size, kvoril_fill_write_amp);
    wa("rocksdb/fillrandom-wa/" + size, rocksdb_fill_write_amp);
  }

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  reporter.print_write_amp();
  rocksdb_fresh.db.reset();
  rocksdb_compacted.db.reset();
  benchmark::Shutdown();
  if (!std::getenv("KVORIL_BENCH_DIR")) fs::remove_all(bench_dir());
  return 0;
}
