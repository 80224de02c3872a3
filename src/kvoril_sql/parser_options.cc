// Grammar pieces shared by the definition statements: option lists, IF [NOT] EXISTS, the target
// of GRANT and REVOKE, and the privilege word.

#include <charconv>

#include "base/result.h"
#include "base/text.h"
#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {

using token::Keyword;
using token::Token;
using token::TokenKind;

namespace {


// Turns small shared pieces of grammar into plain values that the statement parsers store. Option
// lists become key and value pairs in which both sides are text, whatever kind of token the value
// was written as. The optional clauses look before they take tokens, so their absence consumes
// nothing and is not an error. Objects and privileges of GRANT and REVOKE are told apart by their
// first word, in some cases together with the token after it.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The three parts are joined as they stand, so a caller's text has to end with its own space
// before the key.
ParseError option_error(std::string_view what, const std::string& key, const std::string& found) {
  return ParseError::other(std::string(what) + key + ", found " + found);
}

}  // namespace

// Expects the opening parenthesis to be taken already and takes the closing one itself. Pairs are
// kept in the order written, and a repeated key is added again rather than merged: a = 1, B = 'x')
// gives (a, 1) and (b, x).
PResult<ast::OptionList> Parser::parse_option_list() {
  ast::OptionList out;
  while (true) {
    std::string key;
    // These two names are keyword tokens, so they are matched as such before the path reader is
    // tried.
    if (eat_keyword(Keyword::Retention)) {
      key = "retention";
    } else if (eat_keyword(Keyword::Ooo)) {
      key = "ooo";
    } else {
      key = ascii_lower(KV_TRY(parse_path()));
    }
    KV_TRY(expect_kind(TokenKind::Eq));
    Token t = advance();
    std::string value;
    switch (t.kind()) {
      case TokenKind::Keyword:
        if (t.is_keyword(Keyword::True)) {
          value = "true";
        } else if (t.is_keyword(Keyword::False)) {
          value = "false";
        } else {
          return std::unexpected(
              option_error("expected a literal value for option ", key, describe(t)));
        }
        break;
      // Both kinds store only the token's integer, so the text no longer shows whether a duration
      // or a plain number was written.
      case TokenKind::Int:
      case TokenKind::Duration:
        value = std::to_string(t.int_value());
        break;
      case TokenKind::Float:
        value = base::plain_float_text(t.float_value());
        break;
      case TokenKind::Str:
        value = t.take_text();
        break;
      // A column list is flattened with commas and no spaces: (a, 'b') becomes a,b. At least one
      // name is required, because the closing parenthesis is looked for only after an item; a
      // trailing comma fails the same way.
      case TokenKind::LParen:
        while (true) {
          Token item = advance();
          if (!item.is(TokenKind::Ident) && !item.is(TokenKind::Str)) {
            return std::unexpected(
                option_error("expected a column name in ", key + " list", describe(item)));
          }
          value += item.text();
          if (eat_kind(TokenKind::RParen)) break;
          KV_TRY(expect_kind(TokenKind::Comma));
          value += ',';
        }
        break;
      case TokenKind::LBracket:
        // Unlike the parenthesised list, [] is accepted and leaves the value empty. This break
        // leaves the switch, while the one inside the loop below leaves only that loop.
        if (eat_kind(TokenKind::RBracket)) break;
        while (true) {
          Token item = advance();
          if (!item.is(TokenKind::Str)) {
            return std::unexpected(
                option_error("expected a quoted string in ", key + " list", describe(item)));
          }
          value += item.text();
          if (eat_kind(TokenKind::RBracket)) break;
          KV_TRY(expect_kind(TokenKind::Comma));
          value += ',';
        }
        break;
      default:
        return std::unexpected(
            option_error("expected a literal value for option ", key, describe(t)));
    }
    out.emplace_back(std::move(key), std::move(value));
    // A comma promises another option, so a trailing comma before the closing parenthesis sends
    // the loop back to read a key.
    if (eat_kind(TokenKind::Comma)) continue;
    KV_TRY(expect_kind(TokenKind::RParen));
    return out;
  }
}

// Both tokens are checked before either is taken, so a WITH that is not followed by a parenthesis
// stays in place for the caller. The two advances then take WITH and the parenthesis, as
// parse_option_list() requires.
PResult<ast::OptionList> Parser::parse_with_options() {
  if (!peek_ident_ci("with") || !peek().is(TokenKind::LParen)) return ast::OptionList{};
  advance();
  advance();
  return parse_option_list();
}

PResult<std::string> Parser::expect_secret() {
  // The mark is set before the string is read, so it is in place even when expect_string() fails.
  mark_secret();
  return expect_string();
}

PResult<bool> Parser::parse_if_not_exists() {
  // Taking IF commits to the whole phrase: IF without NOT EXISTS after it is an error, not false.
  if (!eat_keyword(Keyword::If)) return false;
  KV_TRY(expect_keyword(Keyword::Not));
  KV_TRY(expect_keyword(Keyword::Exists));
  return true;
}

PResult<bool> Parser::parse_if_exists() {
  if (!eat_keyword(Keyword::If)) return false;
  KV_TRY(expect_keyword(Keyword::Exists));
  return true;
}

PResult<ast::GrantObject> Parser::parse_grant_object() {
  using K = ast::GrantObject::Kind;
  if (eat_kind(TokenKind::Star)) return ast::GrantObject::global();
  if (eat_ident_ci("database")) return ast::GrantObject::of(K::Database, KV_TRY(expect_ident()));
  // PROCEDURE and TOPIC count as object words only when the next token fits them. ON topic TO u
  // therefore falls through and reads topic as a table name.
  if (peek_ident_ci("procedure") && peek().is(TokenKind::Ident)) {
    advance();
    return ast::GrantObject::of(K::Procedure, KV_TRY(expect_ident()));
  }
  if (peek_ident_ci("topic") && peek().is(TokenKind::Str)) {
    advance();
    return ast::GrantObject::of(K::MqttTopic, KV_TRY(expect_string()));
  }
  return ast::GrantObject::of(K::Table, KV_TRY(parse_table_name()));
}

PResult<std::string> Parser::parse_privilege() {
  struct Word {
    Keyword keyword;
    const char* ident;  // null for the keyword forms
    const char* stored;
  };
  // In rows with an ident, the keyword field is only a filler: the loop below tests the ident and
  // never looks at the keyword.
  static const Word kWords[] = {
      {Keyword::Select, nullptr, "select"},    {Keyword::Insert, nullptr, "insert"},
      {Keyword::Update, nullptr, "update"},    {Keyword::Delete, nullptr, "delete"},
      {Keyword::Create, nullptr, "create"},    {Keyword::Drop, nullptr, "drop"},
      {Keyword::Grant, nullptr, "grant"},      {Keyword::Admin, nullptr, "admin"},
      {Keyword::Select, "execute", "execute"}, {Keyword::Select, "monitor", "monitor"},
      {Keyword::Select, "publish", "publish"}, {Keyword::Select, "subscribe", "subscribe"},
  };
  const char* stored = nullptr;
  for (const Word& w : kWords) {
    bool match = w.ident != nullptr ? peek_ident_ci(w.ident) : current().is_keyword(w.keyword);
    if (match) {
      stored = w.stored;
      break;
    }
  }
  // The token is taken whether or not it matched, so that the error can describe it.
  Token t = advance();
  if (stored != nullptr) return std::string(stored);
  return std::unexpected(ParseError::other(
      "expected a privilege (SELECT/INSERT/UPDATE/DELETE/CREATE/DROP/GRANT/EXECUTE/MONITOR/ADMIN), "
      "found " +
      describe(t)));
}

}  // namespace kvoril_sql::parser
