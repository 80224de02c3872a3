#pragma once
// Retained messages in memory, and the properties JSON that the broker's stored rows and
// forwarded publishes carry.
//
// Properties JSON: a compact object with exactly these keys in this order, each null when
// absent: "content_type", "correlation_data_b64" (base64), "message_expiry", "payload_format",
// "response_topic", and "user_properties" ([[name, value], ...], [] when none). Empty properties
// are the empty text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/sync.h"
#include "kvoril_mqtt/props.h"
#include "kvoril_storage/bytes.h"

namespace kvoril_server::mqtt {

std::string props_json(const kvoril_mqtt::Props& props);
// Never fails: what cannot be read is left out.
kvoril_mqtt::Props props_from_json(std::string_view text);

struct Retained {
  kvoril_mqtt::Props props;
  kvoril_storage::SharedBytes payload;
  std::int64_t stored_at = 0;
  std::int64_t expires_at = 0;  // 0: never
  std::uint8_t qos = 0;
};

class RetainedStore {
 public:
  // Replaces a retained topic; adds a new one only below `max_retained`. False when refused
  // (the caller counts it). Without `mark_dirty` the caller writes the row itself: the topic's
  // pending change is taken out instead of replaced.
  bool set(const std::string& topic, const Retained& message, std::uint64_t max_retained,
           bool mark_dirty = true);
  void set_cache_only(const std::string& topic, Retained message);
  // False when the topic was not retained here.
  bool remove(const std::string& topic, bool mark_dirty = true);

  using Cache = std::map<std::string, Retained>;
  using Dirty = std::map<std::string, std::optional<Retained>>;
  base::RwLock<Cache> cache{"retained lock"};
  base::Mutex<Dirty> dirty{"retained dirty lock"};
  // Held across a write of retained rows, by the flusher and by a publish that writes its own:
  // what the flusher took from `dirty` is never written over a newer row.
  base::Mutex<std::monostate> writing{"retained write lock"};
};

}  // namespace kvoril_server::mqtt
