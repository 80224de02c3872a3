#pragma once
// Exact u64 division by a divisor fixed in advance: one multiply-high, a subtract, an add and
// two shifts (the round-up reciprocal method), exact for every dividend.

#include <bit>
#include <cstdint>

namespace wendrix_columnar {

class DividerU64 {
 public:
  // divisor >= 1.
  explicit DividerU64(std::uint64_t divisor) {
    const unsigned l = divisor <= 1 ? 0 : 64 - std::countl_zero(divisor - 1);  // ceil(log2 d)
    // 2^64 * (2^l - d) / d + 1 fits 64 bits for every d; 2^l - d wraps correctly for l = 64.
    const std::uint64_t two_l_minus_d = (l == 64 ? 0 : (std::uint64_t{1} << l)) - divisor;
    multiplier_ = static_cast<std::uint64_t>((static_cast<unsigned __int128>(two_l_minus_d) << 64) /
                                             divisor) +
                  1;
    shift1_ = l == 0 ? 0 : 1;
    shift2_ = l == 0 ? 0 : l - 1;
  }

  std::uint64_t divide(std::uint64_t n) const {
    const std::uint64_t t =
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(multiplier_) * n) >> 64);
    return (t + ((n - t) >> shift1_)) >> shift2_;
  }

 private:
  std::uint64_t multiplier_ = 1;
  unsigned shift1_ = 0;
  unsigned shift2_ = 0;
};

}  // namespace wendrix_columnar
