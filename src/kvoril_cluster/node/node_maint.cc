// The node's operations around its background work: job registration, the refresh ticker's
// ticks and the shutdown preparation.

#include <thread>

#include "kvoril_cluster/node/maint_worker.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/duties.h"
#include "kvoril_engine/exec/write/maintenance.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {

std::optional<maint::MaintGuard> Node::maint_start(std::string_view kind) {
  return maint_start(kind, std::string_view());
}

std::optional<maint::MaintGuard> Node::maint_start(std::string_view kind, std::string_view detail) {
  std::shared_ptr<maint::MaintRegistry> registry = maintenance_registry();
  if (!registry) return std::nullopt;
  return registry->start(kind, std::string(detail));
}

namespace {

// After an index commit: the watermarks held below its changes rise as far as they may now.
Node::EResult<void> release_committed_marks(Database& db) {
  const std::map<std::string, Hlc> before = db.held_watermarks();
  kvoril_engine::exec::release_held_watermarks(db);
  // A mark still held where it was is not written again every tick; one raised only part of
  // the way is written with the next change (a lower mark only re-applies more at open).
  if (db.held_watermarks() != before) KV_TRY(kvoril_engine::exec::persist_applied_watermarks(db));
  return {};
}

}  // namespace

Node::EResult<void> Node::search_refresh_tick() {
  const auto poisoned = [] {
    return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
  };
  {
    auto db = db_.try_read();
    if (!db) return poisoned();
    // Due search commits, then the watermarks held below an index change once it committed.
    if ((**db)->held_watermarks().empty() && !kvoril_engine::search::search_refresh_due(***db)) {
      return {};
    }
  }
  auto db = db_.try_write();
  if (!db) return poisoned();
  auto refreshed = kvoril_engine::search::search_refresh_tick(***db);
  KV_TRY(release_committed_marks(***db));
  return refreshed;
}

void Node::vector_checkpoint_tick() {
  {
    auto db = db_.try_read();
    if (!db || !kvoril_engine::vector::has_dirty_vector_indexes(***db)) return;
  }
  auto db = db_.try_write();
  if (!db) return;
  kvoril_engine::vector::save_vector_indexes(***db);
  // A failed write of the marks leaves them lower, which only re-applies more at open.
  (void)release_committed_marks(***db);
}

bool Node::prepare_shutdown() { return maint_worker::prepare_shutdown(*this, {}); }

namespace maint_worker {

bool prepare_shutdown(Node& node, const ShutdownEnv& env) {
  const Log log = env.log
                      ? env.log
                      : Log([](const std::string& line) { kvoril_types::slog::server_log(line); });
  const auto sleep =
      env.sleep ? env.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  const auto drain = env.drain ? env.drain : [&node](std::chrono::milliseconds limit) {
    return node.maintenance_applier().drain(limit);
  };
  if (!drain(kShutdownDrain)) {
    log("kvoril: shutdown with maintenance backlog \u2014 next open replays it");
  }
  // Never blocks on the lock: other threads may still hold it for long.
  for (int retries = 0;; ++retries) {
    auto got = node.db().write_now();
    if (!got) return true;  // poisoned: nothing can be saved
    if (*got) {
      // Graphs left unsaved would be rebuilt from the rows at the next start.
      kvoril_engine::vector::save_vector_indexes(****got);
      (void)kvoril_engine::exec::duties::release_memory_under_pressure(****got, true);
      return true;
    }
    if (retries == kShutdownTries) return false;
    sleep(kShutdownRetry);
  }
}

}  // namespace maint_worker
}  // namespace kvoril_cluster::node
