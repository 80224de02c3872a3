#pragma once
// The block index of an opened table, in one of three forms:
//   V3           transducer block key -> block number, plus the block address store
//   SingleBlock  no index bytes: one block [0, index_offset), first ordinal 0
//   V2           (read only) the block metas, decoded at load from an embedded table whose
//                keys are block keys and whose values are block addresses
// Block 0 holds keys up to its block key; block i >= 1 holds keys in (key of i-1, key of i].

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "wendrix_common/io_error.h"
#include "wendrix_common/owned_bytes.h"
#include "wendrix_fst/raw/automaton.h"
#include "wendrix_fst/raw/fst.h"
#include "wendrix_fst/raw/stream.h"
#include "wendrix_sstable/block_addr_store.h"
#include "wendrix_sstable/value.h"

namespace wendrix_sstable {

using Key = std::span<const std::uint8_t>;

namespace sstable_index_v2 {
struct SSTableIndex {
  std::vector<BlockMeta> blocks;
  static IoResult<SSTableIndex> load(wendrix_common::OwnedBytes bytes);
  // The first block whose key is >= key.
  std::optional<std::uint64_t> locate_with_key(Key key) const;
  std::optional<BlockAddr> get_block_with_key(Key key) const;
};
}  // namespace sstable_index_v2

namespace sstable_index_v3 {

struct SSTableIndexV3 {
  wendrix_fst::raw::Fst fst;
  BlockAddrStore store;
  static IoResult<SSTableIndexV3> load(wendrix_common::OwnedBytes bytes, std::uint64_t fst_length);
};

struct SingleBlock {
  BlockAddr addr;
};

class SSTableIndex {
 public:
  using V2 = sstable_index_v2::SSTableIndex;
  using V3 = SSTableIndexV3;
  using Form = std::variant<V2, V3, SingleBlock>;

  explicit SSTableIndex(Form form) : form_(std::move(form)) {}
  const Form& form() const { return form_; }

  // The first block whose block key is >= key; nothing above every block key. A damaged
  // transducer is an error.
  IoResult<std::optional<std::uint64_t>> locate_with_key(Key key) const;
  std::optional<BlockAddr> get_block(std::uint64_t block) const;
  IoResult<std::optional<BlockAddr>> get_block_with_key(Key key) const;
  // The last block whose first ordinal is <= the ordinal.
  std::uint64_t get_block_with_ord(std::uint64_t ordinal) const;

  // Every (block number, address) from block `first` on, in order.
  template <class F>
  void for_each_block_from(std::uint64_t first, std::uint64_t last, F&& f) const {
    if (std::holds_alternative<SingleBlock>(form_)) {
      if (first == 0) f(0, std::get<SingleBlock>(form_).addr);
      return;
    }
    for (std::uint64_t n = first; n <= last; ++n) {
      const auto addr = get_block(n);
      if (!addr) return;
      if (!f(n, *addr)) return;
    }
  }

 private:
  Form form_;
};

}  // namespace sstable_index_v3

using sstable_index_v3::SSTableIndex;

namespace block_match_automaton {

// From state x, can some key that starts with a byte below R[j] after the first j bytes of R,
// or R itself, be accepted?
template <wendrix_fst::Automaton A>
bool match_range_end(Key r, const A& a, typename A::State x) {
  for (std::uint8_t k : r) {
    if (!a.can_match(x)) return false;
    for (unsigned b = 0; b < k; ++b) {
      if (a.can_match(a.accept(x, static_cast<std::uint8_t>(b)))) return true;
    }
    x = a.accept(x, k);
    if (a.is_match(x)) return true;
  }
  return false;
}

// False only when no key k with start < k <= end (k <= end without a start) can be accepted.
template <wendrix_fst::Automaton A>
bool can_block_match_automaton(std::optional<Key> start, Key end, const A& a) {
  Key s;
  if (!start) {
    if (a.is_match(a.start())) return true;
  } else {
    s = *start;
  }
  if (!std::lexicographical_compare(s.begin(), s.end(), end.begin(), end.end())) return false;
  std::size_t p = 0;
  while (p < s.size() && p < end.size() && s[p] == end[p]) ++p;
  auto base = a.start();
  for (std::size_t i = 0; i < p; ++i) {
    base = a.accept(base, end[i]);
    if (!a.can_match(base)) return false;
  }
  if (p == s.size()) return match_range_end(end.subspan(p), a, base);
  const std::uint8_t sb = s[p], eb = end[p];
  for (unsigned b = sb + 1u; b < eb; ++b) {
    if (a.can_match(a.accept(base, static_cast<std::uint8_t>(b)))) return true;
  }
  // Start side: keys above s that share its first bytes.
  auto x = a.accept(base, sb);
  bool start_side = true;
  for (std::size_t i = p + 1; i < s.size() && start_side; ++i) {
    if (!a.can_match(x)) {
      start_side = false;
      break;
    }
    for (unsigned b = s[i] + 1u; b <= 255; ++b) {
      if (a.can_match(a.accept(x, static_cast<std::uint8_t>(b)))) return true;
    }
    x = a.accept(x, s[i]);
  }
  if (start_side && a.can_match(x)) {
    for (unsigned b = 0; b <= 255; ++b) {
      if (a.can_match(a.accept(x, static_cast<std::uint8_t>(b)))) return true;
    }
  }
  auto y = a.accept(base, eb);
  if (a.is_match(y)) return true;
  return match_range_end(end.subspan(p + 1), a, y);
}

}  // namespace block_match_automaton

// The blocks of an index that may hold a key the automaton accepts, in block order.
template <wendrix_fst::Automaton A>
class BlockIter {
 public:
  using Item = std::pair<std::uint64_t, BlockAddr>;

  BlockIter(const SSTableIndex& index, const A& aut) : index_(index), aut_(aut) {
    if (const auto* v3 = std::get_if<sstable_index_v3::SSTableIndexV3>(&index.form())) {
      stream_.emplace(v3->fst, wendrix_fst::MatchAll{}, wendrix_fst::raw::Bound::unbounded(),
                      wendrix_fst::raw::Bound::unbounded(), false);
    }
  }

  // Nothing at the end; a damaged transducer ends the walk and sets status().
  std::optional<Item> next() {
    const auto& form = index_.form();
    if (std::holds_alternative<sstable_index_v3::SingleBlock>(form)) {
      if (done_) return std::nullopt;
      done_ = true;
      return Item{0, std::get<sstable_index_v3::SingleBlock>(form).addr};
    }
    if (const auto* v2 = std::get_if<sstable_index_v2::SSTableIndex>(&form)) {
      while (pos_ < v2->blocks.size()) {
        const std::size_t i = pos_++;
        std::optional<Key> start;
        if (i > 0) start = Key(v2->blocks[i - 1].block_key);
        if (block_match_automaton::can_block_match_automaton(start, v2->blocks[i].block_key, aut_)) {
          return Item{i, v2->blocks[i].block_addr};
        }
      }
      return std::nullopt;
    }
    const auto& v3 = std::get<sstable_index_v3::SSTableIndexV3>(form);
    while (auto item = stream_->next()) {
      std::optional<Key> start;
      if (has_previous_) start = Key(previous_);
      const bool passes = block_match_automaton::can_block_match_automaton(start, item->first, aut_);
      previous_.assign(item->first.begin(), item->first.end());
      has_previous_ = true;
      if (passes) {
        if (auto addr = v3.store.get(item->second)) return Item{item->second, *addr};
      }
    }
    if (const auto* e = stream_->error()) {
      error_.emplace(wendrix_common::IoError::invalid_data("SSTable corruption"));
      (void)e;
    }
    return std::nullopt;
  }

  IoResult<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  const SSTableIndex& index_;
  const A& aut_;
  std::optional<wendrix_fst::raw::StreamWithState<wendrix_fst::MatchAll>> stream_;
  std::vector<std::uint8_t> previous_;
  bool has_previous_ = false;
  std::size_t pos_ = 0;
  bool done_ = false;
  std::optional<wendrix_common::IoError> error_;
};

}  // namespace wendrix_sstable
