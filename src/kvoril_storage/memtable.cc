/*
 * Keeps versions in a shared skiplist and answers reads from it, with two helpers for point reads:
 * a filter while there are few entries, an exact-key index later. An insert links its node first
 * and then feeds whichever helper is in use; find() picks the path for a read. Range reads go
 * through seek() and VersionIter, which hides nodes whose sequence number lies above seq().
 * Moments and shared ranges hold the same list with a fixed sequence number, so later inserts do
 * not show in them.
 */
#include "kvoril_storage/memtable.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kvoril_storage::memtable {

// Equal values do not replace each other, and the result does not depend on arrival order: "b"
// replaces "a", "a" does not replace "b", so both orders end with "b".
bool replaces(const Ver& candidate, const Ver& stored) {
  if (candidate.is_tombstone()) return false;
  if (stored.is_tombstone()) return true;
  return compare_keys(*candidate.value, *stored.value) > 0;
}

namespace {

std::optional<ByteView> value_view(const Ver& ver) {
  if (!ver.value) return std::nullopt;
  return ByteView(*ver.value);
}

// replaces() against a stored record; an absent candidate is a tombstone.
bool replaces_stored(std::optional<ByteView> candidate, const skiplist::StoredVer& stored) {
  if (!candidate) return false;
  if (!stored.is_value) return true;
  return compare_keys(*candidate, stored.bytes()) > 0;
}

// Copies the value bytes, so the result does not depend on the list staying alive.
Ver copy_ver(const skiplist::StoredVer& v) {
  if (!v.is_value) return Ver::tombstone();
  ByteView b = v.bytes();
  return Ver::of(Bytes(b.begin(), b.end()));
}

LatestEntry latest_of(const VersionEntry& e) {
  Ver ver = e.second.value ? Ver::of(Bytes(e.second.value->begin(), e.second.value->end()))
                           : Ver::tombstone();
  return LatestEntry{Bytes(e.first.key.begin(), e.first.key.end()), e.first.stamp, std::move(ver)};
}

}  // namespace

// The source gets a new empty list and not a null pointer, because reads and inserts use list_
// without checking it.
Memtable::Memtable(Memtable&& other)
    : oldest_(std::exchange(other.oldest_, std::nullopt)),
      newest_(std::exchange(other.newest_, std::nullopt)),
      list_(std::exchange(other.list_, std::make_shared<skiplist::VersionList>())),
      entry_count_(std::exchange(other.entry_count_, 0)),
      tombstone_count_(std::exchange(other.tombstone_count_, 0)),
      size_(std::exchange(other.size_, 0)),
      moment_(std::exchange(other.moment_, std::nullopt)),
      hint_(std::exchange(other.hint_, KeyHint{})),
      index_(std::move(other.index_)) {}

Memtable& Memtable::operator=(Memtable&& other) {
  if (this == &other) return *this;
  oldest_ = std::exchange(other.oldest_, std::nullopt);
  newest_ = std::exchange(other.newest_, std::nullopt);
  // Gives up only this memtable's share of its former list; moments and SharedRanges taken earlier
  // keep theirs.
  list_ = std::exchange(other.list_, std::make_shared<skiplist::VersionList>());
  entry_count_ = std::exchange(other.entry_count_, 0);
  tombstone_count_ = std::exchange(other.tombstone_count_, 0);
  size_ = std::exchange(other.size_, 0);
  moment_ = std::exchange(other.moment_, std::nullopt);
  hint_ = std::exchange(other.hint_, KeyHint{});
  index_ = std::move(other.index_);
  return *this;
}

void Memtable::insert(ByteView key, Hlc stamp, std::optional<ByteView> value) {
  // Charged before it is known whether the version is kept: a 3-byte key with a 5-byte value adds
  // 56, a tombstone for that key 51, and a repeat adds the same again.
  size_ += key.size() + (value ? value->size() : 0) + 48;
  if (!oldest_ || stamp < *oldest_) oldest_ = stamp;
  if (!newest_ || stamp > *newest_) newest_ = stamp;
  // The filter's block is a cache miss of its own: it is fetched while the skiplist links (the
  // index fetches its buckets ahead itself).
  const std::uint64_t hash = key_hash(key);
  const bool is_indexed = index_.is_active();
  KeyHint::Probe probe{};
  if (!is_indexed) probe = hint_.prepare(hash);
  // `made` is false when this key and stamp are already held; the node is then the existing one.
  auto [node, made] = list_->insert(key, stamp, value);
  if (made) {
    ++entry_count_;
    if (!value) ++tombstone_count_;
    const std::size_t index_bytes = index_.bytes();
    if (is_indexed) {
      index_.add(hash, node);
    } else {
      hint_.add(probe);
      // The 512th new node triggers the build with 1024 as its size argument. That node is already
      // linked, so the build finds it in the list and it needs no add() of its own.
      if (entry_count_ >= kIndexFrom) index_.build(*list_, entry_count_ * 2);
    }
    size_ += index_.bytes() - index_bytes;
    return;
  }
  // Same key and stamp: the newest stored record is compared and at most the record changes, so
  // the node and the counts stay as they are.
  if (replaces_stored(value, *node->ver_at(list_->seq()))) list_->replace(node, value);
}

std::optional<std::uint64_t> Memtable::key_count() const {
  if (!index_.is_active()) return std::nullopt;
  return index_.keys();
}

void Memtable::insert(const Bytes& key, Hlc stamp, const Ver& ver) {
  insert(ByteView(key), stamp, value_view(ver));
}

// Stamps descend within a key, so the greatest stamp lands on the key's newest version. For a key
// not held the result is a node of the next greater key, or null, so point reads must compare the
// key afterwards.
const skiplist::Node* Memtable::seek(std::optional<ByteView> key) const {
  if (!key) return list_->first();
  return list_->lower_bound(*key, kMaxStamp);
}

const skiplist::Node* Memtable::find(ByteView key) const {
  // Sequence numbers follow insertion, not stamps: if a key's versions, newest stamp first, have
  // numbers 9 and 4, a moment at 7 steps over 9 and returns 4.
  if (moment_) {
    // The key's newest version of the moment: nodes inserted after it are stepped over.
    const skiplist::Node* n = seek(key);
    while (n && n->seq() > *moment_ && compare_keys(n->key(), key) == 0) n = n->next(0);
    if (!n || compare_keys(n->key(), key) != 0) return nullptr;
    return n;
  }
  const std::uint64_t hash = key_hash(key);
  // Must come before the filter, which gets no more keys once the index is active and could deny a
  // key inserted since.
  if (index_.is_active()) {
    const skiplist::Node* n = index_.find(hash, key);
    if (n) n->prefetch_ver();
    return n;
  }
  // A "no" is final, but a "maybe" can be wrong, so the key is still compared after the seek.
  if (!hint_.may_contain(hash)) return nullptr;
  const skiplist::Node* n = seek(key);
  if (!n || compare_keys(n->key(), key) != 0) return nullptr;
  return n;
}

// The list's sequence number is read after the node: the insert that made the node published its
// number before the index showed the node, so the node's record is visible. (The skiplist path,
// before the index, is read only under the writer's exclusion.)
std::optional<std::pair<Hlc, Ver>> Memtable::get_entry_versioned(ByteView key) const {
  const skiplist::Node* n = find(key);
  if (!n) return std::nullopt;
  return std::pair{n->stamp(), copy_ver(*n->ver_at(seq()))};
}

std::optional<std::pair<Hlc, bool>> Memtable::get_stamp(ByteView key) const {
  const skiplist::Node* n = find(key);
  if (!n) return std::nullopt;
  return std::pair{n->stamp(), n->ver_at(seq())->is_value};
}

std::vector<LatestEntry> Memtable::range_latest(std::optional<ByteView> start,
                                                std::optional<ByteView> end) const {
  std::vector<LatestEntry> out;
  WeightedRange r = weighted_range(start, end);
  ByteView prev;
  bool has_prev = false;
  for (const VersionEntry& e : r) {
    // A key's newest version comes first, so its later entries are skipped.
    if (has_prev && compare_keys(prev, e.first.key) == 0) continue;
    prev = e.first.key;
    has_prev = true;
    out.push_back(latest_of(e));
  }
  return out;
}

std::vector<LatestEntry> Memtable::range_latest_page(std::optional<ByteView> after,
                                                     std::size_t limit) const {
  std::vector<LatestEntry> out;
  ByteView prev;
  bool has_prev = false;
  for (VersionIter it = iter_at(seek(after)), last; it != last; ++it) {
    VersionEntry e = *it;
    // The seek lands on `after` itself when it is held, so all its versions are passed over here:
    // three versions, three skips.
    if (after && compare_keys(e.first.key, *after) <= 0) continue;
    if (has_prev && compare_keys(prev, e.first.key) == 0) continue;
    // Tested only when a new key turns up, so a limit of 0 returns nothing.
    if (out.size() >= limit) break;
    prev = e.first.key;
    has_prev = true;
    out.push_back(latest_of(e));
  }
  return out;
}

std::vector<LatestEntry> Memtable::range_latest_page_desc(std::optional<ByteView> before,
                                                          std::size_t limit) const {
  std::vector<LatestEntry> out;
  // Each step finds the last version below the previous key's newest one (an older version of
  // the key before it), then that key's newest version: two descents per key.
  std::optional<ByteView> bound = before;
  while (out.size() < limit) {
    // With a at stamps 5 and 3 and b at 9 and 2, this finds b@2, the lower bound below gives b@9,
    // and the next round goes from a@3 to a@5.
    const skiplist::Node* last = list_->last_before(bound, kMaxStamp);
    while (last && moment_ && last->seq() > *moment_) {
      last = list_->last_before(last->key(), last->stamp());
    }
    if (!last) break;
    const skiplist::Node* newest = list_->lower_bound(last->key(), kMaxStamp);
    // `last` is visible and has the same key, so the iterator settles on it at the latest and
    // cannot run into another key or the end.
    out.push_back(latest_of(*iter_at(newest)));
    bound = newest->key();
  }
  return out;
}

WeightedRange Memtable::weighted_range(std::optional<ByteView> start,
                                       std::optional<ByteView> end) const {
  // With start above end the walk would begin past its end node and never meet it.
  if (start && end && compare_keys(*start, *end) >= 0) return WeightedRange({}, {});
  // The walk ends by comparing nodes, so both ends must settle under the same sequence number; no
  // insert may come between the two.
  return WeightedRange(iter_at(seek(start)), end ? iter_at(seek(end)) : VersionIter());
}

Memtable Memtable::moment() const {
  Memtable m;
  m.list_ = list_;
  // On a memtable that is itself a moment, seq() is the fixed number, so the copy sees the same
  // versions.
  m.moment_ = seq();
  m.oldest_ = oldest_;
  m.newest_ = newest_;
  m.entry_count_ = entry_count_;
  m.size_ = size_;
  return m;
}

SharedRange Memtable::shared_range(std::optional<ByteView> start,
                                   std::optional<ByteView> end) const {
  WeightedRange r = weighted_range(start, end);
  // The iterators hold bare node pointers; the share of the list passed with them keeps those
  // nodes alive.
  return SharedRange(list_, r.begin(), r.end());
}

}  // namespace kvoril_storage::memtable
