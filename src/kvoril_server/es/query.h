#pragma once
// The query DSL as a WHERE condition of a statement tree. Full-text clauses become the search
// functions, structured ones comparisons, "bool" an AND/OR/NOT tree with a scoring wrapper for
// optional clauses. Values enter the tree as literals only.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "kvoril_server/context.h"
#include "kvoril_sql/expr.h"

namespace kvoril_server::es {

using Condition = std::optional<kvoril_sql::ast::Expr>;
using Translated = std::expected<Condition, std::string>;

// Nested clause levels a query may hold before it is refused.
inline constexpr int kMaxQueryDepth = 256;

// The keyword fields of an index's search index, which exact-value clauses search instead of
// comparing.
struct ExactFields {
  std::set<std::string, std::less<>> names;
  // Every field of the search index with its type ("long", "keyword", "text", …).
  std::map<std::string, std::string, std::less<>> types;
  // The request's wall-clock time in epoch milliseconds, the "now" of date math.
  std::int64_t now_ms = 0;

  static ExactFields for_index(shared::Backend& backend, std::string_view index);
  std::optional<std::string> exact_field(std::string_view field) const;
  // The column a sort, search_after or aggregation field reads: "<c>.keyword", listed as the
  // keyword sub-field of column c, reads c; a ".keyword" name not listed has no mapping.
  std::expected<std::string, std::string> column_of(std::string_view field) const;
};

// `query` is read with its object members in byte order of their keys.
Translated query_expr(const base::json::Value& query, const ExactFields& exact);

// The one-field form of the full-text clauses: (field, text).
std::expected<std::pair<std::string, std::string>, std::string> field_and_text(
    std::string_view kind, const base::json::Value& spec);

kvoril_sql::ast::Expr func(std::string_view name, std::vector<kvoril_sql::ast::Expr> args);
// Folded from the left; none for an empty list.
Condition or_of(std::vector<kvoril_sql::ast::Expr> list);
Condition and_of(std::vector<kvoril_sql::ast::Expr> list);
Condition merge_and(Condition first, Condition second);
bool expr_uses_search(const kvoril_sql::ast::Expr& e);

// Geo readers.
std::expected<std::pair<std::string, const base::json::Value*>, std::string> geo_field(
    std::string_view clause, const base::json::Value& spec);
// (latitude, longitude)
std::expected<std::pair<double, double>, std::string> geo_point(const base::json::Value& v);
std::expected<double, std::string> geo_distance_meters(const base::json::Value& v);

}  // namespace kvoril_server::es
