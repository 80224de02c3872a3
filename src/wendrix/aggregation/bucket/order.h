#pragma once
// Bucket order: what terms buckets are ordered by and in which direction.

#include <cstdint>
#include <string>
#include <variant>

#include "wendrix/aggregation/request_json.h"

namespace wendrix::aggregation {

enum class Order : std::uint8_t { kAsc, kDesc };
// "Asc" or "Desc".
std::string debug_of(Order order);

// "asc" or "desc", as a name or as the only member of an object with a null value.
base::Result<Order, JsonError> read_order(const JsonValue& v);

struct OrderTarget {
  struct Key {
    bool operator==(const Key&) const = default;
  };
  struct Count {
    bool operator==(const Count&) const = default;
  };
  // The name of a sub-aggregation whose value orders the buckets.
  struct SubAggregation {
    std::string path;
    bool operator==(const SubAggregation&) const = default;
  };
  std::variant<Key, Count, SubAggregation> value;

  // "_key" and "_count" exactly; any other text names a sub-aggregation.
  static OrderTarget from_text(std::string_view text);
  bool operator==(const OrderTarget&) const = default;
};
std::string debug_of(const OrderTarget& target);

struct CustomOrder {
  OrderTarget target;
  Order order = Order::kDesc;
  bool operator==(const CustomOrder&) const = default;
};
std::string debug_of(const CustomOrder& order);

// The read error whose text is the message, ", but got " and the compact JSON of the value
// with object members in ascending byte order of their names.
JsonError custom_order_error(std::string_view message, const JsonValue& value);

// The "order" key of terms: an object with one member (target: direction), or an array
// holding one such object; null gives absent.
ReadStatus read_custom_order(JsonValue& v, std::optional<CustomOrder>& out);

}  // namespace wendrix::aggregation
