/*
 * Keeps the server within its memory and disk limits from detached threads that loop until the
 * process ends. One thread applies the live settings every 5 s in every mode; the other two run
 * only without a cluster. The disk thread samples free space every 10 s and the memory thread its
 * guard every second, and both publish their verdicts as pressure flags on the shared context. The
 * threads meet in the two process-wide guards: the watermarks set by the first steer the second,
 * whose block the third reports.
 */
#include "kvoril_server/duties/memtier.h"

#include <mutex>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_server/context.h"
#include "kvoril_cluster/host/host.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::memtier {
namespace {

using kvoril_types::slog::server_log;

void sleep_for(std::chrono::steady_clock::duration d) {
  // sleep_for resumes after a signal for the remaining time by itself.
  std::this_thread::sleep_for(d);
}

}  // namespace

host::MemoryGuard& GUARD() {
  static host::MemoryGuard guard;
  return guard;
}

host::DiskGuard& DISK() {
  static host::DiskGuard guard;
  return guard;
}

std::string detail_suffix() {
  return host::memory_breakdown_text(host::anon_file_breakdown(), host::alloc_summary());
}

// Starts from the node's texts and changes two of them. The braces take used and limit megabytes
// and then the detail, as in "860/1000 MB [d]".
const host::TierTexts& standalone_tier_texts() {
  static const host::TierTexts texts = [] {
    host::TierTexts t = host::node_tier_texts();
    t.shedding = "kvoril: memory pressure — SHEDDING client writes at {}/{} MB{}";
    t.release_skipped.clear();
    return t;
  }();
  return texts;
}

// Both texts must parse before either is stored, so the guard never gets half a pair.
void WatermarkApplier::apply(const std::string& low, const std::string& resume, host::DiskGuard& guard,
                             const std::function<void(const std::string&)>& log) {
  auto l = host::Watermark::parse(low);
  auto r = host::Watermark::parse(resume);
  if (l && r) {
    guard.set_watermarks(*l, *r);
    return;
  }
  std::string pair = low + "|" + resume;
  // A success does not clear the remembered pair: if the same bad pair returns after a good one,
  // it stays silent.
  if (last_failed_ == pair) return;
  last_failed_ = pair;
  if (!l) log("kvoril: iwm config ignored — " + l.error());
  if (!r) log("kvoril: iwm config ignored — " + r.error());
}

void spawn_for_local(const std::shared_ptr<shared::Context>& ctx, ReleaseFn release_fn) {
  auto log = [](const std::string& line) { server_log(line); };
  // The applier runs in every mode; the scan limits and watermarks follow the live settings.
  base::spawn("iwm-applier", [ctx, log] {
    WatermarkApplier watermarks;
    while (true) {
      auto config = ctx->config_snapshot();
      kvoril_engine::scan_meter::SCAN_SLOTS_MAX = config.iwm.max_concurrent_scans;
      // Zero stands for the default of 10000 rows.
      kvoril_engine::scan_meter::HEAVY_SCAN_ROWS =
          config.iwm.heavy_scan_rows == 0 ? 10000 : config.iwm.heavy_scan_rows;
      watermarks.apply(config.iwm.disk_low_watermark, config.iwm.disk_resume_watermark, DISK(), log);
      sleep_for(std::chrono::seconds(5));
    }
  }).detach();
  if (ctx->backend().is_cluster()) return;

  // Read once, so the disk thread keeps sampling this directory even if the setting changes later.
  const std::string data_dir = ctx->config_snapshot().server.data_dir;
  base::spawn("disk-guard", [ctx, data_dir, log] {
    while (true) {
      bool blocked = DISK().sample(data_dir, host::fs_space, log);
      ctx->pressure().blocking_writes = blocked;
      sleep_for(std::chrono::seconds(10));
    }
  }).detach();

  host::MemoryGuard& guard = GUARD();
  if (guard.limit.load() == 0) {
    server_log("kvoril: standalone memory tier inert — no cgroup/system memory limit detected");
    return;
  }
  base::spawn("memory-tiers", [ctx, log, release_fn] {
    TierRounds rounds;
    // No value means that no release was attempted, for want of a database, a function or the
    // lock; that differs from a release that freed 0 bytes.
    auto release = [ctx, release_fn](bool aggressive) -> std::optional<std::uint64_t> {
      auto* local = ctx->backend().as_local();
      if (local == nullptr || !release_fn) return std::nullopt;
      auto db = local->lock().try_write();
      if (!db || !**db) return std::nullopt;
      return release_fn(***db, aggressive);
    };
    while (true) {
      host::MemoryGuard& g = GUARD();
      const bool over = g.sample();
      // Set before the round, which may have to wait for the write side to release memory.
      ctx->pressure().shedding_writes = over;
      const std::uint8_t tier = rounds.round(std::chrono::steady_clock::now(), g.used.load(), g.limit.load(), over,
                                             DISK().blocked.load(), release, detail_suffix, log);
      host::note_pressure_tier(tier);
      sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

}  // namespace kvoril_server::memtier
