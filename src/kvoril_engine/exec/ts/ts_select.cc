/*
 * Narrows a SELECT to a time range and label matchers, then tries answers in a fixed order: label
 * sets, time bounds, partial aggregates, a moving window, and last a gather of the whole range. A
 * path that does not fit falls through to the next, and COUNT(*) may be rewritten just before the
 * partial step. Gathers, partial reads and the clock go through the TsQueryLayer, so a subclass
 * can replace them, while label sets and bounds come straight from the cluster. A raw-only layer
 * skips the first three answers but still uses the rewrite and the window.
 */
#include "kvoril_engine/exec/ts/ts_select.h"

#include <algorithm>
#include <set>

#include "base/result.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;
using ts_query::kTsMax;
using ts_query::kTsMin;

// Entry in a label set that names the series' field. It is dropped when label sets become rows,
// and its distinct values decide the COUNT(*) rewrite.
constexpr std::string_view kFieldLabel = "__field__";

// The pointer refers into the expression, so it must not outlive it; null means something other
// than a plain column.
const std::string* bare_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  return c == nullptr ? nullptr : &c->name;
}

bool has_aggregate_item(const Select& s) {
  for (const auto& item : s.items) {
    if (!item.is_wildcard() && contains_aggregate(item.expr)) return true;
  }
  return false;
}

// MIN(ts) or MAX(ts): true for MIN, false for MAX.
std::optional<bool> ts_bound_item(const SelectItem& item) {
  if (item.is_wildcard()) return std::nullopt;
  const auto* a = item.expr.get_if<Expr::Aggregate>();
  if (a == nullptr || a->arg.kind != AggArg::Kind::Expr) return std::nullopt;
  if (a->func.kind != AggFunc::Kind::Min && a->func.kind != AggFunc::Kind::Max) return std::nullopt;
  const std::string* col = bare_column(*a->arg.expr);
  if (col == nullptr || *col != "ts") return std::nullopt;
  return a->func.kind == AggFunc::Kind::Min;
}

// Overflow needs two operands of the same sign, so the sign of b alone tells which end to clamp
// to.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kTsMax : kTsMin;
  return r;
}

const HiddenColumns& series_hidden() {
  static const HiddenColumns hidden{"__series__"};
  return hidden;
}

// Label sets carry no timestamps, so a time bound rules this answer out. DISTINCT is required
// because several sets can share the selected labels, one for each field. The filter and sort keys
// may use key labels only, as the rows built from the sets hold nothing else.
bool label_sets_answer(const Select& s, const std::vector<std::string>& key, bool bounded) {
  if (!s.distinct || !s.group_by.empty() || s.group_top || s.having || bounded) return false;
  if (s.items.empty()) return false;
  for (const auto& item : s.items) {
    if (item.is_wildcard()) return false;
    const std::string* col = bare_column(item.expr);
    if (col == nullptr || std::find(key.begin(), key.end(), *col) == key.end()) return false;
  }
  if (s.filter && !ts_query::only_key_labels(*s.filter, key)) return false;
  for (const auto& k : s.order_by) {
    if (!ts_query::only_key_labels(k.expr, key)) return false;
  }
  return true;
}

bool counts_star(const Select& s) {
  bool found = s.having && ts_query::has_count_star(*s.having);
  for (const auto& item : s.items) {
    found = found || (!item.is_wildcard() && ts_query::has_count_star(item.expr));
  }
  for (const auto& k : s.order_by) found = found || ts_query::has_count_star(k.expr);
  return found;
}

// Newest (descending) or oldest rows first, in windows growing fourfold across empty stretches;
// nothing when the plain gather must answer instead.
PipeResult<std::optional<std::vector<Document>>> window_search(
    const Select& s, Cluster& cluster, const TsQueryLayer& layer,
    const std::optional<std::vector<std::string>>& needed,
    const std::vector<LabelMatcher>& matchers, std::int64_t lo, std::int64_t hi, bool ascending,
    std::uint64_t n) {
  using Docs = std::optional<std::vector<Document>>;
  // The range only picks where the windows start. Rows beyond it are read first in one open-ended
  // gather, so a range that does not cover them costs a read but loses nothing.
  const auto range = KV_TRY(cluster.ts_local_range(s.from));
  std::vector<Document> docs;
  std::int64_t start = lo;
  std::int64_t end = hi;
  if (ascending) {
    if (lo == kTsMin && range) {
      start = range->first;
      if (n == 0 || start == kTsMin) return Docs();
      docs = KV_TRY(layer.gather_docs(s, cluster, needed, matchers, kTsMin, sat_add(start, -1)));
    }
    // Still at kTsMin means no starting point is known, and small windows climbing from the lowest
    // timestamp would be hopeless; the plain gather takes over. A lower bound from the filter
    // serves as the start directly.
    if (n == 0 || start == kTsMin) return Docs();
  } else if (hi == kTsMax) {
    end = range ? range->second : layer.wall_ms();
    if (n == 0 || end == kTsMax) return Docs();
    docs = KV_TRY(layer.gather_docs(s, cluster, needed, matchers, sat_add(end, 1), kTsMax));
  } else if (n == 0) {
    return Docs();
  }
  std::int64_t width = kTsFirstWindowMs;
  while (docs.size() < n && start <= end) {
    // Both ends are inclusive, hence width - 1: an end of 10,000,000 and a width of 60,000 give
    // 9,940,001. Saturation and the clamp keep the window inside the range.
    const std::int64_t from = ascending ? start : std::max(sat_add(end, -(width - 1)), start);
    const std::int64_t to = ascending ? std::min(sat_add(start, width - 1), end) : end;
    auto got = KV_TRY(layer.gather_docs(s, cluster, needed, matchers, from, to));
    // An empty window makes the next one four times wider; a hit resets the width, so that the
    // last stretch before n is reached does not pull in far more rows than needed.
    if (got.empty()) {
      std::int64_t grown;
      width = __builtin_mul_overflow(width, 4, &grown) ? kTsMax : grown;
    } else {
      width = kTsFirstWindowMs;
    }
    for (auto& d : got) docs.push_back(std::move(d));
    // The break comes before the step because the bound may be the extreme timestamp, where one
    // more step would overflow. Stepping past the inclusive edge keeps windows from overlapping,
    // so no row is read twice.
    if (ascending) {
      if (to >= end) break;
      start = to + 1;
    } else {
      if (from <= start) break;
      end = from - 1;
    }
  }
  return Docs(std::move(docs));
}

}  // namespace

PipeResult<std::vector<Document>> TsQueryLayer::gather_docs(
    const Select& select, Cluster& cluster, const std::optional<std::vector<std::string>>& needed,
    const std::vector<LabelMatcher>& matchers, std::int64_t lo, std::int64_t hi) const {
  return ts_query::gather_docs(select, cluster, needed, matchers, lo, hi);
}

PipeResult<std::optional<ResultSet>> TsQueryLayer::run_partials(
    const Select& select, const ts_query::PartialsPlan& plan,
    const std::vector<LabelMatcher>& matchers, std::int64_t lo, std::int64_t hi,
    Cluster& cluster) const {
  return ts_query::run_partials(select, plan, matchers, lo, hi, cluster);
}

std::int64_t TsQueryLayer::wall_ms() const { return ts_query::wall_ms(); }

const TsQueryLayer& default_ts_layer() {
  static const TsQueryLayer layer;
  return layer;
}

const TsQueryLayer& raw_ts_layer() {
  static const TsQueryLayer layer(true);
  return layer;
}

PipeResult<ResultSet> run_ts_select(const Select& original, Cluster& cluster,
                                    const std::vector<std::string>& series_key,
                                    const TsQueryLayer& layer) {
  // Refusals come before the first cluster call, so a refused statement reads nothing.
  if (original.nearest) {
    return std::unexpected(
        EngineError::unsupported("NEAREST is not supported on time-series tables"));
  }
  if (!original.joins.empty() || !original.set_ops.empty()) {
    return std::unexpected(
        EngineError::unsupported("JOIN/UNION are not supported on time-series tables"));
  }
  // Inclusive bounds, starting as the whole time line. The filter itself stays in the statement.
  std::int64_t lo = kTsMin, hi = kTsMax;
  std::vector<LabelMatcher> matchers;
  if (original.filter) ts_query::extract_pushdown(*original.filter, lo, hi, matchers);
  const bool bounded = lo != kTsMin || hi != kTsMax;

  if (!layer.raw_only() && label_sets_answer(original, series_key, bounded)) {
    std::vector<TsLabels> sets = KV_TRY(cluster.ts_series_sets(original.from, matchers));
    // Charges the label sets to the statement's meter before rows are built; a refusal ends the
    // statement here.
    KV_TRY(scan_meter::tick(sets.size()));
    std::vector<Document> docs;
    for (const TsLabels& labels : sets) {
      Document d;
      for (const auto& [name, value] : labels) {
        // Without the field name, the sets of usage and idle for one host become equal rows, which
        // DISTINCT then folds.
        if (name != kFieldLabel) d.insert(name, Value::from_string(value));
      }
      // The whole filter runs again on the labels, so a cluster that returns more sets than the
      // matchers select does no harm.
      if (original.filter && !KV_TRY(eval::eval_predicate(*original.filter, d))) continue;
      docs.push_back(std::move(d));
    }
    return project(original, std::move(docs), HiddenColumns{});
  }

  // The bounds describe the entire table, so a filter or grouping rules them out. The check for
  // empty items is needed because all_of holds for an empty list.
  if (!layer.raw_only() && !original.filter && !original.having && !original.distinct &&
      !original.group_top && original.group_by.empty() && !original.items.empty() &&
      std::all_of(original.items.begin(), original.items.end(),
                  [](const SelectItem& i) { return ts_bound_item(i).has_value(); })) {
    if (auto bounds = KV_TRY(cluster.ts_bounds(original.from))) {
      ResultSet out;
      std::vector<Value> row;
      for (const auto& item : original.items) {
        out.columns.push_back(item.alias ? *item.alias : expr_name(item.expr));
        row.push_back(Value::from_timestamp(*ts_bound_item(item) ? bounds->first : bounds->second));
      }
      // The answer is a single row, so LIMIT 0 or an OFFSET of 1 or more removes it; the column
      // names stay.
      const bool none =
          (original.limit && *original.limit == 0) || (original.offset && *original.offset > 0);
      if (!none) out.rows.push_back(std::move(row));
      return out;
    }
  }

  Select s = original;
  if (counts_star(original) && is_grouped(original)) {
    const std::vector<TsLabels> sets = KV_TRY(cluster.ts_series_sets(original.from, matchers));
    std::set<std::string> fields;
    for (const auto& labels : sets) {
      for (const auto& [name, value] : labels) {
        if (name == kFieldLabel) fields.insert(value);
      }
    }
    // With exactly one field among the matched series, each row holds one sample of that field, so
    // counting rows and counting its samples agree. With two fields a row may lack either one, and
    // the statement stays as it is.
    if (fields.size() == 1) s = ts_query::count_star_rewrite(original, *fields.begin());
  }

  if (!layer.raw_only()) {
    if (auto plan = ts_query::plan_partials(s)) {
      auto answered = layer.run_partials(s, *plan, matchers, lo, hi, cluster);
      // Only the statement's meter (KILL, deadline, budget) ends it here: the raw rows would be
      // refused the same way. Any other failure leaves the answer to the raw rows.
      if (!answered && answered.error().kind() == EngineError::Kind::ResourceLimit) {
        return std::unexpected(std::move(answered.error()));
      }
      // Success with an empty optional also means no answer, and control goes on to the raw rows.
      if (answered && *answered) return std::move(**answered);
    }
  }

  std::optional<std::vector<std::string>> needed;
  {
    std::vector<std::string> cols;
    bool star = false;
    for (const auto& item : s.items) {
      if (item.is_wildcard()) {
        star = true;
      } else {
        ts_query::collect_extra_columns(item.expr, series_key, cols);
      }
    }
    if (s.filter) ts_query::collect_extra_columns(*s.filter, series_key, cols);
    for (const Expr& g : s.group_by) ts_query::collect_extra_columns(g, series_key, cols);
    if (s.having) ts_query::collect_extra_columns(*s.having, series_key, cols);
    for (const auto& k : s.order_by) ts_query::collect_extra_columns(k.expr, series_key, cols);
    // An empty list is never passed on: gather_docs gets either named columns or no list at all,
    // the latter also under a wildcard.
    if (!star && !cols.empty()) needed = std::move(cols);
  }

  // Stopping early is right only if each row stands alone; aggregates, groups and DISTINCT need
  // the whole range. Without ORDER BY the newest rows are taken.
  if (!has_aggregate_item(s) && s.group_by.empty() && !s.distinct && !s.group_top && s.limit) {
    std::optional<bool> ascending;
    if (s.order_by.empty()) {
      ascending = false;
    } else if (s.order_by.size() == 1) {
      const std::string* col = bare_column(s.order_by[0].expr);
      if (col != nullptr && *col == "ts") ascending = !s.order_by[0].descending;
    }
    if (ascending) {
      // Rows skipped by OFFSET must be found too: LIMIT 10 OFFSET 20 needs 30.
      const std::uint64_t n = limit_plus_offset(*s.limit, s.offset.value_or(0));
      auto docs = KV_TRY(window_search(s, cluster, layer, needed, matchers, lo, hi, *ascending, n));
      if (docs) return project(s, std::move(*docs), series_hidden());
    }
  }

  std::vector<Document> docs = KV_TRY(layer.gather_docs(s, cluster, needed, matchers, lo, hi));
  return project(s, std::move(docs), series_hidden());
}

}  // namespace kvoril_engine::exec
