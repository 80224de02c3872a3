#pragma once
// One pull cycle of a witness: connect to the primary and register, mirror the cluster's name
// and this witness's alias, apply a pending RESET OOM COUNTER once, list the tables of every
// configured database, create each locally, pull it from the members (row tables one member or
// every member at a time, time-series tables merged over all members) and report a watermark
// per table into the primary's `witnesses` row.
//
// A table's reported synced_at is the wall time taken just before its first pull request, not
// the report time: a deletion made on the primary while the table was being pulled may have its
// tombstone purged before the next cycle, so the copy only vouches for what existed before the
// pull began.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_config/config.h"
#include "kvoril_server/witness_pull/member_sync.h"
#include "kvoril_server/witness_pull/primary.h"

namespace kvoril_server::witness_pull {

inline constexpr std::string_view kSideTablePrefix = "__toast__";
inline constexpr std::string_view kOomResetCounter = "oom_reset_applied_ms";
// The tables this witness mirrors, by stored name, and how many listings in a row lacked each.
inline constexpr std::string_view kCreateMirrored =
    "CREATE TABLE IF NOT EXISTS witness_mirrored (PRIMARY KEY (tbl))";

// One table of a primary database as its listing gives it.
struct PrimaryTable {
  std::string name;
  std::vector<std::string> key_columns;
  std::vector<std::string> nodes;  // a pinned table's members, used as internode addresses
  std::optional<std::uint32_t> replication;
  bool is_timeseries = false;
  bool in_transition = false;  // its placement is changing on the primary
  bool is_side_table = false;  // a large-value side table the witness adds itself
  friend bool operator==(const PrimaryTable&, const PrimaryTable&) = default;
};

// One table's outcome in one cycle.
struct TableSyncStat {
  std::string name;  // "db.table"
  std::uint64_t pulled = 0;
  std::uint64_t applied = 0;
  std::uint64_t rows = 0;          // local row count after the pull; 0 for time-series tables
  std::uint64_t synced_at_ms = 0;  // wall time just before the table's first pull request
  friend bool operator==(const TableSyncStat&, const TableSyncStat&) = default;
};

// What a cycle reaches outside the server's own context; tests replace each part.
struct CycleEnv {
  std::function<PrimaryConnection(const kvoril_config::WitnessConfig&)> connect;
  MemberSource& source;
  std::function<void(std::string_view)> log;
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::uint64_t()> wall_ms;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
};

// The stored name: the table alone in database "default", else database, U+001F, table.
std::string stored_table_name(std::string_view database, std::string_view table);

// The tables of one database's SHOW TABLES answer, the accepted rows in listing order, each row
// table preceded by its side table. Errors: "SHOW TABLES in <db>: unexpected response",
// "SHOW TABLES in <db>: missing columns".
std::expected<std::vector<PrimaryTable>, std::string> table_list(
    const kvoril_config::WitnessConfig& config, std::string_view database,
    const PrimaryResponse& listing);

// Copies the primary's cluster name and this witness's alias into the local cluster_meta and
// node_aliases tables; every failure is ignored.
void mirror_names(shared::Context& ctx, PrimarySql& primary,
                  const kvoril_config::WitnessConfig& config);

// Applies the primary's oom_reset_at stamp for this witness when it is newer than the one
// recorded in the runtime counter "oom_reset_applied_ms".
void apply_oom_reset(shared::Context& ctx, PrimarySql& primary,
                     const kvoril_config::WitnessConfig& config,
                     const std::function<void(std::string_view)>& log);

// A log line with every stored name's U+001F shown as ".", as the name is written in SQL.
std::string for_log(std::string line);

// The `watermarks` document text: 'db.table': {rows: N, synced_at: T}, ... (without braces).
std::string watermarks_text(const std::vector<TableSyncStat>& results);

std::expected<std::vector<TableSyncStat>, std::string> run_cycle_with(
    shared::Context& ctx, const kvoril_config::WitnessConfig& config, CycleEnv& env);

// The cycle over the primary's SQL endpoints and the members through `pool`.
std::expected<std::vector<TableSyncStat>, std::string> run_cycle(
    shared::Context& ctx, const kvoril_config::WitnessConfig& config,
    kvoril_cluster::internode::Pool& pool);

}  // namespace kvoril_server::witness_pull
