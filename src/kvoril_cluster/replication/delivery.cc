/*
 * Takes queued write tasks off a channel and sends them to their target peers, turning each failed
 * send into a hint for that peer. The worker blocks for one task, gathers whatever else is already
 * waiting, and hands the lot to run_delivery_cycle. A lone task is sent as it stands, while
 * several are regrouped by peer and table so that many small writes share a request. The worker
 * keeps only a weak reference between cycles, so it never keeps an idle node alive.
 */
#include "kvoril_cluster/replication/delivery.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "base/thread.h"
#include "kvoril_cluster/node/node.h"

namespace kvoril_cluster::replication {
namespace {

// How often a worker with nothing to do looks whether its node is going away.
constexpr auto kIdleCheck = std::chrono::milliseconds(200);

void deliver_one(node::Node& node, BgTask::Deliver& task) {
  for (const auto& t : task.targets) {
    auto sent = node.send_write(t.address, task.table, task.key, task.op, task.hlc);
    // The call can succeed and still carry a false result, so both are tested before the write
    // counts as acknowledged.
    if (sent && *sent) {
      node.note_acked(t.id, task.hlc);
    } else {
      node.store_hint(t.id, task.table, task.key, task.op, task.hlc);
    }
  }
}

void deliver_batch(node::Node& node, BgTask::DeliverBatch& task) {
  if (task.items.empty()) return;
  for (const auto& t : task.targets) {
    // A batch succeeds or fails as a whole for each target, so one unreachable peer does not
    // affect the others.
    if (node.send_batch(t.address, task.table, task.items)) {
      node.note_acked(t.id, task.items.back().hlc);
    } else {
      node.hint_batch(t.id, task.table, task.items);
    }
  }
}

void flush(node::Node& node) {
  // Cleared first, so that writes during the flush can queue the next one.
  node.flush_queued.store(false);
  node.flush_hints();
}

struct TableEntry {
  std::string table;
  std::vector<BatchWrite> items;
};
struct PeerEntry {
  PeerTarget target;
  std::vector<TableEntry> tables;
};

// Finds or creates the list for one peer and table, keeping first-seen order. The returned
// reference must be used before the next call, which may grow the vectors and move the lists.
std::vector<BatchWrite>& entry_for(std::vector<PeerEntry>& peers, const PeerTarget& target,
                                   const std::string& table) {
  auto peer = std::find_if(peers.begin(), peers.end(),
                           [&](const PeerEntry& p) { return p.target == target; });
  if (peer == peers.end()) {
    peers.push_back(PeerEntry{target, {}});
    // push_back can invalidate the iterator, so it is taken again from the end.
    peer = peers.end() - 1;
  }
  auto entry = std::find_if(peer->tables.begin(), peer->tables.end(),
                            [&](const TableEntry& e) { return e.table == table; });
  if (entry == peer->tables.end()) {
    peer->tables.push_back(TableEntry{table, {}});
    entry = peer->tables.end() - 1;
  }
  return entry->items;
}

void deliver_coalesced(node::Node& node, std::vector<BgTask>& tasks) {
  bool wants_flush = false;
  std::vector<PeerEntry> peers;
  for (auto& task : tasks) {
    if (std::holds_alternative<BgTask::FlushHints>(task.v)) {
      wants_flush = true;
    } else if (auto* one = std::get_if<BgTask::Deliver>(&task.v)) {
      const BatchWrite item{one->key, one->op.value(), one->hlc, one->op.is_put()};
      // Items are appended in task order, so writes to one table keep their queue order for each
      // peer.
      for (const auto& t : one->targets) entry_for(peers, t, one->table).push_back(item);
    } else if (auto* many = std::get_if<BgTask::DeliverBatch>(&task.v)) {
      for (const auto& t : many->targets) {
        auto& items = entry_for(peers, t, many->table);
        items.insert(items.end(), many->items.begin(), many->items.end());
      }
    }
  }
  for (const auto& peer : peers) {
    for (const auto& entry : peer.tables) {
      // 4500 items go out as 2000, 2000 and 500. If the second chunk fails, only its items become
      // hints and the third is still tried.
      for (std::size_t at = 0; at < entry.items.size(); at += kDeliveryChunkItems) {
        const std::size_t end = std::min(entry.items.size(), at + kDeliveryChunkItems);
        const std::vector<BatchWrite> chunk(
            entry.items.begin() + static_cast<std::ptrdiff_t>(at),
            entry.items.begin() + static_cast<std::ptrdiff_t>(end));
        if (node.send_batch(peer.target.address, entry.table, chunk)) {
          node.note_acked(peer.target.id, chunk.back().hlc);
        } else {
          for (const auto& item : chunk) {
            node.store_hint(peer.target.id, entry.table, item.key, op_of(item), item.hlc);
          }
        }
      }
    }
  }
  // Several flush requests in one cycle collapse into this single flush, which runs last so that
  // it follows any hints stored above.
  if (wants_flush) flush(node);
}

}  // namespace

void run_delivery_cycle(node::Node& node, std::vector<BgTask> items) {
  if (items.size() == 1) {
    auto& task = items.front();
    if (std::holds_alternative<BgTask::FlushHints>(task.v)) {
      flush(node);
    } else if (auto* one = std::get_if<BgTask::Deliver>(&task.v)) {
      deliver_one(node, *one);
    } else if (auto* many = std::get_if<BgTask::DeliverBatch>(&task.v)) {
      deliver_batch(node, *many);
    }
    return;
  }
  if (!items.empty()) deliver_coalesced(node, items);
}

void run_delivery_worker(std::weak_ptr<node::Node> weak, base::Receiver<BgTask> rx) {
  while (true) {
    auto got = rx.recv_timeout(kIdleCheck);
    // A timeout only prompts a look at the node, whereas a disconnected channel can bring nothing
    // more and ends the worker.
    if (!got) {
      if (got.error() == base::RecvError::kDisconnected) return;
      auto node = weak.lock();
      if (!node || node->is_stopping()) return;
      continue;
    }
    // Locked only once a task has arrived, and released at the end of the iteration, before the
    // next wait.
    auto node = weak.lock();
    if (!node) return;
    std::vector<BgTask> items;
    items.push_back(std::move(*got));
    // One task is already in hand, so at most 255 more join it. try_recv does not wait, so a lone
    // write is not delayed to fill a cycle.
    while (items.size() < kDeliveryCycleItems) {
      auto more = rx.try_recv();
      if (!more) break;
      items.push_back(std::move(*more));
    }
    run_delivery_cycle(*node, std::move(items));
    // A busy channel never times out: look here too, so that shutdown is not kept waiting.
    if (node->is_stopping()) return;
  }
}

void install_delivery_worker() {
  node::set_thread_starter(node::NodeThread::BgDelivery, [](std::weak_ptr<node::Node> weak) {
    auto node = weak.lock();
    if (!node) return std::thread();
    auto rx = node->take_bg_receiver();
    // The strong reference was needed only to take the receiver; the thread gets the weak one.
    // With no node or no receiver, the starter returns a std::thread that runs nothing.
    node.reset();
    if (!rx) return std::thread();
    return base::spawn("kvoril-bg-delivery",
                       [weak = std::move(weak), rx = std::move(*rx)]() mutable {
                         run_delivery_worker(std::move(weak), std::move(rx));
                       });
  });
}

}  // namespace kvoril_cluster::replication
