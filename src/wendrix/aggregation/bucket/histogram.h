#pragma once
// Histogram and date-histogram requests as the request reader fills them, and their bounds.

#include <cstdint>
#include <optional>
#include <string>

#include "wendrix/aggregation/error.h"
#include "wendrix/aggregation/request_json.h"
#include "wendrix/error.h"

namespace wendrix::aggregation {

struct HistogramBounds {
  double min = 0;
  double max = 0;

  // "[min,max]", each number in plain shortest form ("[0,1.5]").
  std::string to_string() const;
  bool operator==(const HistogramBounds&) const = default;
};
std::string debug_of(const HistogramBounds& bounds);

// A number as its float, or an RFC 3339 date-time text as its instant in milliseconds since
// the epoch (nanoseconds truncated toward zero).
base::Result<double, JsonError> deserialize_date_or_num(const JsonValue& v);

// "hard_bounds" and "extended_bounds": {"min", "max"} or [min, max]; null gives absent.
ReadStatus read_histogram_bounds(JsonValue& v, std::optional<HistogramBounds>& out);

struct HistogramAggregation {
  std::string field;
  double interval = 0;
  std::optional<double> offset;
  std::optional<std::uint64_t> min_doc_count;
  std::optional<HistogramBounds> hard_bounds;
  std::optional<HistogramBounds> extended_bounds;
  bool keyed = false;
  bool is_normalized_to_ns = false;

  bool operator==(const HistogramAggregation&) const = default;
};
std::string debug_of(const HistogramAggregation& req);
ReadStatus read_request(JsonValue& body, HistogramAggregation& out);

struct DateHistogramAggregationReq {
  std::optional<std::string> interval;
  std::optional<std::string> calendar_interval;
  std::string field;
  std::optional<std::string> format;
  std::optional<std::string> fixed_interval;
  std::optional<std::string> offset;
  std::optional<std::uint64_t> min_doc_count;
  std::optional<HistogramBounds> hard_bounds;
  std::optional<HistogramBounds> extended_bounds;
  bool keyed = false;

  bool operator==(const DateHistogramAggregationReq&) const = default;
};
std::string debug_of(const DateHistogramAggregationReq& req);
ReadStatus read_request(JsonValue& body, DateHistogramAggregationReq& out);

// Digits then a unit ("ms"/"milliseconds", "s"/"seconds", "m"/"minutes", "h"/"hours",
// "d"/"days"), within plus or minus 9223372036854 milliseconds.
base::Result<std::int64_t, DateHistogramParseError> parse_into_milliseconds(std::string_view text);

// The equivalent histogram request in milliseconds; `interval`, `calendar_interval` and
// `format` are refused, `fixed_interval` is required.
wendrix::Result<HistogramAggregation> to_histogram_req(const DateHistogramAggregationReq& req);

}  // namespace wendrix::aggregation
