/*
 * Issues stamps from a wall clock and a counter and writes them as bytes. now(), now_run() and
 * observe() each compare the wall time with the one shared last stamp and replace it under the
 * same lock, so concurrent callers take turns.
 */
#include "kvoril_storage/hlc.h"

#include <limits>

namespace kvoril_storage::hlc {

std::array<std::uint8_t, kHlcBytes> Hlc::to_bytes() const {
  std::array<std::uint8_t, kHlcBytes> out;
  encode_to(out);
  return out;
}

void Hlc::encode_to(std::span<std::uint8_t, kHlcBytes> out) const {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(physical >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(logical >> (24 - 8 * i));
}

std::string Hlc::debug_string() const {
  return "Hlc { physical: " + std::to_string(physical) + ", logical: " + std::to_string(logical) +
         " }";
}

std::uint64_t wall_ms_of(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Cast to unsigned, a negative count would turn into a huge time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t now_wall_ms() { return wall_ms_of(std::chrono::system_clock::now()); }

HlcClock::HlcClock(WallClock wall)
    : wall_(wall ? std::move(wall) : WallClock(now_wall_ms)), last_("hlc mutex") {}

Hlc HlcClock::now() {
  auto last = last_.lock();
  std::uint64_t w = wall_();
  if (w > last->physical) {
    *last = Hlc{w, 0};
  } else {
    last->logical += 1;
  }
  return *last;
}

std::optional<Hlc> HlcClock::now_run(std::uint32_t n) {
  auto last = last_.lock();
  const std::uint64_t w = wall_();
  Hlc first = w > last->physical ? Hlc{w, 0} : Hlc{last->physical, last->logical + 1};
  // With the counter at its maximum, the + 1 above wraps to 0, which shows here as a smaller
  // counter in the same millisecond.
  if (first.logical < last->logical && first.physical == last->physical) return std::nullopt;
  // Subtracting from the maximum keeps the check itself from overflowing: with first.logical at
  // max - 1, n = 2 fits and n = 3 is refused.
  if (first.logical > std::numeric_limits<std::uint32_t>::max() - (n - 1)) return std::nullopt;
  *last = Hlc{first.physical, first.logical + (n - 1)};
  return first;
}

Hlc HlcClock::observe(Hlc remote) {
  auto last = last_.lock();
  std::uint64_t w = wall_();
  Hlc m = std::max(*last, remote);
  if (w > m.physical) {
    *last = Hlc{w, 0};
  } else {
    *last = Hlc{m.physical, m.logical + 1};
  }
  return *last;
}

Hlc HlcClock::peek() { return *last_.lock(); }

}  // namespace kvoril_storage::hlc
