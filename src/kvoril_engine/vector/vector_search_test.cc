// NEAREST through SQL and the searches behind it: refusals, filters, quantized rescoring, the
// inference bridges and recall against brute force.

#include "kvoril_engine/vector/vector_search.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/vector_ddl.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_engine/vector/vector_test_util.h"

namespace kvoril_engine::vector {
namespace {

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::one;
using exec::testing::pk_key;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;
using kvoril_types::value::Value;

void run_script(ScriptDriver& d, std::string_view script) {
  for (const auto& fault : d.run(script)) ADD_FAILURE() << fault;
}

std::string float_text(float x) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, end);
}

std::string array_text(const std::vector<float>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + float_text(v[i]);
  return s + "]";
}

using testing::random_vectors;

void insert_rows(ScriptDriver& d, const std::vector<std::vector<float>>& data) {
  for (std::size_t start = 0; start < data.size(); start += 500) {
    std::string sql = "INSERT INTO t (id, emb) VALUES ";
    for (std::size_t i = start; i < std::min(data.size(), start + 500); ++i) {
      sql += (i > start ? ", (" : "(") + std::to_string(i) + ", " + array_text(data[i]) + ")";
    }
    run_ok(d, sql + "\n");
  }
}

// The ids a "SELECT id …" answers, in order.
std::vector<std::int64_t> ids_of(ScriptDriver& d, const std::string& sql) {
  std::vector<std::int64_t> out;
  for (const auto& line : d.exec(sql)) {
    if (line.starts_with("[")) out.push_back(std::stoll(line.substr(1)));
    if (line.starts_with("error")) ADD_FAILURE() << sql << ": " << line;
  }
  return out;
}

class FixedEmbedder final : public embed::Embedder {
 public:
  std::string debug_string() const override { return "FixedEmbedder"; }
  std::expected<std::vector<std::vector<float>>, EngineError> embed(
      const std::vector<std::string>& texts) const override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) out.push_back({static_cast<float>(t.size()), 0});
    return out;
  }
  std::size_t dim() const override { return 2; }
};

class ShortReranker final : public embed::Reranker {
 public:
  std::string debug_string() const override { return "ShortReranker"; }
  std::expected<std::vector<float>, EngineError> rerank(
      const std::string&, const std::string&, const std::vector<std::string>&) const override {
    return std::vector<float>{1, 2};
  }
};

TEST(VectorSearchTest, NearestAnswersThroughSql) {
  ScriptDriver d(fresh_dir("vector_search_sql"), EngineOptions{});
  run_script(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, emb) VALUES (1, [0, 0]), (2, [1, 0]), (3, [3, 0]), (4, [6, 0]), (5, 'x')
    CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2
    SELECT id, _distance FROM t NEAREST (emb, [1, 0.5], 3)
    -- columns: id, _distance
    -- [2,0.25]
    -- [1,1.25]
    -- [3,4.25]
    SELECT id FROM t NEAREST (emb, [0, 0], 2) WHERE id > 1
    -- columns: id
    -- [2]
    -- [3]
    SELECT id FROM t NEAREST (emb, [0, 0], 2) WHERE id > 9
    -- columns: id
    SELECT id FROM t NEAREST (emb, [0], 2)
    -- error: type error: query vector must have 2 numbers for vector index 'v', got 1
    SELECT id FROM t NEAREST (emb, 'words', 2)
    -- error: type error: NEAREST on 'emb' takes a query vector; a string query needs a managed EMBED index
    SELECT id FROM t NEAREST (emb, [1, NULL], 2)
    -- error: type error: query vector must be a numeric array
    SELECT id FROM t NEAREST (emb, 3, 2)
    -- error: type error: NEAREST query must be a numeric array, or a string for a managed EMBED index
    SELECT id FROM t NEAREST (e2, [0, 0], 2)
    -- error: unsupported: no vector index on t (e2)
    DELETE FROM t WHERE id = 1
    SELECT id FROM t NEAREST (emb, [0, 0], 1)
    -- columns: id
    -- [2]
    ALTER TABLE t RENAME COLUMN emb TO e2
    SELECT id FROM t NEAREST (e2, [6, 0], 1)
    -- columns: id
    -- [4]
  )");
}

TEST(VectorSearchTest, RowsGoneFromTheTableAreSkipped) {
  ScriptDriver d(fresh_dir("vector_search_stale"), EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, emb) VALUES (1, [0, 0]), (2, [1, 0])
CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2
)");
  // A key the graph holds without a row in the table, nearest of all.
  vector_state(*d.db())->vector_graphs.at("v").insert(pk_key({Value::from_int(1), Value::null()}),
                                                      {0, 0});
  auto rows = vector_search(*d.db(), "v", std::vector<float>{0, 0}, 2, nullptr);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().key, pk_key({Value::from_int(1)}));
  EXPECT_EQ(rows->back().key, pk_key({Value::from_int(2)}));
  EXPECT_TRUE(vector_search(*d.db(), "v", std::vector<float>{0, 0}, 0, nullptr)->empty());
  auto local = vector_search_local(*d.db(), "v", std::vector<float>{0, 0}, 2);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->size(), 2u);  // no rows are read, so the stale key counts
  EXPECT_EQ(vector_index_rescore(*d.db(), "v")->metric, "l2");
  EXPECT_EQ(vector_index_rescore(*d.db(), "nope"), std::nullopt);

  d.db()->defer_maintenance = true;
  run_ok(d, "CREATE VECTOR INDEX w ON t (e3) DIM 2\n");
  run_script(d, R"(
    SELECT id FROM t NEAREST (e3, [0, 0], 1)
    -- error: unsupported: vector index 'w' is rebuilding — retry shortly
  )");
}

TEST(VectorSearchTest, QuantizedSearchRescoresAgainstTheRows) {
  ScriptDriver d(fresh_dir("vector_search_quantized"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  auto data = random_vectors(300, 8, 21);
  data[7] = data[5];  // equal exact distances come back in key order
  insert_rows(d, data);
  run_ok(d, "CREATE VECTOR INDEX v ON t (emb) DIM 8 USING l2 QUANTIZED\n");
  for (std::uint32_t q = 0; q < 20; ++q) {
    const std::vector<float>& query = data[q == 0 ? 5 : q * 13 % 300];
    auto rows = vector_search(*d.db(), "v", query, 3, nullptr);
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 3u);
    std::vector<std::pair<float, std::size_t>> truth;
    for (std::size_t i = 0; i < data.size(); ++i) {
      truth.emplace_back(*exec::vector_exact_distance("l2", query, data[i]), i);
    }
    std::ranges::sort(truth);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*rows)[i].key, pk_key({Value::from_int(std::int64_t(truth[i].second))}));
      EXPECT_EQ((*rows)[i].score, truth[i].first);
    }
  }
}

TEST(VectorSearchTest, SelectiveFiltersStillFillK) {
  ScriptDriver d(fresh_dir("vector_search_filter"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  insert_rows(d, random_vectors(2000, 8, 5));
  run_ok(d, "CREATE VECTOR INDEX v ON t (emb) DIM 8 USING l2\n");
  // One row in fifty passes.
  std::string passing;
  for (int id = 0; id < 2000; id += 50) passing += (id ? ", " : "") + std::to_string(id);
  run_ok(d, "UPDATE t SET keep = true WHERE id IN (" + passing + ")\n");
  auto ids =
      ids_of(d, "SELECT id FROM t NEAREST (emb, [0, 0, 0, 0, 0, 0, 0, 0], 10) WHERE keep = true");
  ASSERT_EQ(ids.size(), 10u);
  for (auto id : ids) EXPECT_EQ(id % 50, 0);
}

// A filter whose key path names at most the cap of rows is answered by exact distances over
// them: the same nearest rows as brute force. Past the cap no row is read before the graph walks,
// and the walk reads no row outside the path, each row once. The rows a secondary index names,
// however few, are measured with the graph's vectors instead and read nearest first until k
// pass, only those decoded whole. Without such a path the graph answers, finishing exactly over
// the passing rows when few of them pass. An index never makes a search read more rows than it
// reads without the index.
TEST(VectorSearchTest, FilterPathsReadAtMostTheCapBeforeTheWalk) {
  constexpr std::int64_t kRows = 4000;
  const std::uint64_t cap = kExactCandidateCap;
  ASSERT_LT(cap + 1, static_cast<std::uint64_t>(kRows / 2));  // the probes below overflow
  ASSERT_GT(kNearestFirstKeys, 1640u);  // r < 40 names 1,600 rows and a few more
  ASSERT_LT(kNearestFirstKeys, 3600u);  // r < 90 names 3,600 rows and more
  ScriptDriver d(fresh_dir("vector_search_paths"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  const auto data = random_vectors(kRows, 8, 11);
  for (std::int64_t start = 0; start < kRows; start += 500) {
    std::string sql = "INSERT INTO t (id, r, cat, emb) VALUES ";
    for (std::int64_t i = start; i < start + 500; ++i) {
      sql += (i > start ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 100) + ", " +
             std::to_string(i % 10) + ", " + array_text(data[i]) + ")";
    }
    run_ok(d, sql + "\n");
  }
  run_ok(d, "CREATE VECTOR INDEX v ON t (emb) DIM 8 USING l2\n");
  const std::vector<float> q = {0.5f, -0.25f, 1, 0, 0.75f, -1, 0.125f, 0};
  // Brute force over the rows that pass.
  auto nearest = [&](const std::function<bool(std::int64_t)>& passes, std::size_t k) {
    std::vector<std::pair<float, std::int64_t>> all;
    for (std::int64_t i = 0; i < kRows; ++i) {
      if (passes(i)) all.emplace_back(*exec::vector_exact_distance("l2", q, data[i]), i);
    }
    std::ranges::sort(all);
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < std::min(k, all.size()); ++i) ids.push_back(all[i].second);
    return ids;
  };
  const std::string head = "SELECT id FROM t NEAREST (emb, " + array_text(q) + ", 10) WHERE ";
  auto path_row = [&](const std::string& where) {
    for (const auto& line : d.exec("EXPLAIN " + head + where)) {
      if (line.find("nearest_path") != std::string::npos) return line;
    }
    return std::string("no nearest_path row");
  };
  // What is read: nothing before the walk; every row the path names; nothing before the walk as
  // they are too many, the walk then reading fewer rows than the same filter without the path;
  // or the rows an index names nearest first, from k of them up to `named`.
  enum class Probe { kNone, kAll, kOverflow, kNearestFirst };
  struct Case {
    std::string where;
    bool indexed;
    std::function<bool(std::int64_t)> passes;
    NearestPath path;
    Probe probe;
    std::uint64_t named = 0;        // for kAll and kNearestFirst: rows read at most
    std::string without_path = "";  // for kOverflow: the same filter that no path serves
  };
  const Case cases[] = {
      // Only a scan answers these without the index.
      {"r = 7", false, [](std::int64_t i) { return i % 100 == 7; }, NearestPath::kExactPassing,
       Probe::kNone},
      {"r = 700", false, [](std::int64_t) { return false; }, NearestPath::kExactPassing,
       Probe::kNone},
      {"cat = 3", false, [](std::int64_t i) { return i % 10 == 3; }, NearestPath::kGraph,
       Probe::kNone},
      {"r < 40", false, [](std::int64_t i) { return i % 100 < 40; }, NearestPath::kGraph,
       Probe::kNone},
      {"r < 90", false, [](std::int64_t i) { return i % 100 < 90; }, NearestPath::kGraph,
       Probe::kNone},
      // Key paths.
      {"cat = 3 AND id > 2000", false, [](std::int64_t i) { return i % 10 == 3 && i > 2000; },
       NearestPath::kGraph, Probe::kOverflow, 0, "cat = 3 AND id + 0 > 2000"},
      {"id > 3500", false, [](std::int64_t i) { return i > 3500; }, NearestPath::kExactCandidates,
       Probe::kAll, 499},
      {"id = 1007", false, [](std::int64_t i) { return i == 1007; }, NearestPath::kExactCandidates,
       Probe::kAll, 1},
      {"id IN (5, 7, 9000)", false, [](std::int64_t i) { return i == 5 || i == 7; },
       NearestPath::kExactCandidates, Probe::kAll, 2},
      // With CREATE INDEX t_r ON t (r). The index names 40 rows of r = 7 and 400 of r < 10 (and
      // a few of r = 10 its range bound takes in); the filter drops any row that fails it.
      {"r = 7", true, [](std::int64_t i) { return i % 100 == 7; }, NearestPath::kExactNearestFirst,
       Probe::kNearestFirst, 10},
      {"r = 7 AND cat = 7", true, [](std::int64_t i) { return i % 100 == 7; },
       NearestPath::kExactNearestFirst, Probe::kNearestFirst, 10},
      {"r = 7 AND cat = 3", true, [](std::int64_t) { return false; },
       NearestPath::kExactNearestFirst, Probe::kNearestFirst, 40},
      {"r < 10", true, [](std::int64_t i) { return i % 100 < 10; }, NearestPath::kExactNearestFirst,
       Probe::kNearestFirst, 20},
      {"r < 90", true, [](std::int64_t i) { return i % 100 < 90; }, NearestPath::kGraph,
       Probe::kNone},
      {"cat = 3", true, [](std::int64_t i) { return i % 10 == 3; }, NearestPath::kGraph,
       Probe::kNone},
      {"cat = 3 AND id > 2000", true, [](std::int64_t i) { return i % 10 == 3 && i > 2000; },
       NearestPath::kGraph, Probe::kOverflow, 0, "cat = 3 AND id + 0 > 2000"},
      {"r < 40", true, [](std::int64_t i) { return i % 100 < 40; }, NearestPath::kExactNearestFirst,
       Probe::kNearestFirst, 20},
  };
  std::map<std::string, std::uint64_t> unindexed_reads;
  bool indexed = false;
  for (const Case& c : cases) {
    if (c.indexed && !indexed) {
      run_ok(d, "CREATE INDEX t_r ON t (r)\n");
      indexed = true;
    }
    const std::string label = c.where + (c.indexed ? " (indexed)" : "");
    const auto ids = ids_of(d, head + c.where);
    const NearestReads reads = last_nearest_reads();
    EXPECT_EQ(last_nearest_path(), c.path) << label;
    const auto want = nearest(c.passes, 10);
    if (c.path == NearestPath::kGraph) {
      // The walk is approximate: every row it answers passes, and it finds the nearest.
      ASSERT_EQ(ids.size(), want.size()) << label;
      std::size_t hits = 0;
      for (auto id : ids) {
        EXPECT_TRUE(c.passes(id)) << label << ": " << id;
        hits += std::ranges::count(want, id);
      }
      EXPECT_GE(hits, want.size() - 1) << label;
    } else {
      EXPECT_EQ(ids, want) << label;
    }
    EXPECT_LE(reads.probe_rows, cap + 1) << label;
    // Every row read is tested once, wherever it was read.
    EXPECT_EQ(reads.evaluated, reads.probe_rows + reads.walk_rows) << label;
    switch (c.probe) {
      case Probe::kNone:
        EXPECT_EQ(reads.probe_rows, 0u) << label;
        break;
      case Probe::kAll:
        // An index range may name a few rows its bound excludes; the filter drops them.
        EXPECT_GE(reads.probe_rows, c.named) << label;
        EXPECT_LE(reads.probe_rows, cap) << label;
        if (!c.indexed) EXPECT_EQ(reads.probe_rows, c.named) << label;
        EXPECT_EQ(reads.walk_rows, 0u) << label;
        break;
      case Probe::kOverflow: {
        EXPECT_EQ(reads.probe_rows, 0u) << label;
        EXPECT_EQ(ids_of(d, head + c.without_path), ids) << label;
        EXPECT_LT(reads.walk_rows, last_nearest_reads().walk_rows) << label;
        break;
      }
      case Probe::kNearestFirst:
        // A row its range bound takes in is read only where it comes nearer; only the rows
        // answered are decoded whole.
        EXPECT_GE(reads.probe_rows, std::min<std::uint64_t>(10, c.named)) << label;
        EXPECT_LE(reads.probe_rows, c.named) << label;
        EXPECT_EQ(reads.walk_rows, 0u) << label;
        EXPECT_EQ(reads.whole_rows, ids.size()) << label;
        break;
    }
    const std::uint64_t total = reads.probe_rows + reads.walk_rows;
    if (!c.indexed) {
      unindexed_reads[c.where] = total;
    } else if (auto without = unindexed_reads.find(c.where); without != unindexed_reads.end()) {
      EXPECT_LE(total, without->second) << label;
    }
  }
  EXPECT_EQ(path_row("r = 7"),
            "[\"nearest_path\",\"exact distances over the 40 rows the filter's index path "
            "names (at most " +
                std::to_string(kNearestFirstKeys) +
                "), measured with the graph's vectors; rows read nearest first until k pass\"]");
  EXPECT_EQ(path_row("id > 3500"),
            "[\"nearest_path\",\"exact distances over the 499 rows the filter's key range path "
            "names (at most " +
                std::to_string(cap) + ")\"]");
  EXPECT_EQ(path_row("cat = 3 AND id > 2000"),
            "[\"nearest_path\",\"HNSW graph walk, the filter applied to its candidates; exact "
            "distances over the rows that pass it once doubling ef would visit more than a "
            "quarter of the graph; its key range path names more than " +
                std::to_string(cap) + " rows, and the walk reads only rows it names\"]");
  EXPECT_NE(path_row("r < 40").find("rows the filter's index path names (at most " +
                                    std::to_string(kNearestFirstKeys) +
                                    "), measured with the graph's vectors; rows read nearest "
                                    "first until k pass"),
            std::string::npos)
      << path_row("r < 40");
  EXPECT_NE(path_row("r < 90").find("; its index path names more than " +
                                    std::to_string(kNearestFirstKeys) + " rows"),
            std::string::npos)
      << path_row("r < 90");
  // Counts follow writes: a range that grew past the cap is walked.
  const auto more = random_vectors(1000, 8, 12);
  std::string grow = "INSERT INTO t (id, r, cat, emb) VALUES ";
  for (std::int64_t i = 0; i < 1000; ++i) {
    grow +=
        (i > 0 ? ", (" : "(") + std::to_string(kRows + i) + ", 99, 9, " + array_text(more[i]) + ")";
  }
  run_ok(d, grow + "\n");
  ids_of(d, head + "id > 3500");
  EXPECT_EQ(last_nearest_path(), NearestPath::kGraph);
  EXPECT_EQ(last_nearest_reads().probe_rows, 0u);
  // A row's new vector is the one measured, on every exact path.
  run_ok(d, "UPDATE t SET emb = " + array_text(q) + " WHERE id = 2007\n");
  for (const std::string where : {"r = 7", "r < 40", "r + 0 = 7"}) {
    const auto ids = ids_of(d, head + where);
    ASSERT_FALSE(ids.empty()) << where;
    EXPECT_EQ(ids.front(), 2007) << where;
  }
  EXPECT_EQ(last_nearest_path(), NearestPath::kExactPassing);
}

// A graph that normalises or quantizes its vectors cannot measure an index's rows exactly: each
// is read to be measured, and decoded whole only once it passes the filter.
TEST(VectorSearchTest, IndexRowsTheGraphCannotMeasureAreTestedBeforeDecoding) {
  constexpr std::int64_t kRows = 600;
  const auto data = random_vectors(kRows, 4, 31);
  const std::vector<float> q = {0.25f, -1, 0.5f, 0.125f};
  for (const std::string how : {"cosine", "l2 QUANTIZED"}) {
    ScriptDriver d(fresh_dir("vector_search_unmeasured"), EngineOptions{});
    run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
    std::string sql = "INSERT INTO t (id, r, cat, emb) VALUES ";
    for (std::int64_t i = 0; i < kRows; ++i) {
      sql += (i > 0 ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 20) + ", " +
             std::to_string(i % 5) + ", " + array_text(data[i]) + ")";
    }
    run_ok(d, sql + "\n");
    run_ok(d,
           "CREATE VECTOR INDEX v ON t (emb) DIM 4 USING " + how + "\nCREATE INDEX t_r ON t (r)\n");
    const std::string metric = how == "cosine" ? "cosine" : "l2";
    std::vector<std::pair<float, std::int64_t>> truth;
    for (std::int64_t i = 7; i < kRows; i += 20) {
      truth.emplace_back(*exec::vector_exact_distance(metric, q, data[i]), i);
    }
    std::ranges::sort(truth);
    std::vector<std::int64_t> want;
    for (std::size_t i = 0; i < 10; ++i) want.push_back(truth[i].second);
    const std::string head = "SELECT id FROM t NEAREST (emb, " + array_text(q) + ", 10) WHERE ";
    // r = 7 names 30 rows, every one of cat 2.
    struct Case {
      std::string where;
      std::vector<std::int64_t> ids;
      std::uint64_t whole_rows;
    };
    const Case cases[] = {
        {"r = 7", want, 30}, {"r = 7 AND cat = 2", want, 30}, {"r = 7 AND cat = 3", {}, 0}};
    for (const Case& c : cases) {
      EXPECT_EQ(ids_of(d, head + c.where), c.ids) << how << ": " << c.where;
      EXPECT_EQ(last_nearest_path(), NearestPath::kExactNearestFirst) << how << ": " << c.where;
      const NearestReads reads = last_nearest_reads();
      EXPECT_EQ(reads.probe_rows, 30u) << how << ": " << c.where;
      EXPECT_EQ(reads.evaluated, 30u) << how << ": " << c.where;
      EXPECT_EQ(reads.whole_rows, c.whole_rows) << how << ": " << c.where;
    }
  }
}

TEST(VectorSearchTest, InferenceBridges) {
  ScriptDriver d(fresh_dir("vector_search_inference"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  d.db()->set_embedder(std::make_shared<FixedEmbedder>());
  run_ok(d, "CREATE VECTOR INDEX e ON t (body) DIM 2 USING l2 EMBED\n");
  auto v = embed_query(*d.db(), "t", "body", "four");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (std::vector<float>{4, 0}));
  d.db()->set_embedder(nullptr);
  EXPECT_EQ(embed_query(*d.db(), "t", "body", "four").error().to_string(),
            "unsupported: inference is not configured");
  EXPECT_EQ(embed_query(*d.db(), "t", "other", "x").error().to_string(),
            "unsupported: no vector index on t (other)");

  EXPECT_EQ(rerank(*d.db(), "", "q", {"a", "b", "c"}).error().to_string(),
            "unsupported: RERANK needs a rerank provider ([inference] rerank_url)");
  d.db()->set_reranker(std::make_shared<ShortReranker>());
  EXPECT_EQ(rerank(*d.db(), "", "q", {"a", "b", "c"}).error().to_string(),
            "type error: reranker returned 2 scores for 3 documents");
  EXPECT_EQ(*rerank(*d.db(), "m", "q", {"a", "b"}), (std::vector<float>{1, 2}));
}

class VectorRecallTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VectorRecallTest, NearestThroughSqlMatchesBruteForce) {
  const std::string how = GetParam();
  const bool quantized = how == "quantized";
  const std::string metric = quantized ? "l2" : how;
  constexpr std::size_t kRows = 20'000, kDim = 32, kQueries = 200, kK = 10;
  ScriptDriver d(fresh_dir("vector_recall_" + how), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  auto data = random_vectors(kRows, kDim, 99);
  auto queries = random_vectors(kQueries, kDim, 100);
  insert_rows(d, data);
  run_ok(d, "CREATE VECTOR INDEX v ON t (emb) DIM " + std::to_string(kDim) + " USING " + metric +
                (quantized ? " QUANTIZED" : "") + "\n");
  std::size_t hits = 0;
  for (const auto& q : queries) {
    std::vector<std::pair<float, std::int64_t>> truth;
    for (std::size_t i = 0; i < kRows; ++i) {
      truth.emplace_back(*exec::vector_exact_distance(metric, q, data[i]), std::int64_t(i));
    }
    std::partial_sort(truth.begin(), truth.begin() + kK, truth.end());
    std::set<std::int64_t> want;
    for (std::size_t i = 0; i < kK; ++i) want.insert(truth[i].second);
    for (auto id : ids_of(d, "SELECT id FROM t NEAREST (emb, " + array_text(q) + ", 10)")) {
      hits += want.count(id);
    }
  }
  EXPECT_GE(static_cast<double>(hits) / double(kQueries * kK), 0.95) << how;
}

INSTANTIATE_TEST_SUITE_P(Metrics, VectorRecallTest,
                         ::testing::Values("l2", "cosine", "ip", "quantized"));

}  // namespace
}  // namespace kvoril_engine::vector
