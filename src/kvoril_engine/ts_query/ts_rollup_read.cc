// Rollup reads for partial-aggregate plans.

#include "kvoril_engine/ts_query/ts_rollup_read.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace kvoril_engine::ts_query {

namespace {

using exec::TsLabels;
using exec::TsQueryArgs;
using exec::TsRollupInfo;

constexpr std::int64_t kMinTs = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
constexpr std::array<std::string_view, 6> kStats = {"count", "sum", "min", "max", "first", "last"};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using I128 = __int128;

I128 floor_to(I128 t, I128 w) {
  I128 q = t / w;
  if (t % w != 0 && t < 0) --q;
  return q * w;
}

I128 ceil_to(I128 t, I128 w) {
  I128 q = t / w;
  if (t % w != 0 && t > 0) ++q;
  return q * w;
}

std::int64_t clamp64(I128 v) {
  if (v < kMinTs) return kMinTs;
  if (v > kMaxTs) return kMaxTs;
  return static_cast<std::int64_t>(v);
}

std::uint64_t to_count(double c) {
  if (!(c > 0)) return 0;
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

// The coarsest rollup usable for the statement's bucket; the later one among equal widths.
const catalog::RollupDef* choose_rollup(const TsRollupInfo& info, std::int64_t bucket_ms) {
  const catalog::RollupDef* best = nullptr;
  for (const auto& r : info.rollups) {
    if (r.bucket_ms <= 0) continue;
    if (bucket_ms > 0 && bucket_ms % r.bucket_ms != 0) continue;
    if (best == nullptr || r.bucket_ms >= best->bucket_ms) best = &r;
  }
  return best;
}

// Where the rollups stop answering and raw partial states take over; a multiple of w.
std::optional<I128> rollup_boundary(const TsRollupInfo& info, std::int64_t w) {
  std::optional<I128> b;
  if (info.retention_cutoff) b = ceil_to(*info.retention_cutoff, w);
  if (info.rolled_through) {
    const I128 r = floor_to(*info.rolled_through, w);
    b = b ? std::max(*b, r) : r;
  }
  return b;
}

// count, sum, min, max, first, last of one rollup bucket; NaN where a stat has no sample.
using Record = std::array<double, 6>;

void merge_min(double& into, double v) {
  if (std::isnan(into) || v < into) into = v;
}
void merge_max(double& into, double v) {
  if (std::isnan(into) || v > into) into = v;
}

// The partial states held by one rollup over the whole rollup buckets of [start, end].
std::expected<std::vector<TsPartialSeries>, EngineError> rollup_partials(
    Cluster& cluster, const catalog::RollupDef& rollup, const std::vector<std::string>& fields,
    std::int64_t bucket_ms, const std::vector<LabelMatcher>& matchers, std::int64_t start,
    std::int64_t end) {
  std::vector<TsPartialSeries> out;
  for (const auto& field : fields) {
    std::map<TsLabels, std::map<std::int64_t, Record>> records;
    for (std::size_t slot = 0; slot < kStats.size(); ++slot) {
      TsQueryArgs args;
      args.matchers = matchers;
      args.matchers.push_back(
          LabelMatcher{"__field__", LabelMatcher::Op::Eq, field + "_" + std::string(kStats[slot])});
      args.lower = start;
      args.upper = end;
      auto series = cluster.ts_query(rollup.name, args);
      if (!series) return std::unexpected(std::move(series.error()));
      for (auto& s : *series) {
        TsLabels base;
        for (auto& l : s.labels) {
          if (l.first != "__field__") base.push_back(std::move(l));
        }
        auto& by_time = records[std::move(base)];
        for (const auto& [t, v] : s.samples) {
          auto [it, fresh] = by_time.try_emplace(t);
          if (fresh) it->second.fill(kNaN);
          it->second[slot] = v;
        }
      }
    }
    for (const auto& [base, by_time] : records) {
      std::vector<TsPartial> states;
      for (const auto& [t, rec] : by_time) {
        const double count = rec[0];
        if (!std::isfinite(count) || count < 1) continue;
        const std::int64_t bucket = bucket_ms > 0 ? clamp64(floor_to(t, bucket_ms)) : 0;
        if (!states.empty() && states.back().bucket == bucket) {
          TsPartial& p = states.back();
          const std::uint64_t add = to_count(count);
          p.count = add > std::numeric_limits<std::uint64_t>::max() - p.count
                        ? std::numeric_limits<std::uint64_t>::max()
                        : p.count + add;
          p.sum += rec[1];
          merge_min(p.min, rec[2]);
          merge_max(p.max, rec[3]);
          p.last_ts = t;
          p.last = rec[5];
        } else {
          states.push_back(
              TsPartial{bucket, to_count(count), rec[1], rec[2], rec[3], t, rec[4], t, rec[5], 0});
        }
      }
      if (states.empty()) continue;
      TsLabels labels = base;
      labels.emplace_back("__field__", field);
      std::stable_sort(labels.begin(), labels.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out.emplace_back(std::move(labels), std::move(states));
    }
  }
  return out;
}

}  // namespace

std::expected<RollupRead, EngineError> read_rollups(Cluster& cluster, std::string_view table,
                                                    const std::vector<std::string>& fields,
                                                    std::int64_t bucket_ms, bool uses_counter,
                                                    const std::vector<LabelMatcher>& matchers,
                                                    std::int64_t lo, std::int64_t hi) {
  RollupRead out;
  if (lo > hi) return out;
  const auto all_raw = [&] {
    out.raw.push_back({lo, hi});
    return std::move(out);
  };
  // Rollups hold no counter increase, so RATE, INCREASE and DELTA always read raw samples.
  if (uses_counter || fields.empty()) return all_raw();

  auto info = cluster.ts_rollup_info(table);
  if (!info) return std::unexpected(std::move(info.error()));
  const catalog::RollupDef* rollup = choose_rollup(*info, bucket_ms);
  if (rollup == nullptr) return all_raw();
  const std::int64_t rb = rollup->bucket_ms;
  const std::int64_t w = bucket_ms > 0 ? bucket_ms : rb;
  const auto boundary = rollup_boundary(*info, w);
  if (!boundary || lo >= *boundary) return all_raw();

  // Only whole rollup buckets come from the rollup, and none from before it existed; raw partial
  // states cover the rest of [lo, hi], so every sample is counted exactly once.
  I128 start = lo == kMinTs ? I128(kMinTs) : ceil_to(lo, rb);
  if (rollup->from_ms) start = std::max(start, ceil_to(*rollup->from_ms, rb));
  // A rollup may keep less than its source: buckets its own retention may have dropped are read
  // raw, where the source still holds them.
  auto own = cluster.ts_rollup_info(rollup->name);
  if (!own) return std::unexpected(std::move(own.error()));
  if (own->retention_cutoff) start = std::max(start, ceil_to(*own->retention_cutoff, rb));
  I128 end = *boundary - 1;
  if (I128(hi) < end) end = floor_to(I128(hi) + 1, rb) - 1;
  if (end < start) return all_raw();

  auto partials = rollup_partials(cluster, *rollup, fields, bucket_ms, matchers,
                                  static_cast<std::int64_t>(start), static_cast<std::int64_t>(end));
  if (!partials) return std::unexpected(std::move(partials.error()));
  out.partials = std::move(*partials);
  if (I128(lo) < start) out.raw.push_back({lo, static_cast<std::int64_t>(start - 1)});
  if (end < I128(hi)) out.raw.push_back({static_cast<std::int64_t>(end + 1), hi});
  return out;
}

}  // namespace kvoril_engine::ts_query
