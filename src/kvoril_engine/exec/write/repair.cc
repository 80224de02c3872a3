// Replica repair services over a table's storage engine; see repair.h.

#include "kvoril_engine/exec/write/repair.h"

#include <algorithm>
#include <chrono>

#include "base/result.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ts/ts_store.h"

namespace kvoril_engine::exec::repair {
namespace {

using kvoril_storage::engine::ContentDigest;
using kvoril_storage::engine::VersionedEntry;

// Gives nullptr for a table without an engine and leaves it to the caller whether that is an
// error, an empty answer or a finished job. The pointer is borrowed from the database's engine
// map.
Engine* engine_of(const Database& db, std::string_view table) {
  auto it = db.table_engines().find(std::string(table));
  return it == db.table_engines().end() ? nullptr : it->second.get();
}

EResult<Engine*> existing(const Database& db, std::string_view table) {
  Engine* e = engine_of(db, table);
  if (e == nullptr) return std::unexpected(EngineError::table_not_found(std::string(table)));
  return e;
}

// Names this process among the ones that served the same directories before it.
const std::uint64_t kProcessStartedMs = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count());

// Engines whose content ages out or lives only in memory never get a digest.
bool digestible(const Engine& e) { return !e.ttl_ms() && !e.is_ephemeral(); }

// The view borrows the bytes, so the optional passed in must outlive the scan that uses it.
std::optional<kvoril_storage::engine::ByteView> view(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return kvoril_storage::engine::ByteView(*b);
}

// Moves keys and values out of the entries. A deletion becomes an empty value with live false, and
// that flag is what separates it from a live row whose stored value is empty.
std::vector<VersionedRow> rows_of(std::vector<VersionedEntry> entries) {
  std::vector<VersionedRow> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    const bool live = e.ver.value.has_value();
    out.push_back(VersionedRow{std::move(e.key), live ? std::move(*e.ver.value) : Bytes{},
                               e.stamp, live});
  }
  return out;
}

template <class T>
EResult<T> storage(kvoril_storage::engine::Result<T> r) {
  if (!r) return std::unexpected(EngineError::storage(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

EResult<std::uint64_t> table_write_seq(const Database& db, std::string_view table) {
  Engine* e = KV_TRY(existing(db, table));
  return e->writes();
}

// A table without a row engine is looked up as a time-series store, and an error from that lookup
// is passed on. Both kinds fill the same fields, so a follower can compare versions without
// knowing which kind it follows.
EResult<TableVersion> table_version(const Database& db, std::string_view table,
                                    std::optional<std::uint64_t> since) {
  TableVersion v;
  v.started_ms = kProcessStartedMs;
  if (Engine* e = engine_of(db, table)) {
    v.write_seq = e->writes();
    v.incarnation = e->incarnation();
    v.late_writes = e->late_writes();
    // Every ask ends a stretch, so the count answered now is answered exactly later.
    if (since) {
      v.lowest_since = e->arrivals().lowest_after(*since);
    } else {
      // With no earlier count there is no lowest stamp to report. The cut marks the boundary that
      // a later ask, made with the write_seq returned here, will refer to.
      e->arrivals().cut();
    }
  } else {
    auto store = KV_TRY(ts_store(db, table));
    v.incarnation = store->incarnation();
    v.late_writes = store->late_samples();
    // Count and lowest come from one call and so describe the same moment. Without `since` the
    // lowest is dropped, which leaves lowest_since empty as it is for a row table.
    auto [count, lowest] = store->arrivals_after(since.value_or(0));
    v.write_seq = count;
    if (since) v.lowest_since = lowest;
  }
  const auto& versions = db.catalog().schema_versions;
  if (auto it = versions.find("t:" + std::string(table)); it != versions.end()) {
    v.schema = Hlc{it->second.physical, it->second.logical};
  }
  return v;
}

// Covers tables with a row engine only; for others the result is empty, where table_write_seq
// returns an error.
std::optional<RepairVersion> table_repair_version(const Database& db, std::string_view table) {
  Hlc schema{};
  const auto& versions = db.catalog().schema_versions;
  if (auto it = versions.find("t:" + std::string(table)); it != versions.end()) {
    schema = Hlc{it->second.physical, it->second.logical};
  }
  const Engine* e = engine_of(db, table);
  if (e == nullptr) return std::nullopt;
  return RepairVersion{schema, e->writes()};
}

// A digest still being built covers just part of the table and would differ from a complete one
// even on equal content, so it is withheld until complete.
std::optional<DigestBuckets> table_content_digest(const Database& db, std::string_view table) {
  Engine* e = engine_of(db, table);
  if (e == nullptr || !digestible(*e) || !e->digest() || !e->digest()->is_complete()) {
    return std::nullopt;
  }
  return e->digest()->buckets;
}

// Asks the engine for the digest at `at` without requiring the kept digest to exist or be
// complete.
std::optional<DigestBuckets> table_content_digest_as_of(const Database& db,
                                                        std::string_view table, Hlc at) {
  const Engine* e = engine_of(db, table);
  if (e == nullptr || !digestible(*e)) return std::nullopt;
  return e->content_digest_as_of(at);
}

// Also true while a build is under way, since an incomplete digest is not ready either. In that
// state table_digest_build_begin changes nothing and the build goes on with further pages.
bool table_digest_idle(const Database& db, std::string_view table) {
  Engine* e = engine_of(db, table);
  return e != nullptr && digestible(*e) && !(e->digest() && e->digest()->is_complete());
}

void table_digest_build_begin(Database& db, std::string_view table) {
  Engine* e = engine_of(db, table);
  if (e == nullptr || !digestible(*e) || e->digest()) return;
  e->digest() = ContentDigest::building();
}

// A missing table counts as finished, so a loop that builds page by page ends when the table is
// dropped between two pages.
EResult<bool> table_digest_build_page(Database& db, std::string_view table,
                                      std::uint64_t page_size) {
  Engine* e = engine_of(db, table);
  if (e == nullptr) return true;
  return storage(e->digest_build_page(page_size));
}

// Drops a partial digest as well as a complete one. Afterwards table_digest_build_begin, which
// leaves an existing digest alone, can start again.
void table_digest_invalidate(Database& db, std::string_view table) {
  if (Engine* e = engine_of(db, table)) e->digest().reset();
}

EResult<std::vector<StampEntry>> local_scan_stamps_page(const Database& db,
                                                        std::string_view table,
                                                        const std::optional<Bytes>& after,
                                                        std::uint64_t page_size) {
  Engine* e = KV_TRY(existing(db, table));
  return storage(e->scan_stamps_page(view(after), page_size));
}

// Reads one page of stamps, filters it, and fetches values only for live versions that pass, so
// old rows cost no value read. With `since` 104, page size 2 and keys 1 at 101 and 2 deleted at
// 200, the page holds just the deletion of key 2, resumes after key 2 and is not done.
EResult<SincePage> local_scan_since_page(const Database& db, std::string_view table,
                                         std::uint64_t since, const std::optional<Bytes>& after,
                                         std::uint64_t page_size) {
  Engine* e = KV_TRY(existing(db, table));
  auto stamps = KV_TRY(storage(e->scan_stamps_page(view(after), page_size)));
  SincePage page;
  // Judged on the stamps read, before filtering; an empty `rows` therefore does not mean the end.
  // When the last stamps exactly fill a page, one more page is needed to learn that the walk is
  // over.
  page.done = stamps.size() < page_size;
  // Has to be copied before the loop, which moves the keys out of `stamps`. It is taken from the
  // unfiltered page so that the walk advances even when each version on it is too old.
  if (!stamps.empty()) page.resume = stamps.back().key;
  for (auto& s : stamps) {
    // Compares the wall-clock part alone; a version stamped exactly `since` is kept.
    if (s.stamp.physical < since) continue;
    if (!s.live) {
      page.rows.push_back(VersionedRow{std::move(s.key), {}, s.stamp, false});
      continue;
    }
    auto value = KV_TRY(storage(e->get(s.key)));
    // Deleted (or expired) between the two reads: its deletion comes with a later page walk.
    if (!value) continue;
    page.rows.push_back(VersionedRow{std::move(s.key), std::move(*value), s.stamp, true});
  }
  return page;
}

EResult<std::vector<VersionedRow>> local_scan_versioned_page(const Database& db,
                                                             std::string_view table,
                                                             const std::optional<Bytes>& after,
                                                             std::uint64_t page_size) {
  Engine* e = KV_TRY(existing(db, table));
  return rows_of(KV_TRY(storage(e->scan_versioned_page(view(after), page_size))));
}

// `start` is included and `end` is not: from key 2 to key 4 returns keys 2 and 3. Without `end`
// the range has no upper bound besides max_rows.
EResult<std::vector<VersionedRow>> local_scan_versioned_range(const Database& db,
                                                              std::string_view table,
                                                              const Bytes& start,
                                                              const std::optional<Bytes>& end,
                                                              std::uint64_t max_rows) {
  Engine* e = KV_TRY(existing(db, table));
  return rows_of(KV_TRY(
      storage(e->scan_versioned_range(kvoril_storage::engine::ByteView(start), view(end), max_rows))));
}

// Returns the whole table in one vector, so memory grows with the table; the paged scans bound it.
EResult<std::vector<VersionedRow>> local_scan_versioned_with_tombstones(const Database& db,
                                                                        std::string_view table) {
  Engine* e = KV_TRY(existing(db, table));
  return rows_of(KV_TRY(storage(e->scan_versioned_with_tombstones())));
}

// Sets the grace on each engine at every call, replacing what was there before. With a floor of
// 604800000, an entry of 900000000 wins for a witness table and an entry of 5 gives way to the
// floor.
void set_tombstone_retention_by_table(Database& db,
                                      const std::map<std::string, std::uint64_t>& by_table,
                                      std::uint64_t floor_ms) {
  const auto& defs = db.catalog().tables;
  for (const auto& [name, engine] : db.table_engines()) {
    auto def = defs.find(name);
    // An engine whose definition is gone falls through to the lookup below, so an entry in
    // by_table can still lengthen its retention. For a defined table without witness the entry is
    // ignored.
    if (def != defs.end() && !def->second.witness) {
      engine->set_tombstone_grace_ms(floor_ms);
      continue;
    }
    auto it = by_table.find(name);
    engine->set_tombstone_grace_ms(std::max(it == by_table.end() ? 0 : it->second, floor_ms));
  }
}

// A table is listed for as long as its definition carries a prev_placement.
std::vector<std::string> tables_in_placement_transition(const Database& db) {
  std::vector<std::string> out;
  for (const auto& [name, def] : db.catalog().tables) {
    if (def.prev_placement) out.push_back(name);
  }
  return out;
}

}  // namespace kvoril_engine::exec::repair
