/*
 * Writes and parses the clock trailer; the writer's field order must match the reader's, since
 * only the marker and length are checked.
 */
#include "kvoril_cluster/internode/clock_trailer.h"

namespace kvoril_cluster::internode {

void put_clock_trailer(Bytes& out, const ClockStamp& clock) {
  out.push_back(kClockTrailerMarker);
  put_u32(out, static_cast<std::uint32_t>(kClockTrailerBody));
  put_stamp(out, clock.hlc);
  put_u64(out, clock.wall_ms);
}

std::optional<ClockStamp> read_clock_trailer(std::span<const std::uint8_t> rest) {
  Cur c(rest);
  auto marker = c.u8();
  if (!marker || *marker != kClockTrailerMarker) return std::nullopt;
  auto len = c.u32();
  // A longer body passes and its extra bytes go unread, but a length beyond the remaining bytes is
  // rejected.
  if (!len || *len < kClockTrailerBody || *len > c.remaining()) return std::nullopt;
  auto stamp = c.stamp();
  auto wall = c.u64();
  if (!stamp || !wall) return std::nullopt;
  return ClockStamp{*stamp, *wall};
}

}  // namespace kvoril_cluster::internode
