/*
 * Checks token placement, replica order and primary ranges of the ring, and the topology built on
 * top of it. Hash values are pinned to constants first; collisions and wrap-around are then
 * forced, mostly with token functions that put members at chosen positions. Random rings are
 * compared with a linear walk that avoids the ordered-map search, and the ranges of all members
 * together are checked to tile the circle.
 */
#include "kvoril_cluster/ring/ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kvoril_cluster/ring/topology.h"
#include "kvoril_storage/digest.h"

namespace kvoril_cluster::ring {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

std::string key_of(std::uint64_t i) { return "k" + std::to_string(i); }

TEST(RingHash, MatchesTheWorkedExample) {
  const std::string abc = "abc";
  EXPECT_EQ(kvoril_storage::engine::fnv1a64({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            0xe71fa2190541574bULL);
  EXPECT_EQ(ring_hash("abc"), 0x0dd490490804b508ULL);
  EXPECT_EQ(vnode_token("abc", 0), 0xd6b6592999968a14ULL);
  EXPECT_EQ(vnode_token("abc", 1), 0x4f36fe0736a6c5ccULL);
  Ring r(2);
  r.add_node("abc");
  ASSERT_EQ(r.tokens().size(), 2u);
  // The map orders tokens by value, not by vnode number, so vnode 1 comes first here.
  EXPECT_EQ(r.tokens().begin()->first, 0x4f36fe0736a6c5ccULL);
  EXPECT_EQ(r.tokens().rbegin()->first, 0xd6b6592999968a14ULL);
}

TEST(Ring, EmptyRingAndZeroCountAnswerNothing) {
  Ring empty(4);
  EXPECT_TRUE(empty.replicas_for("x", 3).empty());
  EXPECT_TRUE(empty.primary_arcs("a").empty());
  Ring one(4);
  one.add_node("a");
  EXPECT_TRUE(one.replicas_for("x", 0).empty());
  // Five replicas are asked for, but the count is capped at the one member, and its further tokens
  // do not repeat it.
  EXPECT_EQ(one.replicas_for("x", 5), std::vector<NodeId>{"a"});
  using Arcs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(one.primary_arcs("a"), (Arcs{{0, kTop}}));
  EXPECT_TRUE(one.primary_arcs("b").empty());
}

TEST(Ring, AddingAMemberTwiceChangesNothing) {
  Ring r(8);
  r.add_node("a");
  r.add_node("b");
  // auto makes a copy here; a reference would follow the ring and the comparison could not fail.
  auto tokens = r.tokens();
  r.add_node("a");
  EXPECT_EQ(r.tokens(), tokens);
  EXPECT_EQ(r.nodes().size(), 2u);
}

// Tokens at fixed places: member "a" at 100, "b" at 200, "c" at 100 (colliding with a).
std::uint64_t fixed_token(std::string_view id, std::uint32_t vnode) {
  // b answers 200 for either vnode, so two vnodes would still leave it one token; the tests that
  // add b build one vnode.
  if (id == "a") return vnode == 0 ? 100 : 300;
  if (id == "b") return 200;
  return 100;
}

TEST(Ring, CollidingTokenGoesToTheLaterMember) {
  Ring r(2, &fixed_token);
  r.add_node("a");
  r.add_node("c");
  ASSERT_EQ(r.tokens().at(100), "c");
  EXPECT_EQ(r.tokens().at(300), "a");  // a keeps its other token
  // In the other order both of c's vnodes land on 100, and a then takes that token over.
  Ring reversed(2, &fixed_token);
  reversed.add_node("c");
  reversed.add_node("a");
  EXPECT_EQ(reversed.tokens().at(100), "a");
}

TEST(Ring, MemberWithoutTokensShortensTheAnswer) {
  // c's only token is taken over by a, added after it.
  Ring r(1, &fixed_token);
  r.add_node("c");
  r.add_node("a");
  // c stays a member although it owns no token, so the count wanted is min(2, 2) = 2 and the walk
  // still ends with one owner.
  EXPECT_EQ(r.nodes().size(), 2u);
  EXPECT_EQ(r.replicas_for("x", 2), std::vector<NodeId>{"a"});
  EXPECT_TRUE(r.primary_arcs("c").empty());
  using Arcs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Two members rule out the whole-circle shortcut. With a single token prev starts at 100 as
  // well, so the wrapping branch yields 101 to the top and 0 to 100.
  EXPECT_EQ(r.primary_arcs("a"), (Arcs{{0, 100}, {101, kTop}}));
}

TEST(Ring, KeyAboveEveryTokenWrapsToTheSmallest) {
  Ring r(1);
  r.add_node("a");
  r.add_node("b");
  const auto& tokens = r.tokens();
  const std::uint64_t largest = tokens.rbegin()->first;
  const NodeId& smallest_owner = tokens.begin()->second;
  int checked = 0;
  for (std::uint64_t i = 0; i < 100000 && checked < 5; ++i) {
    // Only positions strictly above the largest token wrap; a key exactly on it belongs to that
    // token.
    if (ring_hash(key_of(i)) <= largest) continue;
    ++checked;
    EXPECT_EQ(r.replicas_for(key_of(i), 1), std::vector<NodeId>{smallest_owner});
  }
  // Fails the test when no key landed above the largest token, since the loop would then have
  // compared nothing.
  ASSERT_GT(checked, 0);
}

TEST(Ring, KeyOnATokenIsOwnedByThatToken) {
  // "abc" with vnode 0 hashes to the token; find a member whose token is a key's position by
  // using a token function equal to the key hash.
  Ring r(1, [](std::string_view id, std::uint32_t) {
    // b sits one position above a, so a search that skipped an equal token would put b first.
    return id == "a" ? ring_hash("here") : ring_hash("here") + 1;
  });
  r.add_node("b");
  r.add_node("a");
  EXPECT_EQ(r.replicas_for("here", 2), (std::vector<NodeId>{"a", "b"}));
}

// The replicas found by walking every token from the key's position, without the map's search.
std::vector<NodeId> brute_force(const Ring& r, const std::string& key, std::size_t n) {
  std::vector<std::pair<std::uint64_t, NodeId>> all(r.tokens().begin(), r.tokens().end());
  const std::uint64_t p = ring_hash(key);
  std::size_t start = 0;
  while (start < all.size() && all[start].first < p) ++start;
  std::vector<NodeId> out;
  const std::size_t want = std::min(n, r.nodes().size());
  for (std::size_t i = 0; i < all.size() && out.size() < want; ++i) {
    // start equals all.size() when p lies above the last token; the modulo then begins at index 0.
    const NodeId& owner = all[(start + i) % all.size()].second;
    if (std::find(out.begin(), out.end(), owner) == out.end()) out.push_back(owner);
  }
  return out;
}

TEST(Ring, RandomMemberSetsAgreeWithABruteForceWalkAndTileTheCircle) {
  // The fixed seed repeats the same rings and keys on each run.
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 40; ++round) {
    const std::size_t members = 1 + rng() % 10;
    const std::uint32_t vnodes = 1 + static_cast<std::uint32_t>(rng() % 64);
    Ring r(vnodes);
    std::vector<NodeId> ids;
    for (std::size_t m = 0; m < members; ++m) {
      // The index suffix keeps ids distinct even when the random number repeats, so the ring has
      // exactly the drawn number of members.
      ids.push_back("n" + std::to_string(rng() % 1000) + ":" + std::to_string(m));
      r.add_node(ids.back());
    }
    for (int k = 0; k < 200; ++k) {
      const std::string key = key_of(rng());
      // n runs from 0 to 4, which covers asking for nothing and, on small rings, for more than
      // there are members.
      const std::size_t n = rng() % 5;
      ASSERT_EQ(r.replicas_for(key, n), brute_force(r, key, n)) << key << " n=" << n;
    }
    // Primary arcs of all members: sorted together they start at 0, follow each other without a
    // gap or an overlap, and end at 2^64 - 1; a position inside an arc has that member first.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> arcs;
    for (const auto& id : ids) {
      for (const auto& arc : r.primary_arcs(id)) {
        arcs.push_back(arc);
        // Halving the difference avoids the overflow that first + second could cause near the top.
        const std::uint64_t mid = arc.first + (arc.second - arc.first) / 2;
        ASSERT_LE(arc.first, arc.second);
        // The first token at or after mid belongs to id.
        auto it = r.tokens().lower_bound(mid);
        if (it == r.tokens().end()) it = r.tokens().begin();
        if (r.nodes().size() > 1) {
          ASSERT_EQ(it->second, id);
        }
      }
    }
    std::sort(arcs.begin(), arcs.end());
    ASSERT_FALSE(arcs.empty());
    EXPECT_EQ(arcs.front().first, 0u);
    EXPECT_EQ(arcs.back().second, kTop);
    for (std::size_t i = 1; i < arcs.size(); ++i) {
      ASSERT_EQ(arcs[i].first, arcs[i - 1].second + 1) << "round " << round;
    }
  }
}

TEST(Ring, FiveMembersPrimaryArcsCoverTheCircleOnce) {
  Ring r(256);
  for (int i = 1; i <= 5; ++i) r.add_node("127.0.0." + std::to_string(10 + i) + ":7001");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> arcs;
  for (const auto& id : r.nodes()) {
    auto mine = r.primary_arcs(id);
    arcs.insert(arcs.end(), mine.begin(), mine.end());
  }
  std::sort(arcs.begin(), arcs.end());
  EXPECT_EQ(arcs.size(), r.tokens().size() + 1);  // the wrapping arc is split in two
  // The full circle is 2^64 positions, one more than the largest 64-bit value, hence the wider
  // sum. The + 1 counts both inclusive ends of an arc.
  unsigned __int128 covered = 0;
  for (std::size_t i = 0; i < arcs.size(); ++i) {
    covered += static_cast<unsigned __int128>(arcs[i].second - arcs[i].first) + 1;
    if (i > 0) {
      ASSERT_EQ(arcs[i].first, arcs[i - 1].second + 1);
    }
  }
  EXPECT_EQ(covered, static_cast<unsigned __int128>(1) << 64);
}

TEST(Ring, SmallestTokenOwnerGetsTheWrappingArc) {
  Ring r(1, &fixed_token);
  r.add_node("a");  // 100
  r.add_node("b");  // 200
  using Arcs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(r.primary_arcs("a"), (Arcs{{0, 100}, {201, kTop}}));
  EXPECT_EQ(r.primary_arcs("b"), (Arcs{{101, 200}}));
  // With b at kTop nothing lies above the last token, so a's wrapping arc has only its lower part.
  Ring top(1, [](std::string_view id, std::uint32_t) { return id == "a" ? 5 : kTop; });
  top.add_node("a");
  top.add_node("b");
  EXPECT_EQ(top.primary_arcs("a"), (Arcs{{0, 5}}));
}

TEST(Topology, BuildsPeersRingsAndEpoch) {
  const MemberList members = {{"a", "a:1"}, {"b", "b:1"}, {"b", "b:2"}, {"c", "c:1"}};
  auto t = Topology::build(members, {}, "a", 0, 7);
  EXPECT_EQ(t.ring.vnodes(), 1u);
  // b is listed twice: the ring ignores the repeat, addrs keeps the later address, and members
  // holds the list as given.
  EXPECT_EQ(t.ring.nodes().size(), 3u);
  EXPECT_FALSE(t.previous_ring);
  EXPECT_EQ(t.addrs, (std::map<NodeId, std::string>{{"b", "b:2"}, {"c", "c:1"}}));
  EXPECT_EQ(t.members, members);
  EXPECT_EQ(t.epoch, 7u);

  auto alone = Topology::build({{"a", "a:1"}}, {{"a", "a:1"}}, "a", 16, 0);
  // This node is left out of addrs both as a current and as a previous member, so a lone node has
  // no peers.
  EXPECT_TRUE(alone.addrs.empty());
  ASSERT_TRUE(alone.previous_ring);
  EXPECT_EQ(alone.previous_ring->tokens().size(), 16u);
  EXPECT_EQ(alone.ring.nodes(), (std::set<NodeId>{"a"}));
}

}  // namespace
}  // namespace kvoril_cluster::ring
