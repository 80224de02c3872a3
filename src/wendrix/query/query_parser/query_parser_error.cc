/*
 * Builds the query parser's errors and renders them for display. The named factories pair a kind
 * with up to two payload strings, and text() later picks the sentence by kind and splices the
 * payload into it. Failures from number and base64 parsing are turned into their debug rendering
 * when the error is built, so text() works from stored strings and needs nothing from the failed
 * parse. The wording is compared character for character by the tests, quotes included.
 */
#include "wendrix/query/query_parser/query_parser_error.h"

#include "base/text.h"

namespace wendrix::query {

namespace {

// Gives the enumerator's own spelling, which ends up inside the user-visible message, so renaming
// a string here changes the error text.
std::string_view int_kind_text(ParseIntErrorKind kind) {
  switch (kind) {
    case ParseIntErrorKind::Empty:
      return "Empty";
    case ParseIntErrorKind::InvalidDigit:
      return "InvalidDigit";
    case ParseIntErrorKind::PosOverflow:
      return "PosOverflow";
    case ParseIntErrorKind::NegOverflow:
      return "NegOverflow";
  }
  // Reached when the value matches no enumerator, which a cast could produce; without it the
  // function would end without a return value.
  return "InvalidDigit";
}

}  // namespace

QueryParserError QueryParserError::syntax_error(std::string query) {
  return {Kind::SyntaxError, std::move(query)};
}
QueryParserError QueryParserError::unsupported_query(std::string text) {
  return {Kind::UnsupportedQuery, std::move(text)};
}
QueryParserError QueryParserError::field_does_not_exist(std::string name) {
  return {Kind::FieldDoesNotExist, std::move(name)};
}
QueryParserError QueryParserError::expected_int(ParseIntErrorKind kind) {
  // PosOverflow is stored as "ParseIntError { kind: PosOverflow }", and text() adds the single
  // quotes around it.
  return {Kind::ExpectedInt, "ParseIntError { kind: " + std::string(int_kind_text(kind)) + " }"};
}
QueryParserError QueryParserError::expected_base64(const wendrix_common::Base64DecodeError& e) {
  // Rendering at once means the error keeps no reference to the decoder's object; an invalid byte
  // 64 at index 3 is stored as "InvalidByte(3, 64)".
  return {Kind::ExpectedBase64, e.debug_text()};
}
QueryParserError QueryParserError::expected_float(ParseFloatErrorKind kind) {
  // The first literal is wrapped in std::string because the conditional yields a plain character
  // pointer, and two pointers cannot be joined with +.
  return {Kind::ExpectedFloat, std::string("ParseFloatError { kind: ") +
                                   (kind == ParseFloatErrorKind::Empty ? "Empty" : "Invalid") +
                                   " }"};
}
QueryParserError QueryParserError::expected_bool() { return {Kind::ExpectedBool}; }
QueryParserError QueryParserError::only_excluding_terms() { return {Kind::OnlyExcludingTerms}; }
QueryParserError QueryParserError::no_default_field() { return {Kind::NoDefaultField}; }
QueryParserError QueryParserError::field_not_indexed(std::string name) {
  return {Kind::FieldNotIndexed, std::move(name)};
}
QueryParserError QueryParserError::no_positions_indexed(std::string name) {
  return {Kind::NoPositionsIndexed, std::move(name)};
}
QueryParserError QueryParserError::phrase_too_short_for_prefix(std::string phrase,
                                                               std::string tokenizer) {
  // The phrase goes first and the tokenizer second, the order text() reads them in; both are
  // strings, so a swap would still compile.
  return {Kind::PhraseTooShortForPrefix, std::move(phrase), std::move(tokenizer)};
}
QueryParserError QueryParserError::unknown_tokenizer(std::string tokenizer, std::string field) {
  // Here the tokenizer is the first payload and the field the second, unlike the phrase error,
  // where the tokenizer comes second.
  return {Kind::UnknownTokenizer, std::move(tokenizer), std::move(field)};
}
QueryParserError QueryParserError::invalid_date() { return {Kind::InvalidDate}; }
QueryParserError QueryParserError::invalid_facet(std::string text) {
  return {Kind::InvalidFacet, std::move(text)};
}
QueryParserError QueryParserError::invalid_ip() { return {Kind::InvalidIp}; }

std::string QueryParserError::text() const {
  switch (kind_) {
    case Kind::SyntaxError:
      return "Syntax Error: " + first_;
    case Kind::UnsupportedQuery:
      return "Unsupported query: " + first_;
    case Kind::FieldDoesNotExist:
      // The name is inserted as it is, without escaping, so a JSON path shows up as 'attrs.size'.
      return "Field does not exist: '" + first_ + "'";
    case Kind::ExpectedInt:
      return "Expected a valid integer: '" + first_ + "'";
    case Kind::ExpectedBase64:
      return "Expected base64: '" + first_ + "'";
    case Kind::ExpectedFloat:
      return "Expected a valid float: '" + first_ + "'";
    case Kind::ExpectedBool:
      return "Expected a bool value: 'ParseBoolError'";
    case Kind::OnlyExcludingTerms:
      return "Invalid query: Only excluding terms given";
    case Kind::NoDefaultField:
      return "No default field declared and no field specified in query";
    case Kind::FieldNotIndexed:
      return "The field '" + first_ + "' is not declared as indexed";
    case Kind::NoPositionsIndexed:
      return "The field '" + first_ + "' does not have positions indexed";
    case Kind::PhraseTooShortForPrefix:
      // debug_quoted adds its own double quotes and escapes inner ones, so the phrase a appears as
      // '"a"' within the single quotes of the sentence.
      return "The phrase '" + base::debug_quoted(first_) +
             "' does not produce at least two terms using the tokenizer '" +
             base::debug_quoted(second_) + "'";
    case Kind::UnknownTokenizer:
      return "The tokenizer '" + base::debug_quoted(first_) + "' for the field '" +
             base::debug_quoted(second_) + "' is unknown";
    case Kind::InvalidDate:
      return "The date field has an invalid format";
    case Kind::InvalidFacet:
      return "The facet field is malformed: Failed to parse the facet string: '" + first_ + "'";
    case Kind::InvalidIp:
      return "The ip field is malformed: invalid IP address syntax";
  }
  // Yields an empty text for a kind without a case above, so a new Kind needs its own case to be
  // displayed.
  return {};
}

}  // namespace wendrix::query
