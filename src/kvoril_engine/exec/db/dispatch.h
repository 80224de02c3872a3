#pragma once
// The statement dispatcher's helpers shared with the session entry and its callers. The
// dispatch itself is Database::execute_statement and Database::execute_read_statement
// (dispatch.cc).

#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_sql/statement.h"
#include "kvoril_storage/engine.h"

namespace kvoril_engine::exec {

struct DeferredWrites;

// Rows per backfill page.
inline constexpr std::uint64_t kIndexBackfillPage = 4096;
inline constexpr std::uint64_t kGeoBackfillPage = 4096;

// The refusal of a statement kind whose handler this build does not have, naming what is missing.
EngineError missing_handler(kvoril_sql::ast::Statement::Kind kind);

// A log sync that failed after the statement's writes became visible: they are applied, but
// whether they survive a crash is unknown.
EngineError durability_unknown(const EngineError& cause);

// Makes the collected commits durable in order, stopping at the first failure.
std::expected<void, EngineError> sync_commits(
    const std::vector<kvoril_storage::engine::PendingCommit>& commits);
// As above, then serves the statement's write delay, whatever the syncs gave. Called with no
// lock held: the delay holds only the writer.
std::expected<void, EngineError> sync_commits(const DeferredWrites& deferred);

// "table '{}' is quarantined (files damaged at startup: …)": what a statement on a table set aside
// at open is told.
std::string quarantine_text(std::string_view stored, std::string_view damage);

}  // namespace kvoril_engine::exec
