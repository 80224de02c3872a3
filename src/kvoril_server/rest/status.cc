#include "kvoril_server/rest/status.h"

#include "kvoril_server/context.h"
#include "kvoril_server/memtier.h"

namespace kvoril_server::rest {

using base::json::Value;

std::string_view at_rest_mode(shared::Context& ctx) {
  return ctx.config_snapshot().encryption.at_rest_enabled ? "on" : "off";
}

std::string_view client_tls_mode(shared::Context& ctx) {
  return kvoril_config::to_word(ctx.config_snapshot().encryption.client_tls);
}

Value iwm_json(bool disk_blocked, bool shedding, std::uint64_t used, std::uint64_t budget) {
  std::uint64_t state = disk_blocked                                ? 3
                        : shedding                                  ? 2
                        : budget != 0 && used > (budget / 100) * 75 ? 1
                                                                    : 0;
  Value v = Value::object();
  v.add_member("disk_write_block", disk_blocked);
  v.add_member("shedding_writes", shedding);
  v.add_member("state", state);
  return v;
}

Value status_json(shared::Context& ctx) {
  kvoril_config::Config config = ctx.config_snapshot();
  Value doc = Value::object();
  doc.add_member("at_rest", at_rest_mode(ctx));
  doc.add_member("client_tls", client_tls_mode(ctx));
  // The cluster form needs the node runtime; a server without one answers standalone.
  doc.add_member("clustered", false);
  const host::MemoryGuard& g = memtier::GUARD();
  const host::DiskGuard& d = memtier::DISK();
  doc.add_member("iwm", iwm_json(d.blocked.load() || ctx.pressure().blocking_writes.load(),
                                 g.over.load(), g.used.load(), g.limit.load()));
  bool ready = false;
  if (auto* local = ctx.backend().as_local()) ready = local->lock().try_read().has_value();
  doc.add_member("ready", ready);
  if (config.witness.enabled) {
    const auto& w = config.witness;
    Value dbs = Value::array(), addrs = Value::array();
    for (const auto& s : w.databases) dbs.push_back(s);
    for (const auto& s : w.primary_sql_addrs) addrs.push_back(s);
    doc.add_member("role", "witness");
    doc.add_member("witness_id", w.witness_id);
    doc.add_member("region", w.region);
    doc.add_member("databases", std::move(dbs));
    doc.add_member("primary_sql_addrs", std::move(addrs));
    doc.add_member("interval_secs", w.interval_secs);
    doc.add_member("duty_pct", static_cast<std::uint64_t>(w.duty_pct));
    // No pull loop records a pull in this server yet, so there is never one to show.
    doc.add_member("last_pull_at", nullptr);
  }
  doc.sort_keys();
  return doc;
}

}  // namespace kvoril_server::rest
