#pragma once
// The parser's error. Display texts reach users through every front end:
//   Lex            "lex error: <lexical error>"
//   Unexpected     "unexpected token \"<found>\", expected <expected>" (found escaped again)
//   UnexpectedEof  "unexpected end of input, expected <expected>"
//   Other          the message alone
// No source position is carried.

#include <cstdint>
#include <string>

#include "kvoril_sql/token.h"

namespace kvoril_sql::parser {

class ParseError {
 public:
  enum class Kind : std::uint8_t { Lex, Unexpected, UnexpectedEof, Other };

  static ParseError lex(token::LexError e) { return ParseError(Kind::Lex, std::move(e)); }
  // `found` is the debug form of the token met.
  static ParseError unexpected(std::string found, std::string expected) {
    return ParseError(Kind::Unexpected, std::move(found), std::move(expected));
  }
  static ParseError unexpected_eof(std::string expected) {
    return ParseError(Kind::UnexpectedEof, {}, std::move(expected));
  }
  static ParseError other(std::string message) {
    return ParseError(Kind::Other, std::move(message), {});
  }

  Kind kind() const { return kind_; }
  // Lex only.
  const token::LexError& lex_error() const { return lex_; }
  // Unexpected: the token's debug form; Other: the message.
  const std::string& found() const { return text_; }
  const std::string& message() const { return text_; }
  // Unexpected and UnexpectedEof.
  const std::string& expected() const { return expected_; }

  std::string to_string() const;
  // Lex(UnexpectedChar('%')), Unexpected { found: "…", expected: "…" },
  // UnexpectedEof { expected: "…" }, Other("…")
  std::string debug_string() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;

 private:
  ParseError(Kind k, token::LexError e)
      : kind_(k), lex_(std::move(e)) {}
  ParseError(Kind k, std::string text, std::string expected)
      : kind_(k), lex_(token::LexError::unterminated_string()), text_(std::move(text)),
        expected_(std::move(expected)) {}

  Kind kind_;
  token::LexError lex_ = token::LexError::unterminated_string();
  std::string text_;
  std::string expected_;
};

}  // namespace kvoril_sql::parser
