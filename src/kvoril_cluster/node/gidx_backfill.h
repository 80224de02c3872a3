#pragma once
// The maintenance worker's global-index backfill. A global index keeps its entries in a side
// table placed and replicated like any table, so the entries of rows that already exist cannot
// come from one member's storage: the worker pages through the base table on every member,
// derives each row's entries once, from the scan of the member the placement puts first for
// that row, writes them as replicated QUORUM batches stamped with the row version's own stamp,
// and then marks the index ready here and on every peer. The rows of a member whose share cannot
// be read are taken from their next replica that can; when some row may have no such replica the
// index stays building, since a ready index is read as holding every row's entries.
//
// The environment lets tests see the log, the sleeps and the batches: every field left empty is
// the real one (server log, sleeps cut short by shutdown, Node::replicate_batch).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/node/node.h"

namespace kvoril_cluster::node::gidx_backfill {

inline constexpr std::uint32_t kPageRows = 2000;
inline constexpr auto kPagePause = std::chrono::milliseconds(2);
// A batch is sent at most this many times before the index is abandoned.
inline constexpr std::uint32_t kBatchSends = 11;
inline constexpr auto kRetryStep = std::chrono::milliseconds(500);
inline constexpr auto kRetryCap = std::chrono::milliseconds(2000);

using Replicate = std::function<Node::EResult<void>(
    std::string_view table, const std::vector<Node::BatchRow>& rows, std::uint8_t consistency)>;

struct Env {
  std::function<void(const std::string&)> log;
  // The pause between pages and the sleep before a batch is sent again.
  std::function<void(std::chrono::milliseconds)> pause;
  Replicate replicate;
};

enum class Outcome : std::uint8_t {
  Dropped,   // not a building global index (any more), or the local lock is poisoned
  Complete,  // marked ready here and sent to every peer
  Aborted,   // a batch failed every send, the local scan found the lock poisoned, or some
             // member's rows could be read from none of their replicas
  Stopped,   // the node began to stop; the index stays building
};

// The sleep before the next send of a batch that failed `failures` times (from 1).
std::chrono::milliseconds retry_delay(std::uint32_t failures);

// Backfills one global index across the cluster.
Outcome backfill_index(Node& node, const Env& env, const std::string& name);

// Takes the node's whole queue and backfills each name in order; false when the node began to
// stop, which leaves the names not yet done to the next start. A poisoned queue lock skips the
// step.
bool run_queued(Node& node, const Env& env);

// Queues every global index the catalog lists as still building: a backfill a crash cut short
// is driven again at open, without waiting for an anti-entropy pass that may be switched off.
void queue_building(Node& node);

// Test programs only: called before every page after the first of each target, with the index
// name, so a test can hold a backfill half done. Set before the node starts.
void set_page_hook(std::function<void(std::string_view index)> hook);

}  // namespace kvoril_cluster::node::gidx_backfill
