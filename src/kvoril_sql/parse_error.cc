#include "kvoril_sql/parse_error.h"

#include "kvoril_sql/debug_format.h"

namespace kvoril_sql::parser {

std::string ParseError::to_string() const {
  switch (kind_) {
    case Kind::Lex:
      return "lex error: " + lex_.to_string();
    case Kind::Unexpected: {
      std::string out = "unexpected token ";
      debug::append_quoted(out, text_);
      out += ", expected ";
      out += expected_;
      return out;
    }
    case Kind::UnexpectedEof:
      return "unexpected end of input, expected " + expected_;
    case Kind::Other:
      return text_;
  }
  return {};
}

std::string ParseError::debug_string() const {
  switch (kind_) {
    case Kind::Lex:
      return "Lex(" + lex_.debug_string() + ")";
    case Kind::Unexpected:
      return "Unexpected { found: " + debug::quoted(text_) +
             ", expected: " + debug::quoted(expected_) + " }";
    case Kind::UnexpectedEof:
      return "UnexpectedEof { expected: " + debug::quoted(expected_) + " }";
    case Kind::Other:
      return "Other(" + debug::quoted(text_) + ")";
  }
  return {};
}

}  // namespace kvoril_sql::parser
