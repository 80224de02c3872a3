/*
 * Turns the JSON of histogram and date-histogram requests into structs, and turns a date-histogram
 * request into an ordinary histogram request. The two read_request functions fill a struct through
 * read_body, sharing one bounds reader that takes numbers or RFC 3339 texts. to_histogram_req then
 * refuses the parameters it does not support and passes duration texts such as "1d" to
 * parse_into_milliseconds. Its result is still in milliseconds with is_normalized_to_ns false, so
 * code that compares it with nanosecond values must rescale interval, offset and both bounds
 * together, exactly once.
 */
#include "wendrix/aggregation/bucket/histogram.h"

#include "base/text.h"
#include "wendrix_common/date_time.h"

namespace wendrix::aggregation {

using Presence = BodyKey::Presence;

// Bounds of 0 and 100 print as "[0,100]". The error for extended bounds outside hard bounds embeds
// this text, so changing the form changes a message that tests compare.
std::string HistogramBounds::to_string() const {
  return "[" + f64_key_text(min) + "," + f64_key_text(max) + "]";
}

std::string debug_of(const HistogramBounds& bounds) {
  return DebugStruct("HistogramBounds")
      .field("min", debug_of(bounds.min))
      .field("max", debug_of(bounds.max))
      .finish();
}

// Numbers are tried first and returned unchanged, so a numeric bound on a date must already be in
// milliseconds. The text "2024-01-01T00:00:00Z" gives 1704067200000, the same unit.
base::Result<double, JsonError> deserialize_date_or_num(const JsonValue& v) {
  if (const std::optional<double> d = v.as_f64()) return *d;
  const std::string* s = v.as_string();
  if (!s) return std::unexpected(JsonError::custom("Invalid number format"));
  const std::optional<wendrix_common::OffsetDateTime> parsed = wendrix_common::parse_rfc3339(*s);
  std::optional<wendrix_common::DateTime> instant;
  if (parsed) instant = wendrix_common::DateTime::from_utc(*parsed);
  if (!instant) return std::unexpected(JsonError::custom("Invalid Rfc3339 formatted date"));
  // The division is done on integers before the cast, which drops the part below a millisecond:
  // 1,500,000 ns becomes 1, and -1,500,000 ns becomes -1.
  return static_cast<double>(instant->into_timestamp_nanos() / 1'000'000);
}

ReadStatus read_histogram_bounds(JsonValue& v, std::optional<HistogramBounds>& out) {
  return read_nullable(v, out, [](JsonValue& body, HistogramBounds& bounds) -> ReadStatus {
    // Builds the reader for one bound. The inner closure refers to a member of the bounds being
    // filled, so it may be used only while that object is alive, as it is during the read_body
    // call.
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

// The returned reader keeps a reference to the target, so it must not outlive the request struct
// being filled. The same holds for optional_string.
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
  // Starts from defaults so that a reused struct cannot carry values of an earlier request into
  // keys this body leaves out.
  out = HistogramAggregation{};
  // The order of the entries is also the order of positions in the array form, so inserting or
  // moving one changes what existing arrays mean.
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

// Splits the text at its first non-digit and takes the whole remainder as the unit. Signs, spaces
// and fractions are therefore not accepted: "1.5h" reads as number 1 with unit ".5h" and fails as
// an unrecognized unit.
base::Result<std::int64_t, DateHistogramParseError> parse_into_milliseconds(std::string_view text) {
  using Kind = DateHistogramParseError::Kind;
  // This cap times 1,000,000 still fits a signed 64-bit integer, which matters because date values
  // are later rescaled from milliseconds to nanoseconds by that factor.
  constexpr std::int64_t kMaxMillis = 9'223'372'036'854;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Covers the empty text as well as one that starts with a sign, a space or a letter.
  if (digits == 0)
    return std::unexpected(DateHistogramParseError{Kind::kNumberMissing, std::string(text)});
  if (digits == text.size()) {
    return std::unexpected(DateHistogramParseError{Kind::kUnitMissing, std::string(text)});
  }
  auto number = parse_i64_text(text.substr(0, digits));
  // A digit run that parse_i64_text rejects is reported as a missing number, not as out of bounds.
  if (!number)
    return std::unexpected(DateHistogramParseError{Kind::kNumberMissing, std::string(text)});
  const std::string_view unit = text.substr(digits);
  std::int64_t unit_millis = 0;
  // Units match exactly and are case-sensitive, so "1D" and "1 d" are both refused.
  if (unit == "ms" || unit == "milliseconds") {
    unit_millis = 1;
  } else if (unit == "s" || unit == "seconds") {
    unit_millis = 1000;
  } else if (unit == "m" || unit == "minutes") {
    unit_millis = 60'000;
  } else if (unit == "h" || unit == "hours") {
    unit_millis = 3'600'000;
  } else if (unit == "d" || unit == "days") {
    unit_millis = 86'400'000;
  } else {
    return std::unexpected(DateHistogramParseError{Kind::kUnitNotRecognized, std::string(unit)});
  }
  std::int64_t millis = 0;
  // The product is compared with the cap only if the multiplication did not overflow. "106751d" is
  // 9,223,286,400,000 ms and passes, while "106752d" is 9,223,372,800,000 ms and is refused.
  if (__builtin_mul_overflow(*number, unit_millis, &millis) || millis > kMaxMillis) {
    return std::unexpected(DateHistogramParseError{Kind::kOutOfBounds, std::string(text)});
  }
  return millis;
}

// The checks run in a fixed order and the first failure is returned, so a request with both
// `calendar_interval` and `format` reports only the former. A zero such as "0d" passes here, and
// build_segment_histogram_collector refuses the resulting interval.
wendrix::Result<HistogramAggregation> to_histogram_req(const DateHistogramAggregationReq& req) {
  if (req.interval) {
    return std::unexpected(WendrixError::invalid_argument(
        "`interval` parameter " + base::debug_quoted(*req.interval) +
        " in date histogram is unsupported, only `fixed_interval` is supported"));
  }
  if (req.calendar_interval) {
    return std::unexpected(WendrixError::invalid_argument(
        "`calendar_interval` parameter " + base::debug_quoted(*req.calendar_interval) +
        " in date histogram is unsupported, only `fixed_interval` is supported"));
  }
  if (req.format) {
    return std::unexpected(
        WendrixError::invalid_argument("format parameter on date_histogram is unsupported"));
  }
  if (!req.fixed_interval) {
    return std::unexpected(
        WendrixError::invalid_argument("fixed_interval in date histogram is missing"));
  }
  auto interval = parse_into_milliseconds(*req.fixed_interval);
  if (!interval) return std::unexpected(WendrixError(AggregationError(interval.error())));
  HistogramAggregation out;
  out.field = req.field;
  // The cast is exact, since the parser's cap lies far below 2^53, up to which a double holds each
  // integer.
  out.interval = static_cast<double>(*interval);
  if (req.offset) {
    const std::string& text = *req.offset;
    if (text.empty()) {
      return std::unexpected(WendrixError(AggregationError(
          DateHistogramParseError{DateHistogramParseError::Kind::kInvalidOffset, ""})));
    }
    // The parser takes no sign, so one leading sign is cut off here and applied afterwards: "-1h"
    // parses as 3,600,000 and is stored as -3,600,000. A second sign, as in "--1h", reaches the
    // parser and fails there.
    const bool is_signed = text[0] == '+' || text[0] == '-';
    auto offset = parse_into_milliseconds(is_signed ? std::string_view(text).substr(1) : text);
    if (!offset) return std::unexpected(WendrixError(AggregationError(offset.error())));
    out.offset = static_cast<double>(text[0] == '-' ? -*offset : *offset);
  }
  out.min_doc_count = req.min_doc_count;
  out.hard_bounds = req.hard_bounds;
  out.extended_bounds = req.extended_bounds;
  out.keyed = req.keyed;
  out.is_normalized_to_ns = false;
  return out;
}

}  // namespace wendrix::aggregation
