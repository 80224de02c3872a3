#include "wendrix/aggregation/bucket/histogram.h"

#include "base/text.h"
#include "wendrix_common/date_time.h"

namespace wendrix::aggregation {

using Presence = BodyKey::Presence;

std::string HistogramBounds::to_string() const {
  return "[" + f64_key_text(min) + "," + f64_key_text(max) + "]";
}

std::string debug_of(const HistogramBounds& bounds) {
  return DebugStruct("HistogramBounds")
      .field("min", debug_of(bounds.min))
      .field("max", debug_of(bounds.max))
      .finish();
}

base::Result<double, JsonError> deserialize_date_or_num(const JsonValue& v) {
  if (const std::optional<double> d = v.as_f64()) return *d;
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(JsonError::custom("Invalid number format"));
  const std::optional<wendrix_common::OffsetDateTime> parsed = wendrix_common::parse_rfc3339(*s);
  std::optional<wendrix_common::DateTime> instant;
  if (parsed) instant = wendrix_common::DateTime::from_utc(*parsed);
  if (!instant) return std::unexpected(JsonError::custom("Invalid Rfc3339 formatted date"));
  return static_cast<double>(instant->into_timestamp_nanos() / 1'000'000);
}

ReadStatus read_histogram_bounds(JsonValue& v, std::optional<HistogramBounds>& out) {
  return read_nullable(v, out, [](JsonValue& body, HistogramBounds& bounds) -> ReadStatus {
    auto bound = [](double& target) {
      return [&target](JsonValue& e) -> ReadStatus {
        target = KV_TRY(deserialize_date_or_num(e));
        return {};
      };
    };
    return read_body(body, "HistogramBounds",
                     {{"min", Presence::kRequired, bound(bounds.min)},
                      {"max", Presence::kRequired, bound(bounds.max)}});
  });
}

std::string debug_of(const HistogramAggregation& req) {
  return DebugStruct("HistogramAggregation")
      .field("field", debug_of(req.field))
      .field("interval", debug_of(req.interval))
      .field("offset", debug_of(req.offset))
      .field("min_doc_count", debug_of(req.min_doc_count))
      .field("hard_bounds", debug_of(req.hard_bounds))
      .field("extended_bounds", debug_of(req.extended_bounds))
      .field("keyed", debug_of(req.keyed))
      .field("is_normalized_to_ns", debug_of(req.is_normalized_to_ns))
      .finish();
}

namespace {

auto optional_u64(std::optional<std::uint64_t>& out) {
  return [&out](JsonValue& v) { return read_nullable(v, out, read_u64); };
}

auto optional_string(std::optional<std::string>& out) {
  return [&out](JsonValue& v) { return read_nullable(v, out, read_string); };
}

}  // namespace

// "offset" may be left off the end of the array form, the keys after it up to
// "extended_bounds" may not.
ReadStatus read_request(JsonValue& body, HistogramAggregation& out) {
  out = HistogramAggregation{};
  return read_body(
      body, "HistogramAggregation",
      {{"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"interval", Presence::kRequired,
        [&](JsonValue& v) { return deserialize_f64_or_string(v, out.interval); }},
       {"offset", Presence::kDefault,
        [&](JsonValue& v) { return deserialize_option_f64_or_string(v, out.offset); }},
       {"min_doc_count", Presence::kOptional, optional_u64(out.min_doc_count)},
       {"hard_bounds", Presence::kOptional,
        [&](JsonValue& v) { return read_histogram_bounds(v, out.hard_bounds); }},
       {"extended_bounds", Presence::kOptional,
        [&](JsonValue& v) { return read_histogram_bounds(v, out.extended_bounds); }},
       {"keyed", Presence::kDefault, [&](JsonValue& v) { return read_bool(v, out.keyed); }},
       {"is_normalized_to_ns", Presence::kDefault,
        [&](JsonValue& v) { return read_bool(v, out.is_normalized_to_ns); }}});
}

std::string debug_of(const DateHistogramAggregationReq& req) {
  return DebugStruct("DateHistogramAggregationReq")
      .field("interval", debug_of(req.interval))
      .field("calendar_interval", debug_of(req.calendar_interval))
      .field("field", debug_of(req.field))
      .field("format", debug_of(req.format))
      .field("fixed_interval", debug_of(req.fixed_interval))
      .field("offset", debug_of(req.offset))
      .field("min_doc_count", debug_of(req.min_doc_count))
      .field("hard_bounds", debug_of(req.hard_bounds))
      .field("extended_bounds", debug_of(req.extended_bounds))
      .field("keyed", debug_of(req.keyed))
      .finish();
}

// As for the histogram, "offset" may be left off the array form.
ReadStatus read_request(JsonValue& body, DateHistogramAggregationReq& out) {
  out = DateHistogramAggregationReq{};
  return read_body(
      body, "DateHistogramAggregationReq",
      {{"interval", Presence::kOptional, optional_string(out.interval)},
       {"calendar_interval", Presence::kOptional, optional_string(out.calendar_interval)},
       {"field", Presence::kRequired, [&](JsonValue& v) { return read_string(v, out.field); }},
       {"format", Presence::kOptional, optional_string(out.format)},
       {"fixed_interval", Presence::kOptional, optional_string(out.fixed_interval)},
       {"offset", Presence::kDefault, optional_string(out.offset)},
       {"min_doc_count", Presence::kOptional, optional_u64(out.min_doc_count)},
       {"hard_bounds", Presence::kOptional,
        [&](JsonValue& v) { return read_histogram_bounds(v, out.hard_bounds); }},
       {"extended_bounds", Presence::kOptional,
        [&](JsonValue& v) { return read_histogram_bounds(v, out.extended_bounds); }},
       {"keyed", Presence::kDefault, [&](JsonValue& v) { return read_bool(v, out.keyed); }}});
}

}  // namespace wendrix::aggregation
