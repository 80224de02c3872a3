// Transducer build and lookup over 1M sorted terms, beside binary search over a sorted
// std::vector<std::string> of the same terms, in the same run. Counters: keys/s for the build,
// ns per key for lookups (goal: Fst::get no slower than the binary search), and the transducer's
// size against the raw key bytes.
//
// The terms are generated: word-like strings from a syllable alphabet (shared prefixes and
// suffixes, as in a text vocabulary), plus numbered terms, deduplicated and sorted.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "wendrix_fst/raw/builder.h"
#include "wendrix_fst/raw/fst.h"

namespace {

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

std::vector<std::uint8_t> build_fst() {
  auto b = wendrix_fst::raw::Builder::memory();
  const auto& all = terms();
  for (std::size_t i = 0; i < all.size(); ++i) (void)b.insert(all[i], i);
  return std::move(b).into_bytes().value();
}

void BM_FstBuild(benchmark::State& state) {
  terms();  // generated outside the timed loop
  std::size_t size = 0;
  for (auto _ : state) size = build_fst().size();
  std::size_t raw = 0;
  for (const auto& t : terms()) raw += t.size();
  state.SetItemsProcessed(state.iterations() * terms().size());
  state.counters["fst_bytes"] = static_cast<double>(size);
  state.counters["raw_key_bytes"] = static_cast<double>(raw);
  state.counters["size_ratio"] = static_cast<double>(size) / static_cast<double>(raw);
}
BENCHMARK(BM_FstBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<std::string> probes() {
  std::mt19937 rng(5);
  std::vector<std::string> out;
  for (int i = 0; i < 100000; ++i) out.push_back(terms()[rng() % terms().size()]);
  return out;
}

void BM_FstGet(benchmark::State& state) {
  const auto fst = wendrix_fst::raw::Fst::open(build_fst()).value();
  const auto keys = probes();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fst.get(keys[i]));
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FstGet);

void BM_BinarySearchGet(benchmark::State& state) {
  const auto& all = terms();
  const auto keys = probes();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = std::lower_bound(all.begin(), all.end(), keys[i]);
    benchmark::DoNotOptimize(it != all.end() && *it == keys[i] ? it - all.begin() : -1);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BinarySearchGet);

}  // namespace

BENCHMARK_MAIN();
