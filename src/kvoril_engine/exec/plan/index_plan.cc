/*
 * Turns the column constraints of a filter into a key range of one secondary index, and answers
 * some counts from index keys without reading rows. plan_index and covering_count walk the catalog
 * alike: they pass over indexes of other tables, building ones and global ones, gather equalities
 * on the leading columns into a key prefix, then add at most one range on the next column. A
 * planned range may hold more entries than the filter accepts, while a count has to be exact. The
 * counting functions therefore probe first for entries whose kind the keys cannot judge, and leave
 * an index that has them. The catalog and the index engines are read from the Database passed in;
 * nothing is cached between calls.
 */
#include "kvoril_engine/exec/plan/index_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/row_keys.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_storage::engine::ByteView;

// The view points into the caller's bytes, so the optional passed in has to outlive the scan or
// count that uses the result. None stays none, which the engine calls take as an open end.
std::optional<ByteView> opt_view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return ByteView(b->data(), b->size());
}

// Equal bounds count as inverted too: the upper key is exclusive, so [k, k) holds nothing. A
// missing bound is open and cannot invert the range.
bool inverted(const std::optional<Bytes>& lo, const std::optional<Bytes>& hi) {
  return lo && hi && !(*lo < *hi);
}

// Whether the filter pins the first "[]" path and the paths before it with equalities; an index
// without such a path passes. A multikey index has one entry per array element, so without an
// equality a range could meet several entries of the same row. For paths (a, b[]), `a = 1 AND b =
// 2` passes and `a = 1 AND b > 2` does not.
bool has_multikey_rule(const std::vector<std::string>& paths, const std::vector<std::string>& names,
                       const ConstraintList& list) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].ends_with("[]")) continue;
    for (std::size_t j = 0; j <= i; ++j) {
      const ColConstraint* cc = find_constraint(list, names[j]);
      if (cc == nullptr || !cc->eq) return false;
    }
    return true;
  }
  return true;
}

// Whether any live key starts with `prefix`.
std::expected<bool, EngineError> has_entries(const kvoril_storage::engine::Engine& engine,
                                             const Bytes& prefix) {
  auto hi = prefix_upper_bound(prefix);
  auto iter = engine.scan_range_iter(ByteView(prefix.data(), prefix.size()), opt_view(hi));
  // One step of the iterator is enough: no item means the range is empty, an item holding an error
  // is a failed read, and anything else proves that an entry exists.
  auto item = iter.next();
  if (!item) return false;
  if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
  return true;
}

// The byte that opens an encoded element of these kinds. The values have to agree with the key
// encoding, or the probes built from them would look at the wrong part of the index and miss the
// entries they are meant to find.
constexpr std::uint8_t kTimestampTag = 0x08, kArrayTag = 0x09;

// Takes the prefix by value, so a caller can derive several probes from one unchanged prefix.
Bytes with_tag(Bytes prefix, std::uint8_t tag) {
  prefix.push_back(tag);
  return prefix;
}

// Whether entries outside the literals' own kind could match the constraints: arrays match an
// equality by containment, and instants compare with texts.
std::expected<bool, EngineError> cross_kind_matches(const kvoril_storage::engine::Engine& engine,
                                                    const std::vector<Value>& prefix,
                                                    const ColConstraint* range) {
  // Step i keeps the first i equality values and asks what else is stored in the position after
  // them. The last step, i == prefix.size(), looks at the range column, or ends the loop when
  // there is no range.
  for (std::size_t i = 0; i <= prefix.size(); ++i) {
    // For a range, the lower literal stands for the kind, and the upper one is used when there is
    // no lower. Callers pass a range that has at least one of them, since the upper is
    // dereferenced unchecked.
    const Value* lit = i < prefix.size()  ? &prefix[i]
                       : range == nullptr ? nullptr
                       : range->lower     ? &*range->lower
                                          : &*range->upper;
    if (lit == nullptr) break;
    const Bytes at = index_prefix_n(prefix, i);
    Bytes probe = at;
    // Containment applies to equalities, so the array probe is left out for the range column. The
    // tag is popped again because the timestamp probe starts from the same prefix.
    if (i < prefix.size()) {
      probe.push_back(kArrayTag);
      if (KV_TRY(has_entries(engine, probe))) return true;
      probe.pop_back();
    }
    // Instants compare with texts, so stored timestamps matter when the literal is a string and
    // are not looked for otherwise.
    if (lit->get_string() != nullptr) {
      probe.push_back(kTimestampTag);
      if (KV_TRY(has_entries(engine, probe))) return true;
    }
  }
  return false;
}

// The first key of the entries whose element after the first `n` values is of `v`'s kind, and
// the first key past them.
Bytes kind_start(const std::vector<Value>& prefix, std::size_t n, const Value& v) {
  // The numeric value of Value::type() serves as the tag byte here, so the enum and the key
  // encoding have to stay in step.
  Bytes key = index_prefix_n(prefix, n);
  key.push_back(static_cast<std::uint8_t>(v.type()));
  return key;
}

// Exclusive end of the kind's entries. Together with kind_start it encloses the values of one kind
// under the given prefix.
std::optional<Bytes> kind_end(const std::vector<Value>& prefix, std::size_t n, const Value& v) {
  return prefix_upper_bound(kind_start(prefix, n, v));
}

// An index that could serve the query. The score is the number of leading columns pinned by
// equality, then 1 if the next column has a range; pairs compare in that order, so (2, 0) beats
// (1, 1).
struct Candidate {
  IndexPlan plan;
  std::pair<std::size_t, int> score;
};

// Converting a double that does not fit an integer is undefined in C++, so out-of-range input is
// clamped first and NaN becomes 0.
std::int64_t sat_i64(double x) {
  if (std::isnan(x)) return 0;
  // The literal rounds to 2^63 as a double, which is already one past the largest int64; hence >=
  // and not >.
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

__int128 sat_i128(double x) {
  // All bits set, shifted right once as unsigned, gives 2^127 - 1, the largest signed 128-bit
  // value. The smallest is then -kMax - 1.
  constexpr __int128 kMax = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
  if (std::isnan(x)) return 0;
  if (x >= 9e37) return kMax;
  if (x <= -9e37) return -kMax - 1;
  return static_cast<__int128>(x);
}

}  // namespace

// Encodes a numeric range in the kind the column stores, after the equality values in `prefix`.
// The lower bound is rounded down and the upper one up, so the keys may take in entries just
// outside the exact range: for ints, 1.5 to 2.2 reads 1 to 3. When has_lower or has_upper is
// false, the matching number is ignored and the kind's own extreme takes its place, which keeps
// the range within one kind.
std::pair<Bytes, std::optional<Bytes>> numeric_bounds_of(double lower, double upper,
                                                         NumericKind kind, bool has_lower,
                                                         bool has_upper,
                                                         const std::vector<Value>& prefix) {
  Value lo, hi;
  switch (kind) {
    case NumericKind::kInt:
    case NumericKind::kTimestamp: {
      const std::int64_t a =
          has_lower ? sat_i64(std::floor(lower)) : std::numeric_limits<std::int64_t>::min();
      const std::int64_t b =
          has_upper ? sat_i64(std::ceil(upper)) : std::numeric_limits<std::int64_t>::max();
      lo = kind == NumericKind::kInt ? Value::from_int(a) : Value::from_timestamp(a);
      hi = kind == NumericKind::kInt ? Value::from_int(b) : Value::from_timestamp(b);
      break;
    }
    case NumericKind::kFloat:
      lo = Value::from_float(has_lower ? lower : -INFINITY);
      hi = Value::from_float(has_upper ? upper : INFINITY);
      break;
    case NumericKind::kDecimal: {
      constexpr __int128 kMax = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
      lo = Value::from_decimal(has_lower ? sat_i128(std::floor(lower)) : -kMax - 1, 0);
      hi = Value::from_decimal(has_upper ? sat_i128(std::ceil(upper)) : kMax, 0);
      break;
    }
  }
  // The upper key lies past the entries that share the upper value, whatever follows it in the
  // key, so that value is included.
  const std::size_t n = prefix.size();
  return {index_prefix_n(push(prefix, n, lo), n + 1),
          index_upper_bound_n(push(prefix, n, hi), n + 1)};
}

// Picks one index for the filter, or none. Candidates go into two pools, those that serve the
// requested order and the others, and the best score of each pool meets at the end. The range
// ignores whether a bound is strict: `c > 2` also reads the entries with c = 2, so callers have to
// apply the filter to the rows they fetch.
std::optional<IndexPlan> plan_index(const Database& db, std::string_view table, const Expr* filter,
                                    const std::optional<OrderPreference>& order, bool has_limit) {
  const ConstraintList list = column_constraints(filter);
  std::optional<Candidate> ordered, other;
  for (const auto& [name, def] : db.catalog().indexes) {
    // A building index may still lack entries, so reading it could lose rows.
    if (def.table != table || def.building || def.global) continue;
    const std::vector<std::string> names = index_key_names(def.paths);
    if (!has_multikey_rule(def.paths, names, list)) continue;
    std::vector<Value> prefix;
    std::size_t p = 0;
    bool answerable = true;
    for (; p < names.size(); ++p) {
      const ColConstraint* cc = find_constraint(list, names[p]);
      if (cc == nullptr || !cc->eq) break;
      if (def.paths[p].ends_with("[]")) {
        // An equality with an array is looked up through one of its elements: [NULL, 3, 4] gives
        // the probes 3 and 4, and 3 goes into the prefix. The row found still has to be compared
        // with the whole array.
        std::vector<Value> probes = multikey_probe_values(*cc->eq);
        if (probes.empty()) answerable = false;
        prefix.push_back(probes.empty() ? *cc->eq : probes[0]);
      } else {
        prefix.push_back(*cc->eq);
      }
    }
    // No element can be looked up, for example with an empty array, so an index read would miss
    // matching rows; another index or another access path has to answer.
    if (!answerable) continue;
    const ColConstraint* range = nullptr;
    if (p < names.size()) {
      const ColConstraint* cc = find_constraint(list, names[p]);
      if (cc != nullptr && (cc->lower || cc->upper)) range = cc;
    }
    IndexPlan plan;
    plan.index_name = name;
    if (order) {
      // Columns pinned by equality hold one value throughout the range, so ordering by one of them
      // is met trivially. The first column after them is the one by which the range is sorted.
      // With an index on (a, b) and a = 1, both ORDER BY a and ORDER BY b are served.
      for (std::size_t i = 0; i <= p && i < names.size(); ++i) {
        if (names[i] == order->column) plan.serves_order = true;
      }
      // Direction matters just for the column after the pinned ones; a pinned column reads the
      // same both ways.
      plan.descending = order->descending && p < names.size() && names[p] == order->column;
    }
    // With no equality, no range and no useful order, the plan would read the whole index for
    // nothing.
    if (p == 0 && range == nullptr && !plan.serves_order) continue;
    if (range == nullptr) {
      if (p >= 1) {
        plan.lower_key = index_prefix_n(prefix, p);
        plan.upper_key = index_upper_bound_n(prefix, p);
      }
    } else {
      // A side without its own bound falls back to the edge of the equality prefix, or stays open
      // when there is no prefix. For a = 1 AND b > 5 the range runs from (1, 5) to the end of the
      // entries with a = 1.
      plan.lower_key = range->lower
                           ? std::optional(index_prefix_n(push(prefix, p, *range->lower), p + 1))
                       : p >= 1 ? std::optional(index_prefix_n(prefix, p))
                                : std::nullopt;
      plan.upper_key = range->upper ? index_upper_bound_n(push(prefix, p, *range->upper), p + 1)
                       : p >= 1     ? index_upper_bound_n(prefix, p)
                                    : std::nullopt;
    }
    // Contradictory bounds such as c > 5 AND c < 3 drop this index; they do not produce an empty
    // plan.
    if (inverted(plan.lower_key, plan.upper_key)) continue;
    std::size_t pinned = 0;
    while (pinned < names.size()) {
      const ColConstraint* cc = find_constraint(list, names[pinned]);
      if (cc == nullptr || !cc->eq) break;
      ++pinned;
    }
    int bound = 0;
    if (pinned < names.size()) {
      const ColConstraint* cc = find_constraint(list, names[pinned]);
      bound = cc != nullptr && (cc->lower || cc->upper) ? 1 : 0;
    }
    Candidate cand{std::move(plan), {pinned, bound}};
    auto& pool = cand.plan.serves_order ? ordered : other;
    // The comparison is strict, so on equal scores the index met first in the catalog is kept.
    if (!pool || cand.score > pool->score) pool = std::move(cand);
  }
  if (!ordered && !other) return std::nullopt;
  if (!other) return ordered->plan;
  if (!ordered) return other->plan;
  // An ordered index that is at least as selective wins outright, since it also spares the sort.
  if (ordered->score >= other->score) return ordered->plan;
  // Without a limit the matching rows are needed anyway, so the narrower range is preferred even
  // though it has to be sorted.
  if (!order || !has_limit) return other->plan;
  auto engine = db.index_engines().find(other->plan.index_name);
  if (engine == db.index_engines().end()) return ordered->plan;
  // With a limit, an ordered read can stop early, so the selective index has to prove that its
  // range is small. Counting is capped, which bounds the cost of planning. Exactly 256 keys still
  // favour the selective index and 257 do not; a failed count falls back to the ordered plan and
  // is not reported as an error.
  auto n = engine->second->count_range_at_most(
      opt_view(other->plan.lower_key), opt_view(other->plan.upper_key), kSelectiveIndexKeys);
  if (!n || *n > kSelectiveIndexKeys) return ordered->plan;
  return other->plan;
}

// With no order preference the ordered pool stays empty, so the score alone decides and no keys
// are counted.
std::optional<IndexPlan> plan_index_scan(const Database& db, std::string_view table,
                                         const Expr* filter) {
  return plan_index(db, table, filter, std::nullopt, false);
}

std::vector<Value> multikey_probe_values(const Value& eq) {
  const auto* arr = eq.get_array();
  if (arr == nullptr) return {eq};
  std::vector<Value> out;
  for (const Value& e : *arr) {
    if (e.is_null()) continue;
    // Duplicates are judged by total_cmp. First occurrences keep their order, so the first probe
    // is the first non-NULL element of the array.
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const Value& v) { return v.total_cmp(e) == 0; });
    if (!seen) out.push_back(e);
  }
  return out;
}

// An unknown name gives false, so a caller has to detect a missing index by itself, as
// index_scan_keys does.
bool building_index(const Database& db, std::string_view name) {
  const std::string key(name);
  if (auto it = db.catalog().indexes.find(key); it != db.catalog().indexes.end()) {
    return it->second.building;
  }
  if (auto it = db.catalog().geo_indexes.find(key); it != db.catalog().geo_indexes.end()) {
    return it->second.building;
  }
  return false;
}

bool index_upkeep_owed(const Database& db, std::string_view name) {
  const std::string key(name);
  const std::string* table = nullptr;
  if (auto it = db.catalog().indexes.find(key); it != db.catalog().indexes.end()) {
    table = &it->second.table;
  } else if (auto geo = db.catalog().geo_indexes.find(key); geo != db.catalog().geo_indexes.end()) {
    table = &geo->second.table;
  }
  if (table == nullptr) return false;
  // Pending work is tracked by table, so one entry marks the table's indexes together. A table
  // present with an empty record owes nothing.
  const auto flying = db.maint_in_flight().find(*table);
  return flying != db.maint_in_flight().end() && !flying->second.empty();
}

// Returns the primary keys stored as entry values. They are not made unique: in a multikey index,
// a range that spans several elements of one array yields that row's key several times.
std::expected<std::vector<Bytes>, EngineError> index_scan_keys(const Database& db,
                                                               std::string_view name,
                                                               const std::optional<Bytes>& start,
                                                               const std::optional<Bytes>& end) {
  // Checked before the engine lookup, so a building index is reported as such, with a message that
  // invites a retry, and not as missing.
  if (building_index(db, name)) {
    return std::unexpected(EngineError::unsupported("index '" + std::string(name) +
                                                    "' is still building — retry shortly"));
  }
  auto engine = db.index_engines().find(std::string(name));
  if (engine == db.index_engines().end()) {
    return std::unexpected(EngineError::index_not_found(std::string(name)));
  }
  auto pairs = engine->second->scan_range(opt_view(start), opt_view(end));
  if (!pairs) return std::unexpected(EngineError::storage(std::move(pairs.error())));
  std::vector<Bytes> out;
  out.reserve(pairs->size());
  for (auto& p : *pairs) out.push_back(std::move(p.value));
  return out;
}

// Uses the first index whose keys account for the whole filter. An index that fails a test is
// passed over for the next one, while a storage error ends the search and is returned.
std::expected<std::optional<std::uint64_t>, EngineError> covering_count(const Database& db,
                                                                        std::string_view table,
                                                                        const Expr& filter) {
  using Count = std::optional<std::uint64_t>;
  if (!filter_is_conjunctive(filter)) return Count();
  const ConstraintList list = column_constraints(&filter);
  if (list.empty()) return Count();
  for (const auto& [name, def] : db.catalog().indexes) {
    if (def.table != table || def.building || def.global) continue;
    const std::vector<std::string> names = index_key_names(def.paths);
    if (!has_multikey_rule(def.paths, names, list)) continue;
    // Arrays in a multikey index are matched by containment; the keys cannot count that.
    bool multikey = false;
    for (const auto& path : def.paths) multikey = multikey || path.ends_with("[]");
    if (multikey) continue;
    std::vector<Value> prefix;
    std::size_t p = 0;
    for (; p < names.size(); ++p) {
      const ColConstraint* cc = find_constraint(list, names[p]);
      // An equality combined with a bound on the same column is not used: the prefix would ignore
      // the bound and the count could be too high.
      if (cc == nullptr || !cc->eq || cc->lower || cc->upper) break;
      prefix.push_back(*cc->eq);
    }
    const ColConstraint* range = nullptr;
    if (p < names.size()) {
      const ColConstraint* cc = find_constraint(list, names[p]);
      if (cc != nullptr && !cc->eq && (cc->lower || cc->upper)) range = cc;
    }
    // The equalities and the range used must make up the entire constraint list; a constraint left
    // over would let rows through that the filter rejects. With an index on c alone, `c = 'b' AND
    // d = 'y'` uses 1 of 2 constraints, so this index cannot answer.
    if (p + (range ? 1 : 0) != list.size()) continue;
    std::optional<Bytes> lo, hi;
    if (range != nullptr) {
      if (range->lower) {
        auto pushed = push(prefix, p, *range->lower);
        // Unlike plan_index, strictness matters here. A strict lower bound starts past the entries
        // with that value, and a strict upper bound ends before them. For keys a, b, b, c, d, the
        // filter c > 'a' AND c <= 'c' counts b, b, c, which is 3.
        lo = range->lower_inclusive ? std::optional(index_prefix_n(pushed, p + 1))
                                    : index_upper_bound_n(pushed, p + 1);
      } else {
        // A range open below starts at the first key of its bound's kind: the values of other
        // kinds that sort before it never compare with the bound.
        lo = kind_start(prefix, p, *range->upper);
      }
      if (range->upper) {
        auto pushed = push(prefix, p, *range->upper);
        hi = range->upper_inclusive ? index_upper_bound_n(pushed, p + 1)
                                    : std::optional(index_prefix_n(pushed, p + 1));
      } else {
        // A range open above stops at the end of its literal's kind, since values of later kinds
        // would otherwise be counted.
        hi = kind_end(prefix, p, *range->lower);
      }
    } else {
      lo = index_prefix_n(prefix, p);
      hi = index_upper_bound_n(prefix, p);
    }
    if (inverted(lo, hi)) continue;
    auto engine = db.index_engines().find(name);
    if (engine == db.index_engines().end()) continue;
    // Needs the engine, so it comes after the tests that look at the catalog and the filter alone.
    // One array or, for a text literal, one instant in a probed position is enough to rule this
    // index out.
    if (KV_TRY(cross_kind_matches(*engine->second, prefix, range))) continue;
    auto n = engine->second->count_range(opt_view(lo), opt_view(hi));
    if (!n) return std::unexpected(EngineError::storage(std::move(n.error())));
    return Count(*n);
  }
  return Count();
}

// Adds the NULL entries to those of the value's kind and subtracts the equal ones. For NULL, NULL,
// 'a', 'b', 'b' and the value 'b' that is 2 + (3 - 2) = 3. The column has to lead the index, but
// further columns do no harm, because the counts go by key prefix.
std::expected<std::optional<std::uint64_t>, EngineError> negated_eq_count(const Database& db,
                                                                          std::string_view table,
                                                                          std::string_view column,
                                                                          const Value& value) {
  using Count = std::optional<std::uint64_t>;
  constexpr std::uint8_t kNullTag = 0x00;
  for (const auto& [name, def] : db.catalog().indexes) {
    // The test for empty paths protects the access to the first key name below.
    if (def.table != table || def.building || def.global || def.paths.empty()) continue;
    bool multikey = false;
    for (const auto& path : def.paths) multikey = multikey || path.ends_with("[]");
    if (multikey || index_key_names(def.paths)[0] != column) continue;
    auto engine = db.index_engines().find(name);
    if (engine == db.index_engines().end()) continue;
    const kvoril_storage::engine::Engine& index = *engine->second;
    // An array differs from the value unless it holds it, and an instant may equal a text: the
    // keys of a kind cannot tell either.
    const Bytes top = index_prefix_n({}, 0);
    if (KV_TRY(has_entries(index, with_tag(top, kArrayTag)))) continue;
    if (value.get_string() != nullptr && KV_TRY(has_entries(index, with_tag(top, kTimestampTag)))) {
      continue;
    }
    auto count_prefix = [&](const Bytes& lo) -> std::expected<std::uint64_t, EngineError> {
      const auto hi = prefix_upper_bound(lo);
      auto n = index.count_range(ByteView(lo.data(), lo.size()), opt_view(hi));
      if (!n) return std::unexpected(EngineError::storage(std::move(n.error())));
      return *n;
    };
    // NULL or missing, plus the other values of the literal's kind.
    const std::uint64_t nulls = KV_TRY(count_prefix(with_tag(top, kNullTag)));
    const std::uint64_t kind =
        KV_TRY(count_prefix(with_tag(top, static_cast<std::uint8_t>(value.type()))));
    const std::uint64_t equal = KV_TRY(count_prefix(index_prefix_n({value}, 1)));
    // The two counts are separate reads of the index, so the difference is held at 0 to keep the
    // unsigned subtraction from wrapping around.
    return Count(nulls + (kind > equal ? kind - equal : 0));
  }
  return Count();
}

// Range of the entries whose key starts with a two-byte big-endian length followed by the encoded
// first `n` values. Because the length comes first, prefixes of different lengths sort into
// separate groups and a probe does not run into a longer one.
std::pair<Bytes, std::optional<Bytes>> gidx_probe_bounds(const std::vector<Value>& values,
                                                         std::size_t n) {
  const Bytes prefix = index_prefix_n(values, n);
  Bytes lower{static_cast<std::uint8_t>(prefix.size() >> 8),
              static_cast<std::uint8_t>(prefix.size())};
  lower.insert(lower.end(), prefix.begin(), prefix.end());
  return {lower, prefix_upper_bound(lower)};
}

}  // namespace kvoril_engine::exec
