#include "kvoril_server/duties/vector_duties.h"

#include <optional>
#include <thread>

#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_server/context.h"

namespace kvoril_server::vector_duties {

namespace vector = kvoril_engine::vector;

bool CheckpointTicker::due() {
  const auto now = clock_();
  if (now - last_ < kCheckpointEvery) return false;
  last_ = now;
  return true;
}

bool checkpoint(shared::LocalBackend& local) {
  {
    auto db = local.lock().try_read();
    if (!db || !vector::has_dirty_vector_indexes(***db)) return false;
  }
  auto db = local.lock().try_write();
  if (!db) return false;
  vector::save_vector_indexes(***db);
  return true;
}

bool run_startup_rebuilds(shared::LocalBackend& local, const Log& log,
                          std::chrono::milliseconds pause) {
  std::vector<std::string> names;
  {
    auto db = local.lock().try_write();
    if (!db) return false;
    names = vector::take_startup_vector_rebuilds(***db);
  }
  for (const std::string& name : names) {
    std::optional<vector::KeyBytes> resume;
    while (true) {
      kvoril_engine::exec::EResult<std::optional<vector::KeyBytes>> page;
      {
        auto db = local.lock().try_write();
        if (!db) return false;
        page = vector::backfill_vector_page(***db, name, std::move(resume),
                                            vector::kVectorBackfillPage);
      }
      if (!page) {
        log("kvoril: startup vector rebuild failed on " + name + ": " + page.error().to_string());
        break;
      }
      if (!*page) {
        log("kvoril: startup vector rebuild complete: " + name);
        break;
      }
      resume = std::move(*page);
      std::this_thread::sleep_for(pause);
    }
  }
  return true;
}

bool run_vector_merges(shared::LocalBackend& local, const Log& log,
                       std::chrono::milliseconds pause) {
  std::vector<std::string> due;
  {
    auto db = local.lock().try_read();
    if (!db) return false;
    due = vector::vector_merges_due(***db);
  }
  for (const std::string& name : due) {
    while (true) {
      kvoril_engine::exec::EResult<bool> done = false;
      {
        auto db = local.lock().try_write();
        if (!db) return false;
        done = vector::vector_merge_page(***db, name, vector::kVectorMergePage);
      }
      if (!done) {
        log("kvoril: vector merge failed on " + name + ": " + done.error().to_string() +
            " — will retrigger");
        break;
      }
      if (*done) break;
      std::this_thread::sleep_for(pause);
    }
  }
  return true;
}

}  // namespace kvoril_server::vector_duties
