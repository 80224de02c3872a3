/*
 * Works out how long each table must keep its tombstones for the witnesses still in use, and hands
 * the result to the engine. Once a minute a detached thread reads the registry, computes the holds
 * without touching the database, and applies them under its write lock. No hold is carried from
 * one pass to the next, so a skipped pass is made up by a later one.
 */
#include "kvoril_server/witnesses/retention.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_server/context.h"

namespace kvoril_server::witnesses {
namespace {

using Wide = __int128;

// min(cap, now - at), 0 when negative; computed wide so no registry value can overflow it.
std::uint64_t held_for(std::int64_t now_ms, std::int64_t at_ms, std::int64_t cap) {
  // With now 1000 and cap 500, a time of 400 gives 500, 800 gives 200 and 1200 gives 0. The cap
  // must not be negative, or the cast would make it huge.
  const Wide age = static_cast<Wide>(now_ms) - at_ms;
  if (age <= 0) return 0;
  return static_cast<std::uint64_t>(std::min<Wide>(age, cap));
}

std::int64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

// "default.t" becomes "t", "sales.orders" becomes "sales", the byte 0x1f and "orders", and a key
// without a dot stays as it is. Only the first dot splits.
std::string stored_table_of(std::string_view watermark_key) {
  const std::size_t dot = watermark_key.find('.');
  if (dot == std::string_view::npos) return std::string(watermark_key);
  const std::string_view database = watermark_key.substr(0, dot);
  const std::string_view table = watermark_key.substr(dot + 1);
  if (database == "default") return std::string(table);
  std::string out(database);
  out += '\x1f';
  out += table;
  return out;
}

Retention compute_retention(const std::vector<WitnessRow>& rows, std::int64_t now_ms,
                            std::int64_t grace_secs) {
  const Wide wide_grace = static_cast<Wide>(grace_secs) * 1000;
  const std::int64_t grace = static_cast<std::int64_t>(
      std::clamp<Wide>(wide_grace, std::numeric_limits<std::int64_t>::min(),
                       std::numeric_limits<std::int64_t>::max()));
  // A negative grace makes every hold 0, while the cutoff below still uses the signed value.
  const std::int64_t cap = std::max<std::int64_t>(grace, 0);
  Retention out;
  for (const WitnessRow& w : rows) {
    // A witness seen exactly one grace period ago still counts; one millisecond more and it holds
    // nothing.
    if (static_cast<Wide>(now_ms) - w.last_seen_at > grace) continue;
    const auto* entries = w.watermarks ? w.watermarks->get_document() : nullptr;
    // Without watermarks there is no telling which tables the witness needs, so its hold goes into
    // the default for all.
    if (entries == nullptr || entries->empty()) {
      out.default_ms = std::max(out.default_ms, held_for(now_ms, w.registered_at, cap));
      continue;
    }
    for (const auto& [key, entry] : *entries) {
      std::int64_t synced_at = w.registered_at;
      if (const auto* fields = entry.get_document()) {
        if (const auto* v = fields->get("synced_at"); v != nullptr && v->get_int() != nullptr)
          synced_at = *v->get_int();
      }
      // A new key starts at 0, and the witness furthest behind decides: holds of 200 and 500 give
      // 500.
      std::uint64_t& held = out.by_table[stored_table_of(key)];
      held = std::max(held, held_for(now_ms, synced_at, cap));
    }
  }
  return out;
}

void apply_retention(kvoril_engine::exec::Database& db, const Retention& retention) {
  // The engine setter raises every witness-mirrored table to its floor; the default must reach
  // those tables only, so it goes in per table and the floor stays the database's own.
  std::map<std::string, std::uint64_t> per_table;
  for (const auto& [name, engine] : db.table_engines()) {
    auto it = retention.by_table.find(name);
    per_table[name] =
        std::max(it == retention.by_table.end() ? 0 : it->second, retention.default_ms);
  }
  kvoril_engine::exec::repair::set_tombstone_retention_by_table(db, per_table,
                                                                db.tombstone_floor_ms);
}

void collect_once(shared::Context& ctx, std::int64_t now_ms) {
  // Both registry reads finish before the lock is tried.
  const Retention retention = compute_retention(read_all(ctx), now_ms, grace_period_secs(ctx));
  auto* lock = ctx.backend().database_lock();
  if (lock == nullptr) return;
  // Does not wait for a busy database; the next pass computes afresh.
  auto guard = lock->try_write();
  if (!guard || !**guard) return;
  apply_retention(***guard, retention);
}

void spawn_tombstone_collector(std::shared_ptr<shared::Context> ctx) {
  std::thread t = base::spawn("witness tombstone retention", [ctx = std::move(ctx)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      collect_once(*ctx, wall_ms_now());
    }
  });
  t.detach();
}

}  // namespace kvoril_server::witnesses
