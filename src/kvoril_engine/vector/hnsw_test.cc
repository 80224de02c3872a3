#include "kvoril_engine/vector/hnsw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>

#include "kvoril_engine/vector/vector_test_util.h"

namespace kvoril_engine::vector {
namespace {

KeyBytes key_of(std::uint32_t i) {
  return {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
          static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
}

using testing::random_vectors;

// Keys (as ids) of the k live vectors nearest to q by the exact formula.
std::vector<std::uint32_t> brute_force(Metric metric, const std::vector<std::vector<float>>& data,
                                       const std::vector<bool>& live, const std::vector<float>& q,
                                       std::size_t k) {
  std::vector<std::pair<float, std::uint32_t>> all;
  for (std::uint32_t i = 0; i < data.size(); ++i) {
    if (live[i]) all.emplace_back(exact_distance(metric, data[i], q), i);
  }
  std::ranges::sort(all);
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

std::uint32_t id_of(std::span<const std::uint8_t> k) {
  return (std::uint32_t{k[0]} << 24) | (std::uint32_t{k[1]} << 16) | (std::uint32_t{k[2]} << 8) |
         k[3];
}

double recall_at(const Hnsw& g, const std::vector<std::vector<float>>& data,
                 const std::vector<bool>& live, const std::vector<std::vector<float>>& queries,
                 std::size_t k) {
  std::size_t hits = 0, total = 0;
  for (const auto& q : queries) {
    auto truth = brute_force(g.metric(), data, live, q, k);
    auto got = g.gather(q, k);
    EXPECT_TRUE(got.has_value());
    std::set<std::uint32_t> found;
    for (const auto& [d, id] : *got) {
      EXPECT_FALSE(g.node(id).deleted);
      found.insert(id_of(g.node(id).key));
    }
    for (auto t : truth) hits += found.count(t);
    total += truth.size();
  }
  return total == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(total);
}

// Every graph invariant that inserts and removes must keep.
void check_invariants(const Hnsw& g) {
  std::size_t live = 0;
  for (std::uint32_t id = 0; id < g.node_count(); ++id) {
    const Node& n = g.node(id);
    for (std::size_t l = 0; l < n.neighbours.size(); ++l) {
      ASSERT_LE(n.neighbours[l].size(), l == 0 ? g.m0() : g.m());
      for (std::uint32_t x : n.neighbours[l]) {
        ASSERT_LT(x, g.node_count());
        ASSERT_GE(g.node(x).level(), l);
      }
    }
    if (!n.deleted) {
      ++live;
      ASSERT_EQ(g.find(n.key), id);
    }
  }
  ASSERT_EQ(live, g.live());
}

TEST(MetricTest, ParsesNamesInAnyCase) {
  struct Case {
    std::string_view name;
    std::optional<Metric> want;
  };
  for (const auto& c : std::vector<Case>{{"COSINE", Metric::Cosine},
                                         {"Cos", Metric::Cosine},
                                         {"l2", Metric::L2},
                                         {"Euclidean", Metric::L2},
                                         {"Dot", Metric::InnerProduct},
                                         {"IP", Metric::InnerProduct},
                                         {"inner", Metric::InnerProduct},
                                         {"", std::nullopt},
                                         {"cosin", std::nullopt},
                                         {"l1", std::nullopt}}) {
    EXPECT_EQ(Metric::parse(c.name), c.want) << c.name;
  }
}

TEST(HnswTest, ConstructorsSetParameters) {
  catalog::VectorIndexDef def{.metric = "manhattan", .dim = 8};
  Hnsw g = exec::new_hnsw(def);
  EXPECT_EQ(g.metric(), Metric::Cosine);
  EXPECT_EQ(g.m(), 16u);
  EXPECT_EQ(g.m0(), 32u);
  EXPECT_EQ(g.ef_construction(), 200u);
  EXPECT_EQ(g.ef_search(), 64u);
  EXPECT_DOUBLE_EQ(g.level_mult(), 0.36067376022224085);
  EXPECT_EQ(g.rng(), Hnsw::kSeed);
  def.ef_search = 0;
  EXPECT_EQ(exec::new_hnsw(def).ef_search(), 1u);

  Hnsw p = Hnsw::with_params(Metric::L2, 4, 1, 0, 0, true);
  EXPECT_EQ(p.m(), 2u);
  EXPECT_EQ(p.m0(), 4u);
  EXPECT_EQ(p.ef_construction(), 1u);  // raised to m before m is raised to 2
  EXPECT_EQ(p.ef_search(), 1u);
  EXPECT_DOUBLE_EQ(p.level_mult(), 1.0 / std::log(2.0));
  EXPECT_TRUE(p.quantized());
}

TEST(HnswTest, LevelsFollowTheFixedSeed) {
  Hnsw g = exec::new_hnsw({.metric = "l2", .dim = 1});
  for (std::uint32_t i = 0; i < 5; ++i) g.insert(key_of(i), {float(i)});
  std::vector<std::size_t> levels;
  for (std::uint32_t i = 0; i < g.node_count(); ++i) levels.push_back(g.level(i));
  EXPECT_EQ(levels, (std::vector<std::size_t>{0, 0, 1, 0, 0}));
  EXPECT_EQ(Hnsw::level_of(0.0, 0.36067376022224085), 255u);
  EXPECT_EQ(Hnsw::level_of(std::nan(""), 1.0), 0u);
}

TEST(HnswTest, DistancesFollowTheFormulas) {
  using exec::vector_exact_distance;
  std::vector<float> a{0, 0}, b{3, 4}, c{1, 2};
  EXPECT_EQ(vector_exact_distance("l2", a, b), 25.0f);
  EXPECT_EQ(vector_exact_distance("ip", c, b), -11.0f);
  EXPECT_EQ(
      vector_exact_distance("l2", std::vector<float>{1, 2, 3}, std::vector<float>{1, 2, 3, 4}),
      std::nullopt);
  EXPECT_EQ(vector_exact_distance("l1", a, b), std::nullopt);
  EXPECT_EQ(vector_exact_distance("cosine", std::vector<float>{}, std::vector<float>{}), 1.0f);
  EXPECT_FLOAT_EQ(
      *vector_exact_distance("cosine", std::vector<float>{2, 0}, std::vector<float>{0, 5}), 1.0f);
  // A zero vector has no direction: the floor on the norm keeps the result finite.
  EXPECT_EQ(vector_exact_distance("cosine", a, b), 1.0f);

  Stored f = std::vector<float>{1, 0};
  Stored q = Quantized{{127, 0}, 1.0f / 127, 1.0f};
  EXPECT_EQ(stored_distance(Metric::L2, f, q), std::numeric_limits<float>::infinity());
  EXPECT_EQ(stored_distance(Metric::Cosine, f, f), 0.0f);
  EXPECT_FLOAT_EQ(stored_distance(Metric::L2, q, q), 0.0f);
  EXPECT_FLOAT_EQ(stored_distance(Metric::InnerProduct, q, q), -1.0f);
}

TEST(HnswTest, DistanceOrderIsTotal) {
  float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(dist_less(-0.0f, 0.0f));
  EXPECT_TRUE(dist_less(1.0f, nan));
  EXPECT_TRUE(dist_less(-nan, -1.0f));
  EXPECT_TRUE(dist_less(-2.0f, -1.0f));
  EXPECT_FALSE(dist_less(nan, std::numeric_limits<float>::infinity()));
}

TEST(HnswTest, PreparesVectors) {
  Hnsw cos = exec::new_hnsw({.metric = "cosine", .dim = 2});
  EXPECT_EQ(std::get<std::vector<float>>(cos.prepared({3, 4})), (std::vector<float>{0.6f, 0.8f}));
  EXPECT_EQ(std::get<std::vector<float>>(cos.prepared({0, 0})), (std::vector<float>{0, 0}));
  EXPECT_EQ(stored_distance(Metric::Cosine, cos.prepared({0, 0}), cos.prepared({3, 4})), 1.0f);

  Hnsw q = exec::new_hnsw({.metric = "l2", .dim = 3, .quantized = true});
  EXPECT_EQ(std::get<Quantized>(q.prepared({0, 0, 0})), (Quantized{{0, 0, 0}, 1.0f, 0.0f}));
  auto codes = std::get<Quantized>(q.prepared({-2.0f, 1.0f, 0.5f}));
  EXPECT_EQ(codes.codes, (std::vector<std::int8_t>{-127, 64, 32}));  // 63.5 rounds away from 0
  EXPECT_EQ(codes.scale, 2.0f / 127.0f);
  EXPECT_EQ(codes.norm2, codes.scale * codes.scale * float(127 * 127 + 64 * 64 + 32 * 32));
  auto with_nan = std::get<Quantized>(q.prepared({std::nanf(""), 1.0f, -1.0f}));
  EXPECT_EQ(with_nan.codes, (std::vector<std::int8_t>{0, 127, -127}));
}

TEST(HnswTest, InsertAndRemoveKeepKeysAndDirtyInStep) {
  Hnsw g = exec::new_hnsw({.metric = "l2", .dim = 2});
  g.insert(key_of(1), {1, 2, 3});
  EXPECT_TRUE(g.node_count() == 0);
  EXPECT_FALSE(g.dirty());
  g.remove(key_of(1));
  EXPECT_FALSE(g.dirty());

  g.insert(key_of(1), {0, 0});
  EXPECT_EQ(g.entry(), 0u);
  EXPECT_TRUE(g.node(0).neighbours[0].empty());
  g.insert(key_of(2), {1, 0});
  g.insert(key_of(1), {0, 1});  // a second insert tombstones the first node
  ASSERT_EQ(g.node_count(), 3u);
  EXPECT_TRUE(g.node(0).deleted);
  EXPECT_FALSE(g.node(0).neighbours[0].empty());  // still linked
  EXPECT_EQ(g.find(key_of(1)), 2u);
  EXPECT_EQ(g.live(), 2u);

  g.set_dirty(false);
  g.insert(key_of(3), {1, 2, 3});
  EXPECT_FALSE(g.dirty());
  EXPECT_EQ(g.node_count(), 3u);
  g.remove(key_of(2));
  EXPECT_TRUE(g.dirty());
  EXPECT_EQ(g.find(key_of(2)), std::nullopt);
  auto got = g.gather(std::vector<float>{1, 0}, 3);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);  // only key 1's second node is live
  EXPECT_EQ(got->front().second, 2u);
}

TEST(HnswTest, GreedyLayerSearchStopsAtTheFirstFartherCandidate) {
  // A chain 0-1-2-3 on a line with a dip: with ef 1 the walk from 0 toward 3 passes 1 but
  // cannot cross 2, which is farther from the query than 1.
  Hnsw g = Hnsw::with_params(Metric::L2, 1, 2, 2, 1, false);
  for (std::uint32_t i = 0; i < 4; ++i) g.insert(key_of(i), {float(i)});
  auto from0 = g.search_layer(std::vector<float>{3.0f}, 0, 1, 0);
  ASSERT_EQ(from0.size(), 1u);
  EXPECT_EQ(from0[0].second, 3u);
  auto wide = g.search_layer(std::vector<float>{0.0f}, 3, 4, 0);
  ASSERT_EQ(wide.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(wide[i].second, i);
}

TEST(HnswTest, SelectDiverseFillsUpWithDiscardedCandidates) {
  Hnsw g = Hnsw::with_params(Metric::L2, 1, 2, 2, 1, false);
  for (std::uint32_t i = 0; i < 4; ++i) g.insert(key_of(i), {float(i) + 1});  // 1,2,3,4
  // From a point at 0: 0 (at 1) is chosen; 1 (at 2) is nearer to 0 than to the point, and so
  // is 2; they come back in discard order only to fill the limit.
  std::vector<Scored> cands{{1, 0}, {4, 1}, {9, 2}, {16, 3}};
  EXPECT_EQ(g.select_diverse(cands, 1), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(g.select_diverse(cands, 3), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(g.select_diverse(cands, 9), (std::vector<std::uint32_t>{0, 1, 2, 3}));
}

class HnswRecallTest : public ::testing::TestWithParam<std::pair<const char*, bool>> {};

TEST_P(HnswRecallTest, MatchesBruteForceThroughRemovalsReinsertsAndRebuild) {
  const auto [metric, quantized] = GetParam();
  constexpr std::size_t kCount = 2000, kDim = 16, kK = 10;
  auto data = random_vectors(kCount, kDim, 7);
  auto queries = random_vectors(50, kDim, 8);
  Hnsw g = Hnsw::with_params(*Metric::parse(metric), kDim, 8, 100, 64, quantized);
  std::vector<bool> live(kCount, true);
  for (std::uint32_t i = 0; i < kCount; ++i) g.insert(key_of(i), data[i]);
  check_invariants(g);
  // Layer searches report exactly the distance of the plain formula, whatever kernel runs them.
  for (const auto& q : queries) {
    const Stored pq = g.prepared(q);
    for (const auto& [d, id] : g.search_layer(pq, *g.entry(), 32, 0)) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(d),
                std::bit_cast<std::uint32_t>(stored_distance(g.metric(), pq, g.node(id).stored)));
    }
  }
  const double floor = quantized ? 0.85 : 0.95;
  EXPECT_GE(recall_at(g, data, live, queries, kK), floor);

  // Remove every third key, then give a tenth of the rest new vectors.
  for (std::uint32_t i = 0; i < kCount; i += 3) {
    g.remove(key_of(i));
    live[i] = false;
  }
  auto fresh = random_vectors(kCount, kDim, 9);
  for (std::uint32_t i = 1; i < kCount; i += 10) {
    if (!live[i]) continue;
    data[i] = fresh[i];
    g.insert(key_of(i), data[i]);
  }
  check_invariants(g);
  EXPECT_GE(recall_at(g, data, live, queries, kK), floor);

  Hnsw c = g.compacted();
  check_invariants(c);
  EXPECT_EQ(c.node_count(), g.live());
  EXPECT_EQ(c.tombstones(), 0u);
  EXPECT_TRUE(c.dirty());
  EXPECT_GE(recall_at(c, data, live, queries, kK), floor);
}

INSTANTIATE_TEST_SUITE_P(Metrics, HnswRecallTest,
                         ::testing::Values(std::pair{"l2", false}, std::pair{"cosine", false},
                                           std::pair{"ip", false}, std::pair{"l2", true}));

TEST(HnswTest, GatherWidensUntilEnoughPassTheFilter) {
  constexpr std::size_t kCount = 1000;
  auto data = random_vectors(kCount, 8, 11);
  Hnsw g = Hnsw::with_params(Metric::L2, 8, 8, 64, 16, false);
  for (std::uint32_t i = 0; i < kCount; ++i) g.insert(key_of(i), data[i]);
  // One key in fifty passes: far more than ef are tested before five pass.
  auto got =
      g.gather(data[0], 5, [](std::span<const std::uint8_t> k) -> std::expected<bool, EngineError> {
        return id_of(k) % 50 == 0;
      });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 5u);
  for (const auto& [d, id] : *got) EXPECT_EQ(id_of(g.node(id).key) % 50, 0u);
  EXPECT_TRUE(std::ranges::is_sorted(*got, dist_less, &Scored::first));

  auto failed =
      g.gather(data[0], 5, [](std::span<const std::uint8_t>) -> std::expected<bool, EngineError> {
        return std::unexpected(EngineError::io(std::make_error_code(std::errc::io_error)));
      });
  EXPECT_FALSE(failed.has_value());
  EXPECT_TRUE(g.gather(std::vector<float>(7), 5)->empty());
  EXPECT_TRUE(g.gather(data[0], 0)->empty());
}

}  // namespace
}  // namespace kvoril_engine::vector

namespace kvoril_engine::vector {
namespace {

// The layer search computes distances many rows at a time (8 or 16, padded); each must equal
// stored_distance's single-accumulator sum bit for bit, at every length and batch size.
TEST(HnswTest, BatchedDistancesEqualTheScalarFormulaBitForBit) {
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    for (std::uint64_t dim : {1u, 3u, 7u, 8u, 9u, 16u, 17u, 31u, 33u, 128u, 130u}) {
      Hnsw g = Hnsw::with_params(metric, dim, 16, 40, 40, false);
      const auto data = random_vectors(60, dim, static_cast<std::uint32_t>(dim) * 3 + 1);
      for (std::uint32_t i = 0; i < data.size(); ++i) g.insert(key_of(i), data[i]);
      const Stored q = g.prepared(random_vectors(1, dim, 99)[0]);
      // ef above the node count: every reachable node comes back with its distance.
      const auto found = g.search_layer(q, *g.entry(), 100, 0);
      ASSERT_EQ(found.size(), data.size()) << dim;
      for (const auto& [d, id] : found) {
        const Dist want = stored_distance(metric, q, g.stored(id));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(d), std::bit_cast<std::uint32_t>(want))
            << "metric " << int(metric.kind()) << " dim " << dim << " node " << id;
      }
    }
  }
}

// The exact pass over a filter's candidates takes their distances from the graph in batches; each
// must be the exact distance of the row bit for bit, for any count of ids. Graphs whose own
// distance is not the exact one, and queries of another length, are refused.
TEST(HnswTest, ExactDistancesFromTheGraphEqualTheExactFormula) {
  for (Metric metric : {Metric::L2, Metric::InnerProduct}) {
    for (std::uint64_t dim : {1u, 9u, 128u, 130u}) {
      Hnsw g = Hnsw::with_params(metric, dim, 16, 40, 40, false);
      const auto data = random_vectors(70, dim, static_cast<std::uint32_t>(dim) + 5);
      for (std::uint32_t i = 0; i < data.size(); ++i) g.insert(key_of(i), data[i]);
      const auto query = random_vectors(1, dim, 7)[0];
      for (std::size_t count : {1u, 7u, 8u, 9u, 16u, 17u, 70u}) {
        std::vector<std::uint32_t> ids;
        for (std::size_t i = 0; i < count; ++i)
          ids.push_back(static_cast<std::uint32_t>((i * 37) % 70));
        std::vector<float> got(count);
        ASSERT_TRUE(g.exact_distances(query, ids, got.data()));
        for (std::size_t i = 0; i < count; ++i) {
          const Dist want = exact_distance(metric, query, data[ids[i]]);
          ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want))
              << "metric " << int(metric.kind()) << " dim " << dim << " count " << count;
        }
      }
    }
  }
  const auto data = random_vectors(3, 4, 1);
  float out = 42.0f;
  const std::uint32_t id = 0;
  for (auto [metric, quantized] : {std::pair{Metric::Cosine, false}, std::pair{Metric::L2, true}}) {
    Hnsw g = Hnsw::with_params(metric, 4, 16, 40, 40, quantized);
    for (std::uint32_t i = 0; i < data.size(); ++i) g.insert(key_of(i), data[i]);
    EXPECT_FALSE(g.exact_distances(data[1], {&id, 1}, &out));
  }
  Hnsw g = Hnsw::with_params(Metric::L2, 4, 16, 40, 40, false);
  g.insert(key_of(0), data[0]);
  EXPECT_FALSE(g.exact_distances(std::vector<float>(3, 1.0f), {&id, 1}, &out));
  EXPECT_EQ(out, 42.0f);
}

// Comparisons told by the bounded quick sums must build the very graph the in-order sums build:
// random data, small integers whose many exact ties sit right on the limits compared, and
// tenths.
TEST(HnswTest, BoundedComparisonsBuildTheExactGraph) {
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> small(0, 3);
  std::vector<std::vector<float>> ties(1500, std::vector<float>(9));
  for (auto& v : ties) {
    for (float& x : v) x = static_cast<float>(small(gen));
  }
  // Tenths: the same real distances again, but each order of summing rounds them differently,
  // so the quick sums and the in-order ones disagree right where they are compared.
  std::vector<std::vector<float>> tenths(1500, std::vector<float>(19));
  for (auto& v : tenths) {
    for (float& x : v) x = 0.1f * static_cast<float>(small(gen) + 1);
  }
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    for (const auto& data : {random_vectors(1500, 37, 11), ties, tenths}) {
      auto build = [&](bool exact_only) {
        set_exact_distances_only(exact_only);
        Hnsw g = Hnsw::with_params(metric, data[0].size(), 6, 30, 30, false);
        for (std::uint32_t i = 0; i < data.size(); ++i) g.insert(key_of(i), data[i]);
        set_exact_distances_only(false);
        return g;
      };
      const Hnsw exact = build(true), quick = build(false);
      ASSERT_EQ(exact.entry(), quick.entry());
      for (std::uint32_t id = 0; id < exact.node_count(); ++id) {
        for (std::size_t l = 0; l <= exact.level(id); ++l) {
          const auto a = exact.links(id, l), b = quick.links(id, l);
          ASSERT_TRUE(std::ranges::equal(a, b))
              << "metric " << int(metric.kind()) << " node " << id << " layer " << l;
        }
      }
    }
  }
}

// Searches take the quick sum for the distance where no order of adding can round: whole
// numbers whose sum stays under 2^24. Just past that bound, and for fractions, the orders part
// ways, and each distance must still be the in-order one bit for bit, from the same graph and
// with the same answers as the in-order sums everywhere give.
TEST(HnswTest, QuickSumsStandForInOrderOnesOnlyWhereNoOrderRounds) {
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> small(0, 120), bit(0, 1);
  auto make = [&](auto&& first, auto&& rest) {
    std::vector<std::vector<float>> rows(400, std::vector<float>(128));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i][0] = first(i);
      for (std::size_t j = 1; j < rows[i].size(); ++j) rows[i][j] = rest();
    }
    return rows;
  };
  auto any = [&] { return static_cast<float>(small(gen)); };
  auto ones = [&] { return static_cast<float>(bit(gen)); };
  // From 4096² = 2^24 up a one added in order is lost to rounding, while the lanes of a quick
  // sum gather the ones first and keep them; the first element spreads the distances so that
  // the nearer rows still enter the results once they are full.
  const auto whole = make([](std::size_t) { return 7.0f; }, any);
  const auto past = make([](std::size_t i) { return 4096.0f + 2.0f * float(i % 50); }, ones);
  const auto below = make([](std::size_t i) { return 4095.0f - float(i % 50); }, ones);
  const auto tenths = make([](std::size_t) { return 0.1f; }, [&] { return 0.1f * any(); });
  const std::vector<float> zeros(128, 0.0f);
  for (const auto& [name, data] : {std::pair{"whole", &whole}, std::pair{"past 2^24", &past},
                                   std::pair{"below 2^24", &below}, std::pair{"tenths", &tenths}}) {
    auto answers = [&](bool exact_only) {
      set_exact_distances_only(exact_only);
      Hnsw g = Hnsw::with_params(Metric::L2, 128, 8, 40, 4, false);
      for (std::uint32_t i = 0; i < data->size(); ++i) g.insert(key_of(i), (*data)[i]);
      std::vector<std::vector<std::pair<float, std::uint32_t>>> out;
      for (const auto& q : {zeros, tenths[5], (*data)[3], (*data)[200]}) {
        auto found = g.gather(q, 4);
        EXPECT_TRUE(found.has_value());
        auto& got = out.emplace_back();
        for (const auto& [d, id] : *found) {
          const std::uint32_t row = id_of(g.node(id).key);
          EXPECT_EQ(std::bit_cast<std::uint32_t>(d),
                    std::bit_cast<std::uint32_t>(exact_distance(Metric::L2, q, (*data)[row])))
              << name << " row " << row;
          got.emplace_back(d, row);
        }
      }
      set_exact_distances_only(false);
      return out;
    };
    EXPECT_EQ(answers(false), answers(true));
  }
}

// The insert as plainly written: node vectors by value, one distance at a time, heaps of
// (distance, id) and a visited set; nothing batched, bounded or carried between prunes.
class PlainGraph {
 public:
  PlainGraph(Metric metric, std::size_t m, std::size_t ef) : metric_(metric), m_(m), ef_(ef) {}

  void insert(Stored v, std::size_t level) {
    const auto id = static_cast<std::uint32_t>(vecs_.size());
    vecs_.push_back(std::move(v));
    lists_.emplace_back(level + 1);
    if (!entry_) {
      entry_ = id;
      return;
    }
    std::uint32_t ep = *entry_;
    const std::size_t top = lists_[ep].size() - 1;
    for (std::size_t l = top; l > level; --l) {
      auto found = search(vecs_[id], ep, 8, l);
      if (!found.empty()) ep = found.front().second;
    }
    for (std::size_t l = std::min(level, top) + 1; l-- > 0;) {
      const auto found = search(vecs_[id], ep, ef_, l);
      const std::size_t limit = l == 0 ? 2 * m_ : m_;
      const auto chosen = select(found, limit);
      if (!found.empty()) ep = found.front().second;
      for (std::uint32_t n : chosen) {
        lists_[id][l].push_back(n);
        auto& list = lists_[n][l];
        list.push_back(id);
        if (list.size() <= limit) continue;
        std::vector<Scored> pairs;
        for (std::uint32_t x : list) pairs.emplace_back(dist(vecs_[n], x), x);
        std::ranges::stable_sort(pairs, dist_less, &Scored::first);
        auto dup = std::ranges::unique(pairs, {}, &Scored::second);
        pairs.erase(dup.begin(), dup.end());
        list = select(pairs, limit);
      }
    }
    if (level > top) entry_ = id;
  }

  const std::vector<std::uint32_t>& links(std::uint32_t id, std::size_t l) const {
    return lists_[id][l];
  }
  std::optional<std::uint32_t> entry() const { return entry_; }
  // Searches whose results held two equal distances.
  std::size_t ties() const { return ties_; }

 private:
  Dist dist(const Stored& q, std::uint32_t id) const {
    return stored_distance(metric_, q, vecs_[id]);
  }
  static bool before(const Scored& a, const Scored& b) {
    const auto ka = dist_order_key(a.first), kb = dist_order_key(b.first);
    return ka != kb ? ka < kb : a.second < b.second;
  }

  std::vector<Scored> search(const Stored& q, std::uint32_t entry, std::size_t ef,
                             std::size_t layer) const {
    auto farther = [](const Scored& a, const Scored& b) { return before(b, a); };
    std::priority_queue<Scored, std::vector<Scored>, decltype(farther)> candidates(farther);
    std::priority_queue<Scored, std::vector<Scored>, decltype(&before)> results(&before);
    std::set<std::uint32_t> visited{entry};
    candidates.emplace(dist(q, entry), entry);
    results.emplace(dist(q, entry), entry);
    while (!candidates.empty()) {
      const Scored c = candidates.top();
      candidates.pop();
      if (results.size() >= ef && dist_less(results.top().first, c.first)) break;
      if (layer >= lists_[c.second].size()) continue;
      for (std::uint32_t n : lists_[c.second][layer]) {
        if (!visited.insert(n).second) continue;
        const Dist d = dist(q, n);
        if (results.size() >= ef && !dist_less(d, results.top().first)) continue;
        candidates.emplace(d, n);
        results.emplace(d, n);
        if (results.size() > ef) results.pop();
      }
    }
    std::vector<Scored> out;
    for (; !results.empty(); results.pop()) out.push_back(results.top());
    std::ranges::reverse(out);
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i - 1].first == out[i].first) ++ties_;
    }
    return out;
  }

  std::vector<std::uint32_t> select(const std::vector<Scored>& candidates, std::size_t m) const {
    std::vector<std::uint32_t> chosen, discarded;
    for (const auto& [d, c] : candidates) {
      if (chosen.size() >= m) break;
      const bool diverse = std::ranges::none_of(
          chosen, [&](std::uint32_t s) { return dist_less(dist(vecs_[c], s), d); });
      (diverse ? chosen : discarded).push_back(c);
    }
    for (std::uint32_t c : discarded) {
      if (chosen.size() >= m) break;
      chosen.push_back(c);
    }
    return chosen;
  }

  Metric metric_;
  std::size_t m_, ef_;
  std::vector<Stored> vecs_;
  std::vector<std::vector<std::vector<std::uint32_t>>> lists_;
  std::optional<std::uint32_t> entry_;
  mutable std::size_t ties_ = 0;
};

// The graph's insert, with its batched sums, bounded comparisons, dropped neighbours and reused
// prune decisions, must link exactly as the plain one does. Random floats: no two distances tie,
// so the plain search's order of equal distances cannot differ.
TEST(HnswTest, InsertLinksAsThePlainAlgorithm) {
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    for (std::size_t dim : {16u, 37u}) {
      const auto data = random_vectors(1200, dim, static_cast<std::uint32_t>(dim) + 8);
      Hnsw g = Hnsw::with_params(metric, dim, 5, 24, 24, false);
      PlainGraph plain(metric, 5, 24);
      for (std::uint32_t i = 0; i < data.size(); ++i) {
        g.insert(key_of(i), data[i]);
        plain.insert(g.prepared(data[i]), g.level(i));
      }
      // Equal distances may leave a search in either order, so the data must have none there.
      ASSERT_EQ(plain.ties(), 0u) << "metric " << int(metric.kind()) << " dim " << dim;
      ASSERT_EQ(g.entry(), plain.entry());
      for (std::uint32_t id = 0; id < g.node_count(); ++id) {
        for (std::size_t l = 0; l <= g.level(id); ++l) {
          ASSERT_TRUE(std::ranges::equal(g.links(id, l), plain.links(id, l)))
              << "metric " << int(metric.kind()) << " dim " << dim << " node " << id << " layer "
              << l;
        }
      }
    }
  }
}

// The key map against a model through inserts, replacements and removals of keys that share
// their hash slots, so runs grow, wrap and close up after removals.
TEST(HnswTest, KeyMapAgreesWithAModel) {
  Hnsw g = Hnsw::with_params(Metric::L2, 1, 4, 8, 8, false);
  std::map<KeyBytes, bool> model;
  std::mt19937 gen(5);
  for (int step = 0; step < 6000; ++step) {
    const KeyBytes k{std::uint8_t(gen() % 40), std::uint8_t(gen() % 25)};
    if (gen() % 3 == 0) {
      g.remove(k);
      model.erase(k);
    } else {
      g.insert(k, {float(step)});
      model[k] = true;
    }
    if (step % 500 == 0 || step == 5999) {
      ASSERT_EQ(g.live(), model.size());
      for (int a = 0; a < 40; ++a) {
        for (int b = 0; b < 25; ++b) {
          const KeyBytes probe{std::uint8_t(a), std::uint8_t(b)};
          const auto id = g.find(probe);
          ASSERT_EQ(id.has_value(), model.contains(probe)) << step;
          if (id) {
            EXPECT_TRUE(std::ranges::equal(g.key(*id), probe));
            EXPECT_FALSE(g.deleted(*id));
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::vector
