// EXPLAIN: the plan a statement would take, as (aspect, decision) lines. The access line of a
// plain SELECT comes from plan_access with the shape the runner derives, so it names the path
// that actually runs.

#include "kvoril_engine/exec/plan/explain.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/vector/vector_search.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/read/group_by.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/proc/interpreter.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/proc.h"
#include "kvoril_sql/select.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::exec {

namespace ast = kvoril_sql::ast;

namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;
using Kind = ast::Statement::Kind;

// The comparison below is strict, so a LIMIT of exactly 10000 is still described as a bounded
// scatter and 10001 is not.
constexpr std::uint64_t kBoundedScatterLimit = 10000;

// The pointer refers into the statement's own optional, so it is valid only while the statement
// lives; nullptr means no filter.
const ast::Expr* filter_of(const std::optional<ast::Expr>& f) { return f ? &*f : nullptr; }

// Matches on the function name alone and ignores the arguments; explain_select uses it to
// recognise ranking by relevance.
bool is_score_call(const ast::Expr& e) {
  const auto* f = e.get_if<ast::Expr::Func>();
  return f != nullptr && f->name == "score";
}

// GROUP BY alone is enough, even when no selected item contains an aggregate. Items of other kinds
// than Expr are skipped, since only those are searched for one.
bool has_aggregate(const ast::Select& s) {
  if (!s.group_by.empty()) return true;
  return std::any_of(s.items.begin(), s.items.end(), [](const ast::SelectItem& i) {
    return i.kind == ast::SelectItem::Kind::Expr && contains_aggregate(i.expr);
  });
}

// An index plan without either bound covers the whole index, hence the last case.
std::string range_word(const IndexPlan& p) {
  if (p.lower_key && p.upper_key) return "bounded range";
  if (p.lower_key) return "lower-bounded range";
  if (p.upper_key) return "upper-bounded range";
  return "full index";
}

// Replaces each {} from left to right. The position moves past the inserted text, so braces inside
// a value are never taken for a placeholder. Spare values are dropped and spare placeholders stay.
// For example, "index scan via '{}' ({})" with t_v and "full index" gives "index scan via 't_v'
// (full index)".
std::string fill(std::string pattern, const std::vector<std::string>& values) {
  std::size_t at = 0;
  for (const auto& v : values) {
    at = pattern.find("{}", at);
    if (at == std::string::npos) break;
    pattern.replace(at, 2, v);
    at += v.size();
  }
  return pattern;
}

// Access of a SELECT without vector or full-text search: the path plan_access chooses.
EResult<void> explain_plain_access(const Database& db, const ast::Select& s, Lines& out) {
  const std::vector<std::string> pk = KV_TRY(db.table_primary_key(s.from));
  const ast::Expr* filter = filter_of(s.filter);
  const SelectShape shape = select_shape(s);
  std::optional<std::uint64_t> limit;
  // k is passed on as a limit only for a bounded shape; otherwise plan_access is told there is no
  // limit, even if the statement has one.
  if (shape.bounded) limit = shape.k;
  const AccessPlan plan = KV_TRY(plan_access(db, s.from, filter, shape.order, limit));
  switch (plan.path) {
    case AccessPath::kGeo:
      out.emplace_back("access", fill("geo index scan via '{}' ({} Morton-code range(s))",
                                      {plan.index_name, std::to_string(plan.targets.size())}));
      out.emplace_back("residual_filter", "exact geo_distance/geo_bbox re-checked on candidates");
      // Returns instead of breaking, so a geo scan never gets the order line added after the
      // switch.
      return {};
    case AccessPath::kPoint:
      out.emplace_back("access", "point read (primary-key equality)");
      break;
    case AccessPath::kKeySet: {
      std::size_t n = plan.targets.size();
      // The count of keys parsed from the filter takes precedence over the planned targets, which
      // serve as the fallback when pk_point_keys gives nothing.
      if (auto keys = pk_point_keys(pk, filter)) n = keys->size();
      out.emplace_back("access",
                       fill("point-read set (primary-key =/IN, {} keys)", {std::to_string(n)}));
      break;
    }
    case AccessPath::kWalk:
    case AccessPath::kWalkDesc:
      // The walk is named after the first key column. The empty check guards pk[0], which would
      // read past the end of an empty key list.
      out.emplace_back(
          "access",
          fill("primary-key ordered walk on '{}' ({}, early-stop at LIMIT; the table IS the "
               "primary index, so no sort and no separate index read)",
               {pk.empty() ? std::string() : pk[0],
                plan.path == AccessPath::kWalkDesc ? "DESC tail-walk" : "ASC"}));
      break;
    case AccessPath::kRange:
      out.emplace_back("access",
                       "primary-key range slice (leftmost PK column(s) equality-pinned and/or a "
                       "range on the next PK column; every shard scans only that key slice)");
      break;
    case AccessPath::kIndex: {
      std::optional<OrderPreference> pref;
      if (shape.order) pref = OrderPreference{shape.order->column, shape.order->descending};
      // The access plan supplies the index name and whether the walk is ordered, but the bounds
      // and direction come from planning the index again. The inputs must match those given to
      // plan_access, or the range described could belong to another choice. If this second call
      // finds nothing, the text falls back to "full index" and ASC.
      const std::optional<IndexPlan> ip = plan_index(db, s.from, filter, pref, limit.has_value());
      const std::string word = ip ? range_word(*ip) : "full index";
      if (plan.index_ordered) {
        out.emplace_back("access", fill("index-ordered walk via '{}' ({}, {}, early-stop at LIMIT)",
                                        {plan.index_name, word,
                                         ip && ip->descending ? "DESC tail-walk" : "ASC"}));
      } else {
        out.emplace_back("access", fill("index scan via '{}' ({})", {plan.index_name, word}));
      }
      break;
    }
    // Both paths read the whole table, so they share a line; top-k selection is the subject of the
    // order line below.
    case AccessPath::kTopK:
    case AccessPath::kFullScan:
      out.emplace_back("access", "full table scan (streaming k-way merge)");
      break;
  }
  // Chosen from the statement alone, not from the path. The limit is tested before the number of
  // sort keys: LIMIT 20000 always gets the first text, while LIMIT 100 gets the second with one
  // key and the third with several.
  if (s.limit && !s.order_by.empty()) {
    if (*s.limit > kBoundedScatterLimit) {
      out.emplace_back(
          "order", fill("ORDER BY + LIMIT uses top-k selection locally, but a LIMIT above {} has "
                        "no bounded scatter — clustered, this gathers every matching row and "
                        "sorts at the coordinator",
                        {std::to_string(kBoundedScatterLimit)}));
    } else if (s.order_by.size() == 1) {
      out.emplace_back("order",
                       "ORDER BY + LIMIT uses top-k selection, not a full sort (clustered: "
                       "bounded per-shard scatter)");
    } else {
      out.emplace_back(
          "order",
          "ORDER BY + LIMIT uses top-k selection, not a full sort (clustered: a MULTI-KEY sort "
          "rides leading-column windows under a completeness proof, falling back to a full "
          "gather-and-sort when the proof fails — e.g. when the leading column has too few "
          "distinct values)");
    }
  }
  return {};
}

// Picks one access description by testing, in this order, for a time-series table, a NEAREST
// clause, a search plan and finally a plain read. The order decides: a time-series table never
// reaches the search layer, and plan_access is consulted only when the other three do not apply.
// The clauses after the branch each add their own line whichever access was chosen.
EResult<void> explain_select(const Database& db, const SearchLayer& search_layer,
                             const ast::Select& s, Lines& out) {
  out.emplace_back("statement", "SELECT");
  out.emplace_back("table", s.from);
  const auto& c = db.catalog();
  // Declared outside the chain because the condition of a later branch assigns it. An empty value
  // there means the search layer does not serve this statement, while an error ends the
  // explanation.
  std::optional<SearchLayer::SelectPlan> search;
  if (c.timeseries.contains(s.from)) {
    out.emplace_back("access",
                     "time-series read: ts-range + label pushdown narrows the storage scan; "
                     "grouped aggregates ship per-series per-bucket partials on clusters; aged "
                     "buckets may serve from a rollup");
  } else if (s.nearest) {
    // Stays in the output when the table has no vector index. Otherwise the first match in catalog
    // order is named.
    std::string index = "<missing vector index>";
    for (const auto& [name, def] : c.vector_indexes) {
      if (def.table == s.from) {
        index = name;
        break;
      }
    }
    out.emplace_back("access", fill("vector search (HNSW) via index '{}'", {index}));
    if (s.filter) {
      out.emplace_back("residual_filter", "applied to candidates after the search");
      out.emplace_back("nearest_path",
                       KV_TRY(vector::nearest_path_text(db, index, &*s.filter)));
    }
  } else if ((search = KV_TRY(search_layer.plan_select(db, s)))) {
    const std::string& index = search->index;
    // Aggregation is tested first, so a grouped search is described by how its aggregates are
    // computed and its ORDER BY and LIMIT are not looked at here.
    if (has_aggregate(s)) {
      out.emplace_back(
          "access",
          fill(search->aggregate_mapped
                   ? "search aggregation: exact fast-field facet pushdown via '{}' (declines to "
                     "the row gather on any inexactness)"
                   : "search aggregation: row-gather fallback via '{}' (shape not servable by "
                     "the fast-field pushdown)",
               {index}));
    } else {
      const bool one_key = s.order_by.size() == 1;
      // Ranked retrieval needs either RERANK or a LIMIT whose only sort key is score() descending.
      // ORDER BY score() DESC LIMIT 10 gives k = 10; adding a rerank over the top 50 gives k = 50,
      // because the reranker's depth wins.
      if (s.rerank ||
          (s.limit && one_key && s.order_by[0].descending && is_score_call(s.order_by[0].expr))) {
        // Reading the limit without a check is valid: when rerank is absent, the condition above
        // has already required a limit.
        const std::uint64_t k = s.rerank ? s.rerank->top : *s.limit;
        out.emplace_back("access",
                         fill("BM25 top-k pushdown via '{}' (k = {})", {index, std::to_string(k)}));
      } else if (s.limit && one_key && s.order_by[0].expr.get_if<ast::Expr::Column>() != nullptr) {
        // Whether the column is a fast field is not looked up here, so the text states both
        // outcomes.
        out.emplace_back("access",
                         fill("search via '{}', index-ordered top-k when the sort column is a "
                              "declared fast field (else gather + sort)",
                              {index}));
      } else {
        out.emplace_back("access", fill("unranked search via '{}' (all matching keys)", {index}));
      }
      if (search->residual) {
        out.emplace_back("residual_filter",
                         "ordinary predicates filter the matches after the index");
      }
    }
  } else {
    KV_TRY(explain_plain_access(db, s, out));
  }
  if (s.after) {
    out.emplace_back("page",
                     "AFTER keyset cursor: ranked fetch (doubling depth) filtered strictly after "
                     "the (sort value, primary key) cursor");
  }
  if (s.rerank) {
    std::string model;
    // Stays empty without a named model, so the last placeholder below vanishes from the text.
    if (s.rerank->model) model = " (model '" + *s.rerank->model + "')";
    out.emplace_back("rerank", fill("top {} candidates re-scored coordinator-side by the "
                                    "inference reranker{}",
                                    {std::to_string(s.rerank->top), model}));
  }
  if (s.group_top) {
    out.emplace_back("group_top",
                     fill("per-group top-k rows: each group's {} best by the ranking expression "
                          "(row gather, ranked at the coordinator)",
                          {std::to_string(s.group_top->k)}));
  }
  if (!s.joins.empty()) {
    out.emplace_back("join",
                     "equi-joins hash-join, other predicates nested-loop; on a cluster both "
                     "sides gather at the coordinator");
  }
  return {};
}

// Shared by UPDATE and DELETE: what is both the statement name shown and the switch between the
// two texts, and any value other than "UPDATE" gets the tombstone wording. The table must be in
// the catalog's plain tables, so a name found only among the time-series tables is reported as not
// found.
EResult<void> explain_write(const Database& db, std::string_view what, const std::string& table,
                            const std::optional<ast::Expr>& filter, Lines& out) {
  auto def = db.catalog().tables.find(table);
  if (def == db.catalog().tables.end()) {
    return std::unexpected(EngineError::table_not_found(table));
  }
  // Without a WHERE clause the filter is null and the write is expected to count as a scan.
  const bool point = pk_point_key(def->second.primary_key, filter_of(filter)).has_value();
  out.emplace_back("statement", std::string(what));
  out.emplace_back("table", table);
  if (what == "UPDATE") {
    out.emplace_back("access", point ? "point read (primary-key equality), then write"
                                     : "scan matching rows, then write each");
  } else {
    out.emplace_back("access", point ? "point read (primary-key equality), then tombstone"
                                     : "scan matching rows, then tombstone each");
  }
  return {};
}

// A missing procedure or a body that does not parse becomes a "plan" line and the call still
// succeeds. An error while explaining an inner statement is passed to the caller instead.
EResult<void> explain_call(const Database& db, const ast::Call& call, Lines& out) {
  out.emplace_back("statement", "CALL");
  // Only for display and parsing; the catalog lookup below needs the full stored name.
  const std::string bare(names::split(call.name).second);
  out.emplace_back("procedure", bare);
  auto proc = db.catalog().procedures.find(call.name);
  if (proc == db.catalog().procedures.end()) {
    out.emplace_back("plan", "no such procedure");
    return {};
  }
  out.emplace_back("params", proc->second.param_signature());
  std::string footprint;
  for (const auto& [mode, table] : proc->second.footprint) {
    if (!footprint.empty()) footprint += ", ";
    footprint += mode + " " + std::string(names::split(table).second);
  }
  out.emplace_back("footprint", footprint);
  auto parsed = proc::parse_body(bare, proc->second, names::split(call.name).first);
  if (!parsed) {
    out.emplace_back("plan", parsed.error().to_string());
    return {};
  }
  std::string handlers;
  if (!parsed->handlers.empty()) {
    handlers = ", " + std::to_string(parsed->handlers.size()) + " exception handler(s)";
  }
  // Counts the entries of the parsed body, which can differ from the number of "statement" lines
  // that follow, since those are numbered per SQL statement.
  out.emplace_back("plan", fill("{} step(s){}, run at this coordinator; a RETURN's value is the "
                                "result, otherwise the last statement's rows",
                                {std::to_string(parsed->body.size()), handlers}));
  std::size_t n = 0;
  for (const auto& step : parsed->body) {
    // The callback returns nothing to for_each_sql, so the first error is parked here and raised
    // once the walk over the step has ended.
    EResult<void> failed;
    step.for_each_sql([&](const ast::Statement& inner) {
      // Once one statement has failed, the remaining ones in this step are skipped and the first
      // error is kept.
      if (!failed) return;
      // Goes back through the public entry point, so an inner statement is described just as it
      // would be on its own.
      auto nested = explain_statement(db, inner);
      if (!nested) {
        failed = std::unexpected(std::move(nested.error()));
        return;
      }
      std::string text;
      for (const auto& row : nested->rows) {
        if (!text.empty()) text += "; ";
        // Flattens the nested rows into one line, such as "statement = INSERT; table = t; write =
        // ...". Reading both cells as strings relies on explain_statement producing text values
        // only.
        text += *row[0].get_string() + " = " + *row[1].get_string();
      }
      // The counter lives outside the loop over steps, so numbering starts at 1 and runs on
      // through the whole body.
      out.emplace_back("statement " + std::to_string(++n), std::move(text));
    });
    KV_TRY(failed);
  }
  return {};
}

}  // namespace

// Collects lines first and turns them into rows at the end, so an error on the way returns no
// partial result. Each get_if is dereferenced unchecked because the kind has already been matched
// by its case.
EResult<result::ResultSet> explain_statement(const Database& db, const ast::Statement& st) {
  Lines lines;
  switch (st.kind()) {
    case Kind::Select:
      KV_TRY(explain_select(db, *db.layers().search, *st.get_if<ast::Select>(), lines));
      break;
    case Kind::Insert:
      // The table is not looked up, so an INSERT into an unknown table is still explained, unlike
      // UPDATE and DELETE.
      lines.emplace_back("statement", "INSERT");
      lines.emplace_back("table", st.get_if<ast::Insert>()->table);
      lines.emplace_back("write",
                         "keys route to their replica sets; acked at the write consistency; "
                         "secondary/search/vector indexes maintained per replica");
      break;
    case Kind::Update: {
      const auto& u = *st.get_if<ast::Update>();
      KV_TRY(explain_write(db, "UPDATE", u.table, u.filter, lines));
      break;
    }
    case Kind::Delete: {
      const auto& d = *st.get_if<ast::Delete>();
      KV_TRY(explain_write(db, "DELETE", d.table, d.filter, lines));
      break;
    }
    case Kind::Call:
      KV_TRY(explain_call(db, *st.get_if<ast::Call>(), lines));
      break;
    default: {
      const std::string debug = st.debug_string();
      // Takes the first word of the debug text as the statement name. Without a space find returns
      // npos and the whole text is used.
      lines.emplace_back("statement", debug.substr(0, debug.find(' ')));
      lines.emplace_back("plan", "executes directly (no data-access plan)");
      break;
    }
  }
  result::ResultSet rs;
  rs.columns = {"aspect", "decision"};
  for (auto& [aspect, decision] : lines) {
    // Done once for all decisions, which lets the helpers pass stored names through:
    // shop\x1forders is shown as shop.orders. Inner statements of a CALL have already been through
    // this step.
    std::replace(decision.begin(), decision.end(), '\x1f', '.');
    rs.rows.push_back(
        {Value::from_string(std::move(aspect)), Value::from_string(std::move(decision))});
  }
  return rs;
}

}  // namespace kvoril_engine::exec
