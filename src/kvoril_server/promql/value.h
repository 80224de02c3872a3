#pragma once
// The value of a PromQL expression at one evaluation time, and the label sets its elements
// share: each set is held once per query and an element names it by id.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvoril_server/promql/labels.h"

namespace kvoril_server::promql {

using LabelId = std::uint32_t;
inline constexpr LabelId kNoLabels = std::numeric_limits<LabelId>::max();

// The label sets of one query. Equal sets get one id, so ids compare for equality as the sets
// do; label-set order still needs the sets themselves.
class LabelTable {
 public:
  LabelId intern(LabelSet set) {
    const std::uint64_t h = kvoril_tsdb::labels_hash(set);
    auto [lo, hi] = by_hash_.equal_range(h);
    for (auto it = lo; it != hi; ++it)
      if (kvoril_tsdb::same_labels(sets_[it->second], set)) return it->second;
    const auto id = static_cast<LabelId>(sets_.size());
    sets_.push_back(std::move(set));
    by_hash_.emplace(h, id);
    return id;
  }
  const LabelSet& operator[](LabelId id) const { return sets_[id]; }
  std::size_t size() const { return sets_.size(); }
  bool less(LabelId a, LabelId b) const { return a != b && sets_[a] < sets_[b]; }
  // `ids` in label-set order.
  void sort(std::span<LabelId> ids) const {
    std::sort(ids.begin(), ids.end(), [this](LabelId a, LabelId b) { return less(a, b); });
  }

 private:
  std::deque<LabelSet> sets_;  // stable addresses while it grows
  std::unordered_multimap<std::uint64_t, LabelId> by_hash_;
};

// A label set derived from each input id, worked out on its first use only.
class LabelMemo {
 public:
  template <class Make>
  LabelId get(LabelId in, Make&& make) {
    if (in >= out_.size()) out_.resize(static_cast<std::size_t>(in) + 1, kNoLabels);
    if (out_[in] == kNoLabels) {
      const LabelId made = make();
      out_[in] = made;
    }
    return out_[in];
  }

 private:
  std::vector<LabelId> out_;
};

struct Element {
  LabelId labels = kNoLabels;
  double value = 0;
};
using Vector = std::vector<Element>;

struct StepVal {
  enum class Kind : std::uint8_t { Scalar, Vector };
  Kind kind = Kind::Vector;
  double scalar = 0;
  promql::Vector vector;

  static StepVal make_scalar(double v) { return StepVal{Kind::Scalar, v, {}}; }
  static StepVal make_vector(promql::Vector v) { return StepVal{Kind::Vector, 0, std::move(v)}; }
  bool is_scalar() const { return kind == Kind::Scalar; }
};

// Whether every element of each vector checked carries its own label set: a stamp per id,
// reused from one vector to the next.
class DistinctIds {
 public:
  bool check(const Vector& v) {
    if (v.size() < 2) return true;
    if (++round_ == 0) {
      std::fill(stamp_.begin(), stamp_.end(), 0);
      round_ = 1;
    }
    for (const Element& e : v) {
      if (e.labels >= stamp_.size()) stamp_.resize(static_cast<std::size_t>(e.labels) + 1, 0);
      if (stamp_[e.labels] == round_) return false;
      stamp_[e.labels] = round_;
    }
    return true;
  }

 private:
  std::vector<std::uint32_t> stamp_;
  std::uint32_t round_ = 0;
};

// The NaN that marks a series as ended; stored and sent bit for bit, never a value.
// Elements of one vector that end with equal label sets: an execution error of the query.
inline constexpr std::string_view kDuplicateLabelset =
    "vector cannot contain metrics with the same labelset";

inline constexpr std::uint64_t kStaleMarkerBits = 0x7ff0000000000002ULL;
inline bool is_stale_marker(double v) {
  return std::bit_cast<std::uint64_t>(v) == kStaleMarkerBits;
}

}  // namespace kvoril_server::promql
