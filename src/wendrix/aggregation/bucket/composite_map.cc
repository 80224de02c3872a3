/*
 * Each key is held twice: in an open-addressing table for lookup and in a max-heap that yields the
 * highest key. Insert and evict change both, so the two hold the same keys. DynArrayHeapMap fixes
 * the key length at construction and forwards its work through std::visit to the matching
 * instance. collect_bucket_with_limit drives it per document. Pointers and spans handed out point
 * into the vectors and must not be used after the next insert or eviction.
 */
#include "wendrix/aggregation/bucket/composite_map.h"

#include <algorithm>
#include <functional>

namespace wendrix::aggregation {

namespace {

// Keys compare element by element; std::less on the arrays gives the same lexicographic order.
template <class KeyArray>
bool key_less(const KeyArray& a, const KeyArray& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::string elems_debug(std::span<const InternalValueRepr> key) {
  std::string out = "[";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    out += "InternalValueRepr { sort_key: " + std::to_string(key[i].sort_key) +
           ", encoded_value: " + std::to_string(key[i].encoded_value) + " }";
  }
  return out + "]";
}

}  // namespace

template <std::size_t N>
typename ArrayHeapMap<N>::KeyArray ArrayHeapMap<N>::to_array(
    std::span<const InternalValueRepr> key) {
  // The copy below writes key.size() elements into an array of N, so a longer key would run past
  // its end.
  if (key.size() != N) base::stop_thread("Key length mismatch");
  KeyArray out;
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}

template <std::size_t N>
std::size_t ArrayHeapMap<N>::hash(const KeyArray& key) {
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (const InternalValueRepr& e : key) {
    h ^= e.encoded_value + (std::uint64_t{e.sort_key} << 56) + (h << 6) + (h >> 2);
    h *= 0x9E3779B97F4A7C15ULL;
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

template <std::size_t N>
CompositeBucketCollector* ArrayHeapMap<N>::find(std::span<const InternalValueRepr> key) {
  // An empty map may have no slots at all, and size 0 would turn the mask into all ones. The key
  // is still converted so that a wrong length stops the thread here too.
  if (len_ == 0) {
    (void)to_array(key);
    return nullptr;
  }
  const KeyArray k = to_array(key);
  const std::size_t mask = entries_.size() - 1;
  // The mask works as a modulo because the capacity is a power of two. The walk ends because
  // usable_capacity() leaves at least one slot free: it allows 7 of 8, 14 of 16.
  for (std::size_t i = hash(k) & mask; used_[i]; i = (i + 1) & mask) {
    if (entries_[i].key == k) return &entries_[i].value;
  }
  return nullptr;
}

template <std::size_t N>
void ArrayHeapMap<N>::grow() {
  std::vector<Entry> old = std::move(entries_);
  std::vector<std::uint8_t> old_used = std::move(used_);
  const std::size_t capacity = old.empty() ? 8 : old.size() * 2;
  entries_.assign(capacity, Entry{});
  used_.assign(capacity, 0);
  // table_insert counts the entries again, and each needs a new slot because the mask has changed.
  // It cannot grow again from here: 7 entries out of 8 slots go into 16, where 14 are usable.
  len_ = 0;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old_used[i]) table_insert(old[i].key, old[i].value);
  }
}

template <std::size_t N>
void ArrayHeapMap<N>::table_insert(const KeyArray& key, CompositeBucketCollector value) {
  // Growth comes before the mask is taken, since it changes the slot count. With 8 slots the
  // eighth entry triggers it, as 7 + 1 exceeds 7; with no slots the first one does.
  if (len_ + 1 > usable_capacity()) grow();
  const std::size_t mask = entries_.size() - 1;
  std::size_t i = hash(key) & mask;
  while (used_[i]) i = (i + 1) & mask;
  entries_[i] = Entry{key, value};
  used_[i] = 1;
  ++len_;
}

template <std::size_t N>
void ArrayHeapMap<N>::table_erase(const KeyArray& key) {
  if (len_ == 0) return;
  const std::size_t mask = entries_.size() - 1;
  std::size_t i = hash(key) & mask;
  while (used_[i] && entries_[i].key != key) i = (i + 1) & mask;
  if (!used_[i]) return;
  used_[i] = 0;
  --len_;
  // Backward shift: later entries of the probe run move up so no lookup stops at the hole.
  for (std::size_t j = (i + 1) & mask; used_[j]; j = (j + 1) & mask) {
    const std::size_t home = hash(entries_[j].key) & mask;
    // An entry stays if its home lies cyclically after the hole i and no later than its own slot
    // j; otherwise its probe would start at or before the hole and stop there. With 8 slots, hole
    // 6 and an entry in slot 0, home 7 stays, while home 6 moves into the hole.
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    entries_[i] = entries_[j];
    used_[i] = 1;
    used_[j] = 0;
    i = j;
  }
}

// A duplicate would enter both heap and table a second time, and one eviction would remove just
// one copy, so collect_bucket_with_limit looks the key up first.
template <std::size_t N>
void ArrayHeapMap<N>::insert(std::span<const InternalValueRepr> key,
                             CompositeBucketCollector value) {
  const KeyArray k = to_array(key);
  heap_.push_back(k);
  std::push_heap(heap_.begin(), heap_.end(), key_less<KeyArray>);
  table_insert(k, value);
}

template <std::size_t N>
void ArrayHeapMap<N>::evict_highest() {
  if (heap_.empty()) return;
  std::pop_heap(heap_.begin(), heap_.end(), key_less<KeyArray>);
  const KeyArray highest = heap_.back();
  heap_.pop_back();
  table_erase(highest);
}

template <std::size_t N>
std::uint64_t ArrayHeapMap<N>::memory_consumption() const {
  // Capacities are used, not lengths, so eviction does not lower the figure; a table of 8 slots
  // counts as 7 entries.
  return heap_.capacity() * sizeof(KeyArray) + usable_capacity() * sizeof(Entry);
}

template <std::size_t N>
std::vector<std::pair<CompositeKeyBuf, CompositeBucketCollector>>
ArrayHeapMap<N>::into_entries() && {
  std::vector<std::pair<CompositeKeyBuf, CompositeBucketCollector>> out;
  out.reserve(len_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!used_[i]) continue;
    CompositeKeyBuf key;
    for (const InternalValueRepr& e : entries_[i].key) key.push(e);
    out.emplace_back(key, entries_[i].value);
  }
  entries_.clear();
  used_.clear();
  heap_.clear();
  len_ = 0;
  return out;
}

template <std::size_t N>
std::string ArrayHeapMap<N>::debug_string() const {
  std::string buckets = "{";
  bool first = true;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (!used_[i]) continue;
    if (!first) buckets += ", ";
    first = false;
    buckets += elems_debug(entries_[i].key) +
               ": CompositeBucketCollector { count: " + std::to_string(entries_[i].value.count) +
               ", bucket_id: " + std::to_string(entries_[i].value.bucket_id) + " }";
  }
  std::string heap = "[";
  for (std::size_t i = 0; i < heap_.size(); ++i) {
    if (i > 0) heap += ", ";
    heap += elems_debug(heap_[i]);
  }
  return "ArrayHeapMap { buckets: " + buckets + "}, heap: " + heap + "] }";
}

namespace {

// Selects the alternative at index dimensions - 1: for 3 the fold emplaces index 2,
// ArrayHeapMap<3>. A count without a match would keep the default first alternative, so try_new
// checks the range beforehand.
template <std::size_t... I>
DynArrayHeapMap::Variant make_dims(std::size_t dimensions, std::index_sequence<I...>) {
  DynArrayHeapMap::Variant out;
  ((dimensions == I + 1 ? (out.template emplace<I>(), 0) : 0), ...);
  return out;
}

}  // namespace

wendrix::Result<DynArrayHeapMap> DynArrayHeapMap::try_new(std::size_t dimensions) {
  if (dimensions == 0) {
    return std::unexpected(
        WendrixError::invalid_argument("DynArrayHeapMap dimension must be at least 1"));
  }
  if (dimensions > kMaxCompositeDimensions) {
    return std::unexpected(WendrixError::invalid_argument(
        "DynArrayHeapMap supports maximum " + std::to_string(kMaxCompositeDimensions) +
        " dimensions, got " + std::to_string(dimensions)));
  }
  return DynArrayHeapMap(
      make_dims(dimensions, std::make_index_sequence<kMaxCompositeDimensions>()));
}

std::size_t DynArrayHeapMap::len() const {
  return std::visit([](const auto& m) { return m.len(); }, map_);
}

CompositeBucketCollector* DynArrayHeapMap::find(std::span<const InternalValueRepr> key) {
  return std::visit([&](auto& m) { return m.find(key); }, map_);
}

void DynArrayHeapMap::insert(std::span<const InternalValueRepr> key,
                             CompositeBucketCollector value) {
  std::visit([&](auto& m) { m.insert(key, value); }, map_);
}

std::span<const InternalValueRepr> DynArrayHeapMap::peek_highest() const {
  return std::visit(
      [](const auto& m) -> std::span<const InternalValueRepr> {
        const auto* top = m.peek_highest();
        if (top == nullptr) return {};
        return {top->data(), top->size()};
      },
      map_);
}

void DynArrayHeapMap::evict_highest() {
  std::visit([](auto& m) { m.evict_highest(); }, map_);
}

std::uint64_t DynArrayHeapMap::memory_consumption() const {
  return std::visit([](const auto& m) { return m.memory_consumption(); }, map_);
}

std::vector<std::pair<CompositeKeyBuf, CompositeBucketCollector>>
DynArrayHeapMap::into_entries() && {
  return std::visit([](auto& m) { return std::move(m).into_entries(); }, map_);
}

std::string DynArrayHeapMap::debug_string() const {
  return "Dim" + std::to_string(dimensions()) + "(" +
         std::visit([](const auto& m) { return m.debug_string(); }, map_) + ")";
}

void collect_bucket_with_limit(DocId doc, std::uint32_t limit, DynArrayHeapMap& map,
                               std::span<const InternalValueRepr> key,
                               CachedSubAggs<HighCardSubAggCache>* sub_agg,
                               BucketIdProvider& bucket_id_provider) {
  CompositeBucketCollector* entry = map.find(key);
  if (entry == nullptr) {
    if (map.len() >= limit) {
      // Reached when limit is 0: there is no highest key to compare with, and the document is not
      // counted.
      if (map.len() == 0) return;
      const std::span<const InternalValueRepr> highest = map.peek_highest();
      // An equal key cannot get here, since find would have returned it. With limit 3 and keys 1,
      // 2 and 4 kept, 3 evicts 4 while 5 is refused.
      if (!std::lexicographical_compare(key.begin(), key.end(), highest.begin(), highest.end())) {
        return;
      }
      map.evict_highest();
    }
    // A key that comes back after eviction starts over from count 0 with a newly drawn id; its
    // earlier count went with the evicted entry.
    map.insert(key, CompositeBucketCollector{0, bucket_id_provider.next_bucket_id()});
    entry = map.find(key);
  }
  ++entry->count;
  if (sub_agg != nullptr) sub_agg->push(entry->bucket_id, doc);
}

}  // namespace wendrix::aggregation
