#pragma once
// The bounded key map of the composite collector: a hash table from composite key to bucket
// that also keeps its keys in a max-heap, so the highest kept key is known at once and gives
// way when a lower key arrives. Keys are fixed-length arrays of one to sixteen elements, one
// map type per length, so no key allocates.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "wendrix/aggregation/cached_sub_aggs.h"
#include "wendrix/error.h"

namespace wendrix::aggregation {

inline constexpr std::size_t kMaxCompositeDimensions = 16;

// One element of a composite key: the sort key first (0 missing placed first, 1.. the source's
// column, 255 missing placed last), then the value, already encoded so that unsigned order is
// the requested order.
struct InternalValueRepr {
  std::uint8_t sort_key = 0;
  std::uint64_t encoded_value = 0;
  auto operator<=>(const InternalValueRepr&) const = default;
};

struct CompositeBucketCollector {
  std::uint32_t count = 0;
  BucketId bucket_id = 0;
  bool operator==(const CompositeBucketCollector&) const = default;
};

// A composite key of up to sixteen elements, held in place.
class CompositeKeyBuf {
 public:
  void push(InternalValueRepr e) {
    if (len_ == kMaxCompositeDimensions) base::stop_thread("composite key longer than 16");
    elems_[len_++] = e;
  }
  void pop() { --len_; }
  std::size_t size() const { return len_; }
  std::span<const InternalValueRepr> view() const { return {elems_.data(), len_}; }
  const InternalValueRepr& operator[](std::size_t i) const { return elems_[i]; }

 private:
  std::array<InternalValueRepr, kMaxCompositeDimensions> elems_{};
  std::size_t len_ = 0;
};

template <std::size_t N>
class ArrayHeapMap {
 public:
  using KeyArray = std::array<InternalValueRepr, N>;

  std::size_t len() const { return len_; }
  CompositeBucketCollector* find(std::span<const InternalValueRepr> key);
  // The key must be absent.
  void insert(std::span<const InternalValueRepr> key, CompositeBucketCollector value);
  const KeyArray* peek_highest() const { return heap_.empty() ? nullptr : &heap_.front(); }
  void evict_highest();
  // Reserved heap slots times the key size, plus the table's usable capacity times the entry
  // size.
  std::uint64_t memory_consumption() const;
  std::vector<std::pair<CompositeKeyBuf, CompositeBucketCollector>> into_entries() &&;
  std::string debug_string() const;

 private:
  struct Entry {
    KeyArray key;
    CompositeBucketCollector value;
  };

  static KeyArray to_array(std::span<const InternalValueRepr> key);
  static std::size_t hash(const KeyArray& key);
  std::size_t usable_capacity() const { return entries_.size() - entries_.size() / 8; }
  void grow();
  void table_insert(const KeyArray& key, CompositeBucketCollector value);
  void table_erase(const KeyArray& key);

  // Open addressing with linear probing; the capacity is 0 or a power of two.
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> used_;
  std::size_t len_ = 0;
  std::vector<KeyArray> heap_;
};

namespace composite_map_detail {
template <class Seq>
struct Dims;
template <std::size_t... I>
struct Dims<std::index_sequence<I...>> {
  using type = std::variant<ArrayHeapMap<I + 1>...>;
};
}  // namespace composite_map_detail

class DynArrayHeapMap {
 public:
  using Variant =
      composite_map_detail::Dims<std::make_index_sequence<kMaxCompositeDimensions>>::type;

  // Fails for 0 and for more than 16 dimensions.
  static wendrix::Result<DynArrayHeapMap> try_new(std::size_t dimensions);

  std::size_t dimensions() const { return map_.index() + 1; }
  std::size_t len() const;
  CompositeBucketCollector* find(std::span<const InternalValueRepr> key);
  void insert(std::span<const InternalValueRepr> key, CompositeBucketCollector value);
  // The highest key; empty when the map is.
  std::span<const InternalValueRepr> peek_highest() const;
  void evict_highest();
  std::uint64_t memory_consumption() const;
  // Every entry once, in no promised order.
  std::vector<std::pair<CompositeKeyBuf, CompositeBucketCollector>> into_entries() &&;
  std::string debug_string() const;

 private:
  explicit DynArrayHeapMap(Variant map) : map_(std::move(map)) {}
  Variant map_;
};

// Counts the document under the key while keeping at most `limit` keys: a new key on a full map
// evicts the highest key when it is lower, and is refused otherwise. A counted document is
// pushed to the sub-aggregation cache under the key's bucket id.
void collect_bucket_with_limit(DocId doc, std::uint32_t limit, DynArrayHeapMap& map,
                               std::span<const InternalValueRepr> key,
                               CachedSubAggs<HighCardSubAggCache>* sub_agg,
                               BucketIdProvider& bucket_id_provider);

}  // namespace wendrix::aggregation
