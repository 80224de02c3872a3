// Which members hold a key of a table: ring placement at the cluster's or the table's
// replication factor, or a pinned member list; while a membership or placement change is open,
// the union of the old and new answers, the new ones first.

#include <algorithm>

#include "kvoril_cluster/node/node.h"
#include "kvoril_types/key.h"

namespace kvoril_cluster::node {
namespace {

// Matched against the bare table name in placement_key, where it selects the index key layout over
// the distribute columns.
constexpr std::string_view kGidxPrefix = "__gidx__";

// Keeps the order already in out and adds only unseen ids: {a, b} with {b, c} gives {a, b, c}. The
// linear search suits short replica lists.
void append_missing(std::vector<NodeId>& out, const std::vector<NodeId>& more) {
  for (const auto& id : more) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
}

}  // namespace

// A poisoned lock gives a default-constructed placement, not an error. Callers already holding the
// database should use placement_in, since a second read could wait behind a queued writer that
// waits for the first.
FullPlacement Node::table_placement_full(std::string_view table) {
  auto guard = db_.try_read();
  if (!guard) return {};
  return placement_in(***guard, table);
}

// The distribute columns are stored once for both placements, so one cut of the key serves the
// current and the previous one.
FullPlacement Node::placement_in(const Database& db, std::string_view table) {
  const kvoril_engine::exec::Placement record = db.table_placement(table);
  FullPlacement out{TablePlacement::from(record.current), std::nullopt,
                    db.table_distribute_cols(table)};
  if (record.previous) out.previous = TablePlacement::from(*record.previous);
  return out;
}

// On a poisoned lock the result is 0, which placement_key treats as having no distribute columns.
std::uint64_t Node::distribute_cols(std::string_view table) {
  auto guard = db_.try_read();
  if (!guard) return 0;
  return (**guard)->table_distribute_cols(table);
}

std::vector<NodeId> Node::replicas_for_rf(std::span<const std::uint8_t> key, std::size_t rf) {
  auto topo = topo_.try_read();
  // Stops the thread because an empty list would read as a key without holders.
  if (!topo) base::stop_thread("topo lock");
  std::vector<NodeId> out = (*topo)->ring.replicas_for(key, rf);
  // With a factor of 2, new replicas {b, c} and old {a, b} give {b, c, a}, so the list can be
  // longer than rf.
  if ((*topo)->previous_ring) append_missing(out, (*topo)->previous_ring->replicas_for(key, rf));
  return out;
}

std::vector<NodeId> Node::placed_replicas(const TablePlacement& placement,
                                          std::span<const std::uint8_t> key) {
  if (std::holds_alternative<TablePlacement::DefaultRing>(placement.v)) {
    return replicas_for_rf(key, config_.replication_factor);
  }
  if (const auto* ring = std::get_if<TablePlacement::TableRing>(&placement.v)) {
    return replicas_for_rf(key, ring->replication_factor);
  }
  std::vector<NodeId> out = std::get<TablePlacement::Pinned>(placement.v).nodes;
  auto self = std::find(out.begin(), out.end(), id_);
  // Moves this node to the front and keeps the others in order: on b, {a, b, c} becomes {b, a, c}.
  // The key plays no part, as pinned members hold every key.
  if (self != out.end()) std::rotate(out.begin(), self, self + 1);
  return out;
}

std::vector<NodeId> Node::effective_replicas(std::string_view table,
                                             std::span<const std::uint8_t> key) {
  return effective_replicas_in(table_placement_full(table), table, key);
}

// The result is a view into key, so the caller's bytes must outlive it. A key that cannot be cut
// is used whole.
std::span<const std::uint8_t> placement_key(std::string_view table, std::uint64_t distribute_cols,
                                           std::span<const std::uint8_t> key) {
  if (bare_table_name(table).starts_with(kGidxPrefix)) {
    // A global index's keys begin with the indexed value (u16 length, bytes): every entry of one
    // value lands on the same replicas.
    if (key.size() > 1) {
      // The length is big-endian: bytes 0 and 3 mean a three-byte value, so the first 5 bytes are
      // kept. The min guards against a key shorter than its stated length.
      const std::size_t len = (static_cast<std::size_t>(key[0]) << 8) | key[1];
      return key.first(std::min(key.size(), len + 2));
    }
  } else if (distribute_cols > 0) {
    if (auto prefix = kvoril_types::value::encoded_array_prefix(key, distribute_cols)) {
      return *prefix;
    }
  }
  return key;
}

std::vector<NodeId> Node::effective_replicas_in(const FullPlacement& placement,
                                                std::string_view table,
                                                std::span<const std::uint8_t> key) {
  const auto placed = placement_key(table, placement.distribute_cols, key);
  std::vector<NodeId> out = placed_replicas(placement.current, placed);
  // Each call may already include nodes of an old ring; those of the current placement still come
  // before any from the previous one.
  if (placement.previous) append_missing(out, placed_replicas(*placement.previous, placed));
  return out;
}

namespace {

// A ring holds everything on each member once its factor reaches the member count: 3 of 3 is full,
// 3 of 4 is not. A pinned table only needs this node in its list.
bool holds_fully(const TablePlacement& p, const NodeId& self, std::uint32_t rf,
                 std::size_t members) {
  if (std::holds_alternative<TablePlacement::DefaultRing>(p.v)) return rf >= members;
  if (const auto* ring = std::get_if<TablePlacement::TableRing>(&p.v)) {
    return ring->replication_factor >= members;
  }
  const auto& nodes = std::get<TablePlacement::Pinned>(p.v).nodes;
  return std::find(nodes.begin(), nodes.end(), self) != nodes.end();
}

}  // namespace

bool Node::holds_full_table(std::string_view table) {
  if (resyncing.load()) return false;
  return holds_full_placement(table_placement_full(table), member_count());
}

bool Node::holds_full_placement(const FullPlacement& placement, std::size_t members) {
  // Checked again because callers can come here directly, and the flag may change after
  // holds_full_table looked.
  if (resyncing.load()) return false;
  const std::uint32_t rf = config_.replication_factor;
  if (!holds_fully(placement.current, id_, rf, members)) return false;
  // During a placement change both answers must be full.
  return !placement.previous || holds_fully(*placement.previous, id_, rf, members);
}

// Unlike holds_full_table, this ignores resyncing and any previous placement, and a pinned table
// is never a full copy, even when this node is listed.
bool Node::table_is_full_copy(std::string_view table) {
  const FullPlacement placement = table_placement_full(table);
  if (std::holds_alternative<TablePlacement::Pinned>(placement.current.v)) return false;
  return holds_fully(placement.current, id_, config_.replication_factor, member_count());
}

}  // namespace kvoril_cluster::node
