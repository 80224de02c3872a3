/*
 * Defines the nodes of a PromQL expression as plain structs held in one variant, with each parent
 * owning its operands through `PExprPtr`. A node is built by filling in a struct and passing it to
 * `make_node`; readers then branch on `kind()`, take the struct with `as` or `get`, or walk down
 * with `children`. Times, ranges and offsets are held in milliseconds. Several range tests and
 * casts rely on enumerator order, so new values cannot be inserted freely.
 */
#pragma once
// The PromQL syntax tree. The order of the node kinds, and of every code enumeration, is the
// code the evaluator dispatches on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_tsdb/matcher.h"

namespace kvoril_server::promql {

using Matcher = kvoril_tsdb::store::Matcher;
using LabelPairs = std::vector<std::pair<std::string, std::string>>;

enum class AtKind : std::uint8_t { AtTime, AtStart, AtEnd, AtNone };

// `at_ms` has meaning only with `AtTime`; the printer ignores it for the other kinds.
struct AtModifier {
  AtKind kind = AtKind::AtNone;
  std::int64_t at_ms = 0;
};

// Three contiguous blocks: arithmetic up to `Pow`, comparisons from `Gt` to `Ne`, set operators
// from `And` on. The predicates below compare against these borders, so a new operator must go
// inside its own block, and its text at the same index of the name table.
enum class BinOp : std::uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Gt,
  Lt,
  Ge,
  Le,
  Eq,
  Ne,
  And,
  Or,
  Unless
};

inline bool is_arithmetic(BinOp op) { return op <= BinOp::Pow; }
inline bool is_comparison(BinOp op) { return op >= BinOp::Gt && op <= BinOp::Ne; }
inline bool is_set_op(BinOp op) { return op >= BinOp::And; }
std::string_view binop_text(BinOp op);

enum class MatchGroup : std::uint8_t { OneToOne, GroupLeft, GroupRight };

// The default value, an `ignoring` with no labels, pairs series on all labels but the metric name,
// just as an absent `Matching` does.
struct Matching {
  MatchGroup group = MatchGroup::OneToOne;
  // The extra labels of group_left / group_right.
  std::vector<std::string> extra;
  // The names in the `on` or the `ignoring` list; `on` tells which of the two it is.
  std::vector<std::string> labels;
  bool on = false;
};

enum class AggOp : std::uint8_t {
  Sum,
  Avg,
  Min,
  Max,
  Count,
  Stddev,
  Quantile,
  Topk,
  Bottomk,
  Stdvar,
  Group
};
std::string_view agg_name(AggOp op);

enum class RangeFn : std::uint8_t {
  Rate,
  Increase,
  Delta,
  AvgOverTime,
  MinOverTime,
  MaxOverTime,
  SumOverTime,
  CountOverTime,
  LastOverTime,
  Irate,
  Idelta,
  PresentOverTime,
  Changes,
  Resets,
  Deriv,
  PredictLinear,
  StddevOverTime,
  StdvarOverTime,
  MadOverTime,
  QuantileOverTime
};
std::string_view range_fn_name(RangeFn fn);

enum class MathFn : std::uint8_t {
  Abs,
  Ceil,
  Floor,
  Sqrt,
  Exp,
  Ln,
  Log2,
  Log10,
  Sgn,
  Round,
  Clamp,
  ClampMin,
  ClampMax,
  Minute,
  Hour,
  DayOfWeek,
  DayOfMonth,
  DayOfYear,
  DaysInMonth,
  Month,
  Year
};
std::string_view math_fn_name(MathFn fn);
// Holds as long as the date functions stay last in `MathFn`. Anything appended after `Year` would
// count as one too.
inline bool is_date_fn(MathFn fn) { return fn >= MathFn::Minute; }

// Declared ahead so that the node structs can own children: a `unique_ptr` may point to a type
// that is still incomplete, whereas a `PExpr` member by value could not compile. It also makes
// trees movable but not copyable.
struct PExpr;
using PExprPtr = std::unique_ptr<PExpr>;

struct Selector {
  // Set for a range selector such as `{...}[300000]`, empty for an instant one.
  std::optional<std::int64_t> range_ms;
  AtModifier at;
  std::vector<Matcher> matchers;
  std::int64_t offset_ms = 0;
  std::size_t slot = 0;
};
struct Subquery {
  AtModifier at;
  PExprPtr inner;
  std::int64_t range_ms = 0;
  std::int64_t step_ms = 1;
  std::int64_t offset_ms = 0;
};
struct RangeCall {
  RangeFn func = RangeFn::Rate;
  double param = 0;
  PExprPtr arg;
};
struct Aggregate {
  AggOp op = AggOp::Sum;
  // NaN means no parameter when the node is printed; 0 is a real value.
  double param = 0;
  // Unset differs from an empty list: `by ()` is a clause that names no labels.
  std::optional<std::vector<std::string>> by;
  std::optional<std::vector<std::string>> without;
  PExprPtr expr;
};
struct Binary {
  BinOp op = BinOp::Add;
  bool return_bool = false;
  std::optional<Matching> matching;
  PExprPtr lhs;
  PExprPtr rhs;
  bool negation = false;  // a unary minus: -1 * rhs
};
struct HistogramQuantile {
  PExprPtr expr;
  double phi = 0;
};
struct Timestamp {
  PExprPtr expr;
};
struct Time {};
struct LabelReplace {
  std::string dst, replacement, src, regex;
  PExprPtr expr;
};
struct LabelJoin {
  std::string dst, separator;
  std::vector<std::string> sources;
  PExprPtr expr;
};
struct Sort {
  PExprPtr expr;
  bool descending = false;
};
struct Absent {
  LabelPairs labels;
  PExprPtr expr;
};
struct AbsentOverTime {
  LabelPairs labels;
  PExprPtr expr;
};
struct CountValues {
  std::string label;
  std::optional<std::vector<std::string>> by;
  std::optional<std::vector<std::string>> without;
  PExprPtr expr;
};
struct MathCall {
  MathFn func = MathFn::Abs;
  double p1 = 0;
  double p2 = 0;
  PExprPtr arg;  // null for a date function written with ()
};
struct VectorFn {
  PExprPtr expr;
};
struct ScalarFn {
  PExprPtr expr;
};
struct Number {
  double value = 0;
};

// Must list the same kinds in the same order as `PExpr::Node`, since `kind()` casts the variant
// index straight to this type: `Time` is 7 here and alternative 7 there. `Vector` and `Scalar`
// stand for `VectorFn` and `ScalarFn`.
enum class Kind : std::uint8_t {
  Selector,
  Subquery,
  RangeCall,
  Aggregate,
  Binary,
  HistogramQuantile,
  Timestamp,
  Time,
  LabelReplace,
  LabelJoin,
  Sort,
  Absent,
  AbsentOverTime,
  CountValues,
  MathCall,
  Vector,
  Scalar,
  Number
};

struct PExpr {
  using Node = std::variant<Selector, Subquery, RangeCall, Aggregate, Binary, HistogramQuantile,
                            Timestamp, Time, LabelReplace, LabelJoin, Sort, Absent, AbsentOverTime,
                            CountValues, MathCall, VectorFn, ScalarFn, Number>;
  Node node;
  // Levels of nesting from this node down, leaves being 1; the parser bounds it.
  std::uint32_t height = 1;

  Kind kind() const { return static_cast<Kind>(node.index()); }
  // For callers that have already checked the kind: a wrong `T` throws `std::bad_variant_access`.
  template <class T>
  T& as() {
    return std::get<T>(node);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(node);
  }
  // The testing form: yields null when the node holds another type, so check and access can be one
  // step.
  template <class T>
  T* get() {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&node);
  }
};

// Takes the struct by value and moves it in, because its child pointers cannot be copied. `height`
// stays at 1 whatever the node contains, so the caller has to raise it for a node with children.
template <class T>
PExprPtr make_node(T node) {
  return std::make_unique<PExpr>(PExpr{PExpr::Node(std::move(node))});
}

// The children of a node in field order (lhs before rhs).
std::vector<PExpr*> children(PExpr& e);
std::vector<const PExpr*> children(const PExpr& e);

// One-line form of a tree for tests and logs: `(a + on(job) b)`, `rate({name="x"}[300000])`.
std::string debug_string(const PExpr& e);

}  // namespace kvoril_server::promql
