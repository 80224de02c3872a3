#pragma once
// Dropping rows a cluster member no longer owns, once an owner has confirmed it holds them: the
// row goes with its local secondary, geo, search and vector entries, as a delete would take
// them, but no tombstone is written (one with a fresh stamp would delete the row everywhere if
// this member owned the key again); the row's versions are purged instead.

#include <cstdint>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// A row and the stamp of the version an owner confirmed it holds (at or above it).
struct ConfirmedRow {
  Bytes key;
  Hlc stamp;
  friend bool operator==(const ConfirmedRow&, const ConfirmedRow&) = default;
};

// Why a confirmed row stays.
enum class RowKept : std::uint8_t {
  kGone,       // nothing to drop: no version any more
  kRewritten,  // its newest version is not the confirmed one
  kUpkeepDue,  // index upkeep of one of its versions is still queued or owed
};

// The rule applied to each row under the write side: none when it may go.
std::optional<RowKept> why_kept(const Database& db, std::string_view table, const ConfirmedRow& row,
                                const std::optional<kvoril_storage::engine::Versioned>& newest);

// Under the write side of the database: re-reads each row, drops those whose newest version
// still has the confirmed stamp, and returns how many went. The entries' removal is made
// durable before the rows are purged.
EResult<std::uint64_t> purge_confirmed_rows(Database& db, std::string_view table,
                                            const std::vector<ConfirmedRow>& rows);

}  // namespace kvoril_engine::exec
