#pragma once
// A straight line over row positions in 32.32 fixed point: VInt(slope) then VInt(intercept).
//   eval(x) = intercept + ((i64(slope) * x) >> 32), arithmetic shift, wrapping add.

#include <cstdint>
#include <span>

#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_columnar {

struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  std::uint64_t eval(std::uint32_t x) const {
    const std::int64_t product = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(static_cast<std::int64_t>(slope)) * std::uint64_t{x});
    return intercept + static_cast<std::uint64_t>(product >> 32);
  }

  // Fits the line through the first and last values, with the intercept lowered so that every
  // residual y_i - eval(i) is non-negative. values is not empty.
  static Line train(std::span<const std::uint64_t> values);

  std::size_t num_bytes() const;
  wendrix_common::IoResult<void> serialize(wendrix_common::Write& out) const;
  static wendrix_common::IoResult<Line> deserialize(wendrix_common::Bytes& in);

  bool operator==(const Line&) const = default;
};

}  // namespace wendrix_columnar
