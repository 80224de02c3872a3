// Rollup reads for partial-aggregate plans.

#include "kvoril_engine/ts_query/ts_rollup_read.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/text.h"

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

constexpr std::string_view kField = "__field__";

// The value of the first `__field__` label, or nothing.
const std::string* field_of(const TsLabels& labels) {
  for (const auto& [name, value] : labels) {
    if (name == kField) return &value;
  }
  return nullptr;
}

// Label lists compared as they are without any `__field__` label.
bool base_less(const TsLabels& a, const TsLabels& b) {
  auto x = a.begin();
  auto y = b.begin();
  for (;;) {
    while (x != a.end() && x->first == kField) ++x;
    while (y != b.end() && y->first == kField) ++y;
    if (x == a.end() || y == b.end()) return x == a.end() && y != b.end();
    if (*x != *y) return *x < *y;
    ++x;
    ++y;
  }
}

// A stable sort, in few steps when `v` is made of a few ascending runs, as a selection of six
// stat series in label order mostly is: the runs are merged pairwise.
template <class Less>
void sort_runs(std::vector<std::size_t>& v, const Less& less) {
  std::vector<std::size_t> bounds = {0};
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (less(v[i], v[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(v.size());
  while (bounds.size() > 2) {
    std::vector<std::size_t> next = {0};
    for (std::size_t k = 0; k + 2 < bounds.size(); k += 2) {
      std::inplace_merge(v.begin() + bounds[k], v.begin() + bounds[k + 1],
                         v.begin() + bounds[k + 2], less);
      next.push_back(bounds[k + 2]);
    }
    if (bounds.size() % 2 == 0) next.push_back(bounds.back());
    bounds = std::move(next);
  }
}

// A pattern that matches exactly the six rollup series names of `field`.
std::string stat_names_pattern(std::string_view field) {
  std::string out;
  for (char c : field) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || static_cast<unsigned char>(c) >= 0x80;
    if (c == '\0') {
      out += "\\x00";
      continue;
    }
    if (!word) out += '\\';
    out += c;
  }
  out += "_(?:count|sum|min|max|first|last)";
  return out;
}

// The rollup series of one field: one selection of all six stats, so each source series' six
// series come out of one pass over the rollup's blocks. A field name the pattern cannot carry
// is read stat by stat.
std::expected<std::vector<exec::TsSeries>, EngineError> read_stat_series(
    Cluster& cluster, const catalog::RollupDef& rollup, const std::string& field,
    const std::vector<LabelMatcher>& matchers, std::int64_t start, std::int64_t end) {
  TsQueryArgs args;
  args.matchers = matchers;
  args.lower = start;
  args.upper = end;
  if (base::is_valid_utf8(field)) {
    args.matchers.push_back(
        LabelMatcher{std::string(kField), LabelMatcher::Op::Re, stat_names_pattern(field)});
    return cluster.ts_query(rollup.name, args);
  }
  std::vector<exec::TsSeries> all;
  args.matchers.emplace_back();
  for (std::string_view stat : kStats) {
    args.matchers.back() =
        LabelMatcher{std::string(kField), LabelMatcher::Op::Eq, field + "_" + std::string(stat)};
    auto series = cluster.ts_query(rollup.name, args);
    if (!series) return std::unexpected(std::move(series.error()));
    for (auto& s : *series) all.push_back(std::move(s));
  }
  return all;
}

// The partial states held by one rollup over the whole rollup buckets of [start, end].
std::expected<std::vector<TsPartialSeries>, EngineError> rollup_partials(
    Cluster& cluster, const catalog::RollupDef& rollup, const std::vector<std::string>& fields,
    std::int64_t bucket_ms, const std::vector<LabelMatcher>& matchers, std::int64_t start,
    std::int64_t end) {
  std::vector<TsPartialSeries> out;
  for (const auto& field : fields) {
    auto got = read_stat_series(cluster, rollup, field, matchers, start, end);
    if (!got) return std::unexpected(std::move(got.error()));
    const std::vector<exec::TsSeries>& series = *got;

    // Each series' stat, and the series grouped by their labels without `__field__`, in
    // ascending order of those; within a group the series keep the order they came in, so
    // where two give one stat at one time the later one wins.
    struct Member {
      std::size_t stat;
      const std::vector<std::pair<std::int64_t, double>>* samples;
      std::size_t at = 0;
    };
    std::vector<std::size_t> order;
    std::vector<std::size_t> stat_of(series.size());
    order.reserve(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
      const std::string* name = field_of(series[i].labels);
      if (name == nullptr || name->size() <= field.size() + 1 ||
          name->compare(0, field.size(), field) != 0 || (*name)[field.size()] != '_')
        continue;
      const std::string_view stat = std::string_view(*name).substr(field.size() + 1);
      const auto slot = std::find(kStats.begin(), kStats.end(), stat);
      if (slot == kStats.end()) continue;
      stat_of[i] = static_cast<std::size_t>(slot - kStats.begin());
      order.push_back(i);
    }
    sort_runs(order, [&](std::size_t x, std::size_t y) {
      return base_less(series[x].labels, series[y].labels);
    });

    std::vector<Member> members;
    for (std::size_t g = 0; g < order.size();) {
      const TsLabels& first = series[order[g]].labels;
      members.clear();
      std::size_t next = g;
      for (; next < order.size() && !base_less(first, series[order[next]].labels); ++next)
        members.push_back(Member{stat_of[order[next]], &series[order[next]].samples});
      g = next;

      // The group's records in time order: at each time, the stats whose series have a sample.
      std::vector<TsPartial> states;
      std::size_t most = 0;
      for (const Member& m : members) most = std::max(most, m.samples->size());
      states.reserve(most);
      for (;;) {
        std::int64_t t = kMaxTs;
        bool any = false;
        for (const Member& m : members) {
          if (m.at < m.samples->size()) {
            t = std::min(t, (*m.samples)[m.at].first);
            any = true;
          }
        }
        if (!any) break;
        Record rec;
        rec.fill(kNaN);
        for (Member& m : members) {
          if (m.at < m.samples->size() && (*m.samples)[m.at].first == t)
            rec[m.stat] = (*m.samples)[m.at++].second;
        }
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
      TsLabels labels;
      for (const auto& l : first) {
        if (l.first != kField) labels.push_back(l);
      }
      labels.emplace_back(std::string(kField), field);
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
