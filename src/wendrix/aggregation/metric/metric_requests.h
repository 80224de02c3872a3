#pragma once
// The requests of the metric aggregations as the request reader fills them. What each value
// may be (percent ranges, which fields exist) is checked when the request is used.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wendrix/aggregation/bucket/order.h"
#include "wendrix/aggregation/key.h"
#include "wendrix/aggregation/request_json.h"

namespace wendrix::aggregation {

// The request of avg, value_count, max, min, stats and sum; `Tag` keeps the six types apart.
template <class Tag>
struct SingleFieldMetricRequest {
  std::string field;
  std::optional<double> missing;
  bool operator==(const SingleFieldMetricRequest&) const = default;
};
struct AverageTag;
struct CountTag;
struct MaxTag;
struct MinTag;
struct StatsTag;
struct SumTag;
using AverageAggregation = SingleFieldMetricRequest<AverageTag>;
using CountAggregation = SingleFieldMetricRequest<CountTag>;
using MaxAggregation = SingleFieldMetricRequest<MaxTag>;
using MinAggregation = SingleFieldMetricRequest<MinTag>;
using StatsAggregation = SingleFieldMetricRequest<StatsTag>;
using SumAggregation = SingleFieldMetricRequest<SumTag>;

struct ExtendedStatsAggregation {
  std::string field;
  std::optional<double> missing;
  std::optional<double> sigma;
  bool operator==(const ExtendedStatsAggregation&) const = default;
};

struct PercentilesAggregationReq {
  std::string field;
  std::optional<std::vector<double>> percents;
  bool keyed = true;
  std::optional<double> missing;
  bool operator==(const PercentilesAggregationReq&) const = default;
};

struct CardinalityAggregationReq {
  std::string field;
  std::optional<Key> missing;
  bool operator==(const CardinalityAggregationReq&) const = default;
};

// One sort key of top hits: a fast field and its direction.
struct KeyOrder {
  std::string field;
  Order order = Order::kAsc;
  bool operator==(const KeyOrder&) const = default;
};
// "sort": an array of one-member objects {field: direction}, the first the primary key.
ReadStatus read_key_order_list(JsonValue& v, std::vector<KeyOrder>& out);

struct TopHitsAggregationReq {
  std::vector<KeyOrder> sort;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> from;
  std::vector<std::string> docvalue_fields;
  // Held only so that validation can refuse requests that use them.
  std::optional<JsonValue> source;  // "_source"
  std::optional<JsonValue> fields;
  std::optional<JsonValue> script_fields;
  std::optional<JsonValue> highlight;
  std::optional<JsonValue> explain;
  std::optional<JsonValue> version;
  bool operator==(const TopHitsAggregationReq&) const = default;
};

// The body of any of the six single-field kinds; `type_name` names it in messages.
ReadStatus read_single_field_metric(JsonValue& body, std::string_view type_name, std::string& field,
                                    std::optional<double>& missing);
template <class Tag>
ReadStatus read_request(JsonValue& body, std::string_view type_name,
                        SingleFieldMetricRequest<Tag>& out) {
  out = SingleFieldMetricRequest<Tag>{};
  return read_single_field_metric(body, type_name, out.field, out.missing);
}
ReadStatus read_request(JsonValue& body, ExtendedStatsAggregation& out);
ReadStatus read_request(JsonValue& body, PercentilesAggregationReq& out);
ReadStatus read_request(JsonValue& body, CardinalityAggregationReq& out);
ReadStatus read_request(JsonValue& body, TopHitsAggregationReq& out);

template <class Tag>
std::string debug_of(const SingleFieldMetricRequest<Tag>& req, std::string_view type_name) {
  return DebugStruct(type_name)
      .field("field", debug_of(req.field))
      .field("missing", debug_of(req.missing))
      .finish();
}
std::string debug_of(const ExtendedStatsAggregation& req);
std::string debug_of(const PercentilesAggregationReq& req);
std::string debug_of(const CardinalityAggregationReq& req);
std::string debug_of(const KeyOrder& order);
std::string debug_of(const TopHitsAggregationReq& req);

}  // namespace wendrix::aggregation
