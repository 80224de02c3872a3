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

double Node::resync_progress(std::uint64_t data_bytes) {
  if (!resyncing.load()) return 1.0;
  std::uint64_t mark = resync_mark.load();
  if (data_bytes > mark) {
    mark = data_bytes;
    resync_mark.store(mark);
  }
  const std::uint64_t target = resync_target.load();
  if (target == 0) return 0.0;
  return std::min(1.0, static_cast<double>(mark) / static_cast<double>(target));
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
