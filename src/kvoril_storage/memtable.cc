#include "kvoril_storage/memtable.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace kvoril_storage::memtable {

int compare_keys(ByteView a, ByteView b) {
  std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool replaces(const Ver& candidate, const Ver& stored) {
  if (candidate.is_tombstone()) return false;
  if (stored.is_tombstone()) return true;
  return compare_keys(*candidate.value, *stored.value) > 0;
}

Memtable::Memtable(Memtable&& other)
    : oldest_(std::exchange(other.oldest_, std::nullopt)),
      newest_(std::exchange(other.newest_, std::nullopt)),
      versions_(std::exchange(other.versions_, std::make_shared<VersionMap>())),
      entry_count_(std::exchange(other.entry_count_, 0)),
      size_(std::exchange(other.size_, 0)) {}

Memtable& Memtable::operator=(Memtable&& other) {
  if (this == &other) return *this;
  oldest_ = std::exchange(other.oldest_, std::nullopt);
  newest_ = std::exchange(other.newest_, std::nullopt);
  versions_ = std::exchange(other.versions_, std::make_shared<VersionMap>());
  entry_count_ = std::exchange(other.entry_count_, 0);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

void Memtable::own_versions() {
  // Another holder can only let go meanwhile (taking a share needs read access, which excludes
  // this insert), so a count of 1 is final. The fence orders the last holder's reads, released
  // with its count, before the changes below.
  if (versions_.use_count() > 1) versions_ = std::make_shared<VersionMap>(*versions_);
  std::atomic_thread_fence(std::memory_order_acquire);
}

void Memtable::insert(Bytes key, Hlc stamp, Ver ver) {
  own_versions();
  size_ += key.size() + (ver.value ? ver.value->size() : 0) + 48;
  if (!oldest_ || stamp < *oldest_) oldest_ = stamp;
  if (!newest_ || stamp > *newest_) newest_ = stamp;
  // One descent: the lower bound is the pair itself when present, else the insert position.
  auto it = versions_->lower_bound(VersionOrder::Probe{key, stamp});
  if (it != versions_->end() && it->first.stamp == stamp && compare_keys(it->first.key, key) == 0) {
    if (replaces(ver, it->second)) it->second = std::move(ver);
    return;
  }
  versions_->emplace_hint(it, VersionKey{std::move(key), stamp}, std::move(ver));
  ++entry_count_;
}

VersionMap::const_iterator Memtable::seek(std::optional<ByteView> key) const {
  if (!key) return versions_->begin();
  return versions_->lower_bound(VersionOrder::Probe{*key, kMaxStamp});
}

std::optional<std::pair<Hlc, Ver>> Memtable::get_entry_versioned(ByteView key) const {
  auto it = seek(key);
  if (it == versions_->end() || compare_keys(it->first.key, key) != 0) return std::nullopt;
  return std::pair{it->first.stamp, it->second};
}

std::optional<std::pair<Hlc, bool>> Memtable::get_stamp(ByteView key) const {
  auto it = seek(key);
  if (it == versions_->end() || compare_keys(it->first.key, key) != 0) return std::nullopt;
  return std::pair{it->first.stamp, it->second.is_value()};
}

std::vector<LatestEntry> Memtable::range_latest(std::optional<ByteView> start,
                                                std::optional<ByteView> end) const {
  std::vector<LatestEntry> out;
  if (start && end && compare_keys(*start, *end) >= 0) return out;
  auto last = end ? seek(end) : versions_->end();
  for (auto it = seek(start); it != last; ++it) {
    if (!out.empty() && compare_keys(out.back().key, it->first.key) == 0) continue;
    out.push_back(LatestEntry{it->first.key, it->first.stamp, it->second});
  }
  return out;
}

std::vector<LatestEntry> Memtable::range_latest_page(std::optional<ByteView> after,
                                                     std::size_t limit) const {
  std::vector<LatestEntry> out;
  for (auto it = seek(after); it != versions_->end(); ++it) {
    const Bytes& key = it->first.key;
    if (after && compare_keys(key, *after) <= 0) continue;
    if (!out.empty() && compare_keys(out.back().key, key) == 0) continue;
    if (out.size() >= limit) break;
    out.push_back(LatestEntry{key, it->first.stamp, it->second});
  }
  return out;
}

std::vector<LatestEntry> Memtable::range_latest_page_desc(std::optional<ByteView> before,
                                                          std::size_t limit) const {
  std::vector<LatestEntry> out;
  if (limit == 0) return out;
  auto it = before ? seek(before) : versions_->end();
  // Walking backwards meets a key's versions oldest first: the pending entry is replaced until
  // the key changes, and is then the newest one.
  std::optional<VersionMap::const_iterator> pending;
  while (it != versions_->begin()) {
    --it;
    if (pending && compare_keys((*pending)->first.key, it->first.key) != 0) {
      out.push_back(
          LatestEntry{(*pending)->first.key, (*pending)->first.stamp, (*pending)->second});
      if (out.size() >= limit) return out;
    }
    pending = it;
  }
  if (pending) {
    out.push_back(LatestEntry{(*pending)->first.key, (*pending)->first.stamp, (*pending)->second});
  }
  return out;
}

WeightedRange Memtable::weighted_range(std::optional<ByteView> start,
                                       std::optional<ByteView> end) const {
  if (start && end && compare_keys(*start, *end) >= 0) {
    return WeightedRange(versions_->end(), versions_->end());
  }
  return WeightedRange(seek(start), end ? seek(end) : versions_->end());
}

SharedRange Memtable::shared_range(std::optional<ByteView> start,
                                   std::optional<ByteView> end) const {
  WeightedRange r = weighted_range(start, end);
  return SharedRange(versions_, r.begin(), r.end());
}

std::optional<Hlc> Memtable::max_hlc() const {
  std::optional<Hlc> best;
  for (const auto& [vk, ver] : *versions_) {
    if (!best || *best < vk.stamp) best = vk.stamp;
  }
  return best;
}

}  // namespace kvoril_storage::memtable
