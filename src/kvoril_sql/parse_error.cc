/*
 * Renders a ParseError in two forms from the same data: a sentence for users and a
 * constructor-like form for debugging. Both switch on the kind and read just the fields that kind
 * fills. Neither may be called on a moved-from error, whose data pointer is null.
 */
#include "kvoril_sql/parse_error.h"

#include "kvoril_sql/debug_format.h"

namespace kvoril_sql::parser {

std::string ParseError::to_string() const {
  switch (d_->kind) {
    case Kind::Lex:
      return "lex error: " + d_->lex.to_string();
    case Kind::Unexpected: {
      std::string out = "unexpected token ";
      debug::append_quoted(out, d_->text);
      out += ", expected ";
      out += d_->expected;
      return out;
    }
    case Kind::UnexpectedEof:
      return "unexpected end of input, expected " + d_->expected;
    case Kind::Other:
      return d_->text;
  }
  // Reached only when the kind holds none of the listed values.
  return {};
}

std::string ParseError::debug_string() const {
  switch (d_->kind) {
    case Kind::Lex:
      return "Lex(" + d_->lex.debug_string() + ")";
    case Kind::Unexpected:
      return "Unexpected { found: " + debug::quoted(d_->text) +
             ", expected: " + debug::quoted(d_->expected) + " }";
    case Kind::UnexpectedEof:
      return "UnexpectedEof { expected: " + debug::quoted(d_->expected) + " }";
    case Kind::Other:
      return "Other(" + debug::quoted(d_->text) + ")";
  }
  return {};
}

}  // namespace kvoril_sql::parser
