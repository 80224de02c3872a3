// The node state the housekeeping handlers read: data size, resync progress, the MQTT handler
// slot and the schema export.

#include <algorithm>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/ddl/schema_sync.h"
#include "kvoril_engine/exec/ops/stats.h"

namespace kvoril_cluster::node {

std::optional<std::uint64_t> Node::local_data_bytes_fresh() {
  auto guard = local_read_bounded();
  if (!guard) return std::nullopt;
  const std::uint64_t bytes = kvoril_engine::exec::stats(***guard, false).disk_bytes;
  cached_data_bytes.store(bytes);
  return bytes;
}

double Node::resync_progress() {
  if (!resyncing.load()) return 1.0;
  std::uint64_t target = resync_target.load();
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
    resync_target.store(target);
  }
  // The host cache lock is released before the local lock is taken.
  if (auto guard = local_read_bounded()) {
    const auto st = kvoril_engine::exec::stats(***guard, false);
    guard.reset();
    // A high-water mark: a compaction that shrinks the data does not move progress back.
    const std::uint64_t volume = st.disk_bytes + st.wal_bytes;
    if (volume > resync_mark.load()) resync_mark.store(volume);
  }
  return std::min(1.0, static_cast<double>(resync_mark.load()) / static_cast<double>(target));
}

std::string Node::resync_source() {
  if (!resyncing.load()) return {};
  auto sources = resync_sources.try_lock();
  if (!sources) return {};
  std::string out;
  for (const auto& s : **sources) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

void Node::set_mqtt_handler(std::function<void(Bytes)> handler) {
  auto slot = mqtt_handler_.lock();
  if (!*slot) *slot = std::move(handler);
}

std::function<void(Node::Bytes)> Node::mqtt_handler() { return *mqtt_handler_.lock(); }

Node::EResult<std::vector<kvoril_engine::exec::SchemaEntry>> Node::schema_sync() {
  auto guard = db_.try_read();
  if (!guard) return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
  return kvoril_engine::exec::schema_sync(***guard);
}

}  // namespace kvoril_cluster::node
