/*
 * Checks which members of a five-node cluster a key or table is placed on, as seen from member
 * m(1). The fixture writes table records straight into the catalog, builds a node over that
 * database, and the tests compare the node's answers with literal lists or with its plain ring
 * lookup, replicas_for_rf. A lookup goes from the table's record to a placement, then to the part
 * of the key that places, then to an ordered replica list, so most expectations check order as
 * well as membership. Some tests change shared node state (topology, resync flag, database lock),
 * which is why each gets a fresh node.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_types/key.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::node {
namespace {

namespace fs = std::filesystem;
using kvoril_types::value::Value;

// The span views the caller's characters without copying them, so the string must outlive it; the
// loops below keep each key in a named local for that reason.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Numbering starts at 1 and the format matches m(i), so members(5) holds exactly m(1) to m(5). Id
// and address are the same string.
MemberList members(int n) {
  MemberList out;
  for (int i = 1; i <= n; ++i) {
    const std::string id = "127.1.1." + std::to_string(i) + ":7001";
    out.emplace_back(id, id);
  }
  return out;
}

// A node of five members with replication factor 3 and a planted catalog:
//   ring3      TableRing(3)           pinned      Pinned(m3, m1) (this node m1 listed second)
//   dist       distribute_by (a, b)   others      Pinned(m2, m3)
//   moving     DefaultRing now, Pinned(m4) before; all5: TableRing(5)
//   idx        global index g on dist
class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::open_with_options(dir_.path, {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto& c = (*db)->catalog_mut();
    // The subscript creates the record on first use, so a table named here with no further setting
    // gets the default placement.
    auto table = [&](const std::string& name) -> kvoril_engine::catalog::TableDef& {
      auto& d = c.tables[name];
      d.primary_key = {"a", "b", "c"};
      return d;
    };
    table("ring3").replication = 3;
    table("all5").replication = 5;
    table("pinned").pinned_nodes = {m(3), m(1)};
    table("others").pinned_nodes = {m(2), m(3)};
    table("everywhere").pinned_nodes = {m(1), m(2), m(3), m(4), m(5)};
    table("dist").distribute_by = {"a", "b"};
    // No earlier replication factor, only an earlier pinned list, so the previous placement must
    // read back as Pinned(m4).
    table("moving").prev_placement = kvoril_engine::catalog::PrevPlacement{std::nullopt, {m(4)}};
    table(
        "shop\x1f"
        "t");
    c.indexes["g"] = kvoril_engine::catalog::IndexDef{"dist", {"x"}, false, true, false};
    c.tables["__gidx__g"].primary_key = {"k"};
    NodeConfig config = testing::config_for(m(1), members(5));
    config.replication_factor = 3;
    config.vnodes_per_node = 64;
    // The catalog has to be planted before this call, since the database is moved into the node.
    auto node = Node::create(std::move(*db), std::move(config));
    ASSERT_TRUE(node) << node.error();
    node_ = *node;
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp failed, and node_ is still null then.
    if (node_) node_->shutdown();
  }

  static std::string m(int i) { return "127.1.1." + std::to_string(i) + ":7001"; }

  // The encoded primary key of the array (a, b, c).
  static std::vector<std::uint8_t> pk(std::int64_t a, std::int64_t b, std::int64_t c) {
    return Value::from_array({Value::from_int(a), Value::from_int(b), Value::from_int(c)})
        .encode_key();
  }

  // Declared before node_, so it is destroyed after the fixture's reference to the node is
  // released.
  testing::TempDir dir_;
  std::shared_ptr<Node> node_;
};

TEST_F(Placement, CatalogRecordsMapToPlacements) {
  using P = TablePlacement;
  EXPECT_EQ(node_->table_placement_full("ring3"), (FullPlacement{{P::TableRing{3}}, {}, 0}));
  EXPECT_EQ(node_->table_placement_full("pinned"),
            (FullPlacement{{P::Pinned{{m(3), m(1)}}}, {}, 0}));
  EXPECT_EQ(node_->table_placement_full("dist"), (FullPlacement{{P::DefaultRing{}}, {}, 2}));
  EXPECT_EQ(node_->table_placement_full("moving"),
            (FullPlacement{{P::DefaultRing{}}, P{P::Pinned{{m(4)}}}, 0}));
  EXPECT_EQ(node_->table_placement_full("unknown"), FullPlacement{});
  EXPECT_EQ(node_->distribute_cols("dist"), 2u);
  EXPECT_EQ(node_->distribute_cols("unknown"), 0u);
}

TEST_F(Placement, RingReplicasAtAFactor) {
  const auto key = bytes("some key");
  EXPECT_EQ(node_->replicas_for_rf(key, 3), node_->topo().read()->ring.replicas_for(key, 3));
  // A factor above the member count is capped: 9 asked of five members gives 5.
  EXPECT_EQ(node_->replicas_for_rf(key, 9).size(), 5u);
  EXPECT_TRUE(node_->replicas_for_rf(key, 0).empty());
  EXPECT_EQ(node_->placed_replicas({TablePlacement::DefaultRing{}}, key).size(), 3u);
  EXPECT_EQ(node_->placed_replicas({TablePlacement::TableRing{2}}, key),
            node_->replicas_for_rf(key, 2));
}

TEST_F(Placement, PreviousRingAddsItsOwnReplicasAfterTheCurrentOnes) {
  // The previous membership had a sixth member: each key gets the current replicas first, then
  // whatever only the old ring named, each member once.
  MemberList before = members(6);
  {
    // The block releases the write guard before the loop takes the read side of the same topology.
    auto topo = node_->topo().write();
    *topo = Topology::build(members(5), before, m(1), 64, 2);
  }
  Topology old_only = Topology::build(before, {}, m(1), 64, 1);
  // Guards against an empty proof: if the old ring never named another member, each comparison
  // would hold without testing the addition.
  bool saw_extra = false;
  for (int i = 0; i < 200; ++i) {
    const std::string k = "key" + std::to_string(i);
    const auto got = node_->replicas_for_rf(bytes(k), 2);
    const auto now = node_->topo().read()->ring.replicas_for(bytes(k), 2);
    const auto old = old_only.ring.replicas_for(bytes(k), 2);
    ASSERT_TRUE(std::equal(now.begin(), now.end(), got.begin()));
    std::vector<NodeId> want = now;
    for (const auto& id : old) {
      if (std::find(want.begin(), want.end(), id) == want.end()) want.push_back(id);
    }
    ASSERT_EQ(got, want);
    saw_extra = saw_extra || got.size() > now.size();
  }
  EXPECT_TRUE(saw_extra);
}

TEST_F(Placement, PinnedListPutsThisNodeFirst) {
  const auto key = bytes("k");
  EXPECT_EQ(node_->effective_replicas("pinned", key), (std::vector<NodeId>{m(1), m(3)}));
  EXPECT_EQ(node_->effective_replicas("others", key), (std::vector<NodeId>{m(2), m(3)}));
  // Only the first m(1) moves to the front; the others keep their order and the second m(1) stays,
  // so duplicates are not removed.
  EXPECT_EQ(node_->placed_replicas({TablePlacement::Pinned{{m(2), m(1), m(4), m(1)}}}, key),
            (std::vector<NodeId>{m(1), m(2), m(4), m(1)}));
}

TEST_F(Placement, GlobalIndexKeysPlaceOnTheirIndexedValue) {
  struct Case {
    std::vector<std::uint8_t> key;
    std::size_t placed;
  };
  // The first two bytes are a big-endian length: 00 03 places on 2 + 3 = 5 bytes and ignores the
  // trailing x. A key too short to hold the length places whole, as does 00 09 with two bytes
  // left, since 2 + 9 exceeds 4.
  const std::vector<Case> cases = {
      {{0x00, 0x03, 'a', 'b', 'c', 'x'}, 5}, {{0x00, 0x03, 'a', 'b', 'c'}, 5}, {{0x07}, 1}, {{}, 0},
      {{0x00, 0x09, 'a', 'b'}, 4},  // the length runs past the end: the whole key
  };
  for (const auto& c : cases) {
    const std::span<const std::uint8_t> whole(c.key);
    const auto want = node_->replicas_for_rf(whole.first(c.placed), 3);
    EXPECT_EQ(node_->effective_replicas("__gidx__g", whole), want) << c.key.size();
    // No record is planted under this name, so the prefix rule must follow from the table name,
    // even behind a leading "shop\x1f".
    EXPECT_EQ(node_->effective_replicas("shop\x1f__gidx__g2", whole), want);
  }
}

TEST_F(Placement, DistributeByPlacesOnTheLeadingColumns) {
  for (int a = 0; a < 20; ++a) {
    const auto first = node_->effective_replicas("dist", pk(a, a * 7, 0));
    for (int c = 1; c < 5; ++c) {
      ASSERT_EQ(node_->effective_replicas("dist", pk(a, a * 7, c)), first);
    }
    const auto key = pk(a, a * 7, 0);
    // Two columns, as in the table's distribute_by, so the encoded prefix must be the very bytes
    // that the node places on.
    auto prefix = kvoril_types::value::encoded_array_prefix(key, 2);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(first, node_->replicas_for_rf(*prefix, 3));
  }
  // Without distribute_by the whole key places, so rows sharing (a, b) spread out.
  std::set<std::vector<NodeId>> spread;
  for (int c = 0; c < 20; ++c) spread.insert(node_->effective_replicas("ring3", pk(1, 1, c)));
  EXPECT_GT(spread.size(), 1u);
  // A key that is not an array places whole.
  EXPECT_EQ(node_->effective_replicas("dist", bytes("plain")),
            node_->replicas_for_rf(bytes("plain"), 3));
}

TEST_F(Placement, PlacementTransitionUnitesBothAnswers) {
  const auto key = bytes("k1");
  std::vector<NodeId> want = node_->replicas_for_rf(key, 3);
  // m(4) may already be among the three ring replicas; the union then stays at three.
  if (std::find(want.begin(), want.end(), m(4)) == want.end()) want.push_back(m(4));
  EXPECT_EQ(node_->effective_replicas("moving", key), want);
}

TEST_F(Placement, FullTableAndFullCopy) {
  struct Case {
    std::string table;
    bool holds;
    bool full_copy;
  };
  // "everywhere" is pinned to all five members, so this node holds it, yet it is no full copy;
  // all5, a ring whose factor equals the member count, is both.
  const std::vector<Case> cases = {
      {"ring3", false, false},  {"all5", true, true},        {"pinned", true, false},
      {"others", false, false}, {"everywhere", true, false}, {"dist", false, false},
      {"moving", false, false}, {"unknown", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_->holds_full_table(c.table), c.holds) << c.table;
    EXPECT_EQ(node_->table_is_full_copy(c.table), c.full_copy) << c.table;
  }
  // Resyncing means local data may be incomplete, so holding turns false even for tables that were
  // true above, while the full-copy answer does not change.
  node_->resyncing.store(true);
  EXPECT_FALSE(node_->holds_full_table("pinned"));
  EXPECT_FALSE(node_->holds_full_table("all5"));
  EXPECT_TRUE(node_->table_is_full_copy("all5"));
}

TEST_F(Placement, PoisonedLocalLockFallsBackToTheDefaultRing) {
  testing::poison(node_->db());
  ASSERT_TRUE(node_->db().is_poisoned());
  // With the catalog unreadable the pinned list is lost, and keys go to the default ring at factor
  // 3.
  EXPECT_EQ(node_->table_placement_full("pinned"), FullPlacement{});
  EXPECT_EQ(node_->distribute_cols("dist"), 0u);
  EXPECT_EQ(node_->effective_replicas("pinned", bytes("k")), node_->replicas_for_rf(bytes("k"), 3));
  EXPECT_EQ(node_->data_dir(), std::nullopt);
  EXPECT_FALSE(node_->db_stats(false));
}

TEST(TsPlacementKey, SkipsTheFieldLabelAndKeepsOrder) {
  using L = std::vector<std::pair<std::string, std::string>>;
  // The explicit length 7 (4 + 1 + 1 + 1) keeps both NUL bytes; a plain literal would end at the
  // first.
  EXPECT_EQ(ts_placement_key(L{{"__field__", "v"}, {"host", "a"}}), std::string("host\0a\0", 7));
  EXPECT_EQ(ts_placement_key(L{}), "");
  // Labels are not sorted, so the same pairs in another order give another key.
  EXPECT_NE(ts_placement_key(L{{"a", "1"}, {"b", "2"}}),
            ts_placement_key(L{{"b", "2"}, {"a", "1"}}));
}

}  // namespace
}  // namespace kvoril_cluster::node
