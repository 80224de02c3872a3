/*
 * Pins the exact display text of the query parser's errors through a table of error and expected
 * string, then checks the kind accessor and equality. The table calls each factory at least once,
 * so a change to a payload's order, quoting or wording shows up as a mismatch here.
 */
#include "wendrix/query/query_parser/query_parser_error.h"

#include <gtest/gtest.h>

namespace wendrix::query {
namespace {

// The rendered texts are spelled out in full rather than assembled from parts, so that a slip in
// punctuation or nesting of quotes is caught too.
TEST(QueryParserErrorTest, DisplayTexts) {
  using E = QueryParserError;
  using B = wendrix_common::Base64DecodeError;
  struct Case {
    E error;
    std::string text;
  };
  // The phrase case whose input already holds double quotes shows the escaping: "a" becomes
  // '"\"a\""' in the message, while a bare a becomes '"a"'. A default-constructed base64 error
  // renders as InvalidPadding without numbers, whereas an invalid byte carries its index and
  // value.
  const Case cases[] = {
      {E::syntax_error("a AND"), "Syntax Error: a AND"},
      {E::unsupported_query("Regex queries are not allowed."),
       "Unsupported query: Regex queries are not allowed."},
      {E::field_does_not_exist("attrs.size"), "Field does not exist: 'attrs.size'"},
      {E::expected_int(ParseIntErrorKind::InvalidDigit),
       "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {E::expected_int(ParseIntErrorKind::NegOverflow),
       "Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
      {E::expected_base64(B{B::Kind::InvalidByte, 3, 64}), "Expected base64: 'InvalidByte(3, 64)'"},
      {E::expected_base64(B{}), "Expected base64: 'InvalidPadding'"},
      {E::expected_float(ParseFloatErrorKind::Invalid),
       "Expected a valid float: 'ParseFloatError { kind: Invalid }'"},
      {E::expected_float(ParseFloatErrorKind::Empty),
       "Expected a valid float: 'ParseFloatError { kind: Empty }'"},
      {E::expected_bool(), "Expected a bool value: 'ParseBoolError'"},
      {E::only_excluding_terms(), "Invalid query: Only excluding terms given"},
      {E::no_default_field(), "No default field declared and no field specified in query"},
      {E::field_not_indexed("body"), "The field 'body' is not declared as indexed"},
      {E::no_positions_indexed("body"), "The field 'body' does not have positions indexed"},
      {E::phrase_too_short_for_prefix("\"a\"", "default"),
       "The phrase '\"\\\"a\\\"\"' does not produce at least two terms using the tokenizer "
       "'\"default\"'"},
      {E::phrase_too_short_for_prefix("a", "default"),
       "The phrase '\"a\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {E::unknown_tokenizer("kv_words", "body"),
       "The tokenizer '\"kv_words\"' for the field '\"body\"' is unknown"},
      {E::invalid_date(), "The date field has an invalid format"},
      {E::invalid_facet("a/b"),
       "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {E::invalid_ip(), "The ip field is malformed: invalid IP address syntax"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(E::syntax_error("x").kind(), E::Kind::SyntaxError);
  // Same kind, different payload: this would pass wrongly as equal if comparison looked at the
  // kind alone.
  EXPECT_NE(E::field_not_indexed("a"), E::field_not_indexed("b"));
}

}  // namespace
}  // namespace wendrix::query
