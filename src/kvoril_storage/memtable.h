#pragma once
// The in-memory, multi-version, sorted buffer of one engine.
//
// Every version is kept. Order of versions: keys ascending by plain byte comparison (a prefix
// sorts first), and for one key stamps descending, so a key's newest version is its first entry.
// Two versions with the same key and stamp converge to one: a value beats a tombstone, and of two
// values the bytewise greater wins, whatever the order they arrived in.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kvoril_storage/bytes.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_storage/key_hint.h"
#include "kvoril_storage/key_index.h"
#include "kvoril_storage/skiplist.h"

namespace kvoril_storage::memtable {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using hlc::Hlc;

// The stamp that sorts before every version of a key: a range starting at (K, kMaxStamp) begins
// with K's newest version, and one ending there excludes all of K.
inline constexpr Hlc kMaxStamp = Hlc::max();

// A version's payload: value bytes, or a tombstone. B is the byte container (owned bytes in the
// memtable, shared slices when read from table blocks).
template <class B>
struct BasicVer {
  std::optional<B> value;  // absent: tombstone

  static BasicVer tombstone() { return BasicVer{}; }
  static BasicVer of(B bytes) { return BasicVer{std::move(bytes)}; }
  bool is_value() const { return value.has_value(); }
  bool is_tombstone() const { return !value.has_value(); }
  friend bool operator==(const BasicVer&, const BasicVer&) = default;
};

using Ver = BasicVer<Bytes>;

// Plain byte order of two keys; a shorter prefix first.
inline int compare_keys(ByteView a, ByteView b) { return bytes::compare_bytewise(a, b); }

// The version of one (key, stamp) pair that is kept when two arrive: true when candidate must
// replace stored.
bool replaces(const Ver& candidate, const Ver& stored);

// A version's place in the order, viewing the memtable's own key bytes.
struct VersionRef {
  ByteView key;
  Hlc stamp;
};

// A version's payload viewing the memtable's own value bytes.
using VerView = BasicVer<ByteView>;

// One version as a walk yields it: `first` is where it sorts, `second` what it holds. The views
// live as long as the memtable's store (the memtable, or the share a SharedRange holds).
struct VersionEntry {
  VersionRef first;
  VerView second;
};

// One key's newest version, copied out of the memtable.
struct LatestEntry {
  Bytes key;
  Hlc stamp;
  Ver ver;
  friend bool operator==(const LatestEntry&, const LatestEntry&) = default;
};

// A forward walk over the versions a reader of one moment sees: nodes and replaced values
// written after that moment are stepped over.
class VersionIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = VersionEntry;
  using difference_type = std::ptrdiff_t;
  using reference = VersionEntry;

  VersionIter() = default;
  // At `node` or the first node after it that the moment sees.
  VersionIter(const skiplist::Node* node, std::uint64_t seq) : node_(node), seq_(seq) { settle(); }

  VersionEntry operator*() const {
    const skiplist::StoredVer* v = node_->ver_at(seq_);
    return VersionEntry{VersionRef{node_->key(), node_->stamp()},
                        v->is_value ? VerView::of(v->bytes()) : VerView::tombstone()};
  }
  // The parts of the entry, each read on its own: a walk that copies them out one by one does
  // not build the whole entry in memory and reload it.
  ByteView key() const { return node_->key(); }
  Hlc stamp() const { return node_->stamp(); }
  const skiplist::StoredVer& ver() const { return *node_->ver_at(seq_); }
  VersionIter& operator++() {
    node_ = node_->next(0);
    settle();
    return *this;
  }
  VersionIter operator++(int) {
    VersionIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const VersionIter& other) const { return node_ == other.node_; }

 private:
  void settle() {
    while (node_ && node_->seq() > seq_) node_ = node_->next(0);
    // The walk's next node is fetched while the caller reads this one, and this node's version
    // record (its node came in with the previous step's fetch) before the caller reads it. A
    // node's header, links and short key span 64 bytes that mostly straddle two cache lines.
    if (node_) {
      if (const skiplist::Node* after = node_->next(0)) {
        __builtin_prefetch(after);
        __builtin_prefetch(reinterpret_cast<const char*>(after) + 63);
      }
      node_->prefetch_ver();
    }
  }

  const skiplist::Node* node_ = nullptr;
  std::uint64_t seq_ = 0;
};

// Every version whose key lies in a range, in order. Borrows the memtable: use it only while the
// memtable lives.
class WeightedRange {
 public:
  using iterator = VersionIter;
  WeightedRange(iterator first, iterator last) : first_(first), last_(last) {}
  iterator begin() const { return first_; }
  iterator end() const { return last_; }
  bool empty() const { return first_ == last_; }

 private:
  iterator first_;
  iterator last_;
};

// The same walk holding a share of the memtable's store. It reads exactly the versions of the
// moment it was taken, for as long as it lives, while the memtable takes inserts: it needs no lock
// on the engine and may outlive the memtable.
class SharedRange {
 public:
  using iterator = VersionIter;
  SharedRange(std::shared_ptr<const skiplist::VersionList> list, iterator first, iterator last)
      : list_(std::move(list)), first_(first), last_(last) {}
  iterator begin() const { return first_; }
  iterator end() const { return last_; }
  bool empty() const { return first_ == last_; }
  // The share that keeps the versions alive, for views into their bytes.
  const std::shared_ptr<const skiplist::VersionList>& owner() const { return list_; }

 private:
  std::shared_ptr<const skiplist::VersionList> list_;
  iterator first_;
  iterator last_;
};

class Memtable {
 public:
  // Below this many entries the skiplist is short and mostly cached, and the filter answers for
  // keys never held; from it on the exact-key index answers point reads.
  static constexpr std::uint64_t kIndexFrom = 512;

  Memtable() = default;
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;
  // A moved-from memtable is empty.
  Memtable(Memtable&& other);
  Memtable& operator=(Memtable&& other);

  // Never fails. Charges key + value + 48 bytes to size() on every call, kept or not, and the
  // exact-key index's tables as they are made. The bytes are copied into the memtable's own store.
  void insert(ByteView key, Hlc stamp, std::optional<ByteView> value);
  void insert(const Bytes& key, Hlc stamp, const Ver& ver);

  // The key's newest version, tombstone included. Once the memtable holds kIndexFrom entries these
  // point reads take no lock against the writer: they see each insert whole or not at all.
  std::optional<std::pair<Hlc, Ver>> get_entry_versioned(ByteView key) const;
  // The newest version's stamp and whether it is a value (true) or a tombstone (false).
  std::optional<std::pair<Hlc, bool>> get_stamp(ByteView key) const;

  // Newest version of every key in [start, end), ascending; an absent bound is open.
  std::vector<LatestEntry> range_latest(std::optional<ByteView> start,
                                        std::optional<ByteView> end) const;
  // Newest versions of at most limit keys strictly after `after` (from the first key when
  // absent), ascending.
  std::vector<LatestEntry> range_latest_page(std::optional<ByteView> after,
                                             std::size_t limit) const;
  // Newest versions of at most limit keys strictly before `before` (from the last key when
  // absent), descending.
  std::vector<LatestEntry> range_latest_page_desc(std::optional<ByteView> before,
                                                  std::size_t limit) const;
  // All versions with keys in [start, end), in order; empty when start >= end.
  WeightedRange weighted_range(std::optional<ByteView> start, std::optional<ByteView> end) const;
  // The same as a SharedRange. Taking one needs the same access as any read; once taken, it reads
  // on while the memtable takes inserts.
  SharedRange shared_range(std::optional<ByteView> start, std::optional<ByteView> end) const;
  // The memtable as it is now, sharing its store: every read of the copy, point and range, sees
  // exactly the versions inserted before this call, while this memtable takes inserts. Taking it
  // needs the same access as any read; the copy needs none and may outlive this memtable.
  Memtable moment() const;

  // The largest stamp among all entries.
  std::optional<Hlc> max_hlc() const { return newest_; }

  // The smallest stamp ever inserted (kept even when that version was dropped).
  std::optional<Hlc> oldest_stamp() const { return oldest_; }
  // The greatest stamp ever inserted: at or above every stamp held, in constant time.
  std::optional<Hlc> newest_stamp() const { return newest_; }
  // Distinct (key, stamp) pairs held.
  std::uint64_t entry_count() const { return entry_count_; }
  // Of those, the ones made by a tombstone.
  std::uint64_t tombstone_count() const { return tombstone_count_; }
  // Distinct keys, once the exact-key index counts them (a few short while nodes wait to be
  // placed); none before.
  std::optional<std::uint64_t> key_count() const;
  // Approximate bytes charged.
  std::uint64_t size() const { return size_; }
  bool empty() const { return entry_count_ == 0; }

 private:
  // The first node at or after key's newest version; the first node when key is absent.
  const skiplist::Node* seek(std::optional<ByteView> key) const;
  // The node of key's newest version; null when key is not held.
  const skiplist::Node* find(ByteView key) const;
  VersionIter iter_at(const skiplist::Node* node) const { return VersionIter(node, seq()); }
  // The sequence number every read stops at: the moment's, or the list's latest insert.
  std::uint64_t seq() const { return moment_ ? *moment_ : list_->seq(); }

  std::optional<Hlc> oldest_;
  std::optional<Hlc> newest_;
  // Shared with the SharedRanges taken from it; never copied, only appended to.
  std::shared_ptr<skiplist::VersionList> list_ = std::make_shared<skiplist::VersionList>();
  std::uint64_t entry_count_ = 0;
  std::uint64_t tombstone_count_ = 0;
  std::uint64_t size_ = 0;
  // Set on a moment: the index and the filter below follow the newest state, so a moment's point
  // reads walk the list instead.
  std::optional<std::uint64_t> moment_;
  // Filled until the index is built, then left as it is.
  KeyHint hint_;
  KeyIndex index_;
};

}  // namespace kvoril_storage::memtable
