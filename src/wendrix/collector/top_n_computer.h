#pragma once
// Keeps the best top_n of a stream of (key, document) candidates without sorting the stream: the
// buffer holds up to 2 * max(top_n, 1) candidates; when it is full it is cut around place top_n
// and the best dropped candidate becomes the admission threshold, so most later candidates cost
// one comparison.
//
// The full order is the comparator's on keys, then the lower document. The threshold keeps the
// cut-off candidate's document, and admission compares under the full order, so a later merge of
// unsorted fruits keeps exactly the (key, document) top N. Comparators are total orders.

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace wendrix::collector {

template <class Key, class Doc>
struct ComparableDoc {
  Key sort_key;
  Doc doc;
  friend bool operator==(const ComparableDoc&, const ComparableDoc&) = default;
};

// The natural total order of a key: NaN below every number, missing (nullopt) below present.
template <class T>
std::weak_ordering natural_order(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return nb <=> na;  // NaN is the lowest
    // Both zeros are one value.
    return a < b ? std::weak_ordering::less
                 : (b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  } else {
    return std::weak_order(a, b);
  }
}

// Scores: the higher first; NaN after every number.
struct ScoreComparator {
  // Negative when a is better.
  std::weak_ordering compare(float a, float b) const { return natural_order(b, a); }
};

// Higher values first under their natural order; the comparator of the top-hits computers.
struct ReverseComparator {
  template <class T>
  std::weak_ordering compare(const T& a, const T& b) const {
    return natural_order_of(b, a);
  }
  std::string debug_string() const { return "ReverseComparator"; }

 private:
  template <class T>
  static std::weak_ordering natural_order_of(const T& a, const T& b) {
    if constexpr (requires { natural_order(a, b); }) {
      return natural_order(a, b);
    } else {
      return std::weak_order(a, b);
    }
  }
};

// The comparator of field-sorted computers over optional keys, with its codes 0 to 3.
class ComparatorEnum {
 public:
  enum class Kind : std::uint8_t {
    kHigherFirstMissingLast = 0,
    kLowerFirstMissingFirst = 1,
    kLowerFirstMissingLast = 2,
    kHigherFirstMissingFirst = 3,
  };
  constexpr explicit ComparatorEnum(Kind kind = Kind::kHigherFirstMissingLast) : kind_(kind) {}
  // Descending (true) gives code 0, ascending code 2.
  static constexpr ComparatorEnum for_order(bool descending) {
    return ComparatorEnum(static_cast<Kind>((std::uint8_t{descending} * 2) ^ 2));
  }
  constexpr Kind kind() const { return kind_; }
  constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind_); }

  // Negative when a is better.
  template <class T>
  std::weak_ordering compare(const std::optional<T>& a, const std::optional<T>& b) const {
    const bool missing_last =
        kind_ == Kind::kHigherFirstMissingLast || kind_ == Kind::kLowerFirstMissingLast;
    if (!a || !b) {
      if (!a && !b) return std::weak_ordering::equivalent;
      // a missing: better exactly when missing values come first.
      const bool a_better = !a ? !missing_last : missing_last;
      return a_better ? std::weak_ordering::less : std::weak_ordering::greater;
    }
    const bool higher_first =
        kind_ == Kind::kHigherFirstMissingLast || kind_ == Kind::kHigherFirstMissingFirst;
    return higher_first ? natural_order(*b, *a) : natural_order(*a, *b);
  }

 private:
  Kind kind_;
};

template <class Key, class Doc, class Comparator>
class TopNComputer {
 public:
  using Entry = ComparableDoc<Key, Doc>;

  explicit TopNComputer(std::size_t top_n, Comparator comparator = {})
      : top_n_(top_n), comparator_(std::move(comparator)) {
    capacity_ = 2 * std::max<std::size_t>(top_n, 1);
    buffer_.reserve(capacity_);
  }

  // Whether a is before b in the full order.
  bool is_before(const Entry& a, const Entry& b) const {
    const auto c = comparator_.compare(a.sort_key, b.sort_key);
    if (c != 0) return c < 0;
    return a.doc < b.doc;
  }

  void push(Key key, Doc doc) {
    Entry entry{std::move(key), std::move(doc)};
    if (threshold_ && !is_before(entry, *threshold_)) return;
    if (buffer_.size() == capacity_) {
      truncate_top_n();
      if (buffer_.size() >= capacity_) {
        throw base::ThreadStop("assertion failed: prev_len < buf.capacity()");
      }
    }
    buffer_.push_back(std::move(entry));
  }

  // Keeps the top_n best and returns the key of the best dropped candidate, which becomes the
  // threshold. Requires more than top_n candidates.
  Key truncate_top_n() {
    if (buffer_.size() <= top_n_) {
      throw base::ThreadStop("truncate_top_n needs more than top_n candidates");
    }
    const auto before = [this](const Entry& a, const Entry& b) { return is_before(a, b); };
    std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_),
                     buffer_.end(), before);
    threshold_ = buffer_[top_n_];
    buffer_.erase(buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_), buffer_.end());
    return threshold_->sort_key;
  }

  // At most top_n candidates, in no particular order.
  std::vector<Entry> into_unsorted() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    return std::move(buffer_);
  }
  // At most top_n candidates, best first.
  std::vector<Entry> into_sorted() && {
    std::vector<Entry> out = std::move(*this).into_unsorted();
    std::sort(out.begin(), out.end(),
              [this](const Entry& a, const Entry& b) { return is_before(a, b); });
    return out;
  }

  const std::optional<Entry>& threshold() const { return threshold_; }
  std::size_t len() const { return buffer_.size(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t top_n() const { return top_n_; }

 private:
  std::vector<Entry> buffer_;
  std::size_t capacity_ = 0;
  std::size_t top_n_;
  Comparator comparator_;
  std::optional<Entry> threshold_;
};

}  // namespace wendrix::collector
