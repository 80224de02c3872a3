// The node state the housekeeping handlers read: data size, the MQTT handler slot and the schema
// export.

#include <algorithm>

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/ddl/schema_sync.h"
#include "kvoril_engine/exec/ops/stats.h"

namespace kvoril_cluster::node {

// On success the fresh figure also replaces cached_data_bytes; when the lock is not obtained, the
// cache keeps its old value and the caller gets nullopt.
std::optional<std::uint64_t> Node::local_data_bytes_fresh() {
  auto guard = local_read_bounded();
  if (!guard) return std::nullopt;
  const std::uint64_t bytes = kvoril_engine::exec::stats(***guard, false).disk_bytes;
  cached_data_bytes.store(bytes);
  return bytes;
}

// The slot is filled only while empty, so the first non-empty handler stays and later ones are
// dropped.
void Node::set_mqtt_handler(std::function<void(Bytes)> handler) {
  auto slot = mqtt_handler_.lock();
  if (!*slot) *slot = std::move(handler);
}

// Returns a copy made under the slot's lock, so the handler runs without it.
std::function<void(Node::Bytes)> Node::mqtt_handler() { return *mqtt_handler_.lock(); }

Node::EResult<std::vector<kvoril_engine::exec::SchemaEntry>> Node::schema_sync(
    kvoril_engine::exec::TableDdlForm tables) {
  auto guard = db_.try_read();
  if (!guard) return std::unexpected(kvoril_engine::EngineError::cluster("local lock poisoned"));
  return kvoril_engine::exec::schema_sync(***guard, tables);
}

}  // namespace kvoril_cluster::node
