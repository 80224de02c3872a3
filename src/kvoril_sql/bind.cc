/*
 * Turns a parsed statement into one that can run, by counting and filling parameters and by
 * replacing aliases, variables and function calls with expressions or literals. The functions
 * share the walks declared in the header and differ mainly in the callback they pass. A replaced
 * node is walked again through its new children, but a literal has none, so inserted values are
 * not rewritten.
 */
#include "kvoril_sql/bind.h"

#include <algorithm>

#include "base/text.h"

namespace kvoril_sql::bind {

namespace {

// These are the same five kinds the statement walk descends into, so it meets no parameters in any
// other kind. The caller strips Explain first.
bool is_preparable(const Statement& s) {
  return s.is<ast::Call>() || s.is<ast::Insert>() || s.is<Select>() || s.is<ast::Update>() ||
         s.is<ast::Delete>();
}

// Whether `e` holds a Column with exactly this name.
bool mentions_column(const Expr& e, const std::string& name) {
  bool found = false;
  visit_expr(e, [&](const Expr& n) {
    if (const auto* c = n.get_if<Expr::Column>(); c != nullptr && c->name == name) found = true;
  });
  return found;
}

// Replaces alias references in a HAVING condition; a replaced subtree is not walked again.
void replace_having_aliases(Expr& e, const std::vector<std::pair<std::string, Expr>>& aliases) {
  if (const auto* c = e.get_if<Expr::Column>()) {
    for (const auto& [alias, target] : aliases) {
      if (c->name != alias) continue;
      // An alias whose expression uses its own name stays a column. With SELECT a + 1 AS a, HAVING
      // a > 5 tests the stored a, and descending again into a replacement could otherwise go on
      // without end.
      if (!mentions_column(target, alias)) e = target;
      return;
    }
    return;
  }
  for_each_child(e, [&](Expr& child) { replace_having_aliases(child, aliases); });
}

// Null, text and negative numbers are all refused. The message names only the type, so -1 is
// reported as "got Int".
std::expected<std::uint64_t, BindError> paging_value(const Value& v, const char* what) {
  if (const int64_t* i = v.get_int(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::unexpected(BindError::invalid(
      std::string(what) + " parameter must be a non-negative integer, got " +
      std::string(kvoril_types::value::debug_string(v.type()))));
}

}  // namespace

const Statement& walked(const Statement& s) {
  const Statement* cur = &s;
  while (const auto* e = cur->get_if<Statement::Explain>()) cur = e->statement.get();
  return *cur;
}

Statement& walked(Statement& s) {
  Statement* cur = &s;
  while (auto* e = cur->get_if<Statement::Explain>()) cur = e->statement.get();
  return *cur;
}

ParamCount param_count(const Statement& s) {
  ParamCount out;
  const Statement& w = walked(s);
  out.preparable = is_preparable(w);
  // Indexes start at 0 and gaps count: a statement that uses only index 2 needs three values.
  visit_statement(s, [&](const Expr& e) {
    if (const auto* p = e.get_if<Expr::Parameter>()) {
      out.count = std::max(out.count, static_cast<std::size_t>(p->index) + 1);
    }
  });
  // The parameters of LIMIT and OFFSET are plain indexes beside the expression tree, so the walk
  // above does not meet them.
  if (const auto* sel = w.get_if<Select>()) {
    if (sel->limit_param) out.count = std::max(out.count, std::size_t{*sel->limit_param} + 1);
    if (sel->offset_param) out.count = std::max(out.count, std::size_t{*sel->offset_param} + 1);
  }
  return out;
}

std::expected<Statement, BindError> bind(const Statement& s, std::span<const Value> values) {
  ParamCount pc = param_count(s);
  if (!pc.preparable) return std::unexpected(BindError::unpreparable());
  // The exact match is what keeps values[p->index] and the paging lookups below in range, since
  // every index counted is smaller than pc.count.
  if (values.size() != pc.count) return std::unexpected(BindError::arity(pc.count, values.size()));
  Statement copy = s;
  mutate_statement(copy, [&](Expr& e) {
    if (const auto* p = e.get_if<Expr::Parameter>()) e = Expr::literal(values[p->index]);
  });
  if (auto* sel = walked(copy).get_if<Select>()) {
    if (sel->limit_param) {
      // The index is saved before the reset clears it. Once bound, the statement has a number and
      // no parameter, and on an error the half-bound copy is simply dropped.
      std::uint16_t i = *sel->limit_param;
      sel->limit_param.reset();
      auto v = paging_value(values[i], "LIMIT");
      if (!v) return std::unexpected(std::move(v).error());
      sel->limit = *v;
    }
    if (sel->offset_param) {
      std::uint16_t i = *sel->offset_param;
      sel->offset_param.reset();
      auto v = paging_value(values[i], "OFFSET");
      if (!v) return std::unexpected(std::move(v).error());
      sel->offset = *v;
    }
  }
  return copy;
}

// Every call gets the same instant, so two uses in one statement compare equal. The name must be
// exactly "now" in lower case here.
void resolve_now(Statement& s, std::int64_t now_ms) {
  mutate_statement(s, [&](Expr& e) {
    const auto* f = e.get_if<Expr::Func>();
    if (f != nullptr && f->name == "now" && f->args.empty()) {
      e = Expr::literal(Value::from_timestamp(now_ms));
    }
  });
}

bool has_select_aliases(const Select& s) {
  for (const auto& item : s.items) {
    if (!item.is_wildcard() && item.alias) return true;
  }
  return false;
}

void resolve_select_aliases(Select& s) {
  if (!has_select_aliases(s)) return;
  // The expressions are copied up front, so rewriting the clauses cannot disturb the select list
  // or the pointers target_of returns. With duplicate aliases the first one wins.
  std::vector<std::pair<std::string, Expr>> aliases;
  for (const auto& item : s.items) {
    if (!item.is_wildcard() && item.alias) aliases.emplace_back(*item.alias, item.expr);
  }
  auto target_of = [&](const Expr& e) -> const std::pair<std::string, Expr>* {
    const auto* c = e.get_if<Expr::Column>();
    if (c == nullptr) return nullptr;
    for (const auto& a : aliases) {
      if (a.first == c->name) return &a;
    }
    return nullptr;
  };
  // Only a key that is an alias as a whole is replaced; ORDER BY total + 1 stays as written. There
  // is no self-reference check here, so SELECT -a AS a ORDER BY a sorts by the negated value,
  // while GROUP BY a below keeps the column.
  for (auto& key : s.order_by) {
    if (const auto* a = target_of(key.expr)) key.expr = a->second;
  }
  for (auto& g : s.group_by) {
    const auto* a = target_of(g);
    if (a != nullptr && !mentions_column(a->second, a->first)) g = a->second;
  }
  if (s.having) replace_having_aliases(*s.having, aliases);
}

std::vector<std::string> column_refs(const Statement& s) {
  std::vector<std::string> out;
  visit_statement(s, [&](const Expr& e) {
    const auto* c = e.get_if<Expr::Column>();
    // The linear search keeps the order of first appearance, which a set would lose.
    if (c != nullptr && std::find(out.begin(), out.end(), c->name) == out.end()) {
      out.push_back(c->name);
    }
  });
  return out;
}

void substitute_one(Expr& node, VarList vars) {
  const auto* c = node.get_if<Expr::Column>();
  if (c == nullptr) return;
  // The full name is tried before the dotted form, so a variable called "r.x" beats field x of a
  // variable r.
  for (const auto& [name, value] : vars) {
    if (name == c->name) {
      node = Expr::literal(value);
      return;
    }
  }
  // Only the first dot splits: for r.a.b the head is r and the path a.b, so r = {a: {b: 1}} gives
  // 1. If no variable is named r, the column is left for the table to resolve.
  std::size_t dot = c->name.find('.');
  if (dot == std::string::npos) return;
  std::string_view head = std::string_view(c->name).substr(0, dot);
  std::string_view path = std::string_view(c->name).substr(dot + 1);
  for (const auto& [name, value] : vars) {
    if (name != head) continue;
    const Value* found = nullptr;
    if (const auto* doc = value.get_document()) found = doc->get_path(path);
    node = Expr::literal(found != nullptr ? *found : Value::null());
    return;
  }
}

void substitute_params(Statement& s, VarList vars) {
  if (vars.empty()) return;
  mutate_statement(s, [&](Expr& e) { substitute_one(e, vars); });
}

void substitute_function_one(Expr& node, VarList funcs) {
  const auto* f = node.get_if<Expr::Func>();
  if (f == nullptr || !f->args.empty()) return;
  for (const auto& [name, value] : funcs) {
    if (base::equals_ignore_ascii_case(name, f->name)) {
      node = Expr::literal(value);
      return;
    }
  }
}

void substitute_functions(Statement& s, VarList funcs) {
  if (funcs.empty()) return;
  mutate_statement(s, [&](Expr& e) { substitute_function_one(e, funcs); });
}

void mutate_expr(Expr& e, VarList bindings) {
  if (bindings.empty()) return;
  // The lambda selects the walking template from the header, not this function again. Calls go
  // first, and the literals they leave are no columns, so the second walk passes over them.
  mutate_expr(e, [&](Expr& n) { substitute_function_one(n, bindings); });
  mutate_expr(e, [&](Expr& n) { substitute_one(n, bindings); });
}

}  // namespace kvoril_sql::bind
