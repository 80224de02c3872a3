/*
 * Turns a key or an ordinal into the block that may hold it, for each form of the index. Loading
 * yields either a sorted vector of block metas, decoded from an embedded table, or a transducer
 * with an address store beside it. The variant class at the end picks the code for the form it
 * holds: a key first becomes a block number, by binary search or by a walk down the transducer,
 * and that number then becomes an address.
 */
#include "wendrix_sstable/sstable_index.h"

#include <algorithm>

#include "wendrix_sstable/delta.h"

namespace wendrix_sstable {

namespace sstable_index_v2 {

IoResult<SSTableIndex> SSTableIndex::load(wendrix_common::OwnedBytes bytes) {
  std::vector<wendrix_common::OwnedBytes> chunks;
  chunks.push_back(std::move(bytes));
  DeltaReader<value::IndexValueReader> reader{BlockReader(std::move(chunks))};
  SSTableIndex index;
  std::vector<std::uint8_t> key;
  while (KV_TRY(reader.advance())) {
    // An entry holds only the length of the prefix it shares with the entry before and its own
    // suffix, so key must live across iterations. After "k012", a kept length of 2 and the suffix
    // "3" give "k03".
    key.resize(reader.kept_prefix_len());
    key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
    index.blocks.push_back({key, reader.value()});
  }
  return index;
}

std::optional<std::uint64_t> SSTableIndex::locate_with_key(Key key) const {
  // Needs the blocks sorted by key. The comparison is strict, so an equal block key is a hit: with
  // block keys "b" and "d", both "c" and "d" give block 1, and "e" gives nothing.
  const auto it = std::partition_point(blocks.begin(), blocks.end(), [&](const BlockMeta& m) {
    return std::lexicographical_compare(m.block_key.begin(), m.block_key.end(), key.begin(),
                                        key.end());
  });
  if (it == blocks.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - blocks.begin());
}

std::optional<BlockAddr> SSTableIndex::get_block_with_key(Key key) const {
  const auto n = locate_with_key(key);
  if (!n) return std::nullopt;
  return blocks[*n].block_addr;
}

}  // namespace sstable_index_v2

namespace sstable_index_v3 {
namespace {

using wendrix_fst::raw::NodeView;
using wendrix_fst::raw::Output;

// The output of the first key at or above key. A point lookup runs this once, so it walks the
// transducer directly, reusing one stack per thread, instead of opening a stream.
std::optional<std::optional<Output>> lower_bound(const wendrix_fst::raw::Fst& fst, Key key) {
  // A node passed on the way down, the transition taken out of it, and the output summed before
  // that transition, which is where a later sibling has to start from.
  struct Frame {
    NodeView node;
    std::size_t trans;
    Output out;
  };
  thread_local std::vector<Frame> stack;
  // Returns from the middle of a walk leave frames behind, so the stack is emptied on entry; its
  // capacity is kept.
  stack.clear();
  using Found = std::optional<std::optional<Output>>;  // outer empty: damaged transducer
  // The smallest key through transition j of node.
  const auto smallest_from = [&](NodeView node, std::size_t j, Output out) -> Found {
    // After transition j, take the first transition of each node until one is final. A key sorts
    // before its own extensions, so the first final node met is the smallest key. A node that is
    // not final and has no transitions leads to no key and counts as damage.
    for (;;) {
      const auto t = node.transition(j);
      if (!t) return std::nullopt;
      auto child = fst.node(t->addr);
      if (!child) return std::nullopt;
      out += t->output;
      node = *child;
      if (node.is_final()) return std::optional<Output>(out + node.final_output());
      if (node.len() == 0) return std::nullopt;
      j = 0;
    }
  };
  auto root = fst.root();
  if (!root) return std::nullopt;
  NodeView node = *root;
  Output out = 0;
  bool whole_key = true;
  for (const std::uint8_t b : key) {
    if (const auto i = node.find_input(b)) {
      const auto t = node.transition(*i);
      if (!t) return std::nullopt;
      auto child = fst.node(t->addr);
      if (!child) return std::nullopt;
      // The frame is pushed before t->output is added, so its sum excludes the transition being
      // taken.
      stack.push_back({node, *i, out});
      out += t->output;
      node = *child;
      continue;
    }
    // No transition carries b. Transitions are in byte order, so the first one above b leads to
    // the smallest larger key: with transitions 'a' and 'd' and b = 'c', j stops at 'd'.
    std::size_t j = 0;
    while (j < node.len() && node.input(j) < b) ++j;
    if (j < node.len()) return smallest_from(node, j, out);
    whole_key = false;
    break;
  }
  // All of key was matched. Either it is a block key itself, or its smallest extension is the
  // answer.
  if (whole_key) {
    if (node.is_final()) return std::optional<Output>(out + node.final_output());
    if (node.len() > 0) return smallest_from(node, 0, out);
  }
  // Nothing below this node is large enough, so back up to the deepest ancestor with a later
  // transition. With block keys "abc" and "b", the key "abd" fails below "ab", and the root then
  // offers "b".
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    if (f.trans + 1 < f.node.len()) return smallest_from(f.node, f.trans + 1, f.out);
  }
  // The outer optional is set and the inner one empty: the walk was sound, but key is above every
  // block key.
  return std::optional<Output>();
}

}  // namespace

IoResult<SSTableIndexV3> SSTableIndexV3::load(wendrix_common::OwnedBytes bytes,
                                              std::uint64_t fst_length) {
  const auto corrupt = [] {
    return std::unexpected(wendrix_common::IoError::invalid_data("SSTable corruption"));
  };
  if (fst_length > bytes.len()) return corrupt();
  auto [fst_bytes, store_bytes] = KV_TRY(bytes.split(fst_length));
  auto fst = wendrix_fst::raw::Fst::open(std::move(fst_bytes));
  if (!fst) return corrupt();
  auto store = KV_TRY(BlockAddrStore::open(std::move(store_bytes)));
  // An address store without groups is refused at load, so later lookups have at least one group
  // to search.
  if (store.num_groups() == 0) return corrupt();
  return SSTableIndexV3{std::move(*fst), std::move(store)};
}

IoResult<std::optional<std::uint64_t>> SSTableIndex::locate_with_key(Key key) const {
  return std::visit(
      [&](const auto& f) -> IoResult<std::optional<std::uint64_t>> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, V2>) {
          return f.locate_with_key(key);
        } else if constexpr (std::is_same_v<T, V3>) {
          const auto found = lower_bound(f.fst, key);
          // Only the outer empty value is damage; the inner one is the normal answer for a key
          // above every block.
          if (!found) return std::unexpected(wendrix_common::IoError::invalid_data("SSTable corruption"));
          if (!*found) return std::nullopt;
          return **found;
        } else {
          // There is no block key to compare with, so even a key above all stored ones maps to
          // block 0.
          return std::uint64_t{0};
        }
      },
      form_);
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block) const {
  return std::visit(
      [&](const auto& f) -> std::optional<BlockAddr> {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, V2>) {
          if (block >= f.blocks.size()) return std::nullopt;
          return f.blocks[block].block_addr;
        } else if constexpr (std::is_same_v<T, V3>) {
          return f.store.get(block);
        } else {
          // The one address is the answer whatever the block number.
          return f.addr;
        }
      },
      form_);
}

IoResult<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(Key key) const {
  const auto n = KV_TRY(locate_with_key(key));
  if (!n) return std::nullopt;
  return get_block(*n);
}

std::uint64_t SSTableIndex::get_block_with_ord(std::uint64_t ordinal) const {
  return std::visit(
      [&](const auto& f) -> std::uint64_t {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, V2>) {
          // Finds the first block that starts above the ordinal; the one before it is the answer.
          // With first ordinals 0, 100 and 200, the ordinal 150 stops at index 2 and gives block
          // 1.
          const auto it = std::partition_point(f.blocks.begin(), f.blocks.end(), [&](const BlockMeta& m) {
            return m.block_addr.first_ordinal <= ordinal;
          });
          // The guard keeps the subtraction from going below zero when no block starts at or
          // before the ordinal.
          return it == f.blocks.begin() ? 0 : static_cast<std::uint64_t>(it - f.blocks.begin() - 1);
        } else if constexpr (std::is_same_v<T, V3>) {
          return f.store.binary_search_ord(ordinal).first;
        } else {
          return 0;
        }
      },
      form_);
}

}  // namespace sstable_index_v3
}  // namespace wendrix_sstable
