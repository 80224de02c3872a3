/*
 * Reads composite aggregation requests from JSON, writes and parses the tagged text of after keys,
 * and defines the order of composite bucket keys. A request is first read into a looser form that
 * allows several names per source, and `from_deserialization` then insists on exactly one. Key
 * comparison settles nulls first, then kinds, then values, with numbers of different types
 * compared without rounding the integers. The functions share no mutable state and report bad
 * input through their return value. `after_key_text` and `parse_after_key` must use the same
 * prefixes, or a key handed out could not be read back.
 */
#include "wendrix/aggregation/bucket/composite.h"

#include <arpa/inet.h>

#include <array>
#include <cmath>
#include <limits>

#include "wendrix/error.h"

namespace wendrix::aggregation {

using Presence = BodyKey::Presence;

// The prefix keeps the type, so the string "5" and the number 5 stay apart as "str:5" and "u64:5".
// Dates are written as whole nanoseconds.
std::string after_key_text(const AfterKey& key) {
  using K = AfterKey::Kind;
  switch (key.kind()) {
    case K::kBool:
      return std::get<bool>(key.value) ? "bool:true" : "bool:false";
    case K::kStr:
      return "str:" + std::get<std::string>(key.value);
    case K::kF64:
      return "f64:" + f64_key_text(std::get<double>(key.value));
    case K::kI64:
      return "i64:" + std::to_string(std::get<std::int64_t>(key.value));
    case K::kU64:
      return "u64:" + std::to_string(std::get<std::uint64_t>(key.value));
    case K::kDateTime:
      return "dt:" + std::to_string(std::get<DateTimeNanos>(key.value).nanos);
    case K::kIpAddr:
      return "ip:" + schema::ipv6_to_string(std::get<Ipv6Addr>(key.value));
    case K::kNull:
      // The colon is needed even with nothing after it, because the parser refuses text without
      // one.
      return "null:";
  }
  return "";
}

namespace {

std::optional<Ipv6Addr> parse_ip(std::string_view text) {
  // `inet_pton` needs a terminated string, which a view does not promise.
  const std::string copy(text);
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) {
    return schema::ipv4_mapped(v4[0], v4[1], v4[2], v4[3]);
  }
  Ipv6Addr v6{};
  if (inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

JsonError after_key_error(std::string_view what, std::string_view reason) {
  return JsonError::custom("failed to parse " + std::string(what) + ": " + std::string(reason));
}

}  // namespace

base::Result<AfterKey, JsonError> parse_after_key(std::string_view text) {
  // Only the first colon separates, so the value may hold more of them: "str:a:b" gives the string
  // "a:b", and "ip:::1" gives the address ::1.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(JsonError::custom("invalid after key format"));
  }
  const std::string_view kind = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  if (kind == "bool") {
    if (rest == "true") return AfterKey{true};
    if (rest == "false") return AfterKey{false};
    return std::unexpected(after_key_error("bool", "provided string was not `true` or `false`"));
  }
  // Any text is accepted, the empty string included.
  if (kind == "str") return AfterKey{std::string(rest)};
  if (kind == "f64") {
    auto v = parse_f64_text(rest);
    if (!v) return std::unexpected(after_key_error("f64", v.error()));
    // NaN has no place in the key order, and the comparison further down would fail on it, so it
    // is refused on reading.
    if (std::isnan(*v))
      return std::unexpected(JsonError::custom("NaN is not supported in after key"));
    return AfterKey{*v};
  }
  // Both hold a signed 64-bit integer, but the resulting kind matters: an i64 sorts among the
  // numbers, a date after the IP addresses.
  if (kind == "i64" || kind == "dt") {
    auto v = parse_i64_text(rest);
    if (!v) return std::unexpected(after_key_error(kind == "dt" ? "datetime" : "i64", v.error()));
    if (kind == "dt") return AfterKey{DateTimeNanos{*v}};
    return AfterKey{*v};
  }
  if (kind == "u64") {
    auto v = parse_u64_text(rest);
    if (!v) return std::unexpected(after_key_error("u64", v.error()));
    return AfterKey{*v};
  }
  if (kind == "ip") {
    const std::optional<Ipv6Addr> addr = parse_ip(rest);
    if (!addr) return std::unexpected(after_key_error("ip", "invalid IP address syntax"));
    return AfterKey{*addr};
  }
  // Whatever follows the colon is ignored.
  if (kind == "null") return AfterKey{NullKey{}};
  return std::unexpected(JsonError::custom("invalid after key type"));
}

// Maps each source name to its parsed key. The first bad entry ends the reading and leaves the
// entries before it in `out`.
ReadStatus read_after_key(JsonValue& v, std::map<std::string, AfterKey>& out) {
  JsonValue::Object* object = v.as_object();
  if (!object) return std::unexpected(type_error(v, "a map"));
  out.clear();
  for (JsonValue::Member& m : *object) {
    const std::string* text = m.value.as_string();
    if (!text) return std::unexpected(type_error(m.value, "a string"));
    AfterKey key = KV_TRY(parse_after_key(*text));
    // If a name occurs twice, the later entry wins.
    out.insert_or_assign(m.key, std::move(key));
  }
  return {};
}

namespace num_cmp {

namespace {
// Powers of two are exact as doubles, while the largest int64 and uint64 are not and would round
// up to these very values. The range checks are therefore written against the powers.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
std::string nan_comparison() { return "NaN comparison is not supported"; }
}  // namespace

// Compares in integers, because turning `a` into a double loses digits above 2^53: 2^53 + 1 would
// come out equal to 2^53.
base::Result<std::strong_ordering, std::string> cmp_i64_f64(std::int64_t a, double b) {
  if (std::isnan(b)) return std::unexpected(nan_comparison());
  // -2^63 is itself an int64 and may go on to the cast, but 2^63 is not, hence the strict test
  // here and >= in the next one. A cast outside the range would be undefined.
  if (b < -kTwo63) return std::strong_ordering::greater;
  if (b >= kTwo63) return std::strong_ordering::less;
  const double whole = std::trunc(b);
  const auto t = static_cast<std::int64_t>(whole);
  // When the whole parts differ, the fraction cannot change the order: 3 against 2.5 compares 3
  // with 2.
  if (a != t) return a <=> t;
  if (whole == b) return std::strong_ordering::equal;
  // The whole parts are equal, so the fraction that was cut off decides. 2 is less than 2.5, but
  // -2 is greater than -2.5, since truncation goes towards zero.
  return b > 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

base::Result<std::strong_ordering, std::string> cmp_u64_f64(std::uint64_t a, double b) {
  if (std::isnan(b)) return std::unexpected(nan_comparison());
  // Negative zero is not below 0 and goes on as zero.
  if (b < 0) return std::strong_ordering::greater;
  if (b > kTwo64) return std::strong_ordering::less;
  const double whole = std::trunc(b);
  // Exactly 2^64 gets past the check above, and casting it would be undefined, so it is clamped to
  // the largest value.
  const std::uint64_t t = whole >= kTwo64 ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(whole);
  if (a != t) return a <=> t;
  // Here `b` is not negative, so a fraction can only make it larger: 2 against 2.5 has t = 2, and
  // 2.0 differs from 2.5, giving less.
  return static_cast<double>(t) == b ? std::strong_ordering::equal : std::strong_ordering::less;
}

}  // namespace num_cmp

namespace {

// A negative I64 is below every U64; the rest compare as unsigned.
std::strong_ordering compare_exact(std::int64_t a, std::uint64_t b) {
  // Must come before the cast, which would turn -1 into 2^64 - 1.
  if (a < 0) return std::strong_ordering::less;
  return static_cast<std::uint64_t>(a) <=> b;
}

// Bool < Str < numbers < IpAddr < DateTime.
int kind_rank(AfterKey::Kind kind) {
  // The three number kinds share a rank so that they are compared by value.
  // `composite_intermediate_key_ordering` tests for that rank as a literal 2, so renumbering has
  // to change both places.
  switch (kind) {
    case AfterKey::Kind::kBool:
      return 0;
    case AfterKey::Kind::kStr:
      return 1;
    case AfterKey::Kind::kF64:
    case AfterKey::Kind::kI64:
    case AfterKey::Kind::kU64:
      return 2;
    case AfterKey::Kind::kIpAddr:
      return 3;
    case AfterKey::Kind::kDateTime:
      return 4;
    case AfterKey::Kind::kNull:
      return 5;
  }
  return 5;
}

// Comparing 0 with an ordering swaps less and greater and keeps equal.
std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

// Two numbers of any of the three kinds; NaN gives no answer.
std::optional<std::strong_ordering> compare_numbers(const CompositeIntermediateKey& a,
                                                    const CompositeIntermediateKey& b) {
  using K = CompositeIntermediateKey::Kind;
  const auto* fa = std::get_if<double>(&a.value);
  const auto* fb = std::get_if<double>(&b.value);
  // Has to come first: with NaN both < and > are false, and two doubles would be reported as
  // equal.
  if ((fa && std::isnan(*fa)) || (fb && std::isnan(*fb))) return std::nullopt;
  if (fa && fb) {
    return *fa < *fb   ? std::strong_ordering::less
           : *fa > *fb ? std::strong_ordering::greater
                       : std::strong_ordering::equal;
  }
  if (fa) {
    // The integer and double comparisons take the integer on the left. The swapped call has its
    // double on the right, so this recurses only once.
    const std::optional<std::strong_ordering> swapped = compare_numbers(b, a);
    if (!swapped) return std::nullopt;
    return reverse(*swapped);
  }
  if (fb) {
    // Callers pass only numbers and `a` is not a double here, so what is not I64 is U64.
    auto o = a.kind() == K::kI64 ? num_cmp::cmp_i64_f64(std::get<std::int64_t>(a.value), *fb)
                                 : num_cmp::cmp_u64_f64(std::get<std::uint64_t>(a.value), *fb);
    if (!o) return std::nullopt;
    return *o;
  }
  if (a.kind() == K::kI64 && b.kind() == K::kI64) {
    return std::get<std::int64_t>(a.value) <=> std::get<std::int64_t>(b.value);
  }
  if (a.kind() == K::kU64 && b.kind() == K::kU64) {
    return std::get<std::uint64_t>(a.value) <=> std::get<std::uint64_t>(b.value);
  }
  // One signed and one unsigned side remain; the last line covers the signed one on the right and
  // reverses the answer.
  if (a.kind() == K::kI64)
    return compare_exact(std::get<std::int64_t>(a.value), std::get<std::uint64_t>(b.value));
  return reverse(compare_exact(std::get<std::int64_t>(b.value), std::get<std::uint64_t>(a.value)));
}

}  // namespace

// Gives the order in which buckets appear, so "less" means earlier in the output and not smaller
// in value. It fails only when a NaN meets another number.
base::Result<std::strong_ordering, std::string> composite_intermediate_key_ordering(
    const CompositeIntermediateKey& left, const CompositeIntermediateKey& right, Order order,
    MissingOrder missing_order) {
  using K = CompositeIntermediateKey::Kind;
  const bool left_null = left.kind() == K::kNull;
  const bool right_null = right.kind() == K::kNull;
  if (left_null || right_null) {
    if (left_null && right_null) return std::strong_ordering::equal;
    // By default nulls come first in ascending and last in descending order; an explicit first or
    // last holds in both directions. Null answers return before the final reversal, which would
    // otherwise undo that.
    const bool null_first = missing_order == MissingOrder::kFirst ||
                            (missing_order == MissingOrder::kDefault && order == Order::kAsc);
    const std::strong_ordering null_side =
        null_first ? std::strong_ordering::less : std::strong_ordering::greater;
    return left_null ? null_side : reverse(null_side);
  }
  std::strong_ordering result = std::strong_ordering::equal;
  const int left_rank = kind_rank(left.kind());
  const int right_rank = kind_rank(right.kind());
  // Keys of different kinds never look at their values: in ascending order any string comes before
  // any number.
  if (left_rank != right_rank) {
    result = left_rank <=> right_rank;
  } else if (left_rank == 2) {
    const std::optional<std::strong_ordering> numbers = compare_numbers(left, right);
    if (!numbers) return std::unexpected(std::string("NaN comparison is not supported"));
    result = *numbers;
  } else {
    switch (left.kind()) {
      case K::kBool:
        result = std::get<bool>(left.value) <=> std::get<bool>(right.value);
        break;
      case K::kStr:
        // Strings compare byte by byte, without regard to language or case.
        result =
            std::get<std::string>(left.value).compare(std::get<std::string>(right.value)) <=> 0;
        break;
      case K::kIpAddr:
        result = std::get<Ipv6Addr>(left.value) <=> std::get<Ipv6Addr>(right.value);
        break;
      case K::kDateTime:
        result = std::get<DateTimeNanos>(left.value).nanos <=>
                 std::get<DateTimeNanos>(right.value).nanos;
        break;
      // Numbers and nulls were settled above, so nothing is left for this case.
      default:
        break;
    }
  }
  // Descending order reverses the ranks of the kinds too, putting dates first and booleans last.
  return order == Order::kDesc ? reverse(result) : result;
}

namespace {

// `read_unit_enum` gives the position of the name found, which is cast straight to the enum. These
// entries must stay in the order of the enumerators, and the same holds for the calendar names
// below.
constexpr std::array<std::string_view, 3> kMissingOrderNames = {"default", "first", "last"};
constexpr std::array<std::string_view, 3> kCalendarIntervalNames = {"year", "month", "week"};
// Serves the checks of bare names and the error messages; a new kind also needs its own branch in
// `read_source`.
constexpr std::array<std::string_view, 3> kSourceKinds = {"terms", "histogram", "date_histogram"};

const char* missing_order_name(MissingOrder order) {
  switch (order) {
    case MissingOrder::kDefault:
      return "Default";
    case MissingOrder::kFirst:
      return "First";
    case MissingOrder::kLast:
      return "Last";
  }
  return "";
}

// Prints the four settings all source kinds share. `debug_of` adds the kind's own settings by
// cutting into the finished text.
std::string source_debug(const auto& s, std::string_view name) {
  DebugStruct d(name);
  d.field("field", debug_of(s.field))
      .field("missing_bucket", debug_of(s.missing_bucket))
      .field("missing_order", missing_order_name(s.missing_order))
      .field("order", debug_of(s.order));
  return d.finish();
}

// The keys every source kind starts with, then the kind's own.
template <class Source>
ReadStatus read_source_body(JsonValue& body, std::string_view type_name, Source& s,
                            std::initializer_list<BodyKey> own_keys) {
  auto field = [&s](JsonValue& v) { return read_string(v, s.field); };
  auto missing_bucket = [&s](JsonValue& v) { return read_bool(v, s.missing_bucket); };
  auto missing_order = [&s](JsonValue& v) -> ReadStatus {
    s.missing_order = static_cast<MissingOrder>(KV_TRY(read_unit_enum(v, kMissingOrderNames)));
    return {};
  };
  auto order = [&s](JsonValue& v) -> ReadStatus {
    s.order = KV_TRY(read_order(v));
    return {};
  };
  // Only "field" must be present; an absent optional key leaves the value the source struct
  // started with. The readers refer to `s` and are used only within this call.
  std::vector<BodyKey> keys = {{"field", Presence::kRequired, field},
                               {"missing_bucket", Presence::kDefault, missing_bucket},
                               {"missing_order", Presence::kDefault, missing_order},
                               {"order", Presence::kDefault, order}};
  keys.insert(keys.end(), own_keys);
  return read_body(body, type_name, keys);
}

ReadStatus read_calendar_interval(JsonValue& v, std::optional<CalendarInterval>& out) {
  // An explicit null is the same as leaving the key out.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  out = static_cast<CalendarInterval>(KV_TRY(read_unit_enum(v, kCalendarIntervalNames)));
  return {};
}

// {"terms": {...}}, {"histogram": {...}} or {"date_histogram": {...}}.
base::Result<CompositeAggregationSource, JsonError> read_source(JsonValue& v) {
  // A plain string is always an error, but not always the same one: "terms" is a known kind
  // lacking its body, while any other word is reported as an unknown kind.
  if (const std::string* name = v.as_string()) {
    // A bare kind name has no body.
    bool is_kind = false;
    for (std::string_view kind : kSourceKinds) is_kind = is_kind || kind == *name;
    if (!is_kind) return std::unexpected(JsonError::unknown_variant(*name, kSourceKinds));
    return std::unexpected(
        JsonError::invalid_type(base::json::Unexpected::unit_variant(), "newtype variant"));
  }
  JsonValue::Object* object = v.as_object();
  if (!object) return std::unexpected(type_error(v, "string or map"));
  // The single key names the kind, so an empty map or one with two keys cannot be resolved. The
  // check also makes `front()` below valid.
  if (object->size() != 1) {
    return std::unexpected(
        JsonError::invalid_value(base::json::Unexpected::map(), "map with a single key"));
  }
  JsonValue::Member& member = object->front();
  CompositeAggregationSource source;
  if (member.key == "terms") {
    TermCompositeAggregationSource s;
    KV_TRY(read_source_body(member.value, "TermCompositeAggregationSource", s, {}));
    source.value = std::move(s);
  } else if (member.key == "histogram") {
    HistogramCompositeAggregationSource s;
    KV_TRY(read_source_body(member.value, "HistogramCompositeAggregationSource", s,
                            {{"interval", Presence::kRequired, [&](JsonValue& e) {
                                // Accepts the interval as a number or as a string holding one.
                                return deserialize_f64_or_string(e, s.interval);
                              }}}));
    source.value = std::move(s);
  } else if (member.key == "date_histogram") {
    DateHistogramCompositeAggregationSource s;
    KV_TRY(read_source_body(
        member.value, "DateHistogramCompositeAggregationSource", s,
        {{"fixed_interval", Presence::kDefault,
          [&](JsonValue& e) { return read_nullable(e, s.fixed_interval, read_string); }},
         {"calendar_interval", Presence::kDefault,
          [&](JsonValue& e) { return read_calendar_interval(e, s.calendar_interval); }}}));
    source.value = std::move(s);
  } else {
    return std::unexpected(JsonError::unknown_variant(member.key, kSourceKinds));
  }
  return source;
}

}  // namespace

std::string debug_of(const CompositeAggregationSource& source) {
  if (const auto* s = std::get_if<TermCompositeAggregationSource>(&source.value)) {
    return "Terms(" + source_debug(*s, "TermCompositeAggregationSource") + ")";
  }
  if (const auto* s = std::get_if<HistogramCompositeAggregationSource>(&source.value)) {
    std::string text = source_debug(*s, "HistogramCompositeAggregationSource");
    // The finished text ends in a space and a closing brace, so inserting two characters before
    // the end puts the interval inside the braces as a last field.
    text.insert(text.size() - 2, ", interval: " + debug_of(s->interval));
    return "Histogram(" + text + ")";
  }
  const auto& s = std::get<DateHistogramCompositeAggregationSource>(source.value);
  std::string text = source_debug(s, "DateHistogramCompositeAggregationSource");
  std::string calendar = "None";
  if (s.calendar_interval) {
    // Indexed by the enum's value, so it must follow the same order as `kCalendarIntervalNames`.
    constexpr const char* kNames[] = {"Year", "Month", "Week"};
    calendar = std::string("Some(") + kNames[static_cast<int>(*s.calendar_interval)] + ")";
  }
  text.insert(text.size() - 2, ", fixed_interval: " + debug_of(s.fixed_interval) +
                                   ", calendar_interval: " + calendar);
  return "DateHistogram(" + text + ")";
}

// Each list element is a map from a source name to its definition. Maps with no entry or several
// are let through here and refused in `from_deserialization`.
ReadStatus read_composite_sources(JsonValue& v, std::vector<NamedCompositeSources>& out) {
  return read_list(v, out, [](JsonValue& element, NamedCompositeSources& named) -> ReadStatus {
    JsonValue::Object* object = element.as_object();
    if (!object) return std::unexpected(type_error(element, "a map"));
    named.reserve(object->size());
    for (JsonValue::Member& m : *object) {
      CompositeAggregationSource source = KV_TRY(read_source(m.value));
      named.emplace_back(m.key, std::move(source));
    }
    return {};
  });
}

base::Result<CompositeAggregation, std::string> CompositeAggregation::from_deserialization(
    CompositeAggregationForDeserialization read) {
  CompositeAggregation out;
  out.sources.reserve(read.sources.size());
  for (NamedCompositeSources& element : read.sources) {
    // {"a": {...}, "b": {...}} as one element has two entries and is refused; the two belong in
    // separate elements, whose list order is the order of the key's parts.
    if (element.size() != 1) {
      return std::unexpected(
          WendrixError::invalid_argument("each composite source must have exactly one named entry")
              .to_string());
    }
    out.sources.push_back(std::move(element.front()));
  }
  // A size of 0 or an empty source list passes here and is turned down by `check_composite` when
  // the collectors are built.
  out.size = read.size;
  out.after = std::move(read.after);
  return out;
}

std::string debug_of(const CompositeAggregation& req) {
  std::string sources = "[";
  for (std::size_t i = 0; i < req.sources.size(); ++i) {
    if (i > 0) sources += ", ";
    sources += "(" + debug_of(req.sources[i].first) + ", " + debug_of(req.sources[i].second) + ")";
  }
  sources += "]";
  std::string after = "{";
  bool first = true;
  for (const auto& [name, key] : req.after) {
    if (!first) after += ", ";
    first = false;
    // Keys appear in their tagged text, quoted, in the map's name order.
    after += debug_of(name) + ": " + debug_of(after_key_text(key));
  }
  after += "}";
  return DebugStruct("CompositeAggregation")
      .field("sources", sources)
      .field("size", debug_of(req.size))
      .field("after", after)
      .finish();
}

ReadStatus read_request(JsonValue& body, CompositeAggregation& out) {
  // Everything is read into a local first, so `out` keeps its old content if any step fails.
  CompositeAggregationForDeserialization read;
  KV_TRY(read_body(
      body, "CompositeAggregationForDeserialization",
      {{"sources", Presence::kRequired,
        [&](JsonValue& v) { return read_composite_sources(v, read.sources); }},
       {"size", Presence::kRequired, [&](JsonValue& v) { return read_u32(v, read.size); }},
       {"after", Presence::kDefault,
        [&](JsonValue& v) { return read_after_key(v, read.after); }}}));
  auto converted = CompositeAggregation::from_deserialization(std::move(read));
  if (!converted) return std::unexpected(JsonError::custom(converted.error()));
  out = std::move(*converted);
  return {};
}

}  // namespace wendrix::aggregation
