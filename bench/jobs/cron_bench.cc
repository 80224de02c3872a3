// The next-firing search at its worst: expressions that fire rarely or never, asked from every
// minute of a year. Printed per expression with the slowest single call; the goal is every call
// under 50 ms. No other system does this computation in-process, so there is no peer to run.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "kvoril_engine/schedule/schedule.h"

int main() {
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t kYearStart = 1767225600000;  // 2026-01-01 00:00 UTC
  constexpr std::int64_t kMinutes = 365LL * 1440;
  bool ok = true;
  for (std::string_view text : {"0 0 30 2 *", "0 0 29 2 mon", "59 23 31 12 *"}) {
    auto expr = kvoril_engine::schedule::CronExpr::parse(text);
    if (!expr) {
      std::fprintf(stderr, "%s\n", expr.error().to_string().c_str());
      return 1;
    }
    double slowest_ms = 0;
    std::int64_t slowest_at = 0;
    std::uint64_t fired = 0;
    const auto started = Clock::now();
    for (std::int64_t m = 0; m < kMinutes; ++m) {
      const std::int64_t t = kYearStart + m * 60000;
      const auto before = Clock::now();
      const auto next = expr->next_after(t, 0);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
      if (next) ++fired;
      if (ms > slowest_ms) {
        slowest_ms = ms;
        slowest_at = t;
      }
    }
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    std::printf(
        "%-16s %7lld calls  %10.1f ms total  %8.3f us/call  slowest %.3f ms at %lld  "
        "(%llu with a next time)\n",
        std::string(text).c_str(), static_cast<long long>(kMinutes), total,
        total * 1000.0 / static_cast<double>(kMinutes), slowest_ms,
        static_cast<long long>(slowest_at), static_cast<unsigned long long>(fired));
    if (slowest_ms >= 50.0) ok = false;
  }
  std::printf("goal: every call under 50 ms: %s\n", ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
