/*
 * Maps u128 values to dense 32-bit codes by keeping a sorted list of covered ranges and leaving
 * the blanks between them out of the numbering. get_compact_space picks the blanks worth cutting
 * and hands them to CompactSpaceBuilder, whose finish turns them into ranges and assigns the code
 * starts. Lookups in both directions are binary searches, so they depend on ascending, disjoint
 * ranges, which finish and deserialize both enforce. Serialization stores distances between range
 * edges, and deserialize rebuilds the code starts from the lengths.
 */
#include "wendrix_columnar/u128_based/compact_space.h"

#include <algorithm>
#include <queue>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix_common/vint.h"

namespace wendrix_columnar {

using wendrix_common::IoError;
using wendrix_common::IoResult;
using wendrix_common::VInt;
using wendrix_common::VIntU128;

namespace {
constexpr u128 kU128Max = ~u128{0};
}

unsigned num_bits_u128(u128 v) {
  const std::uint64_t hi = static_cast<std::uint64_t>(v >> 64);
  if (hi != 0) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(static_cast<std::uint64_t>(v));
}

std::expected<std::uint32_t, std::size_t> CompactSpace::u128_to_compact(u128 value) const {
  if (ranges_.empty()) return std::unexpected(std::size_t{0});
  // The last range whose start is <= value.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                             [](u128 v, const CoveredRange& r) { return v < r.start; });
  if (it == ranges_.begin()) return std::unexpected(std::size_t{0});
  const std::size_t i = static_cast<std::size_t>(it - ranges_.begin()) - 1;
  const CoveredRange& r = ranges_[i];
  // With ranges 10..=12 and 100..=101, value 50 finds range 0, lies past its end and yields blank
  // 1; value 101 finds range 1 and yields 4 + 1 = 5.
  if (value > r.end) return std::unexpected(i + 1);
  return r.compact_start + static_cast<std::uint32_t>(value - r.start);
}

u128 CompactSpace::compact_to_u128(std::uint32_t code) const {
  if (ranges_.empty()) return 0;
  auto it =
      std::upper_bound(ranges_.begin(), ranges_.end(), code,
                       [](std::uint32_t c, const CoveredRange& r) { return c < r.compact_start; });
  if (it == ranges_.begin()) return ranges_.front().start;
  const CoveredRange& r = *(it - 1);
  // The code is not compared with last_code here; CompactSpaceDecompressor::open does that for
  // stored codes.
  return r.start + (code - r.compact_start);
}

std::uint32_t CompactSpace::last_code() const {
  if (ranges_.empty()) return 0;
  const CoveredRange& r = ranges_.back();
  return r.compact_start + static_cast<std::uint32_t>(r.end - r.start);
}

std::size_t CompactSpace::num_bytes() const {
  std::size_t n = wendrix_common::vint_len(ranges_.size());
  u128 previous_end = 0;
  for (const CoveredRange& r : ranges_) {
    n += VIntU128{r.start - previous_end}.num_bytes() + VIntU128{r.end - r.start}.num_bytes();
    previous_end = r.end;
  }
  return n;
}

IoResult<void> CompactSpace::serialize(wendrix_common::Write& out) const {
  KV_TRY(VInt{ranges_.size()}.serialize(out));
  u128 previous_end = 0;
  for (const CoveredRange& r : ranges_) {
    KV_TRY(VIntU128{r.start - previous_end}.serialize(out));
    KV_TRY(VIntU128{r.end - r.start}.serialize(out));
    previous_end = r.end;
  }
  return {};
}

IoResult<CompactSpace> CompactSpace::deserialize(wendrix_common::Bytes& in) {
  const std::uint64_t count = KV_TRY(VInt::deserialize(in)).value;
  // Two bytes at least per range: a count the input cannot hold is refused before reserving.
  if (count > in.size() / 2) {
    return std::unexpected(IoError::invalid_data("Compact space of " + std::to_string(count) +
                                                 " ranges does not fit its bytes"));
  }
  std::vector<CoveredRange> ranges;
  ranges.reserve(count);
  u128 previous_end = 0;
  std::uint32_t compact_start = 1;
  for (std::uint64_t i = 0; i < count; ++i) {
    const u128 delta = KV_TRY(VIntU128::deserialize(in)).value;
    const u128 length = KV_TRY(VIntU128::deserialize(in)).value;
    const u128 start = previous_end + delta;
    const u128 end = start + length;
    // Unsigned sums wrap, so a result smaller than its operand means overflow. A delta of 0 is
    // accepted only for the first range, which may start at 0; later it would reuse the previous
    // range's end.
    if (start < previous_end || end < start || (i > 0 && delta == 0)) {
      return std::unexpected(IoError::invalid_data("Compact space ranges overlap or overflow"));
    }
    ranges.push_back({start, end, compact_start});
    compact_start += static_cast<std::uint32_t>(length + 1);
    previous_end = end;
  }
  return CompactSpace(std::move(ranges));
}

bool CompactSpace::operator==(const CompactSpace& other) const {
  if (ranges_.size() != other.ranges_.size()) return false;
  for (std::size_t i = 0; i < ranges_.size(); ++i) {
    const auto& a = ranges_[i];
    const auto& b = other.ranges_[i];
    if (a.start != b.start || a.end != b.end || a.compact_start != b.compact_start) return false;
  }
  return true;
}

CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end(),
            [](const BlankRange& a, const BlankRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < blanks_.size(); ++i) {
    // Blanks that merely touch, such as 10..=20 and 21..=30, pass this check; cover then receives
    // 21..=20 and adds nothing.
    if (blanks_[i].start <= blanks_[i - 1].end) {
      base::stop_thread("overlapping or adjacent ranges detected");
    }
  }
  std::vector<CoveredRange> ranges;
  auto cover = [&ranges](u128 start, u128 end) {
    if (start <= end) ranges.push_back({start, end, 0});
  };
  if (!blanks_.empty()) {
    // The tests for 0 and the maximum keep start - 1 and end + 1 from wrapping, which would make
    // cover take the whole space.
    if (blanks_.front().start != 0) cover(0, blanks_.front().start - 1);
    for (std::size_t i = 1; i < blanks_.size(); ++i) {
      cover(blanks_[i - 1].end + 1, blanks_[i].start - 1);
    }
    if (blanks_.back().end != kU128Max) cover(blanks_.back().end + 1, kU128Max);
  }
  if (ranges.empty()) ranges.push_back({0, 0, 0});
  // Codes start at 1, so the builder gives code 0 to no kept value.
  std::uint32_t compact_start = 1;
  for (CoveredRange& r : ranges) {
    r.compact_start = compact_start;
    compact_start += static_cast<std::uint32_t>(r.end - r.start + 1);
  }
  return CompactSpace(std::move(ranges));
}

CompactSpace get_compact_space(std::span<const u128> distinct_values,
                               std::uint32_t total_num_values, std::uint64_t cost_per_blank) {
  CompactSpaceBuilder builder;
  if (distinct_values.empty()) return std::move(builder).finish();
  auto by_size = [](const BlankRange& a, const BlankRange& b) { return a.size() < b.size(); };
  std::priority_queue<BlankRange, std::vector<BlankRange>, decltype(by_size)> candidates(by_size);
  for (std::size_t i = 1; i < distinct_values.size(); ++i) {
    const u128 p = distinct_values[i - 1];
    const u128 q = distinct_values[i];
    // Only blanks of three values or more are worth a range.
    if (q - p >= 4) candidates.push({p + 1, q - 1});
  }
  const u128 min_value = distinct_values.front();
  const u128 max_value = distinct_values.back();
  // The blanks outside the values are added without weighing their cost, so the first range starts
  // at the minimum and the last ends at the maximum. serialize_compact_space_values relies on the
  // latter.
  if (min_value > 0) builder.add_blank({0, min_value - 1});
  if (max_value < kU128Max) builder.add_blank({max_value + 1, kU128Max});

  const u128 spread = max_value - min_value;
  // Over the full space the + 1 would wrap to 0, hence the clamp.
  u128 amplitude = spread == kU128Max ? kU128Max : spread + 1;
  unsigned bits = num_bits_u128(amplitude);
  std::vector<BlankRange> staged;
  u128 staged_size = 0;
  // Takes the largest blanks first and groups them until the code width shrinks. For 10, 11, 12,
  // 100, 101 the amplitude 92 needs 7 bits; cutting the 87 values 13..=99 leaves 5, which need 3.
  // That saves 4 bits per row: 20 bits over 5 rows do not beat a cost of 36, but 4000 over 1000
  // rows do.
  while (!candidates.empty()) {
    staged.push_back(candidates.top());
    staged_size += candidates.top().size();
    candidates.pop();
    const u128 new_amplitude = amplitude - staged_size;
    const unsigned new_bits = num_bits_u128(new_amplitude);
    const unsigned saved = bits - new_bits;
    if (saved == 0) continue;
    // Below 33 bits a group is cut only when it saves more than its ranges cost to look up.
    if (bits <= 32 &&
        staged.size() * cost_per_blank >= std::uint64_t{saved} * std::uint64_t{total_num_values}) {
      // The group stays staged, so the next blank is judged together with it. Blanks still staged
      // when the candidates run out are not cut.
      continue;
    }
    for (const BlankRange& b : staged) builder.add_blank(b);
    staged.clear();
    staged_size = 0;
    amplitude = new_amplitude;
    bits = new_bits;
  }
  if (bits > 32) base::stop_thread("assertion failed: amplitude_bits <= 32");
  return std::move(builder).finish();
}

}  // namespace wendrix_columnar
