/*
 * Gathers the summary that the u64 codecs encode against, and moves it to and from bytes.
 * StatsCollector takes values one at a time, keeping the extremes and the gcd of the distances to
 * the first value; stats() turns these into a ColumnStats. The amplitude is stored in place of the
 * maximum, so deserialize needs the minimum and the gcd before it can rebuild it.
 */
#include "wendrix_columnar/u64_based/column_stats.h"

#include <algorithm>

#include "base/result.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {

using wendrix_common::IoError;
using wendrix_common::IoResult;
using wendrix_common::VInt;

std::size_t ColumnStats::num_bytes() const {
  return wendrix_common::vint_len(min_value) + wendrix_common::vint_len(gcd) +
         wendrix_common::vint_len(amplitude()) + wendrix_common::vint_len(num_rows);
}

IoResult<void> ColumnStats::serialize(wendrix_common::Write& out) const {
  KV_TRY(VInt{min_value}.serialize(out));
  KV_TRY(VInt{gcd}.serialize(out));
  KV_TRY(VInt{amplitude()}.serialize(out));
  KV_TRY(VInt{num_rows}.serialize(out));
  return {};
}

IoResult<ColumnStats> ColumnStats::deserialize(wendrix_common::Bytes& in) {
  ColumnStats stats;
  stats.min_value = KV_TRY(VInt::deserialize(in)).value;
  stats.gcd = KV_TRY(VInt::deserialize(in)).value;
  if (stats.gcd == 0) return std::unexpected(IoError::invalid_data(kGcdZero));
  const std::uint64_t amplitude = KV_TRY(VInt::deserialize(in)).value;
  stats.max_value = stats.min_value + stats.gcd * amplitude;
  stats.num_rows = static_cast<std::uint32_t>(KV_TRY(VInt::deserialize(in)).value);
  return stats;
}

namespace {
std::uint64_t gcd_of(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}
}  // namespace

void StatsCollector::collect(std::uint64_t value) {
  min_ = std::min(min_, value);
  max_ = std::max(max_, value);
  ++num_rows_;
  if (!first_) {
    first_ = value;
    return;
  }
  const std::uint64_t d = value > *first_ ? value - *first_ : *first_ - value;
  if (d == 0) return;
  if (!gcd_) {
    gcd_ = d;
    divider_ = DividerU64(d);
    return;
  }
  if (*gcd_ == 1) return;
  // Multiplying the quotient back tests divisibility. The divider has to change together with the
  // gcd. For 10, 30, 25 the distances are 20 and 15: 15 / 20 * 20 gives 0, not 15, so the gcd
  // drops to 5.
  if (divider_.divide(d) * *gcd_ != d) {
    gcd_ = gcd_of(*gcd_, d);
    divider_ = DividerU64(*gcd_);
  }
}

ColumnStats StatsCollector::stats() const {
  ColumnStats stats;
  stats.gcd = gcd_.value_or(1);
  stats.num_rows = num_rows_;
  // With no rows min_ still holds the largest u64, so the zero defaults are kept.
  if (num_rows_ > 0) {
    stats.min_value = min_;
    stats.max_value = max_;
  }
  return stats;
}

}  // namespace wendrix_columnar
