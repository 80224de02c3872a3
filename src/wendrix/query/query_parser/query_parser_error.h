/*
 * Describes why a query string could not be used, as a value that can be copied, compared and
 * shown. The factories are the way to create one, since the constructor is private, and callers
 * then branch on kind() or display text(). Two payload strings serve all kinds, and their meaning
 * depends on the kind.
 */
#pragma once
// The errors of the query parser and their display texts.

#include <cstdint>
#include <string>
#include <string_view>

#include "wendrix_common/base64.h"

namespace wendrix::query {

// A lone sign or a minus on an unsigned value counts as InvalidDigit, while Empty means there was
// no text at all.
enum class ParseIntErrorKind : std::uint8_t { Empty, InvalidDigit, PosOverflow, NegOverflow };
// There is no overflow kind, because a value too large for a double parses to infinity instead of
// failing.
enum class ParseFloatErrorKind : std::uint8_t { Empty, Invalid };

class QueryParserError {
 public:
  // Selects both the sentence in text() and the meaning of the payloads.
  enum class Kind : std::uint8_t {
    SyntaxError,
    UnsupportedQuery,
    FieldDoesNotExist,
    ExpectedInt,
    ExpectedBase64,
    ExpectedFloat,
    ExpectedBool,
    OnlyExcludingTerms,
    NoDefaultField,
    FieldNotIndexed,
    NoPositionsIndexed,
    PhraseTooShortForPrefix,
    UnknownTokenizer,
    InvalidDate,
    InvalidFacet,
    InvalidIp,
  };

  static QueryParserError syntax_error(std::string query);
  static QueryParserError unsupported_query(std::string text);
  // The field's name, or the name, a point and the JSON path.
  static QueryParserError field_does_not_exist(std::string name);
  static QueryParserError expected_int(ParseIntErrorKind kind);
  static QueryParserError expected_base64(const wendrix_common::Base64DecodeError& error);
  static QueryParserError expected_float(ParseFloatErrorKind kind);
  static QueryParserError expected_bool();
  static QueryParserError only_excluding_terms();
  static QueryParserError no_default_field();
  static QueryParserError field_not_indexed(std::string name);
  static QueryParserError no_positions_indexed(std::string name);
  static QueryParserError phrase_too_short_for_prefix(std::string phrase, std::string tokenizer);
  // Note the argument order: the tokenizer comes before the field, and the compiler cannot catch a
  // swap.
  static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field);
  static QueryParserError invalid_date();
  static QueryParserError invalid_facet(std::string text);
  static QueryParserError invalid_ip();

  Kind kind() const { return kind_; }
  // The display text.
  std::string text() const;
  // Compares the kind and both payloads, so the same error about two different fields is unequal.
  bool operator==(const QueryParserError&) const = default;

 private:
  QueryParserError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind_;
  // The payload texts; a parse failure is kept in its debug rendering.
  std::string first_;
  // Filled for PhraseTooShortForPrefix with the tokenizer and for UnknownTokenizer with the field;
  // empty for the other kinds.
  std::string second_;
};

}  // namespace wendrix::query
