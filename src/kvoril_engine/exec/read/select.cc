/*
 * Runs a parsed SELECT against a Cluster and returns its columns and rows. run_select is the outer
 * entry: it checks bound counts, lets run_select_impl choose a path by the statement's form, and
 * adds a hint to scan budget errors. A plain single-table read goes to run_simple_select, which
 * tries shortcuts that avoid gathering documents and falls through to the next when one does not
 * apply. For a UNION, project_core computes each branch and finalize_compound then sorts and cuts
 * the combined rows once. run_select_pk_page stands apart as the entry for reading a table page by
 * page along its primary key.
 */
#include "kvoril_engine/exec/read/select.h"

#include <algorithm>
#include <utility>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/join.h"
#include "kvoril_engine/exec/read/join_stream.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/exec/read/stream_group.h"
#include "kvoril_engine/exec/read/stream_project.h"
#include "kvoril_engine/exec/ts/ts_select.h"
#include "kvoril_engine/vector/vector_search.h"

namespace kvoril_engine::exec {

namespace {

using kvoril_sql::ast::AggArg;
using kvoril_sql::ast::AggFunc;
using kvoril_types::value::Array;

// run_select recognises a budget error by this text, so it has to match the start of the message
// where the error is raised; if the two drift apart, the hint silently disappears.
constexpr std::string_view kBudgetPrefix = "scan budget exceeded";

// Borrowed from the statement; nullptr stands for no WHERE clause, so each row matches.
const Expr* filter_of(const Select& s) { return s.filter ? &*s.filter : nullptr; }

// Drops the keys and moves the documents out, keeping their order, which matters when the rows
// arrived already sorted.
std::vector<Document> documents_of(RowList rows) {
  std::vector<Document> docs;
  docs.reserve(rows.size());
  for (auto& row : rows) docs.push_back(std::move(row.second));
  return docs;
}

std::string item_name(const SelectItem& item) {
  return item.alias ? *item.alias : expr_name(item.expr);
}

// " [table sales.orders, filter column(s): status, total]" or " [table sales.orders]".
std::string budget_hint(const Select& s) {
  std::string table = s.from;
  // The parts of a table name are joined by the byte 0x1F inside the statement; the message shows
  // them with a dot.
  std::replace(table.begin(), table.end(), '\x1f', '.');
  std::vector<std::string> cols;
  if (s.filter) collect_filter_columns(*s.filter, cols);
  if (cols.empty()) return " [table " + table + "]";
  std::string joined;
  for (const auto& c : cols) {
    if (!joined.empty()) joined += ", ";
    joined += c;
  }
  return " [table " + table + ", filter column(s): " + joined + "]";
}

// Turns down the unsupported combinations before the query vector is resolved, so such a statement
// costs no search. The hits go to project in the order the search gave them.
SResult<ResultSet> run_nearest(const Select& s, Cluster& cluster) {
  if (!s.joins.empty() || !s.set_ops.empty()) {
    return std::unexpected(
        EngineError::unsupported("NEAREST cannot be combined with JOIN or UNION"));
  }
  // HAVING without GROUP BY, or a single aggregate among the items, makes the statement grouped as
  // well. The wildcard test comes first because a wildcard item has no expression to look into.
  bool grouped = !s.group_by.empty() || s.having.has_value();
  for (const auto& item : s.items) {
    if (!item.is_wildcard() && contains_aggregate(item.expr)) grouped = true;
  }
  if (grouped) {
    return std::unexpected(
        EngineError::unsupported("NEAREST cannot be combined with aggregates or GROUP BY"));
  }
  if (!s.order_by.empty()) {
    return std::unexpected(EngineError::unsupported(
        "NEAREST results are already ordered by distance; ORDER BY is not supported"));
  }
  std::vector<float> query =
      KV_TRY(resolve_query_vector(cluster, s.from, s.nearest->path, s.nearest->query));
  // k is evaluated against a document without fields, so it cannot depend on a row.
  const Document empty;
  Value k = KV_TRY(eval::eval(s.nearest->k, empty));
  // A k that is not an Int gives a null pointer here. Zero and negative values must be stopped
  // before the cast below, where -1 would turn into 18446744073709551615.
  const auto* n = k.get_int();
  if (n == nullptr || *n <= 0) {
    return std::unexpected(EngineError::type("NEAREST k must be a positive integer"));
  }
  auto hits = KV_TRY(cluster.vector_search(s.from, s.nearest->path, query,
                                           static_cast<std::uint64_t>(*n), filter_of(s)));
  std::vector<Document> docs;
  docs.reserve(hits.size());
  for (auto& hit : hits) {
    // The distance becomes an ordinary field of the document, so the projection can select it by
    // name like a stored one.
    hit.doc.insert("_distance", Value::from_float(hit.score));
    docs.push_back(std::move(hit.doc));
  }
  return project(s, std::move(docs), HiddenColumns{});
}

SResult<ResultSet> run_union(const Select& s, Cluster& cluster) {
  ResultSet acc = KV_TRY(project_core(s, cluster));
  // Branches are combined from left to right. In A UNION ALL B UNION C the last step also removes
  // duplicates between A and B; in A UNION B UNION ALL C the rows of C are kept even when they
  // repeat earlier ones.
  for (const auto& op : s.set_ops) {
    ResultSet branch = KV_TRY(project_core(op.select, cluster));
    // Just the number of columns has to agree. The result keeps the names of the first branch, and
    // rows are appended by position.
    if (branch.columns.size() != acc.columns.size()) {
      return std::unexpected(
          EngineError::unsupported("UNION branches must have the same number of columns"));
    }
    for (auto& row : branch.rows) acc.rows.push_back(std::move(row));
    // A plain UNION removes the duplicates of everything accumulated so far.
    if (!op.all) dedup_rows(acc.rows);
  }
  return finalize_compound(s, std::move(acc));
}

// The view points into the expression, so a caller that keeps the name longer must copy it, as
// select_shape does.
std::optional<std::string_view> plain_column(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  if (c == nullptr) return std::nullopt;
  return c->name;
}

// COUNT over an expression has another argument kind and does not qualify, so it never takes the
// row count shortcut.
bool is_count_star(const SelectItem& item) {
  if (item.is_wildcard()) return false;
  const auto* agg = item.expr.get_if<Expr::Aggregate>();
  return agg != nullptr && agg->func.kind == AggFunc::Kind::Count &&
         agg->arg.kind == AggArg::Kind::Star;
}

}  // namespace

SResult<QueryOutput> run_select(const Select& select, Cluster& cluster) {
  KV_TRY(check_bound_counts(select.limit_param, select.offset_param));
  auto rows = run_select_impl(select, cluster);
  if (rows) return QueryOutput::rows(std::move(*rows));
  EngineError err = std::move(rows.error());
  // Other errors, including resource limits with a different text, pass through unchanged. The
  // hint is added here, above the dispatch, so that a budget error from whichever path is covered;
  // for a join it names the FROM table alone.
  if (err.kind() == EngineError::Kind::ResourceLimit && err.text().size() >= 20 &&
      err.text().starts_with(kBudgetPrefix)) {
    err.text() += budget_hint(select);
  }
  return std::unexpected(std::move(err));
}

// The order of the tests decides which path wins. A missing FROM comes first because the series
// lookup needs a table name, and a series table is taken before NEAREST, UNION or joins are looked
// at. UNION precedes joins so that a first branch with joins reaches run_union, whose project_core
// gathers them.
SResult<ResultSet> run_select_impl(const Select& select, Cluster& cluster) {
  if (select.from.empty()) return run_const_select(select.items);
  if (auto series_key = KV_TRY(cluster.ts_series_key(select.from))) {
    const TsQueryLayer* layer = cluster.ts_layer();
    return run_ts_select(select, cluster, *series_key, layer ? *layer : default_ts_layer());
  }
  if (select.nearest) return run_nearest(select, cluster);
  if (!select.set_ops.empty()) return run_union(select, cluster);
  if (!select.joins.empty()) {
    // Without a streaming plan the joined documents are gathered in full and then projected.
    if (auto plan = plan_join_stream(select)) return run_join_stream(select, cluster, *plan);
    std::vector<Document> docs = KV_TRY(gather_join_docs(select, cluster));
    return project(select, std::move(docs), join_hidden_keys(select));
  }
  return run_simple_select(select, cluster);
}

// Gives exactly one row, with each item evaluated against an empty document: SELECT 1 + 1 AS n
// returns the column n and the value 2. A wildcard has no fields to expand into and is refused.
SResult<ResultSet> run_const_select(const std::vector<SelectItem>& items) {
  ResultSet out;
  std::vector<Value> row;
  const Document empty;
  for (const auto& item : items) {
    if (item.is_wildcard()) {
      return std::unexpected(EngineError::unsupported("SELECT * requires a FROM table"));
    }
    out.columns.push_back(item_name(item));
    Value v = KV_TRY(eval::eval(item.expr, empty));
    row.push_back(std::move(v));
  }
  out.rows.push_back(std::move(row));
  return out;
}

// Computes one UNION branch. Rows are requested without an order or a limit, since those belong to
// the combined result and are applied by finalize_compound; cutting a branch early could lose rows
// that the final order would keep.
SResult<ResultSet> project_core(const Select& select, Cluster& cluster) {
  if (select.from.empty()) return run_const_select(select.items);
  if (!select.joins.empty()) {
    std::vector<Document> docs = KV_TRY(gather_join_docs(select, cluster));
    if (is_grouped(select)) return select_aggregate(select, std::move(docs), false);
    return select_rows(select, std::move(docs), false, join_hidden_keys(select), false);
  }
  RowList rows;
  // When the columns a grouping needs are known, just those are read; otherwise whole documents
  // are fetched.
  if (auto projection = group_by_projection_columns(select)) {
    rows = KV_TRY(cluster.matching_rows_projected(select.from, filter_of(select), *projection));
  } else {
    rows = KV_TRY(cluster.matching_rows(select.from, filter_of(select)));
  }
  if (is_grouped(select)) return select_aggregate(select, documents_of(std::move(rows)), false);
  return select_rows(select, documents_of(std::move(rows)), false, HiddenColumns{}, false);
}

// Duplicates go first, then the sort, then OFFSET and LIMIT, so the limit counts distinct rows in
// their final order: 3, 1, 3, 2 with DISTINCT, ascending order and LIMIT 2 gives 1, 2.
SResult<ResultSet> finalize_compound(const Select& select, ResultSet combined) {
  if (select.distinct) dedup_rows(combined.rows);
  if (!select.order_by.empty()) {
    std::vector<ValueRow> keys;
    keys.reserve(combined.rows.size());
    for (const auto& row : combined.rows) {
      // ORDER BY sees the output columns, not the source fields: the key expressions are evaluated
      // on a document rebuilt from the result row. Values are copied into it because the row
      // itself is still needed.
      Document doc;
      // Taking the smaller count keeps both indexes in range if a row and the column list differ
      // in length.
      const std::size_t n = std::min(row.size(), combined.columns.size());
      for (std::size_t i = 0; i < n; ++i) doc.insert(combined.columns[i], row[i]);
      ValueRow values;
      values.reserve(select.order_by.size());
      for (const auto& key : select.order_by) {
        Value v = KV_TRY(eval::eval(key.expr, doc));
        values.push_back(std::move(v));
      }
      keys.push_back(std::move(values));
    }
    std::vector<std::size_t> order = order_positions(keys, select.order_by);
    std::vector<ValueRow> sorted;
    sorted.reserve(order.size());
    // Each row is moved out by its position, which relies on order naming every position once.
    for (std::size_t at : order) sorted.push_back(std::move(combined.rows[at]));
    combined.rows = std::move(sorted);
  }
  apply_offset_limit(combined.rows, select.offset, select.limit);
  return combined;
}

SelectShape select_shape(const Select& s) {
  SelectShape shape;
  shape.aggregating = is_grouped(s);
  if (!s.order_by.empty()) {
    // Just the first sort key is offered to the cluster, and then only as a plain column. The last
    // member tells whether it is the sole key: ORDER BY a, b asks for a with false.
    if (auto col = plain_column(s.order_by[0].expr)) {
      shape.order =
          OrderRequest{std::string(*col), s.order_by[0].descending, s.order_by.size() == 1};
    }
  }
  // The limit may be handed to the scan only if the first rows it finds are enough. DISTINCT could
  // still drop some of them, and an ORDER BY whose first key is an expression needs each row
  // before it can sort, so both leave the read unbounded. Grouping is not considered here; the
  // callers must not use the flag for a grouped statement.
  shape.bounded = s.limit.has_value() && !s.distinct && (s.order_by.empty() || shape.order);
  // Skipped rows have to be read too: LIMIT 10 OFFSET 5 needs 15. k is set whenever there is a
  // LIMIT, even if bounded is false, so it may be used as a scan limit only together with that
  // flag.
  if (s.limit) shape.k = limit_plus_offset(*s.limit, s.offset);
  return shape;
}

// Tries the cheapest answer first. Each shortcut returns when the cluster or a planner can serve
// it and otherwise falls through, so the order of the blocks is one of preference and the last
// block takes what is left.
SResult<ResultSet> run_simple_select(const Select& s, Cluster& cluster) {
  const SelectShape shape = select_shape(s);
  const Expr* filter = filter_of(s);

  // A count the cluster can give without reading rows.
  if (shape.aggregating && s.items.size() == 1 && s.group_by.empty() && !s.having &&
      is_count_star(s.items[0])) {
    std::optional<std::uint64_t> n;
    if (filter) {
      n = KV_TRY(cluster.count_filtered(s.from, filter));
    } else {
      n = KV_TRY(cluster.count_rows(s.from));
    }
    // The first call may have no answer, which is different from a count of 0. Then count_matching
    // is asked, and if that has none either, the statement goes on to the general grouping below.
    if (!n) n = KV_TRY(cluster.count_matching(s.from, filter));
    if (n) {
      ResultSet out;
      out.columns.push_back(item_name(s.items[0]));
      out.rows.push_back({Value::from_int(static_cast<std::int64_t>(*n))});
      // LIMIT and OFFSET apply even to this single row: LIMIT 0 or OFFSET 1 leaves the result
      // empty.
      apply_offset_limit(out.rows, s.offset, s.limit);
      return out;
    }
  }

  // The distinct values of one column.
  if (!shape.aggregating && s.distinct && s.order_by.empty() && s.items.size() == 1 &&
      !s.items[0].is_wildcard()) {
    if (auto col = plain_column(s.items[0].expr)) {
      // No value list means that the cluster cannot answer this way, and the general paths take
      // over; an empty list is a valid answer without rows.
      auto values = KV_TRY(cluster.distinct_values(s.from, *col, filter));
      if (values) {
        ResultSet out;
        out.columns.push_back(s.items[0].alias ? *s.items[0].alias : std::string(*col));
        for (auto& v : *values) out.rows.push_back({std::move(v)});
        apply_offset_limit(out.rows, s.offset, s.limit);
        return out;
      }
    }
  }

  // Only the projected and ORDER BY values of each row.
  if (!shape.aggregating) {
    if (auto plan = plan_stream_project(s)) {
      // A limit, a usable order or a key lookup favours one callback in sequence, which can stop
      // early or keep the rows in order. Other statements read the whole match anyway and fold it
      // in parallel.
      if (shape.bounded || shape.order || cluster.is_pk_point_lookup(s.from, filter)) {
        // Filled by the callback, so it must be declared first and outlive it.
        std::vector<StreamEntry> entries;
        RawCallback callback = streaming_callback(*plan, entries);
        std::optional<std::uint64_t> limit;
        if (shape.bounded) limit = shape.k;
        const bool ordered = KV_TRY(cluster.collect_rows_raw(s.from, filter, shape.order, limit,
                                                             &plan->projection, callback));
        return finish_rows_streaming(s, shape.order.has_value() && ordered, std::move(entries));
      }
      StreamProjectFold fold(*plan);
      KV_TRY(cluster.fold_rows_par(s.from, filter, &plan->projection, fold));
      // Without ORDER BY the sort values are not needed. A statement with one arrives here only
      // when its first key is not a plain column, so its entries still have to be sorted, hence
      // the false.
      if (s.order_by.empty()) return finish_rows_unordered(s, fold.combine_values());
      return finish_rows_streaming(s, false, fold.combine());
    }
  }

  // Groups folded as the rows stream past.
  if (shape.aggregating) {
    if (auto plan = plan_stream_group(s)) return run_stream_group(s, cluster, *plan);
  }

  // Gathered documents for the row pipeline or the grouping.
  if (shape.aggregating) {
    RowList rows;
    if (auto projection = group_by_projection_columns(s)) {
      rows = KV_TRY(cluster.matching_rows_projected(s.from, filter, *projection));
    } else {
      // No order and no limit are passed: a grouping needs each matching row, and LIMIT counts
      // groups, not the rows that go into them.
      auto gathered =
          KV_TRY(cluster.matching_rows_ordered(s.from, filter, std::nullopt, std::nullopt));
      rows = std::move(gathered.first);
    }
    return select_aggregate(s, documents_of(std::move(rows)), true);
  }
  std::optional<std::uint64_t> limit;
  // Grouped statements have returned by now, so bounded can be relied on here.
  if (shape.bounded) limit = shape.k;
  auto [rows, ordered] = KV_TRY(cluster.matching_rows_ordered(s.from, filter, shape.order, limit));
  // The flag speaks only for the ordering request that was passed.
  const bool already_ordered = shape.order.has_value() && ordered;
  return select_rows(s, documents_of(std::move(rows)), already_ordered, HiddenColumns{}, true);
}

// Reads one page of rows after a cursor on the primary key. The caller must have checked the
// statement's form: one ORDER BY column, a LIMIT, a literal AFTER value and plain columns as
// items. A breach of that throws ThreadStop, while conditions that depend on the table or the
// cursor's value come back as ordinary errors.
SResult<ResultSet> run_select_pk_page(const Select& s, Cluster& cluster) {
  if (s.order_by.size() != 1 || !s.order_by[0].expr.is<Expr::Column>() || !s.limit || !s.after ||
      s.after->empty() || !(*s.after)[0].is<Expr::Literal>()) {
    throw base::ThreadStop("run_select_pk_page: statement lacks the paging shape");
  }
  for (const auto& item : s.items) {
    if (item.is_wildcard() || !item.expr.is<Expr::Column>()) {
      throw base::ThreadStop("run_select_pk_page: select item is not a column");
    }
  }
  std::vector<std::string> pk = KV_TRY(cluster.primary_key(s.from));
  const std::string& order_col = s.order_by[0].expr.get_if<Expr::Column>()->name;
  // One cursor value can mark a position only in a key of a single column, so a composite key is
  // refused.
  if (pk.size() != 1 || order_col != pk[0]) {
    return std::unexpected(EngineError::unsupported(
        "AFTER on a plain SELECT requires ORDER BY the table's single-column primary key ASC"));
  }
  const Value& cursor = (*s.after)[0].get_if<Expr::Literal>()->value;
  if (cursor.is_null()) {
    return std::unexpected(EngineError::unsupported("AFTER cursor must be non-NULL"));
  }
  std::vector<Document> docs = KV_TRY(cluster.pk_page_rows(s.from, filter_of(s), cursor, *s.limit));
  ResultSet out;
  for (const auto& item : s.items) {
    out.columns.push_back(item.alias ? *item.alias : item.expr.get_if<Expr::Column>()->name);
  }
  for (const auto& doc : docs) {
    std::vector<Value> row;
    row.reserve(s.items.size());
    for (const auto& item : s.items) {
      // A field the document lacks gives a null pointer and becomes Null, so each row has as many
      // values as there are columns.
      const Value* v = doc.get(item.expr.get_if<Expr::Column>()->name);
      row.push_back(v ? *v : Value::null());
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

// Searches the expression tree depth first and stops at the first function name that is_call
// accepts. Arguments are searched as well, so the inner call in f(g(x)) is found even when f is
// not accepted.
bool expr_has_func(const Expr& e, const std::function<bool(std::string_view)>& is_call) {
  auto any = [&](const auto&... children) { return (expr_has_func(children, is_call) || ...); };
  return std::visit(
      [&](const auto& n) -> bool {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Expr::Func>) {
          if (is_call(n.name)) return true;
          for (const auto& a : n.args)
            if (expr_has_func(a, is_call)) return true;
          return false;
        } else if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull>) {
          return any(*n.expr);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          return any(*n.left, *n.right);
        } else if constexpr (std::is_same_v<N, Expr::InList>) {
          if (any(*n.expr)) return true;
          for (const auto& item : n.list)
            if (expr_has_func(item, is_call)) return true;
          return false;
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
          return any(*n.expr, *n.lo, *n.hi);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          return any(*n.expr, *n.pattern);
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          // The kind must be tested before the dereference, since COUNT(*) carries no argument
          // expression.
          return n.arg.kind == AggArg::Kind::Expr && any(*n.arg.expr);
        } else {
          // Node kinds not named above count as leaves. A new kind with child expressions needs
          // its own branch, or calls inside it go unnoticed.
          return false;
        }
      },
      e.node);
}

// Names follow item_name, the same rule run_const_select and the count shortcut use. A wildcard
// cannot be named without the table's rows, so callers must rule it out first; it throws instead
// of returning an error.
std::vector<std::string> select_column_names(const Select& select) {
  std::vector<std::string> names;
  names.reserve(select.items.size());
  for (const auto& item : select.items) {
    if (item.is_wildcard()) throw base::ThreadStop("select_column_names: `*` item");
    names.push_back(item_name(item));
  }
  return names;
}

}  // namespace kvoril_engine::exec
