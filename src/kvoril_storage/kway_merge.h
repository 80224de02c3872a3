#pragma once
// The merge of an engine's sorted sources into one stream in which every key occurs once, with
// its newest version.
//
// Each source yields keys strictly ascending (strictly descending for a descending merge), one
// version per key. Among the versions of one key the winner is the one with the greatest stamp;
// at equal stamps a value beats a tombstone and the bytewise greater value wins; a full tie keeps
// the earlier source. This is the rule the memtable applies to equal (key, stamp) pairs, so merged
// results and stored content agree.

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
  std::optional<MergeItem<B>> next() {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      if (heads_[i] || done_[i]) continue;
      auto item = sources_[i]->next();
      if (!item) {
        done_[i] = true;
        continue;
      }
      if (!item->has_value()) return std::move(*item);
      heads_[i] = std::move(**item);
    }
    std::size_t best = kNone;
    for (std::size_t i = 0; i < heads_.size(); ++i) {
      if (!heads_[i]) continue;
      if (best == kNone || beats(*heads_[i], *heads_[best])) best = i;
    }
    if (best == kNone) return std::nullopt;
    if (!heads_[best]) throw base::ThreadStop("winner head");
    MergeEntry<B> winner = std::move(*heads_[best]);
    heads_[best].reset();
    for (auto& head : heads_) {
      if (head && memtable::compare_keys(head->key, winner.key) == 0) head.reset();
    }
    return MergeItem<B>(std::move(winner));
  }

  bool is_descending() const { return descending_; }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};

  bool beats(const MergeEntry<B>& cand, const MergeEntry<B>& best) const {
    int c = memtable::compare_keys(cand.key, best.key);
    if (c != 0) return descending_ ? c > 0 : c < 0;
    return newer_version(cand.stamp, cand.ver, best.stamp, best.ver);
  }

  std::vector<MergeSourcePtr<B>> sources_;
  std::vector<std::optional<MergeEntry<B>>> heads_;
  // An exhausted source is not asked again: table iterators end for good after an error.
  std::vector<bool> done_ = std::vector<bool>(sources_.size(), false);
  bool descending_;
};

// Owned values: merged_iter, versioned scans and pages.
using KWayMerge = BasicKWayMerge<Bytes>;
// Values as slices of cached table blocks: scan_range_iter.
using SharedKWayMerge = BasicKWayMerge<SharedBytes>;
// Stamps only: stamp pages.
using StampMerge = BasicKWayMerge<NoBytes>;

}  // namespace kvoril_storage::engine
