// The acceptor side of compare-and-set: promise and accept under the "paxos engine" lock, each
// change on disk before it is answered; the row is read after the lock is released.

#include "kvoril_cluster/node/node.h"
#include "kvoril_engine/exec/read/gather.h"

namespace kvoril_cluster::node {
namespace {

using internode::Response;

Response paxos_err(std::string text) { return Response::Err{std::move(text)}; }

}  // namespace

// Works in two steps: the ballot check and the stored promise run inside one session, then the row
// is read and added to the answer. An error from the second step leaves the promise in place, so
// lower ballots stay refused.
Response Node::paxos_prepare_local(std::string_view table, const Bytes& key, Hlc ballot,
                                   const std::string& proposer) {
  PaxosStore* store = paxos_store();
  if (store == nullptr) return paxos_err("paxos state unavailable");
  const Ballot offered{ballot, proposer};
  std::optional<PaxosState> held;
  auto refused = store->with_session([&](PaxosStore::Session& s) -> std::optional<Response> {
    auto state = s.load(table, key);
    if (!state) return paxos_err(state.error());
    // Stamps compare first, then proposer ids: with {10,0} "b" promised, {10,0} "a" is refused
    // while "b" may ask again. The refusal carries the promised stamp, which the proposer's clock
    // observes before its next ballot.
    if (offered < state->promised) {
      return Response::PaxosPromise{false, std::nullopt, std::nullopt, state->promised.stamp};
    }
    state->promised = offered;
    if (!s.store(table, key, *state)) return paxos_err("paxos state write failed");
    held = std::move(*state);
    return std::nullopt;
  });
  if (refused) return std::move(*refused);

  Response::PaxosPromise promise{true, std::nullopt, std::nullopt, ballot};
  if (held->accepted) {
    const auto& a = *held->accepted;
    promise.accepted.emplace(a.ballot_stamp, a.value_stamp, a.node, a.value);
  }
  auto guard = local_read_bounded();
  if (!guard) return paxos_err("busy: engine write-locked, retry");
  auto row = kvoril_engine::exec::local_get_versioned(***guard, table, key);
  if (!row) {
    // A table unknown here counts as having no row, so the promise still stands.
    if (row.error().kind() != kvoril_engine::EngineError::Kind::TableNotFound) {
      return paxos_err("paxos read: " + row.error().to_string());
    }
  } else if (*row) {
    // A deleted row is reported too, with live false, because a new value must be stamped above
    // it.
    promise.current.emplace((*row)->stamp, (*row)->live, std::move((*row)->value));
  }
  return promise;
}

Response Node::paxos_propose_local(std::string_view table, const Bytes& key, Hlc ballot,
                                   const std::string& proposer, Hlc value_stamp,
                                   const Bytes& value) {
  PaxosStore* store = paxos_store();
  if (store == nullptr) return paxos_err("paxos state unavailable");
  const Ballot offered{ballot, proposer};
  return store->with_session([&](PaxosStore::Session& s) -> Response {
    auto state = s.load(table, key);
    if (!state) return paxos_err(state.error());
    if (offered < state->promised) return Response::PaxosAccepted{false, state->promised.stamp};
    // Raised here as well, since a proposer also sends to replicas that never answered its
    // prepare.
    state->promised = offered;
    // The two stamps differ when a proposer completes an earlier value: ballot {12,0} may carry a
    // value stamped {10,0}.
    state->accepted = PaxosState::Accepted{ballot, value_stamp, proposer, value};
    if (!s.store(table, key, *state)) return paxos_err("paxos state write failed");
    return Response::PaxosAccepted{true, ballot};
  });
}

}  // namespace kvoril_cluster::node
