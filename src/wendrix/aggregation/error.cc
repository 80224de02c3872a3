/*
 * Builds the aggregation errors and renders each in a display and a debug form. An
 * AggregationError is a kind plus storage shared by all kinds: each way of building it fills just
 * the fields that its kind uses and leaves the rest at their defaults. Both renderers switch on
 * the kind and read only those fields, so a new kind needs a way to build it and a case in both.
 */
#include "wendrix/aggregation/error.h"

#include "base/text.h"

namespace wendrix::aggregation {
namespace {

// Without a default label, compilers that check enum switches can point out an enumerator added
// later but not handled; the final return is reached only by a value outside the enumerators.
const char* kind_name(DateHistogramParseError::Kind kind) {
  switch (kind) {
    case DateHistogramParseError::Kind::kUnitNotRecognized:
      return "UnitNotRecognized";
    case DateHistogramParseError::Kind::kNumberMissing:
      return "NumberMissing";
    case DateHistogramParseError::Kind::kUnitMissing:
      return "UnitMissing";
    case DateHistogramParseError::Kind::kInvalidOffset:
      return "InvalidOffset";
    case DateHistogramParseError::Kind::kOutOfBounds:
      return "OutOfBounds";
  }
  return "";
}

}  // namespace

std::string DateHistogramParseError::to_string() const {
  const std::string quoted = base::debug_quoted(text);
  switch (kind) {
    case Kind::kUnitNotRecognized:
      return "Unit not recognized in passed String " + quoted;
    case Kind::kNumberMissing:
      return "Number not found in passed String " + quoted;
    case Kind::kUnitMissing:
      return "Unit not found in passed String " + quoted;
    case Kind::kInvalidOffset:
      return "passed offset is invalid " + quoted;
    case Kind::kOutOfBounds:
      return "passed value is out of bounds: " + quoted;
  }
  return quoted;
}

std::string DateHistogramParseError::debug_string() const {
  return std::string(kind_name(kind)) + "(" + base::debug_quoted(text) + ")";
}

AggregationError AggregationError::internal_error(std::string text) {
  AggregationError e(Kind::kInternalError);
  e.text_ = std::move(text);
  return e;
}

AggregationError AggregationError::invalid_request(std::string text) {
  AggregationError e(Kind::kInvalidRequest);
  e.text_ = std::move(text);
  return e;
}

// The one constructor that sets this kind, and it fills parse_error_ in the same step. The
// renderers rely on that pairing when they dereference date_histogram_error() without a null
// check.
AggregationError::AggregationError(DateHistogramParseError error)
    : kind_(Kind::kDateHistogramParseError), parse_error_(std::move(error)) {}

// The byte counts are stored as plain integers in the fields that bucket limits use too; kind_
// alone tells which unit they are in.
AggregationError AggregationError::memory_exceeded(wendrix_common::ByteCount limit,
                                                   wendrix_common::ByteCount current) {
  AggregationError e(Kind::kMemoryExceeded);
  e.limit_ = limit.bytes;
  e.current_ = current.bytes;
  return e;
}

AggregationError AggregationError::bucket_limit_exceeded(std::uint64_t limit,
                                                         std::uint64_t current) {
  AggregationError e(Kind::kBucketLimitExceeded);
  e.limit_ = limit;
  e.current_ = current;
  return e;
}

// For the other kinds the variant still holds std::monostate, so get_if yields nullptr.
const DateHistogramParseError* AggregationError::date_histogram_error() const {
  return std::get_if<DateHistogramParseError>(&parse_error_);
}

std::string AggregationError::to_string() const {
  using wendrix_common::ByteCount;
  switch (kind_) {
    case Kind::kInternalError:
      return "InternalError: " + base::debug_quoted(text_);
    case Kind::kInvalidRequest:
      return "InvalidRequest: " + base::debug_quoted(text_);
    case Kind::kDateHistogramParseError:
      // Uses the debug form of the parse error, so the text ends in UnitNotRecognized("w") and not
      // in the sentence that its own to_string gives.
      return "Date histogram parse error: " + date_histogram_error()->debug_string();
    case Kind::kMemoryExceeded:
      // Wrapping the number in ByteCount again gives it a unit: 1500000 is shown as 1.50 MB.
      return "Aborting aggregation because memory limit was exceeded. Limit: " +
             ByteCount{limit_}.debug_string() + ", Current: " + ByteCount{current_}.debug_string();
    case Kind::kBucketLimitExceeded:
      return "Aborting aggregation because bucket limit was exceeded. Limit: " +
             std::to_string(limit_) + ", Current: " + std::to_string(current_);
  }
  return "";
}

std::string AggregationError::debug_string() const {
  using wendrix_common::ByteCount;
  switch (kind_) {
    case Kind::kInternalError:
      return "InternalError(" + base::debug_quoted(text_) + ")";
    case Kind::kInvalidRequest:
      return "InvalidRequest(" + base::debug_quoted(text_) + ")";
    case Kind::kDateHistogramParseError:
      return "DateHistogramParseError(" + date_histogram_error()->debug_string() + ")";
    case Kind::kMemoryExceeded:
      return "MemoryExceeded { limit: " + ByteCount{limit_}.debug_string() +
             ", current: " + ByteCount{current_}.debug_string() + " }";
    case Kind::kBucketLimitExceeded:
      return "BucketLimitExceeded { limit: " + std::to_string(limit_) +
             ", current: " + std::to_string(current_) + " }";
  }
  return "";
}

}  // namespace wendrix::aggregation
