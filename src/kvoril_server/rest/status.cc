/*
 * Assembles the status document from whichever backend the context holds. status_json writes the
 * two encryption words, then either hands over to add_cluster_form, which draws on the node's
 * stats, the shared status cache and the peer list, or fills in the standalone form from the
 * process-wide memory and disk guards. The locks taken here use try_read or a bounded wait, so a
 * busy lock costs a field its value instead of holding up the answer. Both paths end in sort_keys,
 * so the order in which members are added does not matter.
 */
#include "kvoril_server/rest/status.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include "kvoril_cluster/node/node.h"
#include "kvoril_server/context.h"
#include "kvoril_server/duties/memtier.h"
#include "kvoril_server/rest/runtime_metrics.h"

namespace kvoril_server::rest {

using base::json::Value;

std::string_view at_rest_mode(shared::Context& ctx) {
  return ctx.config_snapshot().encryption.at_rest_enabled ? "on" : "off";
}

std::string_view client_tls_mode(shared::Context& ctx) {
  return kvoril_config::to_word(ctx.config_snapshot().encryption.client_tls);
}

// The first condition that holds wins, so a disk block (3) hides shedding (2), which hides high
// memory use (1). The division comes before the multiplication so that a huge budget cannot
// overflow: with budget 1000 the limit is 10 * 75 = 750, so used 751 gives 1 and used 750 gives 0.
// A budget of 0 never yields 1.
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

namespace {

// A clock set before 1970 yields 0 instead of wrapping to a huge unsigned value.
std::uint64_t status_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// (now - then) / 1000, saturating, 0 when not positive.
std::uint64_t status_age_secs(std::uint64_t now, std::int64_t then) {
  std::int64_t diff = 0;
  // now is capped at the int64 maximum before the cast, so it cannot turn negative. The
  // subtraction can then overflow only for a negative then, which gives the largest age. With now
  // 10000 and then 4000 the result is 6; a then of 12000 lies in the future and gives 0.
  const auto now_i = static_cast<std::int64_t>(std::min<std::uint64_t>(
      now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  if (__builtin_sub_overflow(now_i, then, &diff)) diff = then < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return diff > 0 ? static_cast<std::uint64_t>(diff) / 1000 : 0;
}

Value status_string_list(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// The cluster members of the status document.
void add_cluster_form(shared::Context& ctx, kvoril_cluster::node::Node& node,
                      const kvoril_config::Config& config, Value& doc) {
  const kvoril_cluster::node::ClusterStats s = node.stats();
  doc.add_member("iwm", iwm_json(s.disk_write_block, s.shedding_writes, s.memory_used_bytes,
                                 s.memory_limit_bytes));
  // Readiness here means that a local read guard was obtained within 500 ms.
  doc.add_member("ready", node.local_read_bounded(std::chrono::milliseconds(500)).has_value());

  bool never_refreshed = false;
  // The guard ends with this statement, so it is not held while refresh_status_cache runs. If the
  // lock is busy the flag stays false and no refresh is started.
  if (auto cache = ctx.status().try_read()) never_refreshed = !(*cache)->refreshed_at.has_value();
  if (never_refreshed) shared::refresh_status_cache(ctx);
  shared::StatusCache cached;
  // A second read picks up what the refresh stored. When it fails, cached keeps its defaults, so
  // the name, aliases and witnesses come out empty.
  if (auto cache = ctx.status().try_read()) cached = **cache;

  doc.add_member("node_id", s.node_id);
  doc.add_member("cluster_name", cached.cluster_name);
  // Going through a map orders the aliases by id and leaves one entry per id, the last one
  // winning.
  std::map<std::string, std::string> aliases;
  for (const auto& [id, alias] : cached.aliases) aliases[id] = alias;
  Value alias_obj = Value::object();
  for (const auto& [id, alias] : aliases) alias_obj.add_member(id, alias);
  doc.add_member("node_aliases", std::move(alias_obj));
  doc.add_member("epoch", s.epoch);
  doc.add_member("members", s.members);
  // Stays 0 when the config lock is busy, and both endpoint lists are then built with port 0.
  std::uint16_t port = 0;
  if (auto guard = ctx.config_lock().try_read()) port = (*guard)->server.quic_port;
  doc.add_member("endpoints", status_string_list(ctx.backend().member_client_endpoints(port)));
  doc.add_member("resyncing_endpoints", status_string_list(node.resyncing_client_endpoints(port)));
  doc.add_member("replication_factor", s.replication_factor);
  doc.add_member("resharding", s.resharding);
  doc.add_member("hints_pending", s.hints_pending);
  doc.add_member("configured", status_string_list(s.configured));
  doc.add_member("self_in_ring", s.self_in_ring);
  // These lists show where configuration and ring disagree: a peer with in_config but not in_ring
  // goes into the first, the reverse into the second, and a peer in both goes into neither.
  std::vector<std::string> configured_only, ring_only;
  Value peers = Value::array();
  for (const auto& p : s.peers) {
    if (p.in_config && !p.in_ring) configured_only.push_back(p.id);
    if (p.in_ring && !p.in_config) ring_only.push_back(p.id);
    Value row = Value::object();
    row.add_member("hints_pending", p.hints_pending);
    row.add_member("id", p.id);
    row.add_member("in_config", p.in_config);
    row.add_member("in_ring", p.in_ring);
    row.add_member("lag_ms", p.lag_ms ? Value(*p.lag_ms) : Value(nullptr));
    peers.push_back(std::move(row));
  }
  doc.add_member("configured_not_in_ring", status_string_list(configured_only));
  doc.add_member("ring_not_configured", status_string_list(ring_only));
  doc.add_member("peers", std::move(peers));
  doc.add_member("read_consistency", s.read_consistency);
  doc.add_member("write_consistency", s.write_consistency);
  doc.add_member("internode_auth", kvoril_config::to_word(config.auth.internode_auth));
  doc.add_member("resyncing", s.resyncing);
  // JSON has no form for NaN or infinity, so a progress that is not finite becomes null.
  doc.add_member("resync_progress",
                 std::isfinite(s.resync_progress) ? Value(s.resync_progress) : Value(nullptr));
  doc.add_member("resync_source", s.resync_source);
  const std::uint64_t now = status_now_ms();
  Value witnesses = Value::array();
  for (const auto& w : cached.witnesses) {
    Value o = Value::object();
    o.add_member("alias", w.alias);
    o.add_member("last_seen_at", static_cast<std::int64_t>(w.last_seen_ms));
    o.add_member("region", w.region);
    o.add_member("registered_at", static_cast<std::int64_t>(w.registered_ms));
    o.add_member("seen_age_secs", status_age_secs(now, static_cast<std::int64_t>(w.last_seen_ms)));
    // The table synced longest ago sets the age: watermarks 5000 and 9000 at now 15000 give 10
    // seconds. A witness without watermarks reports null, which keeps it apart from an age of 0.
    std::optional<std::uint64_t> oldest;
    for (const auto& [table, at] : w.watermarks) oldest = oldest ? std::min(*oldest, at) : at;
    o.add_member("sync_age_secs", oldest ? Value(status_age_secs(now, static_cast<std::int64_t>(*oldest)))
                                         : Value(nullptr));
    o.add_member("witness_id", w.id);
    witnesses.push_back(std::move(o));
  }
  doc.add_member("witnesses", std::move(witnesses));
}

}  // namespace

Value status_json(shared::Context& ctx) {
  kvoril_config::Config config = ctx.config_snapshot();
  Value doc = Value::object();
  doc.add_member("at_rest", at_rest_mode(ctx));
  doc.add_member("client_tls", client_tls_mode(ctx));
  if (auto* node = ctx.backend().as_node()) {
    doc.add_member("clustered", true);
    add_cluster_form(ctx, *node, config, doc);
    doc.sort_keys();
    return doc;
  }
  doc.add_member("clustered", false);
  const host::MemoryGuard& g = memtier::GUARD();
  const host::DiskGuard& d = memtier::DISK();
  // Either the disk guard or the context's own pressure flag counts as a disk block. The atomics
  // are loaded one after another, so the figures may stem from slightly different moments.
  doc.add_member("iwm", iwm_json(d.blocked.load() || ctx.pressure().blocking_writes.load(),
                                 g.over.load(), g.used.load(), g.limit.load()));
  bool ready = false;
  // Does not wait: ready is false for as long as the lock cannot be read at once.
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
    // 0 stands for no pull so far and is reported as null, not as a time in 1970.
    if (const std::uint64_t last = ctx.last_pull_at_ms().load(); last != 0) {
      doc.add_member("last_pull_at", last);
    } else {
      doc.add_member("last_pull_at", nullptr);
    }
  }
  doc.sort_keys();
  return doc;
}

}  // namespace kvoril_server::rest
