/*
 * Answers a SELECT over time-series tables by trying cheap routes before a full read.
 * run_ts_select refuses unsupported clauses, then tries label sets alone, stored time bounds,
 * partial aggregates and windowed reads under a LIMIT, in that order. What remains is read whole
 * through gather_docs, which turns each sample into a document. Except for the time bounds and
 * partial routes, the documents then go to project with the statement, which still carries its
 * ordering and limit. The layer object supplies the pushdown, planning and reading steps, so the
 * route taken depends on what it accepts.
 */
#include "kvoril_engine/ts_select.h"

#include <chrono>
#include <limits>
#include <set>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/eval.h"
#include "kvoril_engine/group_by.h"
#include "kvoril_engine/scan_meter.h"
#include "kvoril_engine/select.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;

// The two extremes double as "no bound given", so comparing a bound with them tells whether the
// statement narrowed time on that side.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The value of this label becomes the column name that a sample's number is stored under.
constexpr std::string_view kFieldLabel = "__field__";
constexpr std::string_view kSeriesField = "__series__";

const Expr* filter_of(const Select& s) { return s.filter ? &*s.filter : nullptr; }

std::optional<std::string> plain_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr) return std::nullopt;
  return c->name;
}

std::set<std::string> columns_of(const Expr& e) {
  std::set<std::string> out;
  column_refs(e, out);
  return out;
}

// An expression that reads no columns passes, since there is nothing outside `allowed` to find.
bool mentions_only(const Expr& e, const std::set<std::string>& allowed) {
  for (const auto& c : columns_of(e)) {
    if (!allowed.contains(c)) return false;
  }
  return true;
}

bool has_count_star(const Expr& e) {
  bool found = false;
  (void)map_aggregates(e, [&](const Expr& call) -> PipeResult<Expr> {
    const auto& a = *call.get_if<Expr::Aggregate>();
    if (a.func.kind == AggFunc::Kind::Count && a.arg.kind == AggArg::Kind::Star) found = true;
    return call;
  });
  return found;
}

bool has_aggregate_item(const Select& s) {
  for (const auto& item : s.items) {
    if (!item.is_wildcard() && contains_aggregate(item.expr)) return true;
  }
  return false;
}

// MIN(ts) or MAX(ts): true for MIN, false for MAX.
std::optional<bool> ts_bound_item(const kvoril_sql::ast::SelectItem& item) {
  if (item.is_wildcard()) return std::nullopt;
  const auto* a = item.expr.get_if<Expr::Aggregate>();
  if (a == nullptr || a->arg.kind != AggArg::Kind::Expr) return std::nullopt;
  if (a->func.kind != AggFunc::Kind::Min && a->func.kind != AggFunc::Kind::Max) return std::nullopt;
  auto col = plain_column(*a->arg.expr);
  if (!col || *col != "ts") return std::nullopt;
  return a->func.kind == AggFunc::Kind::Min;
}

std::string item_name(const kvoril_sql::ast::SelectItem& item) {
  return item.alias ? *item.alias : expr_name(item.expr);
}

// Evaluates against an empty document, so no row data can contribute. An evaluation error, or a
// result that is neither integer nor timestamp, gives nullopt.
std::optional<std::int64_t> const_ms(const Expr& e) {
  static const Document empty;
  auto v = eval::eval(e, empty);
  if (!v) return std::nullopt;
  if (const auto* i = v->get_int()) return *i;
  if (const auto* t = v->get_timestamp()) return *t;
  return std::nullopt;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Addition overflows only when both operands share a sign, so the sign of `b` tells which end to
  // clamp to: kMax plus 1 stays kMax.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

// Newest (descending) or oldest samples first, in windows growing fourfold while empty.
PipeResult<ResultSet> windowed(const Select& s, Cluster& cluster, const TsQueryLayer& layer,
                               const std::optional<std::vector<std::string>>& fields,
                               const std::vector<LabelMatcher>& matchers, std::int64_t lower,
                               std::int64_t upper, bool ascending, std::uint64_t n) {
  const HiddenColumns hidden{std::string(kSeriesField)};
  // The range supplies an edge to start from when the statement leaves that side of time open.
  auto range = KV_TRY(cluster.ts_local_range(s.from));
  std::vector<Document> docs;
  std::int64_t start;
  std::int64_t end;
  if (ascending) {
    if (lower != kMin) {
      start = lower;
    } else if (range) {
      // Samples older than the range are fetched first in one open-ended read, so the windows can
      // begin at range->first without missing them.
      docs =
          KV_TRY(layer.gather_docs(s, cluster, fields, matchers, kMin, sat_add(range->first, -1)));
      start = range->first;
    } else {
      // With neither a lower bound nor a range there is no point to step from, so everything is
      // read at once.
      auto all = KV_TRY(layer.gather_docs(s, cluster, fields, matchers, lower, upper));
      return project(s, std::move(all), hidden);
    }
    end = upper;
  } else {
    if (upper != kMax) {
      start = upper;
    } else {
      // Starts at the newest end of the range, or at the wall clock if there is none. The read
      // that follows picks up anything later than that, such as samples stamped in the future.
      start = range ? range->second : layer.wall_ms();
      docs = KV_TRY(layer.gather_docs(s, cluster, fields, matchers, sat_add(start, 1), kMax));
    }
    end = lower;
  }
  std::int64_t width = kTsFirstWindowMs;
  // Whole windows are kept, so `docs` may end up holding more than `n`; the statement passed to
  // project still has the limit.
  while (docs.size() < n && (ascending ? start <= end : start >= end)) {
    std::int64_t lo, hi;
    bool last;
    if (ascending) {
      lo = start;
      // Windows are inclusive at both ends, hence width - 1. From start 1000 with width 100,
      // ascending covers 1000 to 1099 and resumes at 1100; descending covers 901 to 1000 and
      // resumes at 900.
      hi = sat_add(start, width - 1);
      if (hi >= end) hi = end;
      last = hi >= end;
    } else {
      hi = start;
      lo = sat_add(start, -(width - 1));
      if (lo <= end) lo = end;
      last = lo <= end;
    }
    auto got = KV_TRY(layer.gather_docs(s, cluster, fields, matchers, lo, hi));
    if (got.empty()) {
      std::int64_t grown;
      // Empty windows widen the next one, from w to 4w to 16w, so long gaps take few reads.
      // Overflow clamps to kMax, and a window with documents resets the width.
      width = __builtin_mul_overflow(width, 4, &grown) ? kMax : grown;
    } else {
      width = kTsFirstWindowMs;
    }
    for (auto& d : got) docs.push_back(std::move(d));
    // Must come before `start` moves. If `end` is kMax or kMin, the saturating step would leave
    // `start` in place and the loop condition would stay true.
    if (last) break;
    start = ascending ? sat_add(hi, 1) : sat_add(lo, -1);
  }
  return project(s, std::move(docs), hidden);
}

}  // namespace

// Leaves bounds and matchers as the caller set them, so nothing is narrowed and the filter does
// all the work in gather_docs.
void TsQueryLayer::extract_pushdown(const Expr&, std::int64_t&, std::int64_t&,
                                    std::vector<LabelMatcher>&) const {}
// Returning false keeps any statement with a filter off the partial-aggregate route.
bool TsQueryLayer::fully_pushable(const Expr&) const { return false; }
// Clears `usable` as well as refusing, so the plan fails on both checks run_ts_select makes.
bool TsQueryLayer::plan_expr_ok(const Expr&, TsPartialPlan& plan) const {
  plan.usable = false;
  return false;
}
PipeResult<std::optional<ResultSet>> TsQueryLayer::run_partials(const Select&, const TsPartialPlan&,
                                                                const std::vector<LabelMatcher>&,
                                                                std::int64_t, std::int64_t,
                                                                Cluster&) const {
  // An empty optional means "not answered" rather than "no rows"; run_ts_select then carries on
  // with the raw samples.
  return std::optional<ResultSet>();
}

PipeResult<std::vector<Document>> TsQueryLayer::gather_docs(
    const Select& select, Cluster& cluster, const std::optional<std::vector<std::string>>& fields,
    const std::vector<LabelMatcher>& matchers, std::int64_t lower, std::int64_t upper) const {
  TsQueryArgs args;
  args.matchers = matchers;
  args.lower = lower;
  args.upper = upper;
  args.fields = fields;
  std::vector<TsSeries> series = KV_TRY(cluster.ts_query(select.from, args));
  std::vector<Document> out;
  for (const TsSeries& s : series) {
    std::string field;
    std::string identity;
    Document base;
    for (const auto& [name, value] : s.labels) {
      // The identity joins every label, the field label included, so two fields under the same
      // label set count as separate series. Labels a=1 and b=2 give "a=1,b=2,".
      identity += name + "=" + value + ",";
      if (name == kFieldLabel) {
        field = value;
      } else {
        base.insert(name, Value::from_string(value));
      }
    }
    base.insert(std::string(kSeriesField), Value::from_string(identity));
    for (const auto& [ts, v] : s.samples) {
      // Ticks before the filter runs, so rejected samples are metered too.
      KV_TRY(scan_meter::tick(1));
      Document doc = base;
      doc.insert("ts", Value::from_timestamp(ts));
      if (!field.empty()) doc.insert(field, Value::from_float(v));
      // The complete filter is checked on each document, so pushed-down bounds and matchers only
      // need to reduce what is read, not replace the filter.
      if (select.filter && !KV_TRY(eval::eval_predicate(*select.filter, doc))) continue;
      out.push_back(std::move(doc));
    }
  }
  return out;
}

std::int64_t TsQueryLayer::wall_ms() const {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

const TsQueryLayer& default_ts_layer() {
  // Built once on first use and shared by all callers, so the returned reference stays valid until
  // program exit.
  static const TsQueryLayer layer;
  return layer;
}

// Rewrites COUNT(*) to COUNT(field) wherever it occurs inside the expression and leaves other
// aggregates alone. If the mapping fails, the original expression comes back unchanged.
Expr count_star_substitute(const Expr& expr, const std::string& field) {
  auto out = map_aggregates(expr, [&](const Expr& call) -> PipeResult<Expr> {
    const auto& a = *call.get_if<Expr::Aggregate>();
    if (a.func.kind == AggFunc::Kind::Count && a.arg.kind == AggArg::Kind::Star) {
      return Expr(Expr::Aggregate{a.func, AggArg::plain(Expr::column(field))});
    }
    return call;
  });
  return out ? std::move(*out) : expr;
}

PipeResult<ResultSet> run_ts_select(const Select& original, Cluster& cluster,
                                    const std::vector<std::string>& series_key,
                                    const TsQueryLayer& layer) {
  if (original.nearest) {
    return std::unexpected(
        EngineError::unsupported("NEAREST is not supported on time-series tables"));
  }
  if (!original.joins.empty() || !original.set_ops.empty()) {
    return std::unexpected(
        EngineError::unsupported("JOIN/UNION are not supported on time-series tables"));
  }
  std::int64_t lower = kMin, upper = kMax;
  std::vector<LabelMatcher> matchers;
  if (original.filter) layer.extract_pushdown(*original.filter, lower, upper, matchers);
  // The label-set route passes matchers but no times to the cluster, so a time-bounded statement
  // must not take it.
  const bool narrowed = lower != kMin || upper != kMax;
  const std::set<std::string> keys(series_key.begin(), series_key.end());

  // Label sets alone.
  {
    const Select& s = original;
    bool items_ok = !s.items.empty();
    for (const auto& item : s.items) {
      auto col = item.is_wildcard() ? std::nullopt : plain_column(item.expr);
      // Each item must be a bare series key; a wildcard or computed item rules this route out.
      items_ok = items_ok && col && keys.contains(*col);
    }
    bool rest_ok = !s.filter || mentions_only(*s.filter, keys);
    for (const auto& k : s.order_by) rest_ok = rest_ok && mentions_only(k.expr, keys);
    if (s.distinct && s.group_by.empty() && !s.group_top && !s.having && !narrowed && items_ok &&
        rest_ok) {
      std::vector<TsLabels> sets = KV_TRY(cluster.ts_series_sets(s.from, matchers));
      KV_TRY(scan_meter::tick(sets.size()));
      std::vector<Document> docs;
      for (const TsLabels& labels : sets) {
        Document d;
        for (const auto& [name, value] : labels) {
          // Dropping the field label makes series that differ only by field produce equal
          // documents. The route requires DISTINCT, which `s` still carries into project.
          if (name != kFieldLabel) d.insert(name, Value::from_string(value));
        }
        if (s.filter && !KV_TRY(eval::eval_predicate(*s.filter, d))) continue;
        docs.push_back(std::move(d));
      }
      return project(s, std::move(docs), HiddenColumns{});
    }
  }

  // Time bounds alone.
  if (!original.filter && !original.having && !original.distinct && !original.group_top &&
      original.group_by.empty() && !original.items.empty()) {
    bool all_bounds = true;
    // Tests whether the optional holds a value, not the value itself: MAX(ts) holds false and
    // still qualifies.
    for (const auto& item : original.items) all_bounds = all_bounds && ts_bound_item(item);
    if (all_bounds) {
      // If the cluster reports no bounds, control falls through to the general routes below.
      if (auto bounds = KV_TRY(cluster.ts_bounds(original.from))) {
        ResultSet out;
        std::vector<Value> row;
        for (const auto& item : original.items) {
          out.columns.push_back(item_name(item));
          const bool is_min = *ts_bound_item(item);
          row.push_back(Value::from_timestamp(is_min ? bounds->first : bounds->second));
        }
        // The result has exactly one row, so LIMIT 0 or any positive OFFSET removes it while the
        // column names remain.
        const bool none =
            (original.limit && *original.limit == 0) || (original.offset && *original.offset > 0);
        if (!none) out.rows.push_back(std::move(row));
        return out;
      }
    }
  }

  const bool aggregating = has_aggregate_item(original) || !original.group_by.empty();
  Select s = original;

  // COUNT(*) over a table of one field counts that field's samples.
  bool counts_star = (original.having && has_count_star(*original.having));
  for (const auto& item : original.items) {
    counts_star = counts_star || (!item.is_wildcard() && has_count_star(item.expr));
  }
  for (const auto& k : original.order_by) counts_star = counts_star || has_count_star(k.expr);
  if (counts_star && aggregating) {
    std::vector<TsLabels> sets = KV_TRY(cluster.ts_series_sets(s.from, matchers));
    std::set<std::string> fields;
    for (const auto& labels : sets) {
      for (const auto& [name, value] : labels) {
        if (name == kFieldLabel) fields.insert(value);
      }
    }
    // With no field or several, there is no single column to count, so COUNT(*) is left as
    // written.
    if (fields.size() == 1) {
      const std::string& field = *fields.begin();
      for (auto& item : s.items) {
        if (item.is_wildcard() || !has_count_star(item.expr)) continue;
        // The alias has to be fixed before the rewrite, or the result column would take its name
        // from the substituted expression.
        if (!item.alias) item.alias = expr_name(item.expr);
        item.expr = count_star_substitute(item.expr, field);
      }
      if (s.having) s.having = count_star_substitute(*s.having, field);
      for (auto& k : s.order_by) k.expr = count_star_substitute(k.expr, field);
    }
  }

  // Partial aggregates.
  if (aggregating && (!s.filter || layer.fully_pushable(*s.filter))) {
    TsPartialPlan plan;
    bool ok = true;
    for (const Expr& g : s.group_by) {
      if (auto col = plain_column(g)) {
        // Only ordinary label names can be plan keys. Grouping by raw ts, a dotted name or a
        // reserved name such as __series__ goes to the raw route.
        if (*col == "ts" || col->find('.') != std::string::npos || col->starts_with("__")) {
          ok = false;
        } else {
          plan.label_keys.push_back(*col);
        }
        continue;
      }
      const auto* f = g.get_if<Expr::Func>();
      std::optional<std::int64_t> ms;
      if (f != nullptr && f->name == "time_bucket" && f->args.size() == 2) {
        auto ts_arg = plain_column(f->args[1]);
        if (ts_arg && *ts_arg == "ts") ms = const_ms(f->args[0]);
      }
      // Accepts one positive constant bucket. A second time_bucket, a zero width or any other
      // computed key rejects the plan.
      if (!ms || *ms <= 0 || plan.bucket_ms) {
        ok = false;
      } else {
        plan.bucket_ms = *ms;
      }
    }
    for (const auto& item : s.items) ok = ok && !item.is_wildcard();
    if (ok) {
      // The same plan is passed through items, HAVING and ORDER BY in turn, and the first refusal
      // stops further calls.
      for (const auto& item : s.items) ok = ok && layer.plan_expr_ok(item.expr, plan);
      if (s.having) ok = ok && layer.plan_expr_ok(*s.having, plan);
      for (const auto& k : s.order_by) ok = ok && layer.plan_expr_ok(k.expr, plan);
      ok = ok && plan.usable;
    }
    if (ok) {
      auto answered = KV_TRY(layer.run_partials(s, plan, matchers, lower, upper, cluster));
      if (answered) return std::move(*answered);
    }
  }

  // The fields the statement reads.
  std::optional<std::vector<std::string>> fields;
  {
    std::set<std::string> cols;
    bool star = false;
    for (const auto& item : s.items) {
      if (item.is_wildcard()) {
        star = true;
      } else {
        column_refs(item.expr, cols);
      }
    }
    if (s.filter) column_refs(*s.filter, cols);
    for (const Expr& g : s.group_by) column_refs(g, cols);
    if (s.having) column_refs(*s.having, cols);
    for (const auto& k : s.order_by) column_refs(k.expr, cols);
    // A wildcard, or a statement that names no column, leaves `fields` unset instead of passing an
    // empty list.
    if (!star && !cols.empty()) fields = std::vector<std::string>(cols.begin(), cols.end());
  }

  // Newest or oldest samples under a LIMIT.
  if (!has_aggregate_item(s) && s.group_by.empty() && !s.distinct && !s.group_top && s.limit) {
    // Stays unset when the ordering is not by ts alone, which rules out windowing because rows
    // found early might not be the ones wanted. Without ORDER BY, the newest samples are taken.
    std::optional<bool> ascending;
    if (s.order_by.empty()) {
      ascending = false;
    } else if (s.order_by.size() == 1) {
      auto col = plain_column(s.order_by[0].expr);
      if (col && *col == "ts") ascending = !s.order_by[0].descending;
    }
    // Skipped rows have to be read too: LIMIT 10 OFFSET 5 needs 15 documents.
    const std::uint64_t n = limit_plus_offset(*s.limit, s.offset.value_or(0));
    if (ascending && n > 0) {
      return windowed(s, cluster, layer, fields, matchers, lower, upper, *ascending, n);
    }
  }

  // Last resort: reads every sample within the bounds. The series column is named as hidden
  // because gather_docs adds it to each document.
  std::vector<Document> docs =
      KV_TRY(layer.gather_docs(s, cluster, fields, matchers, lower, upper));
  return project(s, std::move(docs), HiddenColumns{std::string(kSeriesField)});
}

}  // namespace kvoril_engine::exec
