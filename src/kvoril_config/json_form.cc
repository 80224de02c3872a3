// The JSON form: twelve section objects with every key. nlohmann's objects keep their members in
// byte order of the names, which is the order the form is defined in.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/json.h"
#include "kvoril_config/config.h"
#include "kvoril_config/fields.h"
#include "kvoril_config/reader.h"

namespace kvoril_config {
namespace {

using nlohmann::json;
using read::Item;

// Taken from the shared JSON layer, so a tree built in memory is held to the same nesting limit as
// that layer's own.
constexpr int kMaxDepth = base::json::kRecursionLimit;

// Picks the JSON kind from the member's C++ type at compile time. Integers of every width stay
// integers, so the form has no fractions. The last branch takes whatever is left, meaning the
// enumerations, and a type without a to_word overload fails to compile there.
template <class T>
json to_json(const T& value) {
  if constexpr (std::is_same_v<T, bool> || std::is_integral_v<T>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // nlohmann's dump() throws on text that is not valid UTF-8, so strings pass through utf8_lossy
    // before they enter the form.
    return read::utf8_lossy(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    json list = json::array();
    for (const auto& text : value) list.push_back(read::utf8_lossy(text));
    return list;
  } else if constexpr (std::is_same_v<T, std::vector<MqttSink>>) {
    json list = json::array();
    const auto rec = fields::sink_record();
    for (const auto& sink : value) {
      json entry = json::object();
      for (const auto& f : rec.keys()) {
        // The pointer type held in f.member decides which to_json is instantiated, so a sink's
        // bool, text and list members need no code of their own here.
        std::visit([&](auto member) { entry[std::string(f.name)] = to_json(sink.*member); },
                   f.member);
      }
      list.push_back(std::move(entry));
    }
    return list;
  } else {
    return std::string(to_word(value));
  }
}

// Turns a parsed tree into the reader's own Item tree, depth first. The sole cause of nullopt is
// nesting past kMaxDepth, and it travels up through every caller, dropping what was built so far.
// The root counts as depth 0 and scalars count too: in {"a":{"b":1}} the 1 is at depth 2.
std::optional<Item> to_item(const json& value, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  Item item;
  switch (value.type()) {
    case json::value_t::object:
      item.kind = Item::Kind::Table;
      // nlohmann objects hold a name once and sorted, so a key repeated in the source text is
      // already gone by this point.
      for (const auto& [key, member] : value.items()) {
        auto child = to_item(member, depth + 1);
        if (!child) return std::nullopt;
        item.entries.emplace_back(key, std::move(*child));
      }
      break;
    case json::value_t::array:
      item.kind = Item::Kind::Array;
      for (const auto& element : value) {
        auto child = to_item(element, depth + 1);
        if (!child) return std::nullopt;
        item.elements.push_back(std::move(*child));
      }
      break;
    case json::value_t::string:
      item.kind = Item::Kind::String;
      item.text = value.get_ref<const std::string&>();
      break;
    case json::value_t::boolean:
      item.kind = Item::Kind::Bool;
      item.boolean = value.get<bool>();
      break;
    case json::value_t::number_integer:
      item.kind = Item::Kind::Int;
      item.integer = value.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned: {
      item.kind = Item::Kind::Int;
      auto u = value.get<std::uint64_t>();
      // Numbers that fit a signed 64-bit integer go to `integer` whatever their source kind, so
      // the reader meets each value in one representation. 9223372036854775807 is the last to do
      // so; 9223372036854775808 sets is_big_unsigned and is stored in big_unsigned.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        item.integer = static_cast<std::int64_t>(u);
      } else {
        item.is_big_unsigned = true;
        item.big_unsigned = u;
      }
      break;
    }
    case json::value_t::number_float:
      item.kind = Item::Kind::Float;
      item.number = value.get<double>();
      break;
    // Besides null this catches nlohmann's binary and discarded values, which thus read as null.
    default:
      item.kind = Item::Kind::Null;
      break;
  }
  return item;
}

// The shared layer's values keep members in input order, duplicates included, so a section or
// key given twice reaches the readers and is refused there.
std::optional<Item> to_item(const base::json::Value& value, int depth) {
  using VKind = base::json::Value::Kind;
  if (depth > kMaxDepth) return std::nullopt;
  Item item;
  // No default branch, so a kind added to the shared layer can draw a compiler warning instead of
  // quietly becoming null.
  switch (value.kind()) {
    case VKind::kObject:
      item.kind = Item::Kind::Table;
      // The accessors are dereferenced without a check because the switch has just established the
      // kind; each case has to keep using the accessor that matches it.
      for (const auto& member : *value.as_object()) {
        auto child = to_item(member.value, depth + 1);
        if (!child) return std::nullopt;
        item.entries.emplace_back(member.key, std::move(*child));
      }
      break;
    case VKind::kArray:
      item.kind = Item::Kind::Array;
      for (const auto& element : *value.as_array()) {
        auto child = to_item(element, depth + 1);
        if (!child) return std::nullopt;
        item.elements.push_back(std::move(*child));
      }
      break;
    case VKind::kString:
      item.kind = Item::Kind::String;
      item.text = *value.as_string();
      break;
    case VKind::kBool:
      item.kind = Item::Kind::Bool;
      item.boolean = *value.as_bool();
      break;
    case VKind::kSigned:
      item.kind = Item::Kind::Int;
      item.integer = *value.as_i64();
      break;
    case VKind::kUnsigned: {
      item.kind = Item::Kind::Int;
      auto u = *value.as_u64();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        item.integer = static_cast<std::int64_t>(u);
      } else {
        item.is_big_unsigned = true;
        item.big_unsigned = u;
      }
      break;
    }
    case VKind::kFloat:
      item.kind = Item::Kind::Float;
      item.number = *value.as_f64();
      break;
    case VKind::kNull:
      item.kind = Item::Kind::Null;
      break;
  }
  return item;
}

// Common path of both public readers; overload resolution on V picks the to_item to use. Apart
// from the depth error, which is worded here, failures come from read_config, and just their
// message text is handed on.
template <class V>
std::expected<Config, std::string> read_json(const V& value) {
  auto item = to_item(value, 0);
  if (!item) return std::unexpected(std::string("recursion limit exceeded"));
  read::ReadOptions options{read::Flavor::Json, nullptr};
  auto config = read::read_config(*item, options);
  if (!config) return std::unexpected(std::move(config).error().message);
  return std::move(*config);
}

}  // namespace

// Builds the complete form with the secrets in clear text. with_key_set relies on that, since it
// reads the form back into a Config; output meant for people goes through to_redacted_json
// instead.
nlohmann::json Config::to_json_value() const {
  json root = json::object();
  fields::for_each_section([&](const auto& section) {
    const auto& record = this->*section.member;
    json object = json::object();
    for (const auto& f : section.record.keys()) {
      std::visit([&](auto member) { object[std::string(f.name)] = to_json(record.*member); },
                 f.member);
    }
    // Sections arrive in declaration order, but the object sorts them, so agent comes out first
    // and server ninth.
    root[std::string(section.name)] = std::move(object);
  });
  return root;
}

std::expected<Config, std::string> Config::from_json_value(const nlohmann::json& value) {
  return read_json(value);
}

std::expected<Config, std::string> Config::from_json(const base::json::Value& value) {
  return read_json(value);
}

// Starts from the redacted form, so neither layout of the text can carry a secret that kSecretKeys
// names.
std::string Config::to_redacted_json_text(bool pretty) const {
  base::json::Writer writer(pretty ? base::json::Writer::Style::kPretty
                                   : base::json::Writer::Style::kCompact);
  writer.value(to_redacted_json());
  return writer.take();
}

// Masks the finished form by key name. An empty secret stays empty, which lets a reader tell "not
// set" from "set but hidden". An entry of kSecretKeys that matches no text member is passed over
// silently, so its spelling has to agree with the key tables.
nlohmann::json Config::to_redacted_json() const {
  json form = to_json_value();
  for (std::string_view key : kSecretKeys) {
    // The position is used unchecked, because every entry of kSecretKeys contains a dot.
    auto dot = key.find('.');
    auto section = form.find(std::string(key.substr(0, dot)));
    if (section == form.end() || !section->is_object()) continue;
    auto member = section->find(std::string(key.substr(dot + 1)));
    if (member == section->end() || !member->is_string()) continue;
    if (!member->get_ref<const std::string&>().empty()) *member = std::string(kMask);
  }
  return form;
}

// Splits at the first dot and matches both halves exactly, case included. "mqtt.sink.0" looks for
// a key called "sink.0" in mqtt and finds none, so list elements cannot be addressed. Each call
// builds the whole redacted form, and the result is a copy because that form ends with the call.
std::optional<nlohmann::json> Config::get_key_redacted(std::string_view key) const {
  auto dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  json form = to_redacted_json();
  auto section = form.find(std::string(key.substr(0, dot)));
  if (section == form.end() || !section->is_object()) return std::nullopt;
  auto member = section->find(std::string(key.substr(dot + 1)));
  if (member == section->end()) return std::nullopt;
  return *member;
}

// Same masking on the typed struct instead of the form. The five members must stay in step with
// kSecretKeys, as reading back the redacted text is expected to equal this object.
Config Config::redacted() const {
  Config copy = *this;
  // The pointers aim into `copy`, so *this keeps its real secrets.
  for (std::string* secret : {&copy.auth.superuser_password, &copy.auth.internode_token,
                              &copy.auth.internode_witness_token, &copy.witness.password, &copy.inference.api_key}) {
    if (!secret->empty()) *secret = std::string(kMask);
  }
  return copy;
}

}  // namespace kvoril_config
