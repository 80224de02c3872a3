#pragma once
// The syntax tree of one query: projection, the FROM table with its joins, filtering, grouping,
// per-group top-k, UNION branches, ordering, paging, and the search clauses (NEAREST, RANK BY RRF,
// RERANK).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_sql/expr.h"

namespace kvoril_sql::ast {

// One output item: the star, or an expression with an optional AS name.
struct SelectItem {
  enum class Kind : std::uint8_t { Wildcard, Expr };
  Kind kind = Kind::Wildcard;
  ast::Expr expr;                    // Expr items only
  std::optional<std::string> alias;  // Expr items only

  static SelectItem wildcard() { return SelectItem{}; }
  static SelectItem of(ast::Expr e, std::optional<std::string> alias = std::nullopt) {
    return SelectItem{Kind::Expr, std::move(e), std::move(alias)};
  }
  bool is_wildcard() const { return kind == Kind::Wildcard; }

  // Wildcard, Expr { expr: Column("a"), alias: None }
  void append_debug(std::string& out) const;
};

enum class JoinKind : std::uint8_t { Inner, Left, Right, Cross };
std::string_view debug_string(JoinKind k);

struct Join {
  JoinKind kind = JoinKind::Inner;
  std::string table;
  std::string alias;  // empty when none was given
  std::optional<Expr> on;

  void append_debug(std::string& out) const;
};

struct OrderKey {
  Expr expr;
  bool descending = false;

  void append_debug(std::string& out) const;
};

// Vector nearest-neighbour clause.
struct Nearest {
  std::string path;  // document path of the vector column
  Expr query;
  Expr k;  // a literal or a parameter

  void append_debug(std::string& out) const;
};

// RANK BY RRF: reciprocal-rank fusion with constant k (at least 1).
struct Rrf {
  std::uint32_t constant = 60;

  void append_debug(std::string& out) const;
};

// RERANK: re-rank the `top` leading rows with a model.
struct Rerank {
  std::optional<std::string> column;
  std::optional<std::string> model;
  std::optional<std::string> query;
  std::uint64_t top = 100;

  void append_debug(std::string& out) const;
};

// GROUP BY … TOP k BY expr [ASC|DESC]
struct GroupTopK {
  std::uint64_t k = 1;
  Expr by;
  bool ascending = false;

  void append_debug(std::string& out) const;
};

struct SetOp;

struct Select {
  bool distinct = false;
  std::optional<Nearest> nearest;
  std::optional<Rrf> rrf;
  std::optional<Rerank> rerank;
  std::vector<SelectItem> items;
  std::string from;        // empty when the query has no FROM
  std::string from_alias;  // empty when none was given
  std::vector<Join> joins;
  std::optional<Expr> filter;
  std::vector<Expr> group_by;
  std::optional<GroupTopK> group_top;
  std::optional<Expr> having;
  std::vector<SetOp> set_ops;  // UNION branches after this query
  std::vector<OrderKey> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  std::optional<std::vector<Expr>> after;  // AFTER (…) keyset cursor
  std::optional<std::uint16_t> limit_param;   // LIMIT ?: the parameter index
  std::optional<std::uint16_t> offset_param;  // OFFSET ?: the parameter index

  Select();
  Select(const Select&);
  Select(Select&&) noexcept;
  Select& operator=(const Select&);
  Select& operator=(Select&&) noexcept;
  ~Select();

  // Calls `f(std::string&)` for every table name the query reads: `from` (when not empty), the
  // table of every join (also when empty), then depth first the same walk over every UNION
  // branch. `f` may rewrite a name in place. Aliases, expressions and paths are not visited.
  template <class F>
  void for_each_table_mut(F&& f);

  // Select { distinct: false, nearest: None, … }
  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

struct SetOp {
  bool all = false;  // UNION ALL; plain UNION removes duplicates
  Select select;

  void append_debug(std::string& out) const;
};

template <class F>
void Select::for_each_table_mut(F&& f) {
  if (!from.empty()) f(from);
  for (Join& j : joins) f(j.table);
  for (SetOp& op : set_ops) op.select.for_each_table_mut(f);
}

}  // namespace kvoril_sql::ast
