#pragma once
// Hybrid logical clock stamps and the clock that issues them.
//
// Stored form of a stamp (12 bytes, big-endian so that byte order is stamp order):
//   physical  u64 BE   wall-clock milliseconds since the Unix epoch
//   logical   u32 BE   counter within one millisecond

#include <array>
#include <bit>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/sync.h"

namespace kvoril_storage::hlc {

inline constexpr std::size_t kHlcBytes = 12;

struct Hlc {
  std::uint64_t physical = 0;
  std::uint32_t logical = 0;

  auto operator<=>(const Hlc&) const = default;

  std::array<std::uint8_t, kHlcBytes> to_bytes() const;
  void encode_to(std::span<std::uint8_t, kHlcBytes> out) const;
  // Inline: every scanned table entry parses one.
  static Hlc from_bytes(std::span<const std::uint8_t, kHlcBytes> in) {
    std::uint64_t p = 0;
    std::uint32_t l = 0;
    std::memcpy(&p, in.data(), 8);
    std::memcpy(&l, in.data() + 8, 4);
    if constexpr (std::endian::native == std::endian::little) {
      p = __builtin_bswap64(p);
      l = __builtin_bswap32(l);
    }
    return Hlc{p, l};
  }
  // The largest stamp, (2^64-1, 2^32-1).
  static constexpr Hlc max() { return Hlc{~std::uint64_t{0}, ~std::uint32_t{0}}; }

  // "Hlc { physical: 5, logical: 1 }"
  std::string debug_string() const;
};

// Milliseconds since the epoch of a time point; 0 for a time before the epoch.
std::uint64_t wall_ms_of(std::chrono::system_clock::time_point t);
// The storage module's wall clock: wall_ms_of(now).
std::uint64_t now_wall_ms();

// A source of wall-clock milliseconds; tests inject their own. It may be called from many threads
// at once.
using WallClock = std::function<std::uint64_t()>;

class HlcClock {
 public:
  // An empty `wall` is the system wall clock.
  explicit HlcClock(WallClock wall = now_wall_ms);
  HlcClock(const HlcClock&) = delete;
  HlcClock& operator=(const HlcClock&) = delete;

  // Issues a stamp larger than every stamp issued or observed before.
  Hlc now();
  // Issues n stamps (n >= 1) larger than every stamp issued or observed before, as n calls of
  // now() within one millisecond would: the first is returned, the others follow it on the
  // logical counter. Nothing is issued when the counter would wrap.
  std::optional<Hlc> now_run(std::uint32_t n);
  // Merges a stamp received from elsewhere and issues one larger than it and than `last`.
  Hlc observe(Hlc remote);
  // The last issued stamp, issuing none.
  Hlc peek();
  // The wall clock this clock stamps with, read without issuing a stamp.
  std::uint64_t wall_ms() const { return wall_(); }
  const WallClock& wall() const { return wall_; }

 private:
  WallClock wall_;
  base::Mutex<Hlc> last_;  // "hlc mutex"
};

}  // namespace kvoril_storage::hlc

template <>
struct std::hash<kvoril_storage::hlc::Hlc> {
  std::size_t operator()(const kvoril_storage::hlc::Hlc& h) const noexcept {
    std::uint64_t x = h.physical * 0x9e3779b97f4a7c15ULL ^ h.logical;
    return static_cast<std::size_t>(x ^ (x >> 29));
  }
};

namespace kvoril_storage {
using hlc::Hlc;
using hlc::HlcClock;
using hlc::now_wall_ms;
}  // namespace kvoril_storage
