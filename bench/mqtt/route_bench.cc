// Routing cost of the subscription trie with 100,000 subscriptions: a literal-heavy set (device
// topics, a few wildcards) and a wildcard-heavy set ("+" and "#" at every depth). Reported per
// call: time, and deliveries per call as a counter.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "kvoril_server/mqtt/trie.h"

namespace {

using kvoril_server::mqtt::client_id;
using kvoril_server::mqtt::SubOpts;
using kvoril_server::mqtt::Trie;

constexpr int kSubs = 100'000;

std::string level(std::mt19937& rng, int width) {
  return "l" + std::to_string(std::uniform_int_distribution<int>(0, width - 1)(rng));
}

// site/<0..99>/dev/<0..999>/<metric>; 1 in 50 subscriptions uses a wildcard.
Trie literal_heavy(std::vector<std::string>& topics) {
  std::mt19937 rng(1);
  Trie t;
  const char* metrics[] = {"temp", "hum", "volt", "state"};
  for (int i = 0; i < kSubs; ++i) {
    int site = i % 100;
    int dev = (i / 100) % 1000;
    std::string m = metrics[(i / 100'000 + i) % 4];
    std::string filter = "site/" + std::to_string(site) + "/dev/" + std::to_string(dev) + "/" + m;
    if (i % 50 == 0) filter = "site/" + std::to_string(site) + "/dev/+/" + m;
    if (i % 5000 == 0) filter = "site/" + std::to_string(site) + "/#";
    t.subscribe(client_id("c" + std::to_string(i)), filter, SubOpts{1, false, false, 0}, {});
  }
  for (int i = 0; i < 1024; ++i) {
    topics.push_back("site/" + std::to_string(rng() % 100) + "/dev/" +
                     std::to_string(rng() % 1000) + "/" + metrics[rng() % 4]);
  }
  return t;
}

// Four levels from a 10-wide alphabet, each level "+" with chance 1/3 and a final "#" with
// chance 1/4.
Trie wildcard_heavy(std::vector<std::string>& topics) {
  std::mt19937 rng(2);
  Trie t;
  for (int i = 0; i < kSubs; ++i) {
    std::string filter;
    for (int d = 0; d < 4; ++d) {
      if (d > 0) filter += "/";
      if (d == 3 && rng() % 4 == 0) {
        filter += "#";
        break;
      }
      filter += rng() % 3 == 0 ? std::string("+") : level(rng, 10);
    }
    t.subscribe(client_id("c" + std::to_string(i)), filter, SubOpts{1, false, false, 0}, {});
  }
  for (int i = 0; i < 1024; ++i) {
    std::string topic;
    for (int d = 0; d < 4; ++d) topic += (d > 0 ? "/" : "") + level(rng, 10);
    topics.push_back(topic);
  }
  return t;
}

void run(benchmark::State& state, Trie& t, const std::vector<std::string>& topics) {
  std::size_t i = 0;
  std::size_t deliveries = 0;
  for (auto _ : state) {
    auto ds = t.route(topics[i++ % topics.size()], std::nullopt);
    deliveries += ds.size();
    benchmark::DoNotOptimize(ds);
  }
  state.counters["deliveries_per_call"] =
      benchmark::Counter(static_cast<double>(deliveries) / static_cast<double>(state.iterations()));
}

void BM_RouteLiteralHeavy(benchmark::State& state) {
  static std::vector<std::string> topics;
  static Trie t = literal_heavy(topics);
  run(state, t, topics);
}

void BM_RouteWildcardHeavy(benchmark::State& state) {
  static std::vector<std::string> topics;
  static Trie t = wildcard_heavy(topics);
  run(state, t, topics);
}

BENCHMARK(BM_RouteLiteralHeavy);
BENCHMARK(BM_RouteWildcardHeavy);

}  // namespace

BENCHMARK_MAIN();
