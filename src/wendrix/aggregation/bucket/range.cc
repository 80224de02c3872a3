/*
 * Reads the JSON body of a range request into a RangeAggregation and renders it as debug text.
 * read_request gives read_body one callback per key; the one for "ranges" goes through
 * read_ranges, which reads each element with a table of the same kind. Bounds are parsed here but
 * not compared with each other.
 */
#include "wendrix/aggregation/bucket/range.h"

namespace wendrix::aggregation {

using Presence = BodyKey::Presence;

std::string debug_of(const RangeAggregationRange& range) {
  return DebugStruct("RangeAggregationRange")
      .field("key", debug_of(range.key))
      .field("from", debug_of(range.from))
      .field("to", debug_of(range.to))
      .finish();
}

ReadStatus read_ranges(JsonValue& v, std::vector<RangeAggregationRange>& out) {
  return read_list(v, out, [](JsonValue& element, RangeAggregationRange& range) {
    // Row order counts too: the array form has no names, so its positions follow these rows.
    return read_body(
        element, "RangeAggregationRange",
        {{"key", Presence::kDefault,
          [&](JsonValue& e) { return read_nullable(e, range.key, read_string); }},
         {"from", Presence::kDefault,
          [&](JsonValue& e) { return deserialize_option_f64_or_string(e, range.from); }},
         {"to", Presence::kDefault,
          [&](JsonValue& e) { return deserialize_option_f64_or_string(e, range.to); }}});
  });
}

std::string debug_of(const RangeAggregation& req) {
  return DebugStruct("RangeAggregation")
      .field("field", debug_of(req.field))
      .field("ranges", debug_of(req.ranges))
      .field("keyed", debug_of(req.keyed))
      .finish();
}

ReadStatus read_request(JsonValue& body, RangeAggregation& out) {
  // Cleared first, so a body without "keyed" gives false even when out held an earlier request.
  out = RangeAggregation{};
  return read_body(
      body, "RangeAggregation",
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"ranges", Presence::kRequired, [&](JsonValue& v) { return read_ranges(v, out.ranges); }},
       {"keyed", Presence::kDefault, [&](JsonValue& v) { return read_bool(v, out.keyed); }}});
}

}  // namespace wendrix::aggregation
