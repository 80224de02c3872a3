// Local counts and distinct values.

#include "kvoril_engine/exec/read/counts.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/read/key_scan.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_storage::engine::ByteView;
using kvoril_types::value::ValueType;

// A count or a collection retains no rows: the row budget does not apply while it runs.
class RetainFree {
 public:
  RetainFree() : previous_(scan_meter::retain_free()) { scan_meter::set_retain_free(true); }
  ~RetainFree() { scan_meter::set_retain_free(previous_); }
  RetainFree(const RetainFree&) = delete;
  RetainFree& operator=(const RetainFree&) = delete;

 private:
  bool previous_;
};

const Engine* find_engine(const Database& db, std::string_view table) {
  auto it = db.table_engines().find(std::string(table));
  return it == db.table_engines().end() ? nullptr : it->second.get();
}

EngineError missing(std::string_view table) {
  return EngineError::table_not_found(std::string(table));
}

std::optional<ByteView> opt_view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return ByteView(b->data(), b->size());
}

// Counts the matching rows of one stored row (0 or 1).
GResult<std::uint64_t> count_one(const Database& db, std::string_view table, const Bytes& key,
                                 ByteView bytes, const Expr* filter) {
  auto doc = KV_TRY(decode_stored_document(bytes));
  if (!doc) return 0;
  return KV_TRY(stored_row_matches(db, table, key, *doc, filter)) ? 1 : 0;
}

GResult<std::uint64_t> count_walk(const Database& db, std::string_view table, const Engine& engine,
                                  std::optional<ByteView> lower, std::optional<ByteView> upper,
                                  const Expr* filter) {
  std::uint64_t count = 0;
  auto iter = engine.scan_range_iter(lower, upper);
  while (auto item = iter.next()) {
    KV_TRY(scan_meter::tick(1));
    if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
    count += KV_TRY(count_one(db, table, (*item)->key, (*item)->value.as_bytes(), filter));
  }
  return count;
}

std::optional<double> numeric_of(const Value& v) {
  switch (v.type()) {
    case ValueType::Int:
      return static_cast<double>(v.as_int());
    case ValueType::Timestamp:
      return static_cast<double>(v.as_timestamp());
    case ValueType::Float:
      return v.as_float();
    case ValueType::Decimal: {
      const auto& d = v.as_decimal();
      return static_cast<double>(d.mantissa) / std::pow(10.0, static_cast<double>(d.scale));
    }
    default:
      return std::nullopt;
  }
}

struct NumericIndex {
  const Engine* engine;
  std::optional<double> lower;
  std::optional<double> upper;
  const Value* lower_value;
  const Value* upper_value;
};

// An Int or Timestamp bound as the integer it is.
std::optional<std::int64_t> integer_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->get_int()) return *i;
  if (const auto* t = v->get_timestamp()) return *t;
  return std::nullopt;
}

// A bound moved outward past any rounding of its value to a double.
double widened(double x, bool down) {
  const double step = std::max(std::fabs(x) * 1e-9, 1.0);
  return down ? x - step : x + step;
}

// The first ready single-column local index whose column the filter bounds numerically.
std::optional<NumericIndex> numeric_index(const Database& db, std::string_view table,
                                          const ConstraintList& constraints) {
  for (const auto& [name, def] : db.catalog().indexes) {
    if (def.table != table || def.global || def.building) continue;
    const std::vector<std::string> cols = index_key_names(def.paths);
    if (cols.size() != 1) continue;
    bool multikey = false;
    for (const auto& p : def.paths) multikey = multikey || p.ends_with("[]");
    if (multikey) continue;
    const ColConstraint* cc = find_constraint(constraints, cols[0]);
    if (cc == nullptr || cc->eq || (!cc->lower && !cc->upper)) continue;
    std::optional<double> lower, upper;
    if (cc->lower && !(lower = numeric_of(*cc->lower))) continue;
    if (cc->upper && !(upper = numeric_of(*cc->upper))) continue;
    auto engine = db.index_engines().find(name);
    if (engine == db.index_engines().end()) continue;
    return NumericIndex{engine->second.get(), lower, upper, cc->lower ? &*cc->lower : nullptr,
                        cc->upper ? &*cc->upper : nullptr};
  }
  return std::nullopt;
}

GResult<std::uint64_t> count_by_index(const Database& db, std::string_view table,
                                      const Engine& engine, const NumericIndex& ix,
                                      const Expr* filter) {
  // Wider on each side, so that rounding to doubles never drops an entry at a bound; the rows
  // read are filtered, so only a bound too narrow could change the count. Integer keys take an
  // integer bound exactly, since above 2^53 a double cannot hold it.
  const double lower = ix.lower ? widened(*ix.lower, true) : 0;
  const double upper = ix.upper ? widened(*ix.upper, false) : 0;
  const std::optional<std::int64_t> exact_lower = integer_of(ix.lower_value);
  const std::optional<std::int64_t> exact_upper = integer_of(ix.upper_value);
  std::set<Bytes> seen;
  std::uint64_t count = 0;
  for (NumericKind kind :
       {NumericKind::kInt, NumericKind::kTimestamp, NumericKind::kFloat, NumericKind::kDecimal}) {
    auto [from, to] =
        numeric_bounds_of(lower, upper, kind, ix.lower.has_value(), ix.upper.has_value(), {});
    if (kind == NumericKind::kInt || kind == NumericKind::kTimestamp) {
      auto of_kind = [&](std::int64_t i) {
        return kind == NumericKind::kInt ? Value::from_int(i) : Value::from_timestamp(i);
      };
      if (exact_lower) from = index_prefix_n({of_kind(*exact_lower)}, 1);
      if (exact_upper) to = index_upper_bound_n({of_kind(*exact_upper)}, 1);
    }
    auto iter = ix.engine->scan_range_iter(ByteView(from), opt_view(to));
    while (auto item = iter.next()) {
      KV_TRY(scan_meter::tick(1));
      if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
      Bytes pk = std::move((*item)->value).into_vec();
      if (!seen.insert(pk).second) continue;
      auto got = engine.get(ByteView(pk));
      if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
      if (!*got) continue;
      count += KV_TRY(count_one(db, table, pk, ByteView(**got), filter));
    }
  }
  return count;
}

}  // namespace

GResult<std::optional<std::uint64_t>> local_count_rows(const Database& db, std::string_view table) {
  using Count = std::optional<std::uint64_t>;
  if (db.session_txn() != nullptr) return Count();
  const Engine* engine = find_engine(db, table);
  if (engine == nullptr) return std::unexpected(missing(table));
  RetainFree mark;
  // The walk key_stats makes, metered key by key so that a deadline or a kill stops it.
  std::uint64_t live = 0;
  auto merge = engine->merged_iter();
  while (auto item = merge.next()) {
    KV_TRY(scan_meter::tick(1));
    if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
    const auto& e = **item;
    if (e.ver.is_value() && !engine->is_expired(e.stamp.physical)) ++live;
  }
  return Count(live);
}

GResult<std::optional<std::uint64_t>> local_count_filtered(const Database& db,
                                                           std::string_view table,
                                                           const Expr* filter) {
  using Count = std::optional<std::uint64_t>;
  if (db.session_txn() != nullptr) return Count();
  if (!db.catalog().tables.contains(std::string(table))) return std::unexpected(missing(table));
  if (const Engine* engine = find_engine(db, table); engine != nullptr && engine->ttl_ms()) {
    return Count();
  }
  if (filter == nullptr) return Count();
  if (Count covered = KV_TRY(covering_count(db, table, *filter))) return covered;
  std::vector<Expr> rest;
  std::vector<NegatedEq> negated;
  // The filter accepts NULL, missing and the literal's kind but the literal; values of other
  // kinds compare with it to NULL and are left out. With further conjuncts the rows walk.
  if (!split_one_negated_eq::collect(*filter, rest, negated) || negated.size() != 1 ||
      !rest.empty()) {
    return Count();
  }
  return negated_eq_count(db, table, negated[0].column, negated[0].value);
}

GResult<std::uint64_t> local_count_matching(const Database& db, std::string_view table,
                                            const Expr* filter) {
  RetainFree mark;
  if (db.session_txn() != nullptr) {
    auto rows = KV_TRY(gather_with_overlay(db, table, filter, nullptr));
    return rows.size();
  }
  const Engine* engine = find_engine(db, table);
  if (engine == nullptr) return std::unexpected(missing(table));
  // The keys of every stored kind a matching key can have: a bound of one kind says nothing of
  // the keys of another that compare with it.
  if (auto targets = KV_TRY(key_targets(db, table, filter))) {
    std::uint64_t count = 0;
    for (const KeyTarget& t : *targets) {
      if (!t.point) {
        count +=
            KV_TRY(count_walk(db, table, *engine, ByteView(t.lower), opt_view(t.upper), filter));
        continue;
      }
      KV_TRY(scan_meter::tick(1));
      auto got = engine->get(ByteView(t.lower));
      if (!got) return std::unexpected(EngineError::storage(std::move(got.error())));
      if (*got) count += KV_TRY(count_one(db, table, t.lower, ByteView(**got), filter));
    }
    return count;
  }
  const ConstraintList constraints = column_constraints(filter);
  if (!constraints.empty()) {
    if (auto ix = numeric_index(db, table, constraints)) {
      return count_by_index(db, table, *engine, *ix, filter);
    }
  }
  return count_walk(db, table, *engine, std::nullopt, std::nullopt, filter);
}

GResult<std::vector<Value>> local_distinct_values(const Database& db, std::string_view table,
                                                  std::string_view column_path,
                                                  const Expr* filter) {
  RetainFree mark;
  std::map<Bytes, Value> distinct;
  // A row without the column gives NULL, as SELECT DISTINCT shows it: one NULL among the values.
  auto take = [&](const Document& doc) {
    const Value* v = doc.get_path(column_path);
    const Value value = v != nullptr ? *v : Value::null();
    distinct.try_emplace(value.encode_key(), value);
  };
  if (db.session_txn() != nullptr) {
    auto rows = KV_TRY(gather_with_overlay(db, table, filter, nullptr));
    for (const auto& [k, doc] : rows) take(doc);
  } else {
    const Engine* engine = find_engine(db, table);
    if (engine == nullptr) return std::unexpected(missing(table));
    auto iter = engine->scan_range_iter(std::nullopt, std::nullopt);
    while (auto item = iter.next()) {
      KV_TRY(scan_meter::tick(1));
      if (!*item) return std::unexpected(EngineError::storage(std::move(item->error())));
      auto doc = KV_TRY(decode_stored_document((*item)->value.as_bytes()));
      if (!doc) continue;
      if (!KV_TRY(stored_row_matches(db, table, (*item)->key, *doc, filter))) continue;
      take(*doc);
    }
  }
  std::vector<Value> out;
  out.reserve(distinct.size());
  for (auto& [k, v] : distinct) out.push_back(std::move(v));
  return out;
}

}  // namespace kvoril_engine::exec
