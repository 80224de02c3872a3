#pragma once
// The composite request: its sources, page size and after key, as read and as converted.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wendrix/aggregation/bucket/order.h"
#include "wendrix/aggregation/key.h"
#include "wendrix/aggregation/request_json.h"

namespace wendrix::aggregation {

// One value of a composite after key, per source. The same variants, in the same order, as a
// composite key element: a result's after key is its last key copied unchanged.
using AfterKey = CompositeIntermediateKey;

// "bool:true", "str:<text>", "f64:<plain shortest>", "i64:-1", "u64:1", "dt:<nanoseconds>",
// "ip:<RFC 5952 text>", "null:". The composite request reads these texts back.
std::string after_key_text(const AfterKey& key);
// One after-key text: a kind, a colon and a text (which may itself hold colons).
base::Result<AfterKey, JsonError> parse_after_key(std::string_view text);
// "after": an object from source name to after-key text.
ReadStatus read_after_key(JsonValue& v, std::map<std::string, AfterKey>& out);

enum class MissingOrder : std::uint8_t { kDefault, kFirst, kLast };
enum class CalendarInterval : std::uint8_t { kYear, kMonth, kWeek };

// The order of one element of two composite keys under a source's order and missing order:
// Null first or last as the missing order says (with "default", first ascending and last
// descending); different kinds rank Bool < Str < numbers < IpAddr < DateTime; numbers compare
// exactly across F64, I64 and U64; descending reverses every comparison of two values. A NaN
// met in a numeric comparison fails with "NaN comparison is not supported".
base::Result<std::strong_ordering, std::string> composite_intermediate_key_ordering(
    const CompositeIntermediateKey& left, const CompositeIntermediateKey& right, Order order,
    MissingOrder missing_order);

// Exact order of an integer against a float, the integer on the left; NaN fails with "NaN
// comparison is not supported". An integer equal to a float's whole part is below a float
// with a positive fraction and above one with a negative fraction.
namespace num_cmp {
base::Result<std::strong_ordering, std::string> cmp_i64_f64(std::int64_t a, double b);
base::Result<std::strong_ordering, std::string> cmp_u64_f64(std::uint64_t a, double b);
}  // namespace num_cmp

struct TermCompositeAggregationSource {
  std::string field;
  bool missing_bucket = false;
  MissingOrder missing_order = MissingOrder::kDefault;
  Order order = Order::kAsc;
  bool operator==(const TermCompositeAggregationSource&) const = default;
};

struct HistogramCompositeAggregationSource {
  std::string field;
  bool missing_bucket = false;
  MissingOrder missing_order = MissingOrder::kDefault;
  Order order = Order::kAsc;
  double interval = 0;
  bool operator==(const HistogramCompositeAggregationSource&) const = default;
};

struct DateHistogramCompositeAggregationSource {
  std::string field;
  bool missing_bucket = false;
  MissingOrder missing_order = MissingOrder::kDefault;
  Order order = Order::kAsc;
  std::optional<std::string> fixed_interval;
  std::optional<CalendarInterval> calendar_interval;
  bool operator==(const DateHistogramCompositeAggregationSource&) const = default;
};

struct CompositeAggregationSource {
  std::variant<TermCompositeAggregationSource, HistogramCompositeAggregationSource,
               DateHistogramCompositeAggregationSource>
      value;
  bool operator==(const CompositeAggregationSource&) const = default;
};
std::string debug_of(const CompositeAggregationSource& source);

using NamedCompositeSources = std::vector<std::pair<std::string, CompositeAggregationSource>>;

// "sources": an array of objects, each mapping source names to sources ({"terms": {...}},
// {"histogram": {...}} or {"date_histogram": {...}}), in the order given.
ReadStatus read_composite_sources(JsonValue& v, std::vector<NamedCompositeSources>& out);

// The composite request as read, before each sources element is checked to hold one entry.
struct CompositeAggregationForDeserialization {
  std::vector<NamedCompositeSources> sources;
  std::uint32_t size = 0;
  std::map<std::string, AfterKey> after;
};

struct CompositeAggregation {
  NamedCompositeSources sources;
  std::uint32_t size = 0;
  std::map<std::string, AfterKey> after;

  // Fails with "An invalid argument was passed: 'each composite source must have exactly one
  // named entry'" unless every sources element holds one entry.
  static base::Result<CompositeAggregation, std::string> from_deserialization(
      CompositeAggregationForDeserialization read);
  bool operator==(const CompositeAggregation&) const = default;
};
std::string debug_of(const CompositeAggregation& req);
ReadStatus read_request(JsonValue& body, CompositeAggregation& out);

}  // namespace wendrix::aggregation
