#include "kvoril_server/duties/services.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "kvoril_cluster/maint/registry.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/write/index_backfill.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_server/context.h"
#include "kvoril_server/duties/vector_duties.h"
#include "kvoril_storage/posfile.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::services {
namespace {

using kvoril_engine::exec::Database;
namespace duties = kvoril_engine::exec::duties;

std::string poisoned_line(std::string_view step) {
  return "kvoril: maintenance " + std::string(step) + " stopped: " + std::string(shared::kDatabaseLockName) +
         " is poisoned; the maintenance thread ends";
}

}  // namespace

std::uint64_t release_memory(Database& db, bool aggressive) {
  return duties::release_memory_under_pressure(db, aggressive);
}

bool maintenance_round(shared::LocalBackend& local, const Log& log,
                       kvoril_cluster::maint::MaintRegistry* jobs) {
  auto listed = [&](std::string_view kind, const std::string& target) {
    std::optional<kvoril_cluster::maint::MaintGuard> guard;
    if (jobs != nullptr) guard.emplace(jobs->start(kind, target));
    return guard;
  };
  auto& lock = local.lock();
  // 1. Index backfills, a page under the lock at a time, so statements run in between.
  std::vector<std::string> backfills;
  {
    auto db = lock.try_write();
    if (!db) return log(poisoned_line("backfill")), false;
    backfills = (**db)->take_pending_index_backfills();
  }
  for (const std::string& name : backfills) {
    const auto job = listed("index backfill", name);
    std::optional<kvoril_engine::exec::Bytes> cursor;
    while (true) {
      auto db = lock.try_write();
      if (!db) return log(poisoned_line("backfill")), false;
      auto page = backfill_index_page(***db, name, cursor, 2048);
      if (!page) {
        log("kvoril: resumed backfill of " + name + " failed: " + page.error().to_string());
        break;
      }
      if (!*page) break;
      cursor = std::move(*page);
    }
  }
  // 2–3. WAL-archive upkeep, stream.journal retirement and key re-wrapping.
  {
    auto db = lock.try_write();
    if (!db) return log(poisoned_line("archive upkeep")), false;
    duties::archive_maintenance(***db);
    duties::retire_stream_journal(***db);
    if (std::uint64_t n = duties::rewrap_stale_tails(***db, 128); n > 0)
      log("kvoril: kek rewrap pass converged " + std::to_string(n) + " files");
  }
  // 4. Merges of file-backed vector indexes, a page under the lock at a time.
  if (!vector_duties::run_vector_merges(local, log)) return log(poisoned_line("vector merge")), false;
  // 5. Sweep jobs: collected and installed under the lock, built without it.
  while (true) {
    std::vector<duties::DutyJob<duties::CompactJob>> sweep;
    {
      auto db = lock.try_write();
      if (!db) return log(poisoned_line("sweep")), false;
      sweep = duties::background_sweep_jobs(***db);
    }
    if (sweep.empty()) break;
    for (auto& job : sweep) {
      const auto listing = listed("compaction", job.name);
      auto built = duties::build_compact_job(job);
      if (!built) {
        log("kvoril: standalone sweep build failed on " + job.name + ": " + built.error().to_string());
      }
      auto db = lock.try_write();
      if (!db) return log(poisoned_line("sweep")), false;
      const std::string name = job.name;
      const bool was_built = built.has_value();
      // A failed build still goes to finish, which drops the job's reserved files.
      if (auto done = duties::finish_compact_job(***db, std::move(job), std::move(built)); !done && was_built)
        log("kvoril: standalone sweep install failed on " + name + ": " + done.error().to_string());
    }
  }
  return true;
}

void spawn_ticker(const std::shared_ptr<shared::Context>& ctx) {
  base::spawn("search-ticker", [ctx] {
    vector_duties::CheckpointTicker checkpoint;
    while (true) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ctx->backend().search_refresh_tick();
      if (checkpoint.due()) ctx->backend().vector_checkpoint_tick();
    }
  }).detach();
}

namespace {

// Logs a background step that held the database lock long enough for writers to notice.
class LockHoldTimer {
 public:
  LockHoldTimer(std::string step, const std::string& engine)
      : step_(std::move(step)), engine_(engine), start_(std::chrono::steady_clock::now()) {}
  LockHoldTimer(const LockHoldTimer&) = delete;
  LockHoldTimer& operator=(const LockHoldTimer&) = delete;
  ~LockHoldTimer() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start_)
                  .count();
    if (ms >= 200) {
      kvoril_types::slog::server_log("kvoril: background " + step_ + " of " + engine_ +
                                     " held the database lock " + std::to_string(ms) + "ms");
    }
  }

 private:
  std::string step_;
  std::string engine_;
  std::chrono::steady_clock::time_point start_;
};

std::function<void()>& compaction_build_hook() {
  static std::function<void()> hook;
  return hook;
}

// Every due flush of every engine, until none is left: collected under the lock, built with it
// released and finished under it again, as the cluster node's maintenance loop does. Without it
// a writer that meets the fourth frozen memtable flushes them all, and compacts, while every
// other writer waits. A job that failed is not offered again in the round.
std::optional<StorageRound> storage_flush_round(shared::LocalBackend& local) {
  auto& lock = local.lock();
  using JobKey = std::pair<bool, std::string>;
  std::set<JobKey> failed;
  bool worked = false;
  while (true) {
    std::vector<duties::DutyJob<duties::FlushJob>> flushes;
    {
      auto db = lock.try_write();
      if (!db) return std::nullopt;
      LockHoldTimer held("flush take", "every engine");
      flushes = duties::background_flush_jobs(***db);
      for (auto it = flushes.begin(); it != flushes.end();) {
        if (!failed.contains(JobKey{it->is_index, it->name})) {
          ++it;
          continue;
        }
        (void)duties::finish_flush_job(
            ***db, std::move(*it), std::unexpected(kvoril_storage::StorageError::io_errno(5)));
        it = flushes.erase(it);
      }
    }
    if (flushes.empty()) break;
    for (auto& job : flushes) {
      const JobKey key{job.is_index, job.name};
      auto built = duties::build_flush_job(job);
      if (!built) failed.insert(key);
      auto db = lock.try_write();
      if (!db) return std::nullopt;
      LockHoldTimer held("flush install", key.second);
      if (auto done = duties::finish_flush_job(***db, std::move(job), std::move(built)); !done) {
        failed.insert(key);
        kvoril_types::slog::server_log("kvoril: background flush install failed on " +
                                       key.second + ": " + done.error().to_string());
      }
      worked = true;
    }
  }
  if (!failed.empty()) return StorageRound::failed;
  return worked ? StorageRound::worked : StorageRound::idle;
}

// One due compaction of every engine, each built outside the lock.
std::optional<StorageRound> storage_compact_round(shared::LocalBackend& local) {
  auto& lock = local.lock();
  bool worked = false;
  bool compaction_failed = false;
  std::vector<duties::DutyJob<duties::CompactJob>> compactions;
  {
    auto db = lock.try_write();
    if (!db) return std::nullopt;
    LockHoldTimer held("compaction take", "every engine");
    compactions = duties::background_compact_jobs(***db);
  }
  for (auto& job : compactions) {
    if (compaction_build_hook()) compaction_build_hook()();
    auto built = duties::build_compact_job(job);
    const bool was_built = built.has_value();
    if (!built) {
      compaction_failed = true;
      kvoril_types::slog::server_log("kvoril: background compaction build failed on " +
                                     job.name + ": " + built.error().to_string());
    }
    const std::string name = job.name;
    const auto fsys = job.job.fs;
    std::vector<std::filesystem::path> removals;
    {
      auto db = lock.try_write();
      if (!db) return std::nullopt;
      LockHoldTimer held("compaction install", name);
      // A failed build is finished too, which drops the files it reserved.
      if (auto done = duties::finish_compact_job(***db, std::move(job), std::move(built),
                                                 &removals);
          !done && was_built) {
        compaction_failed = true;
        kvoril_types::slog::server_log("kvoril: background compaction install failed on " +
                                       name + ": " + done.error().to_string());
      }
    }
    // The inputs' files go with writers running again.
    if (fsys && !removals.empty()) kvoril_storage::posfile::remove_files(*fsys, removals);
    worked = worked || was_built;
  }
  if (compaction_failed) return StorageRound::failed;
  return worked ? StorageRound::worked : StorageRound::idle;
}

}  // namespace

void set_compaction_build_hook(std::function<void()> hook) {
  compaction_build_hook() = std::move(hook);
}

std::optional<StorageRound> storage_round(shared::LocalBackend& local, StorageDuty duty) {
  return duty == StorageDuty::flush ? storage_flush_round(local) : storage_compact_round(local);
}

std::optional<StorageRound> storage_jobs_round(shared::LocalBackend& local) {
  auto flushed = storage_flush_round(local);
  if (!flushed) return std::nullopt;
  auto compacted = storage_compact_round(local);
  if (!compacted) return std::nullopt;
  if (*flushed == StorageRound::failed || *compacted == StorageRound::failed) {
    return StorageRound::failed;
  }
  if (*flushed == StorageRound::worked || *compacted == StorageRound::worked) {
    return StorageRound::worked;
  }
  return StorageRound::idle;
}

bool drive_storage_duty(shared::LocalBackend& local, StorageDuty duty,
                        const std::atomic<bool>& stop) {
  // Writers of a lagging engine are delayed only while a driver runs that catches up.
  std::optional<kvoril_storage::engine::WritePacing::Driver> driving;
  {
    auto db = local.lock().try_read();
    if (!db) return false;
    if (const auto& pacing = (***db).options().write_pacing)
      driving.emplace(pacing->attach_driver());
  }
  while (!stop.load(std::memory_order_relaxed)) {
    auto round = storage_round(local, duty);
    if (!round) return false;
    // A busy round goes straight on; an idle one looks again soon, and a failing disk is not
    // retried in a tight loop.
    if (*round == StorageRound::idle) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (*round == StorageRound::failed) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return true;
}

namespace {

// Flushes and compactions on threads of their own: a level-0 compaction can take seconds, and
// a flush waiting behind it would let the frozen memtables reach the stop.
void spawn_storage_jobs(const std::shared_ptr<shared::Context>& ctx) {
  static const std::atomic<bool> never{false};
  for (StorageDuty duty : {StorageDuty::flush, StorageDuty::compact}) {
    const bool flushes = duty == StorageDuty::flush;
    base::spawn(flushes ? "storage-flush" : "storage-compact", [ctx, duty, flushes] {
      if (!drive_storage_duty(*ctx->backend().as_local(), duty, never)) {
        kvoril_types::slog::server_log(poisoned_line(flushes ? "flush" : "compaction"));
      }
    }).detach();
  }
}

}  // namespace

void spawn_maintenance(const std::shared_ptr<shared::Context>& ctx) {
  if (ctx->backend().as_local() == nullptr) return;
  spawn_storage_jobs(ctx);
  base::spawn("maintenance", [ctx] {
    auto log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
    do {
      std::this_thread::sleep_for(std::chrono::seconds(60));
    } while (maintenance_round(*ctx->backend().as_local(), log, &ctx->maintenance()));
  }).detach();
}

std::function<void()>& search_catchup_page_hook() {
  static std::function<void()> hook;
  return hook;
}

void set_search_catchup_page_hook(std::function<void()> hook) {
  search_catchup_page_hook() = std::move(hook);
}

// The search indexes the open left to the background, each in pages under the write side.
bool run_search_catchups(shared::LocalBackend& local,
                         const std::function<void(const std::string&)>& log) {
  namespace search = kvoril_engine::search;
  std::vector<std::pair<std::string, std::optional<kvoril_storage::Hlc>>> pending;
  {
    auto db = local.lock().try_write();
    if (!db) return false;
    pending = search::take_pending_search_catchups(***db);
  }
  for (const auto& [name, since] : pending) {
    std::optional<kvoril_engine::exec::Bytes> resume;
    while (true) {
      kvoril_engine::exec::EResult<std::optional<kvoril_engine::exec::Bytes>> page;
      if (search_catchup_page_hook()) search_catchup_page_hook()();
      {
        auto db = local.lock().try_write();
        if (!db) return false;
        page = search::search_catchup_page(***db, name, since, resume, 1024);
      }
      // The layer logs a failure, and its refresh tick retries the catch-up later.
      if (!page) break;
      if (!*page) {
        log("kvoril: search catch-up complete: " + search::display_name(name));
        break;
      }
      resume = std::move(*page);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return true;
}

void spawn_startup_catchup(const std::shared_ptr<shared::Context>& ctx) {
  if (ctx->backend().as_local() == nullptr) return;
  base::spawn("startup-catchup", [ctx] {
    auto log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
    if (!run_search_catchups(*ctx->backend().as_local(), log)) return;
    (void)vector_duties::run_startup_rebuilds(*ctx->backend().as_local(), log);
  }).detach();
}

}  // namespace kvoril_server::services
