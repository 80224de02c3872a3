#pragma once
// Global secondary indexes: entries in the index's "__gidx__" side table.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- Global secondary indexes (global_index.cc) ----
std::optional<std::pair<std::string, std::vector<std::string>>> gidx_def(const Database& db,
                                                                         std::string_view name);
std::vector<std::pair<std::string, bool>> all_global_indexes(const Database& db);
EResult<std::vector<Bytes>> gidx_produced(const Database& db, std::string_view name,
                                          const std::vector<Bytes>& candidates);
EResult<std::pair<std::optional<Bytes>, std::uint64_t>> gidx_gc_page(
    Database& db, std::string_view name, const std::optional<Bytes>& cursor, std::size_t limit);
EResult<std::pair<std::optional<Bytes>, std::uint64_t>> gidx_heal_page(
    Database& db, std::string_view name, const std::optional<Bytes>& cursor, std::size_t limit);
EResult<std::optional<Bytes>> backfill_gidx_page(Database& db, std::string_view name,
                                                 const std::optional<Bytes>& cursor,
                                                 std::size_t limit);
EResult<void> run_gidx_backfill(Database& db, std::string_view name);
// Marks a building global index ready and records its version; a failed save is reported and
// leaves the index building in memory as on disk.
EResult<void> finish_global_backfill(Database& db, std::string_view name);

}  // namespace kvoril_engine::exec
