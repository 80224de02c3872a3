// Point reads: the newest version of one key over every source.

#include "base/result.h"
#include "kvoril_storage/engine.h"
#include "kvoril_storage/sstable.h"

namespace kvoril_storage::engine {

namespace {

void keep_newer(std::optional<Versioned>& best, Hlc stamp, Ver ver) {
  if (!best || newer_version(stamp, ver, best->stamp, best->ver)) {
    best = Versioned{stamp, std::move(ver)};
  }
}

}  // namespace

Result<std::optional<Versioned>> Engine::table_version(ByteView key,
                                                      std::optional<Hlc> floor) const {
  std::optional<Hlc> stamp;
  std::optional<SharedBytes> value;
  std::optional<StorageError> error;
  for_each_table_for_key(key, [&](const SsTableRef& t) {
    if (error) return;
    // A table whose newest stamp is below a version already found cannot hold the winner.
    if (auto newest = t->known_max_stamp()) {
      std::optional<Hlc> above = floor;
      if (stamp && (!above || *above < *stamp)) above = stamp;
      if (!*newest || (above && **newest < *above)) return;
    }
    auto found = t->get(key);
    if (!found) {
      error = std::move(found.error());
      return;
    }
    if (!*found) return;
    sstable::Found& f = **found;
    bool wins = !stamp || f.stamp > *stamp ||
                (f.stamp == *stamp && f.value &&
                 (!value || memtable::compare_keys(f.value->as_bytes(), value->as_bytes()) > 0));
    if (wins) {
      stamp = f.stamp;
      value = std::move(f.value);
    }
  });
  if (error) return std::unexpected(std::move(*error));
  if (!stamp) return std::nullopt;
  Ver ver = value ? Ver::of(std::move(*value).into_vec()) : Ver::tombstone();
  return Versioned{*stamp, std::move(ver)};
}

// Every source answers, not only the first that holds the key: a replicated or hinted write may
// carry a stamp older than a version already flushed to a table.
Result<std::optional<Versioned>> Engine::get_versioned(ByteView key) const {
  return newest_version(key, true);
}

Result<std::optional<Versioned>> Engine::newest_version(ByteView key, bool is_kept) const {
  std::optional<Versioned> best;
  if (auto m = mem_.get_entry_versioned(key)) keep_newer(best, m->first, std::move(m->second));
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    // Only a memtable whose newest stamp reaches the best version so far can beat it.
    auto newest = it->memtable->newest_stamp();
    if (!newest || (best && *newest < best->stamp)) continue;
    if (auto m = it->memtable->get_entry_versioned(key)) {
      keep_newer(best, m->first, std::move(m->second));
    }
  }
  bool in_memtable = best.has_value();

  // The cache holds only the tables' answer, and only for keys no memtable holds: every write
  // of a key removes its entry, and a flush moves only memtable versions into tables, so the
  // entry stays true until the key is written again.
  if (!in_memtable && is_kept && read_cache_->is_enabled()) {
    if (auto hit = read_cache_->lookup(key)) {
      switch (hit->kind) {
        case cache::CachedAnswer::Kind::Version:
          return Versioned{hit->hlc, Ver::of(Bytes(hit->value->begin(), hit->value->end()))};
        case cache::CachedAnswer::Kind::Tombstone:
          return Versioned{hit->hlc, Ver::tombstone()};
        case cache::CachedAnswer::Kind::Absent:
          return std::nullopt;
      }
    }
  }

  std::optional<Hlc> floor;
  if (best) floor = best->stamp;
  auto from_tables = KV_TRY(table_version(key, floor));
  if (!in_memtable) {
    if (!is_kept) return from_tables;
    if (!from_tables) lookup_misses_.fetch_add(1, std::memory_order_relaxed);
    if (read_cache_->is_enabled()) {
      cache::CachedAnswer answer = cache::CachedAnswer::absent();
      if (from_tables) {
        answer = from_tables->ver.is_value()
                     ? cache::CachedAnswer::version(from_tables->stamp, *from_tables->ver.value)
                     : cache::CachedAnswer::tombstone(from_tables->stamp);
      }
      read_cache_->store(key, std::move(answer));
    }
    return from_tables;
  }
  if (from_tables) keep_newer(best, from_tables->stamp, std::move(from_tables->ver));
  return best;
}

Result<std::optional<Bytes>> Engine::get(ByteView key) const {
  auto v = KV_TRY(get_versioned(key));
  if (!v || v->ver.is_tombstone() || is_expired(v->stamp.physical)) return std::nullopt;
  return std::move(*v->ver.value);
}

Result<std::optional<Bytes>> Engine::get_flushed(ByteView key) const {
  auto v = KV_TRY(table_version(key));
  if (!v || v->ver.is_tombstone() || is_expired(v->stamp.physical)) return std::nullopt;
  return std::move(*v->ver.value);
}

Result<bool> Engine::holds_value(ByteView key) const {
  auto v = KV_TRY(newest_version(key, false));
  return v && v->ver.is_value() && !is_expired(v->stamp.physical);
}

bool Engine::is_expired(std::uint64_t physical) const {
  return ttl_ms_ && is_past_ttl(*ttl_ms_, now_ms(), physical);
}

}  // namespace kvoril_storage::engine
