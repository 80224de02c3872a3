// Expression grammar, loosest level first: OR, AND, NOT, comparisons, + -, * /, prefix minus,
// primary forms. Every level that produces an expression records its depth in last_depth_.

#include <algorithm>
#include <cmath>

#include "base/result.h"
#include "kvoril_sql/debug_format.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using ast::BinaryOp;
using ast::Expr;
using ast::UnaryOp;
using ast::Value;
using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

// Changes just the bytes A to Z and leaves all others alone, so the result doesn't depend on the
// locale and multi-byte characters pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// This wrapper and the ones below supply an empty Expr and let the matching *_into method fill it.
// last_depth_ still describes the returned tree afterwards, and parse_aggregate and parse_cast
// read it straight after the call.
PResult<Expr> Parser::parse_expr() {
  Expr e;
  KV_TRY(expr_into(e));
  return e;
}
PResult<Expr> Parser::parse_and() {
  Expr e;
  KV_TRY(and_into(e));
  return e;
}
PResult<Expr> Parser::parse_not() {
  Expr e;
  KV_TRY(not_into(e));
  return e;
}
PResult<Expr> Parser::parse_comparison() {
  Expr e;
  KV_TRY(comparison_into(e));
  return e;
}
PResult<Expr> Parser::parse_additive() {
  Expr e;
  KV_TRY(additive_into(e));
  return e;
}
PResult<Expr> Parser::parse_multiplicative() {
  Expr e;
  KV_TRY(multiplicative_into(e));
  return e;
}
PResult<Expr> Parser::parse_unary() {
  Expr e;
  KV_TRY(unary_into(e));
  return e;
}
PResult<Expr> Parser::parse_primary() {
  Expr e;
  KV_TRY(primary_into(e));
  return e;
}

// The levels write into `out` instead of returning: an operand then travels up the eight levels
// without being moved at each one.
PResult<void> Parser::expr_into(Expr& out) {
  KV_TRY(and_into(out));
  // Kept in a local because parsing the right operand overwrites last_depth_.
  std::size_t depth = last_depth_;
  while (eat_keyword(Keyword::Or)) {
    Expr right;
    KV_TRY(and_into(right));
    // The new node sits one level above its deeper side. For a OR b OR c the depth goes 1, then 2,
    // then max(2, 1) + 1 = 3. A long flat chain is read by this loop without recursion, so enter()
    // doesn't count its operators and the check has to run on every round.
    depth = std::max(depth, last_depth_) + 1;
    KV_TRY(check_depth(depth));
    // The tree built so far becomes the left operand, which makes the operator left-associative: a
    // OR b OR c is (a OR b) OR c.
    out = bin(BinaryOp::Or, std::move(out), std::move(right));
  }
  last_depth_ = depth;
  return {};
}

PResult<void> Parser::and_into(Expr& out) {
  KV_TRY(not_into(out));
  std::size_t depth = last_depth_;
  while (eat_keyword(Keyword::And)) {
    Expr right;
    KV_TRY(not_into(right));
    depth = std::max(depth, last_depth_) + 1;
    KV_TRY(check_depth(depth));
    out = bin(BinaryOp::And, std::move(out), std::move(right));
  }
  last_depth_ = depth;
  return {};
}

PResult<void> Parser::not_into(Expr& out) {
  if (!current().is_keyword(Keyword::Not)) return comparison_into(out);
  advance();
  // enter() runs on the way down, before the recursion, while check_depth() measures the finished
  // tree on the way up. nest lives until the method returns, so it spans the recursive call.
  KV_TRY(enter());
  Nest nest(*this);
  Expr inner;
  // Recursing into this same level accepts NOT NOT a. The operand takes in a whole comparison, so
  // NOT a = b means NOT (a = b).
  KV_TRY(not_into(inner));
  last_depth_ += 1;
  KV_TRY(check_depth(last_depth_));
  out = Expr::unary(UnaryOp::Not, std::move(inner));
  return {};
}

// Reads one additive operand and at most one comparison after it. Comparisons don't chain: in a <
// b < c the second < is left unread for the caller.
PResult<void> Parser::comparison_into(Expr& out) {
  KV_TRY(additive_into(out));
  std::size_t depth = last_depth_;
  // Captures depth by reference, so it sees the operands measured after this point, and adds one
  // level for the comparison node. Callers move out into the argument first, so assigning to out
  // here replaces a moved-from value.
  auto finish = [&](Expr e) -> PResult<void> {
    last_depth_ = depth + 1;
    KV_TRY(check_depth(last_depth_));
    out = std::move(e);
    return {};
  };
  if (eat_keyword(Keyword::Is)) {
    bool negated = eat_keyword(Keyword::Not);
    KV_TRY(expect_keyword(Keyword::Null));
    return finish(Expr::IsNull{std::move(out), negated});
  }
  bool negated = false;
  // Looks one token past NOT before consuming it. If none of these words follows, NOT stays in the
  // input. If one does, a branch below is certain to match it, so negated is not lost.
  if (current().is_keyword(Keyword::Not) &&
      (peek_ident_ci("in", 1) || peek_ident_ci("like", 1) || peek_ident_ci("ilike", 1) ||
       peek_ident_ci("between", 1))) {
    advance();
    negated = true;
  }
  // IN, LIKE, ILIKE and BETWEEN arrive as identifiers rather than keywords and are matched by
  // spelling, ignoring case. Any other identifier after the operand is left unread, and the
  // operand stands as it is.
  if (current().is(TokenKind::Ident)) {
    if (eat_ident_ci("in")) {
      KV_TRY(expect_kind(TokenKind::LParen));
      KV_TRY(enter());
      Nest nest(*this);
      std::vector<Expr> list;
      // At least one item is needed: IN () fails because ")" can't start an expression. The
      // deepest item counts, so a IN (1, b + 2) has depth max(1, 1, 2) + 1 = 3.
      do {
        KV_TRY(expr_into(list.emplace_back()));
        depth = std::max(depth, last_depth_);
      } while (eat_kind(TokenKind::Comma));
      KV_TRY(expect_kind(TokenKind::RParen));
      return finish(Expr::InList{std::move(out), std::move(list), negated});
    }
    // Recorded before advance(), since the same branch handles both words and the token is gone
    // afterwards.
    bool ilike = peek_ident_ci("ilike");
    if (ilike || peek_ident_ci("like")) {
      advance();
      Expr pattern;
      KV_TRY(additive_into(pattern));
      depth = std::max(depth, last_depth_);
      return finish(Expr::Like{std::move(out), std::move(pattern), ilike, negated});
    }
    if (eat_ident_ci("between")) {
      Expr lo;
      // Bounds are read at the additive level so that the AND between them is left for
      // expect_keyword(). A looser level would take it as a logical AND. Thus x BETWEEN 1 AND 2
      // AND y reads as (x BETWEEN 1 AND 2) AND y.
      KV_TRY(additive_into(lo));
      depth = std::max(depth, last_depth_);
      KV_TRY(expect_keyword(Keyword::And));
      Expr hi;
      KV_TRY(additive_into(hi));
      depth = std::max(depth, last_depth_);
      return finish(Expr::Between{std::move(out), std::move(lo), std::move(hi), negated});
    }
    last_depth_ = depth;
    return {};
  }
  BinaryOp op;
  switch (current().kind()) {
    case TokenKind::Eq: op = BinaryOp::Eq; break;
    case TokenKind::NotEq: op = BinaryOp::NotEq; break;
    case TokenKind::Lt: op = BinaryOp::Lt; break;
    case TokenKind::LtEq: op = BinaryOp::LtEq; break;
    case TokenKind::Gt: op = BinaryOp::Gt; break;
    case TokenKind::GtEq: op = BinaryOp::GtEq; break;
    default:
      // No comparison follows, so out remains the plain operand. The depth is written back without
      // an extra level.
      last_depth_ = depth;
      return {};
  }
  advance();
  Expr right;
  KV_TRY(additive_into(right));
  depth = std::max(depth, last_depth_);
  return finish(bin(op, std::move(out), std::move(right)));
}

PResult<void> Parser::additive_into(Expr& out) {
  KV_TRY(multiplicative_into(out));
  std::size_t depth = last_depth_;
  while (current().is(TokenKind::Plus) || current().is(TokenKind::Minus)) {
    // The operator must be read before advance() moves past it. Folding to the left matters here:
    // 10 - 4 - 3 becomes (10 - 4) - 3, which is 3, not 9.
    BinaryOp op = current().is(TokenKind::Plus) ? BinaryOp::Add : BinaryOp::Sub;
    advance();
    Expr right;
    KV_TRY(multiplicative_into(right));
    depth = std::max(depth, last_depth_) + 1;
    KV_TRY(check_depth(depth));
    out = bin(op, std::move(out), std::move(right));
  }
  last_depth_ = depth;
  return {};
}

PResult<void> Parser::multiplicative_into(Expr& out) {
  // Operands come from the unary level, so a prefix minus binds tighter than * and /: -a * b is
  // (-a) * b.
  KV_TRY(unary_into(out));
  std::size_t depth = last_depth_;
  while (current().is(TokenKind::Star) || current().is(TokenKind::Slash)) {
    BinaryOp op = current().is(TokenKind::Star) ? BinaryOp::Mul : BinaryOp::Div;
    advance();
    Expr right;
    KV_TRY(unary_into(right));
    depth = std::max(depth, last_depth_) + 1;
    KV_TRY(check_depth(depth));
    out = bin(op, std::move(out), std::move(right));
  }
  last_depth_ = depth;
  return {};
}

PResult<void> Parser::unary_into(Expr& out) {
  if (!current().is(TokenKind::Minus)) return primary_into(out);
  advance();
  KV_TRY(enter());
  Nest nest(*this);
  Expr inner;
  // Recursion allows repeated signs. The minus is kept as a node of its own: -5 is Neg over the
  // literal 5 with depth 2, not a negative literal. Code that looks for an Expr::Literal, such as
  // the PERCENTILE check, therefore doesn't match it.
  KV_TRY(unary_into(inner));
  last_depth_ += 1;
  KV_TRY(check_depth(last_depth_));
  out = Expr::unary(UnaryOp::Neg, std::move(inner));
  return {};
}

PResult<void> Parser::primary_into(Expr& out) {
  // One level is right for a leaf. The cases that build or contain deeper trees overwrite it.
  last_depth_ = 1;
  const Token& t = current();
  switch (t.kind()) {
    case TokenKind::Int:
    // A duration ends up as an ordinary integer literal, and the tree keeps no mark that it was
    // written as a duration. The value is read from t before advance() moves on, as in the other
    // literal cases.
    case TokenKind::Duration: {
      int64_t v = t.int_value();
      advance();
      out.node.emplace<Expr::Literal>(Value::from_int(v));
      return {};
    }
    case TokenKind::Float: {
      double v = t.float_value();
      advance();
      out.node.emplace<Expr::Literal>(Value::from_float(v));
      return {};
    }
    case TokenKind::Str:
      out.node.emplace<Expr::Literal>(Value::from_string(advance().take_text()));
      return {};
    case TokenKind::Question: {
      advance();
      out.node.emplace<Expr::Parameter>(KV_TRY(take_param()));
      return {};
    }
    case TokenKind::LParen: {
      advance();
      // Parentheses add no node, so ((a)) still has depth 1 and check_depth() can't notice the
      // nesting. enter() is what counts it.
      KV_TRY(enter());
      Nest nest(*this);
      KV_TRY(expr_into(out));  // sets last_depth_
      return expect_kind(TokenKind::RParen);
    }
    case TokenKind::LBracket:
      out = KV_TRY(parse_array_literal());
      return {};
    case TokenKind::LBrace:
      out = KV_TRY(parse_object_literal());
      return {};
    case TokenKind::Keyword:
      switch (t.keyword_value()) {
        case Keyword::Null:
          advance();
          out.node.emplace<Expr::Literal>();
          return {};
        case Keyword::True:
        case Keyword::False: {
          bool b = t.keyword_value() == Keyword::True;
          advance();
          out.node.emplace<Expr::Literal>(Value::from_bool(b));
          return {};
        }
        case Keyword::Count:
        case Keyword::Sum:
        case Keyword::Avg:
        case Keyword::Min:
        case Keyword::Max: {
          using K = ast::AggFunc::Kind;
          K k = t.keyword_value() == Keyword::Count ? K::Count
                : t.keyword_value() == Keyword::Sum ? K::Sum
                : t.keyword_value() == Keyword::Avg ? K::Avg
                : t.keyword_value() == Keyword::Min ? K::Min
                                                    : K::Max;
          // These names are keywords, so parse_aggregate() insists on "(" next. A bare COUNT is an
          // error, not a column.
          advance();
          out = KV_TRY(parse_aggregate(ast::AggFunc::of(k)));
          return {};
        }
        case Keyword::If:
          // IF counts as an expression just when "(" follows directly. Otherwise both switches are
          // left and the error at the end is returned. The two advance() calls consume IF and "(".
          if (peek().is(TokenKind::LParen)) {
            advance();
            advance();
            KV_TRY(enter());
            Nest nest(*this);
            std::vector<Expr> args = KV_TRY(parse_expr_list());
            std::size_t depth = last_depth_;
            KV_TRY(expect_kind(TokenKind::RParen));
            // IF() with nothing inside has already failed in parse_expr_list(), which needs at
            // least one item. This check turns away one argument, or four and more.
            if (args.size() != 2 && args.size() != 3) {
              return std::unexpected(
                  ParseError::other("IF(condition, then [, else]) takes two or three arguments"));
            }
            last_depth_ = depth + 1;
            KV_TRY(check_depth(last_depth_));
            out = Expr::func("if", std::move(args));
            return {};
          }
          break;
        default:
          break;
      }
      break;
    case TokenKind::Ident: {
      std::string name = KV_TRY(parse_path());
      last_depth_ = 1;
      bool is_call = current().is(TokenKind::LParen);
      // CAST has to be picked out before ordinary calls, because its "AS type" part doesn't fit a
      // comma-separated argument list. Testing the length first avoids making a lower-case copy of
      // most names.
      if (is_call && name.size() == 4 && ascii_lower(name) == "cast") {
        out = KV_TRY(parse_cast());
        return {};
      }
      // A dotted path is taken as a column even if "(" follows, and that "(" is then left unread
      // for the caller.
      if (name.find('.') != std::string::npos || !is_call) {
        out.node.emplace<Expr::Column>(std::move(name));
        return {};
      }
      out = KV_TRY(parse_call_args_and_finish(std::move(name)));
      return {};
    }
    default:
      break;
  }
  return std::unexpected(unexpected("an expression"));
}

// Reads one or more comma-separated expressions and leaves the closing token to the caller.
// expected just reserves space and isn't enforced. last_depth_ ends as the deepest item with no
// level added, so for a, b + c it is 2 and the caller adds its own node.
PResult<std::vector<Expr>> Parser::parse_expr_list(std::size_t expected) {
  std::vector<Expr> out;
  out.reserve(expected);
  std::size_t depth = 0;
  do {
    // A literal that ends its item, as most VALUES entries are, is read as the primary it is
    // rather than through every level of precedence above it.
    const TokenKind k = current().kind();
    const bool plain = (k == TokenKind::Int || k == TokenKind::Float || k == TokenKind::Str) &&
                       (peek().is(TokenKind::Comma) || peek().is(TokenKind::RParen));
    // The token after the literal decides: in 1 + 2 it is +, so the full path is taken. For a lone
    // literal both paths give the same node and a depth of 1.
    if (plain) {
      KV_TRY(primary_into(out.emplace_back()));
    } else {
      KV_TRY(expr_into(out.emplace_back()));
    }
    depth = std::max(depth, last_depth_);
  } while (eat_kind(TokenKind::Comma));
  last_depth_ = depth;
  return out;
}

PResult<Expr> Parser::parse_aggregate(ast::AggFunc func) {
  KV_TRY(expect_kind(TokenKind::LParen));
  KV_TRY(enter());
  Nest nest(*this);
  ast::AggArg arg;
  // Stays 0 for *, so COUNT(*) has depth 1, while COUNT(a) has 2.
  std::size_t depth = 0;
  // Must be tested before parsing an expression, because no expression can start with *.
  if (eat_kind(TokenKind::Star)) {
    arg = ast::AggArg::star();
  } else if (eat_keyword(Keyword::Distinct)) {
    arg = ast::AggArg::distinct(KV_TRY(parse_expr()));
    depth = last_depth_;
  } else {
    arg = ast::AggArg::plain(KV_TRY(parse_expr()));
    depth = last_depth_;
  }
  KV_TRY(expect_kind(TokenKind::RParen));
  last_depth_ = depth + 1;
  KV_TRY(check_depth(last_depth_));
  return Expr::Aggregate{func, std::move(arg)};
}

// Entered with "(" as the current token. There is no cast node: the type name selects a conversion
// function, so CAST(a AS BIGINT) becomes to_int(a) with depth 2.
PResult<Expr> Parser::parse_cast() {
  advance();  // (
  KV_TRY(enter());
  Nest nest(*this);
  Expr arg = KV_TRY(parse_expr());
  std::size_t depth = last_depth_;
  KV_TRY(expect_keyword(Keyword::As));
  Token ty = advance();
  if (!ty.is(TokenKind::Ident)) {
    return std::unexpected(
        ParseError::unexpected(describe(ty), "a type name (INT/FLOAT/STRING/BOOL/TIMESTAMP)"));
  }
  // The closing parenthesis is required before the type name is looked up, so a length such as
  // varchar(10) is rejected here.
  KV_TRY(expect_kind(TokenKind::RParen));
  std::string lower = ascii_lower(ty.text());
  const char* fn = nullptr;
  if (lower == "int" || lower == "long" || lower == "bigint" || lower == "integer") {
    fn = "to_int";
  } else if (lower == "float" || lower == "real" || lower == "double") {
    fn = "to_float";
  } else if (lower == "string" || lower == "text" || lower == "varchar") {
    fn = "to_string";
  } else if (lower == "bool" || lower == "boolean") {
    fn = "to_bool";
  } else if (lower == "timestamp" || lower == "datetime") {
    fn = "to_timestamp";
  } else {
    return std::unexpected(ParseError::other("CAST target type " + debug::quoted(lower) +
                                             " is not supported (INT/FLOAT/STRING/BOOL/TIMESTAMP)"));
  }
  std::vector<Expr> args;
  args.push_back(std::move(arg));
  last_depth_ = depth + 1;
  KV_TRY(check_depth(last_depth_));
  return Expr::func(fn, std::move(args));
}

// Entered with "(" as the current token and a name without dots. The arguments are read first,
// then the name decides between an aggregate and a function. A name that matches no aggregate is
// passed on as a function call without being checked here.
PResult<Expr> Parser::parse_call_args_and_finish(std::string name) {
  advance();  // (
  KV_TRY(enter());
  Nest nest(*this);
  std::vector<Expr> args;
  std::size_t depth = 0;
  // Empty parentheses are handled first because parse_expr_list() can't read an empty list. depth
  // stays 0, so a function without arguments ends with depth 1.
  if (!eat_kind(TokenKind::RParen)) {
    args = KV_TRY(parse_expr_list());
    depth = last_depth_;
    KV_TRY(expect_kind(TokenKind::RParen));
  }
  // A function is one level above its arguments, an aggregate two (the argument wrapper).
  last_depth_ = depth + 2;
  // Checked with the aggregate's figure before the kind is known. Arguments of depth 5 are checked
  // as 7, and a plain function then records 6 at the end.
  KV_TRY(check_depth(last_depth_));
  std::string lower = ascii_lower(name);
  if (lower == "percentile") {
    if (args.size() != 2) {
      return std::unexpected(ParseError::other("PERCENTILE(expr, p) takes exactly two arguments"));
    }
    // The fraction becomes part of the aggregate itself, so it must be known while parsing. A ?
    // parameter, a column or 1 / 2 is refused, and an integer is accepted so that 1 can be written
    // without a decimal point.
    const auto* lit = args[1].get_if<Expr::Literal>();
    double p;
    if (lit != nullptr && lit->value.get_int() != nullptr) {
      p = static_cast<double>(*lit->value.get_int());
    } else if (lit != nullptr && lit->value.get_float() != nullptr) {
      p = *lit->value.get_float();
    } else {
      return std::unexpected(ParseError::other("PERCENTILE fraction must be a numeric literal"));
    }
    // Written as a negated range so that NaN, which fails every comparison, is rejected too.
    if (!(p > 0 && p <= 1)) {
      return std::unexpected(
          ParseError::other("PERCENTILE fraction must be in (0, 1] (e.g. 0.95)"));
    }
    // Stores the fraction in ten-thousandths: 0.95 becomes 9500 and 1 becomes 10000, which fits 16
    // bits. Rounding keeps a product that lands just under a whole number from being cut down by
    // the cast.
    double q = std::clamp(std::round(p * 10000.0), 0.0, 65535.0);
    return Expr::Aggregate{ast::AggFunc::percentile(static_cast<std::uint16_t>(q)),
                           ast::AggArg::plain(std::move(args[0]))};
  }
  if (lower == "approx_count_distinct") {
    if (args.size() != 1) {
      return std::unexpected(
          ParseError::other("APPROX_COUNT_DISTINCT(expr) takes exactly one argument"));
    }
    // Expressed as a Count whose argument carries the approximate-distinct mark, not as an
    // aggregate kind of its own.
    return Expr::Aggregate{ast::AggFunc::of(ast::AggFunc::Kind::Count),
                           ast::AggArg::approx_distinct(std::move(args[0]))};
  }
  if (auto ts = ts_agg_func(name)) {
    if (args.size() != 1) {
      return std::unexpected(ParseError::other(name + "() takes exactly one argument"));
    }
    return Expr::Aggregate{*ts, ast::AggArg::plain(std::move(args[0]))};
  }
  // Takes back the extra level set above for aggregates. The function is stored under its
  // lower-case name, so the spelling in the query doesn't matter.
  last_depth_ = depth + 1;
  return Expr::func(std::move(lower), std::move(args));
}

PResult<Expr> Parser::parse_array_literal() {
  advance();  // [
  // The result is a single literal of depth 1 however deeply brackets are nested, so enter() is
  // what counts the nesting.
  KV_TRY(enter());
  Nest nest(*this);
  kvoril_types::value::Array items;
  if (!eat_kind(TokenKind::RBracket)) {
    do {
      // Each element is parsed as a full expression and then has to reduce to a constant through
      // const_value(). A trailing comma, as in [1,], fails here because "]" can't start an
      // expression.
      Expr e = KV_TRY(parse_expr());
      auto v = const_value(std::move(e));
      if (!v) return std::unexpected(ParseError::other("array elements must be constant literals"));
      items.push_back(std::move(*v));
    } while (eat_kind(TokenKind::Comma));
    KV_TRY(expect_kind(TokenKind::RBracket));
  }
  last_depth_ = 1;
  return Expr::literal(Value::from_array(std::move(items)));
}

PResult<Expr> Parser::parse_object_literal() {
  advance();  // {
  KV_TRY(enter());
  Nest nest(*this);
  kvoril_types::value::Document doc;
  if (!eat_kind(TokenKind::RBrace)) {
    do {
      // Held by value because parsing the entry's value moves the parser on, and the key's text is
      // needed after that. Reserved words arrive as keyword tokens and are refused unless quoted.
      Token key = advance();
      if (!key.is(TokenKind::Ident) && !key.is(TokenKind::Str)) {
        return std::unexpected(ParseError::unexpected(
            describe(key),
            "object key (identifier or string; quote reserved words: {'from': ...})"));
      }
      KV_TRY(expect_kind(TokenKind::Colon));
      Expr e = KV_TRY(parse_expr());
      auto v = const_value(std::move(e));
      if (!v) return std::unexpected(ParseError::other("object values must be constant literals"));
      // Repeated keys aren't checked here. Each pair goes to insert() in source order.
      doc.insert(key.take_text(), std::move(*v));
    } while (eat_kind(TokenKind::Comma));
    KV_TRY(expect_kind(TokenKind::RBrace));
  }
  // Parsing the values left their depths behind, but they are folded into one literal, so the
  // depth is set back to 1.
  last_depth_ = 1;
  return Expr::literal(Value::from_document(std::move(doc)));
}

}  // namespace kvoril_sql::parser
