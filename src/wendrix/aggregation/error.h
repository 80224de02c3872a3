#pragma once
// The error of the aggregation framework, carried whole by WendrixError.

#include <cstdint>
#include <string>
#include <variant>

#include "wendrix_common/byte_count.h"

namespace wendrix::aggregation {

// Why a date-histogram interval or offset text did not parse. Displays put the text in its
// quoted debug form; the debug form is the variant name with the quoted text in parentheses.
struct DateHistogramParseError {
  enum class Kind : std::uint8_t {
    kUnitNotRecognized,  // the unit alone
    kNumberMissing,      // the whole text
    kUnitMissing,        // the whole text
    kInvalidOffset,      // an empty text
    kOutOfBounds,        // the whole text
  };
  Kind kind;
  std::string text;

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const DateHistogramParseError&) const = default;
};

class AggregationError {
 public:
  enum class Kind : std::uint8_t {
    kInternalError,
    kInvalidRequest,
    kDateHistogramParseError,
    kMemoryExceeded,
    kBucketLimitExceeded,
  };

  static AggregationError internal_error(std::string text);
  static AggregationError invalid_request(std::string text);
  AggregationError(DateHistogramParseError error);  // NOLINT: converts implicitly
  static AggregationError memory_exceeded(wendrix_common::ByteCount limit,
                                          wendrix_common::ByteCount current);
  static AggregationError bucket_limit_exceeded(std::uint64_t limit, std::uint64_t current);

  Kind kind() const { return kind_; }
  // The text of kInternalError and kInvalidRequest.
  const std::string& text() const { return text_; }
  // The parse error of kDateHistogramParseError, else nullptr.
  const DateHistogramParseError* date_histogram_error() const;
  // The limit and current amount of the two limit kinds (bytes, or buckets).
  std::uint64_t limit() const { return limit_; }
  std::uint64_t current() const { return current_; }

  std::string to_string() const;
  std::string debug_string() const;
  // The cause: the parse error for kDateHistogramParseError, else nullptr.
  const DateHistogramParseError* source() const { return date_histogram_error(); }

 private:
  explicit AggregationError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::variant<std::monostate, DateHistogramParseError> parse_error_;
  std::uint64_t limit_ = 0;
  std::uint64_t current_ = 0;
};

}  // namespace wendrix::aggregation
