#pragma once
// The statistics header that every u64 codec body starts with: four VInts
//   min_value | gcd | amplitude = (max_value - min_value) / gcd | num_rows
// max_value is rebuilt as min_value + gcd * amplitude (wrapping).

#include <cstdint>
#include <optional>

#include "wendrix_columnar/u64_based/divider.h"
#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

inline constexpr const char* kGcdZero = "GCD of 0 is forbidden";

struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  std::uint64_t amplitude() const { return (max_value - min_value) / gcd; }
  std::size_t num_bytes() const;
  wendrix_common::IoResult<void> serialize(wendrix_common::Write& out) const;
  static wendrix_common::IoResult<ColumnStats> deserialize(wendrix_common::Bytes& in);

  bool operator==(const ColumnStats&) const = default;
};

class StatsCollector {
 public:
  void collect(std::uint64_t value);
  ColumnStats stats() const;

 private:
  std::optional<std::uint64_t> first_;
  std::optional<std::uint64_t> gcd_;
  DividerU64 divider_{1};
  std::uint64_t min_ = ~std::uint64_t{0};
  std::uint64_t max_ = 0;
  std::uint32_t num_rows_ = 0;
};

}  // namespace wendrix_columnar
