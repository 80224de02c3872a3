// One table with one peer: compare digests (as of 30 s ago unless the pass says otherwise, or
// whole when the peer is older),
// then walk both members' rows in key order in pages of 2000 and move every row one side lacks
// or holds in a losing version to the other side, where that side is a replica of the key.

#include <algorithm>
#include <cerrno>
#include <deque>

#include "base/sync.h"
#include "kvoril_cluster/repair/repair.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_net/stream.h"

namespace kvoril_cluster::repair {
namespace {

namespace erepair = kvoril_engine::exec::repair;
using internode::Request;
using internode::Response;
using Row = Node::BatchRow;

// Matched against the text of a peer's error answer: it selects the whole-digest fallback in
// digests_equal and the Unsupported outcome in repair_table_with, so a change of wording would
// turn off both.
constexpr std::string_view kUnknownRequestOp = "unknown request op";

bool err_contains(const Response& r, std::string_view text) {
  const auto* e = std::get_if<Response::Err>(&r.kind);
  return e != nullptr && e->text.find(text) != std::string::npos;
}

// The sizes are compared first because std::equal reads as many local buckets as the peer sent and
// would run past the end of a shorter local list.
bool digest_equals(const Response& r, const DigestBuckets& local) {
  const auto* d = std::get_if<Response::Digest>(&r.kind);
  return d != nullptr && d->buckets.size() == local.size() &&
         std::equal(d->buckets.begin(), d->buckets.end(), local.begin());
}

// Equal digests mean nothing to merge; any failure only forces the merge.
bool digests_equal(Node& node, std::string_view table, const NodeId& peer_id,
                   const std::string& peer_addr, Hlc as_of) {
  auto local = repair_digest_as_of(node, table, peer_id, as_of);
  if (!local) return false;
  // The peer is given the same as_of that bounds the local digest, so both sides summarise rows up
  // to one moment.
  auto answer = node.pool().call(
      peer_addr, Request{Request::RepairDigestAsOf{std::string(table), node.id(), as_of}});
  if (!answer) return false;
  if (err_contains(*answer, kUnknownRequestOp)) {
    // The peer does not know the bounded request, so both sides switch to whole digests. The local
    // one is computed anew, since a bounded digest is not comparable with a whole one.
    auto whole = repair_digest(node, table, peer_id);
    if (!whole) return false;
    auto again =
        node.pool().call(peer_addr, Request{Request::RepairDigest{std::string(table), node.id()}});
    return again && digest_equals(*again, *whole);
  }
  return digest_equals(*answer, *local);
}

// One side's place in the key-ordered walk: rows read but not yet merged, the last key read, and
// whether the side has run out.
struct PageCursor {
  std::deque<Row> queue;
  std::optional<node::Node::Bytes> after;
  bool done = false;

  void fill(std::vector<Row> page) {
    // A short page marks the end. A side with exactly kRepairPageRows rows looks unfinished after
    // its first page and needs a second, empty one to become done.
    done = page.size() < kRepairPageRows;
    // An empty page has no last key, so the cursor stays where it was.
    if (!page.empty()) after = page.back().key;
    // The queue is replaced, not extended, so fill must run only on a drained cursor, which
    // wants_page ensures.
    queue.assign(std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  bool wants_page() const { return queue.empty() && !done; }
};

Row row_of(erepair::VersionedRow r) {
  return Row{std::move(r.key), std::move(r.value), r.stamp, r.live};
}
Row row_of(internode::Row r) {
  return Row{std::move(r.key), std::move(r.document), r.stamp, r.present};
}

bool contains_id(const std::vector<NodeId>& ids, const NodeId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A busy peer shows up as a successful call carrying an error answer, so both the answer and the
// transport error are examined. A refused connection is worth another try only when its message
// says the circuit is open.
bool is_retryable(const transport::IoResult<Response>& outcome) {
  if (outcome) return err_contains(*outcome, "busy");
  const auto& e = outcome.error();
  if (e.kind == transport::IoError::Kind::ConnectionRefused) {
    return e.message.find("circuit open") != std::string::npos;
  }
  // Sockets report a read or write past its deadline as EAGAIN (or ETIMEDOUT).
  static const std::string would_block = kvoril_net::os_error(EAGAIN).message;
  static const std::string timed_out = kvoril_net::os_error(ETIMEDOUT).message;
  return e.message == would_block || e.message == timed_out;
}

// A peer's page is outside input: it must hold at most the rows asked for, in strictly
// ascending key order after the cursor, or the merge could stall on it or take it twice.
bool page_in_order(const std::vector<internode::Row>& rows,
                   const std::optional<node::Node::Bytes>& after) {
  if (rows.size() > kRepairPageRows) return false;
  // Null before the first page, when any first key is accepted. With the cursor at "c", a page
  // "d", "e" passes, while "c", "d" fails at its first row.
  const node::Node::Bytes* prev = after ? &*after : nullptr;
  for (const auto& r : rows) {
    if (prev != nullptr && !(*prev < r.key)) return false;
    prev = &r.key;
  }
  return true;
}

}  // namespace

// Decides by later stamp, then live over deleted, then greater bytes, so both members pick the
// same winner without talking. At equal stamps and both live, {1, 3} beats {1, 2}, and {1, 0}
// beats its prefix {1}. Identical versions win in neither direction.
bool version_wins(Hlc a_stamp, bool a_live, std::span<const std::uint8_t> a_value, Hlc b_stamp,
                  bool b_live, std::span<const std::uint8_t> b_value) {
  if (a_stamp != b_stamp) return b_stamp < a_stamp;
  if (a_live != b_live) return a_live;
  return std::lexicographical_compare(b_value.begin(), b_value.end(), a_value.begin(),
                                      a_value.end());
}

transport::IoResult<Response> repair_call_busy_retry(Node& node, const std::string& peer_addr,
                                                     const Request& request) {
  transport::IoResult<Response> last = std::unexpected(transport::IoError{});
  for (std::uint32_t attempt = 1; attempt <= kRepairBusyRetries; ++attempt) {
    // Not checked before the first attempt, so a stopping node still returns the result of a real
    // call and not the placeholder above.
    if (attempt > 1 && node.is_stopping()) return last;
    last = attempt == 1 ? node.pool().call(peer_addr, request)
                        : node.pool().call_timeout(peer_addr, request, std::chrono::seconds(30));
    // Success and lasting failures leave at once; only retryable results reach the pause. When the
    // attempts run out, the caller gets the last such result and must still inspect it.
    if (!is_retryable(last)) return last;
    repair_sleep(std::chrono::milliseconds(500));
  }
  return last;
}

// Local read failures and a stopping node come back as errors, while trouble with the peer is an
// outcome, PeerFailed or Unsupported. Batches flushed before such a return stay applied.
EResult<TableRepairOutcome> repair_table_with(Node& node, std::string_view table,
                                              const NodeId& peer_id, const std::string& peer_addr,
                                              std::optional<Hlc> as_of) {
  using Outcome = TableRepairOutcome;
  if (digests_equal(node, table, peer_id, peer_addr, as_of.value_or(digest_as_of_now()))) {
    return Outcome{Outcome::Done{0, true}};
  }

  // Taken once, so every row of this merge is judged against the same placement.
  const node::FullPlacement placement = node.table_placement_full(table);
  auto replicas_of = [&](const Row& r) {
    return node.effective_replicas_in(placement, table, r.key);
  };
  PageCursor local;
  PageCursor remote;
  std::vector<Row> to_here;
  std::vector<Row> to_peer;
  std::uint64_t repaired = 0;

  auto flush_here = [&] {
    if (to_here.empty()) return;
    // Counts the whole batch when the call succeeds, including rows that apply_batch_local skipped
    // as stale. A failed batch is dropped uncounted and the merge goes on.
    if (node.apply_batch_local(table, to_here)) repaired += to_here.size();
    to_here.clear();
  };
  auto flush_peer = [&] {
    if (to_peer.empty()) return;
    if (node.send_batch(peer_addr, table, to_peer)) repaired += to_peer.size();
    to_peer.clear();
  };
  // Neither side is given a dropped table's rows, whoever still holds them.
  const Hlc incarnation = node.table_incarnation(table);
  auto keep_here = [&](Row r) {
    if (r.hlc < incarnation) return;
    // Holding a row does not make a member its replica, so the key's replica set is asked before
    // anything is queued.
    if (contains_id(replicas_of(r), node.id())) to_here.push_back(std::move(r));
  };
  auto keep_peer = [&](Row r) {
    if (r.hlc < incarnation) return;
    if (contains_id(replicas_of(r), peer_id)) to_peer.push_back(std::move(r));
  };

  for (;;) {
    if (node.is_stopping()) return std::unexpected(repair_stopped());
    if (local.wants_page()) {
      std::vector<erepair::VersionedRow> page;
      {
        // The guard ends with this inner block, so the local lock is not held during the pause
        // below or the call to the peer.
        auto guard = node.db().try_read();
        if (!guard) return std::unexpected(EngineError::cluster("local lock poisoned"));
        auto read =
            erepair::local_scan_versioned_page(***guard, table, local.after, kRepairPageRows);
        if (!read) return std::unexpected(std::move(read.error()));
        page = std::move(*read);
      }
      std::vector<Row> rows;
      rows.reserve(page.size());
      for (auto& r : page) rows.push_back(row_of(std::move(r)));
      local.fill(std::move(rows));
      repair_sleep(std::chrono::milliseconds(25));
    }
    if (remote.wants_page()) {
      node.counters.repair_pages_asked.fetch_add(1);
      auto answer = repair_call_busy_retry(
          node, peer_addr,
          Request{Request::ScanPage{std::string(table), remote.after,
                                    static_cast<std::uint32_t>(kRepairPageRows)}});
      // Tested before the general check, which would otherwise report a peer lacking this request
      // as PeerFailed.
      if (answer && err_contains(*answer, kUnknownRequestOp))
        return Outcome{Outcome::Unsupported{}};
      const auto* scan = answer ? std::get_if<Response::Scan>(&answer->kind) : nullptr;
      // Checked against the old cursor before fill moves it. A failed call, an answer of another
      // kind and a page out of order all end the merge here.
      if (scan == nullptr || !page_in_order(scan->rows, remote.after)) {
        return Outcome{Outcome::PeerFailed{}};
      }
      std::vector<Row> rows;
      rows.reserve(scan->rows.size());
      for (auto r : scan->rows) rows.push_back(row_of(std::move(r)));
      remote.fill(std::move(rows));
    }

    // A cursor whose queue is still empty after its turn to read is done.
    if (local.queue.empty() && remote.queue.empty()) break;
    // Each unfinished side was refilled above, so an empty queue means that side has no more keys
    // and the smaller front key is missing from the other side. With local a, c and remote b, c, a
    // goes to the peer, b comes here, and the two versions of c are compared.
    if (remote.queue.empty() ||
        (!local.queue.empty() && local.queue.front().key < remote.queue.front().key)) {
      Row r = std::move(local.queue.front());
      local.queue.pop_front();
      keep_peer(std::move(r));
    } else if (local.queue.empty() || remote.queue.front().key < local.queue.front().key) {
      Row r = std::move(remote.queue.front());
      remote.queue.pop_front();
      keep_here(std::move(r));
    } else {
      Row mine = std::move(local.queue.front());
      local.queue.pop_front();
      if (remote.queue.empty()) base::stop_thread("popped an empty repair cursor");
      Row theirs = std::move(remote.queue.front());
      remote.queue.pop_front();
      // Asked in both directions because identical versions win in neither, and then nothing is
      // moved.
      if (version_wins(theirs.hlc, theirs.put, theirs.row, mine.hlc, mine.put, mine.row)) {
        keep_here(std::move(theirs));
      } else if (version_wins(mine.hlc, mine.put, mine.row, theirs.hlc, theirs.put, theirs.row)) {
        keep_peer(std::move(mine));
      }
    }
    // A step queues at most one row, so neither buffer grows beyond kRepairPageRows.
    if (to_here.size() >= kRepairPageRows) flush_here();
    if (to_peer.size() >= kRepairPageRows) flush_peer();
  }
  // Sends the remainders that never filled a batch.
  flush_here();
  flush_peer();
  return Outcome{Outcome::Done{repaired, false}};
}

}  // namespace kvoril_cluster::repair
