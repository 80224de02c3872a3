// Replicated key writes and batches: the local apply, a first wave of requests in flight while
// the local log syncs, later waves through scatter, the rest handed to the delivery worker, and
// every replica that missed the write hinted.

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "kvoril_cluster/membership/membership.h"
#include "kvoril_cluster/node/first_wave.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/scatter.h"
#include "kvoril_engine/exec/write/apply.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_types/key.h"

namespace kvoril_cluster::node {
namespace {

using internode::Pending;
using internode::Request;
using internode::Response;
using kvoril_engine::EngineError;
using replication::BatchWrite;
using replication::BgTask;
using replication::PeerTarget;
using replication::WriteOp;


EngineError shedding_error() {
  return EngineError::cluster("memory pressure: node is shedding writes, retry");
}
EngineError disk_full_error() {
  return EngineError::cluster("disk full: node is blocking writes, retry");
}
// The local sync counts as one of the acks, so a write that needs 2 and reached no peer reads "1/2
// acks". The callers undo nothing when they return this.
EngineError quorum_error(std::size_t acks, std::size_t need) {
  return EngineError::cluster("write quorum not met: " + std::to_string(acks) + "/" +
                              std::to_string(need) + " acks (the write may have been applied)");
}

bool is_ack(const Response& r) { return std::holds_alternative<Response::Ack>(r.kind); }

// Keeps the newest of the versions replicas held that the write did not beat.
void note_newer(std::optional<Hlc>* newer, const std::optional<Hlc>& held) {
  // A null `newer` means the caller does not track newer versions; an empty `held` means there is
  // none to report.
  if (newer == nullptr || !held) return;
  if (!*newer || **newer < *held) *newer = *held;
}

// An answer that is not an ack and an ack that beat everything both give an empty result, so this
// cannot be used to tell success from refusal.
std::optional<Hlc> ack_newer(const Response& r) {
  const auto* ack = std::get_if<Response::Ack>(&r.kind);
  return ack != nullptr ? ack->newer : std::nullopt;
}

// The match is on the error's wording, so the fallback to single writes depends on peers keeping
// that phrase in their answer.
bool is_unknown_op(const Response& r) {
  const auto* err = std::get_if<Response::Err>(&r.kind);
  return err != nullptr && err->text.find("unknown request op") != std::string::npos;
}

Request write_request(std::string_view table, const Node::Bytes& key, const WriteOp& op,
                      Hlc hlc) {
  if (op.is_put()) return Request::Put{std::string(table), key, op.value(), hlc};
  return Request::Delete{std::string(table), key, hlc};
}

Request batch_request(std::string_view table, const std::vector<BatchWrite>& items) {
  Request::Batch batch{std::string(table), {}};
  batch.rows.reserve(items.size());
  for (const auto& item : items) {
    // A delete carries an empty row and is known by its put flag, not by the missing bytes.
    batch.rows.push_back(
        internode::Row{item.key, item.put ? item.row : Node::Bytes{}, item.hlc, item.put});
  }
  return batch;
}

// Raises the word to v without ever lowering it. A failed exchange reloads cur, so the loop also
// ends when another thread has stored v or more: with the word at 100 and v at 90 nothing is
// written.
void raise_to(std::atomic<std::uint64_t>& word, std::uint64_t v) {
  std::uint64_t cur = word.load();
  while (cur < v && !word.compare_exchange_weak(cur, v)) {
  }
}

// Level 3 stands for the node's configured default; other values pass through unchanged.
std::uint8_t resolve_level(std::uint8_t consistency, ConsistencyByte node_default) {
  return consistency == 3 ? static_cast<std::uint8_t>(node_default) : consistency;
}

// The replicas of `ids` other than this node that have an address, in list order.
std::vector<PeerTarget> remote_targets(Node& node, const std::vector<NodeId>& ids) {
  std::vector<PeerTarget> out;
  for (const auto& id : ids) {
    if (id == node.id()) continue;
    // A peer without an address drops out of the targets, but the callers work out `need` from the
    // full replica list, so it still counts toward the quorum size.
    if (auto addr = node.peer_addr(id)) out.push_back(PeerTarget{id, std::move(*addr)});
  }
  return out;
}

}  // namespace

// ---- Shared pieces ----

std::expected<void, BgTask> Node::try_queue(BgTask task) {
  // A refused task goes back to the caller in the error, so the caller can fall back, by storing
  // hints or by clearing its flag. Having no sender is handled as a refusal too.
  if (!bg_tx_) return std::unexpected(std::move(task));
  return bg_tx_->try_send(std::move(task));
}

// Hands the receiver out once. Moving from an optional leaves it engaged, so the reset is what
// makes a second call return nothing instead of a moved-from receiver.
std::optional<base::Receiver<BgTask>> Node::take_bg_receiver() {
  auto slot = bg_rx_.lock();
  std::optional<base::Receiver<BgTask>> out = std::move(*slot);
  slot->reset();
  return out;
}

// Keeps the highest acknowledged stamp for each peer. Acks can arrive out of order, so one for an
// older write must not pull the mark back.
void Node::note_acked(const NodeId& peer, Hlc hlc) {
  auto guard = acked.try_lock();
  if (!guard) base::stop_thread("acked lock");
  auto [it, fresh] = (*guard)->try_emplace(peer, Hlc{0, 0});
  if (it->second < hlc) it->second = hlc;
}

// Has three outcomes: an error when the call itself failed, false when the peer answered with
// something other than an ack, and true on an ack. Only the first counts as a peer error. Callers
// must test both the result and its value.
transport::IoResult<bool> Node::send_write(const std::string& address, std::string_view table,
                                           const Bytes& key, const WriteOp& op, Hlc hlc,
                                           std::optional<Hlc>* newer) {
  counters.peer_requests.fetch_add(1);
  auto answer = pool_.call(address, write_request(table, key, op, hlc));
  if (!answer) {
    counters.peer_errors.fetch_add(1);
    return std::unexpected(std::move(answer.error()));
  }
  note_newer(newer, ack_newer(*answer));
  return is_ack(*answer);
}

// Returns true only when the peer has acknowledged the whole batch, in one request or item by
// item. Each request is counted: three items sent to a member that does not know batches add four
// to peer_requests, one for the batch and three for the singles.
bool Node::send_batch(const std::string& address, std::string_view table,
                      const std::vector<BatchWrite>& items, std::optional<Hlc>* newer) {
  if (items.empty()) return true;
  counters.peer_requests.fetch_add(1);
  auto answer = pool_.call(address, batch_request(table, items));
  if (!answer) {
    counters.peer_errors.fetch_add(1);
    return false;
  }
  note_newer(newer, ack_newer(*answer));
  if (is_ack(*answer)) return true;
  if (!is_unknown_op(*answer)) return false;
  // A member older than batch requests: the same items as single writes, in order.
  for (const auto& item : items) {
    auto sent = send_write(address, table, item.key, replication::op_of(item), item.hlc);
    // Stops at the first miss, with earlier items possibly taken. The caller then hints the whole
    // batch, which repeats those items with the same stamps.
    if (!sent || !*sent) return false;
  }
  return true;
}

namespace {

// Sets the flag and queues one hint flush when hints wait and none is queued yet.
void queue_hint_flush(Node& node) {
  if (!node.hints_pending()) return;
  // The exchange lets a single caller through while the flag is set. If the queue refuses the task
  // the flag is cleared again, otherwise later writes would skip the flush with nothing queued.
  if (node.flush_queued.exchange(true)) return;
  if (!node.try_queue(BgTask{BgTask::FlushHints{}})) node.flush_queued.store(false);
}

}  // namespace

// ---- Single keys ----

Node::EResult<void> Node::replicate_restamped(std::string_view table, const Bytes& key,
                                              const WriteOp& op, Hlc start,
                                              std::uint8_t consistency, Hlc* written) {
  // Repeats the write with a higher stamp while replicas report a version it did not beat, for at
  // most kRestampRounds rounds. `written` receives the stamp of the last attempt, also when that
  // attempt failed.
  Hlc stamp = start;
  for (int round = 1;; ++round) {
    // Declared inside the loop so that a version seen in an earlier round does not trigger another
    // restamp.
    std::optional<Hlc> newer;
    auto done = replicate(table, key, op, stamp, consistency, &newer);
    if (written != nullptr) *written = stamp;
    if (!done || !newer || round == kRestampRounds) return done;
    // Stamped far above the write's start, the newer version was written after it: clocks that
    // far apart refuse writes. Restamping it by the clock now would beat what was acknowledged
    // while this write was held.
    if (!restamp_within_window(start, *newer)) return done;
    counters.writes_restamped.fetch_add(1);
    (void)hlc.observe(*newer);
    // One logical step above the newer version is enough to beat it: if a replica held {105, 3},
    // the next round writes at {105, 4}.
    stamp = Hlc{newer->physical, newer->logical + 1};
  }
}

Node::EResult<void> Node::replicate(std::string_view table, const Bytes& key, const WriteOp& op,
                                    Hlc hlc, std::uint8_t consistency,
                                    std::optional<Hlc>* newer) {
  // The refusals come before anything is applied, sent or hinted, so a write turned away here
  // leaves no copy behind.
  if (memory_guard.over.load()) return std::unexpected(shedding_error());
  if (auto refused = clock_refusal()) return std::unexpected(std::move(*refused));
  // Deletes still pass while the disk is blocked; puts are refused and counted.
  if (disk_guard.blocked.load() && op.is_put()) {
    disk_guard.rejections.fetch_add(1);
    return std::unexpected(disk_full_error());
  }
  const std::vector<NodeId> replicas = effective_replicas(table, key);
  // A draining member keeps no copy of its own that the drain may already have passed.
  if (std::find(replicas.begin(), replicas.end(), id_) != replicas.end()) {
    if (auto refused = membership::draining_refusal(*this, table)) {
      return std::unexpected(EngineError::cluster(std::move(*refused)));
    }
  }
  counters.writes_total.fetch_add(1);
  raise_to(write_high_water_ms, hlc.physical);

  // `need` is taken from the full replica list, this node included if it is one, which is why the
  // local sync may count as an ack below.
  const std::size_t need = replication::acks_needed(
      resolve_level(consistency, config_.write_consistency), replicas.size());
  queue_hint_flush(*this);

  // Stays empty when this node is not a replica; the code below reads it as that test.
  std::optional<kvoril_storage::engine::PendingCommit> pending;
  kvoril_storage::engine::WriteDelay delay;
  if (std::find(replicas.begin(), replicas.end(), id_) != replicas.end()) {
    // The lock covers only the buffered apply and ends with this block. Syncing the log and
    // waiting for peers happen after it, so other users of the database are not held up by either.
    auto guard = db_.try_write();
    if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
    // Checked after the lock is held, because the wait for it may have used up the statement's
    // time. Nothing has been applied or sent yet.
    if (kvoril_engine::scan_meter::deadline_passed()) {
      return std::unexpected(EngineError::resource_limit(
          "statement timeout: exceeded storage.statement_timeout_secs"));
    }
    Database& db = ***guard;
    db.clock().observe(hlc);
    // The held version must be read before the apply, which may replace it, and under the same
    // lock, so no other writer gets in between.
    if (newer != nullptr) {
      note_newer(newer, held_unbeaten(db, table, key, op.is_put(),
                                      op.is_put() ? std::span<const std::uint8_t>(op.value())
                                                  : std::span<const std::uint8_t>(),
                                      hlc));
    }
    // The apply is only buffered and earns no ack until sync() succeeds. An error here returns
    // before any peer has been asked.
    auto applied = op.is_put()
                       ? kvoril_engine::exec::apply_put_buffered(db, table, key, op.value(), hlc)
                       : kvoril_engine::exec::apply_delete_buffered(db, table, key, hlc);
    if (!applied) return std::unexpected(std::move(applied.error()));
    pending = std::move(*applied);
    delay = db.take_write_delay();
  }

  const std::vector<PeerTarget> targets = remote_targets(*this, replicas);
  // Targets before `next` have been asked or hinted already; those from `next` on have not been
  // touched.
  std::size_t next = 0;
  std::size_t acks = 0;

  // First wave: whenever a peer's answer is needed, every replica is asked at once, while the
  // local log syncs, and the write answers as soon as `need` have acknowledged; a replica still
  // silent then is hinted after a short grace instead of holding the write.
  const std::size_t first = need > (pending ? 1u : 0u) ? targets.size() : 0;
  // Entered even with no peer to ask, since the local commit still has to be synced.
  if (first > 0 || pending) {
    const auto started = std::chrono::steady_clock::now();
    // The requests must start before the sync below so that network and disk time overlap instead
    // of adding up.
    std::vector<std::optional<Pending>> calls =
        begin_wave(pool_, counters, targets, first, write_request(table, key, op, hlc));
    // A failed sync withholds the local ack but does not fail the write: with a need of 2, two
    // peer acks still carry it.
    if (pending && pending->sync()) acks = 1;
    // Served while the first wave travels, with no lock held.
    delay.serve();
    for (std::size_t i = 0; i < first; ++i) {
      // An empty slot is a request that never got under way, so no answer will come for it and it
      // is hinted at once.
      if (!calls[i]) store_hint(targets[i].id, table, key, op, hlc);
    }
    collect_wave(
        calls, counters, started, acks >= need,
        [&](std::size_t i, transport::IoResult<Response> answer) {
          const bool acked_here = answer && is_ack(*answer);
          if (answer) note_newer(newer, ack_newer(*answer));
          if (acked_here) {
            ++acks;
            note_acked(targets[i].id, hlc);
          } else {
            store_hint(targets[i].id, table, key, op, hlc);
          }
          // Tells the wave whether the quorum is reached, so it can stop holding the write for the
          // remaining peers.
          return acks >= need;
        },
        [&](std::size_t i) { store_hint(targets[i].id, table, key, op, hlc); });
    next = first;
  }

  // Later waves: only as many as are still missing, each replacing the misses of the last.
  while (acks < need && next < targets.size()) {
    const std::size_t m = std::min(targets.size() - next, need - acks);
    const std::span<const PeerTarget> wave(targets.data() + next, m);
    std::vector<std::optional<Hlc>> held(m);
    const auto results = replication::scatter(wave, [&](const PeerTarget& t) {
      // The slot index is the distance of t from the start of the wave, so scatter must pass
      // references into the wave, not copies. Each call writes its own slot, and the slots are
      // merged after scatter returns.
      auto sent = send_write(t.address, table, key, op, hlc, &held[&t - wave.data()]);
      return sent && *sent;
    });
    for (std::size_t i = 0; i < m; ++i) {
      note_newer(newer, held[i]);
      if (results[i]) {
        ++acks;
        note_acked(wave[i].id, hlc);
      } else {
        store_hint(wave[i].id, table, key, op, hlc);
      }
    }
    next += m;
  }

  // Peers are left over only if the quorum was met without them. With a need of 1, a good local
  // sync and two peers, both go to the delivery worker, or get hints if the queue refuses the
  // task.
  if (next < targets.size()) {
    std::vector<PeerTarget> rest(targets.begin() + static_cast<std::ptrdiff_t>(next),
                                 targets.end());
    auto queued = try_queue(BgTask{BgTask::Deliver{rest, std::string(table), key, op, hlc}});
    if (!queued) {
      for (const auto& t : rest) store_hint(t.id, table, key, op, hlc);
    }
  }

  // The local copy, peer copies and hints made so far all stay, so the caller must treat the
  // outcome as unknown, not as a rollback.
  if (acks < need) {
    counters.write_quorum_failures.fetch_add(1);
    return std::unexpected(quorum_error(acks, need));
  }
  return {};
}

// ---- Batches ----

namespace {

// Rows of one batch that share the same replica list, kept in the order they came in, so each
// group can travel as one request per peer.
struct ReplicaGroup {
  std::vector<NodeId> replicas;
  std::vector<BatchWrite> items;
};

}  // namespace

// Splits the rows by replica list and runs the steps of `replicate` once for each group, with a
// quorum for each. An empty batch succeeds without any check.
Node::EResult<void> Node::replicate_batch(std::string_view table, const std::vector<BatchRow>& rows,
                                          std::uint8_t consistency, std::optional<Hlc>* newer) {
  if (rows.empty()) return {};
  if (memory_guard.over.load()) return std::unexpected(shedding_error());
  if (auto refused = clock_refusal()) return std::unexpected(std::move(*refused));
  // Unlike a single delete, a batch made up only of deletes is refused too while the disk is
  // blocked.
  if (disk_guard.blocked.load()) {
    disk_guard.rejections.fetch_add(1);
    return std::unexpected(disk_full_error());
  }
  // Read once, so all rows of the batch are placed by the same placement even if it changes
  // meanwhile.
  const FullPlacement placement = table_placement_full(table);
  const std::uint64_t cols = distribute_cols(table);
  std::vector<ReplicaGroup> groups;
  for (const auto& row : rows) {
    std::vector<NodeId> replicas =
        placed_replicas(placement.current, placement_key(table, cols, row.key));
    // Lists are compared with their order, so the same nodes listed differently form two groups.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const ReplicaGroup& g) { return g.replicas == replicas; });
    if (it == groups.end()) {
      groups.push_back(ReplicaGroup{std::move(replicas), {}});
      it = groups.end() - 1;
    }
    it->items.push_back(BatchWrite{row.key, row.row, row.hlc, row.put});
  }
  // As for single keys: checked before any group is written, so nothing is half taken.
  for (const auto& group : groups) {
    // The refusal depends on the node and the table, not on the rows, so the first group that
    // includes this node settles it and the loop ends.
    if (std::find(group.replicas.begin(), group.replicas.end(), id_) == group.replicas.end()) {
      continue;
    }
    if (auto refused = membership::draining_refusal(*this, table)) {
      return std::unexpected(EngineError::cluster(std::move(*refused)));
    }
    break;
  }
  counters.writes_total.fetch_add(rows.size());
  // The last row stands for the whole batch, which relies on rows arriving in stamp order.
  raise_to(write_high_water_ms, rows.back().hlc.physical);
  queue_hint_flush(*this);

  const std::uint8_t level = resolve_level(consistency, config_.write_consistency);
  for (const auto& group : groups) {
    const auto& items = group.items;
    // A group is created together with its first item, so back() is valid. This stamp is what a
    // peer's ack is recorded under.
    const Hlc last = items.back().hlc;
    const std::size_t need = replication::acks_needed(level, group.replicas.size());

    std::optional<kvoril_storage::engine::PendingCommit> pending;
    if (std::find(group.replicas.begin(), group.replicas.end(), id_) != group.replicas.end()) {
      if (newer != nullptr) {
        if (auto guard = db_.try_read()) {
          for (const auto& item : items) {
            note_newer(newer, held_unbeaten(***guard, table, item.key, item.put, item.row,
                                            item.hlc));
          }
        }
      }
      auto applied = apply_batch_buffered(table, items);
      if (!applied) return std::unexpected(std::move(applied.error()));
      pending = std::move(*applied);
    }
    const std::vector<PeerTarget> targets = remote_targets(*this, group.replicas);

    std::size_t acks = 0;
    // As for single keys: every replica at once whenever a peer is needed.
    const std::size_t first = need > (pending ? 1u : 0u) ? targets.size() : 0;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::optional<Pending>> calls;
    // With no peer needed, `calls` stays empty and the wave below has nothing to collect.
    if (first > 0) calls = begin_wave(pool_, counters, targets, first, batch_request(table, items));
    if (pending && pending->sync()) acks = 1;
    for (std::size_t i = 0; i < first; ++i) {
      if (!calls[i]) hint_batch(targets[i].id, table, items);
    }
    collect_wave(
        calls, counters, started, acks >= need,
        [&](std::size_t i, transport::IoResult<Response> answer) {
          bool acked_here = false;
          if (!answer) {
            // counted by the wave
          } else if (is_ack(*answer)) {
            acked_here = true;
            note_newer(newer, ack_newer(*answer));
          } else if (is_unknown_op(*answer)) {
            // Assumes success and drops it at the first item that fails, so the peer counts as one
            // ack only after taking all items, and otherwise gets the whole batch hinted.
            acked_here = true;
            for (const auto& item : items) {
              auto sent = send_write(targets[i].address, table, item.key,
                                     replication::op_of(item), item.hlc);
              if (!sent || !*sent) {
                acked_here = false;
                break;
              }
            }
          }
          if (acked_here) {
            ++acks;
            note_acked(targets[i].id, last);
          } else {
            hint_batch(targets[i].id, table, items);
          }
          return acks >= need;
        },
        [&](std::size_t i) { hint_batch(targets[i].id, table, items); });

    std::size_t next = first;
    // As for single keys, this runs only after a failed local sync with a need of 1.
    while (acks < need && next < targets.size()) {
      const std::size_t m = std::min(targets.size() - next, need - acks);
      const std::span<const PeerTarget> wave(targets.data() + next, m);
      std::vector<std::optional<Hlc>> held(m);
      const auto results = replication::scatter(wave, [&](const PeerTarget& t) {
        return send_batch(t.address, table, items, &held[&t - wave.data()]);
      });
      for (std::size_t i = 0; i < m; ++i) {
        note_newer(newer, held[i]);
        if (results[i]) {
          ++acks;
          note_acked(wave[i].id, last);
        } else {
          for (const auto& item : items) {
            store_hint(wave[i].id, table, item.key, replication::op_of(item), item.hlc);
          }
        }
      }
      next += m;
    }

    if (next < targets.size()) {
      std::vector<PeerTarget> rest(targets.begin() + static_cast<std::ptrdiff_t>(next),
                                   targets.end());
      // The task gets its own copies of the targets, table name and items, since it can outlive
      // this call.
      auto queued = try_queue(BgTask{BgTask::DeliverBatch{rest, std::string(table), items}});
      if (!queued) {
        for (const auto& t : rest) hint_batch(t.id, table, items);
      }
    }

    // Ends the whole batch: if the second of three groups falls short, the first stays written and
    // the third is not attempted.
    if (acks < need) {
      counters.write_quorum_failures.fetch_add(1);
      return std::unexpected(quorum_error(acks, need));
    }
  }
  return {};
}

}  // namespace kvoril_cluster::node
