// A member whose data is far smaller than its peers' (wiped or replaced) resyncs: it serves no
// scans from its own storage until a complete repair pass has brought the data back. The
// detector decides and records the state; the repair passes do the backfill; the read paths and
// the status surfaces read the state through the accessors here.
//
// Size alone misses a wiped member of a small cluster, so a member that starts without its
// topology file asks its peers once: those that list it in their ring and kept their own
// topology file since before it started knew it as a member, and it resyncs from them. A cluster
// being born has no such peer (their files come with their first complete pass, which needs
// this member up), nor has a joiner (its peers list it only once they admit it). Every member
// writes its topology file when its first complete pass ends, if it has none.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <variant>

#include "kvoril_cluster/host/host_stats_json.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/ops/stats.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {

namespace {

std::string_view host_of(std::string_view member_id) {
  const auto colon = member_id.rfind(':');
  return colon == std::string_view::npos ? member_id : member_id.substr(0, colon);
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

using internode::Request;
using internode::Response;

constexpr std::chrono::seconds kRejoinAskTimeout{2};

// Whether the peer that answered both asks is a rejoin source, and its data size.
struct RejoinAnswer {
  bool is_source = false;
  std::uint64_t bytes = 0;
};

std::optional<RejoinAnswer> ask_rejoin(internode::Pool& pool, const std::string& addr,
                                       const NodeId& self, std::uint64_t start_ms) {
  // Bounded: a peer cut off must not hold the answer of the others, nor this member's reads.
  auto status = pool.call_timeout(addr, Request{Request::Status{}}, kRejoinAskTimeout);
  if (!status) return std::nullopt;
  const auto* known = std::get_if<Response::NodeStatus>(&status->kind);
  if (known == nullptr) return std::nullopt;
  const bool lists =
      std::find(known->members.begin(), known->members.end(), self) != known->members.end();
  auto probe = pool.call_timeout(addr, Request{Request::HostStatsProbe{}}, kRejoinAskTimeout);
  if (!probe) return std::nullopt;
  const auto* stats = std::get_if<Response::HostStats>(&probe->kind);
  if (stats == nullptr) return std::nullopt;
  auto parsed = host::host_stats_from_json(stats->json);
  if (!parsed) return std::nullopt;
  return RejoinAnswer{rejoin_source(lists, parsed->topology_since_ms, start_ms),
                      parsed->data_dir_bytes};
}

}  // namespace

bool has_resync_marker(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(data_dir / kResyncMarkerFile, ec);
}

bool set_resync_marker(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kResyncMarkerFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) return false;
  // The directory entry must be on disk before the resync is relied on to resume.
  const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool dir_synced = ::fsync(dir) == 0;
  ::close(dir);
  return dir_synced;
}

void clear_resync_marker(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / kResyncMarkerFile, ec);
}

bool rejoin_source(bool lists_member, std::uint64_t peer_topology_since_ms,
                   std::uint64_t start_ms) {
  return lists_member && peer_topology_since_ms != 0 &&
         peer_topology_since_ms + kSettledBeforeStartMs <= start_ms;
}

bool resync_warranted(std::uint64_t largest_peer_bytes, std::uint64_t local_bytes) {
  // A local size whose doubling would overflow is never "far smaller".
  if (local_bytes >= (std::uint64_t{1} << 63)) return false;
  return largest_peer_bytes >= kResyncMinPeerBytes && 2 * local_bytes < largest_peer_bytes;
}

std::string resync_source_name(std::string_view member_id) {
  return std::string(host_of(member_id));
}

void Node::note_topology_written() {
  std::uint64_t none = 0;
  topology_since_ms.compare_exchange_strong(none, kvoril_storage::hlc::now_wall_ms());
}

void Node::settle_topology() {
  if (topology_since_ms.load() != 0) return;
  const auto dir = data_dir();
  if (!dir) return;
  {
    // Under the write side: a membership being installed writes the same file under the read
    // side, and the two must not share its temporary name.
    auto topo = topo_.try_write();
    if (!topo) base::stop_thread("topo lock");
    if (read_topology(*dir)) {
      topology_since_ms.store(kvoril_storage::hlc::now_wall_ms());
      return;
    }
    if (!write_topology(*dir, TopologyFile{(*topo)->epoch, (*topo)->members})) return;
  }
  note_topology_written();
}

void Node::start_resync(std::vector<std::string> sources, std::uint64_t target,
                        const host::LogLine& log) {
  std::sort(sources.begin(), sources.end());
  resync_target_bytes.store(target);
  resync_progress_bytes.store(0);
  resync_pass_done.store(false);
  {
    auto held = resync_sources.try_lock();
    if (!held) base::stop_thread(resync_sources.name());
    **held = sources;
  }
  resyncing.store(true);
  log("kvoril: resync detected — backfilling from " + joined(sources) + " (target ~" +
      std::to_string(target >> 20) + " MB); not serving scans locally until caught up");
}

bool Node::detect_rejoin(const host::LogLine& log) {
  bool heard = false;
  std::uint64_t largest = 0;
  std::vector<std::string> sources;
  for (const auto& [peer, addr] : peers_with_ids()) {
    auto answer = ask_rejoin(pool_, addr, id_, start_wall_ms);
    if (!answer) continue;
    heard = true;
    if (!answer->is_source) continue;
    largest = std::max(largest, answer->bytes);
    sources.push_back(resync_source_name(peer));
  }
  // Nobody answered yet: asked again on the next cycle.
  if (!heard) return false;
  // Decided once: a peer that settles later settled with this member up.
  if (!rejoin_undecided.exchange(false)) return false;
  if (sources.empty()) return false;
  if (auto dir = data_dir(); !dir || !set_resync_marker(*dir)) {
    log("kvoril: resync marker not written — a restart before the resync ends will not resume it");
  }
  start_resync(std::move(sources), largest, log);
  return true;
}

void Node::resync_detect_once(const host::LogLine& log) {
  if (member_count() < 2) {
    resyncing.store(false);
    // Alone in its ring, no peer lists it.
    rejoin_undecided.store(false);
    return;
  }
  // Caught up: a pass begun while resyncing that reached every peer ends the resync.
  if (resyncing.load()) {
    if (!resync_pass_done.load()) return;
    settle_topology();
    // Only once the topology file is there: a start between the two is a normal one.
    if (topology_since_ms.load() != 0) {
      if (auto dir = data_dir()) clear_resync_marker(*dir);
    }
    if (resyncing.exchange(false)) log("kvoril: resync complete — serving normally");
    return;
  }
  // A member whose last pass was complete has what its peers hold: no detection.
  if (repair_passes.load() != 0 && last_repair_complete.load()) {
    rejoin_undecided.store(false);
    settle_topology();
    return;
  }
  if (rejoin_undecided.load() && detect_rejoin(log)) return;
  // A busy or poisoned database skips the cycle.
  const auto local = local_data_bytes_fresh();
  if (!local) return;

  std::uint64_t largest = 0;
  std::vector<std::string> candidates;
  for (const auto& [peer, addr] : peers_with_ids()) {
    auto answer = pool_.call(addr, internode::Request{internode::Request::DataBytes{}});
    if (!answer) continue;
    const auto* size = std::get_if<internode::Response::DataBytes>(&answer->kind);
    if (size == nullptr) continue;
    largest = std::max(largest, size->bytes);
    if (size->bytes >= kResyncMinPeerBytes) candidates.push_back(resync_source_name(peer));
  }
  if (!resync_warranted(largest, *local)) return;
  start_resync(std::move(candidates), largest, log);
}

void Node::run_resync_detector() {
  const host::LogLine log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  do {
    resync_detect_once(log);
  } while (wait_running(rejoin_undecided.load() ? kRejoinCheckEvery : kResyncCheckEvery));
}

double Node::resync_progress() {
  if (!resyncing.load()) return 1.0;
  std::uint64_t target = resync_target_bytes.load();
  if (target == 0) {
    {
      auto cache = host_cache.try_lock();
      if (!cache) return 0.0;
      for (const auto& [member, entry] : **cache) {
        if (member != id_) target = std::max(target, std::get<0>(entry).data_dir_bytes);
      }
    }
    // No peer has reported a size yet: asked again on the next call.
    if (target == 0) return 0.0;
    resync_target_bytes.store(target);
  }
  // The host cache lock is released before the local lock is taken.
  if (auto guard = local_read_bounded()) {
    const auto st = kvoril_engine::exec::stats(***guard, false);
    guard.reset();
    // A high-water mark: a compaction that shrinks the data does not move progress back.
    const std::uint64_t volume = st.disk_bytes + st.wal_bytes;
    if (volume > resync_progress_bytes.load()) resync_progress_bytes.store(volume);
  }
  return std::min(1.0,
                  static_cast<double>(resync_progress_bytes.load()) / static_cast<double>(target));
}

std::string Node::resync_source() {
  if (!resyncing.load()) return {};
  auto sources = resync_sources.try_lock();
  if (!sources) return {};
  return joined(**sources);
}

std::vector<std::string> Node::resyncing_client_endpoints(std::uint16_t client_port) {
  const std::string port = ":" + std::to_string(client_port);
  std::vector<std::string> out;
  if (resyncing.load()) out.push_back(std::string(host_of(id_)) + port);
  if (auto cache = host_cache.try_lock()) {
    for (const auto& [member, entry] : **cache) {
      if (std::get<0>(entry).resyncing) out.push_back(std::string(host_of(member)) + port);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace kvoril_cluster::node
