#pragma once
// The range request as the request reader fills it.

#include <optional>
#include <string>
#include <vector>

#include "wendrix/aggregation/request_json.h"

namespace wendrix::aggregation {

struct RangeAggregationRange {
  std::optional<std::string> key;
  std::optional<double> from;
  std::optional<double> to;
  bool operator==(const RangeAggregationRange&) const = default;
};
std::string debug_of(const RangeAggregationRange& range);

// "ranges": an array whose elements are {"key", "from", "to"} objects or arrays of up to three
// elements in that order.
ReadStatus read_ranges(JsonValue& v, std::vector<RangeAggregationRange>& out);

struct RangeAggregation {
  std::string field;
  // In the order given, possibly empty; overlaps are checked when the collector is built.
  std::vector<RangeAggregationRange> ranges;
  bool keyed = false;
  bool operator==(const RangeAggregation&) const = default;
};
std::string debug_of(const RangeAggregation& req);
ReadStatus read_request(JsonValue& body, RangeAggregation& out);

}  // namespace wendrix::aggregation
