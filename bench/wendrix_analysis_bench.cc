// Text analysis throughput: the "default" analyzer (simple tokenizer, remove-long, lower-casing)
// over English prose, beside a bare loop that only splits the same bytes at non-alphanumeric
// ASCII, in the same run. Counters: MB/s on one core (bytes_per_second), tokens per second, and
// heap allocations per token and per document, counted by a replaced global allocator.
//
// The corpus is that of bench/wendrix_corpus.h.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "wendrix_corpus.h"
#include "wendrix/tokenizer/tokenizer_manager.h"

namespace {

std::atomic<std::size_t> allocation_count{0};

void* allocate(std::size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
// Every pointer here came from allocate(), i.e. malloc; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using wendrix_bench::corpus;
using wendrix_bench::corpus_bytes;

void BM_DefaultAnalyzer(benchmark::State& state) {
  const auto& docs = corpus();
  auto analyzer = *wendrix::tokenizer::TokenizerManager::default_().get("default");
  std::size_t tokens = 0;
  std::size_t checksum = 0;
  // Warm the buffers so the counts below are the steady state.
  for (const std::string& d : docs) {
    auto stream = analyzer.token_stream(d);
    while (stream.advance()) checksum += stream.token().text.size();
  }
  const std::size_t allocations_before = allocation_count.load();
  for (auto _ : state) {
    for (const std::string& d : docs) {
      auto stream = analyzer.token_stream(d);
      while (stream.advance()) {
        ++tokens;
        checksum += stream.token().text.size();
      }
    }
  }
  const std::size_t allocations = allocation_count.load() - allocations_before;
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["tokens_per_s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
  state.counters["allocs_per_token"] = double(allocations) / double(tokens);
  state.counters["allocs_per_doc"] = double(allocations) / double(state.iterations() * docs.size());
}
BENCHMARK(BM_DefaultAnalyzer)->Unit(benchmark::kMillisecond);

// The floor: one pass that finds the same ASCII word boundaries and touches every token's bytes.
void BM_BareByteSplit(benchmark::State& state) {
  const auto& docs = corpus();
  std::size_t tokens = 0;
  std::size_t checksum = 0;
  for (auto _ : state) {
    for (const std::string& d : docs) {
      const char* p = d.data();
      const char* end = p + d.size();
      while (p < end) {
        while (p < end && !std::isalnum(static_cast<unsigned char>(*p))) ++p;
        const char* start = p;
        while (p < end && std::isalnum(static_cast<unsigned char>(*p))) ++p;
        if (p > start) {
          ++tokens;
          checksum += static_cast<std::size_t>(p - start);
        }
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus_bytes()));
  state.counters["tokens_per_s"] = benchmark::Counter(double(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareByteSplit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
