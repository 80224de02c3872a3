/*
 * Renders a PromQL tree as one line of text and lists the direct children of a node.
 * `debug_string` starts an empty string and hands it to `append`, which visits the node with a
 * `Writer`; the `Writer` adds its own syntax and calls `append` again for each operand, so the
 * text grows left to right in a single buffer. Operator and function names come from tables
 * indexed by enumerator value. The child listing goes one level deep, and a caller that wants the
 * whole tree repeats it on the results.
 */
#include "kvoril_server/promql/ast.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace kvoril_server::promql {

namespace {

// Indexed by the numeric value of `BinOp`, so the entries must stay in enumerator order: `Gt` has
// value 6 and finds ">" at index 6. An operator inserted in one place but not the other shifts
// each later name without a compile error.
constexpr std::string_view kBinOps[] = {"+",  "-",  "*",  "/",  "%",   "^",  ">",     "<",
                                        ">=", "<=", "==", "!=", "and", "or", "unless"};
// Same pairing with `AggOp`. The order is neither alphabetical nor grouped by meaning: "stdvar"
// sits at index 9, far from "stddev" at 5, because the enumeration has it there.
constexpr std::string_view kAggOps[] = {"sum",      "avg",  "min",     "max",    "count", "stddev",
                                        "quantile", "topk", "bottomk", "stdvar", "group"};
// Paired by position with `RangeFn`, from "rate" at 0 to "quantile_over_time" at 19.
constexpr std::string_view kRangeFns[] = {"rate",
                                          "increase",
                                          "delta",
                                          "avg_over_time",
                                          "min_over_time",
                                          "max_over_time",
                                          "sum_over_time",
                                          "count_over_time",
                                          "last_over_time",
                                          "irate",
                                          "idelta",
                                          "present_over_time",
                                          "changes",
                                          "resets",
                                          "deriv",
                                          "predict_linear",
                                          "stddev_over_time",
                                          "stdvar_over_time",
                                          "mad_over_time",
                                          "quantile_over_time"};
// Paired by position with `MathFn`. The date functions form the tail, starting with "minute" at
// 13, which `is_date_fn` depends on.
constexpr std::string_view kMathFns[] = {
    "abs",   "ceil",        "floor",        "sqrt",        "exp",           "ln",        "log2",
    "log10", "sgn",         "round",        "clamp",       "clamp_min",     "clamp_max", "minute",
    "hour",  "day_of_week", "day_of_month", "day_of_year", "days_in_month", "month",     "year"};

// NaN and the infinities are spelled by hand because `to_chars` would give "nan" and "inf" rather
// than the PromQL forms.
void append_number(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // With no format or precision given, `to_chars` writes the shortest digits that read back to
    // the same double, so 0.1 prints as 0.1. That takes at most 24 characters, as in
    // -2.2250738585072014e-308, so the buffer cannot run out. No terminating null is written,
    // hence the append up to `res.ptr`.
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
}

// An empty list still prints as "()", which keeps `by ()` distinct from an aggregation without any
// grouping clause.
void append_list(std::string& out, const std::vector<std::string>& names) {
  out += '(';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  out += ')';
}

// Tests whether each optional is set, not whether its list has names. Both clauses would be
// printed if both were set.
void append_grouping(std::string& out, const std::optional<std::vector<std::string>>& by,
                     const std::optional<std::vector<std::string>>& without) {
  if (by) {
    out += " by ";
    append_list(out, *by);
  }
  if (without) {
    out += " without ";
    append_list(out, *without);
  }
}

// Writes the bare millisecond count with no unit: an offset of 60000 with `AtStart` gives ` offset
// 60000 @start()`. A zero offset is left out, so an explicit `offset 0` and none at all look
// alike. Negative offsets keep their sign.
void append_offset_at(std::string& out, std::int64_t offset_ms, const AtModifier& at) {
  if (offset_ms != 0) out += " offset " + std::to_string(offset_ms);
  switch (at.kind) {
    case AtKind::AtTime:
      out += " @" + std::to_string(at.at_ms);
      break;
    case AtKind::AtStart:
      out += " @start()";
      break;
    case AtKind::AtEnd:
      out += " @end()";
      break;
    case AtKind::AtNone:
      break;
  }
}

std::string_view matcher_op(Matcher::Kind kind) {
  switch (kind) {
    case Matcher::Kind::Equal:
      return "=";
    case Matcher::Kind::NotEqual:
      return "!=";
    case Matcher::Kind::RegexMatch:
      return "=~";
    case Matcher::Kind::RegexNoMatch:
      return "!~";
  }
  // Reached only when `kind` holds a value outside the four enumerators. Leaving out a `default`
  // lets the compiler warn when a new kind is not handled above.
  return "?";
}

// Declared ahead because `append` and `Writer` call each other: the visitor recurses into operands
// through this function.
void append(std::string& out, const PExpr& e);

// A null `arg` prints as empty parentheses instead of being dereferenced.
void append_call(std::string& out, std::string_view name, const PExpr* arg) {
  out += name;
  out += '(';
  if (arg) append(out, *arg);
  out += ')';
}

// The values are quoted and escaped while the names are written as they are. An empty list gives `
// {}`.
void append_pairs(std::string& out, const LabelPairs& labels) {
  out += " {";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out += ',';
    out += labels[i].first + "=";
    base::append_debug_quoted(out, labels[i].second);
  }
  out += '}';
}

// Needs an overload for each alternative of `PExpr::Node`; `std::visit` does not compile if one is
// missing. It holds just a reference to the output, so building a new one per node costs nothing.
struct Writer {
  std::string& out;

  void operator()(const Selector& s) {
    out += '{';
    for (std::size_t i = 0; i < s.matchers.size(); ++i) {
      if (i) out += ',';
      out += s.matchers[i].name();
      out += matcher_op(s.matchers[i].kind());
      base::append_debug_quoted(out, s.matchers[i].value());
    }
    out += '}';
    if (s.range_ms) out += "[" + std::to_string(*s.range_ms) + "]";
    append_offset_at(out, s.offset_ms, s.at);
  }
  // The inner expression gets its own parentheses, so its offset or range cannot be read as the
  // subquery's. A range of 600000 with a step of 60000 ends in `)[600000:60000]`.
  void operator()(const Subquery& s) {
    out += '(';
    append(out, *s.inner);
    out += ")[" + std::to_string(s.range_ms) + ":" + std::to_string(s.step_ms) + "]";
    append_offset_at(out, s.offset_ms, s.at);
  }
  void operator()(const RangeCall& c) {
    out += range_fn_name(c.func);
    out += '(';
    // The position of `param` depends on the function: first for the quantile, as in
    // `quantile_over_time(0.9, ...)`, and last for the prediction, as in `predict_linear(...,
    // 3600)`. For the other range functions the field is not printed.
    if (c.func == RangeFn::QuantileOverTime) {
      append_number(out, c.param);
      out += ", ";
    }
    append(out, *c.arg);
    if (c.func == RangeFn::PredictLinear) {
      out += ", ";
      append_number(out, c.param);
    }
    out += ')';
  }
  void operator()(const Aggregate& a) {
    out += agg_name(a.op);
    append_grouping(out, a.by, a.without);
    out += '(';
    // NaN marks an aggregation without a parameter. Any other value is printed, including 0, the
    // field's default, so whoever builds a plain `sum` has to store NaN to get `sum(...)`.
    if (!std::isnan(a.param)) {
      append_number(out, a.param);
      out += ", ";
    }
    append(out, *a.expr);
    out += ')';
  }
  // Parentheses go around every binary node, so nesting shows how the tree was built without
  // knowledge of precedence: a + b * c comes out as `(a + (b * c))`. `negation` is not shown.
  void operator()(const Binary& b) {
    out += '(';
    append(out, *b.lhs);
    out += ' ';
    out += binop_text(b.op);
    if (b.return_bool) out += " bool";
    // A present `matching` is written even if its label list is empty, giving ` ignoring()`. The
    // extra labels follow only for a grouped match, as in `(a / on(job) group_left(env) b)`.
    if (b.matching) {
      out += b.matching->on ? " on" : " ignoring";
      append_list(out, b.matching->labels);
      if (b.matching->group != MatchGroup::OneToOne) {
        out += b.matching->group == MatchGroup::GroupLeft ? " group_left" : " group_right";
        append_list(out, b.matching->extra);
      }
    }
    out += ' ';
    append(out, *b.rhs);
    out += ')';
  }
  void operator()(const HistogramQuantile& h) {
    out += "histogram_quantile(";
    append_number(out, h.phi);
    out += ", ";
    append(out, *h.expr);
    out += ')';
  }
  void operator()(const Timestamp& t) { append_call(out, "timestamp", t.expr.get()); }
  void operator()(const Time&) { out += "time()"; }
  void operator()(const LabelReplace& l) {
    out += "label_replace(";
    append(out, *l.expr);
    // Follows the argument order of the PromQL function: destination, replacement, source, regex.
    // Iterating over pointers avoids copying the four strings.
    for (const std::string* s : {&l.dst, &l.replacement, &l.src, &l.regex}) {
      out += ", ";
      base::append_debug_quoted(out, *s);
    }
    out += ')';
  }
  void operator()(const LabelJoin& l) {
    out += "label_join(";
    append(out, *l.expr);
    out += ", ";
    base::append_debug_quoted(out, l.dst);
    out += ", ";
    base::append_debug_quoted(out, l.separator);
    for (const auto& s : l.sources) {
      out += ", ";
      base::append_debug_quoted(out, s);
    }
    out += ')';
  }
  void operator()(const Sort& s) {
    append_call(out, s.descending ? "sort_desc" : "sort", s.expr.get());
  }
  // The labels are not PromQL syntax; they are added after the closing parenthesis to make them
  // visible, as in `absent(...) {job="x"}`.
  void operator()(const Absent& a) {
    append_call(out, "absent", a.expr.get());
    append_pairs(out, a.labels);
  }
  void operator()(const AbsentOverTime& a) {
    append_call(out, "absent_over_time", a.expr.get());
    append_pairs(out, a.labels);
  }
  void operator()(const CountValues& c) {
    out += "count_values";
    append_grouping(out, c.by, c.without);
    out += '(';
    base::append_debug_quoted(out, c.label);
    out += ", ";
    append(out, *c.expr);
    out += ')';
  }
  void operator()(const MathCall& m) {
    out += math_fn_name(m.func);
    out += '(';
    // The argument may be null, so `hour()` prints without an operand.
    if (m.arg) append(out, *m.arg);
    // The three one-bound functions and `round` use `p1` alone, `clamp_max` included. `clamp` uses
    // both, lower bound first: `clamp(x, 0, 10)` has `p1` 0 and `p2` 10.
    if (m.func == MathFn::Round || m.func == MathFn::Clamp || m.func == MathFn::ClampMin ||
        m.func == MathFn::ClampMax) {
      out += ", ";
      append_number(out, m.p1);
    }
    if (m.func == MathFn::Clamp) {
      out += ", ";
      append_number(out, m.p2);
    }
    out += ')';
  }
  void operator()(const VectorFn& v) { append_call(out, "vector", v.expr.get()); }
  void operator()(const ScalarFn& v) { append_call(out, "scalar", v.expr.get()); }
  void operator()(const Number& n) { append_number(out, n.value); }
};

void append(std::string& out, const PExpr& e) { std::visit(Writer{out}, e.node); }

// One body serves both overloads of `children`: `E` is deduced as const or not, and `Out` holds
// the matching pointer type. `decay_t` strips the const so that the type comparisons work in both
// cases.
template <class Out, class E>
void collect_children(E& e, Out& out) {
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Binary>) {
          out.push_back(n.lhs.get());
          out.push_back(n.rhs.get());
        } else if constexpr (std::is_same_v<T, Subquery>) {
          out.push_back(n.inner.get());
        } else if constexpr (std::is_same_v<T, RangeCall> || std::is_same_v<T, MathCall>) {
          // A missing argument is skipped, so callers get no null entry for `hour()`.
          if (n.arg) out.push_back(n.arg.get());
        } else if constexpr (requires { n.expr; }) {
          out.push_back(n.expr.get());
        }
      },
      e.node);
}

}  // namespace

// The lookups do no range check; the value must be a declared enumerator.
std::string_view binop_text(BinOp op) { return kBinOps[static_cast<int>(op)]; }
std::string_view agg_name(AggOp op) { return kAggOps[static_cast<int>(op)]; }
std::string_view range_fn_name(RangeFn fn) { return kRangeFns[static_cast<int>(fn)]; }
std::string_view math_fn_name(MathFn fn) { return kMathFns[static_cast<int>(fn)]; }

// The pointers are borrowed from the tree and dangle once the node or the child is destroyed or
// replaced.
std::vector<PExpr*> children(PExpr& e) {
  std::vector<PExpr*> out;
  collect_children(e, out);
  return out;
}

std::vector<const PExpr*> children(const PExpr& e) {
  std::vector<const PExpr*> out;
  collect_children(e, out);
  return out;
}

std::string debug_string(const PExpr& e) {
  std::string out;
  append(out, e);
  return out;
}

}  // namespace kvoril_server::promql
