/*
 * Converts values to and from two kinds of JSON tree, nlohmann's and base::json's, and renders
 * values as display text. The nlohmann overloads of from_json share one template that moves or
 * copies strings depending on the argument, while the base::json overload walks its own tree under
 * the same integer rule. to_json builds a tree and encode_json streams to a writer, so their two
 * switches have to agree kind by kind. to_string prints arrays and documents through that writer.
 * The tree walks recurse once per nesting level, so stack use grows with the depth of the input.
 */
#include "kvoril_types/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace kvoril_types::json {

// NaN and the infinities are answered first, so plain_float_text is handed finite numbers only.
// NaN prints without its sign, while -0.0 goes on to the helper and keeps it.
std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  return base::plain_float_text(f);
}

}  // namespace kvoril_types::json

namespace kvoril_types::value {

// The switch has no default label, so a compiler with enum warnings on can point out a kind that
// was added but not mapped here.
nlohmann::json Value::to_json() const {
  switch (type()) {
    case ValueType::Null:
      return nullptr;
    case ValueType::Bool:
      return as_bool();
    case ValueType::Int:
      return as_int();
    case ValueType::Timestamp:
      return as_timestamp();
    case ValueType::Float: {
      double f = as_float();
      // nlohmann would keep a NaN as a float node and turn it into null only when dumped.
      // Returning null here makes the tree agree with its text.
      if (!std::isfinite(f)) return nullptr;
      return f;
    }
    case ValueType::Decimal:
      // A string keeps the scale, which a JSON number would lose: mantissa 100 at scale 2 stays
      // 1.00.
      return as_decimal().to_string();
    case ValueType::String:
      return as_string();
    case ValueType::Bytes: {
      // Starting from an explicit array makes empty Bytes come out as [], since a default nlohmann
      // value is null.
      nlohmann::json out = nlohmann::json::array();
      for (uint8_t b : as_bytes()) out.push_back(static_cast<uint64_t>(b));
      return out;
    }
    case ValueType::Uuid:
      return uuid_to_string(as_uuid());
    case ValueType::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& item : as_array()) out.push_back(item.to_json());
      return out;
    }
    case ValueType::Document: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [name, child] : as_document()) out[name] = child.to_json();
      return out;
    }
  }
  return nullptr;
}

namespace {

// J is const nlohmann::json& (texts copied) or nlohmann::json (texts moved out).
template <class J>
Value value_from_json(J&& json) {
  // An lvalue argument deduces J as a reference type and an rvalue deduces the bare type, so this
  // tells whether the tree may be emptied.
  constexpr bool kMove = !std::is_lvalue_reference_v<J>;
  using T = nlohmann::json::value_t;
  switch (json.type()) {
    case T::null:
    // A discarded node is what nlohmann's parser returns for bad text when exceptions are off. It
    // becomes Null, so a caller who must tell the two apart has to check before converting.
    case T::discarded:
      return Value();
    case T::boolean:
      return Value::from_bool(json.template get<bool>());
    case T::number_integer:
      return Value::from_int(json.template get<int64_t>());
    // nlohmann's parser stores integers without a minus sign as unsigned, so a plain 5 arrives
    // here and not in the signed case.
    case T::number_unsigned: {
      uint64_t u = json.template get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return Value::from_int(static_cast<int64_t>(u));
      return Value::from_float(static_cast<double>(u));
    }
    case T::number_float:
      return Value::from_float(json.template get<double>());
    case T::string:
      // The test must be if constexpr: a const tree cannot give out a mutable string reference, so
      // the moving branch would not compile for it.
      if constexpr (kMove) {
        return Value::from_string(std::move(json.template get_ref<std::string&>()));
      } else {
        return Value::from_string(json.template get_ref<const std::string&>());
      }
    // Such nodes come from nlohmann's binary formats or from code, not from JSON text. Only the
    // bytes are copied; a subtype is dropped.
    case T::binary: {
      const auto& bin = json.get_binary();
      return Value::from_bytes(Bytes(bin.begin(), bin.end()));
    }
    case T::array: {
      Array items;
      items.reserve(json.size());
      for (auto& e : json) {
        if constexpr (kMove) {
          // e is a name and thus an lvalue. Without std::move the recursion would deduce a
          // reference type and copy the strings below this level.
          items.push_back(value_from_json(std::move(e)));
        } else {
          items.push_back(value_from_json(std::as_const(e)));
        }
      }
      return Value::from_array(std::move(items));
    }
    case T::object: {
      Document doc;
      doc.reserve(json.size());
      for (auto& [name, member] : json.items()) {
        if constexpr (kMove) {
          // Only the member's value is moved, because the keys of a nlohmann object are const.
          doc.insert(name, value_from_json(std::move(member)));
        } else {
          doc.insert(name, value_from_json(std::as_const(member)));
        }
      }
      return Value::from_document(std::move(doc));
    }
  }
  return Value();
}

}  // namespace

Value Value::from_json(const nlohmann::json& json) { return value_from_json(json); }

Value Value::from_json(nlohmann::json&& json) { return value_from_json(std::move(json)); }

// The accessors are dereferenced unchecked, so each case may ask only for the kind it matched.
Value Value::from_json(const base::json::Value& json) {
  using K = base::json::Value::Kind;
  switch (json.kind()) {
    case K::kNull:
      return Value();
    case K::kBool:
      return from_bool(*json.as_bool());
    case K::kSigned:
      return from_int(*json.as_i64());
    case K::kUnsigned: {
      uint64_t u = *json.as_u64();
      // This limit has to match the one in value_from_json, or the same text would give different
      // kinds through the two parsers.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return from_int(static_cast<int64_t>(u));
      return from_float(static_cast<double>(u));
    }
    case K::kFloat:
      return from_float(*json.as_f64());
    case K::kString:
      return from_string(*json.as_string());
    case K::kArray: {
      Array items;
      items.reserve(json.as_array()->size());
      for (const auto& e : *json.as_array()) items.push_back(from_json(e));
      return from_array(std::move(items));
    }
    case K::kObject: {
      Document doc;
      for (const auto& member : *json.as_object()) doc.insert(member.key, from_json(member.value));
      return from_document(std::move(doc));
    }
  }
  return Value();
}

std::string Value::to_string() const {
  switch (type()) {
    case ValueType::Null:
      return "NULL";
    case ValueType::Bool:
      return as_bool() ? "true" : "false";
    case ValueType::Int:
      return std::to_string(as_int());
    case ValueType::Timestamp:
      return std::to_string(as_timestamp());
    case ValueType::Float:
      return json::float_text(as_float());
    case ValueType::Decimal:
      return as_decimal().to_string();
    case ValueType::String:
      // The text is not reversible: the String NULL and a Null print alike.
      return as_string();
    case ValueType::Bytes: {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "0x";
      out.reserve(2 + 2 * as_bytes().size());
      for (uint8_t b : as_bytes()) {
        // High half first: byte 0x0a gives 0 and then a.
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      return out;
    }
    case ValueType::Uuid:
      return uuid_to_string(as_uuid());
    case ValueType::Array:
    case ValueType::Document:
      // Floats inside follow the writer's rules and not float_text: 1.0 prints as 1 alone but as
      // 1.0 in an array, and a NaN there prints as null.
      return base::json::to_string_compact(*this);
  }
  return {};
}

void encode_json(base::json::Writer& w, const Value& v) {
  switch (v.type()) {
    case ValueType::Null:
      w.null();
      return;
    case ValueType::Bool:
      w.boolean(v.as_bool());
      return;
    case ValueType::Int:
      w.integer(v.as_int());
      return;
    case ValueType::Timestamp:
      w.integer(v.as_timestamp());
      return;
    case ValueType::Float:
      w.number(v.as_float());
      return;  // null when not finite
    case ValueType::Decimal:
      w.string(v.as_decimal().to_string());
      return;
    case ValueType::String:
      w.string(v.as_string());
      return;
    case ValueType::Bytes:
      w.begin_array();
      for (uint8_t b : v.as_bytes()) w.unsigned_integer(b);
      w.end_array();
      return;
    case ValueType::Uuid:
      w.string(uuid_to_string(v.as_uuid()));
      return;
    case ValueType::Array:
      w.begin_array();
      for (const Value& item : v.as_array()) encode_json(w, item);
      w.end_array();
      return;
    case ValueType::Document:
      w.begin_object();
      for (const auto& [name, child] : v.as_document()) {
        // A key has to be followed by exactly one value. The recursive call supplies it, since
        // each case writes one complete value.
        w.key(name);
        encode_json(w, child);
      }
      w.end_object();
      return;
  }
}

std::ostream& operator<<(std::ostream& os, const Value& value) { return os << value.to_string(); }

// The right side is already a nlohmann tree, so this is a plain assignment. Assigning v itself
// would call this hook again without end.
void to_json(nlohmann::json& j, const Value& v) { j = v.to_json(); }

void from_json(const nlohmann::json& j, Value& v) { v = Value::from_json(j); }

}  // namespace kvoril_types::value
