#pragma once
// Reading and rewriting the expressions of a parsed statement: parameter counting and binding,
// NOW() resolution, SELECT-list aliases, column references, and substitution of procedure
// variables and function values.
//
// Two walks underlie everything here:
// - the expression walk (visit_expr, mutate_expr): pre-order; after the callback has seen (and
//   possibly replaced) a node, the walk descends into the children the node then has: Unary its
//   operand; Binary left, right; IsNull its operand; InList the operand, then the list; Between
//   expr, lo, hi; Like expr, pattern; Aggregate its argument only when it is a plain expression
//   (Distinct, ApproxDistinct and Star arguments are not visited); Func its arguments.
// - the statement walk (visit_statement, mutate_statement): through any Explain wrappers, then
//   Call arguments; Insert rows, then DO UPDATE values; Select (the SELECT walk below); Update
//   assignment values, then WHERE; Delete WHERE; nothing for other kinds. The SELECT walk:
//   NEAREST query and k, item expressions, join ON conditions, WHERE, GROUP BY keys, HAVING,
//   every UNION branch (recursively), ORDER BY keys, AFTER values.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_sql/ast.h"
#include "kvoril_sql/bind_error.h"

namespace kvoril_sql::bind {

using ast::Expr;
using ast::Select;
using ast::Statement;
using ast::Value;

// (name, value) pairs; the first pair whose name matches wins.
using VarList = std::span<const std::pair<std::string, Value>>;

// Calls g(child) for each child the expression walk descends into, in walk order.
template <class E, class G>
void for_each_child(E& e, G&& g) {
  switch (e.kind()) {
    case Expr::Kind::Unary: g(*std::get<Expr::Unary>(e.node).expr); return;
    case Expr::Kind::Binary: {
      auto& n = std::get<Expr::Binary>(e.node);
      g(*n.left);
      g(*n.right);
      return;
    }
    case Expr::Kind::IsNull: g(*std::get<Expr::IsNull>(e.node).expr); return;
    case Expr::Kind::InList: {
      auto& n = std::get<Expr::InList>(e.node);
      g(*n.expr);
      for (auto& x : n.list) g(x);
      return;
    }
    case Expr::Kind::Between: {
      auto& n = std::get<Expr::Between>(e.node);
      g(*n.expr);
      g(*n.lo);
      g(*n.hi);
      return;
    }
    case Expr::Kind::Like: {
      auto& n = std::get<Expr::Like>(e.node);
      g(*n.expr);
      g(*n.pattern);
      return;
    }
    case Expr::Kind::Aggregate: {
      auto& n = std::get<Expr::Aggregate>(e.node);
      if (n.arg.kind == ast::AggArg::Kind::Expr && n.arg.expr) g(*n.arg.expr);
      return;
    }
    case Expr::Kind::Func:
      for (auto& x : std::get<Expr::Func>(e.node).args) g(x);
      return;
    default:
      return;
  }
}

template <class F>
  requires std::invocable<F&, const Expr&>
void visit_expr(const Expr& e, F&& f) {
  f(e);
  for_each_child(e, [&](const Expr& c) { visit_expr(c, f); });
}

template <class F>
  requires std::invocable<F&, Expr&>
void mutate_expr(Expr& e, F&& f) {
  f(e);
  for_each_child(e, [&](Expr& c) { mutate_expr(c, f); });
}

// Calls f on each top-level expression of the SELECT walk.
template <class S, class F>
void for_each_select_expr(S& s, F&& f) {
  if (s.nearest) {
    f(s.nearest->query);
    f(s.nearest->k);
  }
  for (auto& item : s.items) {
    if (!item.is_wildcard()) f(item.expr);
  }
  for (auto& j : s.joins) {
    if (j.on) f(*j.on);
  }
  if (s.filter) f(*s.filter);
  for (auto& g : s.group_by) f(g);
  if (s.having) f(*s.having);
  for (auto& op : s.set_ops) for_each_select_expr(op.select, f);
  for (auto& k : s.order_by) f(k.expr);
  if (s.after) {
    for (auto& a : *s.after) f(a);
  }
}

// The statement an Explain chain wraps (the statement itself when it is no Explain).
const Statement& walked(const Statement& s);
Statement& walked(Statement& s);

// Calls f on each top-level expression of the statement walk.
template <class S, class F>
void for_each_statement_expr(S& stmt, F&& f) {
  auto& s = walked(stmt);
  if (auto* call = s.template get_if<ast::Call>()) {
    for (auto& a : call->args) f(a);
  } else if (auto* ins = s.template get_if<ast::Insert>()) {
    for (auto& row : ins->rows) {
      for (auto& v : row) f(v);
    }
    if (ins->on_conflict && ins->on_conflict->kind == ast::OnConflict::Kind::DoUpdate) {
      for (auto& a : ins->on_conflict->assignments) f(a.second);
    }
  } else if (auto* sel = s.template get_if<Select>()) {
    for_each_select_expr(*sel, f);
  } else if (auto* up = s.template get_if<ast::Update>()) {
    for (auto& a : up->assignments) f(a.second);
    if (up->filter) f(*up->filter);
  } else if (auto* del = s.template get_if<ast::Delete>()) {
    if (del->filter) f(*del->filter);
  }
}

template <class F>
void visit_select(const Select& s, F&& f) {
  for_each_select_expr(s, [&](const Expr& e) { visit_expr(e, f); });
}
template <class F>
void mutate_select(Select& s, F&& f) {
  for_each_select_expr(s, [&](Expr& e) { mutate_expr(e, f); });
}
template <class F>
void visit_statement(const Statement& s, F&& f) {
  for_each_statement_expr(s, [&](const Expr& e) { visit_expr(e, f); });
}
template <class F>
void mutate_statement(Statement& s, F&& f) {
  for_each_statement_expr(s, [&](Expr& e) { mutate_expr(e, f); });
}

struct ParamCount {
  bool preparable = false;  // Call, Insert, Select, Update, Delete (through Explain)
  std::size_t count = 0;    // one more than the largest parameter index met, or 0
};
ParamCount param_count(const Statement& s);

// A copy of `s` with every parameter replaced by its value; LIMIT ? and OFFSET ? become numbers.
// The caller's statement is never changed.
std::expected<Statement, BindError> bind(const Statement& s, std::span<const Value> values);

// Replaces every argument-less now() by the timestamp literal `now_ms`.
void resolve_now(Statement& s, std::int64_t now_ms);

// Lets ORDER BY, GROUP BY and HAVING name the aliases of the select list.
void resolve_select_aliases(Select& s);
// Whether the select list has an alias for resolve_select_aliases to resolve.
bool has_select_aliases(const Select& s);

// The distinct column names the statement walk meets, in order of first appearance.
std::vector<std::string> column_refs(const Statement& s);

// A Column named like a variable becomes that variable's value; a dotted column whose head names
// a variable becomes the value at the rest of the path inside the variable's document (Null when
// absent or not a document). Other nodes are left alone.
void substitute_one(Expr& node, VarList vars);
void substitute_params(Statement& s, VarList vars);

// An argument-less function call whose name matches (ASCII case-insensitively) becomes the value.
void substitute_function_one(Expr& node, VarList funcs);
void substitute_functions(Statement& s, VarList funcs);

// Both substitutions on one expression, as the job host and the procedure evaluator use them:
// first argument-less calls named like a binding, then columns named like one.
void mutate_expr(Expr& e, VarList bindings);

}  // namespace kvoril_sql::bind
