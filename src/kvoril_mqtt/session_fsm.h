#pragma once
// The packet-identifier state of one session: the outbound in-flight window and the inbound
// QoS 2 identifiers awaiting PUBREL.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kvoril_mqtt::session_fsm {

inline constexpr std::uint8_t kAwaitPuback = 0;   // QoS 1 PUBLISH sent
inline constexpr std::uint8_t kAwaitPubrec = 1;   // QoS 2 PUBLISH sent
inline constexpr std::uint8_t kAwaitPubcomp = 2;  // PUBREL sent
inline constexpr std::size_t kMaxPacketIds = 65535;

struct OutboundWindow {
  std::map<std::uint16_t, std::uint8_t> inflight;
  std::uint16_t last_id = 0;

  // The next identifier after `last_id` that is not in flight (65535 is followed by 1, 0 is
  // never used), entered in `state`; none while all 65535 are in flight.
  std::optional<std::uint16_t> allocate(std::uint8_t state) {
    if (inflight.size() >= kMaxPacketIds) return std::nullopt;
    std::uint16_t id = last_id;
    do {
      id = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
    } while (inflight.contains(id));
    last_id = id;
    inflight[id] = state;
    return id;
  }
};

// Inbound QoS 2 identifiers received and not yet released, in ascending order.
struct InboundQos2 {
  std::set<std::uint16_t> ids;

  // True when the identifier was there already: a repeated PUBLISH.
  bool insert(std::uint16_t id) { return !ids.insert(id).second; }
  // True when the identifier was there.
  bool on_pubrel(std::uint16_t id) { return ids.erase(id) > 0; }
  std::vector<std::uint16_t> list() const { return {ids.begin(), ids.end()}; }
};

}  // namespace kvoril_mqtt::session_fsm
