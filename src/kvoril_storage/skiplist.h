#pragma once
// The memtable's sorted store: a skiplist of (key, stamp) versions whose nodes, keys and values
// all live in one arena.
//
// One writer at a time (under the owner's write access) and any number of readers without a lock:
// a node is complete before the release store that links it and never changes afterwards, except
// that its version record may be replaced by a newer one that points back at the record it
// replaced. Every insert takes the next sequence number, and a reader that keeps the sequence
// number of its moment skips every node and record written after it: it reads exactly what the
// list held then, however many inserts follow.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kvoril_storage/arena.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::skiplist {

using ByteView = std::span<const std::uint8_t>;
using hlc::Hlc;

// A version's payload as stored; a value's bytes follow the record.
struct StoredVer {
  std::uint64_t seq;          // the insert that wrote it
  const StoredVer* replaced;  // the record of the same node that this one replaced, or null
  std::uint32_t len;
  bool is_value;
  ByteView bytes() const { return {reinterpret_cast<const std::uint8_t*>(this + 1), len}; }
};

class Node {
 public:
  static constexpr int kMaxHeight = 12;

  ByteView key() const {
    return {reinterpret_cast<const std::uint8_t*>(&next_[height_]), key_len_};
  }
  Hlc stamp() const { return stamp_; }
  std::uint64_t seq() const { return seq_; }
  // The record a reader at `seq` sees; never null when seq() <= seq.
  const StoredVer* ver_at(std::uint64_t seq) const {
    const StoredVer* v = ver_.load(std::memory_order_acquire);
    while (v && v->seq > seq) v = v->replaced;
    return v;
  }
  const Node* next(int level) const { return next_[level].load(std::memory_order_acquire); }
  // Starts fetching the newest version record, which lies apart from the node.
  void prefetch_ver() const { __builtin_prefetch(ver_.load(std::memory_order_acquire)); }

 private:
  friend class VersionList;
  Node(Hlc stamp, std::uint64_t seq, const StoredVer* ver, std::uint32_t key_len, int height)
      : stamp_(stamp),
        seq_(seq),
        ver_(ver),
        key_len_(key_len),
        height_(static_cast<std::uint8_t>(height)) {}

  Hlc stamp_;
  std::uint64_t seq_;
  std::atomic<const StoredVer*> ver_;
  std::uint32_t key_len_;
  std::uint8_t height_;
  // `height_` links are allocated, lowest level first; the key's bytes follow them.
  std::atomic<Node*> next_[1];
};

// Order: keys ascending by plain byte comparison (a prefix first), stamps descending.
class VersionList {
 public:
  VersionList();
  VersionList(const VersionList&) = delete;
  VersionList& operator=(const VersionList&) = delete;

  // The node of (key, stamp) and whether it was made now: in one descent, the node already there,
  // or a new one holding `value` (a tombstone when absent). Writer only.
  std::pair<const Node*, bool> insert(ByteView key, Hlc stamp, std::optional<ByteView> value);
  // Gives a node a new record; readers of an earlier moment keep seeing the old one. Writer only.
  void replace(const Node* node, std::optional<ByteView> value);

  // The first node, and the first at or after (key, stamp); null at the end.
  const Node* first() const { return head()->next(0); }
  const Node* lower_bound(ByteView key, Hlc stamp) const;
  // The last node before (key, stamp) (before the end when key is absent); null when none.
  const Node* last_before(std::optional<ByteView> key, Hlc stamp) const;

  // The sequence number of the latest insert: every node and record a reader at it may see.
  std::uint64_t seq() const { return seq_.load(std::memory_order_acquire); }
  // Bytes the arena took.
  std::size_t arena_bytes() const { return arena_.reserved(); }

 private:
  Node* head() const { return reinterpret_cast<Node*>(head_storage_); }
  const StoredVer* make_ver(std::uint64_t seq, const StoredVer* replaced,
                            std::optional<ByteView> value);
  int random_height();

  arena::Arena arena_;
  alignas(Node) mutable std::byte
      head_storage_[sizeof(Node) + (Node::kMaxHeight - 1) * sizeof(std::atomic<Node*>)];
  std::atomic<int> height_{1};
  std::atomic<std::uint64_t> seq_{0};
  std::uint64_t rng_ = 0x9e3779b97f4a7c15ull;
  // The node of the latest insert and, per level below the list's height, the last node at or
  // before it (writer only).
  Node* last_ = nullptr;
  Node* last_prev_[Node::kMaxHeight] = {};
};

}  // namespace kvoril_storage::skiplist
