#pragma once
// The compact space of a u128 column: the value space with its large empty stretches (blanks)
// cut out, the kept values numbered densely from 1 in value order.
//
// Encoded: VInt number of ranges, then per covered range VIntU128(start - previous end) and
// VIntU128(end - start), the previous end being 0 before the first range. Compact starts are
// not stored: 1 for the first range, then running sums of the range sizes modulo 2^32.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "wendrix_columnar/column_values/monotonic_mapping.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

inline constexpr std::uint64_t kCostPerBlank = 36;

// start..=end, values that do not occur; ordered by size.
struct BlankRange {
  u128 start;
  u128 end;
  u128 size() const { return end - start + 1; }
};

struct CoveredRange {
  u128 start;
  u128 end;
  std::uint32_t compact_start;
};

class CompactSpace {
 public:
  CompactSpace() = default;
  explicit CompactSpace(std::vector<CoveredRange> ranges) : ranges_(std::move(ranges)) {}

  const std::vector<CoveredRange>& ranges() const { return ranges_; }

  // The value's code, or (as the error) the index of the blank holding it: the number of covered
  // ranges wholly below it.
  std::expected<std::uint32_t, std::size_t> u128_to_compact(u128 value) const;
  // Codes from 1 up; code 0 and codes below the first range read as the first range's start.
  u128 compact_to_u128(std::uint32_t code) const;
  // The code of the last kept value.
  std::uint32_t last_code() const;

  std::size_t num_bytes() const;
  wendrix_common::IoResult<void> serialize(wendrix_common::Write& out) const;
  // Ranges that overflow, overlap or are out of order are refused.
  static wendrix_common::IoResult<CompactSpace> deserialize(wendrix_common::Bytes& in);

  bool operator==(const CompactSpace& other) const;

 private:
  std::vector<CoveredRange> ranges_;
};

class CompactSpaceBuilder {
 public:
  void add_blank(BlankRange blank) { blanks_.push_back(blank); }
  // The covered ranges are the gaps between the blanks; no blanks gives the single range 0..=0.
  CompactSpace finish() &&;

 private:
  std::vector<BlankRange> blanks_;
};

// distinct_values ascending; total_num_values counts duplicates too.
CompactSpace get_compact_space(std::span<const u128> distinct_values,
                               std::uint32_t total_num_values, std::uint64_t cost_per_blank);

// Significant bits of v (0 for 0).
unsigned num_bits_u128(u128 v);

}  // namespace wendrix_columnar
