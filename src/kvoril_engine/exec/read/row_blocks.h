#pragma once
// The rows a part of a parallel read keeps, in blocks of fixed capacity, and the advice for the
// one large buffer its rows are gathered into.

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

// A large buffer written once from its start, on 2 MiB pages where the system allows: its first
// touch then faults a few times instead of once per 4 KiB page. Advice only; a refusal is fine.
inline void advise_huge_pages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (at + bytes) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Rows appended in blocks that never grow past what they reserved: appending never moves the
// rows kept so far (a growing vector copies them and touches fresh memory at every doubling),
// and a part that keeps few rows reserves little.
class RowBlocks {
 public:
  using Row = std::vector<kvoril_types::value::Value>;
  static constexpr std::size_t kFirstBlock = 256;
  static constexpr std::size_t kMaxBlock = 8192;

  void push_back(Row row) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      blocks_.emplace_back().reserve(std::clamp(size_, kFirstBlock, kMaxBlock));
    }
    blocks_.back().push_back(std::move(row));
    ++size_;
  }
  std::size_t size() const { return size_; }
  // Appends every row to `out` in order, emptying the blocks.
  void move_to(std::vector<Row>& out) {
    for (std::vector<Row>& block : blocks_) {
      out.insert(out.end(), std::make_move_iterator(block.begin()),
                 std::make_move_iterator(block.end()));
      block = {};
    }
    blocks_.clear();
    size_ = 0;
  }
  // Every row in order as one vector, emptying the blocks. The first block's storage is kept:
  // rows that fit in it are not moved at all.
  std::vector<Row> take() {
    std::vector<Row> out;
    if (blocks_.empty()) return out;
    out = std::move(blocks_.front());
    out.reserve(size_);
    for (std::size_t i = 1; i < blocks_.size(); ++i) {
      out.insert(out.end(), std::make_move_iterator(blocks_[i].begin()),
                 std::make_move_iterator(blocks_[i].end()));
    }
    blocks_.clear();
    size_ = 0;
    return out;
  }
  // Hands every row to `f` in order, emptying the blocks as it goes.
  template <class F>
  void drain(F&& f) {
    for (std::vector<Row>& block : blocks_) {
      for (Row& row : block) f(std::move(row));
      block = {};
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  std::vector<std::vector<Row>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace kvoril_engine::exec
