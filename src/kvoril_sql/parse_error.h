#pragma once
// The parser's error. Display texts reach users through every front end:
//   Lex            "lex error: <lexical error>"
//   Unexpected     "unexpected token \"<found>\", expected <expected>" (found escaped again)
//   UnexpectedEof  "unexpected end of input, expected <expected>"
//   Other          the message alone
// No source position is carried.

#include <cstdint>
#include <memory>
#include <string>

#include "kvoril_sql/token.h"

namespace kvoril_sql::parser {

// One pointer wide, so the results that carry it through every grammar level stay small.
class ParseError {
 public:
  enum class Kind : std::uint8_t { Lex, Unexpected, UnexpectedEof, Other };

  static ParseError lex(token::LexError e) {
    return ParseError(Data{Kind::Lex, std::move(e), {}, {}});
  }
  // `found` is the debug form of the token met.
  static ParseError unexpected(std::string found, std::string expected) {
    return ParseError(Data{Kind::Unexpected, kNoLex(), std::move(found), std::move(expected)});
  }
  static ParseError unexpected_eof(std::string expected) {
    return ParseError(Data{Kind::UnexpectedEof, kNoLex(), {}, std::move(expected)});
  }
  static ParseError other(std::string message) {
    return ParseError(Data{Kind::Other, kNoLex(), std::move(message), {}});
  }

  ParseError(const ParseError& o) : d_(o.d_ ? std::make_unique<Data>(*o.d_) : nullptr) {}
  ParseError(ParseError&&) noexcept = default;
  ParseError& operator=(const ParseError& o) {
    if (this != &o) d_ = o.d_ ? std::make_unique<Data>(*o.d_) : nullptr;
    return *this;
  }
  ParseError& operator=(ParseError&&) noexcept = default;
  ~ParseError() = default;

  Kind kind() const { return d_->kind; }
  // Lex only.
  const token::LexError& lex_error() const { return d_->lex; }
  // Unexpected: the token's debug form; Other: the message.
  const std::string& found() const { return d_->text; }
  const std::string& message() const { return d_->text; }
  // Unexpected and UnexpectedEof.
  const std::string& expected() const { return d_->expected; }

  std::string to_string() const;
  // Lex(UnexpectedChar('%')), Unexpected { found: "…", expected: "…" },
  // UnexpectedEof { expected: "…" }, Other("…")
  std::string debug_string() const;

  friend bool operator==(const ParseError& a, const ParseError& b) {
    return a.d_->kind == b.d_->kind && a.d_->lex == b.d_->lex && a.d_->text == b.d_->text &&
           a.d_->expected == b.d_->expected;
  }

 private:
  struct Data {
    Kind kind;
    token::LexError lex;
    std::string text;
    std::string expected;
  };
  static token::LexError kNoLex() { return token::LexError::unterminated_string(); }
  explicit ParseError(Data d) : d_(std::make_unique<Data>(std::move(d))) {}

  std::unique_ptr<Data> d_;  // never null, except in a moved-from error
};

}  // namespace kvoril_sql::parser
