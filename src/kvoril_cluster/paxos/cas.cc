// The proposer side of compare-and-set: single-decree Paxos among the row's replicas, up to 64
// attempts, then up to 64 resolution rounds that find out whether an own value may still land.
// Applied true is reported once this call's own value is written at the asked level, or an own
// ballot is seen in a committed row's history or in a value built on one. Once an own value was
// accepted somewhere, "not applied" needs a row that could not have replaced it; otherwise the
// outcome is unknown. Every value is stamped above the row it is built on, so an accepted value
// and a committed row never share a stamp.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/read/point_read.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

constexpr int kCasAttempts = 64;
constexpr int kCasResolutions = 64;
constexpr std::uint64_t kHistoryRetentionMs = 600'000;
constexpr std::size_t kHistoryMax = 8192;

struct Proposal {
  Ballot ballot;
  Hlc value_stamp;
  Node::Bytes value;
};
struct CurrentRow {
  Hlc stamp;
  bool live = false;
  Node::Bytes value;
};

Node::Bytes history_entry(Hlc stamp, const std::string& id) {
  Node::Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(stamp.physical >> (8 * i)));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(stamp.logical >> (8 * i)));
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

bool bytes_greater(const Node::Bytes& a, const Node::Bytes& b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

}  // namespace

std::chrono::milliseconds cas_backoff(std::uint32_t attempt) {
  const std::uint64_t window = std::uint64_t{1} << (std::min<std::uint32_t>(attempt, 7) + 1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const std::uint64_t part = ns < 0 ? 1 : static_cast<std::uint64_t>(ns % 1'000'000'000);
  return std::chrono::milliseconds(part % window);
}

Node::EResult<bool> Node::cas_update_row(std::string_view table, const Bytes& key,
                                         const CasUpdate& update, std::uint8_t consistency) {
  if (auto refused = clock_refusal()) return std::unexpected(std::move(*refused));
  const std::vector<NodeId> replicas = effective_replicas(table, key);
  const std::size_t n = replicas.size();
  const std::size_t quorum = n / 2 + 1;
  std::string last_error;
  std::set<Hlc> own;
  // The values this call proposed, by stamp. A stamp alone does not name a value: another
  // member's clock can issue the same one, so an accepted value is this call's only when its
  // bytes (which carry this call's ballot in their history) are the ones proposed.
  std::map<Hlc, Bytes> own_values;
  auto is_own_value = [&](Hlc stamp, const Bytes& value) {
    auto it = own_values.find(stamp);
    return it != own_values.end() && it->second == value;
  };
  bool own_accepted_anywhere = false;
  // The lowest stamp of an own value some acceptor took, or may have taken (its answer lost);
  // rows and values stamped below it were not built on any of them.
  std::optional<Hlc> own_accepted_from;
  // A row or value seen since may have replaced an own value that was chosen, hiding its
  // history: the update seeing no change no longer shows the value was never applied.
  bool own_maybe_replaced = false;
  std::optional<std::pair<Bytes, Hlc>> pending;
  // A row past its table's time-to-live is no row to the update, as it is to every read.
  const std::optional<std::uint64_t> ttl = table_ttl_ms(table);

  auto own_in_history = [&](const std::tuple<Hlc, bool, Bytes>& current) {
    for (const auto& [stamp, id] : cas_history_of(std::get<2>(current))) {
      if (id == id_ && own.contains(stamp)) return true;
    }
    return false;
  };
  // What a row or an accepted value says of the own values accepted somewhere. Values are built
  // on the row a quorum showed, so one chosen own value is followed only by rows and values that
  // carry its ballot in their history, or that came after a plain write (no history) stamped
  // above it. A history reaching back below the own values without them came another way.
  enum class Trace : std::uint8_t { kUnrelated, kBuiltOnOwn, kMaybeReplaced };
  auto trace_of = [&](Hlc stamp, bool live, const Bytes& value) {
    if (!own_accepted_from || stamp < *own_accepted_from) return Trace::kUnrelated;
    // An own value itself shows only that it was accepted; the rows around it tell the rest.
    if (is_own_value(stamp, value)) return Trace::kUnrelated;
    if (!live) return Trace::kMaybeReplaced;
    const auto history = cas_history_of(value);
    for (const auto& [at, id] : history) {
      if (id == id_ && own.contains(at)) return Trace::kBuiltOnOwn;
    }
    if (!history.empty() && history.front().first < *own_accepted_from) return Trace::kUnrelated;
    return Trace::kMaybeReplaced;
  };
  auto prepare_at = [&](const NodeId& replica, Hlc ballot) -> std::optional<Response> {
    if (replica == id_) return paxos_prepare_local(table, key, ballot, id_);
    auto addr = peer_addr(replica);
    if (!addr) {
      last_error = "peer " + replica + " has no address";
      return std::nullopt;
    }
    counters.peer_requests.fetch_add(1);
    auto got = pool_.call(*addr, Request::PaxosPrepare{std::string(table), key, ballot, id_});
    if (!got) {
      counters.peer_errors.fetch_add(1);
      last_error = "peer " + replica + " prepare transport: " + got.error().to_string();
      return std::nullopt;
    }
    return std::move(*got);
  };
  auto sleep_for = [](std::uint32_t attempt) { std::this_thread::sleep_for(cas_backoff(attempt)); };
  // An own ballot seen in a row's history was written by another proposer (this call answers at
  // once after writing its own value), whose other writes may still be in flight, to fewer than
  // a quorum; a quorum read could then miss it. Applied is reported once the newest such row is
  // on a quorum.
  std::size_t own_rows = 0;
  std::optional<std::tuple<Hlc, bool, Bytes>> own_row;
  auto saw_own = [&](const std::tuple<Hlc, bool, Bytes>& current) {
    ++own_rows;
    if (!own_row || std::get<0>(*own_row) < std::get<0>(current)) own_row = current;
    return own_rows >= quorum;
  };
  auto confirm_own = [&]() -> EResult<bool> {
    const auto& [stamp, live, value] = *own_row;
    auto written = replicate(table, key, replication::WriteOp::put(value), stamp, consistency);
    if (!written) {
      return std::unexpected(
          EngineError::cluster("CAS outcome unknown: " + written.error().text()));
    }
    return true;
  };

  for (int attempt = 0; attempt < kCasAttempts; ++attempt) {
    const auto k = static_cast<std::uint32_t>(attempt);
    if (auto ticked = kvoril_engine::scan_meter::tick(0); !ticked) {
      return std::unexpected(std::move(ticked.error()));
    }
    counters.cas_rounds.fetch_add(1);
    const Ballot ballot{hlc.now(), id_};

    std::size_t promises = 0;
    std::optional<Proposal> best_accepted;
    std::optional<CurrentRow> best_current;
    std::vector<Hlc> current_stamps;
    bool built_on_own = false;
    for (const auto& replica : replicas) {
      auto answer = prepare_at(replica, ballot.stamp);
      if (!answer) continue;
      if (const auto* e = std::get_if<Response::Err>(&answer->kind)) {
        last_error = "peer " + replica + " prepare err: " + e->text;
        continue;
      }
      const auto* p = std::get_if<Response::PaxosPromise>(&answer->kind);
      if (p == nullptr) continue;
      hlc.observe(p->floor);
      // The next ballot must be able to stamp a value above every row seen.
      if (p->current) hlc.observe(std::get<0>(*p->current));
      if (p->current && own_in_history(*p->current)) {
        if (saw_own(*p->current)) return true;
        continue;
      }
      if (p->current) current_stamps.push_back(std::get<0>(*p->current));
      if (p->current) {
        const auto& [stamp, live, value] = *p->current;
        const Trace t = trace_of(stamp, live, value);
        built_on_own = built_on_own || t == Trace::kBuiltOnOwn;
        own_maybe_replaced = own_maybe_replaced || t == Trace::kMaybeReplaced;
      }
      if (p->accepted) {
        const auto& [bstamp, vstamp, node, value] = *p->accepted;
        const Trace t = trace_of(vstamp, true, value);
        built_on_own = built_on_own || t == Trace::kBuiltOnOwn;
        own_maybe_replaced = own_maybe_replaced || t == Trace::kMaybeReplaced;
      }
      if (!p->promised) continue;
      ++promises;
      if (p->accepted) {
        const auto& [bstamp, vstamp, node, value] = *p->accepted;
        Ballot b{bstamp, node};
        if (!best_accepted || best_accepted->ballot < b) {
          best_accepted = Proposal{std::move(b), vstamp, value};
        }
      }
      if (p->current) {
        const auto& [stamp, live, value] = *p->current;
        if (!best_current || best_current->stamp < stamp) {
          best_current = CurrentRow{stamp, live, value};
        }
      }
    }
    if (own_row) return confirm_own();
    if (promises < quorum) {
      last_error = "promises " + std::to_string(promises) + "/" + std::to_string(quorum) +
                   " of " + std::to_string(n) + " replicas [" + last_error + "]";
      counters.cas_retries.fetch_add(1);
      sleep_for(k);
      continue;
    }
    if (best_accepted && best_current && !(best_current->stamp < best_accepted->value_stamp)) {
      best_accepted.reset();  // applied or overtaken
    }
    std::vector<std::pair<Hlc, std::string>> history;
    if (best_current && best_current->live) history = cas_history_of(best_current->value);

    if (pending) {
      if (best_accepted && best_accepted->value_stamp == pending->second &&
          best_accepted->value == pending->first) {
        // completed below
      } else if (promises < n) {
        sleep_for(k);
        continue;
      } else {
        pending.reset();
      }
    }

    Bytes value;
    Hlc value_stamp;
    bool fresh = false;
    if (best_accepted) {
      value = best_accepted->value;
      value_stamp = best_accepted->value_stamp;
    } else if (best_current && !(best_current->stamp < ballot.stamp)) {
      // A value is stamped with its ballot, and must be stamped above the row it is built on.
      // At an equal stamp (two members' clocks issue the same one) a later proposer could not
      // tell this value, once accepted, from the row it replaces: it would take the value for
      // committed and build a second one on the same row. The next ballot is above the row.
      counters.cas_retries.fetch_add(1);
      continue;
    } else {
      // The row the update reads may be a commit still in flight, on fewer than a quorum; an
      // answer drawn from it (no change, or a value built on it) could precede a quorum read
      // that still returns the row before it. It is written out first, as a read repairs.
      if (best_current &&
          static_cast<std::size_t>(std::count(current_stamps.begin(), current_stamps.end(),
                                              best_current->stamp)) < quorum) {
        auto held = replicate(table, key,
                              best_current->live ? replication::WriteOp::put(best_current->value)
                                                 : replication::WriteOp::del(),
                              best_current->stamp, consistency);
        if (!held) {
          last_error = "current row not on a quorum: " + held.error().text();
          counters.cas_retries.fetch_add(1);
          sleep_for(k);
          continue;
        }
      }
      std::optional<Document> doc;
      if (best_current && best_current->live &&
          !point_row_expired(kvoril_storage::hlc::now_wall_ms(), best_current->stamp.physical,
                             ttl)) {
        kvoril_types::codec::Cursor cursor(best_current->value);
        auto v = kvoril_types::codec::decode_value(cursor);
        if (v && cursor.at_end() && v->get_document() != nullptr) {
          doc = std::move(*v->get_document());
        }
      }
      // A value built on an own one was built on its committed row, which its proposer saw on
      // a quorum (or wrote there): that own value was applied, and the update must not run twice.
      if (built_on_own) return true;
      auto changed = update(doc);
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (!*changed) {
        // An own value chosen and then replaced by a plain write leaves a row the update refuses.
        if (own_maybe_replaced) {
          return std::unexpected(EngineError::cluster(
              "CAS outcome unknown: the row was replaced while this update's value was in "
              "flight (the update may have been applied)"));
        }
        return false;
      }
      Document next = std::move(**changed);
      history.emplace_back(ballot.stamp, id_);
      const std::uint64_t floor = ballot.stamp.physical > kHistoryRetentionMs
                                      ? ballot.stamp.physical - kHistoryRetentionMs
                                      : 0;
      std::erase_if(history, [&](const auto& e) { return e.first.physical < floor; });
      if (history.size() > kHistoryMax) {
        history.erase(history.begin(),
                      history.begin() + static_cast<std::ptrdiff_t>(history.size() - kHistoryMax));
      }
      kvoril_types::value::Array entries;
      entries.reserve(history.size());
      for (const auto& [stamp, id] : history) {
        entries.push_back(Value::from_bytes(history_entry(stamp, id)));
      }
      next.remove(kCasHistoryField);
      next.insert(std::string(kCasHistoryField), Value::from_array(std::move(entries)));
      value = Value::encode_document(next);
      value_stamp = ballot.stamp;
      own.insert(ballot.stamp);
      own_values.emplace(ballot.stamp, value);
      fresh = true;
    }

    std::size_t accepts = 0;
    // A call that failed may have been taken before its answer was lost.
    bool answer_lost = false;
    for (const auto& replica : replicas) {
      std::optional<Response> answer;
      if (replica == id_) {
        answer = paxos_propose_local(table, key, ballot.stamp, id_, value_stamp, value);
      } else if (auto addr = peer_addr(replica)) {
        counters.peer_requests.fetch_add(1);
        auto got = pool_.call(*addr, Request::PaxosPropose{std::string(table), key, ballot.stamp,
                                                           id_, value_stamp, value});
        if (got) {
          answer = std::move(*got);
        } else {
          counters.peer_errors.fetch_add(1);
          answer_lost = true;
        }
      }
      if (!answer) continue;
      if (const auto* a = std::get_if<Response::PaxosAccepted>(&answer->kind)) {
        hlc.observe(a->floor);
        if (a->accepted) ++accepts;
      }
    }
    if (fresh && accepts > 0) own_accepted_anywhere = true;
    if (fresh && (accepts > 0 || answer_lost) &&
        (!own_accepted_from || value_stamp < *own_accepted_from)) {
      own_accepted_from = value_stamp;
    }
    if (accepts < quorum) {
      if (accepts > 0 && fresh) pending = std::pair{value, value_stamp};
      last_error = "accepts " + std::to_string(accepts) + "/" + std::to_string(quorum);
      counters.cas_retries.fetch_add(1);
      sleep_for(k);
      continue;
    }

    if (best_current && (value_stamp < best_current->stamp ||
                         (value_stamp == best_current->stamp && best_current->live &&
                          !bytes_greater(value, best_current->value)))) {
      counters.cas_retries.fetch_add(1);
      sleep_for(k);
      continue;
    }
    auto written = replicate(table, key, replication::WriteOp::put(value), value_stamp,
                             consistency);
    if (!written) {
      // Accepted by a quorum: a later compare-and-set may still complete it.
      return std::unexpected(
          EngineError::cluster("CAS outcome unknown: " + written.error().text()));
    }
    if (pending && pending->second == value_stamp && pending->first == value) pending.reset();
    // Our own value is on the replicas the level asks for: applied. A later round could find
    // the row already replaced by a plain write and take the replacement for a refusal.
    if (is_own_value(value_stamp, value)) return true;
    // Another proposer's value, completed: its stamp may equal one of this call's ballots, so it
    // does not count as written here.
    sleep_for(k);
  }

  if (own.empty()) {
    counters.cas_contention_failures.fetch_add(1);
    return std::unexpected(EngineError::constraint(
        "CAS contention: update could not be serialized (last: " + last_error + ")"));
  }
  for (int round = 0; round < kCasResolutions; ++round) {
    const Hlc ballot = hlc.now();
    bool still_accepted = false, row_seen = false;
    std::size_t answers = 0;
    for (const auto& replica : replicas) {
      auto answer = prepare_at(replica, ballot);
      if (!answer) continue;
      const auto* p = std::get_if<Response::PaxosPromise>(&answer->kind);
      if (p == nullptr) continue;
      hlc.observe(p->floor);
      if (p->current && own_in_history(*p->current)) {
        if (saw_own(*p->current)) return true;
        continue;
      }
      if (p->accepted && is_own_value(std::get<1>(*p->accepted), std::get<3>(*p->accepted))) {
        still_accepted = true;
      }
      if (p->current) row_seen = true;
      ++answers;
    }
    if (own_row) return confirm_own();
    if (row_seen && !still_accepted && answers >= quorum) {
      counters.cas_contention_failures.fetch_add(1);
      if (own_accepted_anywhere) {
        // An acceptor that took our value may be outside this quorum and complete it later.
        return std::unexpected(EngineError::cluster(
            "CAS outcome unknown: CAS contention: update lost to concurrent writers"));
      }
      return std::unexpected(EngineError::constraint(
          "CAS contention: update lost to concurrent writers (not applied)"));
    }
    sleep_for(static_cast<std::uint32_t>(round));
  }
  return std::unexpected(EngineError::cluster(
      "CAS outcome unknown: replicas unreachable while a proposal was in flight"));
}

}  // namespace kvoril_cluster::node
