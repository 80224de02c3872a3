#pragma once
// Tombstone retention for the witnesses: a deleted row's marker must outlive the oldest point
// any live witness has not yet synced past, or that witness never learns of the deletion. A
// witness is live while it was last seen within the grace period, and no retention exceeds it.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kvoril_server/witnesses/registry.h"

namespace kvoril_engine::exec {
class Database;
}

namespace kvoril_server::witnesses {

struct Retention {
  std::map<std::string, std::uint64_t> by_table;  // stored table name -> ms
  std::uint64_t default_ms = 0;  // for tables of witnesses that have not reported any yet
  friend bool operator==(const Retention&, const Retention&) = default;
};

// The stored name of a watermark key "db.table" (a key without "." is a table of "default").
std::string stored_table_of(std::string_view watermark_key);

// Recomputed from scratch each pass; nothing carries over.
Retention compute_retention(const std::vector<WitnessRow>& rows, std::int64_t now_ms,
                            std::int64_t grace_secs);

// Hands the retention to every table engine. Tables declared witness = false, and tables no
// witness holds back, keep only the database's own floor (the cluster's hint horizon).
void apply_retention(kvoril_engine::exec::Database& db, const Retention& retention);

// One collector pass: the registry read, the computation, and the hand-over under the
// Database write lock (skipped when the lock is poisoned).
void collect_once(shared::Context& ctx, std::int64_t now_ms);
// Every 60 seconds, the first pass 60 seconds after the start, for the life of the process.
void spawn_tombstone_collector(std::shared_ptr<shared::Context> ctx);

}  // namespace kvoril_server::witnesses
