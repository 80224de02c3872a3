#pragma once
// The transaction-log sweep: every 5 s each member reads its own copies of the partition
// manifests and finishes the entries that their coordinator left unapplied for at least 5 s,
// applying the writes with the entry's stamp and marking the entry applied. Every replica of a
// manifest row takes part, so an entry is finished while any of them is up.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kvoril_cluster::node {
class Node;
}

namespace kvoril_cluster::txn {

inline constexpr std::chrono::milliseconds kSweepInterval{5000};
// Younger entries belong to their coordinator.
inline constexpr std::uint64_t kSweepMinAgeMs = 5000;
inline constexpr std::uint64_t kSweepPageRows = 256;
// An entry still unapplied after this long is reported, once per this interval.
inline constexpr std::uint64_t kUnappliedReportMs = 3'600'000;
// A manifest row holding an unapplied entry is rewritten unchanged once it is this old, so the
// log table's time-to-live never drops a committed write set.
inline constexpr std::uint64_t kManifestRefreshMs = 24ull * 3'600'000;

// What the sweep thread remembers between passes: when each unapplied entry was last reported.
struct SweepMemo {
  std::map<std::string, std::uint64_t> reported_at_ms;  // nonce -> the pass's "now"
};

// One pass; the number of entries finished. Never fails.
std::uint64_t txn_sweep_once(node::Node& node, SweepMemo* memo = nullptr);

// The sweep thread's body: a pass every kSweepInterval until the node stops.
void run_txn_sweep(const std::shared_ptr<node::Node>& node);

}  // namespace kvoril_cluster::txn
