// Replica selection on the consistent-hash ring: Ring::replicas_for (3 replicas) for 3 to 10
// members of 256 vnodes each, beside a baseline that walks a sorted vector of (token, owner)
// from std::lower_bound, the same walk without the ordered map. Goal: under 1 us per call.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_cluster/ring/ring.h"

namespace {

using kvoril_cluster::ring::NodeId;
using kvoril_cluster::ring::Ring;
using kvoril_cluster::ring::ring_hash;
using Clock = std::chrono::steady_clock;

// Builds a fresh ring for each member count, checks that ring and baseline name the same replicas
// in the same order for every key, then times both over those keys and prints one row. SortedRing
// copies the ring's nodes and tokens once, so it must be built after the last add_node. The exit
// code is 0 when every ring time is below the limit, 2 when one is not, and 1 at the first
// disagreement, which ends the run.
constexpr std::uint32_t kVnodes = 256;
constexpr std::size_t kReplicas = 3;
constexpr std::size_t kKeys = 4096;
constexpr std::size_t kRounds = 200;

struct SortedRing {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tokens;
  std::vector<NodeId> ids;

  explicit SortedRing(const Ring& ring) {
    for (const auto& id : ring.nodes()) ids.push_back(id);
    // Nothing is sorted here: the binary search in replicas_for relies on ring.tokens() yielding
    // ascending tokens. Owners become indexes into ids, so the walk compares integers rather than
    // node names.
    for (const auto& [token, owner] : ring.tokens()) {
      auto at = std::find(ids.begin(), ids.end(), owner) - ids.begin();
      tokens.emplace_back(token, static_cast<std::uint32_t>(at));
    }
  }
  std::vector<NodeId> replicas_for(std::string_view key, std::size_t n) const {
    const std::size_t want = std::min(n, ids.size());
    std::vector<NodeId> out;
    out.reserve(want);
    const std::uint64_t p = ring_hash(key);
    // Owner 0 is the lowest possible second half, so a token exactly equal to the key's hash is
    // still found and its owner comes first.
    auto start = std::lower_bound(tokens.begin(), tokens.end(), std::pair{p, std::uint32_t{0}});
    std::uint32_t seen[64];
    std::size_t count = 0;
    for (std::size_t i = 0; i < tokens.size() && out.size() < want; ++i) {
      auto it = start + static_cast<std::ptrdiff_t>(i);
      if (it >= tokens.end()) it -= static_cast<std::ptrdiff_t>(tokens.size());
      // A member owns many tokens, so repeats are skipped: owners 2, 2, 0, 2, 1 give replicas 2,
      // 0, 1.
      if (std::find(seen, seen + count, it->second) == seen + count) {
        seen[count++] = it->second;
        out.push_back(ids[it->second]);
      }
    }
    return out;
  }
};

template <class F>
double ns_per_call(const std::vector<std::string>& keys, F&& f) {
  // The sum is read after the loop, which keeps the calls from being optimized away.
  std::size_t sink = 0;
  const auto t0 = Clock::now();
  for (std::size_t r = 0; r < kRounds; ++r) {
    for (const auto& k : keys) sink += f(k).size();
  }
  const auto ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  if (sink == 0) std::printf("(no replicas)\n");
  // With 4096 keys and 200 rounds the divisor is 819,200 calls, so 409.6 ms in total is 500 ns per
  // call. The keys must not be empty.
  return ns / static_cast<double>(kRounds * keys.size());
}

}  // namespace

int main() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kKeys; ++i) keys.push_back("user:" + std::to_string(i * 7919));
  std::printf("replicas_for, %zu replicas, %u vnodes per member, %zu keys x %zu rounds\n",
              kReplicas, kVnodes, kKeys, kRounds);
  std::printf("%-8s %14s %18s %8s %10s\n", "members", "Ring ns/call", "sorted-vec ns/call", "ratio",
              "< 1 us");
  bool all_under = true;
  for (int members = 3; members <= 10; ++members) {
    Ring ring(kVnodes);
    for (int m = 1; m <= members; ++m) ring.add_node("10.0.0." + std::to_string(m) + ":7100");
    SortedRing baseline(ring);
    // Both must answer alike before either is timed.
    for (const auto& k : keys) {
      if (ring.replicas_for(k, kReplicas) != baseline.replicas_for(k, kReplicas)) {
        std::printf("mismatch on %s\n", k.c_str());
        return 1;
      }
    }
    const double ring_ns =
        ns_per_call(keys, [&](const std::string& k) { return ring.replicas_for(k, kReplicas); });
    const double base_ns = ns_per_call(
        keys, [&](const std::string& k) { return baseline.replicas_for(k, kReplicas); });
    // Only the ring's own time decides the verdict; the baseline just feeds the ratio, where 2.00
    // means the ring took twice as long.
    const bool under = ring_ns < 1000.0;
    all_under = all_under && under;
    std::printf("%-8d %14.1f %18.1f %8.2f %10s\n", members, ring_ns, base_ns, ring_ns / base_ns,
                under ? "yes" : "NO");
  }
  return all_under ? 0 : 2;
}
