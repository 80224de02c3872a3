/*
 * Estimates quantiles from counts held in logarithmic bins rather than from the values themselves.
 * Adding a value updates the count, sum and extremes, then sends it by magnitude to the zero count
 * or to the store for its sign, which widens or folds its bins to stay within the limit. A
 * quantile becomes a rank that is looked up among negatives, zeros and positives in ascending
 * order of value, and the bin found is turned back into a number. Merging replays the other
 * sketch's bins through the same insertion.
 */
#include "wendrix/aggregation/metric/ddsketch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wendrix::aggregation {

std::string_view name(DDSketchError e) {
  return e == DDSketchError::kMerge ? "Merge" : "Quantile";
}

void DDSketch::Store::add(std::int32_t key, std::uint64_t n) {
  count_ += n;
  if (bins_.empty()) {
    offset_ = key;
    bins_.assign(1, n);
    return;
  }
  const std::int64_t max_key = offset_ + static_cast<std::int64_t>(bins_.size()) - 1;
  if (key < offset_) {
    // With max_bins_ 4 and bins for keys 10 to 12, the lowest key allowed is 9, so key 7 is
    // counted in bin 9 and the upper bins keep their resolution.
    const std::int64_t lowest = max_key - max_bins_ + 1;
    if (key < lowest) {
      collapsed_ = true;
      key = static_cast<std::int32_t>(lowest);
    }
    if (key < offset_) {
      bins_.insert(bins_.begin(), static_cast<std::size_t>(offset_ - key), 0);
      offset_ = key;
    }
  } else if (key > max_key) {
    const std::int64_t new_offset = std::int64_t{key} - max_bins_ + 1;
    if (new_offset > offset_) {
      // Too wide: the lowest bins fold into the lowest one that remains.
      collapsed_ = true;
      std::uint64_t folded = 0;
      // A jump can pass every old bin: with keys 0 to 2, max_bins_ 4 and new key 10, new_offset is
      // 7 but just 3 bins can be dropped. Their total then goes into a new bin 7, and the resize
      // below adds bins 8 to 10.
      const std::size_t drop =
          static_cast<std::size_t>(std::min<std::int64_t>(new_offset - offset_, bins_.size()));
      for (std::size_t i = 0; i < drop; ++i) folded += bins_[i];
      bins_.erase(bins_.begin(), bins_.begin() + static_cast<std::ptrdiff_t>(drop));
      if (bins_.empty()) bins_.push_back(0);
      bins_[0] += folded;
      offset_ = static_cast<std::int32_t>(new_offset);
    }
    bins_.resize(static_cast<std::size_t>(key - offset_) + 1, 0);
  }
  bins_[static_cast<std::size_t>(key - offset_)] += n;
}

std::int32_t DDSketch::Store::key_at_rank(std::uint64_t rank) const {
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < bins_.size(); ++i) {
    seen += bins_[i];
    // The comparison is strict because ranks start at 0: with bins of 2 and 3 values, rank 1 is in
    // the first and rank 2 in the second.
    if (seen > rank) return offset_ + static_cast<std::int32_t>(i);
  }
  return offset_ + static_cast<std::int32_t>(bins_.size()) - 1;
}

std::int32_t DDSketch::Store::key_at_rank_descending(std::uint64_t rank) const {
  std::uint64_t seen = 0;
  for (std::size_t i = bins_.size(); i-- > 0;) {
    seen += bins_[i];
    if (seen > rank) return offset_ + static_cast<std::int32_t>(i);
  }
  return offset_;
}

DDSketch::DDSketch(DDSketchConfig config)
    : config_(config),
      gamma_((1 + config.relative_accuracy) / (1 - config.relative_accuracy)),
      ln_gamma_(std::log(gamma_)),
      positive_(config.max_bins),
      negative_(config.max_bins),
      min_(std::numeric_limits<double>::infinity()),
      max_(-std::numeric_limits<double>::infinity()) {}

std::int32_t DDSketch::key_of(double magnitude) const {
  // The logarithm of infinity has no int32 key, so an infinite value shares the bin of the largest
  // finite double.
  magnitude = std::min(magnitude, std::numeric_limits<double>::max());
  return static_cast<std::int32_t>(std::ceil(std::log(magnitude) / ln_gamma_));
}

// The middle of bin key's range (gamma^(key-1), gamma^key] in relative terms: no value of the
// bin is further from it than the relative accuracy.
double DDSketch::value_of(std::int32_t key) const {
  return 2.0 * std::exp(key * ln_gamma_) / (gamma_ + 1.0);
}

void DDSketch::add(double v) {
  // A NaN has no rank; it is left out rather than given an arbitrary bin.
  if (std::isnan(v)) return;
  ++count_;
  sum_ += v;
  min_ = std::min(min_, v);
  max_ = std::max(max_, v);
  const double magnitude = std::abs(v);
  if (magnitude < config_.min_value) {
    ++zero_count_;
  } else if (v > 0) {
    positive_.add(key_of(magnitude), 1);
  } else {
    negative_.add(key_of(magnitude), 1);
  }
}

std::expected<void, DDSketchError> DDSketch::merge(const DDSketch& other) {
  // A key stands for the same range of values only under the same gamma, so bins of differing
  // configurations can't be added.
  if (!(config_ == other.config_)) return std::unexpected(DDSketchError::kMerge);
  if (other.count_ == 0) return {};
  other.positive_.for_each([&](std::int32_t k, std::uint64_t n) { positive_.add(k, n); });
  other.negative_.for_each([&](std::int32_t k, std::uint64_t n) { negative_.add(k, n); });
  zero_count_ += other.zero_count_;
  count_ += other.count_;
  sum_ += other.sum_;
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
  return {};
}

std::expected<std::optional<double>, DDSketchError> DDSketch::quantile(double q) const {
  if (!(q >= 0.0 && q <= 1.0)) return std::unexpected(DDSketchError::kQuantile);
  if (count_ == 0) return std::optional<double>{};
  // The extremes are kept exactly.
  if (q == 0.0) return std::optional<double>(min_);
  if (q == 1.0) return std::optional<double>(max_);
  // Six values with q 0.5 give rank floor(2.5) = 2. If two are negative and one is zero, ranks 0
  // and 1 are negative, 2 is the zero and 3 to 5 are positive, so the answer is 0.
  const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1));
  double v;
  if (rank < negative_.count()) {
    // Negative values are keyed by magnitude, so the smallest value has the highest key and ranks
    // are counted from the top key down.
    v = -value_of(negative_.key_at_rank_descending(rank));
  } else if (rank < negative_.count() + zero_count_) {
    v = 0.0;
  } else {
    v = value_of(positive_.key_at_rank(rank - negative_.count() - zero_count_));
  }
  // Clamping to the exact extremes only moves an estimate towards the true value.
  return std::optional<double>(std::clamp(v, min_, max_));
}

}  // namespace wendrix::aggregation
