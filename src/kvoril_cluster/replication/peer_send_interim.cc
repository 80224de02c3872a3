// Batch sends and acknowledgement records as the hint replay uses them, until the replicated
// write path brings its own (which also counts replica requests); that one replaces this file.

#include "kvoril_cluster/node/node.h"

namespace kvoril_cluster::node {
namespace {

// Builds a put or a delete from the item's flag. A failed call and an error answer both come back
// as false.
bool acked_single(internode::Pool& pool, const std::string& address, std::string_view table,
                  const replication::BatchWrite& item) {
  internode::Request request;
  if (item.put) {
    request = internode::Request::Put{std::string(table), item.key, item.row, item.hlc};
  } else {
    request = internode::Request::Delete{std::string(table), item.key, item.hlc};
  }
  auto answer = pool.call(address, request);
  return answer && std::holds_alternative<internode::Response::Ack>(answer->kind);
}

}  // namespace

// Tries one batch request first and falls back to single requests when the peer's error text says
// it does not know the operation. False does not mean the peer took nothing: if the third single
// fails, the first two are already there.
bool Node::send_batch(const std::string& address, std::string_view table,
                      const std::vector<replication::BatchWrite>& items) {
  if (items.empty()) return true;
  internode::Request::Batch batch;
  batch.table = std::string(table);
  batch.rows.reserve(items.size());
  for (const auto& item : items) {
    // A delete travels with an empty row, so the put flag is what tells it from a put of an empty
    // row.
    batch.rows.push_back(internode::Row{item.key, item.put ? item.row : Bytes{}, item.hlc, item.put});
  }
  auto answer = pool_.call(address, internode::Request(std::move(batch)));
  if (!answer) return false;
  if (std::holds_alternative<internode::Response::Ack>(answer->kind)) return true;
  const auto* err = std::get_if<internode::Response::Err>(&answer->kind);
  if (err == nullptr || err->text.find("unknown request op") == std::string::npos) return false;
  for (const auto& item : items) {
    if (!acked_single(pool_, address, table, item)) return false;
  }
  return true;
}

void Node::note_acked(const NodeId& peer, Hlc hlc) {
  auto map = acked.lock();
  // A peer's first ack starts from zero; a later ack with a lower stamp leaves the mark alone.
  auto [it, fresh] = map->try_emplace(peer, Hlc{0, 0});
  if (it->second < hlc) it->second = hlc;
}

}  // namespace kvoril_cluster::node
