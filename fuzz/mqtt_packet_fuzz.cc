// Fuzz harness for the MQTT packet decoder: the first input byte picks the protocol level the
// decoder is given (none, 3.1, 3.1.1, 5.0), the second is the fixed-header byte and the rest is
// the body. A packet that decodes must encode to bytes that decode and encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_mqtt/codec.h"

namespace {

namespace codec = kvoril_mqtt::codec;

std::optional<codec::Packet> decode_wire(std::span<const std::uint8_t> wire,
                                         std::optional<codec::ProtocolVersion> version) {
  std::size_t i = 1;
  while (i < wire.size() && (wire[i] & 0x80)) ++i;
  ++i;
  if (i > wire.size()) return std::nullopt;
  auto packet = codec::decode(wire[0], codec::body_of(wire.subspan(i)), version);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::optional<codec::ProtocolVersion> version;
  if (data[0] % 4 != 0) version = static_cast<codec::ProtocolVersion>(data[0] % 4 - 1);
  auto packet = codec::decode(data[1], codec::body_of({data + 2, size - 2}), version);
  if (!packet) return 0;
  // A CONNECT is laid out by its own level; every later packet by the connection's.
  codec::ProtocolVersion level = version.value_or(codec::ProtocolVersion::V311);
  if (auto* connect = std::get_if<codec::Box<codec::Connect>>(&*packet))
    level = (*connect)->version;
  std::vector<std::uint8_t> once;
  codec::encode(*packet, level, once);
  auto again = decode_wire(once, level);
  if (!again) std::abort();
  std::vector<std::uint8_t> twice;
  codec::encode(*again, level, twice);
  if (twice != once) std::abort();
  return 0;
}
