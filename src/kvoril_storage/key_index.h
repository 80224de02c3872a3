#pragma once
// A memtable's exact-key index: key hash -> the skiplist node of the key's newest version.
//
// A point read over a large memtable would otherwise descend the skiplist, one cache miss per
// level; here it costs one bucket (a cache line) and the node. The skiplist stays the order for
// scans and the index is consulted only for exact keys.
//
// Open addressing over 64-byte buckets of seven slots, each slot a node and an 8-bit tag of the
// key's hash, so a probe reads the node only on a matching tag; a full bucket sends the probe to
// the next one. Nothing is ever removed. One writer at a time; readers take no lock: a slot is
// complete before the release store of its bucket's count, a slot's node is replaced by a release
// store, and a table outgrown is kept until the index dies, so a reader that loaded it reads on
// the state of its moment.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kvoril_storage/skiplist.h"

namespace kvoril_storage::memtable {

class KeyIndex {
 public:
  KeyIndex() = default;
  KeyIndex(const KeyIndex&) = delete;
  KeyIndex& operator=(const KeyIndex&) = delete;
  // A moved-from index is inactive.
  KeyIndex(KeyIndex&& other) noexcept;
  KeyIndex& operator=(KeyIndex&& other) noexcept;

  // Whether the index answers reads; it answers once built.
  bool is_active() const { return current_.load(std::memory_order_acquire) != nullptr; }
  // Indexes the newest version of every key of the list (writer only; needs enough room for
  // `keys` distinct keys, and more may follow).
  void build(const skiplist::VersionList& list, std::size_t keys);
  // Starts fetching the bucket where the key's probe begins.
  void prefetch(std::uint64_t hash) const;
  // Records a node just linked; it becomes the key's entry when its stamp is the key's newest.
  // Writer only, and only while active.
  void add(std::uint64_t hash, const skiplist::Node* node);
  // The node of the key's newest version when the key is held; null otherwise or when inactive.
  const skiplist::Node* find(std::uint64_t hash, std::span<const std::uint8_t> key) const;

  // Bytes the index's tables took, outgrown ones included.
  std::size_t bytes() const { return bytes_; }

 private:
  static constexpr int kSlots = 7;
  struct alignas(64) Bucket {
    std::atomic<const skiplist::Node*> node[kSlots];
    std::atomic<std::uint8_t> tag[kSlots];
    std::atomic<std::uint8_t> count;
  };
  static_assert(sizeof(Bucket) == 64);
  struct Table {
    std::unique_ptr<Bucket[]> buckets;
    int shift = 0;  // bucket of a hash: hash >> shift
    std::uint64_t mask = 0;
    std::size_t keys = 0;
    std::size_t capacity = 0;  // keys held before it grows
  };

  // A table of at least `keys` capacity, counted in bytes().
  std::unique_ptr<Table> make_table(std::size_t keys);
  // Puts the node in its place in the table: the key's slot when present, else a new slot.
  static void place(Table& t, std::uint64_t hash, const skiplist::Node* node);
  void grow();

  std::atomic<Table*> current_{nullptr};
  // Every table made, the current one last: outgrown ones may still be read.
  std::vector<std::unique_ptr<Table>> tables_;
  std::size_t bytes_ = 0;
};

}  // namespace kvoril_storage::memtable
