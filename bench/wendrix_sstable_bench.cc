// Search-library sorted-string table over a 1M-term vocabulary: write throughput (MB/s of key
// bytes), point lookups term_ord_or_next and ord_to_term (ns per lookup; goal <= 2 us), and, on
// the same block bytes, zstd level 3 in 4096-byte blocks in process, which is what
// `zstd -b3 -B4096` measures from the command line. The block bodies are also written to
// $TMPDIR/wendrix_sstable_blocks.bin so the command-line figure can be taken beside this run.
//
// The terms are generated: word-like strings from a syllable alphabet (shared prefixes and
// suffixes, as in a text vocabulary), plus numbered terms, deduplicated and sorted.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "wendrix_sstable/dictionary.h"

namespace {

using namespace wendrix_sstable;

const std::vector<std::string>& terms() {
  static const std::vector<std::string> all = [] {
    static const char* kSyllables[] = {"an", "ber", "con", "de",   "er",  "fi", "ga", "hor",
                                       "in", "jo",  "ka",  "lo",   "men", "ni", "or", "pa",
                                       "qu", "re",  "st",  "tion", "un",  "ve", "wa", "xi",
                                       "yo", "ze",  "s",   "ing",  "ed",  "ly"};
    std::mt19937 rng(12);
    std::set<std::string> set;
    while (set.size() < 900000) {
      std::string t;
      const int n = 1 + static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) t += kSyllables[rng() % 30];
      set.insert(std::move(t));
    }
    for (int i = 0; set.size() < 1000000; ++i) set.insert("t" + std::to_string(rng()));
    return std::vector<std::string>(set.begin(), set.end());
  }();
  return all;
}

std::size_t key_bytes() {
  std::size_t n = 0;
  for (const auto& t : terms()) n += t.size();
  return n;
}

std::vector<std::uint8_t> write_table() {
  Writer<value::VoidValueWriter> w(std::make_unique<wendrix_common::VecWriter>());
  for (const auto& t : terms()) (void)w.insert(t, VoidValue{});
  auto out = std::move(w).finish().value();
  return std::move(static_cast<wendrix_common::VecWriter&>(*out)).take();
}

const wendrix_common::FileSlice& table() {
  static const auto slice = wendrix_common::FileSlice::from_vec(write_table());
  return slice;
}

// Lookups run against three dictionaries over the same bytes, so the figures say what a lookup
// costs when its block must be decompressed (cache off: every lookup is cold), with the default
// cache filled by the lookups themselves (hit_ratio says how warm it got), and when every block
// was cached beforehand (warm).
enum CacheMode : int { kCold = 0, kDefault = 1, kWarm = 2 };

const Dictionary<VoidSSTable>& dictionary(int mode = kCold) {
  static const auto make = [](std::size_t cache_bytes) {
    return Dictionary<VoidSSTable>::open(table(), {.block_cache_bytes = cache_bytes}).value();
  };
  static const auto cold = make(0);
  static const auto by_default = make(kDefaultBlockCacheBytes);
  static const auto warm = [&] {
    auto d = make(std::size_t{1} << 30);
    // Touch every block once.
    for (std::uint64_t n = 0;; ++n) {
      const auto addr = d.index().get_block(n);
      if (!addr || !d.block_body(*addr)) break;
      if (std::holds_alternative<sstable_index_v3::SingleBlock>(d.index().form())) break;
    }
    return d;
  }();
  return mode == kCold ? cold : mode == kDefault ? by_default : warm;
}

void cache_counters(benchmark::State& state, const Dictionary<VoidSSTable>& d) {
  if (BlockCache* c = d.block_cache()) {
    const auto st = c->stats();
    state.counters["hit_ratio"] = static_cast<double>(st.hits) / static_cast<double>(st.hits + st.misses);
    state.counters["cached_MB"] = static_cast<double>(st.bytes) / 1e6;
  }
}

void BM_SSTableWrite(benchmark::State& state) {
  terms();
  std::size_t size = 0;
  for (auto _ : state) size = write_table().size();
  const double mb = static_cast<double>(key_bytes()) / 1e6;
  state.counters["key_MB/s"] = benchmark::Counter(mb * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["table_bytes"] = static_cast<double>(size);
  state.counters["raw_key_bytes"] = static_cast<double>(key_bytes());
  if (const auto* v3 = std::get_if<sstable_index_v3::SSTableIndexV3>(&dictionary().index().form())) {
    std::uint64_t blocks = 0;
    while (v3->store.get(blocks)) ++blocks;
    state.counters["blocks"] = static_cast<double>(blocks);
  }
}
BENCHMARK(BM_SSTableWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TermOrdOrNext(benchmark::State& state) {
  const auto& d = dictionary(static_cast<int>(state.range(0)));
  std::mt19937 rng(5);
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) keys.push_back(terms()[rng() % terms().size()]);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.term_ord_or_next(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  cache_counters(state, d);
}
BENCHMARK(BM_TermOrdOrNext)->ArgName("cache")->Arg(kCold)->Arg(kDefault)->Arg(kWarm);

void BM_OrdToTerm(benchmark::State& state) {
  const auto& d = dictionary(static_cast<int>(state.range(0)));
  std::mt19937 rng(6);
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.ord_to_term(rng() % terms().size(), buf));
  }
  state.SetItemsProcessed(state.iterations());
  cache_counters(state, d);
}
BENCHMARK(BM_OrdToTerm)->ArgName("cache")->Arg(kCold)->Arg(kDefault)->Arg(kWarm);

// The decompressed bodies of every block, back to back: the bytes the table compresses.
std::vector<std::uint8_t> block_bodies() {
  const auto& d = dictionary();
  std::vector<std::uint8_t> out;
  for (std::uint64_t n = 0;; ++n) {
    const auto addr = d.index().get_block(n);
    if (!addr) break;
    auto bytes = d.data().read_bytes_slice(addr->byte_range).value();
    std::vector<wendrix_common::OwnedBytes> chunks;
    chunks.push_back(std::move(bytes));
    BlockReader r(std::move(chunks));
    if (!r.read_block().value()) break;
    out.insert(out.end(), r.buffer().begin(), r.buffer().end());
    if (std::holds_alternative<sstable_index_v3::SingleBlock>(d.index().form())) break;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::ofstream(std::string(tmp ? tmp : "/tmp") + "/wendrix_sstable_blocks.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return out;
}

void BM_ZstdLevel3Blocks4096(benchmark::State& state) {
  const auto bodies = block_bodies();
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> out(ZSTD_compressBound(4096)), back(4096);
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (std::size_t at = 0; at < bodies.size(); at += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, bodies.size() - at);
      const std::size_t k = ZSTD_compressCCtx(c, out.data(), out.size(), bodies.data() + at, n, 3);
      compressed += k;
      benchmark::DoNotOptimize(ZSTD_decompressDCtx(dctx, back.data(), back.size(), out.data(), k));
    }
  }
  ZSTD_freeCCtx(c);
  ZSTD_freeDCtx(dctx);
  state.counters["body_MB/s"] = benchmark::Counter(
      static_cast<double>(bodies.size()) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["ratio"] = static_cast<double>(bodies.size()) / static_cast<double>(compressed);
}
BENCHMARK(BM_ZstdLevel3Blocks4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
