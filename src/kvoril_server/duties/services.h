#pragma once
// The standalone server's background duties: the search-refresh ticker and the maintenance round
// (index backfills, WAL-archive upkeep, key re-wrapping, sweep compactions) every 60 seconds.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kvoril_engine::exec {
class Database;
}

namespace kvoril_server::shared {
class Context;
class LocalBackend;
}  // namespace kvoril_server::shared

namespace kvoril_cluster::maint {
class MaintRegistry;
}  // namespace kvoril_cluster::maint

namespace kvoril_server::services {

using Log = std::function<void(const std::string&)>;

// One maintenance round; false when the database lock is poisoned (the thread then ends, after
// one line naming the lock). Its index backfills and sweep builds are listed in `jobs`, when
// given, while they run.
bool maintenance_round(shared::LocalBackend& local, const Log& log,
                       kvoril_cluster::maint::MaintRegistry* jobs = nullptr);

// The standalone server's flushes and compactions, each built outside the database lock. A
// flush round does every due flush until none is left, a compaction round one due compaction of
// every engine; the server drives each on a thread of its own, so that a long compaction never
// holds a flush back. Whether a job was done, none was due, or one failed (then waited on
// before the next round); nullopt when the lock is poisoned.
enum class StorageRound { idle, worked, failed };
enum class StorageDuty { flush, compact };
std::optional<StorageRound> storage_round(shared::LocalBackend& local, StorageDuty duty);
// A flush round, then a compaction round.
std::optional<StorageRound> storage_jobs_round(shared::LocalBackend& local);
// Rounds of one duty until `stop` is set (true) or the lock is poisoned (false).
bool drive_storage_duty(shared::LocalBackend& local, StorageDuty duty,
                        const std::atomic<bool>& stop);
// Test seam: runs before each background compaction build, outside the lock, so a test can
// hold a compaction while it writes.
void set_compaction_build_hook(std::function<void()> hook);

// The release the memory tier runs under the write side of the database lock.
std::uint64_t release_memory(kvoril_engine::exec::Database& db, bool aggressive);

void spawn_ticker(const std::shared_ptr<shared::Context>& ctx);
void spawn_maintenance(const std::shared_ptr<shared::Context>& ctx);
// The start-up catch-up: rebuilds of the vector indexes the open could not load, in pages.
void spawn_startup_catchup(const std::shared_ptr<shared::Context>& ctx);
// Test seam of the hooks program: runs before each search catch-up page, outside the lock, so a
// test can hold the catch-up where it wants to look at it. Set before the server starts.
void set_search_catchup_page_hook(std::function<void()> hook);

}  // namespace kvoril_server::services
