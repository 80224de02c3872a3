/*
 * Builds OwnedValue trees from parsed JSON, compares them, views them through the generic
 * reference form and prints them. Conversion and printing recurse through arrays and objects,
 * while a view covers one level and leaves the children to be viewed in turn. The switches pair
 * each Tag with the std::get index of the same position in Storage, so the enum and the variant
 * must change together; a mismatched pair throws std::bad_variant_access.
 */
#include "wendrix/schema/document/owned_value.h"

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "wendrix/schema/term.h"

namespace wendrix::schema::document {

namespace json = base::json;

// Compares the tag first, then the content: U64(5) and I64(5) differ, objects with the same pairs
// in another order differ, and an F64 holding NaN is unequal even to itself.
bool operator==(const OwnedValue& a, const OwnedValue& b) { return a.value_ == b.value_; }

// Consumes the JSON tree: object members are sorted in place and their keys moved out, so the
// caller should not read the value afterwards.
OwnedValue OwnedValue::from_json(json::Value&& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      return null();
    case json::Value::Kind::kBool:
      return boolean(*value.as_bool());
    case json::Value::Kind::kUnsigned: {
      const std::uint64_t u = *value.as_u64();
      // The range is tested before the cast, as a larger number would turn negative: 5 becomes
      // I64(5), while 2^63 stays U64.
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return i64(static_cast<std::int64_t>(u));
      return u64(u);
    }
    case json::Value::Kind::kSigned:
      return i64(*value.as_i64());
    case json::Value::Kind::kFloat:
      return f64(*value.as_f64());
    case json::Value::Kind::kString: {
      const std::string& text = *value.as_string();
      // A cheap test that spares ordinary text the date parser. A string such as "12 apples"
      // passes it, fails to parse and ends up as a Str below.
      if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        if (auto parsed = wendrix_common::parse_rfc3339(text)) {
          // An instant outside the DateTime range stays a string.
          if (auto dt = DateTime::from_utc(*parsed)) return date(*dt);
        }
      }
      return str(text);
    }
    case json::Value::Kind::kArray: {
      Array out;
      json::Value::Array& elements = *value.as_array();
      out.reserve(elements.size());
      for (json::Value& element : elements) out.push_back(from_json(std::move(element)));
      return array(std::move(out));
    }
    case json::Value::Kind::kObject: {
      json::Value::Object& members = *value.as_object();
      // A JSON map: one entry per key (the last), ascending by key bytes.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& x, const auto& y) { return x.key < y.key; });
      Object out;
      out.reserve(members.size());
      for (std::size_t i = 0; i < members.size(); ++i) {
        // Skips an entry when the next has the same key: b:1, a:2, a:3 sorts to a:2, a:3, b:1 and
        // yields a:3, b:1. Only entries i and i+1 are compared, and neither has been moved from
        // yet.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        out.push_back(
            ObjectEntry{std::move(members[i].key), from_json(std::move(members[i].value))});
      }
      return object(std::move(out));
    }
  }
  return null();
}

// Strings, arrays and objects are viewed in place, so the result is valid only while the value
// lives and is not changed.
OwnedReferenceValue as_value(const OwnedValue& value) {
  using R = OwnedReferenceValue;
  const auto& s = value.storage();
  // Wraps a leaf as alternative 0 of the reference value; arrays are alternative 1 and objects 2.
  auto leaf = [](ReferenceValueLeaf l) {
    return R{decltype(R::value)(std::in_place_index<0>, std::move(l))};
  };
  switch (value.tag()) {
    case OwnedValue::Tag::kNull:
      return leaf(NullLeaf{});
    case OwnedValue::Tag::kStr:
      return leaf(std::string_view(std::get<1>(s)));
    case OwnedValue::Tag::kPreTokStr:
      // Leaf kinds are numbered apart from tags: a pre-tokenized string is index 2 in Storage but
      // 10 among the leaves.
      return leaf(ReferenceValueLeaf(std::in_place_index<10>, std::get<2>(s)));
    case OwnedValue::Tag::kU64:
      return leaf(std::get<3>(s));
    case OwnedValue::Tag::kI64:
      return leaf(std::get<4>(s));
    case OwnedValue::Tag::kF64:
      return leaf(std::get<5>(s));
    case OwnedValue::Tag::kBool:
      return leaf(std::get<6>(s));
    case OwnedValue::Tag::kDate:
      return leaf(std::get<7>(s));
    case OwnedValue::Tag::kFacet:
      return leaf(FacetLeaf{std::get<8>(s).encoded_str()});
    case OwnedValue::Tag::kBytes:
      return leaf(BytesLeaf{std::get<9>(s)});
    case OwnedValue::Tag::kArray:
      return R{
          decltype(R::value)(std::in_place_index<1>, std::span<const OwnedValue>(std::get<10>(s)))};
    case OwnedValue::Tag::kObject:
      return R{decltype(R::value)(std::in_place_index<2>,
                                  std::span<const ObjectEntry>(std::get<11>(s)))};
    case OwnedValue::Tag::kIpAddr:
      return leaf(std::get<12>(s));
  }
  // A variant left valueless by an exception has an index that matches no Tag; it is viewed as
  // null.
  return leaf(NullLeaf{});
}

std::string OwnedValue::debug_string() const {
  switch (tag()) {
    case Tag::kNull:
      return "Null";
    case Tag::kStr:
      return "Str(" + base::debug_quoted(std::get<1>(value_)) + ")";
    case Tag::kPreTokStr: {
      auto text = tokenizer::pre_tokenized_to_json(std::get<2>(value_));
      // Text that cannot be turned into JSON prints as "?", so a failure message can still be
      // built.
      return "PreTokStr(" + (text ? *text : std::string("?")) + ")";
    }
    case Tag::kU64:
      return "U64(" + std::to_string(std::get<3>(value_)) + ")";
    case Tag::kI64:
      return "I64(" + std::to_string(std::get<4>(value_)) + ")";
    case Tag::kF64:
      return "F64(" + json::float_text(std::get<5>(value_)) + ")";
    case Tag::kBool:
      return std::get<6>(value_) ? "Bool(true)" : "Bool(false)";
    case Tag::kDate:
      return "Date(" + std::get<7>(value_).debug_string() + ")";
    case Tag::kFacet:
      return std::get<8>(value_).debug_string();
    case Tag::kBytes: {
      std::string out = "Bytes([";
      const auto& b = std::get<9>(value_);
      // The separator goes before each item but the first, so an empty list prints as Bytes([]);
      // arrays and objects below do the same.
      for (std::size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
      return out + "])";
    }
    case Tag::kArray: {
      std::string out = "Array([";
      const Array& a = std::get<10>(value_);
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + a[i].debug_string();
      return out + "])";
    }
    case Tag::kObject: {
      std::string out = "Object([";
      const Object& o = std::get<11>(value_);
      for (std::size_t i = 0; i < o.size(); ++i) {
        // Pairs print in stored order with repeats kept, for example Object([("x", Null), ("x",
        // Null)]).
        out += (i ? ", (" : "(") + base::debug_quoted(o[i].key) + ", " + o[i].value.debug_string() +
               ")";
      }
      return out + "])";
    }
    case Tag::kIpAddr:
      return "IpAddr(" + ipv6_to_string(std::get<12>(value_)) + ")";
  }
  return "?";
}

}  // namespace wendrix::schema::document
