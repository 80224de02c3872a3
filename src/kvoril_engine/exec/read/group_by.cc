/*
 * Turns gathered rows into the result of a grouped or aggregate SELECT. Rows are split into groups
 * by an encoded key. For each group, aggregate calls are replaced by literals computed over its
 * rows, and the remaining plain expression is evaluated against the group's first row. HAVING, the
 * output items and ORDER BY keys all take that path, while a TOP clause instead keeps ranked rows
 * from each group and hands them to the ordinary row projection. Three recursive walks over the
 * expression tree support this: one rewrites aggregates, one detects them and one collects column
 * names. Errors travel back as unexpected values, and the first one ends the whole query.
 */
#include "kvoril_engine/exec/read/group_by.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/read/aggregate.h"
#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::Box;

// What one group costs beyond its rows, which the gather already charged: the key kept twice
// (the map and the group) and the bookkeeping of the group itself.
constexpr std::uint64_t kGroupOverheadBytes = 64;

using Groups = std::vector<std::vector<Document>>;

// The rows split into groups in order of first appearance. Without GROUP BY there is one group
// holding every row, which exists for no rows only when `empty_group` is set.
PipeResult<Groups> form_groups(const Select& select, std::vector<Document> rows, bool empty_group) {
  Groups groups;
  if (select.group_by.empty()) {
    if (!rows.empty() || empty_group) {
      // The single group has no key, so only the fixed 64 bytes are charged.
      if (auto c = scan_meter::charge_bytes(kGroupOverheadBytes); !c) {
        return std::unexpected(std::move(c).error());
      }
      groups.push_back(std::move(rows));
    }
    return groups;
  }
  // Looked up by a view of the encoded key, so a row of a known group allocates no key.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  // Maps an encoded key to a position in `groups`. A position stays valid when `groups`
  // reallocates on growth, which a pointer to a group would not.
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index;
  std::vector<std::uint8_t> key;
  for (Document& row : rows) {
    kvoril_types::value::Array values;
    values.reserve(select.group_by.size());
    for (const Expr& e : select.group_by) {
      auto v = eval::eval(e, row);
      if (!v) return std::unexpected(std::move(v).error());
      values.push_back(std::move(*v));
    }
    key.clear();
    // The values are encoded as one array, so a key of several expressions becomes a single byte
    // string. Two rows share a group exactly when these bytes are equal.
    Value::from_array(std::move(values)).encode_value(key);
    // This view points into the reused `key` buffer and holds only until the next row rewrites it,
    // which is why the map stores its own string.
    const std::string_view k(reinterpret_cast<const char*>(key.data()), key.size());
    auto it = index.find(k);
    if (it == index.end()) {
      // Charged once per new group and before anything is stored, so a refused charge stops the
      // query first. A 10-byte key costs 2 * 10 + 64 = 84 bytes.
      if (auto c = scan_meter::charge_bytes(2 * k.size() + kGroupOverheadBytes); !c) {
        return std::unexpected(std::move(c).error());
      }
      // groups.size() is read before the new group is appended, so it equals the position that
      // group is about to take. Swapping these two statements would make each entry point one past
      // its group.
      it = index.emplace(std::string(k), groups.size()).first;
      groups.emplace_back();
    }
    groups[it->second].push_back(std::move(row));
  }
  return groups;
}

// Shared by the node kinds with one child: maps the child, then lets `build` wrap the result in a
// new node. `build` runs before this returns, so callers may capture their locals by reference.
template <class Build>
PipeResult<Expr> map_boxed(const Box<Expr>& child, const AggregateMapper& fn, Build build) {
  auto mapped = map_aggregates(*child, fn);
  if (!mapped) return std::unexpected(std::move(mapped).error());
  return build(Box<Expr>(std::move(*mapped)));
}

// Keeps the order and number of expressions, and stops at the first one that fails.
PipeResult<std::vector<Expr>> map_all(const std::vector<Expr>& exprs, const AggregateMapper& fn) {
  std::vector<Expr> out;
  out.reserve(exprs.size());
  for (const Expr& e : exprs) {
    auto mapped = map_aggregates(e, fn);
    if (!mapped) return std::unexpected(std::move(mapped).error());
    out.push_back(std::move(*mapped));
  }
  return out;
}

// HAVING of one group: lowered over its rows, tested against its first row.
PipeResult<bool> passes_having(const Select& select, std::span<const Document> rows,
                               const Document& representative) {
  // Without a HAVING clause every group passes, and no aggregate is computed.
  if (!select.having) return true;
  auto lowered = lower_aggregates(*select.having, rows);
  if (!lowered) return std::unexpected(std::move(lowered).error());
  return eval::eval_predicate(*lowered, representative);
}

// Aggregates see all of `rows`, while plain columns outside them are read from `representative`
// alone. The lowering has to come first, since it leaves only literals where the aggregates stood.
PipeResult<Value> eval_lowered(const Expr& expr, std::span<const Document> rows,
                               const Document& representative) {
  auto lowered = lower_aggregates(expr, rows);
  if (!lowered) return std::unexpected(std::move(lowered).error());
  return eval::eval(*lowered, representative);
}

// Names follow the order of the items, matching the order in which select_aggregate pushes values
// into a row. It reads item.expr without a wildcard check, so the caller must have ruled wildcards
// out.
std::vector<std::string> column_names(const Select& select) {
  std::vector<std::string> names;
  for (const SelectItem& item : select.items) {
    names.push_back(item.alias ? *item.alias : expr_name(item.expr));
  }
  return names;
}

// Both checks run before grouping, so an unsupported query fails without evaluating any key.
// Groups are then handled one at a time, and the surviving rows end up in `kept` by order of group
// and, within a group, by rank.
PipeResult<ResultSet> select_group_top(const Select& select, std::vector<Document> rows,
                                       bool finish) {
  const auto& top = *select.group_top;
  if (contains_aggregate(top.by)) {
    return std::unexpected(EngineError::unsupported(
        "TOP ... BY ranks individual rows \u2014 the ranking expression cannot contain an "
        "aggregate"));
  }
  for (const SelectItem& item : select.items) {
    if (!item.is_wildcard() && contains_aggregate(item.expr)) {
      return std::unexpected(EngineError::unsupported(
          "With GROUP BY ... TOP the output is the groups' rows, not aggregates \u2014 drop the "
          "aggregate or the TOP clause"));
    }
  }
  // Passing false means no rows give no groups, so each group below has at least one row and
  // group.front() is valid.
  auto groups = form_groups(select, std::move(rows), false);
  if (!groups) return std::unexpected(std::move(groups).error());
  // The clause says whether it ascends, while the sort key takes the opposite flag, hence the
  // negation.
  const std::vector<OrderKey> rank = {OrderKey{top.by, !top.ascending}};
  std::vector<Document> kept;
  for (std::vector<Document>& group : *groups) {
    // HAVING is tested before the sort, so its aggregates cover the whole group and not just the
    // top rows, and its representative is still the first row as gathered.
    auto pass = passes_having(select, group, group.front());
    if (!pass) return std::unexpected(std::move(pass).error());
    if (!*pass) {
      group.clear();
      continue;
    }
    // top.k is passed to the sort itself. Nothing is cut afterwards: all rows left in the group
    // are kept.
    if (auto sorted = sort_docs(group, rank, true, top.k); !sorted) {
      return std::unexpected(std::move(sorted).error());
    }
    for (Document& d : group) kept.push_back(std::move(d));
    group.clear();
  }
  return select_rows(select, std::move(kept), false, {}, finish);
}

}  // namespace

// Builds a new tree and leaves `expr` untouched. `fn` receives each aggregate node whole, and the
// walk does not descend into its argument. Children are mapped left to right, and the first error
// is returned at once. A node kind with children needs its own case here, in contains_aggregate
// and in column_refs, or aggregates and columns beneath it go unnoticed.
PipeResult<Expr> map_aggregates(const Expr& expr, const AggregateMapper& fn) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Parameter:
    case Expr::Kind::Column:
      return expr;
    case Expr::Kind::Aggregate: {
      return fn(expr);
    }
    case Expr::Kind::Unary: {
      const auto& u = *expr.get_if<Expr::Unary>();
      return map_boxed(u.expr, fn, [&](Box<Expr> e) {
        return Expr(Expr::Unary{u.op, std::move(e)});
      });
    }
    case Expr::Kind::Binary: {
      const auto& b = *expr.get_if<Expr::Binary>();
      auto left = map_aggregates(*b.left, fn);
      if (!left) return std::unexpected(std::move(left).error());
      auto right = map_aggregates(*b.right, fn);
      if (!right) return std::unexpected(std::move(right).error());
      return Expr(Expr::Binary{b.op, Box<Expr>(std::move(*left)), Box<Expr>(std::move(*right))});
    }
    case Expr::Kind::IsNull: {
      const auto& n = *expr.get_if<Expr::IsNull>();
      return map_boxed(n.expr, fn, [&](Box<Expr> e) {
        return Expr(Expr::IsNull{std::move(e), n.negated});
      });
    }
    case Expr::Kind::InList: {
      const auto& in = *expr.get_if<Expr::InList>();
      auto tested = map_aggregates(*in.expr, fn);
      if (!tested) return std::unexpected(std::move(tested).error());
      auto list = map_all(in.list, fn);
      if (!list) return std::unexpected(std::move(list).error());
      return Expr(Expr::InList{Box<Expr>(std::move(*tested)), std::move(*list), in.negated});
    }
    case Expr::Kind::Between: {
      const auto& b = *expr.get_if<Expr::Between>();
      auto tested = map_aggregates(*b.expr, fn);
      if (!tested) return std::unexpected(std::move(tested).error());
      auto lo = map_aggregates(*b.lo, fn);
      if (!lo) return std::unexpected(std::move(lo).error());
      auto hi = map_aggregates(*b.hi, fn);
      if (!hi) return std::unexpected(std::move(hi).error());
      return Expr(Expr::Between{Box<Expr>(std::move(*tested)), Box<Expr>(std::move(*lo)),
                                Box<Expr>(std::move(*hi)), b.negated});
    }
    case Expr::Kind::Like: {
      const auto& l = *expr.get_if<Expr::Like>();
      auto tested = map_aggregates(*l.expr, fn);
      if (!tested) return std::unexpected(std::move(tested).error());
      auto pattern = map_aggregates(*l.pattern, fn);
      if (!pattern) return std::unexpected(std::move(pattern).error());
      return Expr(Expr::Like{Box<Expr>(std::move(*tested)), Box<Expr>(std::move(*pattern)),
                             l.case_insensitive, l.negated});
    }
    case Expr::Kind::Func: {
      const auto& f = *expr.get_if<Expr::Func>();
      auto args = map_all(f.args, fn);
      if (!args) return std::unexpected(std::move(args).error());
      return Expr(Expr::Func{f.name, std::move(*args)});
    }
  }
  return expr;
}

// With three rows, COUNT(*) > 2 becomes 3 > 2, which can then be evaluated without the group. The
// lambda holds only a span, which suffices because it is used up before this returns.
PipeResult<Expr> lower_aggregates(const Expr& expr, std::span<const Document> rows) {
  return map_aggregates(expr, [rows](const Expr& call) -> PipeResult<Expr> {
    const auto& a = *call.get_if<Expr::Aggregate>();
    auto v = eval_aggregate(a.func, a.arg, rows);
    if (!v) return std::unexpected(std::move(v).error());
    return Expr::literal(std::move(*v));
  });
}

// Stops at the first aggregate found. It visits the same children as map_aggregates, so false
// means that lowering would have nothing to replace.
bool contains_aggregate(const Expr& expr) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Parameter:
    case Expr::Kind::Column:
      return false;
    case Expr::Kind::Aggregate:
      return true;
    case Expr::Kind::Unary:
      return contains_aggregate(*expr.get_if<Expr::Unary>()->expr);
    case Expr::Kind::Binary: {
      const auto& b = *expr.get_if<Expr::Binary>();
      return contains_aggregate(*b.left) || contains_aggregate(*b.right);
    }
    case Expr::Kind::IsNull:
      return contains_aggregate(*expr.get_if<Expr::IsNull>()->expr);
    case Expr::Kind::InList: {
      const auto& in = *expr.get_if<Expr::InList>();
      return contains_aggregate(*in.expr) ||
             std::any_of(in.list.begin(), in.list.end(),
                         [](const Expr& e) { return contains_aggregate(e); });
    }
    case Expr::Kind::Between: {
      const auto& b = *expr.get_if<Expr::Between>();
      return contains_aggregate(*b.expr) || contains_aggregate(*b.lo) || contains_aggregate(*b.hi);
    }
    case Expr::Kind::Like: {
      const auto& l = *expr.get_if<Expr::Like>();
      return contains_aggregate(*l.expr) || contains_aggregate(*l.pattern);
    }
    case Expr::Kind::Func: {
      const auto& f = *expr.get_if<Expr::Func>();
      return std::any_of(f.args.begin(), f.args.end(),
                         [](const Expr& e) { return contains_aggregate(e); });
    }
  }
  return false;
}

bool is_grouped(const Select& select) {
  if (!select.group_by.empty()) return true;
  // An aggregate among the items is enough without GROUP BY; all rows then form one group.
  // Wildcards are tested first, so their expression is never inspected.
  return std::any_of(select.items.begin(), select.items.end(), [](const SelectItem& item) {
    return !item.is_wildcard() && contains_aggregate(item.expr);
  });
}

// Adds to `out` without clearing it, so several expressions can be collected into one set, where
// repeated names merge.
void column_refs(const Expr& expr, std::set<std::string>& out) {
  switch (expr.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Parameter:
      return;
    case Expr::Kind::Column: {
      const std::string& name = expr.get_if<Expr::Column>()->name;
      // Only the part before the first dot is kept: "address.city" gives "address". Without a dot,
      // find returns npos and substr yields the whole name.
      out.insert(name.substr(0, name.find('.')));
      return;
    }
    case Expr::Kind::Aggregate: {
      const auto& a = *expr.get_if<Expr::Aggregate>();
      // A star argument names no column, so it adds nothing and its expression is not
      // dereferenced.
      if (a.arg.kind != AggArg::Kind::Star) column_refs(*a.arg.expr, out);
      return;
    }
    case Expr::Kind::Unary:
      column_refs(*expr.get_if<Expr::Unary>()->expr, out);
      return;
    case Expr::Kind::Binary: {
      const auto& b = *expr.get_if<Expr::Binary>();
      column_refs(*b.left, out);
      column_refs(*b.right, out);
      return;
    }
    case Expr::Kind::IsNull:
      column_refs(*expr.get_if<Expr::IsNull>()->expr, out);
      return;
    case Expr::Kind::InList: {
      const auto& in = *expr.get_if<Expr::InList>();
      column_refs(*in.expr, out);
      for (const Expr& e : in.list) column_refs(e, out);
      return;
    }
    case Expr::Kind::Between: {
      const auto& b = *expr.get_if<Expr::Between>();
      column_refs(*b.expr, out);
      column_refs(*b.lo, out);
      column_refs(*b.hi, out);
      return;
    }
    case Expr::Kind::Like: {
      const auto& l = *expr.get_if<Expr::Like>();
      column_refs(*l.expr, out);
      column_refs(*l.pattern, out);
      return;
    }
    case Expr::Kind::Func:
      for (const Expr& e : expr.get_if<Expr::Func>()->args) column_refs(e, out);
      return;
  }
}

// Collects the top-level columns that the items, filter, GROUP BY, HAVING and ORDER BY mention. No
// value means the set was not worked out for this kind of query, which differs from an empty set:
// a lone COUNT(*) yields an empty set because it reads no column. A new clause that reads columns
// has to be added here too.
std::optional<std::set<std::string>> group_by_projection_columns(const Select& select) {
  if (!is_grouped(select) || select.group_top || !select.joins.empty() || !select.set_ops.empty() ||
      select.nearest) {
    return std::nullopt;
  }
  std::set<std::string> columns;
  for (const SelectItem& item : select.items) {
    if (item.is_wildcard()) return std::nullopt;
    column_refs(item.expr, columns);
  }
  if (select.filter) column_refs(*select.filter, columns);
  for (const Expr& e : select.group_by) column_refs(e, columns);
  if (select.having) column_refs(*select.having, columns);
  for (const OrderKey& key : select.order_by) column_refs(key.expr, columns);
  return columns;
}

PipeResult<ResultSet> select_aggregate(const Select& select, std::vector<Document> rows,
                                       bool finish) {
  if (select.group_top) return select_group_top(select, std::move(rows), finish);
  for (const SelectItem& item : select.items) {
    if (item.is_wildcard()) {
      return std::unexpected(
          EngineError::unsupported("`*` cannot be combined with aggregates or GROUP BY"));
    }
  }
  // Passing true lets an aggregate without GROUP BY still produce a group from zero rows. With
  // GROUP BY the flag has no effect, and zero rows give zero groups.
  auto groups = form_groups(select, std::move(rows), true);
  if (!groups) return std::unexpected(std::move(groups).error());

  ResultSet out;
  out.columns = column_names(select);
  // ORDER BY keys matter only where this call orders; the UNION path orders the combined rows.
  const bool orders = finish && !select.order_by.empty();
  // Runs parallel to out.rows: keys[i] belongs to out.rows[i]. Both grow only for groups that pass
  // HAVING, which keeps the positions aligned for the sort.
  std::vector<ValueRow> keys;
  // Stands in as the representative of an empty group, since front() on an empty vector is
  // undefined.
  const Document no_row;
  for (std::vector<Document>& group : *groups) {
    const Document& representative = group.empty() ? no_row : group.front();
    auto pass = passes_having(select, group, representative);
    if (!pass) return std::unexpected(std::move(pass).error());
    if (*pass) {
      ValueRow row;
      row.reserve(select.items.size());
      for (const SelectItem& item : select.items) {
        auto v = eval_lowered(item.expr, group, representative);
        if (!v) return std::unexpected(std::move(v).error());
        row.push_back(std::move(*v));
      }
      if (orders) {
        ValueRow key;
        key.reserve(select.order_by.size());
        for (const OrderKey& k : select.order_by) {
          auto v = eval_lowered(k.expr, group, representative);
          if (!v) return std::unexpected(std::move(v).error());
          key.push_back(std::move(*v));
        }
        keys.push_back(std::move(key));
      }
      out.rows.push_back(std::move(row));
    }
    // Destroys the group's documents as soon as its output is computed, whether or not it passed,
    // so they don't all live until the end.
    group.clear();
  }

  if (orders) {
    // Gives positions into out.rows rather than moving the rows itself. An order of {2, 0, 1} puts
    // the third row first. Each row is moved from, so a position may occur only once.
    const std::vector<std::size_t> order = order_positions(keys, select.order_by);
    std::vector<ValueRow> sorted;
    sorted.reserve(order.size());
    for (std::size_t p : order) sorted.push_back(std::move(out.rows[p]));
    out.rows = std::move(sorted);
  }
  // Duplicates go before the limit, so OFFSET and LIMIT count distinct rows: for a, a, b with
  // LIMIT 2 the result is a, b, where cutting first would leave only a. Unlike ordering and the
  // limit, this step does not depend on `finish`.
  if (select.distinct) dedup_rows(out.rows);
  if (finish) apply_offset_limit(out.rows, select.offset, select.limit);
  return out;
}

}  // namespace kvoril_engine::exec
