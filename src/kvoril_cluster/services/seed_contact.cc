/*
 * Announces this node to its configured peers while its epoch is 0, and sends one-off repair
 * requests. Each round asks a peer for its status first and sends Join only if that peer does not
 * list this node. The thread-facing overload fills a SeedContact from the node and runs the same
 * loop.
 */
#include "kvoril_cluster/services/seed_contact.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "base/thread.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::services {

using internode::Request;
using internode::Response;

void run_seed_contact(const SeedContact& c) {
  if (c.epoch() != 0) return;
  std::vector<std::string> peers;
  for (const auto& [id, addr] : c.members) {
    if (id != c.self_id) peers.push_back(addr);
  }
  if (peers.empty()) return;
  for (int cycle = 0; cycle < kSeedContactCycles; ++cycle) {
    if (!c.sleep(kSeedContactPause)) return;
    // Checked again after each pause, because the node may have joined by another way while this
    // thread slept.
    if (c.epoch() != 0) return;
    for (const std::string& peer : peers) {
      auto status = c.pool->call(peer, Request{Request::Status{}});
      // A peer that cannot be reached is passed over; the next round tries it again.
      if (!status) continue;
      const auto* known = std::get_if<Response::NodeStatus>(&status->kind);
      if (known == nullptr) continue;
      if (std::find(known->members.begin(), known->members.end(), c.self_id) !=
          known->members.end()) {
        return;
      }
      auto joined =
          c.pool->call(peer, Request{Request::Join{c.self_id, c.self_addr, c.replication_factor}});
      if (!joined) continue;
      if (std::holds_alternative<Response::Ack>(joined->kind)) {
        c.log("kvoril: announced to " + peer + "; admitted to the cluster");
        return;
      }
      // A refusal ends the whole contact and no other peer is asked, whereas a failed call or an
      // unexpected answer moves on to the next peer.
      if (const auto* err = std::get_if<Response::Err>(&joined->kind)) {
        c.log("kvoril: announce rejected by " + peer + ": " + err->text);
        return;
      }
    }
  }
}

void run_seed_contact(const std::shared_ptr<node::Node>& node) {
  SeedContact c;
  c.self_id = node->id();
  c.self_addr = node->internode_addr();
  c.replication_factor = node->config().replication_factor;
  c.members = node->config().members;
  // Capturing the caller's pointer by reference works because the contact runs to its end inside
  // this call.
  c.epoch = [&node] { return node->current_epoch(); };
  c.pool = &node->pool();
  c.sleep = [&node](std::chrono::milliseconds d) { return node->wait_running(d); };
  c.log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  run_seed_contact(c);
}

void send_repair_trigger(internode::Pool& pool, const std::string& peer) {
  (void)pool.call(peer, Request{Request::Repair{}});
}

void spawn_repair_trigger(std::shared_ptr<node::Node> node, std::string peer) {
  // The detached thread outlives this call, so it owns both the node and the address.
  base::spawn("placement repair trigger", [node = std::move(node), peer = std::move(peer)] {
    send_repair_trigger(node->pool(), peer);
  }).detach();
}

}  // namespace kvoril_cluster::services
