#pragma once
// Replica repair services: unfiltered paged access to a table's stored versions (deletions
// included), the write sequence and repair version that say whether a table changed, the
// content digest anti-entropy compares, per-table tombstone retention and the tables whose
// placement is changing. Thin layers over the table's storage engine; no overlay, planner or
// scan meter. Scans, digests and sequences need the database lock shared; digest building,
// invalidation and retention need it exclusively.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_storage/digest.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::engine {
struct StampEntry;
}

namespace kvoril_engine::exec {
class Database;
}

namespace kvoril_engine::exec::repair {

template <class T>
using EResult = std::expected<T, EngineError>;
using Bytes = std::vector<std::uint8_t>;
using kvoril_storage::Hlc;
using kvoril_storage::engine::DigestBuckets;
using kvoril_storage::engine::StampEntry;

struct VersionedRow {
  Bytes key;
  Bytes value;  // empty for a deletion
  Hlc stamp;
  bool live = false;
  friend bool operator==(const VersionedRow&, const VersionedRow&) = default;
};

struct SincePage {
  std::vector<VersionedRow> rows;
  std::optional<Bytes> resume;  // the last key the stamps page reached
  bool done = false;
};

// (the table's "t:" schema stamp, or zero; the engine's write counter).
struct RepairVersion {
  Hlc schema;
  std::uint64_t write_seq = 0;
  friend bool operator==(const RepairVersion&, const RepairVersion&) = default;
};

EResult<std::uint64_t> table_write_seq(const Database& db, std::string_view table);

// What a follower of a table needs to tell an unchanged table from a changed one: the write
// counter counts only since the table's engine was opened, so the open is named with it, and
// writes stamped long before they arrived are counted apart (a reader by stamp time misses them).
// For a time-series table: its store's open, its samples stored and its late samples.
struct TableVersion {
  std::uint64_t write_seq = 0;
  std::uint64_t started_ms = 0;   // when this process started
  std::uint64_t incarnation = 0;  // the engine's open, among those of this process
  Hlc schema;                     // the table's "t:" schema stamp, or zero
  std::uint64_t late_writes = 0;
  // Asked with a write count seen: the lowest stamp wall ms (rows) or sample time among the
  // writes after it (ArrivalLog::lowest_after).
  std::optional<std::int64_t> lowest_since;
  friend bool operator==(const TableVersion&, const TableVersion&) = default;
};
EResult<TableVersion> table_version(const Database& db, std::string_view table,
                                    std::optional<std::uint64_t> since = std::nullopt);
std::optional<RepairVersion> table_repair_version(const Database& db, std::string_view table);

std::optional<DigestBuckets> table_content_digest(const Database& db, std::string_view table);
std::optional<DigestBuckets> table_content_digest_as_of(const Database& db,
                                                        std::string_view table, Hlc at);
// True when the table could have a digest but has no ready one.
bool table_digest_idle(const Database& db, std::string_view table);
// Starts a build only when there is no digest at all.
void table_digest_build_begin(Database& db, std::string_view table);
// True once the digest is ready (or the table is gone).
EResult<bool> table_digest_build_page(Database& db, std::string_view table,
                                      std::uint64_t page_size);
void table_digest_invalidate(Database& db, std::string_view table);

EResult<std::vector<StampEntry>> local_scan_stamps_page(const Database& db,
                                                        std::string_view table,
                                                        const std::optional<Bytes>& after,
                                                        std::uint64_t page_size);
// The stamps page after `after`, reduced to the versions whose wall-clock part is at least
// `since`, live ones read back at their current value.
EResult<SincePage> local_scan_since_page(const Database& db, std::string_view table,
                                         std::uint64_t since, const std::optional<Bytes>& after,
                                         std::uint64_t page_size);
EResult<std::vector<VersionedRow>> local_scan_versioned_page(const Database& db,
                                                             std::string_view table,
                                                             const std::optional<Bytes>& after,
                                                             std::uint64_t page_size);
EResult<std::vector<VersionedRow>> local_scan_versioned_range(const Database& db,
                                                              std::string_view table,
                                                              const Bytes& start,
                                                              const std::optional<Bytes>& end,
                                                              std::uint64_t max_rows);
EResult<std::vector<VersionedRow>> local_scan_versioned_with_tombstones(const Database& db,
                                                                        std::string_view table);

// Tables mirrored to witnesses (or without a definition any more) keep deletion markers for the
// larger of their entry and the floor; every other table for the floor.
void set_tombstone_retention_by_table(Database& db,
                                      const std::map<std::string, std::uint64_t>& by_table,
                                      std::uint64_t floor_ms);
// Stored names, in name order, of the tables with an unfinished placement change.
std::vector<std::string> tables_in_placement_transition(const Database& db);

}  // namespace kvoril_engine::exec::repair
