#pragma once
// DDSketch (Masson, Rim, Lee: "DDSketch: a fast and fully-mergeable quantile sketch with
// relative-error guarantees"): values fall into logarithmic bins of ratio gamma, so any
// quantile read back is within the relative accuracy of the exact one. Positive and negative
// magnitudes have a dense store each; a store full of bins folds its lowest bins into one, which
// keeps the guarantee for every quantile above the folded range.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <expected>

namespace wendrix::aggregation {

struct DDSketchConfig {
  double relative_accuracy = 0.01;
  std::uint32_t max_bins = 2048;
  double min_value = 1e-9;  // smaller magnitudes count as zero
  bool operator==(const DDSketchConfig&) const = default;
};

enum class DDSketchError : std::uint8_t { kMerge, kQuantile };
std::string_view name(DDSketchError e);  // "Merge", "Quantile"

class DDSketch {
 public:
  DDSketch() : DDSketch(DDSketchConfig{}) {}
  explicit DDSketch(DDSketchConfig config);

  void add(double v);
  // Adds every count of `other`; a sketch of another configuration is refused.
  std::expected<void, DDSketchError> merge(const DDSketch& other);
  // The value at rank floor(q (count - 1)), within the relative accuracy (q 0 and 1: the exact
  // minimum and maximum); nothing for an empty sketch.
  std::expected<std::optional<double>, DDSketchError> quantile(double q) const;

  const DDSketchConfig& config() const { return config_; }
  std::uint64_t count() const { return count_; }
  double sum() const { return sum_; }
  double min() const { return min_; }
  double max() const { return max_; }
  std::uint64_t zero_count() const { return zero_count_; }

  // Counts by bin key over a contiguous key range; the lowest bin also holds what was folded.
  class Store {
   public:
    explicit Store(std::uint32_t max_bins) : max_bins_(max_bins) {}
    void add(std::int32_t key, std::uint64_t n);
    std::uint64_t count() const { return count_; }
    std::int32_t min_key() const { return offset_; }
    std::size_t bin_count() const { return bins_.size(); }
    // The bin key holding the rank-th value (0-based) in ascending key order.
    std::int32_t key_at_rank(std::uint64_t rank) const;
    // Descending key order.
    std::int32_t key_at_rank_descending(std::uint64_t rank) const;
    bool collapsed() const { return collapsed_; }

    template <class F>
    void for_each(F f) const {
      for (std::size_t i = 0; i < bins_.size(); ++i) {
        if (bins_[i] != 0) f(offset_ + static_cast<std::int32_t>(i), bins_[i]);
      }
    }

   private:
    std::uint32_t max_bins_;
    std::vector<std::uint64_t> bins_;
    std::int32_t offset_ = 0;  // key of bins_[0]
    std::uint64_t count_ = 0;
    bool collapsed_ = false;
  };

  const Store& positive() const { return positive_; }
  const Store& negative() const { return negative_; }

 private:
  std::int32_t key_of(double magnitude) const;
  double value_of(std::int32_t key) const;

  DDSketchConfig config_;
  double gamma_;
  double ln_gamma_;
  Store positive_;
  Store negative_;  // keys of magnitudes
  std::uint64_t zero_count_ = 0;
  std::uint64_t count_ = 0;
  double sum_ = 0;
  double min_;
  double max_;
};

}  // namespace wendrix::aggregation
