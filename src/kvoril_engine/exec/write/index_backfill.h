#pragma once
// Backfills of local secondary and geo indexes, and the local health of an index.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- Index backfill and health (index_backfill.cc) ----
EResult<std::optional<Bytes>> backfill_index_page(Database& db, const std::string& name,
                                                  const std::optional<Bytes>& cursor,
                                                  std::size_t limit);
EResult<std::optional<Bytes>> backfill_geo_page(Database& db, const std::string& name,
                                                const std::optional<Bytes>& cursor,
                                                std::size_t limit);
EResult<void> run_index_backfill(Database& db, const std::string& name);
// Repair of a local secondary or geo index: tombstones the page's entries that their row no
// longer gives (what a process killed inside a row write can leave); (next cursor, removed).
EResult<std::pair<std::optional<Bytes>, std::uint64_t>> index_gc_page(
    Database& db, const std::string& name, const std::optional<Bytes>& cursor, std::size_t limit);
std::string_view index_local_health(const Database& db, std::string_view name, IndexKind kind);

}  // namespace kvoril_engine::exec
