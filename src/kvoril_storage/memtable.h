#pragma once
// The in-memory, multi-version, sorted buffer of one engine.
//
// Every version is kept. Order of versions: keys ascending by plain byte comparison (a prefix
// sorts first), and for one key stamps descending, so a key's newest version is its first entry.
// Two versions with the same key and stamp converge to one: a value beats a tombstone, and of two
// values the bytewise greater wins, whatever the order they arrived in.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kvoril_storage/hlc.h"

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
int compare_keys(ByteView a, ByteView b);

// The version of one (key, stamp) pair that is kept when two arrive: true when candidate must
// replace stored.
bool replaces(const Ver& candidate, const Ver& stored);

struct VersionKey {
  Bytes key;
  Hlc stamp;
};

// Map order over (key, stamp); also compares against a borrowed (key, stamp) probe.
struct VersionOrder {
  using is_transparent = void;
  struct Probe {
    ByteView key;
    Hlc stamp;
  };
  static bool less(ByteView ak, Hlc as, ByteView bk, Hlc bs) {
    int c = compare_keys(ak, bk);
    return c != 0 ? c < 0 : bs < as;
  }
  bool operator()(const VersionKey& a, const VersionKey& b) const {
    return less(a.key, a.stamp, b.key, b.stamp);
  }
  bool operator()(const VersionKey& a, const Probe& b) const {
    return less(a.key, a.stamp, b.key, b.stamp);
  }
  bool operator()(const Probe& a, const VersionKey& b) const {
    return less(a.key, a.stamp, b.key, b.stamp);
  }
};

using VersionMap = std::map<VersionKey, Ver, VersionOrder>;

// One key's newest version, copied out of the memtable.
struct LatestEntry {
  Bytes key;
  Hlc stamp;
  Ver ver;
  friend bool operator==(const LatestEntry&, const LatestEntry&) = default;
};

// Every version whose key lies in a range, in map order. Borrows the memtable: use it only while
// the memtable is not changed (a frozen memtable never is).
class WeightedRange {
 public:
  using iterator = VersionMap::const_iterator;
  WeightedRange(iterator first, iterator last) : first_(first), last_(last) {}
  iterator begin() const { return first_; }
  iterator end() const { return last_; }
  bool empty() const { return first_ == last_; }

 private:
  iterator first_;
  iterator last_;
};

// The same walk holding a share of the memtable's map. An insert into a memtable whose map is
// shared copies the map first, so the range reads exactly the versions of the moment it was
// taken, for as long as it lives: it needs no lock on the engine and may outlive the memtable.
class SharedRange {
 public:
  using iterator = VersionMap::const_iterator;
  SharedRange(std::shared_ptr<const VersionMap> map, iterator first, iterator last)
      : map_(std::move(map)), first_(first), last_(last) {}
  iterator begin() const { return first_; }
  iterator end() const { return last_; }
  bool empty() const { return first_ == last_; }
  // The share that keeps the versions alive, for views into their values.
  const std::shared_ptr<const VersionMap>& owner() const { return map_; }

 private:
  std::shared_ptr<const VersionMap> map_;
  iterator first_;
  iterator last_;
};

class Memtable {
 public:
  Memtable() = default;
  Memtable(const Memtable&) = delete;
  Memtable& operator=(const Memtable&) = delete;
  // A moved-from memtable is empty.
  Memtable(Memtable&& other);
  Memtable& operator=(Memtable&& other);

  // Never fails. Charges key + value + 48 bytes to size() on every call, kept or not.
  void insert(Bytes key, Hlc stamp, Ver ver);

  // The key's newest version, tombstone included.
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
  // All versions with keys in [start, end), in map order; empty when start >= end.
  WeightedRange weighted_range(std::optional<ByteView> start, std::optional<ByteView> end) const;
  // The same as a SharedRange. Taking one needs the same access as any read; once taken, it reads
  // on while the memtable takes inserts.
  SharedRange shared_range(std::optional<ByteView> start, std::optional<ByteView> end) const;

  // The largest stamp among all entries.
  std::optional<Hlc> max_hlc() const;

  // The smallest stamp ever inserted (kept even when that version was dropped).
  std::optional<Hlc> oldest_stamp() const { return oldest_; }
  // The greatest stamp ever inserted: at or above every stamp held, in constant time.
  std::optional<Hlc> newest_stamp() const { return newest_; }
  // Distinct (key, stamp) pairs held.
  std::uint64_t entry_count() const { return entry_count_; }
  // Approximate bytes charged.
  std::uint64_t size() const { return size_; }
  bool empty() const { return versions_->empty(); }

 private:
  VersionMap::const_iterator seek(std::optional<ByteView> key) const;
  // Makes the map this memtable's alone before it changes.
  void own_versions();

  std::optional<Hlc> oldest_;
  std::optional<Hlc> newest_;
  // Shared with the SharedRanges taken from it, copied on the first insert while any is held.
  std::shared_ptr<VersionMap> versions_ = std::make_shared<VersionMap>();
  std::uint64_t entry_count_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace kvoril_storage::memtable
