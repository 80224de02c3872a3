// Parser frame: the entry, the cursor operations and the name readers.

#include "kvoril_sql/parser.h"

#include "base/result.h"
#include "base/text.h"
#include "kvoril_sql/shape_cache.h"
#include "kvoril_sql/statement.h"

namespace kvoril_sql::parser {

using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {

// Static because peek returns a reference to it for positions past the end.
const Token kEof;

// Whether a lexical error after these tokens may lie inside a secret: after PASSWORD or VERIFIER,
// in the clauses of CREATE USER and ALTER USER, or after the key of SET CONFIG on a secret key.
bool follows_secret(const std::vector<Token>& before) {
  // Scans from the start of the text, since a secret clause may have opened long before the token
  // where the lexical error struck.
  for (std::size_t i = 0; i < before.size(); ++i) {
    const Token& t = before[i];
    if (t.is_keyword(Keyword::Password) || t.is_keyword(Keyword::Verifier)) return true;
    // CREATE USER or ALTER USER is enough alone; waiting for PASSWORD would miss an error in an
    // earlier clause.
    if ((t.is_keyword(Keyword::Create) || t.is_keyword(Keyword::Alter)) && i + 1 < before.size() &&
        before[i + 1].is_keyword(Keyword::User)) {
      return true;
    }
    // CONFIG is matched by its text as an identifier, whereas SET is a keyword.
    if (t.is_keyword(Keyword::Set) && i + 1 < before.size() && before[i + 1].is(TokenKind::Ident) &&
        base::equals_ignore_ascii_case(before[i + 1].text(), "config")) {
      std::string key;
      // Rebuilds the dotted key from its tokens: a, ., b, = gives "a.b", stopping at the "=".
      for (std::size_t j = i + 2; j < before.size(); ++j) {
        if (before[j].is(TokenKind::Ident)) {
          key += before[j].text();
        } else if (before[j].is(TokenKind::Dot)) {
          key += '.';
        } else {
          break;
        }
      }
      if (ast::is_secret_key(key)) return true;
    }
  }
  return false;
}

// The tokens of `sql`, or the parse error of a lexical error.
std::expected<std::vector<Token>, ParseError> lex(std::string_view sql) {
  std::vector<Token> before;
  // The tokens and the parser die within the parse, so names and literals may borrow the text
  // until the syntax tree takes its own copies.
  auto tokens = token::tokenize_borrowing(sql, &before);
  if (!tokens) {
    token::LexError error = std::move(tokens).error();
    // Must happen before the wrapping below, because ParseError renders the lexical error's text
    // as it stands.
    if (follows_secret(before)) error = error.redacted();
    return std::unexpected(ParseError::lex(std::move(error)));
  }
  return std::move(*tokens);
}

}  // namespace

// Takes at most one semicolon: in "SELECT 1;;" the second is reported as unexpected, with "end of
// input" expected. The leftover token is described through the parser, so that a secret marked
// during the statement still hides its text.
PResult<ast::Statement> parse_tokens(std::vector<Token> tokens) {
  Parser p(std::move(tokens));
  auto stmt = p.parse_statement();
  if (!stmt) return stmt;
  p.eat_kind(TokenKind::Semicolon);
  if (!p.current().is_eof()) {
    return std::unexpected(ParseError::unexpected(p.describe(p.current()), "end of input"));
  }
  return stmt;
}

PResult<ast::Statement> parse(std::string_view sql) {
  // Tried on the raw text, so a hit skips tokenizing altogether; a miss goes through lex and the
  // token-based cache.
  if (auto learnt = parse_learnt(sql)) return std::move(*learnt);
  auto tokens = lex(sql);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  return parse_tokens_cached(std::move(*tokens));
}

PResult<ast::Statement> parse_uncached(std::string_view sql) {
  auto tokens = lex(sql);
  if (!tokens) return std::unexpected(std::move(tokens).error());
  return parse_tokens(std::move(*tokens));
}

// Looks for the separator before any dot, because a table name after it may itself hold dots. With
// the separator between db and a.b the result is a.b, where the last-dot rule would give b.
std::string_view bare_table(std::string_view name) {
  if (std::size_t sep = name.find(ast::kTableRefSeparator); sep != std::string_view::npos) {
    return name.substr(sep + 1);
  }
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Accepts a single minus: Neg over Literal 5 gives -5, but Neg over Neg over 5 gives nullopt, as
// does a minus over a literal that is neither Int nor Float.
std::optional<ast::Value> const_value(ast::Expr e) {
  if (auto* lit = e.get_if<ast::Expr::Literal>()) return std::move(lit->value);
  auto* u = e.get_if<ast::Expr::Unary>();
  if (u == nullptr || u->op != ast::UnaryOp::Neg) return std::nullopt;
  auto* inner = u->expr->get_if<ast::Expr::Literal>();
  if (inner == nullptr) return std::nullopt;
  if (const int64_t* i = inner->value.get_int()) {
    // Two's-complement negation: wraps only for the one value the tokenizer cannot produce.
    return ast::Value::from_int(
        static_cast<int64_t>(0ULL - static_cast<std::uint64_t>(*i)));
  }
  if (const double* f = inner->value.get_float()) return ast::Value::from_float(-*f);
  return std::nullopt;
}

ast::Expr bin(ast::BinaryOp op, ast::Expr left, ast::Expr right) {
  return ast::Expr::binary(op, std::move(left), std::move(right));
}

std::optional<ast::AggFunc> ts_agg_func(std::string_view name) {
  using K = ast::AggFunc::Kind;
  if (base::equals_ignore_ascii_case(name, "rate")) return ast::AggFunc::of(K::Rate);
  if (base::equals_ignore_ascii_case(name, "increase")) return ast::AggFunc::of(K::Increase);
  if (base::equals_ignore_ascii_case(name, "delta")) return ast::AggFunc::of(K::Delta);
  if (base::equals_ignore_ascii_case(name, "first")) return ast::AggFunc::of(K::First);
  if (base::equals_ignore_ascii_case(name, "last")) return ast::AggFunc::of(K::Last);
  return std::nullopt;
}

// Guarantees a final Eof, even for an empty vector. current() indexes without a bounds check and
// step() stops on the last token, so both rely on it.
Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  if (tokens_.empty() || !tokens_.back().is_eof()) tokens_.push_back(Token());
}

const Token& Parser::peek(std::size_t ahead) const {
  std::size_t i = pos_ + ahead;
  return i < tokens_.size() ? tokens_[i] : kEof;
}

bool Parser::eat(const Token& t) {
  if (!(current() == t)) return false;
  skip();
  return true;
}

// The error is built while the refused token is still current; eat leaves the cursor alone on a
// mismatch.
PResult<void> Parser::expect(const Token& t) {
  if (eat(t)) return {};
  return std::unexpected(unexpected(t.debug_string()));
}

PResult<void> Parser::expect_kind(TokenKind k) {
  if (eat_kind(k)) return {};
  return std::unexpected(unexpected(std::string(token::token_kind_name(k))));
}

PResult<void> Parser::expect_keyword(Keyword k) {
  if (eat_keyword(k)) return {};
  return std::unexpected(unexpected(std::string(token::keyword_name(k))));
}

bool Parser::peek_ident_ci(std::string_view word, std::size_t ahead) const {
  const Token& t = peek(ahead);
  return t.is(TokenKind::Ident) && base::equals_ignore_ascii_case(t.text(), word);
}

bool Parser::eat_ident_ci(std::string_view word) {
  if (!peek_ident_ci(word)) return false;
  skip();
  return true;
}

// Counts ahead without moving the cursor. For "a, f(b, c), d FROM t" the comma inside the
// parentheses is at depth 1 and is skipped, so the result is 3. The count never falls below 1,
// even for an empty list.
std::size_t Parser::count_select_items() const {
  std::size_t items = 1;
  std::size_t depth = 0;
  for (std::size_t i = pos_; i < tokens_.size(); ++i) {
    const Token& t = tokens_[i];
    if (t.is_eof() || t.is(TokenKind::Semicolon)) break;
    if (t.is(TokenKind::LParen) || t.is(TokenKind::LBracket) || t.is(TokenKind::LBrace)) {
      ++depth;
    } else if (t.is(TokenKind::RParen) || t.is(TokenKind::RBracket) || t.is(TokenKind::RBrace)) {
      // A closing bracket with none open belongs to whatever encloses this select, such as a
      // subquery's parenthesis.
      if (depth == 0) break;
      --depth;
    } else if (depth == 0) {
      // A select inside an item is always parenthesised, so a bare SELECT or UNION starts the
      // next query: counting on would let each branch of a long UNION count the rest of the
      // text, reserving and scanning with the square of its length.
      if (t.is_keyword(Keyword::From) || t.is_keyword(Keyword::Union) ||
          t.is_keyword(Keyword::Select)) {
        break;
      }
      if (t.is(TokenKind::Comma)) ++items;
    }
  }
  return items;
}

// Consumes the token before checking it, so the error must describe the moved-out t: its slot in
// the vector is already Eof. expect_kind, by contrast, leaves a refused token in place.
PResult<std::string> Parser::expect_ident() {
  Token t = advance();
  if (t.is(TokenKind::Ident)) return t.take_text();
  return std::unexpected(ParseError::unexpected(describe(t), "identifier"));
}

PResult<std::string> Parser::expect_string() {
  Token t = advance();
  if (t.is(TokenKind::Str)) return t.take_text();
  return std::unexpected(ParseError::other("expected a quoted string, found " + describe(t)));
}

PResult<std::uint64_t> Parser::expect_u64() {
  Token t = advance();
  // The sign is tested first so that the cast below cannot turn a negative into a huge count.
  if (t.is(TokenKind::Int) && t.int_value() >= 0) {
    return static_cast<std::uint64_t>(t.int_value());
  }
  return std::unexpected(ParseError::unexpected(describe(t), "non-negative integer"));
}

// Reads the current token, so call it before the cursor moves past the offending one. End of input
// becomes UnexpectedEof, which carries no found text.
ParseError Parser::unexpected(std::string expected) const {
  if (current().is_eof()) return ParseError::unexpected_eof(std::move(expected));
  return ParseError::unexpected(describe(current()), std::move(expected));
}

// Error texts should get their tokens from here rather than from debug_string directly, or a
// password could appear in a message.
std::string Parser::describe(const Token& t) const {
  if (after_secret_) return std::string(token::token_kind_name(t.kind()));
  return t.debug_string();
}

PResult<std::uint16_t> Parser::take_param() {
  // Numbers run from 0 to 65534. Checking before the increment keeps the 16-bit counter from
  // wrapping to 0 and giving two parameters the same number.
  if (next_param_ == 65535) return std::unexpected(ParseError::other("too many bind parameters"));
  return next_param_++;
}

// A refused call leaves the count unchanged, which is why Nest, whose destructor decrements it,
// may be created only after success. The 128th open level passes and the 129th fails.
PResult<void> Parser::enter() {
  if (nesting_ >= kMaxNesting) {
    return std::unexpected(ParseError::other("statement nested too deeply (more than " +
                                             std::to_string(kMaxNesting) + " levels)"));
  }
  ++nesting_;
  return {};
}

// The limit itself is allowed: 1000 passes, 1001 fails.
PResult<void> Parser::check_depth(std::size_t depth) {
  if (depth > kMaxExprDepth) {
    return std::unexpected(ParseError::other("expression too deep (more than " +
                                             std::to_string(kMaxExprDepth) + " levels)"));
  }
  return {};
}

// Accepts any number of parts, and each dot must be followed by an identifier, so "a." is an
// error.
PResult<std::string> Parser::parse_path() {
  std::string path = KV_TRY(expect_ident());
  while (current().is(TokenKind::Dot)) {
    advance();
    path += '.';
    path += KV_TRY(expect_ident());
  }
  return path;
}

PResult<std::string> Parser::parse_table_name() {
  std::string name = KV_TRY(expect_ident());
  std::optional<std::string> table;
  if (eat_kind(TokenKind::Dot)) table = KV_TRY(expect_ident());
  // A part holding the separator itself is held the same way, so the text reads back whole.
  auto needs_separator = [](const std::string& part) {
    return part.find_first_of(std::string{'.', ast::kTableRefSeparator}) != std::string::npos;
  };
  if (!table) {
    // A leading separator marks a name without a database: the single identifier a.b is stored
    // with it in front, so bare_table returns a.b and not b.
    if (needs_separator(name)) name.insert(name.begin(), ast::kTableRefSeparator);
    return name;
  }
  // The first point ends the database, so a table name may hold more of them.
  const bool table_has_separator = table->find(ast::kTableRefSeparator) != std::string::npos;
  name += needs_separator(name) || table_has_separator ? ast::kTableRefSeparator : '.';
  name += *table;
  return name;
}

// Any identifier here is taken as the alias, even without AS. A caller that allows a non-keyword
// word at this place must test for it first.
PResult<std::optional<std::string>> Parser::parse_table_alias() {
  if (current().is(TokenKind::Ident)) return std::optional<std::string>(advance().take_text());
  if (eat_keyword(Keyword::As)) return std::optional<std::string>(KV_TRY(expect_ident()));
  return std::optional<std::string>();
}

// Needs at least one name, and a trailing comma is an error because an identifier must follow it.
PResult<std::vector<std::string>> Parser::parse_ident_list() {
  std::vector<std::string> out;
  out.push_back(KV_TRY(expect_ident()));
  while (eat_kind(TokenKind::Comma)) out.push_back(KV_TRY(expect_ident()));
  return out;
}

// Only an empty pair of brackets is accepted: a.b[] gives "a.b[]", while a.b[0] fails at the 0
// with a closing bracket expected.
PResult<std::string> Parser::parse_index_path() {
  std::string path = KV_TRY(parse_path());
  if (eat_kind(TokenKind::LBracket)) {
    KV_TRY(expect_kind(TokenKind::RBracket));
    path += "[]";
  }
  return path;
}

}  // namespace kvoril_sql::parser
