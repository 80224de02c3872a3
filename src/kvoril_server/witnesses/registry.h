#pragma once
// The witness registry every server keeps in database "default": table `witnesses` (one row per
// witness that ever registered with this cluster, written through the witnesses' REGISTER WITNESS)
// and table `witness_gc_config` (one row "default" with the tombstone grace period in seconds).
// Status, metrics, the web UI, node naming and RESET OOM COUNTER all read the registry here.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::witnesses {

inline constexpr std::int64_t kDefaultGracePeriodSecs = 604800;  // 7 days

struct WitnessRow {
  // The `watermarks` column as stored: per mirrored table "db.table", an object holding `rows`
  // and `synced_at`. Absent when the column is missing or null.
  std::optional<kvoril_types::value::Value> watermarks;
  std::int64_t registered_at = 0;  // ms since the Unix epoch; 0 when missing or not an integer
  std::int64_t last_seen_at = 0;
  std::string witness_id;
  std::string alias;  // the witness id when missing, empty or not text
  std::string region;

  // The smallest integer `synced_at` over the watermark entries; none without one.
  std::optional<std::int64_t> oldest_sync_at_ms() const;
};

// Every registry row in query order; empty on any failure, and when the registry lacks one of
// the columns witness_id, region, registered_at, last_seen_at.
std::vector<WitnessRow> read_all(shared::Context& ctx);

// The configured grace period; kDefaultGracePeriodSecs when it cannot be read as an integer.
// Zero and negative values are returned as stored.
std::int64_t grace_period_secs(shared::Context& ctx);

// The registry's stored table name: rows are written only through `register_caller` (and by the
// server's own superuser statements), never by a client's INSERT or UPDATE.
inline constexpr std::string_view kRegistryTable = "witnesses";

// REGISTER WITNESS: inserts or refreshes the caller's own registry row, stamped with this
// server's clock. The first account to register an id owns it; another account (the superuser
// aside) is refused. The error is the refusal's text.
std::expected<void, std::string> register_caller(
    shared::Context& ctx, std::string_view user, std::string_view witness_id,
    std::string_view region, const std::optional<kvoril_types::value::Value>& watermarks);

// One pass of the registry set-up: both tables, and the default grace row when there is none
// (an operator's row is never overwritten). The error is the failing statement's.
std::expected<void, std::string> create_registry_once(shared::Context& ctx);
// Repeats create_registry_once once a second until a pass succeeds, on a detached thread.
void spawn_registry_setup(std::shared_ptr<shared::Context> ctx);

}  // namespace kvoril_server::witnesses
