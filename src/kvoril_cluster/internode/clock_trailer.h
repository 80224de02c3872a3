#pragma once
// The clock trailer every member writes after the last field of each internode request and
// response: the sender's hybrid clock and wall clock when it sent the message. Decoders stop at
// the last field of the kind, so a member that does not read the trailer ignores it.
//
//   marker   1 byte, 0xCE
//   length   u32 little-endian: the bytes that follow, at least 20
//   stamp    12 bytes (wire.h): the sender's clock
//   wall ms  u64 little-endian: the sender's wall clock, milliseconds since the epoch
//
// Bytes of a longer trailer past the wall clock are left for later fields and skipped.

#include <cstdint>
#include <optional>
#include <span>

#include "kvoril_cluster/internode/wire.h"

namespace kvoril_cluster::internode {

inline constexpr std::uint8_t kClockTrailerMarker = 0xCE;
inline constexpr std::size_t kClockTrailerBody = kStampBytes + 8;

struct ClockStamp {
  Hlc hlc;
  std::uint64_t wall_ms = 0;
  bool operator==(const ClockStamp&) const = default;
};

void put_clock_trailer(Bytes& out, const ClockStamp& clock);
// The trailer at the start of `rest` (the bytes after a message's last field); none when they
// hold no well-formed trailer.
std::optional<ClockStamp> read_clock_trailer(std::span<const std::uint8_t> rest);

}  // namespace kvoril_cluster::internode
