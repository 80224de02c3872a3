// The node's statistics snapshot, its peer rows and the cluster-wide host view.

#include "kvoril_cluster/node/stats.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/thread.h"
#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {

namespace {

// Limits one request, not a whole call. Status and host probes run side by side, while
// reset_oom_counters asks its peers in turn, so there three silent peers can cost 3 x 800 ms.
constexpr auto kStatsProbeTimeout = std::chrono::milliseconds(800);
// The end is exclusive: a sample aged 119 s is still served, one aged 120 s is not. The
// missed-probe log line spells out 120s, so the two must change together.
constexpr auto kHostCacheWindow = std::chrono::seconds(120);

// Stops the calling thread, under the mutex's own name, when no guard is given, as happens once a
// thread has died holding the lock. Callers therefore never see half-updated data and need no
// error path.
template <class T>
base::MutexGuard<T> stats_lock_or_stop(base::Mutex<T>& m) {
  auto guard = m.try_lock();
  if (!guard) base::stop_thread(m.name());
  return std::move(*guard);
}

base::ReadGuard<Topology> stats_read_topo(base::RwLock<Topology>& topo) {
  auto guard = topo.try_read();
  if (!guard) base::stop_thread("topo lock");
  return std::move(*guard);
}

}  // namespace

// Without adaptive pacing, max and current play no part. With base 30, max 90 and current 60 the
// adaptive branch gives 60, the other 30.
std::uint64_t ae_interval_secs(std::uint64_t base, std::uint64_t max, std::uint64_t current,
                               bool adaptive) {
  return adaptive ? repair::ae_clamp(base, max, current) : repair::ae_floor(base);
}

// The order of the tests is the ranking: a disk block hides shedding, and both hide the memory
// ratio. A limit of 0 returns before the ratio, where the threshold would be 0 and the first byte
// used would read as pressure.
std::uint8_t iwm_state(bool disk_block, bool shedding, std::uint64_t used, std::uint64_t limit) {
  if (disk_block) return 3;
  if (shedding) return 2;
  if (limit == 0) return 0;
  // Dividing first keeps a huge limit from overflowing. The quotient is rounded down: limit 1000
  // gives 750, so 750 is still 0 and 751 is 1.
  return used > (limit / 100) * 75 ? 1 : 0;
}

// Any byte other than 0 and 2 reads as "quorum", not just one particular value.
std::string consistency_name(std::uint8_t byte) {
  switch (byte) {
    case 0: return "one";
    case 2: return "all";
    default: return "quorum";
  }
}

// Counts hints in memory only; callers add the disk logs. Both guards live until the return, hints
// first, so code that holds both locks must take them in this order or two threads could block
// each other.
std::map<NodeId, std::uint64_t> Node::hint_queue_lengths() {
  std::map<NodeId, std::uint64_t> out;
  auto queues = stats_lock_or_stop(hints);
  for (const auto& [peer, queue] : *queues) out[peer] = queue.size();
  auto flight = stats_lock_or_stop(hints_in_flight);
  // A peer with nothing queued gets its entry here, starting from 0; 3 queued and 2 in flight give
  // 5.
  for (const auto& [peer, n] : *flight) out[peer] += n;
  return out;
}

// Takes its locks one after another, so the figures can stem from slightly different moments. It
// asks no peer anything, which keeps it quick when members are down.
ClusterStats Node::stats() {
  ClusterStats s;
  std::uint64_t peer_count = 0;
  {
    // The guard ends with this block, because configured_members() and peer_stats() below take the
    // topology lock again themselves.
    auto topo = stats_read_topo(topo_);
    s.self_in_ring = std::ranges::any_of(topo->members, [&](const auto& m) { return m.first == id_; });
    s.epoch = topo->epoch;
    s.resharding = topo->previous_ring.has_value();
    // This node has no entry in addrs, hence the + 1 when members is set at the end.
    peer_count = topo->addrs.size();
    if (!s.self_in_ring && has_drained_out.load()) s.removed_at_epoch = topo->epoch;
  }
  std::uint64_t queued = 0;
  for (const auto& [peer, n] : hint_queue_lengths()) queued += n;
  s.hints_pending = queued + disk_hints.load();

  s.node_id = id_;
  // The set sorts the ids and drops repeats, since a seed list may name a member twice.
  std::set<std::string> configured;
  for (const auto& [id, addr] : configured_members()) configured.insert(id);
  s.configured.assign(configured.begin(), configured.end());
  s.peers = peer_stats(false);

  s.write_consistency = consistency_name(static_cast<std::uint8_t>(config_.write_consistency));
  s.read_consistency = consistency_name(static_cast<std::uint8_t>(config_.read_consistency));
  s.replication_factor = config_.replication_factor;
  const auto& c = counters;
  s.writes_total = c.writes_total.load();
  s.write_quorum_failures = c.write_quorum_failures.load();
  s.writes_restamped = c.writes_restamped.load();
  s.reads_total = c.reads_total.load();
  s.read_quorum_failures = c.read_quorum_failures.load();
  s.read_repairs = c.read_repairs.load();
  s.hints_stored = hints_stored.load();
  s.hints_replayed = hints_replayed.load();
  s.hints_expired = hints_expired.load();
  s.hints_corrupt = hints_corrupt.load();
  s.hint_sync_failures = hint_sync_failures.load();
  s.peer_requests = c.peer_requests.load();
  s.peer_errors = c.peer_errors.load();
  s.cas_rounds = c.cas_rounds.load();
  s.cas_retries = c.cas_retries.load();
  s.cas_contention_failures = c.cas_contention_failures.load();
  s.index_union_incomplete = c.index_union_incomplete.load();
  s.search_shard_missing = c.search_shard_missing.load();
  s.ae_reconciled = c.ae_reconciled.load();
  s.ae_converged = c.ae_converged.load();
  s.ae_deferred = c.ae_deferred.load();
  s.ae_failed = c.ae_failed.load();
  s.ae_rows_reconciled = c.ae_rows_reconciled.load();
  s.jobs_ok = c.jobs_ok.load();
  s.jobs_failed = c.jobs_failed.load();
  s.jobs_deferred = c.jobs_deferred.load();
  s.memory_used_bytes = memory_guard.used.load();
  s.memory_limit_bytes = memory_guard.limit.load();
  s.shedding_writes = memory_guard.over.load();
  s.disk_write_block = disk_guard.blocked.load();
  s.disk_rejections = disk_guard.rejections.load();
  s.ae_interval_secs = ae.interval_in_force();
  s.ae_last_pass_secs = ae.last_pass_secs.load();
  s.ae_last_pass_at_ms = ae.last_pass_unix_ms.load();
  // Works on the values already copied into s, so the state agrees with the memory and disk
  // figures of the same snapshot. It must stay below those assignments.
  s.iwm_state = node::iwm_state(s.disk_write_block, s.shedding_writes, s.memory_used_bytes,
                                s.memory_limit_bytes);
  s.repair_running = repair_running.load() != 0;
  s.last_repair_complete = last_repair_complete.load();
  s.resyncing = resyncing.load();
  s.resync_progress = resync_progress();
  s.resync_source = resync_source();
  s.resync_target_bytes = resync_target_bytes.load();
  s.resync_progress_bytes = resync_progress_bytes.load();

  s.members = peer_count + 1;
  return s;
}

MemberList Node::configured_members() {
  // The seeds until a membership change completes; from then on the members it installed, which
  // the topology file keeps across restarts. While a change is under way, the members before it.
  auto topo = stats_read_topo(topo_);
  // Seeds are returned as written, repeats included; both callers merge them by id.
  if (topo->epoch == 0) return config_.members;
  if (!topo->previous_ring) return topo->members;
  MemberList out;
  // The previous ring yields ids only, so addresses come from the current topology. A former
  // member with no address there is left out.
  for (const auto& id : topo->previous_ring->nodes()) {
    if (id == id_) {
      // This node is missing from addrs, so its id stands in for the address.
      out.emplace_back(id, id);
    } else if (auto a = topo->addrs.find(id); a != topo->addrs.end()) {
      out.emplace_back(id, a->second);
    }
  }
  return out;
}

// Joins every source by peer id. The map keeps rows sorted by id, and that order also ties each
// probe answer to its row.
std::vector<PeerStat> Node::peer_stats(bool probe) {
  std::map<NodeId, PeerStat> rows;
  {
    auto topo = stats_read_topo(topo_);
    for (const auto& [id, addr] : topo->addrs)
      rows[id] = PeerStat{.id = id, .addr = addr, .in_ring = true, .in_config = false};
  }
  for (const auto& [id, addr] : configured_members()) {
    if (id == id_) continue;
    // An existing row is kept, so the topology's address wins over the configured one and in_ring
    // stays true. A new row keeps in_ring false: configured, but not in the ring.
    auto [it, fresh] = rows.try_emplace(id, PeerStat{.id = id, .addr = addr, .in_config = true});
    if (!fresh) it->second.in_config = true;
  }
  const std::uint64_t high_water = write_high_water_ms.load();
  // Copied first, so that writers recording acknowledgements and hints never wait on a probe.
  std::map<NodeId, Hlc> acked_copy = *stats_lock_or_stop(acked);
  const auto queued = hint_queue_lengths();
  const std::map<std::string, std::uint64_t> on_disk = *stats_lock_or_stop(disk_hints_by_log);
  const auto offsets = clock_offsets();
  std::vector<StatusProbes::Answer> answers;
  if (probe) {
    std::vector<std::string> addrs;
    addrs.reserve(rows.size());
    // Answers are matched to rows by position, so nothing may be added to or removed from rows
    // between here and the loop below.
    for (const auto& [id, row] : rows) addrs.push_back(row.addr);
    answers = status_probes_.ask(addrs);
  }

  std::vector<PeerStat> out;
  out.reserve(rows.size());
  std::size_t i = 0;
  for (auto& [id, row] : rows) {
    if (auto q = queued.find(id); q != queued.end()) row.hints_pending = q->second;
    // Log counts are keyed by the sanitized id, not the raw one. They add to the memory count set
    // on the line above.
    if (auto d = on_disk.find(sanitize_node_id(id)); d != on_disk.end()) row.hints_pending += d->second;
    if (auto o = offsets.find(row.addr); o != offsets.end()) row.clock_offset_ms = o->second;
    // Clamped at 0 because the subtraction is unsigned: mark 1000 and acknowledgement 900 give
    // 100, acknowledgement 5000 gives 0. A peer that has acknowledged nothing keeps an empty lag.
    if (auto a = acked_copy.find(id); a != acked_copy.end())
      row.lag_ms = high_water > a->second.physical ? high_water - a->second.physical : 0;
    // Unprobed rows leave reachable empty, meaning not asked; false means asked without a usable
    // answer.
    if (probe) {
      const auto& st = answers[i];
      row.reachable = st.has_value();
      if (st) {
        row.epoch = st->epoch;
        row.member_count = st->members.size();
        row.hlc_ms = st->hlc_ms;
        row.rows = st->rows;
        row.lists_self = std::ranges::find(st->members, id_) != st->members.end();
      }
    }
    ++i;
    out.push_back(std::move(row));
  }
  return out;
}

// A failed call and a reply of another kind both come back empty, so a peer that answers with an
// error counts as unreachable.
StatusProbes::Answer Node::probe_status(const std::string& addr) {
  auto answer = pool_.call_timeout(addr, internode::Request::Status{}, kStatsProbeTimeout);
  if (!answer) return std::nullopt;
  auto* st = std::get_if<internode::Response::NodeStatus>(&answer->kind);
  if (st == nullptr) return std::nullopt;
  return std::move(*st);
}

std::vector<Node::HostRow> Node::cluster_host_stats() {
  return cluster_host_stats_at(std::chrono::steady_clock::now());
}

// Returns one row per member, this node first. Probes finish before the cache is touched; then
// each peer gets its fresh sample, a cached one marked stale, or an empty one.
std::vector<Node::HostRow> Node::cluster_host_stats_at(Instant now) {
  host::HostStats own = host::sample(data_dir().value_or(std::filesystem::path()));
  own.repairing = repair_running.load() != 0;
  own.data_dir_bytes = local_data_bytes_fresh().value_or(cached_data_bytes.load());
  own.resyncing = resyncing.load();
  own.resync_progress = resync_progress();
  own.resync_source = resync_source();
  own.topology_since_ms = topology_since_ms.load();
  std::vector<HostRow> out;
  out.emplace_back(id_, std::move(own));

  MemberList peers;
  for (auto& m : members_snapshot())
    if (m.first != id_) peers.push_back(std::move(m));
  std::vector<std::optional<host::HostStats>> samples(peers.size());
  // Each worker writes only its own slot, and samples is not resized meanwhile, so no lock is
  // needed. No answer, a wrong kind and unreadable JSON all leave the slot empty.
  auto probe_one = [&](std::size_t i) {
    auto answer =
        pool_.call_timeout(peers[i].second, internode::Request::HostStatsProbe{}, kStatsProbeTimeout);
    if (!answer) return;
    const auto* hs = std::get_if<internode::Response::HostStats>(&answer->kind);
    if (hs == nullptr) return;
    if (auto parsed = host::host_stats_from_json(hs->json)) samples[i] = std::move(*parsed);
  };
  if (peers.size() == 1) {
    probe_one(0);
  } else if (peers.size() > 1) {
    base::ScopedThreads threads;
    for (std::size_t i = 0; i < peers.size(); ++i) threads.spawn([&, i] { probe_one(i); });
    if (!threads.join()) base::stop_thread("scatter worker panicked");
  }

  // Locked only after every probe has ended, so a slow peer does not hold up other users of the
  // cache.
  auto cache = stats_lock_or_stop(host_cache);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const NodeId& peer = peers[i].first;
    auto entry = cache->find(peer);
    if (samples[i]) {
      if (entry != cache->end() && !std::get<2>(entry->second))
        kvoril_types::slog::server_log("kvoril: peer " + peer + " answering probes again");
      (*cache)[peer] = {*samples[i], now, true};
      out.emplace_back(peer, std::move(samples[i]));
      continue;
    }
    if (entry != cache->end()) {
      auto& [cached, at, answering] = entry->second;
      // The caller took now before probing, so an overlapping call may have stored a later time.
      // The age would then be negative; it is taken as zero and the sample served.
      const bool computable = now >= at;
      const auto age = computable ? now - at : Instant::duration::zero();
      if (!computable || age < kHostCacheWindow) {
        // The flag lives in the cache entry, so a run of misses logs one line, and the next answer
        // logs its return.
        if (answering) {
          kvoril_types::slog::server_log(
              "kvoril: peer " + peer +
              " missed a stats probe — serving cached stats until it answers or 120s pass");
          answering = false;
        }
        host::HostStats stale = cached;
        const auto secs =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count());
        // At least 1, since 0 marks a live sample: an age of 400 ms shows as 1, 30 s as 30.
        stale.stale_secs = computable ? std::max<std::uint64_t>(secs, 1) : 1;
        out.emplace_back(peer, std::move(stale));
        continue;
      }
    }
    // The peer keeps its row without a sample. An expired entry stays cached with its flag, so a
    // later return can still be logged.
    out.emplace_back(peer, std::nullopt);
  }
  return out;
}

// Only an unknown name fails the whole call, before any request is sent. Trouble with one member
// becomes the text in its row, and the loop goes on.
std::expected<std::vector<Node::OomResetRow>, std::string> Node::reset_oom_counters(
    std::optional<std::string_view> only) {
  const MemberList members = members_snapshot();
  if (only && std::ranges::none_of(members, [&](const auto& m) { return m.first == *only; })) {
    std::string ids;
    for (const auto& [id, addr] : members) {
      if (!ids.empty()) ids += ", ";
      ids += id;
    }
    return std::unexpected("no cluster member named '" + std::string(*only) + "' (members: " +
                           ids + ")");
  }
  std::vector<OomResetRow> out;
  for (const auto& [id, addr] : members) {
    if (only && id != *only) continue;
    if (id == id_) {
      // The directory is copied out under the engine's read guard, which this block releases
      // before the reset does its file work.
      std::filesystem::path dir;
      {
        auto guard = local_read_bounded();
        if (!guard) {
          out.emplace_back(id, std::string("busy: engine write-locked, retry"));
          continue;
        }
        dir = (***guard).data_dir();
      }
      auto reset = host::reset_oom_counter(dir);
      if (reset) {
        out.emplace_back(id, *reset);
      } else {
        out.emplace_back(id, std::move(reset).error());
      }
      continue;
    }
    auto answer = pool_.call_timeout(addr, internode::Request::ResetOomCounter{}, kStatsProbeTimeout);
    if (!answer) {
      out.emplace_back(id, "unreachable: " + answer.error().to_string());
    } else if (const auto* c = std::get_if<internode::Response::Counter>(&answer->kind)) {
      out.emplace_back(id, c->value);
    } else if (const auto* e = std::get_if<internode::Response::Err>(&answer->kind)) {
      out.emplace_back(id, e->text);
    } else {
      out.emplace_back(id, "unexpected reply: " + answer->debug_string());
    }
  }
  return out;
}

}  // namespace kvoril_cluster::node
