/*
 * Answers time series SELECTs by turning series data into rows for the ordinary executor. On one
 * path gather_docs pivots raw samples into a document per label set and timestamp and runs the
 * filter on each. On the other, plan_partials decides whether per-bucket partial aggregates are
 * enough, and run_partials reads them, rewrites the aggregates to combine them and executes the
 * rewritten statement. Both paths take a time range and label matchers of the kind
 * extract_pushdown derives; the partials path drops the filter itself, so its plan requires that
 * fully_pushable holds. An empty optional from the partials path means it cannot answer the
 * statement.
 */
#include "kvoril_engine/ts_query/ts_plan.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "base/result.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_convert.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/ts_query/ts_rollup_read.h"
#include "kvoril_types/codec.h"

namespace kvoril_engine::ts_query {
namespace {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;
using kvoril_sql::ast::BinaryOp;
using kvoril_types::value::Value;

// The label that carries a series' field name. with_field matches on it, and split_labels takes it
// out so that the fields of one label set share an identity.
constexpr std::string_view kFieldLabel = "__field__";

// Adds and clamps on overflow. Only operands of the same sign can overflow, so the sign of b alone
// tells which end was passed: the lowest int64 plus -1 gives kTsMin.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kTsMax : kTsMin;
  return r;
}

const std::string* bare_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  return c == nullptr ? nullptr : &c->name;
}

bool qualified_or_internal(const std::string& name) {
  return name.find('.') != std::string::npos || name.starts_with("__");
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Evaluates against an empty document, so the expression must hold no column; orient and const_ms
// make sure of that before the value is used.
PipeResult<Value> eval_const(const Expr& e) {
  static const Document empty;
  return eval::eval(e, empty);
}

bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::NotEq:
    case BinaryOp::Lt:
    case BinaryOp::LtEq:
    case BinaryOp::Gt:
    case BinaryOp::GtEq:
      return true;
    default:
      return false;
  }
}

// A comparison as (column, operator, the column-free side), the column on the left.
struct Oriented {
  // Both pointers borrow from the comparison passed to orient, so an Oriented must not outlive
  // that expression.
  const std::string* column;
  BinaryOp op;
  const Expr* other;
};

// Accepts a bare column on one side and a column-free expression on the other, so `100 < ts` comes
// back as ts, Gt, 100, while `ts < other` gives nothing. The operator is not checked and may be
// arithmetic, as in `ts + 1`; callers test it themselves.
std::optional<Oriented> orient(const Expr::Binary& b) {
  if (const auto* col = bare_column(*b.left); col != nullptr && !has_column(*b.right)) {
    return Oriented{col, b.op, b.right.get()};
  }
  if (const auto* col = bare_column(*b.right); col != nullptr && !has_column(*b.left)) {
    return Oriented{col, mirrored(b.op), b.left.get()};
  }
  return std::nullopt;
}

// Integral bounds [lo, hi] that hold every integer t with `t op f`; nothing when they cannot
// narrow. Ints and floats compare exactly, so the nearest integers on the right side are exact.
void narrow_by_float(BinaryOp op, double f, std::int64_t& lo, std::int64_t& hi) {
  // NaN has no nearest integer, so the bounds stay as they are.
  if (std::isnan(f)) return;
  // 2^63, the first double above the int64 range; -2^63 is itself an int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  const auto floor_i = [&] { return eval::saturate_to_i64(std::floor(f)); };
  const auto ceil_i = [&] { return eval::saturate_to_i64(std::ceil(f)); };
  switch (op) {
    // A fractional constant crosses the bounds: 2.5 gives lo 3 and hi 2, an empty range, as no
    // integer equals it.
    case BinaryOp::Eq:
      lo = std::max(lo, ceil_i());
      hi = std::min(hi, floor_i());
      break;
    case BinaryOp::Lt:
      // Both 2.5 and 3.0 give hi 2, through ceil 3 minus 1. From 2^63 upward every int64 is
      // smaller than f, but the saturated ceil minus 1 would cut off the largest one, hence the
      // guard.
      if (f < kTwo63) hi = std::min(hi, sat_add(ceil_i(), -1));
      break;
    case BinaryOp::LtEq:
      hi = std::min(hi, floor_i());
      break;
    case BinaryOp::Gt:
      // The mirror case: 2.5 gives lo 3, through floor 2 plus 1. Below -2^63 every int64 is
      // greater, and the saturated floor plus 1 would cut off the smallest one.
      if (f >= -kTwo63) lo = std::max(lo, sat_add(floor_i(), 1));
      break;
    case BinaryOp::GtEq:
      lo = std::max(lo, ceil_i());
      break;
    default:
      break;
  }
}

// Bounds are inclusive, so strict comparisons move by one: `ts < 100` gives hi 99. At the ends of
// the range sat_add cannot step further, so `ts < kTsMin` still admits kTsMin; fully_pushable
// refuses such cases. NotEq leaves the bounds alone.
void narrow_by_ms(BinaryOp op, std::int64_t e, std::int64_t& lo, std::int64_t& hi) {
  switch (op) {
    case BinaryOp::Eq:
      lo = std::max(lo, e);
      hi = std::min(hi, e);
      break;
    case BinaryOp::Lt:
      hi = std::min(hi, sat_add(e, -1));
      break;
    case BinaryOp::LtEq:
      hi = std::min(hi, e);
      break;
    case BinaryOp::Gt:
      lo = std::max(lo, sat_add(e, 1));
      break;
    case BinaryOp::GtEq:
      lo = std::max(lo, e);
      break;
    default:
      break;
  }
}

// Builds text such as `host=a,region=b` for the `__series__` column. Nothing is escaped, so label
// values with ',' or '=' can make two sets read alike; row identity uses series_id instead.
std::string display_name(const TsLabels& base) {
  std::string out;
  for (const auto& [name, value] : base) {
    if (!out.empty()) out += ',';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

struct SeriesParts {
  std::string field;
  TsLabels base;
};

// Separates the field name from the labels that identify the row. A series without a field label
// gets the field "value", and the other labels keep their order.
SeriesParts split_labels(const TsLabels& labels) {
  SeriesParts out{"value", {}};
  for (const auto& [name, value] : labels) {
    if (name == kFieldLabel) {
      out.field = value;
    } else {
      out.base.emplace_back(name, value);
    }
  }
  return out;
}

std::uint64_t field_bytes(const std::string& name, const Value& v) {
  return name.size() + kvoril_types::codec::encoded_size(v);
}

// Works on a copy, so the caller can reuse its matchers for the next field without collecting a
// field condition from each round.
std::vector<LabelMatcher> with_field(const std::vector<LabelMatcher>& matchers,
                                     const std::string& field) {
  auto out = matchers;
  out.push_back(LabelMatcher{std::string(kFieldLabel), LabelMatcher::Op::Eq, field});
  return out;
}

Expr agg(AggFunc::Kind kind, std::string column) {
  return Expr(Expr::Aggregate{AggFunc::of(kind), AggArg::plain(Expr::column(std::move(column)))});
}

// The columns a rewritten statement reads.
using ColumnSet = std::set<std::string, std::less<>>;

void collect_columns(const Expr& expr, ColumnSet& out) {
  walk(expr, [&](const Expr& e) {
    if (const auto* c = e.get_if<Expr::Column>()) out.insert(c->name);
  });
}

// The partial columns of one field that the statement reads, named once per statement; one it
// does not read is left empty and put in no row: a row per series and bucket is cheap only while
// it stays small.
struct PartialColumns {
  std::string cnt, sum, min, max, first, inc, del, rate;
};

// The prefixes must match those that rewrite_aggs puts in the statement, and `used` must be
// collected after that rewrite; otherwise each name looks unread and its column is left out of the
// rows.
PartialColumns partial_columns(const std::string& f, const ColumnSet& used) {
  const auto read = [&](std::string name) { return used.contains(name) ? name : std::string(); };
  PartialColumns c;
  c.cnt = read("__pcnt_" + f);
  c.sum = read("__psum_" + f);
  c.min = read("__pmin_" + f);
  c.max = read("__pmax_" + f);
  c.first = read("__pfirst_" + f);
  c.inc = read("__pinc_" + f);
  c.del = read("__pdel_" + f);
  c.rate = read("__prate_" + f);
  return c;
}

// Adds the values of one partial to its row. The count and last columns are not handled here,
// because run_partials writes counts for other fields too and gives last a row of its own.
void add_partial_columns(Document& row, const TsPartial& p, const PartialColumns& c) {
  const auto put = [&](const std::string& name, double v) {
    if (!name.empty()) row.insert(name, Value::from_float(v));
  };
  put(c.sum, p.sum);
  put(c.min, p.min);
  put(c.max, p.max);
  put(c.first, p.first);
  // A change needs two samples, so with fewer the increase, delta and rate columns stay absent
  // rather than reading as 0.
  if (p.count < 2) return;
  put(c.inc, p.inc);
  put(c.del, p.last - p.first);
  // Timestamps are in milliseconds and rates are per second: an increase of 30 over 15000 ms gives
  // 2.0. When the samples share one timestamp there is no span to divide by, and the rate is left
  // out.
  const double secs = static_cast<double>(p.last_ts - p.first_ts) / 1000.0;
  if (secs > 0) put(c.rate, p.inc / secs);
}

}  // namespace

// Visits the node before its children. Node kinds without a branch below are still visited
// themselves, but nothing under them is.
void walk(const Expr& expr, const std::function<void(const Expr&)>& visit) {
  visit(expr);
  std::visit(
      [&](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          walk(*n.expr, visit);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          walk(*n.left, visit);
          walk(*n.right, visit);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          walk(*n.expr, visit);
          for (const Expr& e : n.list) walk(e, visit);
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
          walk(*n.expr, visit);
          walk(*n.lo, visit);
          walk(*n.hi, visit);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          walk(*n.expr, visit);
          walk(*n.pattern, visit);
        } else if constexpr (std::is_same_v<N, Expr::Func>) {
          for (const Expr& e : n.args) walk(e, visit);
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          // COUNT(*) has no argument expression to follow.
          if (n.arg.kind != AggArg::Kind::Star) walk(*n.arg.expr, visit);
        }
      },
      expr.node);
}

bool has_column(const Expr& expr) {
  bool found = false;
  walk(expr, [&](const Expr& e) { found = found || e.is<Expr::Column>(); });
  return found;
}

// True also for an expression without columns, since only a column outside the key can clear the
// flag.
bool only_key_labels(const Expr& expr, const std::vector<std::string>& series_key) {
  bool ok = true;
  walk(expr, [&](const Expr& e) {
    if (const auto* c = bare_column(e); c != nullptr && !contains(series_key, *c)) ok = false;
  });
  return ok;
}

bool has_count_star(const Expr& expr) {
  bool found = false;
  walk(expr, [&](const Expr& e) {
    const auto* a = e.get_if<Expr::Aggregate>();
    if (a != nullptr && a->func.kind == AggFunc::Kind::Count && a->arg.kind == AggArg::Kind::Star) {
      found = true;
    }
  });
  return found;
}

// Appends to `out` in order of first appearance without duplicates, so repeated calls over several
// expressions can share one list.
void collect_extra_columns(const Expr& expr, const std::vector<std::string>& series_key,
                           std::vector<std::string>& out) {
  walk(expr, [&](const Expr& e) {
    const auto* c = bare_column(e);
    if (c == nullptr || *c == "ts" || qualified_or_internal(*c) || contains(series_key, *c) ||
        contains(out, *c)) {
      return;
    }
    out.push_back(*c);
  });
}

// Gives nothing if the expression has a column, fails to evaluate or has a value that does not
// convert to milliseconds; callers cannot tell these apart.
std::optional<std::int64_t> const_ms(const Expr& expr) {
  if (has_column(expr)) return std::nullopt;
  auto v = eval_const(expr);
  if (!v) return std::nullopt;
  return eval::as_int_ms(*v);
}

// A system clock set before the epoch yields 0 rather than a negative time.
std::int64_t wall_ms() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The zero byte after each name and value keeps neighbours apart: without it, a=bc and ab=c would
// both join to "abc". Order counts, so equal label sets must arrive in the same order to get the
// same id.
std::string series_id(const TsLabels& labels) {
  std::string out;
  for (const auto& [name, value] : labels) {
    out += name;
    out += '\0';
    out += value;
    out += '\0';
  }
  return out;
}

// Narrows lo and hi in place, so the caller sets the starting range. Anything not recognised, such
// as an OR or a failing constant, is skipped, which leaves the result wider than the filter; a
// caller must then still apply the filter or check fully_pushable. Contradictory bounds cross: `ts
// > 10 AND ts < 5` leaves lo 11 and hi 4.
void extract_pushdown(const Expr& where, std::int64_t& lo, std::int64_t& hi,
                      std::vector<LabelMatcher>& matchers) {
  const auto* b = where.get_if<Expr::Binary>();
  if (b == nullptr) return;
  // Both sides of an AND must hold, so each can tighten the bounds on its own. That is not true of
  // OR, which is why it is not entered.
  if (b->op == BinaryOp::And) {
    extract_pushdown(*b->left, lo, hi, matchers);
    extract_pushdown(*b->right, lo, hi, matchers);
    return;
  }
  auto o = orient(*b);
  if (!o) return;
  if (*o->column == "ts") {
    if (!is_comparison(o->op)) return;
    auto v = eval_const(*o->other);
    if (!v) return;
    // A fractional constant is rounded toward the rows it keeps, never away from them.
    if (const double* f = v->get_float()) {
      narrow_by_float(o->op, *f, lo, hi);
    } else if (auto e = eval::as_int_ms(*v)) {
      narrow_by_ms(o->op, *e, lo, hi);
    }
    return;
  }
  if (qualified_or_internal(*o->column)) return;
  if (o->op != BinaryOp::Eq && o->op != BinaryOp::NotEq) return;
  auto v = eval_const(*o->other);
  // Label values are text, so a comparison with a constant of another type is left to the filter.
  if (!v || v->get_string() == nullptr) return;
  matchers.push_back(
      LabelMatcher{*o->column, o->op == BinaryOp::Eq ? LabelMatcher::Op::Eq : LabelMatcher::Op::Ne,
                   *v->get_string()});
}

// True only if the range and matchers from extract_pushdown say exactly what the filter says,
// because run_partials drops the filter. The two functions must change together: a form accepted
// here but skipped there would let unwanted rows into the aggregates.
bool fully_pushable(const Expr& where) {
  const auto* b = where.get_if<Expr::Binary>();
  if (b == nullptr) return false;
  if (b->op == BinaryOp::And) return fully_pushable(*b->left) && fully_pushable(*b->right);
  if (!is_comparison(b->op)) return false;
  auto o = orient(*b);
  if (!o) return false;
  auto v = eval_const(*o->other);
  if (!v) return false;
  if (*o->column == "ts") {
    // `ts < 2.5` is refused while `ts < 2.0` can pass.
    if (const double* f = v->get_float();
        f != nullptr && (std::isnan(*f) || *f != std::trunc(*f))) {
      return false;
    }
    auto e = eval::as_int_ms(*v);
    // A single range cannot leave out one timestamp in its middle, so `ts != 5` is not
    // expressible.
    if (!e || o->op == BinaryOp::NotEq) return false;
    // Outside the time range the saturated bound would keep a row the comparison drops.
    if (o->op == BinaryOp::Lt && *e == kTsMin) return false;
    if (o->op == BinaryOp::Gt && *e == kTsMax) return false;
    // A float beyond the range saturates too; its bound is not exact either.
    if (const double* f = v->get_float();
        f != nullptr && (*f >= 9223372036854775808.0 || *f < -9223372036854775808.0)) {
      return false;
    }
    return true;
  }
  if (qualified_or_internal(*o->column)) return false;
  if (o->op != BinaryOp::Eq && o->op != BinaryOp::NotEq) return false;
  return v->get_string() != nullptr;
}

// Without `needed` a single read fetches every matching field; with it there is one read per
// field, and an empty list reads nothing. Documents come out ordered by series id and then time,
// the order of the map's key.
PipeResult<std::vector<Document>> gather_docs(const Select& select, Cluster& cluster,
                                              const std::optional<std::vector<std::string>>& needed,
                                              const std::vector<LabelMatcher>& matchers,
                                              std::int64_t lo, std::int64_t hi) {
  std::vector<exec::TsSeries> series;
  exec::TsQueryArgs args;
  args.lower = lo;
  args.upper = hi;
  if (!needed) {
    args.matchers = matchers;
    series = KV_TRY(cluster.ts_query(select.from, args));
  } else {
    for (const std::string& f : *needed) {
      args.matchers = with_field(matchers, f);
      auto got = KV_TRY(cluster.ts_query(select.from, args));
      for (auto& s : got) series.push_back(std::move(s));
    }
  }
  std::map<std::pair<std::string, std::int64_t>, Document> rows;
  for (const exec::TsSeries& s : series) {
    const SeriesParts parts = split_labels(s.labels);
    const std::string id = series_id(parts.base);
    const std::string name = display_name(parts.base);
    for (const auto& [t, value] : s.samples) {
      // Fields that share labels and a timestamp meet in one document: cpu and mem samples of
      // host=a at t=1000 make one row with both columns.
      auto [it, fresh] = rows.try_emplace({id, t});
      Document& doc = it->second;
      if (fresh) {
        // Labels, time and series name are charged once, when the row is created; each field value
        // is charged on its own below. A failed charge ends the query before the remaining rows
        // are built.
        std::uint64_t bytes = 0;
        for (const auto& [label, text] : parts.base) {
          Value v = Value::from_string(text);
          bytes += field_bytes(label, v);
          doc.insert(label, std::move(v));
        }
        doc.insert("ts", Value::from_timestamp(t));
        doc.insert("__series__", Value::from_string(name));
        bytes += 16 + field_bytes("__series__", Value::from_string(name));
        KV_TRY(scan_meter::charge_bytes(bytes));
      }
      Value v = Value::from_float(value);
      KV_TRY(scan_meter::charge_bytes(field_bytes(parts.field, v)));
      doc.insert(parts.field, std::move(v));
    }
  }
  std::vector<Document> out;
  out.reserve(rows.size());
  for (auto& [key, doc] : rows) {
    // The pushdown may have let through more than the filter allows, so the whole filter is
    // evaluated on the finished row, when all its fields are present.
    if (select.filter && !KV_TRY(eval::eval_predicate(*select.filter, doc))) continue;
    out.push_back(std::move(doc));
  }
  return out;
}

// Turns COUNT(*) into COUNT(field) in place; aggregates that already name a column are left alone.
void substitute(Expr& expr, const std::string& field) {
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          substitute(*n.expr, field);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          substitute(*n.left, field);
          substitute(*n.right, field);
        } else if constexpr (std::is_same_v<N, Expr::Func>) {
          for (Expr& e : n.args) substitute(e, field);
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          if (n.func.kind == AggFunc::Kind::Count && n.arg.kind == AggArg::Kind::Star) {
            n.arg = AggArg::plain(Expr::column(field));
          }
        }
      },
      expr.node);
}

Select count_star_rewrite(const Select& select, const std::string& field) {
  Select out = select;
  for (auto& item : out.items) {
    if (item.is_wildcard()) continue;
    // The name is taken before the substitution, so the result column is still headed by the
    // expression the statement was written with.
    if (!item.alias && has_count_star(item.expr)) item.alias = exec::expr_name(item.expr);
    substitute(item.expr, field);
  }
  if (out.having) substitute(*out.having, field);
  for (auto& key : out.order_by) substitute(key.expr, field);
  return out;
}

// Checks an expression and, on the way, records in the plan the fields and aggregate kinds it
// needs. Refusal can leave the plan partly filled, so it must then be discarded.
bool plan_expr_ok(const Expr& expr, PartialsPlan& plan) {
  // Compared as a whole first: the bucket expression contains ts, which the column case below
  // would refuse.
  if (plan.bucket_expr && expr == *plan.bucket_expr) return true;
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Literal>) {
          return true;
        } else if constexpr (std::is_same_v<N, Expr::Column>) {
          // Partial rows carry labels but no raw field values, so a column outside an aggregate
          // must be a grouping label.
          return n.name != "ts" && contains(plan.group_labels, n.name);
        } else if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          return plan_expr_ok(*n.expr, plan);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          return plan_expr_ok(*n.left, plan) && plan_expr_ok(*n.right, plan);
        } else if constexpr (std::is_same_v<N, Expr::Func>) {
          for (const Expr& e : n.args) {
            if (!plan_expr_ok(e, plan)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          // Percentiles cannot be rebuilt from counts, sums and extremes, and COUNT(*) names no
          // field to read partials for.
          if (n.arg.kind != AggArg::Kind::Expr || n.func.kind == AggFunc::Kind::Percentile) {
            return false;
          }
          // Partials are kept per field, so only a bare field works as the argument; `max(a + b)`
          // is refused.
          const std::string* c = bare_column(*n.arg.expr);
          if (c == nullptr || *c == "ts" || qualified_or_internal(*c)) return false;
          if (!contains(plan.fields, *c)) plan.fields.push_back(*c);
          switch (n.func.kind) {
            case AggFunc::Kind::Last:
              plan.uses_last = true;
              break;
            case AggFunc::Kind::Rate:
            case AggFunc::Kind::Increase:
            case AggFunc::Kind::Delta:
              plan.uses_counter = true;
              break;
            default:
              break;
          }
          return true;
        } else {
          return false;  // parameters, IN, BETWEEN, LIKE
        }
      },
      expr.node);
}

// Accepts grouping by plain labels and at most one `time_bucket(width, ts)` with a constant,
// positive width. With `GROUP BY host, time_bucket(w, ts)` and w worth 60000 ms, the plan gets
// group label host and bucket_ms 60000.
std::optional<PartialsPlan> plan_partials(const Select& select) {
  if (!exec::is_grouped(select)) return std::nullopt;
  for (const auto& item : select.items) {
    if (item.is_wildcard()) return std::nullopt;
  }
  if (select.filter && !fully_pushable(*select.filter)) return std::nullopt;
  PartialsPlan plan;
  for (const Expr& g : select.group_by) {
    if (const std::string* c = bare_column(g)) {
      if (*c == "ts" || qualified_or_internal(*c)) return std::nullopt;
      plan.group_labels.push_back(*c);
      continue;
    }
    const auto* f = g.get_if<Expr::Func>();
    if (f == nullptr || f->name != "time_bucket" || f->args.size() != 2 || plan.bucket_expr) {
      return std::nullopt;
    }
    const std::string* t = bare_column(f->args[1]);
    if (t == nullptr || *t != "ts") return std::nullopt;
    auto w = const_ms(f->args[0]);
    if (!w || *w <= 0) return std::nullopt;
    plan.bucket_expr = g;
    plan.bucket_ms = *w;
  }
  // Runs after the GROUP BY loop because plan_expr_ok judges columns by the group labels and
  // bucket expression collected there.
  for (const auto& item : select.items) {
    if (!plan_expr_ok(item.expr, plan)) return std::nullopt;
  }
  if (select.having && !plan_expr_ok(*select.having, plan)) return std::nullopt;
  for (const auto& key : select.order_by) {
    if (!plan_expr_ok(key.expr, plan)) return std::nullopt;
  }
  return plan;
}

// Replaces each aggregate over a bare column with one that combines partial columns, in place.
// Children are rewritten first and the first error stops the walk; an expression may then be half
// rewritten, so callers pass a copy.
PipeResult<void> rewrite_aggs(Expr& expr) {
  PipeResult<void> status;
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          status = rewrite_aggs(*n.expr);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          status = rewrite_aggs(*n.left);
          if (status) status = rewrite_aggs(*n.right);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          status = rewrite_aggs(*n.expr);
          if (status) status = rewrite_aggs(*n.pattern);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          status = rewrite_aggs(*n.expr);
          for (Expr& e : n.list) {
            if (status) status = rewrite_aggs(e);
          }
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
          status = rewrite_aggs(*n.expr);
          if (status) status = rewrite_aggs(*n.lo);
          if (status) status = rewrite_aggs(*n.hi);
        } else if constexpr (std::is_same_v<N, Expr::Func>) {
          for (Expr& e : n.args) {
            if (status) status = rewrite_aggs(e);
          }
        }
      },
      expr.node);
  if (!status) return status;
  auto* a = expr.get_if<Expr::Aggregate>();
  if (a == nullptr || a->arg.kind != AggArg::Kind::Expr) return status;
  const std::string* col = bare_column(*a->arg.expr);
  if (col == nullptr) return status;
  // Copied because assigning to `expr` below destroys the node that `col` points into.
  const std::string c = *col;
  using K = AggFunc::Kind;
  switch (a->func.kind) {
    case K::Count:
      // Counts of partials add up. A SUM with no input is null in SQL where COUNT is 0, hence the
      // coalesce.
      expr =
          Expr::func("coalesce", {agg(K::Sum, "__pcnt_" + c), Expr::literal(Value::from_int(0))});
      break;
    case K::Sum:
      expr = agg(K::Sum, "__psum_" + c);
      break;
    case K::Avg:
      // Sums and counts are combined before dividing, which weights each partial by its samples:
      // (sum 10, count 1) and (sum 20, count 4) give 30 / 5 = 6, not the 7.5 that averaging 10 and
      // 5 would.
      expr = Expr::binary(BinaryOp::Div, agg(K::Sum, "__psum_" + c), agg(K::Sum, "__pcnt_" + c));
      break;
    case K::Min:
      expr = agg(K::Min, "__pmin_" + c);
      break;
    case K::Max:
      expr = agg(K::Max, "__pmax_" + c);
      break;
    case K::Rate:
      // Each partial brings its own rate and they add up across series: 2/s and 3/s make 5/s.
      expr = agg(K::Sum, "__prate_" + c);
      break;
    case K::Increase:
      expr = agg(K::Sum, "__pinc_" + c);
      break;
    case K::Delta:
      expr = agg(K::Sum, "__pdel_" + c);
      break;
    case K::First:
      expr = agg(K::First, "__pfirst_" + c);
      break;
    case K::Last:
      expr = agg(K::Last, "__plast_" + c);
      break;
    case K::Percentile:
      // The plan refuses PERCENTILE, so this is a planner fault; the caller answers from rows.
      return std::unexpected(EngineError::unsupported(
          "internal error: entered unreachable code: percentile never plans partials"));
  }
  return status;
}

namespace {

struct Entry {
  std::string id;
  TsLabels base;
  std::string field;
  // Borrowed from the `read` vector in run_partials, which must stay unchanged as long as the
  // entries are used.
  const std::vector<TsPartial>* states;
};

}  // namespace

// Returns an empty optional when label and field names overlap in a way partial rows cannot
// represent. The matchers and range must express the whole filter, since it is not evaluated
// again.
PipeResult<std::optional<ResultSet>> run_partials(const Select& select, const PartialsPlan& plan,
                                                  const std::vector<LabelMatcher>& matchers,
                                                  std::int64_t lo, std::int64_t hi,
                                                  Cluster& cluster) {
  std::vector<exec::TsPartialSeries> read;
  std::vector<exec::TsRange> raw;
  // Rate, increase and delta are summed over partial rows, so a bucket split in two would lose the
  // step between the parts: values 1 to 5 and 9 to 12 would give a delta of 4 + 3 = 7 instead of
  // 11. Such plans skip the rollups and ask for the range in one piece.
  if (!plan.uses_counter && !plan.fields.empty()) {
    auto rolled = KV_TRY(read_rollups(cluster, select.from, plan.fields, plan.bucket_ms,
                                      plan.uses_counter, matchers, lo, hi));
    read = std::move(rolled.partials);
    raw = std::move(rolled.raw);
  } else if (lo <= hi) {
    raw.emplace_back(lo, hi);
  }
  for (const auto& [from, to] : raw) {
    // No aggregate names a field, so one read without a field condition is enough to find which
    // groups exist.
    if (plan.fields.empty()) {
      auto got = KV_TRY(cluster.ts_partials(select.from, matchers, from, to, plan.bucket_ms));
      for (auto& s : got) read.push_back(std::move(s));
      continue;
    }
    for (const std::string& f : plan.fields) {
      auto got = KV_TRY(
          cluster.ts_partials(select.from, with_field(matchers, f), from, to, plan.bucket_ms));
      for (auto& s : got) read.push_back(std::move(s));
    }
  }

  // A field among the GROUP BY names groups differently on partial rows, which carry no field
  // values; look at every series of the table, not only the ones read.
  if (!plan.group_labels.empty()) {
    const auto sets = KV_TRY(cluster.ts_series_sets(select.from, {}));
    for (const TsLabels& labels : sets) {
      for (const auto& [name, value] : labels) {
        if (name == kFieldLabel && contains(plan.group_labels, value)) return std::nullopt;
      }
    }
  }
  for (const auto& [labels, states] : read) {
    for (const auto& [name, value] : labels) {
      // Also catches the reverse clash, a label named like an aggregated field, where label and
      // field value would compete for one column of a row.
      if (name == kFieldLabel ? contains(plan.group_labels, value) : contains(plan.fields, name)) {
        return std::nullopt;
      }
    }
  }

  std::vector<Entry> entries;
  for (const auto& [labels, states] : read) {
    // The sort below looks at the first state of each entry, so an empty list must not get in.
    if (states.empty()) continue;
    bool keep = true;
    for (const auto& m : matchers) {
      // A series that lacks a matched label is dropped even for `!=`, because in SQL a comparison
      // with a missing value does not hold, and no filter runs later to remove it.
      if (m.name == kFieldLabel) continue;
      keep = keep && std::any_of(labels.begin(), labels.end(),
                                 [&](const auto& l) { return l.first == m.name; });
    }
    if (!keep) continue;
    SeriesParts parts = split_labels(labels);
    entries.push_back(
        Entry{series_id(parts.base), std::move(parts.base), std::move(parts.field), &states});
  }
  // Brings the partials of a series together, in bucket order, whether they came from rollups or
  // raw reads. Series are ordered by id, as in gather_docs.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.id != b.id) return a.id < b.id;
    return a.states->front().bucket < b.states->front().bucket;
  });

  Select copy = select;
  // The reads have applied the filter already, and partial rows lack the raw values it might be
  // tested on.
  copy.filter.reset();
  for (auto& item : copy.items) {
    if (item.is_wildcard()) continue;
    // Must come before the rewrite, or the result column would be named after the partial columns
    // instead of the aggregate that was asked for.
    if (!item.alias) item.alias = exec::expr_name(item.expr);
    KV_TRY(rewrite_aggs(item.expr));
  }
  if (copy.having) KV_TRY(rewrite_aggs(*copy.having));
  for (auto& key : copy.order_by) KV_TRY(rewrite_aggs(key.expr));
  // Collected from the rewritten copy, since only that names the partial columns.
  ColumnSet used;
  for (const auto& item : copy.items) {
    if (!item.is_wildcard()) collect_columns(item.expr, used);
  }
  if (copy.having) collect_columns(*copy.having, used);
  for (const auto& key : copy.order_by) collect_columns(key.expr, used);
  for (const Expr& g : copy.group_by) collect_columns(g, used);

  std::vector<PartialColumns> columns;
  columns.reserve(plan.fields.size());
  for (const std::string& f : plan.fields) columns.push_back(partial_columns(f, used));

  // Room for every field a row gets, so that a row is allocated once.
  std::size_t row_fields = 1;
  for (const PartialColumns& c : columns) {
    for (const std::string* name : {&c.cnt, &c.sum, &c.min, &c.max, &c.first, &c.inc, &c.del,
                                    &c.rate})
      row_fields += name->empty() ? 0 : 1;
  }
  std::size_t total_states = 0;
  for (const Entry& e : entries) total_states += e.states->size();
  std::vector<Document> rows;
  // LAST needs a second row for each state, so the room is doubled.
  rows.reserve(plan.uses_last ? 2 * total_states : total_states);
  for (const Entry& e : entries) {
    const auto at = std::find(plan.fields.begin(), plan.fields.end(), e.field);
    const bool planned = at != plan.fields.end();
    for (const TsPartial& p : *e.states) {
      Document row;
      row.reserve(e.base.size() + row_fields + (plan.uses_last ? 1 : 0));
      for (const auto& [name, value] : e.base) row.insert(name, Value::from_string(value));
      // Copied while the row holds only labels, so that this second row can take its own
      // timestamp.
      Document last = plan.uses_last && planned ? row : Document{};
      // The first sample's time puts the row in its bucket when the bucket expression is
      // evaluated, and lets FIRST pick the earliest partial.
      row.insert("ts", Value::from_timestamp(p.first_ts));
      for (std::size_t i = 0; i < plan.fields.size(); ++i) {
        if (columns[i].cnt.empty()) continue;
        // Other fields get a count of 0 rather than no value, so a group reached only through
        // another field still adds up to 0.
        row.insert(
            columns[i].cnt,
            Value::from_int(plan.fields[i] == e.field ? static_cast<std::int64_t>(p.count) : 0));
      }
      if (planned) add_partial_columns(row, p, columns[at - plan.fields.begin()]);
      rows.push_back(std::move(row));
      // The extra row stands at the time of the last sample, so LAST picks the latest one. It
      // holds no count or sum, which keeps the samples from being added twice.
      if (plan.uses_last && planned) {
        last.insert("ts", Value::from_timestamp(p.last_ts));
        last.insert("__plast_" + e.field, Value::from_float(p.last));
        rows.push_back(std::move(last));
      }
    }
  }

  if (exec::is_grouped(copy)) {
    return std::optional<ResultSet>(KV_TRY(exec::select_aggregate(copy, std::move(rows), true)));
  }
  return std::optional<ResultSet>(KV_TRY(exec::select_rows(
      copy, std::move(rows), false, exec::HiddenColumns{std::string("__series__")}, true)));
}

}  // namespace kvoril_engine::ts_query
