#pragma once
// The procedure body tree: the steps of a stored procedure, and two walks over them.
//
// ProcStmt kinds, in declaration order: 0 Sql(Statement) 1 Declare{name, ty, default}
// 2 DeclareCursor{name, select} 3 Set{name, value} 4 SelectInto{select, into}
// 5 If{branches, else_body} 6 While{cond, body} 7 ForIn{var, select, body} 8 Open{cursor}
// 9 Fetch{cursor, into} 10 Close{cursor} 11 Leave 12 Return{value} 13 Block{body, handlers}

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_sql/statement.h"

namespace kvoril_sql::ast {

// RETURN expr, or RETURN a document of (field, expr) pairs.
struct ReturnValue {
  enum class Kind : std::uint8_t { Scalar, Document };
  Kind kind = Kind::Scalar;
  Expr scalar;                                       // Scalar
  std::vector<std::pair<std::string, Expr>> fields;  // Document

  // Scalar(…), Document([("a", …)])
  void append_debug(std::string& out) const;
};

struct ExceptionHandler;

struct ProcStmt {
  enum class Kind : std::uint8_t {
    Sql, Declare, DeclareCursor, Set, SelectInto, If, While, ForIn, Open, Fetch, Close, Leave,
    Return, Block,
  };

  struct Sql {
    Statement statement;
  };
  struct Declare {
    std::string name;
    std::string ty;
    std::optional<Expr> default_value;  // DEFAULT; shown as `default`
  };
  struct DeclareCursor {
    std::string name;
    Box<ast::Select> select;
  };
  struct Set {
    std::string name;
    Expr value;
  };
  struct SelectInto {
    Box<ast::Select> select;
    std::vector<std::string> into;
  };
  struct If {
    std::vector<std::pair<Expr, std::vector<ProcStmt>>> branches;  // IF and every ELSEIF
    std::vector<ProcStmt> else_body;
  };
  struct While {
    Expr cond;
    std::vector<ProcStmt> body;
  };
  struct ForIn {
    std::string var;
    Box<ast::Select> select;
    std::vector<ProcStmt> body;
  };
  struct Open {
    std::string cursor;
  };
  struct Fetch {
    std::string cursor;
    std::vector<std::string> into;
  };
  struct Close {
    std::string cursor;
  };
  struct Leave {};
  struct Return {
    std::optional<ReturnValue> value;
  };
  struct Block {
    std::vector<ProcStmt> body;
    std::vector<ExceptionHandler> handlers;
  };

  using Node = std::variant<Sql, Declare, DeclareCursor, Set, SelectInto, If, While, ForIn, Open,
                            Fetch, Close, Leave, Return, Block>;
  Node node;

  // Every kind converts to a ProcStmt.
  ProcStmt(Sql n);  // NOLINT
  ProcStmt(Declare n);  // NOLINT
  ProcStmt(DeclareCursor n);  // NOLINT
  ProcStmt(Set n);  // NOLINT
  ProcStmt(SelectInto n);  // NOLINT
  ProcStmt(If n);  // NOLINT
  ProcStmt(While n);  // NOLINT
  ProcStmt(ForIn n);  // NOLINT
  ProcStmt(Open n);  // NOLINT
  ProcStmt(Fetch n);  // NOLINT
  ProcStmt(Close n);  // NOLINT
  ProcStmt(Leave n);  // NOLINT
  ProcStmt(Return n);  // NOLINT
  ProcStmt(Block n);  // NOLINT
  ProcStmt(const ProcStmt&);
  ProcStmt(ProcStmt&&) noexcept;
  ProcStmt& operator=(const ProcStmt&);
  ProcStmt& operator=(ProcStmt&&) noexcept;
  ~ProcStmt();

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }

  // Calls `f(const Statement&)` for every SQL statement the step holds, depth first in source
  // order. A cursor, SELECT … INTO or FOR query is passed as a temporary Select statement holding
  // a copy of the query; a FOR loop's body follows its query. Conditions are not visited.
  template <class F>
  void for_each_sql(F&& f) const;

  // Calls `f(const std::string&)` for every name the step declares, depth first in source order:
  // DECLARE variables, cursors, and FOR loop variables (before the names inside the loop).
  template <class F>
  void for_each_binding(F&& f) const;
  // Calls body(steps) for each list of statements nested directly inside this one, in order.
  template <class F>
  void for_each_nested_body(F&& body) const;

  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

struct ExceptionHandler {
  std::vector<std::string> conditions;
  std::vector<ProcStmt> body;

  void append_debug(std::string& out) const;
};

template <class F>
void ProcStmt::for_each_nested_body(F&& body) const {
  switch (kind()) {
    case Kind::ForIn: body(std::get<ForIn>(node).body); return;
    case Kind::If: {
      const auto& n = std::get<If>(node);
      for (const auto& branch : n.branches) body(branch.second);
      body(n.else_body);
      return;
    }
    case Kind::While: body(std::get<While>(node).body); return;
    case Kind::Block: {
      const auto& n = std::get<Block>(node);
      body(n.body);
      for (const auto& h : n.handlers) body(h.body);
      return;
    }
    default: return;
  }
}

template <class F>
void ProcStmt::for_each_sql(F&& f) const {
  auto query = [&](const Box<ast::Select>& select) {
    const Statement temp{ast::Select(*select)};
    f(temp);
  };
  switch (kind()) {
    case Kind::Sql: f(std::get<Sql>(node).statement); break;
    case Kind::DeclareCursor: query(std::get<DeclareCursor>(node).select); break;
    case Kind::SelectInto: query(std::get<SelectInto>(node).select); break;
    case Kind::ForIn: query(std::get<ForIn>(node).select); break;
    default: break;
  }
  for_each_nested_body([&](const std::vector<ProcStmt>& steps) {
    for (const ProcStmt& s : steps) s.for_each_sql(f);
  });
}

template <class F>
void ProcStmt::for_each_binding(F&& f) const {
  switch (kind()) {
    case Kind::Declare: f(std::get<Declare>(node).name); break;
    case Kind::DeclareCursor: f(std::get<DeclareCursor>(node).name); break;
    case Kind::ForIn: f(std::get<ForIn>(node).var); break;
    default: break;
  }
  for_each_nested_body([&](const std::vector<ProcStmt>& steps) {
    for (const ProcStmt& s : steps) s.for_each_binding(f);
  });
}

}  // namespace kvoril_sql::ast
