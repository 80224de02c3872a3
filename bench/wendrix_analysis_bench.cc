// Text analysis throughput: the "default" analyzer (simple tokenizer, remove-long, lower-casing)
// over English prose, beside a bare loop that only splits the same bytes at non-alphanumeric
// ASCII, in the same run. Counters: MB/s on one core (bytes_per_second), tokens per second, and
// heap allocations per token and per document, counted by a replaced global allocator.
//
// The corpus is generated: sentences of common English words (Zipf-like frequencies, sentence
// case, punctuation, numbers, the odd accented loan word), cut into documents of about 2 KB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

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

constexpr const char* kWords[] = {
    "the",
    "of",
    "and",
    "to",
    "in",
    "a",
    "is",
    "that",
    "for",
    "it",
    "as",
    "was",
    "with",
    "be",
    "by",
    "on",
    "not",
    "he",
    "this",
    "are",
    "or",
    "his",
    "from",
    "at",
    "which",
    "but",
    "have",
    "an",
    "had",
    "they",
    "you",
    "were",
    "their",
    "one",
    "all",
    "we",
    "can",
    "her",
    "has",
    "there",
    "been",
    "if",
    "more",
    "when",
    "will",
    "would",
    "who",
    "so",
    "no",
    "time",
    "people",
    "year",
    "way",
    "day",
    "thing",
    "man",
    "world",
    "life",
    "hand",
    "part",
    "child",
    "eye",
    "woman",
    "place",
    "work",
    "week",
    "case",
    "point",
    "government",
    "company",
    "number",
    "group",
    "problem",
    "fact",
    "running",
    "database",
    "distributed",
    "replication",
    "cluster",
    "storage",
    "engine",
    "searching",
    "indexed",
    "documents",
    "analysis",
    "throughput",
    "question",
    "answer",
    "national",
    "international",
    "development",
    "information",
    "understanding",
    "relationship",
    "responsibility",
    "café",
    "naïve",
    "résumé",
    "2024",
    "42",
    "100",
    "Mr",
    "London",
    "Europe",
    "September",
};

std::string make_corpus(std::size_t bytes) {
  std::mt19937 rng(2024);
  // Zipf-like: word i is chosen with weight 1 / (i + 1).
  std::vector<double> weights;
  for (std::size_t i = 0; i < std::size(kWords); ++i) weights.push_back(1.0 / double(i + 1));
  std::discrete_distribution<std::size_t> word(weights.begin(), weights.end());
  std::uniform_int_distribution<int> sentence_length(6, 24);
  std::uniform_int_distribution<int> punct(0, 19);
  std::string out;
  while (out.size() < bytes) {
    const int n = sentence_length(rng);
    for (int i = 0; i < n; ++i) {
      std::string w = kWords[word(rng)];
      if (i == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
      out += w;
      const int p = punct(rng);
      if (i + 1 == n) {
        out += p < 15 ? ". " : p < 18 ? "? " : "! ";
      } else {
        out += p == 0 ? ", " : p == 1 ? "; " : p == 2 ? " - " : " ";
      }
    }
    if (punct(rng) == 0) out += "\n\n";
  }
  return out;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> docs = [] {
    const std::string text = make_corpus(8 << 20);
    std::vector<std::string> out;
    constexpr std::size_t kDocBytes = 2048;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = std::min(text.size(), start + kDocBytes);
      while (end < text.size() && text[end] != ' ') ++end;  // cut between words
      out.push_back(text.substr(start, end - start));
      start = end;
    }
    return out;
  }();
  return docs;
}

std::size_t corpus_bytes() {
  std::size_t n = 0;
  for (const std::string& d : corpus()) n += d.size();
  return n;
}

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
