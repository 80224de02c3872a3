/*
 * Turns per-member answers into one result without touching a network, a lock or a database. Fetch
 * sizes are worked out before the fan-out, with saturating arithmetic so that a huge limit stays
 * huge. Hits then gather in maps that keep one entry per key, and ranked() turns such a map into
 * an ordered list. Aggregation runs as a chain whose steps share one column layout:
 * shard_request() rewrites the metrics, merge_agg_shards() folds rows by position, and
 * rebuild_averages() folds the layout back to what was asked.
 */
#include "kvoril_cluster/search/search_merge.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <string_view>

namespace kvoril_cluster::search {
namespace {

using kvoril_fts::AggMetricFunc;
using kvoril_types::value::Value;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Dividing first detects overflow without computing the product; the zero test must come first
// because it guards that division.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The sum wins for small n and the product from 6 on: 5 gives max(20, 21) = 21, 6 gives max(24,
// 22) = 24.
std::uint64_t filtered_base(std::uint64_t n) { return std::max(sat_mul(n, 4), sat_add(n, 16)); }

// Int, Float or Timestamp as a 64-bit float.
std::optional<double> as_numeric(const Value& v) {
  if (auto i = v.get_int()) return static_cast<double>(*i);
  if (auto f = v.get_float()) return *f;
  if (auto t = v.get_timestamp()) return static_cast<double>(*t);
  return std::nullopt;
}

// A Null stored value counts as "nothing yet" and gives way to the incoming one; a pair that
// cannot be added, such as a text or an incoming Null, leaves the stored value as it is.
Value add_values(const Value& stored, const Value& incoming) {
  if (stored.is_null()) return incoming;
  const auto si = stored.get_int(), ii = incoming.get_int();
  if (si && ii) {
    // Adding as unsigned makes an overflow wrap, where signed addition would be undefined
    // behaviour.
    return Value::from_int(static_cast<std::int64_t>(static_cast<std::uint64_t>(*si) +
                                                     static_cast<std::uint64_t>(*ii)));
  }
  const bool s_num = si || stored.get_float(), i_num = ii || incoming.get_float();
  if (s_num && i_num && (stored.get_float() || incoming.get_float())) {
    const double a = si ? static_cast<double>(*si) : *stored.get_float();
    const double b = ii ? static_cast<double>(*ii) : *incoming.get_float();
    return Value::from_float(a + b);
  }
  return stored;
}

// The incoming value when `better` says it beats the stored numeric one, or the stored one is
// not numeric at all.
template <class Better>
Value pick(const Value& stored, const Value& incoming, Better better) {
  // Doubles serve for the comparison alone; the original Value is returned, so the winner keeps
  // its type. A tie or a non-numeric incoming value leaves the stored one.
  const auto s = as_numeric(stored);
  if (!s) return incoming;
  const auto i = as_numeric(incoming);
  if (!i || !better(*i, *s)) return stored;
  return incoming;
}

void merge_metric(AggMetricFunc func, Value& stored, const Value& incoming) {
  switch (func) {
    case AggMetricFunc::kCount:
    case AggMetricFunc::kValueCount:
    case AggMetricFunc::kSum:
      stored = add_values(stored, incoming);
      return;
    case AggMetricFunc::kMin:
      stored = pick(stored, incoming, [](double i, double s) { return i < s; });
      return;
    case AggMetricFunc::kMax:
      stored = pick(stored, incoming, [](double i, double s) { return i > s; });
      return;
    default:
      return;  // distinct counts and averages never reach a merge
  }
}

}  // namespace

std::size_t BytesHash::operator()(const Bytes& b) const noexcept {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::optional<std::uint64_t> search_fetch_size(std::optional<std::uint64_t> limit, bool filtered) {
  if (!limit) return std::nullopt;
  // The filtered branch needs no lower bound of its own, since it already gives 16 for a limit of
  // 0.
  return filtered ? filtered_base(*limit) : std::max<std::uint64_t>(*limit, 1);
}

VectorSizes vector_sizes(std::uint64_t k, bool filtered, bool rescore) {
  const std::uint64_t base = filtered ? filtered_base(k) : std::max<std::uint64_t>(k, 1);
  const std::uint64_t factor = rescore ? 4 : 1;
  // `keep` scales the plain k, not the widened base: k = 10 filtered and re-scored fetches 40 * 4
  // = 160 but keeps 10 * 4 = 40, and k = 0 fetches 1 but keeps 0.
  return {sat_mul(base, factor), sat_mul(k, factor)};
}

void keep_best_score(CandidateMap& map, Bytes key, float score) {
  auto [it, inserted] = map.try_emplace(std::move(key), score);
  if (!inserted && score > it->second) it->second = score;
}

void keep_least_distance(CandidateMap& map, Bytes key, float distance) {
  auto [it, inserted] = map.try_emplace(std::move(key), distance);
  if (!inserted && distance < it->second) it->second = distance;
}

std::uint32_t float_order_key(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  // Negative floats grow in magnitude as their bits grow, so flipping them all reverses their
  // order and clears the top bit; the others get the top bit set and land above. So -1.0f
  // (0xBF800000) becomes 0x407FFFFF and +0.0f becomes 0x80000000.
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

void keep_newest_match(MatchStamps& map, const Bytes& key, std::optional<Hlc> stamp) {
  auto [at, fresh] = map.try_emplace(key, stamp);
  // A stored none is final: later stamps cannot bring the key back to a known version.
  if (fresh || !at->second) return;
  if (!stamp || *at->second < *stamp) at->second = stamp;
}

bool read_past_matches(const MatchStamps& map, const Bytes& key, Hlc read) {
  const auto at = map.find(key);
  // An unknown key and a key with a none stamp both answer false, as does a stamp equal to `read`.
  return at != map.end() && at->second && *at->second < read;
}

std::vector<std::pair<Bytes, float>> ranked(CandidateMap map, bool descending) {
  std::vector<std::pair<Bytes, float>> out(std::make_move_iterator(map.begin()),
                                           std::make_move_iterator(map.end()));
  // Integer keys give a valid ordering even with NaN present, which comparing raw floats would
  // not. Equal floats stay in the map's unspecified iteration order.
  std::ranges::stable_sort(out, [descending](const auto& a, const auto& b) {
    const auto ka = float_order_key(a.second), kb = float_order_key(b.second);
    return descending ? ka > kb : ka < kb;
  });
  return out;
}

bool sorted_row_before(const kvoril_types::value::Document& a,
                       const kvoril_types::value::Document& b, const kvoril_fts::SortSpec& sort) {
  const Value* va = a.get_path(sort.column);
  const Value* vb = b.get_path(sort.column);
  if (va == nullptr || vb == nullptr) {
    // Inside this branch the pointers can be equal only when both are null, and two such rows tie.
    if (va == vb) return false;
    // The row without the value leads ascending and trails descending.
    return (va == nullptr) != sort.descending;
  }
  const auto ka = va->encode_key(), kb = vb->encode_key();
  // Descending swaps the operands rather than negating the result, so equal keys still answer
  // false, as a sort's comparator must.
  return sort.descending ? kb < ka : ka < kb;
}

// Two shards reporting 2 distinct values each may hold 2, 3 or 4 together, and the partial counts
// cannot tell which.
bool has_distinct_count(const kvoril_fts::AggRequest& request) {
  return std::ranges::any_of(request.metrics, [](const kvoril_fts::AggMetric& m) {
    return m.func == AggMetricFunc::kCountDistinct || m.func == AggMetricFunc::kApproxCountDistinct;
  });
}

kvoril_fts::AggRequest shard_request(const kvoril_fts::AggRequest& request) {
  kvoril_fts::AggRequest out;
  out.group_by = request.group_by;
  for (const auto& m : request.metrics) {
    if (m.func == AggMetricFunc::kAvg) {
      // Later steps find these two by position, so the pair must stay adjacent and in this order.
      out.metrics.push_back({AggMetricFunc::kSum, m.column});
      out.metrics.push_back({AggMetricFunc::kValueCount, m.column});
    } else {
      out.metrics.push_back(m);
    }
  }
  return out;
}

// `metrics` must be the list the shards ran, averages already split, because values[i] is merged
// by metrics[i].
AggRows merge_agg_shards(const std::vector<kvoril_fts::AggMetric>& metrics,
                         const std::vector<AggRows>& shards) {
  std::map<Bytes, kvoril_fts::AggRow> merged;
  for (const AggRows& shard : shards) {
    for (const kvoril_fts::AggRow& row : shard) {
      // The first row of a group is copied in whole; later ones are folded into that copy.
      auto [it, inserted] = merged.try_emplace(row.key.encode_key(), row);
      if (inserted) continue;
      kvoril_fts::AggRow& into = it->second;
      into.count += row.count;  // wraps, as unsigned counts do
      // The shortest of the three lengths bounds the loop, so a row of another width is not read
      // past its end.
      const std::size_t n = std::min({metrics.size(), into.values.size(), row.values.size()});
      for (std::size_t i = 0; i < n; ++i)
        merge_metric(metrics[i].func, into.values[i], row.values[i]);
    }
  }
  AggRows out;
  out.reserve(merged.size());
  for (auto& [key, row] : merged) out.push_back(std::move(row));
  return out;
}

void rebuild_averages(const std::vector<AggMetricFunc>& funcs, AggRows& rows) {
  for (kvoril_fts::AggRow& row : rows) {
    std::vector<Value> values;
    values.reserve(funcs.size());
    std::size_t at = 0;
    // The cursor is shared by all metrics of a row: an average moves it by two, any other metric
    // by one. Past the end it yields Null.
    auto next = [&]() -> Value {
      return at < row.values.size() ? row.values[at++] : Value::null();
    };
    for (AggMetricFunc func : funcs) {
      if (func != AggMetricFunc::kAvg) {
        values.push_back(next());
        continue;
      }
      // Two separate statements fix the reading order, sum before count; as arguments of one call
      // their order would be unspecified.
      const Value sum = next();
      const Value count = next();
      // A count that is not an Int is taken as 0, which leads to a Null average below.
      const std::int64_t n = count.get_int() ? *count.get_int() : 0;
      std::optional<double> total;
      if (auto i = sum.get_int()) total = static_cast<double>(*i);
      if (auto f = sum.get_float()) total = *f;
      // With no numeric sum or no counted values the average is Null, which also keeps zero out of
      // the division.
      values.push_back(!total || n < 1 ? Value::null()
                                       : Value::from_float(*total / static_cast<double>(n)));
    }
    // Replaced only after the loop, since next() still reads the old values until then.
    row.values = std::move(values);
  }
}

}  // namespace kvoril_cluster::search
