#pragma once
// MQTT control packets of protocol levels 3.1, 3.1.1 and 5.0.
//
//   fixed header  type << 4 | flags (1 byte) | remaining length (variable integer, 1-4 bytes)
//   body          the type's fields; under 5.0 a property block where the type has one
//
// Flags are 0010 for PUBREL, SUBSCRIBE and UNSUBSCRIBE, DUP|QoS|RETAIN for PUBLISH and 0000 for
// every other type. `decode` takes the header byte and the body (the framing is the transport's);
// `encode` writes the whole packet. Publish and will payloads are views of the decoded body.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvoril_mqtt/props.h"
#include "kvoril_mqtt/wire.h"
#include "kvoril_storage/bytes.h"

namespace kvoril_mqtt::codec {

using kvoril_storage::SharedBuffer;
using kvoril_storage::SharedBytes;

enum class ProtocolVersion : std::uint8_t { V31 = 0, V311 = 1, V5 = 2 };

struct Will {
  std::string topic;
  Props props;
  SharedBytes payload;
  bool retain = false;
  std::uint8_t qos = 0;
  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string client_id;
  Props props;
  std::optional<Will> will;
  std::optional<std::string> username;
  std::optional<std::vector<std::uint8_t>> password;
  std::uint16_t keep_alive = 0;
  bool clean_start = false;
  ProtocolVersion version = ProtocolVersion::V311;
  bool operator==(const Connect&) const = default;
};

// A heap-held value with value semantics; keeps the large CONNECT out of every Packet's size.
template <class T>
class Box {
 public:
  Box() : p_(std::make_unique<T>()) {}
  Box(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    *p_ = *o.p_;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  bool operator==(const Box& o) const { return *p_ == *o.p_; }

 private:
  std::unique_ptr<T> p_;
};

struct Connack {
  bool session_present = false;
  std::uint8_t code = 0;
  Props props;
  bool operator==(const Connack&) const = default;
};

struct Publish {
  std::string topic;
  Props props;
  SharedBytes payload;
  std::optional<std::uint16_t> packet_id;
  bool dup = false;
  bool retain = false;
  std::uint8_t qos = 0;
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share their fields; the type number tells them apart.
template <int Type>
struct Ack {
  std::uint16_t packet_id = 0;
  std::uint8_t reason = 0;
  Props props;
  bool operator==(const Ack&) const = default;
};
using Puback = Ack<4>;
using Pubrec = Ack<5>;
using Pubrel = Ack<6>;
using Pubcomp = Ack<7>;

struct SubOpts {
  std::uint8_t qos = 0;
  bool no_local = false;
  bool rap = false;
  std::uint8_t rh = 0;
  bool operator==(const SubOpts&) const = default;
};

struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::pair<std::string, SubOpts>> filters;
  Props props;
  bool operator==(const Subscribe&) const = default;
};

template <int Type>
struct CodesAck {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> codes;
  Props props;
  bool operator==(const CodesAck&) const = default;
};
using Suback = CodesAck<9>;
using Unsuback = CodesAck<11>;

struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string> filters;
  Props props;
  bool operator==(const Unsubscribe&) const = default;
};

template <int Type>
struct Empty {
  bool operator==(const Empty&) const = default;
};
using Pingreq = Empty<12>;
using Pingresp = Empty<13>;

template <int Type>
struct ReasonOnly {
  std::uint8_t reason = 0;
  Props props;
  bool operator==(const ReasonOnly&) const = default;
};
using Disconnect = ReasonOnly<14>;
using Auth = ReasonOnly<15>;

// One alternative per packet type, in type-number order: index() + 1 is the type.
using Packet =
    std::variant<Box<Connect>, Connack, Publish, Puback, Pubrec, Pubrel, Pubcomp, Subscribe, Suback,
                 Unsubscribe, Unsuback, Pingreq, Pingresp, Disconnect, Auth>;

inline int packet_type(const Packet& p) { return static_cast<int>(p.index()) + 1; }

// A shared body holding a copy of `bytes`.
SharedBuffer body_of(std::span<const std::uint8_t> bytes);

// `version` is absent until the connection's CONNECT has been decoded; absent, V31 and V311 all
// decode by the 3.1.x rules.
DecodeResult<Packet> decode(std::uint8_t header, SharedBuffer body,
                            std::optional<ProtocolVersion> version);

// Clears `out` and writes the whole packet laid out for `version` (a CONNECT by its own).
void encode(const Packet& packet, ProtocolVersion version, std::vector<std::uint8_t>& out);

}  // namespace kvoril_mqtt::codec
