// Membership changes coordinated by this member, and installing the memberships others send.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/sync.h"
#include "kvoril_cluster/membership/membership.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::membership {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;

constexpr auto kMoveCallTimeout = std::chrono::seconds(3600);
constexpr auto kRf1WriteGap = std::chrono::seconds(2);
// A member behind a partition costs a join this long, not the system's connect retries.
constexpr auto kPingBound = std::chrono::seconds(2);

std::unexpected<EngineError> fail(std::string text) {
  return std::unexpected(EngineError::cluster(std::move(text)));
}

bool is_ack(const transport::IoResult<Response>& r) {
  return r && std::holds_alternative<Response::Ack>(r->kind);
}

const std::string* err_text(const transport::IoResult<Response>& r) {
  if (!r) return nullptr;
  const auto* e = std::get_if<Response::Err>(&r->kind);
  return e ? &e->text : nullptr;
}

bool is_conflict(const transport::IoResult<Response>& r) {
  const std::string* t = err_text(r);
  return t && t->find("conflicting membership at epoch") != std::string::npos;
}

bool lists(const MemberList& members, const NodeId& id) {
  return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.first == id; });
}

std::unexpected<EngineError> member_away(const NodeId& id) {
  return fail("member " + id + " unreachable: a join needs every member; retry once it is back");
}

// A fresh connection each time, whatever the breaker says: a member that is back must be seen.
bool answers_ping(Node& node, const std::string& addr) {
  auto pong = node.pool().call_timeout(addr, Request{Request::Ping{}}, kPingBound);
  return pong && std::holds_alternative<Response::Pong>(pong->kind);
}

// The first member of `members`, this one and `skip` aside, that does not answer a ping.
std::optional<NodeId> silent_member(Node& node, const MemberList& members, const NodeId& skip) {
  for (const auto& [id, addr] : members) {
    if (id == node.id() || id == skip) continue;
    if (!answers_ping(node, addr)) return id;
  }
  return std::nullopt;
}

bool window_open(Node& node) {
  auto topo = node.topo().try_read();
  if (!topo) base::stop_thread("topo lock");
  return (*topo)->previous_ring.has_value();
}

// A member that the open join window added: listed now, absent from the ring before it.
bool joiner_of_open_window(Node& node, const NodeId& id) {
  auto topo = node.topo().try_read();
  if (!topo) base::stop_thread("topo lock");
  const auto& previous = (*topo)->previous_ring;
  return previous.has_value() && !previous->nodes().contains(id);
}

// Sends the membership to every member of `to` but this one, in order. Outcomes are not
// examined, except that a member refusing it as a split brain ends the change.
EResult<void> broadcast(Node& node, const MemberList& to, std::uint64_t epoch,
                        const MemberList& members, const MemberList& previous) {
  const Request request{
      Request::SetMembership{epoch, internode::wire_of(members), internode::wire_of(previous)}};
  for (const auto& [id, addr] : to) {
    if (id == node.id()) continue;
    if (is_conflict(node.pool().call(addr, request))) return fail(conflict_text(epoch));
  }
  return {};
}

EResult<void> install_and_broadcast(Node& node, const MemberList& members,
                                    const MemberList& previous, const MemberList& to) {
  const std::uint64_t e = node.current_epoch() + 1;
  if (set_membership(node, members, previous, e) == Install::Conflict) {
    return fail(conflict_text(e));
  }
  return broadcast(node, to, e, members, previous);
}

// The schema, statement by statement, on the joiner. Its tables come with their placement: the
// joiner has none of its own, and one taken at the default factor would misplace its writes.
EResult<void> copy_schema(Node& node, const std::string& address) {
  auto entries = node.schema_sync(kvoril_engine::exec::TableDdlForm::kAdmit);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    auto answer = node.pool().call(
        address, Request{Request::Execute{e.database, e.ddl, e.stamp, {e.incarnation}}});
    if (is_ack(answer)) continue;
    if (const std::string* t = err_text(answer)) return fail("joiner DDL failed: " + *t);
    return fail("joiner unreachable during bootstrap");
  }
  return {};
}

std::optional<std::uint64_t> write_seq_on(Node& node, const NodeId& member,
                                          const std::string& table) {
  if (member == node.id()) {
    auto guard = node.db().try_read();
    if (!guard) return std::nullopt;
    auto seq = kvoril_engine::exec::repair::table_write_seq(***guard, table);
    if (!seq) return std::nullopt;
    return *seq;
  }
  auto addr = node.peer_addr(member);
  if (!addr) return std::nullopt;
  auto answer = node.pool().call(*addr, Request{Request::TableSeq{table}});
  if (!answer) return std::nullopt;
  const auto* seq = std::get_if<Response::TableSeq>(&answer->kind);
  if (!seq) return std::nullopt;
  return seq->write_seq;
}

// This member's share, then every other old member's, each waited for, so that the window
// closes only once all of them have sent theirs. Each key has one sender: a share that was not
// sent would leave the joiner a replica without those rows, so the window stays open instead and
// a repeated join resumes it from that member's checkpoint.
EResult<void> move_to_joiner(Node& node, const MemberList& members, const NodeId& joiner) {
  if (auto moved = rebalance_to(node, joiner); !moved) return moved;
  const Request share{Request::Rebalance{joiner}};
  for (const auto& [member, addr] : members) {
    if (member == node.id() || member == joiner) continue;
    // The long call waits as long to connect: a member lost meanwhile would hold the join.
    if (!answers_ping(node, addr)) return fail("rebalance from " + member + ": member unreachable");
    auto answer = node.pool().call_timeout(addr, share, kMoveCallTimeout);
    if (is_ack(answer)) continue;
    if (const std::string* t = err_text(answer)) {
      return fail("rebalance from " + member + " failed: " + *t);
    }
    return fail("rebalance from " + member + ": member unreachable");
  }
  return {};
}

}  // namespace

bool factor_one(Node& node, const node::TablePlacement& p) {
  if (std::holds_alternative<node::TablePlacement::DefaultRing>(p.v)) {
    return node.config().replication_factor == 1;
  }
  const auto* ring = std::get_if<node::TablePlacement::TableRing>(&p.v);
  return ring != nullptr && ring->replication_factor == 1;
}

std::optional<std::string> draining_refusal(Node& node, std::string_view table) {
  if (!node.draining.load()) return std::nullopt;
  if (!factor_one(node, node.table_placement_full(table).current)) return std::nullopt;
  return std::string(kDrainingBusy);
}

std::string conflict_text(std::uint64_t epoch) {
  return "conflicting membership at epoch " + std::to_string(epoch);
}

Install set_membership(Node& node, const MemberList& members, const MemberList& previous,
                       std::uint64_t epoch) {
  {
    auto topo = node.topo().try_write();
    if (!topo) base::stop_thread("topo lock");
    node::Topology& current = **topo;
    if (current.epoch != 0 && epoch <= current.epoch) {
      if (epoch == current.epoch && members != current.members) {
        kvoril_types::slog::server_log("kvoril: " + conflict_text(epoch));
        return Install::Conflict;
      }
      return Install::Stale;
    }
    current = node::Topology::build(members, previous, node.id(), node.config().vnodes_per_node,
                                    epoch);
    // Admitted again after a removal.
    if (lists(members, node.id())) node.has_drained_out.store(false);
  }
  // Outgoing members stay reachable by id while their data moves.
  auto ids = previous;
  ids.insert(ids.end(), members.begin(), members.end());
  node.pool().set_member_ids(ids);
  // The file is written from what is installed, so that a newer membership that raced this one
  // is never overwritten by an older list.
  auto topo = node.topo().try_read();
  if (!topo) base::stop_thread("topo lock");
  const node::TopologyFile file{(*topo)->epoch, (*topo)->members};
  auto db = node.db().try_read();
  if (!db) base::stop_thread("local lock");
  const std::filesystem::path dir = (***db).data_dir();
  // A failed write leaves the installed membership in force; a later one rewrites the file. The
  // previous list goes first: read with an older topology its epoch does not match.
  if ((*topo)->epoch == epoch && !previous.empty()) {
    (void)node::write_topology(dir, {epoch, previous}, node::kPreviousTopologyFile);
  }
  if (node::write_topology(dir, file)) node.note_topology_written();
  // Admitted by a membership change: a joiner, whose rows come by the join's movement.
  node.rejoin_undecided.store(false);
  if (previous.empty()) {
    std::error_code ec;
    std::filesystem::remove(dir / node::kPreviousTopologyFile, ec);
  } else if ((*topo)->epoch == epoch) {
    // A join that opens starts its movement afresh: a checkpoint left by an earlier, unfinished
    // join of the same id (removed since) would make this one skip the tables before it.
    for (const auto& [id, addr] : members) {
      if (!lists(previous, id)) remove_checkpoint(dir, id);
    }
  }
  return Install::Installed;
}

EResult<void> add_member(Node& node, const NodeId& id, const std::string& address) {
  node.ae.nudge();
  std::lock_guard lock(node.membership_lock);
  const MemberList before = node.members_snapshot();
  if (lists(before, id)) {
    if (!window_open(node)) return {};
    // A join that failed part-way. Closing the window before the joiner has its rows would
    // leave them readable nowhere it is asked, so the movement is finished first: each sender
    // resumes after its checkpoint. The schema may be there already; a table still missing
    // makes the movement fail, and the window stays open for the next try.
    if (auto away = silent_member(node, before, {})) return member_away(*away);
    // A member that missed the window knows no joiner to send its share to, and would keep an
    // older epoch than the others once the window closes. Members already in it ignore it.
    std::uint64_t epoch = 0;
    MemberList previous;
    {
      auto topo = node.topo().try_read();
      if (!topo) base::stop_thread("topo lock");
      epoch = (*topo)->epoch;
      previous = (*topo)->previous;
    }
    const Request window{
        Request::SetMembership{epoch, internode::wire_of(before), internode::wire_of(previous)}};
    for (const auto& [member, addr] : before) {
      if (member == node.id()) continue;
      auto answer = node.pool().call(addr, window);
      if (is_conflict(answer)) return fail(conflict_text(epoch));
      if (!is_ack(answer)) return member_away(member);
    }
    const auto joiner = std::find_if(before.begin(), before.end(),
                                     [&](const auto& m) { return m.first == id; });
    (void)copy_schema(node, joiner->second);
    if (auto moved = move_to_joiner(node, before, id); !moved) return moved;
    return install_and_broadcast(node, before, {}, before);
  }
  MemberList after = before;
  after.emplace_back(id, address);

  // A joiner that does not answer, or fails the internode login, must never enter the ring:
  // every write to its share would then miss a replica.
  auto probe = node.pool().call(address, Request{Request::Ping{}});
  if (!probe || !std::holds_alternative<Response::Pong>(probe->kind)) {
    return fail("joiner unreachable");
  }
  // Nor may a join start without every member: one that missed the window would place keys
  // without the joiner and ask it for none of its share.
  if (auto away = silent_member(node, before, id)) return member_away(*away);

  const std::uint64_t e = node.current_epoch() + 1;
  if (set_membership(node, after, before, e) == Install::Conflict) return fail(conflict_text(e));
  const Request open{
      Request::SetMembership{e, internode::wire_of(after), internode::wire_of(before)}};
  std::optional<NodeId> missed;
  for (const auto& [member, addr] : after) {
    if (member == node.id()) continue;
    auto answer = node.pool().call(addr, open);
    if (is_conflict(answer)) return fail(conflict_text(e));
    if (member == id && !is_ack(answer)) {
      // The joiner holds nothing yet: closing the window without it loses no row.
      (void)install_and_broadcast(node, before, {}, after);
      return fail("joiner unreachable");
    }
    if (!is_ack(answer) && !missed) missed = member;
  }
  // Lost since its ping: the window stays open on the others, and the same join again sends
  // it the window before any row moves.
  if (missed) return member_away(*missed);

  if (auto copied = copy_schema(node, address); !copied) return copied;
  if (auto moved = move_to_joiner(node, after, id); !moved) return moved;
  return install_and_broadcast(node, after, {}, after);
}

std::optional<std::string> busy_rf1_table(Node& node, const NodeId& leaver,
                                          std::chrono::milliseconds gap) {
  std::vector<std::string> tables;
  {
    auto guard = node.db().try_read();
    if (!guard) return std::nullopt;
    tables = (***guard).persistent_table_names();
  }
  std::vector<std::pair<std::string, std::uint64_t>> first;
  for (auto& t : tables) {
    if (!factor_one(node, node.table_placement_full(t).current)) continue;
    if (auto seq = write_seq_on(node, leaver, t)) first.emplace_back(std::move(t), *seq);
  }
  if (first.empty()) return std::nullopt;
  std::this_thread::sleep_for(gap);
  for (const auto& [t, seq] : first) {
    auto again = write_seq_on(node, leaver, t);
    if (again && *again != seq) return t;
  }
  return std::nullopt;
}

EResult<void> remove_member(Node& node, const NodeId& id) {
  std::lock_guard lock(node.membership_lock);
  const MemberList before = node.members_snapshot();
  if (!lists(before, id)) return {};
  if (before.size() == 1) return fail("cannot remove the last node in the cluster");
  if (joiner_of_open_window(node, id)) {
    // The old owners still hold every row the joiner was to receive: nothing to drain.
    MemberList after;
    for (const auto& m : before) {
      if (m.first != id) after.push_back(m);
    }
    return install_and_broadcast(node, after, {}, before);
  }
  {
    auto guard = node.db().try_read();
    if (!guard) return fail("local lock poisoned");
    const auto pinning = (***guard).tables_pinning(id);
    if (!pinning.empty()) {
      std::string names;
      for (const auto& t : pinning) names += (names.empty() ? "" : ", ") + t;
      return fail("cannot remove " + id + ": pinned by table(s) " + names +
                  "; re-pin first (ALTER TABLE ... SET (nodes = [...]))");
    }
  }
  // A drain copies what it reads; writes a factor-1 table takes meanwhile would stay behind on
  // the leaver alone.
  if (auto busy = busy_rf1_table(node, id, kRf1WriteGap)) {
    return fail("cannot drain a replication-factor-1 table while it takes writes (table " + *busy +
                ")");
  }
  MemberList after;
  for (const auto& m : before) {
    if (m.first != id) after.push_back(m);
  }

  std::optional<std::string> leaver_addr;
  if (id != node.id()) {
    leaver_addr = node.peer_addr(id);
    if (!leaver_addr) return fail("leaving node " + id + " not in topology");
    auto probe = node.pool().call(*leaver_addr, Request{Request::Ping{}});
    if (!probe || !std::holds_alternative<Response::Pong>(probe->kind)) {
      return fail("leaving node unreachable; cannot drain its keyspace safely");
    }
  }
  // A window first, as for a join: writes made while the leaver drains reach the owners under
  // both rings, so the new owners miss none of them whatever the drain has already passed.
  if (auto opened = install_and_broadcast(node, after, before, before); !opened) return opened;
  auto undo = [&](std::unexpected<EngineError> why) -> EResult<void> {
    (void)install_and_broadcast(node, before, {}, before);
    return why;
  };
  if (leaver_addr) {
    auto answer =
        node.pool().call_timeout(*leaver_addr, Request{Request::Drain{internode::wire_of(after)}},
                                 kMoveCallTimeout);
    if (!is_ack(answer)) {
      if (const std::string* t = err_text(answer)) return undo(fail("drain failed: " + *t));
      return undo(fail("leaving node unreachable; cannot drain its keyspace safely"));
    }
  } else if (auto drained = drain_to(node, after); !drained) {
    return undo(std::unexpected(drained.error()));
  }
  // The leaver learns it too, so that it stops coordinating writes for keys it no longer owns.
  return install_and_broadcast(node, after, {}, before);
}

}  // namespace kvoril_cluster::membership
