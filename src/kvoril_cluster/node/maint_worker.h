#pragma once
// The cluster member's maintenance worker: one thread per node that drains, pass after pass, the
// backfills, digest builds, key re-wraps, archive upkeep, flushes and compactions the engine
// leaves queued. It takes the write side of the local lock for one bounded page at a time and
// builds sorted tables with no lock held. Also the node's shutdown preparation.
//
// The environments below let tests drive one pass, or one shutdown, at a time: every field left
// empty is the real one (server log, real sleeps, the steady clock, the engine's operations).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_cluster/node/node.h"

namespace kvoril_cluster::node::maint_worker {

using Log = std::function<void(const std::string&)>;

inline constexpr auto kPassSleep = std::chrono::milliseconds(100);
inline constexpr auto kPagePause = std::chrono::milliseconds(2);
inline constexpr auto kPlacementEvery = std::chrono::seconds(30);
inline constexpr std::size_t kBackfillPage = 2048;
inline constexpr std::size_t kSearchCatchupPage = 1024;
inline constexpr std::uint64_t kRewrapBudget = 128;
inline constexpr std::uint64_t kDigestPage = 2048;
inline constexpr auto kDigestCooldown = std::chrono::seconds(600);
inline constexpr std::uint64_t kDigestMissedLocks = 10;
inline constexpr std::uint64_t kDigestMaxPages = 100000;
inline constexpr std::uint64_t kDigestProgressEvery = 64;

struct PassEnv {
  Log log;
  std::function<void(std::chrono::milliseconds)> pause;
  std::function<Node::Instant()> now;
  // The digest build's bounded write try (Node::local_write_bounded).
  std::function<std::optional<Node::WriteGuard>()> write_bounded;
  // One page of a digest build: true once the digest is complete.
  std::function<Node::EResult<bool>(Database&, std::string_view table, std::uint64_t page_size)>
      digest_page;
  // The global-index backfill's replicated batches (Node::replicate_batch).
  std::function<Node::EResult<void>(std::string_view table, const std::vector<Node::BatchRow>& rows,
                                    std::uint8_t consistency)>
      replicate_batch;
};

// What a pass did with the local lock, for tests.
struct PassCounts {
  std::uint64_t write_holds = 0;
  std::uint64_t read_holds = 0;
  std::uint64_t placement_ticks = 0;
};

enum class PassEnd : std::uint8_t { Done, Stopped };

// One pass without its opening sleep; Stopped when the local lock is poisoned (after one line
// naming it) or the node is stopping.
PassEnd run_pass(Node& node, const PassEnv& env, PassCounts* counts = nullptr);
// The thread body: sleeps, passes, ends with the node.
void run_worker(std::weak_ptr<Node> weak);
// Installs the worker as the node's maintenance thread.
void install();

struct ShutdownEnv {
  Log log;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Waits for the deferred-maintenance backlog, at most the limit; false when it stays.
  std::function<bool(std::chrono::milliseconds)> drain;
};

inline constexpr auto kShutdownDrain = std::chrono::seconds(20);
inline constexpr auto kShutdownRetry = std::chrono::milliseconds(250);
inline constexpr int kShutdownTries = 40;  // 10 s of 250 ms tries

// False when the local lock stayed busy for 10 s (nothing was saved); a poisoned lock saves
// nothing and answers true, as there is nothing a later flush could do either.
bool prepare_shutdown(Node& node, const ShutdownEnv& env);

}  // namespace kvoril_cluster::node::maint_worker
