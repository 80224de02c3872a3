// A member whose data is far smaller than its peers' (wiped or replaced) resyncs: it serves no
// scans from its own storage until a complete repair pass has brought the data back. The
// detector decides and records the state; the repair passes do the backfill; the read paths and
// the status surfaces read the state through the accessors here.

#include <algorithm>
#include <chrono>
#include <variant>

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

}  // namespace

bool resync_warranted(std::uint64_t largest_peer_bytes, std::uint64_t local_bytes) {
  // A local size whose doubling would overflow is never "far smaller".
  if (local_bytes >= (std::uint64_t{1} << 63)) return false;
  return largest_peer_bytes >= kResyncMinPeerBytes && 2 * local_bytes < largest_peer_bytes;
}

std::string resync_source_name(std::string_view member_id) {
  return std::string(host_of(member_id));
}

void Node::resync_detect_once(const host::LogLine& log) {
  if (member_count() < 2) {
    resyncing.store(false);
    return;
  }
  // Caught up: a completed pass that covered everything ends the resync. No detection in the
  // same cycle, so a member whose last pass was complete is never found resyncing.
  if (repair_passes.load() != 0 && last_repair_complete.load()) {
    if (resyncing.exchange(false)) log("kvoril: resync complete — serving normally");
    return;
  }
  if (resyncing.load()) return;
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

  std::sort(candidates.begin(), candidates.end());
  resync_target_bytes.store(largest);
  resync_progress_bytes.store(0);
  {
    auto sources = resync_sources.try_lock();
    if (!sources) base::stop_thread(resync_sources.name());
    **sources = candidates;
  }
  resyncing.store(true);
  log("kvoril: resync detected — backfilling from " + joined(candidates) + " (target ~" +
      std::to_string(largest >> 20) + " MB); not serving scans locally until caught up");
}

void Node::run_resync_detector() {
  const host::LogLine log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  while (wait_running(kResyncCheckEvery)) resync_detect_once(log);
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
