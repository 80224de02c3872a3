/*
 * Turns message properties into JSON text and back, and keeps retained messages in a cache beside
 * the changes still to be written. set() and remove() take the cache lock first and the `dirty`
 * lock inside it; the opposite order elsewhere could deadlock. In `dirty`, a message stands for a
 * row to write and nullopt for a row to delete, and a later change of a topic replaces the earlier
 * one.
 */
#include "kvoril_server/mqtt/retained.h"

#include "base/json.h"
#include "kvoril_mqtt/base64.h"

namespace kvoril_server::mqtt {

namespace json = base::json;

std::string props_json(const kvoril_mqtt::Props& props) {
  if (props.is_empty()) return "";
  json::Value v = json::Value::object();
  auto opt_text = [](const std::optional<std::string>& s) {
    return s ? json::Value(*s) : json::Value();
  };
  v.add_member("content_type", opt_text(props.content_type));
  // JSON text cannot hold arbitrary bytes, so they are written as base64: the bytes 1, 2, 3 become
  // "AQID".
  v.add_member("correlation_data_b64", props.correlation_data
                                           ? json::Value(kvoril_mqtt::b64(*props.correlation_data))
                                           : json::Value());
  v.add_member("message_expiry",
               props.message_expiry ? json::Value(*props.message_expiry) : json::Value());
  v.add_member("payload_format",
               props.payload_format ? json::Value(*props.payload_format) : json::Value());
  v.add_member("response_topic", opt_text(props.response_topic));
  // Pairs in an array rather than members of an object, so that repeated names and their order
  // survive.
  json::Value users = json::Value::array();
  for (const auto& [name, value] : props.user_properties) {
    json::Value pair = json::Value::array();
    pair.push_back(json::Value(name));
    pair.push_back(json::Value(value));
    users.push_back(std::move(pair));
  }
  v.add_member("user_properties", std::move(users));
  return json::to_string_compact(v);
}

kvoril_mqtt::Props props_from_json(std::string_view text) {
  kvoril_mqtt::Props props;
  if (text.empty()) return props;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return props;
  const json::Value& v = *parsed;
  if (const auto* s = v.find("content_type"); s && s->as_string()) {
    props.content_type = *s->as_string();
  }
  if (const auto* s = v.find("correlation_data_b64"); s && s->as_string()) {
    if (auto bytes = kvoril_mqtt::unb64(*s->as_string())) props.correlation_data = *bytes;
  }
  // Non-negative integers only; the property keeps the low bits of a larger value.
  if (const auto* n = v.find("message_expiry"); n) {
    if (auto x = n->as_u64()) props.message_expiry = static_cast<std::uint32_t>(*x);
  }
  if (const auto* n = v.find("payload_format"); n) {
    if (auto x = n->as_u64()) props.payload_format = static_cast<std::uint8_t>(*x);
  }
  if (const auto* s = v.find("response_topic"); s && s->as_string()) {
    props.response_topic = *s->as_string();
  }
  if (const auto* a = v.find("user_properties"); a && a->as_array()) {
    for (const json::Value& pair : *a->as_array()) {
      const auto* items = pair.as_array();
      // A malformed pair is skipped alone, and items after the second are ignored.
      if (items == nullptr || items->size() < 2) continue;
      const auto* name = (*items)[0].as_string();
      const auto* value = (*items)[1].as_string();
      if (name && value) props.user_properties.emplace_back(*name, *value);
    }
  }
  return props;
}

bool RetainedStore::set(const std::string& topic, const Retained& message,
                        std::uint64_t max_retained, bool mark_dirty) {
  // The pending change is made under the cache lock, so the cache and the pending list agree on
  // which of two changes of a topic came last.
  auto c = cache.write();
  auto it = c->find(topic);
  // Replacing does not count against the limit: with 2 topics cached and a limit of 2, an update
  // passes, while a third topic is refused before `dirty` is touched.
  if (it != c->end()) {
    it->second = message;
  } else if (c->size() < max_retained) {
    c->emplace(topic, message);
  } else {
    return false;
  }
  if (mark_dirty) {
    dirty.lock()->insert_or_assign(topic, message);
  } else {
    // An older pending change left here could later be written over the caller's row.
    dirty.lock()->erase(topic);
  }
  return true;
}

void RetainedStore::set_cache_only(const std::string& topic, Retained message) {
  // Skips the limit and leaves a pending change of the topic as it is.
  cache.write()->insert_or_assign(topic, std::move(message));
}

bool RetainedStore::remove(const std::string& topic, bool mark_dirty) {
  auto c = cache.write();
  // A topic that was never cached here has no row of this node's to delete.
  if (c->erase(topic) == 0) return false;
  if (mark_dirty) {
    // The empty optional replaces a pending write of the topic, so that only the deletion remains
    // to be done.
    dirty.lock()->insert_or_assign(topic, std::nullopt);
  } else {
    dirty.lock()->erase(topic);
  }
  return true;
}

}  // namespace kvoril_server::mqtt
