#include "kvoril_server/promql/parser.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/result.h"
#include "base/text.h"
#include "kvoril_server/promql/labels.h"

namespace kvoril_server::promql {

namespace {

constexpr std::string_view kTooDeep = "expression nested too deeply (more than 256 levels)";

bool is_ident_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kNotPositive = "duration must be greater than 0";

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// `nan` or `inf` in any case at `pos`, not followed by an identifier byte other than ':'.
bool special_number_at(std::string_view text, std::size_t pos) {
  if (text.size() - pos < 3) return false;
  std::string_view word = text.substr(pos, 3);
  if (!base::equals_ignore_ascii_case(word, "nan") && !base::equals_ignore_ascii_case(word, "inf"))
    return false;
  if (pos + 3 == text.size()) return true;
  char next = text[pos + 3];
  return !(is_ident_byte(next) && next != ':');
}

// A code point as Prometheus names it in a message: U+0041 'A', the character left out when it
// does not print.
std::string code_point_text(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  std::string out(buf);
  bool prints = c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && c != 0xAD &&
                !(c >= 0xD800 && c < 0xE000) && !(c >= 0xE000 && c < 0xF900) &&
                !(c >= 0x2028 && c <= 0x202E) && !(c >= 0x200B && c <= 0x200F) && c != 0xFEFF &&
                c < 0xF0000;
  if (prints && c != ' ' && base::is_unicode_whitespace(c)) prints = false;
  if (prints) {
    out += " '";
    base::append_utf8(out, c);
    out += '\'';
  }
  return out;
}

// Decimal text to a double; the whole text must be consumed. Out-of-range magnitudes become an
// infinity or zero, as strtod gives them.
std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ptr != text.data() + text.size()) return std::nullopt;
  if (res.ec == std::errc::result_out_of_range)
    return std::strtod(std::string(text).c_str(), nullptr);
  if (res.ec != std::errc()) return std::nullopt;
  return value;
}

std::int64_t seconds_to_ms(double seconds) {
  double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

template <std::size_t N>
std::optional<std::size_t> find_name(const std::array<std::string_view, N>& names,
                                     std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 11> kAggNames = {"sum",     "avg",    "min",      "max",
                                                        "count",   "stddev", "quantile", "topk",
                                                        "bottomk", "stdvar", "group"};

std::optional<RangeFn> range_fn_of(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(RangeFn::QuantileOverTime); ++i) {
    if (range_fn_name(static_cast<RangeFn>(i)) == name) return static_cast<RangeFn>(i);
  }
  return std::nullopt;
}

std::optional<MathFn> math_fn_of(std::string_view name) {
  for (int i = 0; i <= static_cast<int>(MathFn::Year); ++i) {
    if (math_fn_name(static_cast<MathFn>(i)) == name) return static_cast<MathFn>(i);
  }
  return std::nullopt;
}

// Names that are calls only when '(' follows; otherwise they select a metric of that name.
bool is_soft_function(std::string_view name) {
  return math_fn_of(name).has_value() || name == "vector" || name == "scalar";
}

bool is_reserved_function(std::string_view name) {
  static constexpr std::string_view kOthers[] = {
      "histogram_quantile", "time",          "timestamp", "sort", "sort_desc", "absent",
      "absent_over_time",   "label_replace", "label_join"};
  return range_fn_of(name).has_value() ||
         std::find(std::begin(kOthers), std::end(kOthers), name) != std::end(kOthers);
}

enum class VType { Scalar, Vector, Matrix };

std::string_view type_name(VType t) {
  switch (t) {
    case VType::Scalar:
      return "scalar";
    case VType::Vector:
      return "instant vector";
    default:
      return "range vector";
  }
}

PResult<VType> type_of(const PExpr& e);

// The operand's type checked against `want`, in the words Prometheus's type check uses.
PResult<void> expect_type(const PExpr& e, VType want, std::string_view context) {
  VType got = KV_TRY(type_of(e));
  if (got == want) return {};
  return fail("expected type " + std::string(type_name(want)) + " in " + std::string(context) +
              ", got " + std::string(type_name(got)));
}

std::string call_context(std::string_view fn) { return "call to function \"" + std::string(fn) + "\""; }

// Types as Prometheus assigns them; a call, aggregation or operator given the wrong kind of
// operand is refused before anything is read.
PResult<VType> type_of(const PExpr& e) {
  return std::visit(
      [&](const auto& n) -> PResult<VType> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Selector>) {
          return n.range_ms ? VType::Matrix : VType::Vector;
        } else if constexpr (std::is_same_v<T, Subquery>) {
          VType inner = KV_TRY(type_of(*n.inner));
          // Prometheus names the type here by its value type, not its documented name.
          if (inner != VType::Vector)
            return fail(std::string("subquery is only allowed on instant vector, got ") +
                        (inner == VType::Scalar ? "scalar" : "matrix") + " instead");
          return VType::Matrix;
        } else if constexpr (std::is_same_v<T, RangeCall>) {
          KV_TRY(expect_type(*n.arg, VType::Matrix, call_context(range_fn_name(n.func))));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, Aggregate> || std::is_same_v<T, CountValues>) {
          KV_TRY(expect_type(*n.expr, VType::Vector, "aggregation expression"));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, Binary>) {
          VType l = KV_TRY(type_of(*n.lhs));
          VType r = KV_TRY(type_of(*n.rhs));
          if (l == VType::Matrix || r == VType::Matrix)
            return fail("binary expression must contain only scalar and instant vector types");
          if (is_comparison(n.op) && !n.return_bool && l == VType::Scalar && r == VType::Scalar)
            return fail("comparisons between scalars must use BOOL modifier");
          if (is_set_op(n.op) && (l == VType::Scalar || r == VType::Scalar))
            return fail("set operator \"" + std::string(n.op == BinOp::And   ? "and"
                                                         : n.op == BinOp::Or ? "or"
                                                                             : "unless") +
                        "\" not allowed in binary scalar expression");
          return l == VType::Scalar && r == VType::Scalar ? VType::Scalar : VType::Vector;
        } else if constexpr (std::is_same_v<T, HistogramQuantile>) {
          KV_TRY(expect_type(*n.expr, VType::Vector, call_context("histogram_quantile")));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, Timestamp>) {
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, LabelReplace>) {
          KV_TRY(expect_type(*n.expr, VType::Vector, call_context("label_replace")));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, LabelJoin>) {
          KV_TRY(expect_type(*n.expr, VType::Vector, call_context("label_join")));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, Sort>) {
          KV_TRY(expect_type(*n.expr, VType::Vector,
                             call_context(n.descending ? "sort_desc" : "sort")));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, Absent>) {
          KV_TRY(expect_type(*n.expr, VType::Vector, call_context("absent")));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, AbsentOverTime>) {
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, MathCall>) {
          if (n.arg) KV_TRY(expect_type(*n.arg, VType::Vector, call_context(math_fn_name(n.func))));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, VectorFn>) {
          KV_TRY(expect_type(*n.expr, VType::Scalar, call_context("vector")));
          return VType::Vector;
        } else if constexpr (std::is_same_v<T, ScalarFn>) {
          KV_TRY(expect_type(*n.expr, VType::Vector, call_context("scalar")));
          return VType::Scalar;
        } else {
          return VType::Scalar;  // Time, Number
        }
      },
      e.node);
}

}  // namespace

PResult<PExprPtr> P::parse(std::string_view text) {
  P p(text);
  PExprPtr e = KV_TRY(p.expr());
  p.skip_ws();
  if (p.pos_ < text.size()) {
    return fail("unsupported trailing input: " + base::debug_quoted(text.substr(p.pos_)));
  }
  KV_TRY(type_of(*e));
  return e;
}

std::optional<PResult<std::string>> P::string_query(std::string_view text) {
  P p(text);
  int parens = 0;
  while (p.eat('(')) ++parens;
  int c = p.peek();
  if (c != '"' && c != '\'' && c != '`') return std::nullopt;
  auto value = p.string();
  if (!value) return value;
  for (; parens > 0; --parens)
    if (!p.eat(')')) return std::nullopt;
  p.skip_ws();
  if (p.pos_ < text.size()) return std::nullopt;
  return value;
}

PResult<std::int64_t> P::duration(std::string_view text) {
  P p(text);
  std::int64_t ms = KV_TRY(p.read_duration());
  if (p.pos_ != text.size()) return fail("bad duration");
  return ms;
}

void P::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '#') {
      // A comment runs to the end of its line and counts as white space.
      std::size_t eol = text_.find('\n', pos_);
      pos_ = eol == std::string_view::npos ? text_.size() : eol + 1;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') break;
    ++pos_;
  }
}

int P::peek() {
  skip_ws();
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

bool P::eat(char c) {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

PResult<void> P::expect(char c) {
  if (eat(c)) return {};
  return fail(std::string("expected '") + c + "' at position " + std::to_string(pos_));
}

std::string_view P::ident() {
  skip_ws();
  std::size_t start = pos_;
  while (pos_ < text_.size() && is_ident_byte(text_[pos_])) ++pos_;
  return text_.substr(start, pos_ - start);
}

bool P::keyword(std::string_view word) {
  skip_ws();
  std::size_t start = pos_;
  // Keywords, like Prometheus's, are read in any case; function names are not.
  if (base::equals_ignore_ascii_case(ident(), word)) return true;
  pos_ = start;
  return false;
}

template <class T>
PResult<PExprPtr> P::node(T value) {
  PExprPtr e = make_node(std::move(value));
  std::uint32_t height = 0;
  for (const PExpr* child : children(*e)) height = std::max(height, child->height);
  e->height = height + 1;
  if (e->height > kMaxNesting) return fail(std::string(kTooDeep));
  return e;
}

PResult<PExprPtr> P::binary(BinOp op, bool return_bool, std::optional<Matching> matching,
                            PExprPtr lhs, PExprPtr rhs) {
  return node(Binary{op, return_bool, std::move(matching), std::move(lhs), std::move(rhs)});
}

PResult<PExprPtr> P::expr() {
  PExprPtr lhs = KV_TRY(and_expr());
  while (keyword("or")) {
    std::optional<Matching> m = KV_TRY(matching_mod(BinOp::Or));
    PExprPtr rhs = KV_TRY(and_expr());
    lhs = KV_TRY(binary(BinOp::Or, false, std::move(m), std::move(lhs), std::move(rhs)));
  }
  return lhs;
}

PResult<PExprPtr> P::and_expr() {
  PExprPtr lhs = KV_TRY(cmp_expr());
  for (;;) {
    BinOp op;
    if (keyword("and")) {
      op = BinOp::And;
    } else if (keyword("unless")) {
      op = BinOp::Unless;
    } else {
      return lhs;
    }
    std::optional<Matching> m = KV_TRY(matching_mod(op));
    PExprPtr rhs = KV_TRY(cmp_expr());
    lhs = KV_TRY(binary(op, false, std::move(m), std::move(lhs), std::move(rhs)));
  }
}

PResult<PExprPtr> P::cmp_expr() {
  PExprPtr lhs = KV_TRY(add_expr());
  for (;;) {
    skip_ws();
    std::string_view rest = text_.substr(pos_);
    BinOp op;
    if (rest.starts_with("==")) {
      op = BinOp::Eq;
      pos_ += 2;
    } else if (rest.starts_with("!=")) {
      op = BinOp::Ne;
      pos_ += 2;
    } else if (rest.starts_with(">")) {
      ++pos_;
      op = eat('=') ? BinOp::Ge : BinOp::Gt;
    } else if (rest.starts_with("<")) {
      ++pos_;
      op = eat('=') ? BinOp::Le : BinOp::Lt;
    } else {
      return lhs;
    }
    bool return_bool = keyword("bool");
    std::optional<Matching> m = KV_TRY(matching_mod(op));
    PExprPtr rhs = KV_TRY(add_expr());
    lhs = KV_TRY(binary(op, return_bool, std::move(m), std::move(lhs), std::move(rhs)));
  }
}

PResult<PExprPtr> P::add_expr() {
  PExprPtr lhs = KV_TRY(term());
  for (;;) {
    int c = peek();
    if (c != '+' && c != '-') return lhs;
    ++pos_;
    BinOp op = c == '+' ? BinOp::Add : BinOp::Sub;
    std::optional<Matching> m = KV_TRY(matching_mod(op));
    PExprPtr rhs = KV_TRY(term());
    lhs = KV_TRY(binary(op, false, std::move(m), std::move(lhs), std::move(rhs)));
  }
}

PResult<PExprPtr> P::term() {
  PExprPtr lhs = KV_TRY(unary());
  for (;;) {
    int c = peek();
    BinOp op;
    if (c == '*') {
      op = BinOp::Mul;
    } else if (c == '/') {
      op = BinOp::Div;
    } else if (c == '%') {
      op = BinOp::Mod;
    } else {
      return lhs;
    }
    ++pos_;
    std::optional<Matching> m = KV_TRY(matching_mod(op));
    PExprPtr rhs = KV_TRY(unary());
    lhs = KV_TRY(binary(op, false, std::move(m), std::move(lhs), std::move(rhs)));
  }
}

PResult<PExprPtr> P::unary() {
  // Every nested sub-expression passes through here, so this bounds the recursion.
  struct Depth {
    int& d;
    explicit Depth(int& depth) : d(++depth) {}
    ~Depth() { --d; }
  } depth(depth_);
  if (depth_ > kMaxNesting) return fail(std::string(kTooDeep));
  while (eat('+')) {
  }
  if (peek() == '-' && !special_number_at(text_, pos_ + 1)) {
    ++pos_;
    PExprPtr operand = KV_TRY(unary());
    if (auto t = type_of(*operand); t && *t == VType::Matrix)
      return fail(
          "unary expression only allowed on expressions of type scalar or instant vector, got "
          "\"range vector\"");
    // Negation flips the sign, so -0 is negative zero and -x of a zero is -0, not 0 - x.
    if (Number* n = operand->get<Number>()) {
      n->value = -n->value;
      return operand;
    }
    PExprPtr minus_one = KV_TRY(node(Number{-1}));
    PExprPtr negated =
        KV_TRY(binary(BinOp::Mul, false, std::nullopt, std::move(minus_one), std::move(operand)));
    negated->as<Binary>().negation = true;
    return negated;
  }
  return power();
}

PResult<PExprPtr> P::power() {
  PExprPtr e = KV_TRY(factor());
  while (peek() == '[') {
    if (const Selector* s = e->get<Selector>(); s && s->range_ms) {
      return fail("a range selector cannot be subqueried directly");
    }
    ++pos_;
    std::int64_t range = KV_TRY(positive_duration());
    KV_TRY(expect(':'));
    std::int64_t step = 60000;
    if (peek() != ']') step = KV_TRY(positive_duration());
    KV_TRY(expect(']'));
    Tail tail = KV_TRY(offset_at_tail());
    e = KV_TRY(node(
        Subquery{tail.at, std::move(e), range, std::max<std::int64_t>(step, 1), tail.offset_ms}));
  }
  if (peek() == '^') {
    ++pos_;
    std::optional<Matching> m = KV_TRY(matching_mod(BinOp::Pow));
    PExprPtr rhs = KV_TRY(unary());
    return binary(BinOp::Pow, false, std::move(m), std::move(e), std::move(rhs));
  }
  return e;
}

PResult<PExprPtr> P::number() {
  double v = KV_TRY(number_value());
  return node(Number{v});
}

PResult<double> P::number_value() {
  std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (special_number_at(text_, pos_)) {
    double v = base::equals_ignore_ascii_case(text_.substr(pos_, 3), "nan")
                   ? std::numeric_limits<double>::quiet_NaN()
                   : std::numeric_limits<double>::infinity();
    pos_ += 3;
    return negative ? -v : v;
  }
  auto bad = [&] { return fail("bad number " + base::debug_quoted(text_.substr(start, pos_ - start))); };
  auto run = [&](auto is_part) {
    while (pos_ < text_.size() && is_part(text_[pos_])) ++pos_;
  };
  std::size_t digits = pos_;
  if (text_.substr(pos_).starts_with("0x") || text_.substr(pos_).starts_with("0X")) {
    pos_ += 2;
    std::size_t hex = pos_;
    run(is_hex_digit);
    std::uint64_t v = 0;
    auto res = std::from_chars(text_.data() + hex, text_.data() + pos_, v, 16);
    if (pos_ == hex || res.ec != std::errc() || v > std::uint64_t{INT64_MAX}) return bad();
    if (pos_ < text_.size() && is_ident_byte(text_[pos_]) && text_[pos_] != ':')
      return fail("bad number or duration syntax: " +
                  base::debug_quoted(text_.substr(start, pos_ - start)));
    double d = static_cast<double>(v);
    return negative ? -d : d;
  }
  run(is_digit);
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    run(is_digit);
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    run(is_digit);
  }
  // A second point belongs to no number form.
  if (pos_ < text_.size() && text_[pos_] == '.') {
    run([](char c) { return is_digit(c) || c == '.'; });
    return bad();
  }
  // A number runs into no identifier byte, except a duration unit (5m is read as 5 and left
  // as trailing input).
  if (pos_ < text_.size() && is_ident_byte(text_[pos_]) && text_[pos_] != ':' &&
      std::string_view("smhdwy").find(text_[pos_]) == std::string_view::npos)
    return fail("bad number or duration syntax: " +
                base::debug_quoted(text_.substr(start, pos_ - start)));
  std::string_view body = text_.substr(digits, pos_ - digits);
  // A leading zero makes an integer octal, as in Prometheus (which reads 010 as 8).
  if (integer && body.size() > 1 && body[0] == '0' &&
      body.find_first_not_of("01234567") == std::string_view::npos) {
    std::uint64_t v = 0;
    auto res = std::from_chars(body.data() + 1, body.data() + body.size(), v, 8);
    if (res.ec == std::errc() && v <= std::uint64_t{INT64_MAX}) {
      double d = static_cast<double>(v);
      return negative ? -d : d;
    }
  }
  std::string literal(text_.substr(start, pos_ - start));
  if (literal.find('+') != std::string::npos) literal.erase(literal.find('+'), 1);
  std::optional<double> v = parse_float(literal);
  if (!v) return bad();
  return *v;
}

PResult<PExprPtr> P::factor() {
  int c = peek();
  if (c == '(') {
    ++pos_;
    PExprPtr e = KV_TRY(expr());
    KV_TRY(expect(')'));
    return e;
  }
  if ((c >= '0' && c <= '9') || c == '.' || c == '-') return number();
  if (c == '{') {
    std::vector<Matcher> matchers;
    KV_TRY(matcher_block(matchers));
    return selector_tail(std::move(matchers));
  }
  std::string_view name = ident();
  if (name.empty()) return fail("expected expression");
  if (base::equals_ignore_ascii_case(name, "nan")) {
    return node(Number{std::numeric_limits<double>::quiet_NaN()});
  }
  if (base::equals_ignore_ascii_case(name, "inf")) {
    return node(Number{std::numeric_limits<double>::infinity()});
  }
  if (is_reserved_function(name) || (is_soft_function(name) && peek() == '(')) return call(name);
  if (std::string agg = ascii_lower(name); find_name(kAggNames, agg) || agg == "count_values")
    return aggregate(agg);
  std::vector<Matcher> matchers;
  matchers.push_back(Matcher::equal("name", std::string(name)));
  if (peek() == '{') KV_TRY(matcher_block(matchers));
  return selector_tail(std::move(matchers));
}

PResult<void> P::matcher_block(std::vector<Matcher>& matchers) {
  ++pos_;  // '{'
  for (;;) {
    if (eat('}')) return {};
    std::string name(ident());
    if (name.empty()) return fail("expected label name");
    if (name == "__name__") name = "name";
    skip_ws();
    Matcher::Kind kind;
    if (pos_ < text_.size() && text_[pos_] == '=') {
      ++pos_;
      kind = eat('~') ? Matcher::Kind::RegexMatch : Matcher::Kind::Equal;
    } else if (pos_ < text_.size() && text_[pos_] == '!') {
      ++pos_;
      if (eat('~')) {
        kind = Matcher::Kind::RegexNoMatch;
      } else {
        KV_TRY(expect('='));
        kind = Matcher::Kind::NotEqual;
      }
    } else {
      return fail("expected '=', '!=', '=~' or '!~'");
    }
    std::string value = KV_TRY(string());
    switch (kind) {
      case Matcher::Kind::Equal:
        matchers.push_back(Matcher::equal(std::move(name), std::move(value)));
        break;
      case Matcher::Kind::NotEqual:
        matchers.push_back(Matcher::not_equal(std::move(name), std::move(value)));
        break;
      case Matcher::Kind::RegexMatch:
      case Matcher::Kind::RegexNoMatch: {
        auto m = kind == Matcher::Kind::RegexMatch ? Matcher::regex(std::move(name), value)
                                                   : Matcher::not_regex(std::move(name), value);
        if (!m) return fail(m.error().to_string());
        matchers.push_back(std::move(*m));
        break;
      }
    }
    if (eat(',')) continue;
    KV_TRY(expect('}'));
    return {};
  }
}

PResult<PExprPtr> P::selector_tail(std::vector<Matcher> matchers) {
  // A selector that every absent label satisfies would select the whole table.
  if (std::all_of(matchers.begin(), matchers.end(),
                  [](const Matcher& m) { return m.matches_value(""); }))
    return fail("vector selector must contain at least one non-empty matcher");
  std::optional<std::int64_t> range;
  if (peek() == '[') {
    ++pos_;
    std::int64_t r = KV_TRY(positive_duration());
    if (eat(':')) {
      std::int64_t step = 60000;
      if (peek() != ']') step = KV_TRY(positive_duration());
      KV_TRY(expect(']'));
      Tail tail = KV_TRY(offset_at_tail());
      PExprPtr inner = KV_TRY(node(Selector{std::nullopt, {}, std::move(matchers), 0, 0}));
      return node(
          Subquery{tail.at, std::move(inner), r, std::max<std::int64_t>(step, 1), tail.offset_ms});
    }
    KV_TRY(expect(']'));
    range = r;
  }
  Tail tail = KV_TRY(offset_at_tail());
  return node(Selector{range, tail.at, std::move(matchers), tail.offset_ms, 0});
}

PResult<P::Tail> P::offset_at_tail() {
  Tail tail;
  bool has_offset = false;
  bool has_at = false;
  for (;;) {
    if (!has_offset && keyword("offset")) {
      tail.offset_ms = KV_TRY(positive_duration());
      has_offset = true;
    } else if (!has_at && eat('@')) {
      has_at = true;
      bool is_start = keyword("start");
      if (is_start || keyword("end")) {
        KV_TRY(expect('('));
        KV_TRY(expect(')'));
        tail.at = {is_start ? AtKind::AtStart : AtKind::AtEnd, 0};
        continue;
      }
      // Any number literal, signed or not: 1e2 and 0x64 are both 100 seconds.
      skip_ws();
      std::size_t start = pos_;
      bool negative = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        negative = text_[pos_] == '-';
        ++pos_;
        skip_ws();
      }
      std::optional<double> seconds;
      if (pos_ < text_.size() && (is_digit(text_[pos_]) || text_[pos_] == '.')) {
        if (auto v = number_value()) seconds = negative ? -*v : *v;
      }
      if (!seconds)
        return fail("@ needs a unix timestamp, got " +
                    base::debug_quoted(text_.substr(start, pos_ - start)));
      tail.at = {AtKind::AtTime, seconds_to_ms(*seconds)};
    } else {
      return tail;
    }
  }
}

PResult<std::optional<Matching>> P::matching_mod(BinOp op) {
  Matching m;
  if (keyword("on")) {
    m.on = true;
  } else if (!keyword("ignoring")) {
    return std::optional<Matching>();
  }
  m.labels = KV_TRY(label_list());
  bool left = keyword("group_left");
  if (left || keyword("group_right")) {
    m.group = left ? MatchGroup::GroupLeft : MatchGroup::GroupRight;
    if (peek() == '(') m.extra = KV_TRY(label_list());
    if (is_set_op(op)) return fail("group_left/group_right are not allowed with and/or/unless");
    if (m.on) {
      for (const std::string& label : m.extra) {
        if (std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end()) {
          return fail("label " + base::debug_quoted(label) +
                      " must not occur in ON and GROUP clause at once");
        }
      }
    }
  }
  return std::optional<Matching>(std::move(m));
}

PResult<std::vector<std::string>> P::label_list() {
  KV_TRY(expect('('));
  std::vector<std::string> labels;
  if (eat(')')) return labels;
  for (;;) {
    std::string_view name = ident();
    if (name.empty()) return fail("expected label name");
    labels.emplace_back(name);
    if (eat(',')) continue;
    KV_TRY(expect(')'));
    return labels;
  }
}

PResult<double> P::scalar_arg(std::string_view description) {
  PExprPtr e = KV_TRY(expr());
  std::optional<double> v = const_fold(*e);
  if (!v) {
    return fail(std::string(description) + " must be a constant number, e.g. 0.9 or 24 * 3600");
  }
  return *v;
}

PResult<std::string> P::string() {
  skip_ws();
  if (pos_ >= text_.size()) return fail("unexpected end in string");
  char quote = text_[pos_];
  if (quote != '"' && quote != '\'' && quote != '`') return fail("expected quoted string");
  ++pos_;
  std::string value;
  if (quote == '`') {
    // A raw string: no escapes, it ends at the next backtick.
    std::size_t end = text_.find('`', pos_);
    if (end == std::string_view::npos) {
      pos_ = text_.size();
      return fail("unterminated string");
    }
    value = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return value;
  }
  for (;;) {
    if (pos_ >= text_.size()) return fail("unterminated string");
    char c = text_[pos_++];
    if (c == quote) return value;
    if (c == '\\') {
      KV_TRY(escape(quote, value));
    } else {
      value += c;
    }
  }
}

PResult<void> P::escape(char quote, std::string& value) {
  if (pos_ >= text_.size()) return fail("escape sequence not terminated");
  char e = text_[pos_];
  static constexpr std::string_view kNamed = "abfnrtv", kMeant = "\a\b\f\n\r\t\v";
  if (std::size_t k = kNamed.find(e); k != std::string_view::npos) {
    ++pos_;
    value += kMeant[k];
    return {};
  }
  if (e == '\\' || e == quote) {
    ++pos_;
    value += e;
    return {};
  }
  // Octal and \x name one byte, as written; \u and \U a code point, stored as UTF-8.
  int digits = 0;
  unsigned base = 16;
  char32_t max = 0x10FFFF;
  if (e >= '0' && e <= '7') {
    digits = 3, base = 8, max = 255;
  } else if (e == 'x' || e == 'u' || e == 'U') {
    ++pos_;
    digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
    if (e == 'x') max = 255;
  } else {
    char32_t c = base::next_code_point(text_, pos_);
    return fail("unknown escape sequence " + code_point_text(c));
  }
  char32_t x = 0;
  for (; digits > 0; --digits) {
    if (pos_ >= text_.size()) return fail("escape sequence not terminated");
    char d = text_[pos_];
    unsigned v = is_digit(d)              ? static_cast<unsigned>(d - '0')
                 : (d >= 'a' && d <= 'f') ? static_cast<unsigned>(d - 'a' + 10)
                 : (d >= 'A' && d <= 'F') ? static_cast<unsigned>(d - 'A' + 10)
                                          : 16;
    if (v >= base) {
      std::size_t at = pos_;
      return fail("illegal character " + code_point_text(base::next_code_point(text_, at)) +
                  " in escape sequence");
    }
    x = x * base + v;
    ++pos_;
  }
  if (x > max || (x >= 0xD800 && x < 0xE000))
    return fail("escape sequence is an invalid Unicode code point");
  if (max == 255) {
    value += static_cast<char>(x);
  } else {
    base::append_utf8(value, x);
  }
  return {};
}

PResult<std::int64_t> P::read_duration() {
  // Number-unit pairs with the units in descending order, each at most once: 1h30m, 1d12h.
  static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
      {"y", 31536000000}, {"w", 604800000}, {"d", 86400000}, {"h", 3600000},
      {"m", 60000},       {"s", 1000},      {"ms", 1}};
  skip_ws();
  std::int64_t total = 0;
  std::size_t next_unit = 0;
  for (bool first = true;; first = false) {
    std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == start) {
      if (first) return fail("bad duration");
      return total;
    }
    std::int64_t value = 0;
    auto res = std::from_chars(text_.data() + start, text_.data() + pos_, value);
    if (res.ec != std::errc()) return fail("bad duration");
    std::size_t unit_start = pos_;
    while (pos_ < text_.size() && ((text_[pos_] >= 'a' && text_[pos_] <= 'z') ||
                                   (text_[pos_] >= 'A' && text_[pos_] <= 'Z')))
      ++pos_;
    std::string_view unit = text_.substr(unit_start, pos_ - unit_start);
    std::size_t k = 0;
    while (k < std::size(kUnits) && kUnits[k].first != unit) ++k;
    if (k == std::size(kUnits)) return fail("bad duration unit");
    if (k < next_unit) return fail("bad duration");
    next_unit = k + 1;
    std::int64_t ms;
    if (__builtin_mul_overflow(value, kUnits[k].second, &ms) ||
        __builtin_add_overflow(total, ms, &total))
      return fail("bad duration");
  }
}

PResult<std::int64_t> P::positive_duration() {
  std::int64_t ms = KV_TRY(read_duration());
  if (ms <= 0) return fail(std::string(kNotPositive));
  return ms;
}

PResult<PExprPtr> P::call(std::string_view name) {
  KV_TRY(expect('('));
  if (auto fn = range_fn_of(name)) {
    RangeCall c{*fn, 0, nullptr};
    if (*fn == RangeFn::QuantileOverTime) {
      c.param = KV_TRY(scalar_arg("quantile_over_time's first argument"));
      KV_TRY(expect(','));
    }
    c.arg = KV_TRY(expr());
    if (*fn == RangeFn::PredictLinear) {
      KV_TRY(expect(','));
      c.param = KV_TRY(scalar_arg("predict_linear's seconds argument"));
    }
    KV_TRY(expect(')'));
    return node(std::move(c));
  }
  if (auto fn = math_fn_of(name)) {
    MathCall c{*fn, 0, 0, nullptr};
    if (is_date_fn(*fn)) {
      if (eat(')')) return node(std::move(c));
      c.arg = KV_TRY(expr());
      KV_TRY(expect(')'));
      return node(std::move(c));
    }
    if (*fn < MathFn::Round && eat(')')) return fail(std::string(name) + " takes one argument");
    c.arg = KV_TRY(expr());
    if (*fn == MathFn::Round) {
      c.p1 = 1;
      if (eat(',')) c.p1 = KV_TRY(scalar_arg("round's to_nearest"));
    } else if (*fn >= MathFn::Clamp) {
      KV_TRY(expect(','));
      c.p1 = KV_TRY(scalar_arg(std::string(name) + "'s bound"));
      if (*fn == MathFn::Clamp) {
        KV_TRY(expect(','));
        c.p2 = KV_TRY(scalar_arg("clamp's upper bound"));
      }
    }
    KV_TRY(expect(')'));
    return node(std::move(c));
  }
  if (name == "time") {
    KV_TRY(expect(')'));
    return node(Time{});
  }
  if (name == "histogram_quantile") {
    double phi = KV_TRY(scalar_arg("histogram_quantile's first argument"));
    KV_TRY(expect(','));
    PExprPtr e = KV_TRY(expr());
    KV_TRY(expect(')'));
    return node(HistogramQuantile{std::move(e), phi});
  }
  if (name == "label_replace" || name == "label_join") {
    PExprPtr e = KV_TRY(expr());
    KV_TRY(expect(','));
    std::string dst = KV_TRY(string());
    // label_replace's destination and pattern are judged when it runs.
    if (name == "label_join" && !valid_label_name(dst)) {
      return fail(std::string(name) + ": invalid destination label " + base::debug_quoted(dst));
    }
    KV_TRY(expect(','));
    std::string second = KV_TRY(string());
    if (name == "label_join") {
      std::vector<std::string> sources;
      while (eat(',')) {
        std::string source = KV_TRY(string());
        sources.push_back(std::move(source));
      }
      KV_TRY(expect(')'));
      return node(LabelJoin{std::move(dst), std::move(second), std::move(sources), std::move(e)});
    }
    KV_TRY(expect(','));
    std::string src = KV_TRY(string());
    KV_TRY(expect(','));
    std::string regex = KV_TRY(string());
    KV_TRY(expect(')'));
    return node(LabelReplace{std::move(dst), std::move(second), std::move(src), std::move(regex),
                             std::move(e)});
  }
  PExprPtr e = KV_TRY(expr());
  KV_TRY(expect(')'));
  if (name == "vector") return node(VectorFn{std::move(e)});
  if (name == "scalar") return node(ScalarFn{std::move(e)});
  if (name == "sort" || name == "sort_desc") return node(Sort{std::move(e), name == "sort_desc"});
  const Selector* sel = e->get<Selector>();
  if (name == "timestamp") {
    if (!sel || sel->range_ms) {
      return fail("timestamp() takes an instant selector, e.g. timestamp(m{})");
    }
    return node(Timestamp{std::move(e)});
  }
  LabelPairs labels = sel ? absent_labels(sel->matchers) : LabelPairs{};
  if (name == "absent_over_time") {
    if (!sel || !sel->range_ms) {
      return fail("absent_over_time takes a range selector, e.g. absent_over_time(m[5m])");
    }
    return node(AbsentOverTime{std::move(labels), std::move(e)});
  }
  return node(Absent{std::move(labels), std::move(e)});
}

PResult<PExprPtr> P::aggregate(std::string_view name) {
  std::optional<std::vector<std::string>> by;
  std::optional<std::vector<std::string>> without;
  bool leading = false;
  if (peek() != '(') {
    std::string word(ident());
    if (word.empty()) return fail("expected 'by', 'without' or '('");
    KV_TRY(expect('('));
    std::vector<std::string> labels;
    if (!eat(')')) {
      for (;;) {
        std::string_view label = ident();
        if (label.empty()) return fail("expected label");
        labels.emplace_back(label);
        if (eat(',')) continue;
        KV_TRY(expect(')'));
        break;
      }
    }
    if (base::equals_ignore_ascii_case(word, "by")) {
      by = std::move(labels);
    } else if (base::equals_ignore_ascii_case(word, "without")) {
      without = std::move(labels);
    } else {
      return fail("unsupported modifier " + word);
    }
    leading = true;
  }
  KV_TRY(expect('('));
  double param = std::numeric_limits<double>::quiet_NaN();
  std::string label;
  std::optional<std::size_t> op = find_name(kAggNames, name);
  if (!op) {
    label = KV_TRY(string());
    if (!valid_label_name(label)) {
      return fail("count_values: invalid label name " + base::debug_quoted(label));
    }
    KV_TRY(expect(','));
  } else if (name == "quantile" || name == "topk" || name == "bottomk") {
    param = KV_TRY(scalar_arg(std::string(name) + "'s first argument"));
    KV_TRY(expect(','));
  }
  PExprPtr e = KV_TRY(expr());
  KV_TRY(expect(')'));
  if (!leading) {
    if (keyword("by")) {
      by = KV_TRY(label_list());
    } else if (keyword("without")) {
      without = KV_TRY(label_list());
    }
  }
  if (!op)
    return node(CountValues{std::move(label), std::move(by), std::move(without), std::move(e)});
  return node(
      Aggregate{static_cast<AggOp>(*op), param, std::move(by), std::move(without), std::move(e)});
}

std::optional<double> const_fold(const PExpr& e) {
  if (const Number* n = e.get<Number>()) return n->value;
  const Binary* b = e.get<Binary>();
  if (!b || !is_arithmetic(b->op) || b->return_bool || b->matching) return std::nullopt;
  std::optional<double> x = const_fold(*b->lhs);
  if (!x) return std::nullopt;
  std::optional<double> y = const_fold(*b->rhs);
  if (!y) return std::nullopt;
  switch (b->op) {
    case BinOp::Add:
      return *x + *y;
    case BinOp::Sub:
      return *x - *y;
    case BinOp::Mul:
      return *x * *y;
    case BinOp::Div:
      return *x / *y;
    case BinOp::Mod:
      return std::fmod(*x, *y);
    default:
      return std::pow(*x, *y);
  }
}

}  // namespace kvoril_server::promql
