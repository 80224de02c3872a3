#include "kvoril_storage/key_index.h"

#include <bit>
#include <cstring>
#include <utility>

#include "kvoril_storage/key_hint.h"

namespace kvoril_storage::memtable {
namespace {

// The low byte tags the slot; the bits above it pick the bucket, so the two stay independent.
std::uint8_t tag_of(std::uint64_t hash) { return static_cast<std::uint8_t>(hash); }
std::uint64_t bucket_of(std::uint64_t hash, std::uint64_t mask) { return (hash >> 8) & mask; }

bool same_key(const skiplist::Node* n, std::span<const std::uint8_t> key) {
  std::span<const std::uint8_t> k = n->key();
  return k.size() == key.size() && (key.empty() || std::memcmp(k.data(), key.data(), key.size()) == 0);
}

}  // namespace

KeyIndex::KeyIndex(KeyIndex&& other) noexcept
    : current_(other.current_.exchange(nullptr, std::memory_order_relaxed)),
      tables_(std::move(other.tables_)),
      bytes_(std::exchange(other.bytes_, 0)) {
  other.tables_.clear();
}

KeyIndex& KeyIndex::operator=(KeyIndex&& other) noexcept {
  if (this == &other) return *this;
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
  t->buckets = std::make_unique<Bucket[]>(buckets);
  t->mask = buckets - 1;
  t->capacity = buckets * kSlots * 3 / 4;
  bytes_ += buckets * sizeof(Bucket);
  return t;
}

void KeyIndex::place(Table& t, std::uint64_t hash, const skiplist::Node* node) {
  const std::uint8_t tag = tag_of(hash);
  for (std::uint64_t b = bucket_of(hash, t.mask);; b = (b + 1) & t.mask) {
    Bucket& bucket = t.buckets[b];
    const int count = bucket.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      if (bucket.tag[i].load(std::memory_order_relaxed) != tag) continue;
      const skiplist::Node* held = bucket.node[i].load(std::memory_order_relaxed);
      if (!same_key(held, node->key())) continue;
      if (held->stamp() < node->stamp()) bucket.node[i].store(node, std::memory_order_release);
      return;
    }
    if (count < kSlots) {
      bucket.node[count].store(node, std::memory_order_relaxed);
      bucket.tag[count].store(tag, std::memory_order_relaxed);
      bucket.count.store(static_cast<std::uint8_t>(count + 1), std::memory_order_release);
      ++t.keys;
      return;
    }
  }
}

void KeyIndex::build(const skiplist::VersionList& list, std::size_t keys) {
  std::unique_ptr<Table> t = make_table(keys);
  // A key's newest version comes first in the list; its older ones leave its slot as it is.
  for (const skiplist::Node* n = list.first(); n; n = n->next(0)) place(*t, key_hash(n->key()), n);
  current_.store(t.get(), std::memory_order_release);
  tables_.push_back(std::move(t));
}

void KeyIndex::grow() {
  const Table& old = *tables_.back();
  std::unique_ptr<Table> t = make_table(old.capacity * 2);
  for (std::uint64_t b = 0; b <= old.mask; ++b) {
    const Bucket& bucket = old.buckets[b];
    const int count = bucket.count.load(std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) {
      const skiplist::Node* n = bucket.node[i].load(std::memory_order_relaxed);
      place(*t, key_hash(n->key()), n);
    }
  }
  current_.store(t.get(), std::memory_order_release);
  tables_.push_back(std::move(t));
}

void KeyIndex::prefetch(std::uint64_t hash) const {
  if (const Table* t = current_.load(std::memory_order_relaxed)) {
    __builtin_prefetch(&t->buckets[bucket_of(hash, t->mask)], 1);
  }
}

void KeyIndex::add(std::uint64_t hash, const skiplist::Node* node) {
  // Placed before growing: a table that fails to allocate leaves the node indexed, and the
  // quarter of the slots kept free takes the nodes until a growth succeeds.
  place(*tables_.back(), hash, node);
  if (tables_.back()->keys >= tables_.back()->capacity) grow();
}

const skiplist::Node* KeyIndex::find(std::uint64_t hash, std::span<const std::uint8_t> key) const {
  const Table* t = current_.load(std::memory_order_acquire);
  if (!t) return nullptr;
  const std::uint8_t tag = tag_of(hash);
  for (std::uint64_t b = bucket_of(hash, t->mask);; b = (b + 1) & t->mask) {
    const Bucket& bucket = t->buckets[b];
    const int count = bucket.count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
      if (bucket.tag[i].load(std::memory_order_relaxed) != tag) continue;
      const skiplist::Node* n = bucket.node[i].load(std::memory_order_acquire);
      if (same_key(n, key)) return n;
    }
    if (count < kSlots) return nullptr;
  }
}

}  // namespace kvoril_storage::memtable
