#pragma once
// The expression tree of the SQL dialect. Plain owned data: every node owns its children, a copy
// shares nothing with its source, and nothing refers back to the SQL text.
//
// Expr kinds, in declaration order (Expr::Kind and the variant index agree):
//   0 Literal(Value)  1 Parameter(u16)  2 Column(name)  3 Unary{op, expr}
//   4 Binary{op, left, right}  5 IsNull{expr, negated}  6 InList{expr, list, negated}
//   7 Between{expr, lo, hi, negated}  8 Like{expr, pattern, case_insensitive, negated}
//   9 Aggregate{func, arg}  10 Func{name, args}
//
// Example use:
//   if (const auto* b = e.get_if<Expr::Binary>()) { ... b->op, *b->left, *b->right ... }
//   std::visit([](const auto& node) { ... }, e.node);

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_sql/box.h"
#include "kvoril_types/value.h"

namespace kvoril_sql::ast {

using kvoril_types::value::Value;

enum class UnaryOp : std::uint8_t { Not, Neg };
enum class BinaryOp : std::uint8_t { Eq, NotEq, Lt, LtEq, Gt, GtEq, And, Or, Add, Sub, Mul, Div };

std::string_view debug_string(UnaryOp op);
std::string_view debug_string(BinaryOp op);
// The comparison that gives the same truth with its operands swapped; any other operator as is.
BinaryOp mirrored(BinaryOp op);

// An aggregate function; Percentile carries its fraction in units of 1/10000 (0.95 is 9500).
struct AggFunc {
  enum class Kind : std::uint8_t {
    Count, Sum, Avg, Min, Max, Rate, Increase, Delta, First, Last, Percentile,
  };
  Kind kind = Kind::Count;
  std::uint16_t fraction = 0;  // Percentile only

  static AggFunc of(Kind k) { return AggFunc{k, 0}; }
  static AggFunc percentile(std::uint16_t fraction) { return AggFunc{Kind::Percentile, fraction}; }

  // Same member, and for Percentile the same fraction.
  friend bool operator==(const AggFunc& a, const AggFunc& b) {
    return a.kind == b.kind && (a.kind != Kind::Percentile || a.fraction == b.fraction);
  }
  // Count, Percentile(9500).
  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

struct Expr;

// The argument of an aggregate: COUNT(*), SUM(x), COUNT(DISTINCT x), APPROX_COUNT_DISTINCT(x).
struct AggArg {
  enum class Kind : std::uint8_t { Star, Expr, Distinct, ApproxDistinct };
  Kind kind = Kind::Star;
  Box<ast::Expr> expr;  // set for every kind but Star

  static AggArg star() { return AggArg{}; }
  static AggArg plain(ast::Expr e);
  static AggArg distinct(ast::Expr e);
  static AggArg approx_distinct(ast::Expr e);

  friend bool operator==(const AggArg& a, const AggArg& b);
  // Star, Expr(Column("x")), Distinct(…), ApproxDistinct(…).
  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

struct Expr {
  enum class Kind : std::uint8_t {
    Literal, Parameter, Column, Unary, Binary, IsNull, InList, Between, Like, Aggregate, Func,
  };

  struct Literal {
    Value value;
  };
  // A ? marker; numbered from 0 in order of appearance within one statement.
  struct Parameter {
    std::uint16_t index = 0;
  };
  // The name as written; a dotted name stays one text.
  struct Column {
    std::string name;
  };
  struct Unary {
    UnaryOp op = UnaryOp::Not;
    Box<Expr> expr;
  };
  struct Binary {
    BinaryOp op = BinaryOp::Eq;
    Box<Expr> left;
    Box<Expr> right;
  };
  struct IsNull {
    Box<Expr> expr;
    bool negated = false;
  };
  struct InList {
    Box<Expr> expr;
    std::vector<Expr> list;
    bool negated = false;
  };
  struct Between {
    Box<Expr> expr;
    Box<Expr> lo;
    Box<Expr> hi;
    bool negated = false;
  };
  struct Like {
    Box<Expr> expr;
    Box<Expr> pattern;
    bool case_insensitive = false;
    bool negated = false;
  };
  struct Aggregate {
    AggFunc func;
    AggArg arg;
  };
  // A built-in scalar function; the parser stores the name in ASCII lower case.
  struct Func {
    std::string name;
    std::vector<Expr> args;
  };

  using Node =
      std::variant<Literal, Parameter, Column, Unary, Binary, IsNull, InList, Between, Like,
                   Aggregate, Func>;
  Node node;

  Expr();  // the literal Null
  // Every node converts to an Expr.
  Expr(Literal n) : node(std::in_place_type<Literal>, std::move(n)) {}  // NOLINT
  Expr(Parameter n) : node(std::in_place_type<Parameter>, std::move(n)) {}  // NOLINT
  Expr(Column n) : node(std::in_place_type<Column>, std::move(n)) {}  // NOLINT
  Expr(Unary n) : node(std::in_place_type<Unary>, std::move(n)) {}  // NOLINT
  Expr(Binary n) : node(std::in_place_type<Binary>, std::move(n)) {}  // NOLINT
  Expr(IsNull n) : node(std::in_place_type<IsNull>, std::move(n)) {}  // NOLINT
  Expr(InList n) : node(std::in_place_type<InList>, std::move(n)) {}  // NOLINT
  Expr(Between n) : node(std::in_place_type<Between>, std::move(n)) {}  // NOLINT
  Expr(Like n) : node(std::in_place_type<Like>, std::move(n)) {}  // NOLINT
  Expr(Aggregate n) : node(std::in_place_type<Aggregate>, std::move(n)) {}  // NOLINT
  Expr(Func n) : node(std::in_place_type<Func>, std::move(n)) {}  // NOLINT
  Expr(const Expr&) = default;
  Expr(Expr&&) noexcept = default;
  // `o` may live inside this node (a child being hoisted): take it out before the old node dies.
  Expr& operator=(const Expr& o) {
    if (this != &o) {
      Node copy = o.node;
      node = std::move(copy);
    }
    return *this;
  }
  Expr& operator=(Expr&& o) noexcept {
    if (this != &o) {
      Node taken = std::move(o.node);
      node = std::move(taken);
    }
    return *this;
  }
  // Frees long chains (a thousand-term OR, a code-built sum) without one stack frame per level.
  ~Expr();

  static Expr literal(Value v) { return Literal{std::move(v)}; }
  static Expr parameter(std::uint16_t index) { return Parameter{index}; }
  static Expr column(std::string name) { return Column{std::move(name)}; }
  static Expr unary(UnaryOp op, Expr e);
  static Expr binary(BinaryOp op, Expr left, Expr right);
  static Expr func(std::string name, std::vector<Expr> args);

  Kind kind() const { return static_cast<Kind>(node.index()); }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  // Structural equality: same kinds, Value equality for literals, byte-equal names.
  friend bool operator==(const Expr& a, const Expr& b);

  // Binary { op: Eq, left: Column("a"), right: Literal(Int(1)) }
  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

// A procedure call target: CALL name(args), and the action of jobs and triggers.
struct Call {
  std::string name;
  std::vector<Expr> args;

  // Call { name: "p", args: [Literal(Int(1))] }
  std::string debug_string() const;
  void append_debug(std::string& out) const;
};

}  // namespace kvoril_sql::ast
