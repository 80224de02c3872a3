/*
 * Turns the JSON value of a bucket order into a CustomOrder and renders the order types as debug
 * text. read_custom_order picks a branch by JSON type and checks that just one member is present.
 * It then passes the object to read_order_member, which reads the direction from the member's
 * value and the target from its name. Failures come back as a JsonError, and the shape errors
 * built here quote the value at fault.
 */
#include "wendrix/aggregation/bucket/order.h"

#include <array>

namespace wendrix::aggregation {
namespace {

// Positions carry meaning: read_order turns index 0 into kAsc and anything else into kDesc, so
// swapping the names would reverse the directions.
constexpr std::array<std::string_view, 2> kOrderNames = {"asc", "desc"};

}  // namespace

std::string debug_of(Order order) { return order == Order::kAsc ? "Asc" : "Desc"; }

base::Result<Order, JsonError> read_order(const JsonValue& v) {
  const std::size_t index = KV_TRY(read_unit_enum(v, kOrderNames));
  return index == 0 ? Order::kAsc : Order::kDesc;
}

OrderTarget OrderTarget::from_text(std::string_view text) {
  if (text == "_key") return {Key{}};
  if (text == "_count") return {Count{}};
  // No text is refused here: a misspelt "_cuont" becomes a sub-aggregation path.
  return {SubAggregation{std::string(text)}};
}

std::string debug_of(const OrderTarget& target) {
  if (std::holds_alternative<OrderTarget::Key>(target.value)) return "Key";
  if (std::holds_alternative<OrderTarget::Count>(target.value)) return "Count";
  return "SubAggregation(" + debug_of(std::get<OrderTarget::SubAggregation>(target.value).path) +
         ")";
}

std::string debug_of(const CustomOrder& order) {
  return DebugStruct("CustomOrder")
      .field("target", debug_of(order.target))
      .field("order", debug_of(order.order))
      .finish();
}

JsonError custom_order_error(std::string_view message, const JsonValue& value) {
  // sort_keys works in place, so a copy is sorted and the caller's value keeps its member order.
  JsonValue sorted = value;
  sorted.sort_keys();
  return JsonError::custom(std::string(message) + ", but got " +
                           base::json::to_string_compact(sorted));
}

namespace {

base::Result<CustomOrder, JsonError> read_order_member(const JsonValue& object) {
  // The object must already be known to have one member, as neither the type nor the size is
  // tested here; both callers do that first.
  const JsonValue::Member& member = object.as_object()->front();
  const Order order = KV_TRY(read_order(member.value));
  return CustomOrder{OrderTarget::from_text(member.key), order};
}

}  // namespace

ReadStatus read_custom_order(JsonValue& v, std::optional<CustomOrder>& out) {
  constexpr std::string_view kExactlyOne = "expected exactly one key-value pair in the order map";
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (const JsonValue::Object* object = v.as_object()) {
    if (object->size() != 1) return std::unexpected(custom_order_error(kExactlyOne, v));
    out = KV_TRY(read_order_member(v));
    return {};
  }
  if (const JsonValue::Array* array = v.as_array()) {
    if (array->empty()) {
      return std::unexpected(custom_order_error("unexpected empty array in order", v));
    }
    if (array->size() > 1) {
      return std::unexpected(custom_order_error("only one sort order supported currently", v));
    }
    const JsonValue& element = array->front();
    const JsonValue::Object* object = element.as_object();
    if (!object)
      return std::unexpected(custom_order_error("expected object as sort order", element));
    // The error quotes the element without its array, so [{}] ends in "but got {}".
    if (object->size() != 1) return std::unexpected(custom_order_error(kExactlyOne, element));
    out = KV_TRY(read_order_member(element));
    return {};
  }
  return std::unexpected(custom_order_error("unexpected type, expected an object or array", v));
}

}  // namespace wendrix::aggregation
