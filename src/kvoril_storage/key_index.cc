#include "kvoril_storage/key_index.h"

#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "kvoril_storage/key_hint.h"

namespace kvoril_storage::memtable {
namespace {

// A slot keeps the upper half of the hash, whose low bits pick the bucket.
std::uint32_t held_hash(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
std::uint64_t bucket_of(std::uint32_t held, std::uint64_t mask) { return held & mask; }

bool same_key(const skiplist::Node* n, std::span<const std::uint8_t> key) {
  std::span<const std::uint8_t> k = n->key();
  return k.size() == key.size() && (key.empty() || std::memcmp(k.data(), key.data(), key.size()) == 0);
}

// Pages of the tables of indexes gone, for the indexes made after them. A large memtable's
// index grows through the sizes the one before it reached, and fresh pages cost its writer a
// fault and the system's zeroing per page, several times what clearing backed ones costs. Only
// large tables are kept (small ones come cheaply from the allocator), and a few megabytes in
// all, so a process whose memtables stay small holds nothing here.
class SpareTables {
 public:
  static constexpr std::size_t kSmallest = std::size_t{256} << 10;
  static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

  static SpareTables& get() {
    // Never destroyed: an index may die during the process's exit.
    static SpareTables* spare = new SpareTables;
    return *spare;
  }

  // Pages of exactly `bytes` when some are kept, else null.
  arena::Pages take(std::size_t bytes) {
    if (bytes < kSmallest) return nullptr;
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first != bytes) continue;
      arena::Pages p = std::move(it->second);
      kept_.erase(it);
      held_ -= bytes;
      return p;
    }
    return nullptr;
  }

  // Keeps the pages when they fit; they are freed otherwise.
  void give(std::size_t bytes, arena::Pages pages) {
    if (bytes < kSmallest || !pages) return;
    std::lock_guard lock(mu_);
    if (held_ + bytes > kMaxBytes) return;
    kept_.emplace_back(bytes, std::move(pages));
    held_ += bytes;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, arena::Pages>> kept_;
  std::size_t held_ = 0;
};

}  // namespace

KeyIndex::~KeyIndex() { release_tables(); }

void KeyIndex::release_tables() {
  current_.store(nullptr, std::memory_order_release);
  for (auto& t : tables_) {
    if (t) SpareTables::get().give((t->mask + 1) * sizeof(Bucket), std::move(t->pages));
  }
  tables_.clear();
  bytes_ = 0;
}

KeyIndex::KeyIndex(KeyIndex&& other) noexcept { *this = std::move(other); }

KeyIndex& KeyIndex::operator=(KeyIndex&& other) noexcept {
  if (this == &other) return *this;
  for (int i = 0; i < kAhead; ++i) {
    queued_hash_[i].store(other.queued_hash_[i].exchange(0, std::memory_order_relaxed),
                          std::memory_order_relaxed);
    queued_[i].store(other.queued_[i].exchange(nullptr, std::memory_order_relaxed),
                     std::memory_order_relaxed);
  }
  next_queued_ = std::exchange(other.next_queued_, 0);
  release_tables();
  current_.store(other.current_.exchange(nullptr, std::memory_order_relaxed),
                 std::memory_order_release);
  tables_ = std::move(other.tables_);
  other.tables_.clear();
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

std::unique_ptr<KeyIndex::Table> KeyIndex::make_table(std::size_t keys) {
  // Three quarters full at most: a probe then mostly ends in its first bucket.
  std::size_t buckets = std::bit_ceil((keys * 4 + 3 * kSlots - 1) / (3 * kSlots));
  auto t = std::make_unique<Table>();
  const std::size_t bytes = buckets * sizeof(Bucket);
  t->pages = SpareTables::get().take(bytes);
  if (!t->pages) t->pages = arena::allocate_pages(bytes);
  t->buckets = reinterpret_cast<Bucket*>(t->pages.get());
  // Kept pages hold a dead index's buckets: every table starts empty.
  std::uninitialized_value_construct_n(t->buckets, buckets);
  t->mask = buckets - 1;
  t->capacity = buckets * kSlots * 3 / 4;
  return t;
}

void KeyIndex::place(Table& t, std::uint32_t hash, const skiplist::Node* node) {
  for (std::uint64_t b = bucket_of(hash, t.mask);; b = (b + 1) & t.mask) {
    Bucket& bucket = t.buckets[b];
    const int count = bucket.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      if (bucket.hash[i].load(std::memory_order_relaxed) != hash) continue;
      const skiplist::Node* held = bucket.node[i].load(std::memory_order_relaxed);
      if (!same_key(held, node->key())) continue;
      if (held->stamp() < node->stamp()) bucket.node[i].store(node, std::memory_order_release);
      return;
    }
    if (count < kSlots) {
      bucket.node[count].store(node, std::memory_order_relaxed);
      bucket.hash[count].store(hash, std::memory_order_relaxed);
      bucket.count.store(static_cast<std::uint8_t>(count + 1), std::memory_order_release);
      ++t.keys;
      return;
    }
  }
}

void KeyIndex::build(const skiplist::VersionList& list, std::size_t keys) {
  std::unique_ptr<Table> t = make_table(keys);
  // A key's newest version comes first in the list; its older ones leave its slot as it is.
  for (const skiplist::Node* n = list.first(); n; n = n->next(0)) {
    place(*t, held_hash(key_hash(n->key())), n);
  }
  publish(std::move(t));
}

void KeyIndex::grow() {
  const Table& old = *tables_.back();
  std::unique_ptr<Table> t = make_table(old.capacity * 2);
  for (std::uint64_t b = 0; b <= old.mask; ++b) {
    const Bucket& bucket = old.buckets[b];
    const int count = bucket.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      place(*t, bucket.hash[i].load(std::memory_order_relaxed),
            bucket.node[i].load(std::memory_order_relaxed));
    }
  }
  publish(std::move(t));
}

void KeyIndex::publish(std::unique_ptr<Table> t) {
  // Kept before it is shown: a push_back that fails must not leave readers on a freed table.
  Table* shown = t.get();
  tables_.push_back(std::move(t));
  bytes_ += (shown->mask + 1) * sizeof(Bucket);
  current_.store(shown, std::memory_order_release);
}

void KeyIndex::add(std::uint64_t hash, const skiplist::Node* node) {
  const unsigned at = next_queued_++ % kAhead;
  Table& t = *tables_.back();
  // The node queued kAhead adds ago is placed, its bucket fetched by now, before its slot is
  // reused: a reader that misses it in the queue finds it in the table.
  if (const skiplist::Node* due = queued_[at].load(std::memory_order_relaxed)) {
    place(t, queued_hash_[at].load(std::memory_order_relaxed), due);
  }
  const std::uint32_t held = held_hash(hash);
  __builtin_prefetch(&t.buckets[bucket_of(held, t.mask)], 1);
  // Release: a reader that sees the new hash beside the old node sees the old node placed.
  queued_hash_[at].store(held, std::memory_order_release);
  queued_[at].store(node, std::memory_order_release);
  // Grown after placing: a table that fails to allocate leaves every node indexed, and the
  // quarter of the slots kept free takes the nodes until a growth succeeds. A queued node
  // fetched into the outgrown table is placed in the new one, only without its fetch.
  if (t.keys >= t.capacity) grow();
}

const skiplist::Node* KeyIndex::newer(const skiplist::Node* a, const skiplist::Node* b) {
  if (!a) return b;
  if (!b) return a;
  return a->stamp() < b->stamp() ? b : a;
}

const skiplist::Node* KeyIndex::find(std::uint64_t hash, std::span<const std::uint8_t> key) const {
  if (!current_.load(std::memory_order_acquire)) return nullptr;
  const std::uint32_t held = held_hash(hash);
  // The queue first, then the table: a node gone from the queue was placed before it went. A
  // node whose slot is being reused may show the next node's hash and be skipped here; it is in
  // the table already.
  const skiplist::Node* queued = nullptr;
  for (int i = 0; i < kAhead; ++i) {
    const skiplist::Node* n = queued_[i].load(std::memory_order_acquire);
    if (n && queued_hash_[i].load(std::memory_order_acquire) == held && same_key(n, key)) {
      queued = newer(queued, n);
    }
  }
  const Table* t = current_.load(std::memory_order_acquire);
  for (std::uint64_t b = bucket_of(held, t->mask);; b = (b + 1) & t->mask) {
    const Bucket& bucket = t->buckets[b];
    const int count = bucket.count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
      if (bucket.hash[i].load(std::memory_order_relaxed) != held) continue;
      const skiplist::Node* n = bucket.node[i].load(std::memory_order_acquire);
      if (same_key(n, key)) return newer(n, queued);
    }
    if (count < kSlots) return queued;
  }
}

}  // namespace kvoril_storage::memtable
