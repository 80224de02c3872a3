// Hint replay: memory queues first, then time-series queues, then the hint logs of the members.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/replication/hint_files.h"
#include "kvoril_cluster/replication/hint_log_reader.h"
#include "kvoril_cluster/replication/hints.h"
#include "kvoril_types/slog.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;
using replication::BatchWrite;
using replication::Bytes;
using replication::Hint;
using replication::HintLogReader;
using replication::HintRecord;

BatchWrite hint_batch_item(const Bytes& key, const replication::WriteOp& op, Hlc hlc) {
  const auto* put = std::get_if<replication::WriteOp::Put>(&op.v);
  return BatchWrite{key, put ? put->value : Bytes{}, hlc, put != nullptr};
}

std::uint64_t replay_memory(Node& node) {
  replication::HintQueues taken;
  {
    // Until delivered or put back, the hints taken still wait for their peer.
    auto map = node.hints.lock();
    taken.swap(*map);
    auto flight = node.hints_in_flight.lock();
    for (const auto& [peer, queue] : taken) (*flight)[peer] += queue.size();
  }
  auto landed = [&node](const NodeId& peer, std::uint64_t n) {
    auto flight = node.hints_in_flight.lock();
    auto it = flight->find(peer);
    if (it == flight->end()) return;
    it->second -= std::min(it->second, n);
    if (it->second == 0) flight->erase(it);
  };
  std::uint64_t total = 0;
  for (auto& [peer, queue] : taken) {
    auto address = node.peer_addr(peer);
    if (!address) {
      landed(peer, queue.size());  // the peer left: its hints go with it
      continue;
    }
    std::map<std::string, std::vector<Hint*>> groups;
    for (auto& hint : queue) groups[hint.table].push_back(&hint);
    std::vector<Hint> put_back;
    for (auto& [table, group] : groups) {
      // In batches an internode frame can carry; after a refusal the rest of the table goes back.
      std::size_t from = 0;
      while (from < group.size()) {
        std::vector<BatchWrite> items;
        Hlc highest{0, 0};
        std::size_t bytes = 0;
        std::size_t to = from;
        while (to < group.size() && bytes < replication::kReplayBatchBytes) {
          const Hint* h = group[to++];
          const auto* put = std::get_if<replication::WriteOp::Put>(&h->op.v);
          bytes += table.size() + h->key.size() + (put ? put->value.size() : 0);
          items.push_back(hint_batch_item(h->key, h->op, h->hlc));
          highest = std::max(highest, h->hlc);
        }
        if (!node.send_batch(*address, table, items)) break;
        landed(peer, to - from);
        total += to - from;
        node.note_acked(peer, highest);
        from = to;
      }
      for (std::size_t i = from; i < group.size(); ++i) put_back.push_back(std::move(*group[i]));
    }
    if (put_back.empty()) continue;
    // Misses stored meanwhile filled a fresh queue: what does not fit goes to the log, or a
    // peer that stays away would grow the queue by a cap's worth every replay.
    std::vector<Hint> overflow;
    {
      auto map = node.hints.lock();
      auto& now = (*map)[peer];
      for (auto& h : put_back) {
        if (now.size() < replication::kHintQueueCap) {
          now.push_back(std::move(h));
        } else {
          overflow.push_back(std::move(h));
        }
      }
      landed(peer, put_back.size() - overflow.size());
    }
    for (const auto& h : overflow) {
      node.spill_hint_to_disk(peer, h.table, h.key, h.op, h.hlc);
      landed(peer, 1);
    }
  }
  return total;
}

// Only an acknowledgement counts as delivered; anything else keeps the samples for a later pass.
bool deliver_ts_hints(Node& node, const std::string& address, const replication::TsHint& entry) {
  auto answer = node.pool().call(address, internode::Request::TsMerge{entry.table, entry.samples});
  return answer && std::holds_alternative<internode::Response::Ack>(answer->kind);
}

std::uint64_t replay_time_series(Node& node) {
  replication::TsHintQueues taken;
  taken.swap(*node.ts_hints.lock());
  std::uint64_t total = 0;
  for (auto& [peer, entries] : taken) {
    auto address = node.peer_addr(peer);
    if (!address) continue;
    std::map<std::string, replication::TsHint> by_table;
    for (auto& entry : entries) {
      auto& merged = by_table[entry.table];
      merged.table = entry.table;
      for (auto& s : entry.samples) merged.samples.push_back(std::move(s));
    }
    std::vector<replication::TsHint> kept;
    for (auto& [table, merged] : by_table) {
      if (deliver_ts_hints(node, *address, merged)) {
        total += merged.samples.size();
      } else {
        kept.push_back(std::move(merged));
      }
    }
    if (kept.empty()) continue;
    auto map = node.ts_hints.lock();
    auto& now = (*map)[peer];
    for (auto& e : kept) now.push_back(std::move(e));
  }
  return total;
}

std::uint64_t hint_wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// 0: no cutoff.
std::uint64_t hint_cutoff_ms(std::uint64_t max_age_secs) {
  if (max_age_secs == 0) return 0;
  const std::uint64_t span = max_age_secs > std::numeric_limits<std::uint64_t>::max() / 1000
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : max_age_secs * 1000;
  const std::uint64_t now = hint_wall_ms();
  return now > span ? now - span : 0;
}

struct DrainState {
  std::uint64_t delivered = 0;
  std::uint64_t expired = 0;
  // Damage was stepped over: how many counted records it held is unknown.
  bool damaged = false;
  Hlc highest{0, 0};
  bool something_delivered = false;
  bool send_failed = false;
  // Left off between batches because the node is shutting down.
  bool stopped = false;
};

// Sends one batch grouped by table; on the first refused group, that group and every later one
// go back to the fresh log. False when a group was refused.
bool send_drain_batch(Node& node, const NodeId& member, const std::string& address,
                      std::vector<HintRecord>& batch, DrainState& st) {
  std::map<std::string, std::vector<const HintRecord*>> groups;
  for (const auto& r : batch) groups[r.table].push_back(&r);
  bool failed = false;
  for (const auto& [table, group] : groups) {
    if (!failed) {
      std::vector<BatchWrite> items;
      items.reserve(group.size());
      for (const HintRecord* r : group) items.push_back(hint_batch_item(r->key, r->op, r->hlc));
      if (node.send_batch(address, table, items)) {
        node.disk_hints_gone(member, group.size());
        st.delivered += group.size();
        for (const HintRecord* r : group) st.highest = std::max(st.highest, r->hlc);
        st.something_delivered = true;
        continue;
      }
      failed = true;
      st.send_failed = true;
    }
    for (const HintRecord* r : group) {
      node.spill_hint_to_disk(member, table, r->key, r->op, r->hlc, true);
    }
  }
  batch.clear();
  return !failed;
}

std::uint64_t drain_member_log(Node& node, const NodeId& member, const std::string& address) {
  auto log = node.hint_log_path(member);
  if (!log) return 0;
  std::error_code ec;
  if (!fs::exists(*log, ec)) return 0;

  auto probe = node.pool().call_timeout(address, internode::Request(internode::Request::Status{}),
                                        replication::kProbeTimeout);
  if (!probe || !std::holds_alternative<internode::Response::NodeStatus>(probe->kind)) {
    const std::uint64_t size = fs::file_size(*log, ec);
    if (!ec && size > replication::kDeferredReportBytes) {
      kvoril_types::slog::server_log("kvoril: hint drain deferred — " +
                                     std::to_string(size / 1048576) + " MB pending for " + member +
                                     ", peer unreachable");
    }
    return 0;
  }

  const std::string stem = sanitize_node_id(member);
  const fs::path drain = log->parent_path() / (stem + std::string(replication::kDrainSuffix));
  {
    auto spill = node.hint_spill.lock();
    // Two drains of one log never run at once; a drain file nobody reads is put back first, so
    // the rename below cannot bury it.
    if (spill->draining.contains(stem)) return 0;
    if (fs::exists(drain, ec) &&
        !replication::adopt_orphaned_drain(*spill, drain, *log, stem, node.hint_sync_failures)) {
      return 0;
    }
    // What was appended must be on disk before the drain can deliver it and count it gone.
    replication::sync_unsynced(*spill, log->parent_path(), node.hint_sync_failures);
    if (::rename(log->c_str(), drain.c_str()) != 0) return 0;
    spill->draining.insert(stem);
  }
  auto release = [&] { node.hint_spill.lock()->draining.erase(stem); };

  const int fd = ::open(drain.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    // Left for the upkeep to put back.
    if (fd >= 0) ::close(fd);
    release();
    return 0;
  }

  const std::uint64_t cutoff = hint_cutoff_ms(node.hint_max_age_secs.load());
  HintLogReader reader(
      [fd](std::uint8_t* out, std::size_t n) { return replication::read_retrying(fd, out, n); },
      static_cast<std::uint64_t>(st.st_size), replication::kReadAhead);
  DrainState state;
  std::vector<HintRecord> batch;
  std::size_t batch_bytes = 0;
  HintRecord record;
  HintLogReader::Next next = HintLogReader::Next::kEnd;
  while (true) {
    next = reader.next(record);
    if (next == HintLogReader::Next::kRecord) {
      if (cutoff != 0 && record.hlc.physical < cutoff) {
        ++state.expired;
        continue;
      }
      const auto* put = std::get_if<replication::WriteOp::Put>(&record.op.v);
      batch_bytes += record.table.size() + record.key.size() + (put ? put->value.size() : 0);
      batch.push_back(std::move(record));
      if (batch.size() == replication::kReplayBatch ||
          batch_bytes >= replication::kReplayBatchBytes) {
        batch_bytes = 0;
        if (!send_drain_batch(node, member, address, batch, state)) break;
        // A long log must not hold up the node's shutdown: the rest goes back to the log.
        if (node.is_stopping()) {
          state.stopped = true;
          break;
        }
      }
      continue;
    }
    if (next == HintLogReader::Next::kCorrupt) {
      // What damaged bytes carried cannot be trusted, so it is not sent; the records behind
      // them are, and anti-entropy repair covers the rest.
      const auto& damage = reader.damage();
      state.damaged = true;
      node.hints_corrupt.fetch_add(1);
      kvoril_types::slog::server_log(
          "kvoril: hint log " + drain.string() + " has a damaged record at offset " +
          std::to_string(damage.offset) + "; skipped " + std::to_string(damage.bytes) +
          " bytes to the next whole record");
      continue;
    }
    if (!batch.empty()) send_drain_batch(node, member, address, batch, state);
    break;
  }

  if (state.something_delivered) node.note_acked(member, state.highest);
  bool keep_drain = false;
  if (state.send_failed || state.stopped) {
    auto spill = node.hint_spill.lock();
    // The drain file goes once this is done, so the put-back (the spilled records before it
    // included) must be on disk first. Kept, the upkeep puts it back; replicas resolve the
    // duplicates by stamp.
    keep_drain = !replication::append_durably(*spill, *log, reader.unparsed(), fd,
                                              node.hint_sync_failures, drain);
  } else if (next == HintLogReader::Next::kReadError) {
    keep_drain = true;
  }
  ::close(fd);
  if (!keep_drain) fs::remove(drain, ec);
  release();

  if (state.expired > 0) {
    node.hints_expired.fetch_add(state.expired);
    kvoril_types::slog::server_log("kvoril: expired " + std::to_string(state.expired) +
                                   " hint records for " + member + " past hint_max_age_secs");
  }
  // Expired and damaged records are gone as well as the delivered ones (counted off batch by
  // batch); left in the count, they would keep hints pending for ever.
  if (state.damaged) {
    replication::recount_disk_hints(node);
  } else {
    node.disk_hints_gone(member, state.expired);
  }
  // The count can be short (an inherited log without a whole record counts as one), so a drain
  // that put records back may take it to nothing; the retry pass would then never come back.
  if (state.send_failed || state.stopped || next == HintLogReader::Next::kReadError) {
    std::uint64_t none = 0;
    node.disk_hints.compare_exchange_strong(none, 1);
  }
  return state.delivered;
}

}  // namespace

std::uint64_t Node::flush_hints() {
  std::uint64_t total = replay_memory(*this);
  total += replay_time_series(*this);
  if (disk_hints.load() != 0 || has_disk_hints()) {
    for (const auto& [member, address] : members_snapshot()) {
      if (member == id_) continue;
      total += drain_member_log(*this, member, address);
    }
  }
  hints_replayed.fetch_add(total);
  if (total != 0) ae.nudge();
  return total;
}

}  // namespace kvoril_cluster::node
