#pragma once
// The comparison data set: SERIES series scraped every 15 s from a start aligned to the 2 h span.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace prom_bench {

constexpr std::int64_t kStart = 1'700'000'000'000;  // aligned to the 2 h span
constexpr std::int64_t kScrape = 15'000;

// 40 % piecewise-constant, 30 % counters (+1..10 on half the scrapes), 20 % integer gauges,
// 10 % two-decimal random walks; with jitter, 10 % of scrapes move by up to 3 ms.
class Generator {
 public:
  Generator(int series, bool jitter) : series_(series), jitter_(jitter), rng_(20261217) {
    for (int i = 0; i < series; ++i) value_.push_back(static_cast<double>(rng_() % 1000));
  }
  static std::string name(int i) { return "bench_s" + std::to_string(i); }
  int kind(int i) const {
    int k = i % 10;
    return k < 4 ? 0 : k < 7 ? 1 : k < 9 ? 2 : 3;
  }
  // Advances every series by one scrape.
  void scrape(int k) {
    ts_.assign(series_, kStart + std::int64_t{k} * kScrape);
    for (int i = 0; i < series_; ++i) {
      if (jitter_ && rng_() % 10 == 0) ts_[i] += static_cast<std::int64_t>(rng_() % 7) - 3;
      double& v = value_[i];
      switch (kind(i)) {
        case 0:
          if (rng_() % 120 == 0) v = static_cast<double>(rng_() % 100);
          break;
        case 1:
          if (rng_() % 2 == 0) v += static_cast<double>(1 + rng_() % 10);
          break;
        case 2:
          v = std::max(0.0, v + static_cast<double>(static_cast<int>(rng_() % 11) - 5));
          break;
        default:
          v = std::round((v + (static_cast<double>(rng_() % 201) - 100) / 100) * 100) / 100;
      }
    }
  }
  std::int64_t ts(int i) const { return ts_[i]; }
  double value(int i) const { return value_[i]; }

 private:
  int series_;
  bool jitter_;
  std::mt19937_64 rng_;
  std::vector<double> value_;
  std::vector<std::int64_t> ts_;
};

}  // namespace prom_bench
