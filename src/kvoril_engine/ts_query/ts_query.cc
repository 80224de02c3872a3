// Folding samples into partial states.

#include "kvoril_engine/ts_query/ts_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace kvoril_engine::ts_query {

namespace {

constexpr std::int64_t kMinTs = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();

std::int64_t clamp64(__int128 v) {
  if (v < kMinTs) return kMinTs;
  if (v > kMaxTs) return kMaxTs;
  return static_cast<std::int64_t>(v);
}

__int128 floor_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

__int128 ceil_div(__int128 a, __int128 b) {
  __int128 q = a / b;
  if (a % b != 0 && ((a < 0) == (b < 0))) ++q;
  return q;
}

// The bucket of t and the times [lo, hi] that share it. The bucket below the smallest time would
// start before the smallest time; it saturates there.
struct BucketSpan {
  std::int64_t bucket;
  std::int64_t lo;
  std::int64_t hi;
};

BucketSpan bucket_span(std::int64_t t, std::int64_t width) {
  if (width <= 0) return {0, kMinTs, kMaxTs};
  const __int128 lo = floor_div(t, width) * width;
  const __int128 hi = lo + width - 1;
  return {clamp64(lo), clamp64(lo), clamp64(hi)};
}

TsPartial fresh(std::int64_t bucket, const kvoril_tsdb::Sample& s) {
  return TsPartial{bucket, 1, s.value, s.value, s.value, s.ts, s.value, s.ts, s.value, 0};
}

// Selects rather than branches: a counter's direction and a new extreme are coin flips.
[[gnu::always_inline]] inline void fold(TsPartial& p, const kvoril_tsdb::Sample& s) {
  const double v = s.value;
  p.count += 1;
  p.sum += v;
  p.min = std::isnan(p.min) || v < p.min ? v : p.min;
  p.max = std::isnan(p.max) || v > p.max ? v : p.max;
  p.inc += v >= p.last ? v - p.last : v;
  p.last_ts = s.ts;
  p.last = v;
}

}  // namespace

void PartialFolder::add(std::span<const kvoril_tsdb::Sample> samples) {
  std::size_t i = 0;
  while (i < samples.size()) {
    const kvoril_tsdb::Sample& s = samples[i];
    if (states_.empty() || s.ts < lo_ || s.ts > hi_) {
      const BucketSpan b = bucket_span(s.ts, bucket_ms_);
      if (!states_.empty() && states_.back().bucket == b.bucket) {
        fold(states_.back(), s);
      } else {
        states_.push_back(fresh(b.bucket, s));
      }
      lo_ = b.lo;
      hi_ = b.hi;
      ++i;
      continue;
    }
    // A run within the last state's bucket, folded in a local copy the compiler keeps in
    // registers.
    TsPartial p = states_.back();
    for (; i < samples.size() && samples[i].ts >= lo_ && samples[i].ts <= hi_; ++i) {
      fold(p, samples[i]);
    }
    states_.back() = p;
  }
}

void PartialFolder::restart() {
  states_.clear();
  lo_ = 0;
  hi_ = -1;
}

std::vector<TsPartial> PartialFolder::take() {
  std::vector<TsPartial> out = std::move(states_);
  restart();
  return out;
}

PartialResult ts_partialize(const std::vector<SeriesSamples>& series, std::int64_t bucket_ms) {
  PartialResult out;
  PartialFolder folder(bucket_ms);
  for (const auto& [labels, samples] : series) {
    folder.add(samples);
    std::vector<TsPartial> states = folder.take();
    if (!states.empty()) out.emplace_back(labels, std::move(states));
  }
  return out;
}

namespace {

// The evaluation times [lo, hi] whose windows hold time t, as k of t = start + k*step; lo > hi
// when none does. Plain 64-bit division when nothing can overflow: 128-bit division costs a call.
struct SlotRange {
  __int128 lo, hi;
};

SlotRange slot_range(std::int64_t ts, std::int64_t start, __int128 n, std::int64_t step,
                     std::int64_t window) {
  std::int64_t r, rw;
  if (!__builtin_sub_overflow(ts, start, &r) && !__builtin_add_overflow(r, window, &rw)) {
    std::int64_t lo = r / step;
    if (r % step > 0) ++lo;
    std::int64_t hi = rw / step;
    if (rw % step < 0) --hi;
    return {std::max<__int128>(0, lo), std::min<__int128>(n, hi)};
  }
  const __int128 wide = static_cast<__int128>(ts) - start;
  return {std::max<__int128>(0, ceil_div(wide, step)),
          std::min<__int128>(n, floor_div(wide + window, step))};
}

TsPartial fresh_slot(std::int64_t start, std::int64_t step, __int128 k, const kvoril_tsdb::Sample& s) {
  return fresh(static_cast<std::int64_t>(start + k * step), s);
}

// Samples in time order: each evaluation time's window is a run of them, found with two cursors
// that only move forward, and folded in a local state the compiler keeps in registers. Times
// whose windows hold nothing are jumped over, so the cost follows the samples, not (end-start)/step.
std::vector<TsPartial> windows_in_order(const std::vector<kvoril_tsdb::Sample>& samples,
                                        std::int64_t start, __int128 n, std::int64_t step,
                                        std::int64_t window) {
  std::vector<TsPartial> states;
  const std::size_t count = samples.size();
  std::size_t a = 0, b = 0;
  __int128 k = -1;
  while (a < count) {
    const SlotRange first = slot_range(samples[a].ts, start, n, step, window);
    if (first.lo > first.hi) {
      // Before the first window or past the last: only the latter ends the series.
      if (static_cast<__int128>(samples[a].ts) - start > static_cast<__int128>(n) * step) break;
      ++a;
      continue;
    }
    k = std::max(k + 1, first.lo);
    if (k > n) break;
    const __int128 t = start + k * step;
    while (a < count && samples[a].ts < t - window) ++a;
    if (b < a) b = a;
    while (b < count && samples[b].ts <= t) ++b;
    if (a == b) continue;
    TsPartial p = fresh(static_cast<std::int64_t>(t), samples[a]);
    for (std::size_t i = a + 1; i < b; ++i) fold(p, samples[i]);
    states.push_back(p);
  }
  return states;
}

std::vector<TsPartial> windows_any_order(const std::vector<kvoril_tsdb::Sample>& samples,
                                         std::int64_t start, __int128 n, std::int64_t step,
                                         std::int64_t window) {
  // Only windows that receive a sample take memory, whatever the number of evaluation times.
  std::map<__int128, TsPartial> slots;
  for (const auto& s : samples) {
    const SlotRange range = slot_range(s.ts, start, n, step, window);
    for (__int128 k = range.lo; k <= range.hi; ++k) {
      auto it = slots.find(k);
      if (it == slots.end()) {
        slots.emplace(k, fresh_slot(start, step, k, s));
      } else {
        fold(it->second, s);
      }
    }
  }
  std::vector<TsPartial> states;
  states.reserve(slots.size());
  for (auto& [k, p] : slots) states.push_back(p);
  return states;
}

}  // namespace

PartialResult ts_windowed_partialize(const std::vector<SeriesSamples>& series, std::int64_t start,
                                     std::int64_t end, std::int64_t step, std::int64_t window) {
  PartialResult out;
  if (end < start || step <= 0 || window < 0) return out;
  const __int128 n = (static_cast<__int128>(end) - start) / step;
  for (const auto& [labels, samples] : series) {
    const bool in_order = std::is_sorted(samples.begin(), samples.end(),
                                         [](const auto& a, const auto& b) { return a.ts < b.ts; });
    std::vector<TsPartial> states = in_order ? windows_in_order(samples, start, n, step, window)
                                             : windows_any_order(samples, start, n, step, window);
    if (!states.empty()) out.emplace_back(labels, std::move(states));
  }
  return out;
}

}  // namespace kvoril_engine::ts_query
