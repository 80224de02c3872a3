/*
 * Fills the metric aggregations' request structs from JSON and renders them back as debug text.
 * Each reader resets its target, then hands read_body a table that pairs a member name with its
 * presence rule and a callback writing straight into the struct. The first error is returned to
 * the caller as a ReadStatus, and the target may by then be partly filled. The debug functions
 * build their output field by field, nesting the debug text of each value.
 */
#include "wendrix/aggregation/metric/metric_requests.h"

namespace wendrix::aggregation {

using Presence = BodyKey::Presence;

namespace {

// The returned callback holds a reference to `out`, so the optional must outlive the read_body
// call that uses it. A JSON null counts as not given and clears the optional; any other value is
// moved out of the body unparsed, which leaves the body's own copy unusable afterwards.
auto any_value(std::optional<JsonValue>& out) {
  return [&out](JsonValue& v) -> ReadStatus {
    if (v.is_null()) {
      out.reset();
    } else {
      out = std::move(v);
    }
    return {};
  };
}

// Used for plain optional numbers. It also holds `out` by reference and is valid only as long as
// that optional is.
auto optional_f64(std::optional<double>& out) {
  return [&out](JsonValue& v) { return read_nullable(v, out, read_f64); };
}

}  // namespace

// Unlike the read_request overloads, this doesn't reset `field` and `missing`; the template that
// calls it assigns a fresh request first. Calling it directly with used variables could leave an
// old `missing` in place.
ReadStatus read_single_field_metric(JsonValue& body, std::string_view type_name, std::string& field,
                                    std::optional<double>& missing) {
  return read_body(
      body, type_name,
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, field); }},
       {"missing", Presence::kDefault,
        [&](JsonValue& v) { return deserialize_option_f64_or_string(v, missing); }}});
}

ReadStatus read_request(JsonValue& body, ExtendedStatsAggregation& out) {
  // The reset matters when a struct is reused: a member absent from this body must not keep the
  // value of an earlier one. `missing` goes through read_f64 here, not through the reader that the
  // single-field and percentiles requests share, so a change to that one doesn't reach this
  // request.
  out = ExtendedStatsAggregation{};
  return read_body(
      body, "ExtendedStatsAggregation",
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"missing", Presence::kDefault, optional_f64(out.missing)},
       {"sigma", Presence::kDefault, optional_f64(out.sigma)}});
}

ReadStatus read_request(JsonValue& body, PercentilesAggregationReq& out) {
  // Besides clearing old values, the reset sets `keyed` to true, the value it has unless the body
  // says otherwise. `percents` stays an optional so that a list that was not given can be told
  // from an empty one.
  out = PercentilesAggregationReq{};
  return read_body(
      body, "PercentilesAggregationReq",
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"percents", Presence::kOptional,
        [&](JsonValue& v) { return read_nullable(v, out.percents, read_f64_list); }},
       {"keyed", Presence::kDefault, [&](JsonValue& v) { return read_bool(v, out.keyed); }},
       {"missing", Presence::kDefault,
        [&](JsonValue& v) { return deserialize_option_f64_or_string(v, out.missing); }}});
}

ReadStatus read_request(JsonValue& body, CardinalityAggregationReq& out) {
  // `missing` is read as a Key, not as a double as in the other metrics, so it isn't limited to
  // numbers.
  out = CardinalityAggregationReq{};
  return read_body(
      body, "CardinalityAggregationReq",
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"missing", Presence::kDefault, [&](JsonValue& v) { return read_key(v, out.missing); }}});
}

ReadStatus read_key_order_list(JsonValue& v, std::vector<KeyOrder>& out) {
  return read_list(v, out, [](JsonValue& element, KeyOrder& out_order) -> ReadStatus {
    constexpr std::string_view kExactlyOne =
        "Expected exactly one key-value pair in sort parameter of top_hits, found ";
    JsonValue::Object* object = element.as_object();
    if (!object) return std::unexpected(type_error(element, "a map"));
    std::vector<KeyOrder> members;
    members.reserve(object->size());
    // Directions are read before the members are counted, so an invalid direction is reported even
    // when the object also has too many members.
    for (JsonValue::Member& m : *object) {
      const Order order = KV_TRY(read_order(m.value));
      members.push_back(KeyOrder{m.key, order});
    }
    if (members.empty()) {
      return std::unexpected(JsonError::custom(std::string(kExactlyOne) + "none"));
    }
    if (members.size() > 1) {
      // The message lists every pair found, in the form [(field, order), (field, order)], so that
      // the caller can see which object of the array was wrong.
      std::string listing = "[";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) listing += ", ";
        listing += "(" + debug_of(members[i].field) + ", " + debug_of(members[i].order) + ")";
      }
      return std::unexpected(JsonError::custom(std::string(kExactlyOne) + listing + "]"));
    }
    out_order = std::move(members.front());
    return {};
  });
}

// Every key must be reached by the array form.
ReadStatus read_request(JsonValue& body, TopHitsAggregationReq& out) {
  // `sort` and `size` have to be present. The members taken by any_value are kept as raw JSON
  // without a check of their shape, so a malformed one is not refused at this stage.
  out = TopHitsAggregationReq{};
  return read_body(
      body, "TopHitsAggregationReq",
      {{"sort", Presence::kRequired,
        [&](JsonValue& v) { return read_key_order_list(v, out.sort); }},
       {"size", Presence::kRequired, [&](JsonValue& v) { return read_usize(v, out.size); }},
       {"from", Presence::kOptional,
        [&](JsonValue& v) { return read_nullable(v, out.from, read_usize); }},
       {"docvalue_fields", Presence::kOptional,
        [&](JsonValue& v) { return read_string_list(v, out.docvalue_fields); }},
       {"_source", Presence::kOptional, any_value(out.source)},
       {"fields", Presence::kOptional, any_value(out.fields)},
       {"script_fields", Presence::kOptional, any_value(out.script_fields)},
       {"highlight", Presence::kOptional, any_value(out.highlight)},
       {"explain", Presence::kOptional, any_value(out.explain)},
       {"version", Presence::kOptional, any_value(out.version)}});
}

std::string debug_of(const ExtendedStatsAggregation& req) {
  return DebugStruct("ExtendedStatsAggregation")
      .field("field", debug_of(req.field))
      .field("missing", debug_of(req.missing))
      .field("sigma", debug_of(req.sigma))
      .finish();
}

std::string debug_of(const PercentilesAggregationReq& req) {
  return DebugStruct("PercentilesAggregationReq")
      .field("field", debug_of(req.field))
      .field("percents", debug_of(req.percents))
      .field("keyed", debug_of(req.keyed))
      .field("missing", debug_of(req.missing))
      .finish();
}

std::string debug_of(const CardinalityAggregationReq& req) {
  return DebugStruct("CardinalityAggregationReq")
      .field("field", debug_of(req.field))
      .field("missing", debug_of(req.missing))
      .finish();
}

std::string debug_of(const KeyOrder& order) {
  return DebugStruct("KeyOrder")
      .field("field", debug_of(order.field))
      .field("order", debug_of(order.order))
      .finish();
}

// Labels follow the JSON member names, which is why `source` is shown as "_source". A member added
// to the request has to be added here too, or it won't appear in the debug text.
std::string debug_of(const TopHitsAggregationReq& req) {
  return DebugStruct("TopHitsAggregationReq")
      .field("sort", debug_of(req.sort))
      .field("size", debug_of(req.size))
      .field("from", debug_of(req.from))
      .field("docvalue_fields", debug_of(req.docvalue_fields))
      .field("_source", debug_of(req.source))
      .field("fields", debug_of(req.fields))
      .field("script_fields", debug_of(req.script_fields))
      .field("highlight", debug_of(req.highlight))
      .field("explain", debug_of(req.explain))
      .field("version", debug_of(req.version))
      .finish();
}

}  // namespace wendrix::aggregation
