/*
 * Sums doubles exactly by keeping the rounding errors of additions as further partials, and rounds
 * once when the value is asked for. Merging feeds one sum's partials through the same addition. A
 * mean of integers is handled apart, by one division or by quotient and remainder.
 */
#include "base/exact_sum.h"

#include <cmath>
#include <utility>

namespace base {

void ExactSum::add(double x) {
  if (!std::isfinite(x)) {
    special_ += x;
    has_special_ = true;
    return;
  }
  // After the loop the partials plus x hold the exact sum.
  std::size_t kept = 0;
  for (double y : partials_) {
    // The larger magnitude must be in x, or lo would not be the exact error of hi. Writing at kept
    // works in place because it never passes the element being read.
    if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
    const double hi = x + y;
    if (!std::isfinite(hi)) {
      special_ += hi;
      has_special_ = true;
      partials_.clear();
      return;
    }
    const double lo = y - (hi - x);
    if (lo != 0.0) partials_[kept++] = lo;
    x = hi;
  }
  partials_.resize(kept);
  partials_.push_back(x);
}

void ExactSum::merge(const ExactSum& other) {
  if (other.has_special_) {
    special_ += other.special_;
    has_special_ = true;
  }
  for (double p : other.partials_) add(p);
}

double ExactSum::value() const {
  if (has_special_) return special_;
  if (partials_.empty()) return -0.0;
  std::size_t n = partials_.size() - 1;
  double hi = partials_[n];
  double lo = 0;
  while (n > 0) {
    const double x = hi;
    const double y = partials_[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0.0) break;
  }
  // Half-way cases round to even across the partials left.
  if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
    // lo is exactly half a unit of hi if its double is added without loss; the next partial then
    // breaks the tie.
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

double exact_mean(__int128 total, std::uint64_t count) {
  const double n = static_cast<double>(count);
  // The quotient of an average of 64-bit values fits in 64 bits.
  constexpr __int128 kExactDouble = __int128{1} << 53;
  if (total <= kExactDouble && total >= -kExactDouble) {
    return static_cast<double>(static_cast<std::int64_t>(total)) / n;
  }
  const auto c = static_cast<__int128>(count);
  const __int128 quotient = total / c;
  const __int128 remainder = total % c;
  return static_cast<double>(static_cast<std::int64_t>(quotient)) +
         static_cast<double>(static_cast<std::int64_t>(remainder)) / n;
}

}  // namespace base
