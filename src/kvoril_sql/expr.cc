/*
 * Names operators, compares and prints expression trees, and frees them without deep recursion.
 * Each append_debug writes into the caller's string, so a nested tree fills one buffer, and the
 * debug_string methods only wrap it around a fresh string. Equality and printing descend through
 * boxed children and lists by recursion, so their stack use grows with tree depth. Destruction
 * instead moves boxed children onto a worklist and frees them one at a time. The name tables and
 * the switches follow the enum order and the variant order, so a new operator or node kind has to
 * be added to them as well.
 */
#include "kvoril_sql/expr.h"

#include <array>
#include <memory>
#include <vector>

#include "kvoril_sql/debug_writer.h"

namespace kvoril_sql::ast {

using debug::dbg;
using debug::Fields;

namespace {

// Indexed by the numeric value of BinaryOp with no bounds check, so the entries must stay in enum
// order: And has the value 6 and finds the seventh name.
constexpr std::array<std::string_view, 12> kBinaryNames = {
    "Eq", "NotEq", "Lt", "LtEq", "Gt", "GtEq", "And", "Or", "Add", "Sub", "Mul", "Div"};

// Indexed by AggFunc::Kind in the same way; Percentile is 10, the last entry.
constexpr std::array<std::string_view, 11> kAggNames = {
    "Count", "Sum", "Avg", "Min", "Max", "Rate", "Increase", "Delta", "First", "Last",
    "Percentile"};

void dbg_op(std::string& out, UnaryOp op) { out += debug_string(op); }
void dbg_op(std::string& out, BinaryOp op) { out += debug_string(op); }

// Equality of two expression lists, element by element.
bool lists_equal(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  // Settling the sizes first keeps b[i] in range below. Two empty lists are equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// Compares what the boxes hold, not their addresses. Two empty boxes are equal, and an empty one
// never equals a filled one; the empty test must come before the dereference.
bool boxes_equal(const Box<Expr>& a, const Box<Expr>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

std::string_view debug_string(UnaryOp op) { return op == UnaryOp::Not ? "Not" : "Neg"; }
// Swapping operands is not negation: a < 5 reads 5 > a, so Lt gives Gt, and LtEq gives GtEq rather
// than Gt.
BinaryOp mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Lt:
      return BinaryOp::Gt;
    case BinaryOp::LtEq:
      return BinaryOp::GtEq;
    case BinaryOp::Gt:
      return BinaryOp::Lt;
    case BinaryOp::GtEq:
      return BinaryOp::LtEq;
    // Eq and NotEq read the same both ways. Sub and Div also come back unchanged although swapping
    // their operands alters the result, so an unchanged operator does not by itself permit the
    // swap.
    default:
      return op;
  }
}

std::string_view debug_string(BinaryOp op) { return kBinaryNames[static_cast<std::size_t>(op)]; }

void AggFunc::append_debug(std::string& out) const {
  out += kAggNames[static_cast<std::size_t>(kind)];
  // The fraction is printed in its stored units, so 9500 appears as 9500 and not as 0.95.
  if (kind == Kind::Percentile) {
    out += '(';
    out += std::to_string(fraction);
    out += ')';
  }
}

std::string AggFunc::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// These three factories fill the box, which keeps the rule that every kind but Star has an
// expression.
AggArg AggArg::plain(ast::Expr e) { return AggArg{Kind::Expr, std::move(e)}; }
AggArg AggArg::distinct(ast::Expr e) { return AggArg{Kind::Distinct, std::move(e)}; }
AggArg AggArg::approx_distinct(ast::Expr e) { return AggArg{Kind::ApproxDistinct, std::move(e)}; }

bool operator==(const AggArg& a, const AggArg& b) {
  // The kind counts even when the expressions match: COUNT(x) and COUNT(DISTINCT x) differ.
  if (a.kind != b.kind) return false;
  if (a.kind == AggArg::Kind::Star) return true;
  return boxes_equal(a.expr, b.expr);
}

void AggArg::append_debug(std::string& out) const {
  switch (kind) {
    case Kind::Star: out += "Star"; return;
    case Kind::Expr: debug::tuple(out, "Expr", expr); return;
    case Kind::Distinct: debug::tuple(out, "Distinct", expr); return;
    case Kind::ApproxDistinct: debug::tuple(out, "ApproxDistinct", expr); return;
  }
}

std::string AggArg::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

// Relies on a default-constructed Value being Null.
Expr::Expr() : node(Literal{}) {}

namespace {

// The children waiting to be freed by ~Expr. Most trees are small, so the first few wait in a
// fixed array (left uninitialised: a moved-from shell pays nothing for it) and only a large tree
// reaches the heap. Runs inside a destructor, so nothing here may throw but allocation failure.
class PendingChildren {
 public:
  PendingChildren() {}  // NOLINT: inline_ stays uninitialised on purpose
  PendingChildren(const PendingChildren&) = delete;
  PendingChildren& operator=(const PendingChildren&) = delete;

  bool empty() const { return count_ == 0 && overflow_.empty(); }
  // Takes ownership. The array holds raw pointers and this class has no destructor to free them,
  // so whoever pushes must pop until empty() is true.
  void push(std::unique_ptr<Expr> e) {
    if (count_ < kInline) {
      inline_[count_++] = e.release();
    } else {
      overflow_.push_back(std::move(e));
    }
  }
  // Returns the newest child first. The overflow is drained before the array, so whenever the
  // overflow holds something the array is full. Must not be called when empty, since count_ would
  // wrap below zero.
  std::unique_ptr<Expr> pop() {
    if (!overflow_.empty()) {
      std::unique_ptr<Expr> e = std::move(overflow_.back());
      overflow_.pop_back();
      return e;
    }
    return std::unique_ptr<Expr>(inline_[--count_]);
  }

 private:
  static constexpr std::size_t kInline = 16;
  Expr* inline_[kInline];
  // Only the slots below count_ hold pointers; the rest are indeterminate and must not be read.
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<Expr>> overflow_;
};

// Moves every boxed child of `e` onto `out`, leaving `e` shallow.
template <class Out>
void detach_boxed_children(Expr& e, Out& out) {
  // Skipping empty boxes keeps null out of the list, which is why ~Expr can dereference each
  // popped pointer unchecked.
  auto take = [&](Box<Expr>& b) {
    if (b) out.push(b.take());
  };
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        // Kinds without a branch give up nothing. The list of an InList and the args of a Func
        // stay in their vectors and are freed with them. A new node type that holds boxes needs a
        // branch here, or its children are freed recursively.
        if constexpr (std::is_same_v<N, Expr::Unary> || std::is_same_v<N, Expr::IsNull> ||
                      std::is_same_v<N, Expr::InList>) {
          take(n.expr);
        } else if constexpr (std::is_same_v<N, Expr::Binary>) {
          take(n.left);
          take(n.right);
        } else if constexpr (std::is_same_v<N, Expr::Between>) {
          take(n.expr);
          take(n.lo);
          take(n.hi);
        } else if constexpr (std::is_same_v<N, Expr::Like>) {
          take(n.expr);
          take(n.pattern);
        } else if constexpr (std::is_same_v<N, Expr::Aggregate>) {
          // Empty for Star, in which case take does nothing.
          take(n.arg.expr);
        }
      },
      e.node);
}

// Judges by kind alone, so a Unary whose box is empty still answers true and detaching then finds
// nothing. Func is false because its args sit in a vector, not in boxes. The default is true, so a
// new kind gets the full teardown.
bool has_boxed_children(const Expr& e) {
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Parameter:
    case Expr::Kind::Column:
    case Expr::Kind::Func:
      return false;
    default:
      return true;
  }
}

}  // namespace

Expr::~Expr() {
  // Leaves, and the moved-from shells the parser leaves behind, need no list at all.
  if (!has_boxed_children(*this)) return;
  PendingChildren pending;
  detach_boxed_children(*this, pending);
  while (!pending.empty()) {
    // The popped node gives up its children before it dies at the end of the turn, so its own
    // ~Expr finds empty boxes and goes no deeper. For NOT (a AND b): the And is popped and pushes
    // a and b, dies shallow, then b and a follow. Expressions inside a vector are still destroyed
    // by that vector, so nesting through Func args or IN lists does use the stack.
    std::unique_ptr<Expr> next = pending.pop();
    detach_boxed_children(*next, pending);
  }
}

// Operands come by value here and in binary; a caller that does not move them in pays for a deep
// copy of the subtree.
Expr Expr::unary(UnaryOp op, Expr e) { return Unary{op, std::move(e)}; }
Expr Expr::binary(BinaryOp op, Expr left, Expr right) {
  return Binary{op, std::move(left), std::move(right)};
}
Expr Expr::func(std::string name, std::vector<Expr> args) {
  return Func{std::move(name), std::move(args)};
}

bool operator==(const Expr& a, const Expr& b) {
  // With the indexes equal, the std::get calls on b below cannot throw.
  if (a.node.index() != b.node.index()) return false;
  switch (a.kind()) {
    case Expr::Kind::Literal:
      return std::get<Expr::Literal>(a.node).value == std::get<Expr::Literal>(b.node).value;
    case Expr::Kind::Parameter:
      return std::get<Expr::Parameter>(a.node).index == std::get<Expr::Parameter>(b.node).index;
    case Expr::Kind::Column:
      return std::get<Expr::Column>(a.node).name == std::get<Expr::Column>(b.node).name;
    case Expr::Kind::Unary: {
      const auto& x = std::get<Expr::Unary>(a.node);
      const auto& y = std::get<Expr::Unary>(b.node);
      // Operators and flags are compared before subtrees, so a cheap mismatch ends the test
      // without a descent.
      return x.op == y.op && boxes_equal(x.expr, y.expr);
    }
    case Expr::Kind::Binary: {
      const auto& x = std::get<Expr::Binary>(a.node);
      const auto& y = std::get<Expr::Binary>(b.node);
      return x.op == y.op && boxes_equal(x.left, y.left) && boxes_equal(x.right, y.right);
    }
    case Expr::Kind::IsNull: {
      const auto& x = std::get<Expr::IsNull>(a.node);
      const auto& y = std::get<Expr::IsNull>(b.node);
      return x.negated == y.negated && boxes_equal(x.expr, y.expr);
    }
    case Expr::Kind::InList: {
      const auto& x = std::get<Expr::InList>(a.node);
      const auto& y = std::get<Expr::InList>(b.node);
      // The order of the list matters: IN (1, 2) and IN (2, 1) are not equal.
      return x.negated == y.negated && boxes_equal(x.expr, y.expr) && lists_equal(x.list, y.list);
    }
    case Expr::Kind::Between: {
      const auto& x = std::get<Expr::Between>(a.node);
      const auto& y = std::get<Expr::Between>(b.node);
      return x.negated == y.negated && boxes_equal(x.expr, y.expr) && boxes_equal(x.lo, y.lo) &&
             boxes_equal(x.hi, y.hi);
    }
    case Expr::Kind::Like: {
      const auto& x = std::get<Expr::Like>(a.node);
      const auto& y = std::get<Expr::Like>(b.node);
      return x.case_insensitive == y.case_insensitive && x.negated == y.negated &&
             boxes_equal(x.expr, y.expr) && boxes_equal(x.pattern, y.pattern);
    }
    case Expr::Kind::Aggregate: {
      const auto& x = std::get<Expr::Aggregate>(a.node);
      const auto& y = std::get<Expr::Aggregate>(b.node);
      return x.func == y.func && x.arg == y.arg;
    }
    case Expr::Kind::Func: {
      const auto& x = std::get<Expr::Func>(a.node);
      const auto& y = std::get<Expr::Func>(b.node);
      return x.name == y.name && lists_equal(x.args, y.args);
    }
  }
  return false;
}

void Expr::append_debug(std::string& out) const {
  switch (kind()) {
    case Kind::Literal:
      debug::tuple(out, "Literal", std::get<Literal>(node).value);
      return;
    case Kind::Parameter:
      debug::tuple(out, "Parameter", std::get<Parameter>(node).index);
      return;
    case Kind::Column:
      debug::tuple(out, "Column", std::get<Column>(node).name);
      return;
    case Kind::Unary: {
      const auto& n = std::get<Unary>(node);
      // Spelled out by hand in the shape Fields gives the other kinds, with the operator written
      // as a bare name.
      out += "Unary { op: ";
      dbg_op(out, n.op);
      out += ", expr: ";
      dbg(out, n.expr);
      out += " }";
      return;
    }
    case Kind::Binary: {
      const auto& n = std::get<Binary>(node);
      out += "Binary { op: ";
      dbg_op(out, n.op);
      out += ", left: ";
      dbg(out, n.left);
      out += ", right: ";
      dbg(out, n.right);
      out += " }";
      return;
    }
    case Kind::IsNull: {
      const auto& n = std::get<IsNull>(node);
      // The order of the f calls is the order in the text, which the tests compare exactly.
      Fields(out, "IsNull").f("expr", n.expr).f("negated", n.negated);
      return;
    }
    case Kind::InList: {
      const auto& n = std::get<InList>(node);
      Fields(out, "InList").f("expr", n.expr).f("list", n.list).f("negated", n.negated);
      return;
    }
    case Kind::Between: {
      const auto& n = std::get<Between>(node);
      Fields(out, "Between")
          .f("expr", n.expr)
          .f("lo", n.lo)
          .f("hi", n.hi)
          .f("negated", n.negated);
      return;
    }
    case Kind::Like: {
      const auto& n = std::get<Like>(node);
      Fields(out, "Like")
          .f("expr", n.expr)
          .f("pattern", n.pattern)
          .f("case_insensitive", n.case_insensitive)
          .f("negated", n.negated);
      return;
    }
    case Kind::Aggregate: {
      const auto& n = std::get<Aggregate>(node);
      Fields(out, "Aggregate").f("func", n.func).f("arg", n.arg);
      return;
    }
    case Kind::Func: {
      const auto& n = std::get<Func>(node);
      Fields(out, "Func").f("name", n.name).f("args", n.args);
      return;
    }
  }
}

std::string Expr::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

void Call::append_debug(std::string& out) const {
  Fields(out, "Call").f("name", name).f("args", args);
}

std::string Call::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace kvoril_sql::ast
