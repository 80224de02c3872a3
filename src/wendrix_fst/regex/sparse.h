#pragma once
// A set of instruction indices below a fixed capacity that remembers insertion order; insertion
// and membership are constant time, clearing only resets the length.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wendrix_fst::regex {

class SparseSet {
 public:
  explicit SparseSet(std::size_t capacity) : dense_(capacity), sparse_(capacity) {}

  bool contains(std::size_t i) const {
    const std::size_t at = sparse_[i];
    return at < len_ && dense_[at] == i;
  }
  void insert(std::size_t i) {
    dense_[len_] = static_cast<std::uint32_t>(i);
    sparse_[i] = static_cast<std::uint32_t>(len_);
    ++len_;
  }
  void clear() { len_ = 0; }
  std::size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  std::uint32_t get(std::size_t pos) const { return dense_[pos]; }

 private:
  std::vector<std::uint32_t> dense_;
  std::vector<std::uint32_t> sparse_;
  std::size_t len_ = 0;
};

}  // namespace wendrix_fst::regex
