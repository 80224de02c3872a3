// Point reads of one key from its replicas: a first wave in flight while the local copy is read,
// widening one peer at a time, a 2 s second chance on fresh connections, the last-writer-wins
// merge, and read repair that the read waits for. A QUORUM or ALL read answers only a version
// that enough replicas hold once the repairs are acknowledged, so that two reads in a row never
// see a newer and then an older value.

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_cluster/node/first_wave.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/read/point_read.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_types/codec.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

using internode::Pending;
using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using kvoril_types::value::Document;
using kvoril_types::value::Value;

constexpr std::chrono::seconds kSecondChanceTimeout{2};

using Version = PointVersion;

struct Responder {
  std::optional<std::string> peer;  // none: this node
  std::optional<Version> version;
};

struct ReadState {
  std::optional<Version> best;
  std::vector<Responder> responders;
  std::size_t answers = 0;

  void take(std::optional<std::string> peer, std::optional<Version> v) {
    ++answers;
    if (v && (!best || version_beats(*v, *best))) {
      best = *v;
      if (!best->live) best->value.clear();
    }
    responders.push_back(Responder{std::move(peer), std::move(v)});
  }
};

std::optional<Version> version_of(const Response::Get& got) {
  if (!got.entry) return std::nullopt;
  const auto& [value, stamp, live] = *got.entry;
  return Version{live ? value : Node::Bytes{}, stamp, live};
}

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct PeerSlot {
  std::string address;
  bool answered = false;
};

}  // namespace

bool version_beats(const PointVersion& cand, const PointVersion& held) {
  if (cand.stamp != held.stamp) return held.stamp < cand.stamp;
  if (cand.live != held.live) return cand.live;
  if (!cand.live) return false;
  return std::lexicographical_compare(held.value.begin(), held.value.end(), cand.value.begin(),
                                      cand.value.end());
}

std::size_t read_answers_needed(std::uint8_t level, std::size_t n) {
  if (level == 0) return 1;
  if (level == 1) return n / 2 + 1;
  return n;
}

std::size_t resync_read_need(std::size_t need, bool resyncing, bool local, std::size_t replicas) {
  return resyncing && local && need < 2 && replicas >= 2 ? 2 : need;
}

bool point_row_expired(std::uint64_t now_ms, std::uint64_t physical_ms,
                       std::optional<std::uint64_t> ttl_ms) {
  if (!ttl_ms) return false;
  const std::uint64_t age = now_ms > physical_ms ? now_ms - physical_ms : 0;
  return age > *ttl_ms;
}

namespace {

std::optional<std::uint64_t> pg_ttl_in(const kvoril_engine::exec::Database& db,
                                       std::string_view table) {
  auto def = db.table_def(table);
  if (!def || !(*def)->ttl_ms || *(*def)->ttl_ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*(*def)->ttl_ms);
}

}  // namespace

std::optional<std::uint64_t> Node::table_ttl_ms(std::string_view table) {
  auto guard = db_.try_read();
  if (!guard) return std::nullopt;
  return pg_ttl_in(***guard, table);
}

Hlc Node::table_incarnation(std::string_view table) {
  auto guard = db_.try_read();
  if (!guard) return Hlc{};
  return (***guard).table_incarnation(table);
}

Node::EResult<Node::PointRows> Node::point_get(std::string_view table, const Bytes& key,
                                               std::uint8_t consistency, Hlc* stamp) {
  counters.reads_total.fetch_add(1);
  // The table's TTL and placement under one hold; a poisoned lock reads as no TTL and the
  // default ring, as the separate lookups answer.
  std::optional<std::uint64_t> ttl;
  Hlc incarnation;
  FullPlacement placement;
  if (auto guard = db_.try_read()) {
    ttl = pg_ttl_in(***guard, table);
    incarnation = (***guard).table_incarnation(table);
    placement = placement_in(***guard, table);
  }
  const std::vector<NodeId> replicas = effective_replicas_in(placement, table, key);
  const std::uint8_t level =
      consistency == 3 ? static_cast<std::uint8_t>(config_.read_consistency) : consistency;
  const bool local = std::find(replicas.begin(), replicas.end(), id_) != replicas.end();
  const std::size_t need =
      resync_read_need(read_answers_needed(level, std::max<std::size_t>(replicas.size(), 1)),
                       resyncing.load(), local, replicas.size());

  std::vector<PeerSlot> peers;
  for (const auto& id : replicas) {
    if (id == id_) continue;
    if (auto addr = peer_addr(id)) peers.push_back(PeerSlot{std::move(*addr)});
  }
  const Request request = Request::Get{std::string(table), key};
  ReadState state;

  // Takes one peer reply; false when it was not a version answer.
  auto take_reply = [&](PeerSlot& peer, transport::IoResult<Response> reply) {
    if (!reply) {
      counters.peer_errors.fetch_add(1);
      return false;
    }
    const auto* got = std::get_if<Response::Get>(&reply->kind);
    if (got == nullptr) return false;
    peer.answered = true;
    state.take(peer.address, version_of(*got));
    return true;
  };

  // Whenever a peer's answer is needed, every replica is asked at once, and the read goes on as
  // soon as enough have answered: one silent replica does not hold it.
  const std::size_t first = need > (local ? 1u : 0u) ? peers.size() : 0;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::optional<Pending>> calls = begin_wave(pool_, counters, peers, first, request);

  if (local) {
    auto guard = db_.try_read();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    auto got = kvoril_engine::exec::local_get_versioned(***guard, table, key);
    if (!got) return std::unexpected(std::move(got.error()));
    std::optional<Version> v;
    if (*got) v = Version{(*got)->live ? (*got)->value : Bytes{}, (*got)->stamp, (*got)->live};
    state.take(std::nullopt, std::move(v));
  }

  collect_wave(
      calls, counters, started, state.answers >= need,
      [&](std::size_t i, transport::IoResult<Response> reply) {
        // A transport error was counted by the wave.
        if (reply) take_reply(peers[i], std::move(reply));
        return state.answers >= need;
      },
      [](std::size_t) {});

  // Widening: the peers beyond the first wave, one at a time.
  for (std::size_t i = first; i < peers.size() && state.answers < need; ++i) {
    counters.peer_requests.fetch_add(1);
    take_reply(peers[i], pool_.call(peers[i].address, request));
  }

  // Second chance: every peer not yet heard from, on a fresh connection with a short bound.
  std::vector<std::string> notes;
  for (auto& peer : peers) {
    if (state.answers >= need) break;
    if (peer.answered) continue;
    counters.peer_requests.fetch_add(1);
    auto reply = pool_.call_timeout(peer.address, request, kSecondChanceTimeout);
    if (!reply) {
      counters.peer_errors.fetch_add(1);
      notes.push_back(peer.address + ": " + reply.error().to_string());
      continue;
    }
    if (const auto* got = std::get_if<Response::Get>(&reply->kind)) {
      peer.answered = true;
      state.take(peer.address, version_of(*got));
    } else if (const auto* err = std::get_if<Response::Err>(&reply->kind)) {
      notes.push_back(peer.address + ": " + err->text);
    } else {
      notes.push_back(peer.address + ": unexpected response variant");
    }
  }

  if (state.answers < need) {
    if (!notes.empty()) {
      std::string line = "kvoril: point read second chance still short — ";
      for (std::size_t i = 0; i < notes.size(); ++i) {
        if (i > 0) line += "; ";
        line += notes[i];
      }
      kvoril_types::slog::server_log(line);
    }
    counters.read_quorum_failures.fetch_add(1);
    return std::unexpected(EngineError::cluster("read quorum not met: " +
                                                std::to_string(state.answers) + "/" +
                                                std::to_string(need) + " replicas responded"));
  }

  // A winner below the incarnation is a dropped table's row: nothing to return, and nothing for
  // read repair to spread.
  if (!state.best || state.best->stamp < incarnation) return PointRows{};
  const Version best = *state.best;
  hlc.observe(best.stamp);

  // The winning bytes are checked before any replica is given them.
  std::optional<Document> doc;
  if (best.live) {
    kvoril_types::codec::Cursor cursor(best.value);
    auto decoded = kvoril_types::codec::decode_value(cursor);
    if (!decoded) {
      return std::unexpected(EngineError::cluster("corrupt row: " + decoded.error().to_string()));
    }
    if (!cursor.at_end()) {
      return std::unexpected(EngineError::cluster("corrupt row: trailing bytes after value"));
    }
    if (Document* d = decoded->get_document()) {
      doc = std::move(*d);
    } else {
      return PointRows{};
    }
  }

  // Read repair, waited for: a responder with nothing or an older stamp gets the winner. The
  // responders already holding the winner and the acknowledged repairs make up the holders.
  std::size_t holders = 0;
  const std::optional<Bytes> repair_doc = best.live ? std::optional<Bytes>(best.value) : std::nullopt;
  const replication::WriteOp op =
      best.live ? replication::WriteOp::put(best.value) : replication::WriteOp::del();
  for (const auto& r : state.responders) {
    if (r.version && *r.version == best) {
      ++holders;
      continue;
    }
    if (r.version && !(r.version->stamp < best.stamp)) continue;  // equal stamp: left alone
    counters.read_repairs.fetch_add(1);
    bool acked = false;
    if (!r.peer) {
      acked = apply_write_local(table, key, repair_doc, best.stamp).has_value();
    } else {
      auto sent = send_write(*r.peer, table, key, op, best.stamp);
      acked = sent && *sent;
    }
    if (acked) ++holders;
  }
  if (holders < need) {
    counters.read_quorum_failures.fetch_add(1);
    return std::unexpected(EngineError::cluster("read quorum not met: " +
                                                std::to_string(holders) + "/" +
                                                std::to_string(need) +
                                                " replicas hold the newest version"));
  }

  if (!best.live) return PointRows{};
  if (point_row_expired(wall_ms(), best.stamp.physical, ttl)) {
    return PointRows{};
  }
  if (!kvoril_engine::exec::is_toast_table(table)) {
    if (auto resolved = toast_resolve_cluster(table, key, *doc, nullptr, consistency); !resolved) {
      return std::unexpected(std::move(resolved.error()));
    }
  }
  if (stamp != nullptr) *stamp = best.stamp;
  PointRows out;
  out.emplace_back(key, std::move(*doc));
  return out;
}

Node::EResult<void> Node::toast_resolve_cluster(std::string_view table, const Bytes& key,
                                                Document& doc,
                                                const std::set<std::string>* wanted,
                                                std::uint8_t level) {
  std::optional<Value> manifest = doc.remove(kvoril_engine::exec::kToastManifestField);
  std::vector<std::string> hidden;
  for (const auto& [name, v] : doc) {
    if (!name.empty() && static_cast<std::uint8_t>(name[0]) == 0x01) hidden.push_back(name);
  }
  for (const auto& name : hidden) doc.remove(name);
  if (!manifest || manifest->get_array() == nullptr) return {};
  const std::string side = kvoril_engine::exec::toast_table(table);
  for (const auto& e : *manifest->get_array()) {
    const auto* name = e.get_string();
    if (name == nullptr) continue;
    if (wanted != nullptr && !wanted->contains(*name)) continue;
    auto rows = point_get(side, kvoril_engine::exec::toast_blob_key(key, *name), level);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) continue;
    if (const Value* v = rows->front().second.get("v")) doc.insert(*name, *v);
  }
  return {};
}

}  // namespace kvoril_cluster::node
