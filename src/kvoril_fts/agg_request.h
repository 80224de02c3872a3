#pragma once
// A search aggregation request (grouped counts and metrics computed inside a search index over
// the documents a search matches) and its result rows.
//
// Wire form: compact JSON, keys in this order, no whitespace:
//   {"group_by":G,"metrics":[M,...]}
//   G: null | {"Keyword":"<column>"} | {"DateHistogram":{"column":"<column>","interval_ms":<i64>}}
//   M: {"func":"<name>","column":"<column>"|null}, name one of kAggMetricFuncNames
// Reading is tolerant: object keys in any order, unknown keys skipped, a missing "group_by"
// equal to null, the array form of every record, a function also as {"<name>":null}. A key
// given twice, an unknown name, an upper-case name or an interval that is not a 64-bit integer
// rejects the whole request.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_fts/error.h"
#include "kvoril_types/value.h"

namespace kvoril_fts {

enum class AggMetricFunc : std::uint8_t {
  kCount = 0,                // matching documents of the group
  kValueCount = 1,           // values of the column
  kCountDistinct = 2,        // exact distinct values of the column
  kApproxCountDistinct = 3,  // estimated distinct values of the column
  kSum = 4,
  kAvg = 5,
  kMin = 6,
  kMax = 7,
};

inline constexpr std::array<std::string_view, 8> kAggMetricFuncNames = {
    "count", "valuecount", "countdistinct", "approxcountdistinct", "sum", "avg", "min", "max"};

inline std::string_view agg_metric_func_name(AggMetricFunc func) {
  return kAggMetricFuncNames[static_cast<std::size_t>(func)];
}

struct AggMetric {
  AggMetricFunc func = AggMetricFunc::kCount;
  std::optional<std::string> column;  // count needs none

  friend bool operator==(const AggMetric&, const AggMetric&) = default;
};

struct AggGroupBy {
  // One group per distinct term of a keyword column, and one for documents without a value.
  struct Keyword {
    std::string column;
    friend bool operator==(const Keyword&, const Keyword&) = default;
  };
  // Fixed-width buckets over a date column; the executor declines a width below 1.
  struct DateHistogram {
    std::string column;
    std::int64_t interval_ms = 0;
    friend bool operator==(const DateHistogram&, const DateHistogram&) = default;
  };

  std::variant<Keyword, DateHistogram> value;

  static AggGroupBy keyword(std::string column) { return {Keyword{std::move(column)}}; }
  static AggGroupBy date_histogram(std::string column, std::int64_t interval_ms) {
    return {DateHistogram{std::move(column), interval_ms}};
  }
  const Keyword* as_keyword() const { return std::get_if<Keyword>(&value); }
  const DateHistogram* as_date_histogram() const { return std::get_if<DateHistogram>(&value); }

  friend bool operator==(const AggGroupBy&, const AggGroupBy&) = default;
};

struct AggRequest {
  std::optional<AggGroupBy> group_by;  // none: all matching documents are one group
  std::vector<AggMetric> metrics;      // a metric's position is its number in every row

  std::string to_json() const;
  // An Invalid error carrying the JSON reader's text when the request cannot be read.
  static Result<AggRequest> from_json(std::string_view text);

  friend bool operator==(const AggRequest&, const AggRequest&) = default;
};

// One group of an answer: its key (Null without group-by and for the documents without a
// keyword value, String for a keyword term, Timestamp ms for a date bucket's start), the matching
// documents in it and one value per metric of the request, in request order.
struct AggRow {
  kvoril_types::value::Value key;
  std::uint64_t count = 0;
  std::vector<kvoril_types::value::Value> values;

  friend bool operator==(const AggRow&, const AggRow&) = default;
};

}  // namespace kvoril_fts
