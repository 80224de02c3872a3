/*
 * Fits a line to a run of values and stores it as two VInts. train takes the slope from the two
 * end points, then evaluates that slope with a zero intercept at the other rows to find how low
 * the intercept must go. Differences wrap modulo 2^64.
 */
#include "wendrix_columnar/u64_based/line.h"

#include "base/result.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {

using wendrix_common::IoResult;
using wendrix_common::VInt;

Line Line::train(std::span<const std::uint64_t> values) {
  const std::uint32_t n = static_cast<std::uint32_t>(values.size());
  if (n <= 1) return Line{};
  const std::uint64_t first = values.front();
  const std::uint64_t last = values[n - 1];
  const std::uint64_t delta = last - first;
  std::uint64_t slope = 0;
  constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
  if (delta <= (std::uint64_t{1} << 63)) {
    // The bound keeps the shift within 64 bits; a wider step leaves the slope at 0.
    if (delta < kTwo32) slope = (delta << 32) / (n - 1);
  } else {
    const std::uint64_t m = first - last;
    // The complement, not the negation: rounds the decrease up so residuals stay non-negative.
    if (m < kTwo32) slope = ~((m << 32) / (n - 1));
  }
  Line line{slope, 0};
  // The lowest candidate in the circular order starting 2^32 - 1 below the first value.
  const std::uint64_t ref = first - (kTwo32 - 1);
  std::uint64_t best = first;
  std::uint64_t best_distance = first - ref;
  for (std::uint32_t i = 1; i < n; ++i) {
    const std::uint64_t candidate = values[i] - line.eval(i);
    // Distance from ref orders candidates across zero: with first = 5, a candidate of -2 is a huge
    // u64, yet it lies 7 nearer to ref and wins.
    const std::uint64_t distance = candidate - ref;
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  line.intercept = best;
  return line;
}

std::size_t Line::num_bytes() const {
  return wendrix_common::vint_len(slope) + wendrix_common::vint_len(intercept);
}

IoResult<void> Line::serialize(wendrix_common::Write& out) const {
  KV_TRY(VInt{slope}.serialize(out));
  KV_TRY(VInt{intercept}.serialize(out));
  return {};
}

IoResult<Line> Line::deserialize(wendrix_common::Bytes& in) {
  Line line;
  line.slope = KV_TRY(VInt::deserialize(in)).value;
  line.intercept = KV_TRY(VInt::deserialize(in)).value;
  return line;
}

}  // namespace wendrix_columnar
