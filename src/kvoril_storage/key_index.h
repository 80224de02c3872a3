#pragma once
// A memtable's exact-key index: key hash -> the skiplist node of the key's newest version.
//
// A point read over a large memtable would otherwise descend the skiplist, one cache miss per
// level; here it costs one bucket (a cache line) and the node. The skiplist stays the order for
// scans and the index is consulted only for exact keys.
//
// Open addressing over 64-byte buckets of five slots, each slot a node and the upper half of the
// key's hash, so a probe reads the node only on a matching hash and growing rehashes without
// reading a node; a full bucket sends the probe to the next one. Nothing is ever removed.
//
// A bucket is a cache miss on insert too, and rows arrive one at a time: an added node waits in a
// short queue while its bucket is fetched, and is placed when kAhead later nodes have come. A
// read looks in the queue before the table, and takes the newest stamp of what it finds.
//
// One writer at a time; readers take no lock: a slot is complete before the release store of its
// bucket's count, a slot's node is replaced by a release store, a queued node is placed before its
// queue slot is reused, and a table outgrown is kept until the index dies, so a reader that loaded
// it reads on the state of its moment.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "kvoril_storage/arena.h"
#include "kvoril_storage/skiplist.h"

namespace kvoril_storage::memtable {

class KeyIndex {
 public:
  KeyIndex() = default;
  // Hands its large tables to the next indexes of the process (see make_table).
  ~KeyIndex();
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
  // Records a node just linked; it becomes the key's entry when its stamp is the key's newest.
  // Writer only, and only while active.
  void add(std::uint64_t hash, const skiplist::Node* node);
  // The node of the key's newest version when the key is held; null otherwise or when inactive.
  const skiplist::Node* find(std::uint64_t hash, std::span<const std::uint8_t> key) const;

  // Bytes the index's tables took, outgrown ones included.
  std::size_t bytes() const { return bytes_; }
  // Keys placed so far (writer only; the queue's few not yet among them).
  std::size_t keys() const { return tables_.empty() ? 0 : tables_.back()->keys; }

 private:
  static constexpr int kSlots = 5;
  static constexpr int kAhead = 8;
  struct alignas(64) Bucket {
    std::atomic<std::uint32_t> hash[kSlots];
    std::atomic<std::uint8_t> count;
    std::atomic<const skiplist::Node*> node[kSlots];
  };
  static_assert(sizeof(Bucket) == arena::kLineBytes);
  // Buckets live in raw pages and are never destroyed.
  static_assert(std::is_trivially_destructible_v<Bucket>);
  struct Table {
    arena::Pages pages;
    Bucket* buckets = nullptr;  // in pages
    std::uint64_t mask = 0;
    std::size_t keys = 0;
    std::size_t capacity = 0;  // keys held before it grows
  };

  // A table of at least `keys` capacity, counted in bytes() once published. Its pages are those
  // of a dead index's table of the same size when one is kept.
  std::unique_ptr<Table> make_table(std::size_t keys);
  // Gives the tables' pages to the spare tables and empties the index.
  void release_tables();
  // Puts the node in its place in the table: the key's slot when present, else a new slot.
  static void place(Table& t, std::uint32_t hash, const skiplist::Node* node);
  void grow();
  // Keeps the table and makes it the one readers use.
  void publish(std::unique_ptr<Table> t);
  // The newer of a found node and a queued one.
  static const skiplist::Node* newer(const skiplist::Node* a, const skiplist::Node* b);

  std::atomic<Table*> current_{nullptr};
  // Nodes added but not yet placed, each with its held hash (stored before the node).
  std::atomic<const skiplist::Node*> queued_[kAhead] = {};
  std::atomic<std::uint32_t> queued_hash_[kAhead] = {};
  unsigned next_queued_ = 0;
  // Every table made, the current one last: outgrown ones may still be read.
  std::vector<std::unique_ptr<Table>> tables_;
  std::size_t bytes_ = 0;
};

}  // namespace kvoril_storage::memtable
