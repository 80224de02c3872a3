#pragma once
// OwnedValue: the owned tree form of a document value. Objects are ordered lists of pairs, not
// maps: pairs keep the order they were given in, and repeated keys are allowed.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "wendrix/schema/document/value.h"
#include "wendrix/schema/facet.h"

namespace wendrix::schema::document {

struct ObjectEntry;

class OwnedValue {
 public:
  // In tag order.
  enum class Tag : std::uint8_t {
    kNull,
    kStr,
    kPreTokStr,
    kU64,
    kI64,
    kF64,
    kBool,
    kDate,
    kFacet,
    kBytes,
    kArray,
    kObject,
    kIpAddr
  };
  using Array = std::vector<OwnedValue>;
  using Object = std::vector<ObjectEntry>;
  using Storage = std::variant<std::monostate, std::string, PreTokenizedString, std::uint64_t,
                               std::int64_t, double, bool, DateTime, Facet,
                               std::vector<std::uint8_t>, Array, Object, Ipv6Addr>;

  OwnedValue() = default;
  explicit OwnedValue(Storage value) : value_(std::move(value)) {}
  static OwnedValue null() { return OwnedValue(); }
  static OwnedValue str(std::string s) {
    return OwnedValue(Storage(std::in_place_index<1>, std::move(s)));
  }
  static OwnedValue pre_tok_str(PreTokenizedString s) {
    return OwnedValue(Storage(std::in_place_index<2>, std::move(s)));
  }
  static OwnedValue u64(std::uint64_t v) { return OwnedValue(Storage(std::in_place_index<3>, v)); }
  static OwnedValue i64(std::int64_t v) { return OwnedValue(Storage(std::in_place_index<4>, v)); }
  static OwnedValue f64(double v) { return OwnedValue(Storage(std::in_place_index<5>, v)); }
  static OwnedValue boolean(bool v) { return OwnedValue(Storage(std::in_place_index<6>, v)); }
  static OwnedValue date(DateTime v) { return OwnedValue(Storage(std::in_place_index<7>, v)); }
  static OwnedValue facet(Facet v) {
    return OwnedValue(Storage(std::in_place_index<8>, std::move(v)));
  }
  static OwnedValue bytes(std::vector<std::uint8_t> v) {
    return OwnedValue(Storage(std::in_place_index<9>, std::move(v)));
  }
  static OwnedValue array(Array v) {
    return OwnedValue(Storage(std::in_place_index<10>, std::move(v)));
  }
  static OwnedValue object(Object v);
  static OwnedValue ip_addr(Ipv6Addr v) { return OwnedValue(Storage(std::in_place_index<12>, v)); }

  // The conversion of a JSON value: integers up to 2^63-1 become I64 and larger ones U64,
  // other numbers F64; a string that starts with a digit and is a whole RFC 3339 date-time
  // within the DateTime range becomes a Date, every other string a Str; object pairs come out
  // in ascending key order, the last of a repeated key kept.
  static OwnedValue from_json(base::json::Value&& json);

  Tag tag() const { return static_cast<Tag>(value_.index()); }
  const Storage& storage() const { return value_; }
  Storage& storage() { return value_; }

  friend bool operator==(const OwnedValue&, const OwnedValue&);
  // A readable form for test failures and logs: Str("a"), Array([U64(1), Null]), ...
  std::string debug_string() const;

 private:
  Storage value_;
};

struct ObjectEntry {
  std::string key;
  OwnedValue value;
  friend bool operator==(const ObjectEntry&, const ObjectEntry&) = default;
};

inline OwnedValue OwnedValue::object(Object v) {
  return OwnedValue(Storage(std::in_place_index<11>, std::move(v)));
}

using OwnedReferenceValue =
    ReferenceValue<std::span<const OwnedValue>, std::span<const ObjectEntry>>;

// The view of a borrowed OwnedValue; a PreTokStr is copied into the leaf each time.
OwnedReferenceValue as_value(const OwnedValue& value);

}  // namespace wendrix::schema::document
