#pragma once
// Sums and means that do not depend on the order of their addends, so that any two ways of
// aggregating the same values (rows, index fields, parallel parts) agree to the last bit.

#include <cstdint>
#include <vector>

namespace base {

// A sum of doubles rounded once at the end (Shewchuk's partials); an empty sum is -0.0, and
// infinities and NaN add up as in plain addition.
class ExactSum {
 public:
  void add(double x);
  void merge(const ExactSum& other);
  double value() const;

 private:
  std::vector<double> partials_;  // non-overlapping, increasing magnitude
  double special_ = 0;            // sum of the non-finite addends
  bool has_special_ = false;
};

// The mean of `count` integers summing to `total`: correctly rounded while the total is a
// double exactly, else quotient plus the remainder's share.
double exact_mean(__int128 total, std::uint64_t count);

}  // namespace base
