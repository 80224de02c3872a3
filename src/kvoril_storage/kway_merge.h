#pragma once
// The merge of an engine's sorted sources into one stream in which every key occurs once, with
// its newest version.
//
// Each source yields keys strictly ascending (strictly descending for a descending merge), one
// version per key. Among the versions of one key the winner is the one with the greatest stamp;
// at equal stamps a value beats a tombstone and the bytewise greater value wins; a full tie keeps
// the earlier source. This is the rule the memtable applies to equal (key, stamp) pairs, so merged
// results and stored content agree.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "kvoril_storage/bytes.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/memtable.h"

namespace kvoril_storage::engine {

template <class T>
using Result = std::expected<T, StorageError>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using hlc::Hlc;
using memtable::BasicVer;
using memtable::Ver;

// The value holder of stamp-only merges: there are no value bytes.
struct NoBytes {
  friend bool operator==(const NoBytes&, const NoBytes&) = default;
};

inline ByteView bytes_of(const Bytes& b) { return b; }
inline ByteView bytes_of(const SharedBytes& b) { return b.as_bytes(); }
inline ByteView bytes_of(const NoBytes&) { return {}; }

// A binary heap of source indexes, the one `before(a, b)` puts first on top: the sift steps
// the merges share.
template <class Before>
void heap_push(std::vector<std::size_t>& heap, std::size_t i, const Before& before) {
  heap.push_back(i);
  std::size_t at = heap.size() - 1;
  while (at > 0) {
    std::size_t parent = (at - 1) / 2;
    if (!before(heap[at], heap[parent])) break;
    std::swap(heap[at], heap[parent]);
    at = parent;
  }
}

template <class Before>
std::size_t heap_pop(std::vector<std::size_t>& heap, const Before& before) {
  std::size_t top = heap.front();
  heap.front() = heap.back();
  heap.pop_back();
  std::size_t at = 0;
  while (true) {
    std::size_t l = 2 * at + 1, r = l + 1, min = at;
    if (l < heap.size() && before(heap[l], heap[min])) min = l;
    if (r < heap.size() && before(heap[r], heap[min])) min = r;
    if (min == at) break;
    std::swap(heap[at], heap[min]);
    at = min;
  }
  return top;
}

// One key's version as a merge carries it; B holds the value bytes.
template <class B>
struct MergeEntry {
  Bytes key;
  Hlc stamp;
  BasicVer<B> ver;
  friend bool operator==(const MergeEntry&, const MergeEntry&) = default;
};

// Whether version (sa, va) of a key wins over version (sb, vb) of the same key.
template <class B>
bool newer_version(Hlc sa, const BasicVer<B>& va, Hlc sb, const BasicVer<B>& vb) {
  if (sa != sb) return sa > sb;
  if (va.is_tombstone()) return false;
  if (vb.is_tombstone()) return true;
  return memtable::compare_keys(bytes_of(*va.value), bytes_of(*vb.value)) > 0;
}

template <class B>
using MergeItem = Result<MergeEntry<B>>;

template <class B>
class MergeSource {
 public:
  virtual ~MergeSource() = default;
  // The next item, or nothing when exhausted.
  virtual std::optional<MergeItem<B>> next() = 0;
};
template <class B>
using MergeSourcePtr = std::unique_ptr<MergeSource<B>>;

// A source over entries already collected, in order.
template <class B>
class VectorSource final : public MergeSource<B> {
 public:
  explicit VectorSource(std::vector<MergeEntry<B>> entries) : entries_(std::move(entries)) {}
  std::optional<MergeItem<B>> next() override {
    if (pos_ == entries_.size()) return std::nullopt;
    return MergeItem<B>(std::move(entries_[pos_++]));
  }

 private:
  std::vector<MergeEntry<B>> entries_;
  std::size_t pos_ = 0;
};

template <class B>
class BasicKWayMerge {
 public:
  // Sources in priority order: active memtable, frozen memtables newest first, level-0 tables
  // newest first, then levels 1, 2, ...
  BasicKWayMerge(std::vector<MergeSourcePtr<B>> sources, bool descending)
      : sources_(std::move(sources)), heads_(sources_.size()), descending_(descending) {}
  BasicKWayMerge(BasicKWayMerge&&) = default;
  BasicKWayMerge& operator=(BasicKWayMerge&&) = default;

  // The next key's newest version or the first source error; nothing once every source is done.
  // Heads are kept in a binary heap ordered as the winner rule orders them (key in the merge's
  // direction, then the newer version, then the earlier source), so a step costs a few
  // comparisons however many sources there are; only the sources whose heads were taken are
  // pulled again.
  std::optional<MergeItem<B>> next() {
    if (!started_) {
      started_ = true;
      for (std::size_t i = 0; i < sources_.size(); ++i) refill_.push_back(i);
    }
    // Only the last winner's source to pull, and its next key comes before every other head: it
    // wins as it stands, with no heap step. This is a scan over tables that do not overlap, or
    // over one table once the others are done.
    if (refill_.size() == 1 && !done_[refill_.front()] && !heads_[refill_.front()]) {
      std::size_t i = refill_.front();
      auto item = sources_[i]->next();
      if (!item) {
        done_[i] = true;
        refill_.clear();
      } else if (!item->has_value()) {
        return std::move(*item);
      } else if (heap_.empty() || key_before((*item)->key, heads_[heap_.front()]->key)) {
        return std::move(*item);
      } else {
        heads_[i] = std::move(**item);
        refill_.clear();
        push(i);
      }
    }
    while (!refill_.empty()) {
      std::size_t i = refill_.front();
      if (done_[i] || heads_[i]) {
        refill_.erase(refill_.begin());
        continue;
      }
      auto item = sources_[i]->next();
      if (!item) {
        done_[i] = true;
        refill_.erase(refill_.begin());
        continue;
      }
      // The source is asked again on the next call: an ended table iterator then says so.
      if (!item->has_value()) return std::move(*item);
      refill_.erase(refill_.begin());
      heads_[i] = std::move(**item);
      push(i);
    }
    if (heap_.empty()) return std::nullopt;
    std::size_t best = pop();
    if (!heads_[best]) throw base::ThreadStop("winner head");
    MergeEntry<B> winner = std::move(*heads_[best]);
    heads_[best].reset();
    refill_.push_back(best);
    // Older or equal versions of the same key are dropped.
    while (!heap_.empty() && memtable::compare_keys(heads_[heap_.front()]->key, winner.key) == 0) {
      std::size_t i = pop();
      heads_[i].reset();
      refill_.push_back(i);
    }
    std::sort(refill_.begin(), refill_.end());
    return MergeItem<B>(std::move(winner));
  }

  bool is_descending() const { return descending_; }

 private:
  // Whether key a comes strictly before key b in the merge's direction.
  bool key_before(const Bytes& a, const Bytes& b) const {
    int c = memtable::compare_keys(a, b);
    return descending_ ? c > 0 : c < 0;
  }
  // Whether source a's head comes out before source b's.
  bool before(std::size_t a, std::size_t b) const {
    const MergeEntry<B>& x = *heads_[a];
    const MergeEntry<B>& y = *heads_[b];
    int c = memtable::compare_keys(x.key, y.key);
    if (c != 0) return descending_ ? c > 0 : c < 0;
    if (newer_version(x.stamp, x.ver, y.stamp, y.ver)) return true;
    if (newer_version(y.stamp, y.ver, x.stamp, x.ver)) return false;
    return a < b;
  }
  void push(std::size_t i) {
    heap_push(heap_, i, [this](std::size_t a, std::size_t b) { return before(a, b); });
  }
  std::size_t pop() {
    return heap_pop(heap_, [this](std::size_t a, std::size_t b) { return before(a, b); });
  }

  std::vector<MergeSourcePtr<B>> sources_;
  std::vector<std::optional<MergeEntry<B>>> heads_;
  // An exhausted source is not asked again: table iterators end for good after an error.
  std::vector<bool> done_ = std::vector<bool>(sources_.size(), false);
  bool descending_;
  bool started_ = false;
  std::vector<std::size_t> heap_;    // sources with a head
  std::vector<std::size_t> refill_;  // sources to pull before the next choice, ascending
};

// Owned values: merged_iter, versioned scans and pages.
using KWayMerge = BasicKWayMerge<Bytes>;
// Values as slices of cached table blocks: scan_range_iter.
using SharedKWayMerge = BasicKWayMerge<SharedBytes>;
// Stamps only: stamp pages.
using StampMerge = BasicKWayMerge<NoBytes>;

}  // namespace kvoril_storage::engine
