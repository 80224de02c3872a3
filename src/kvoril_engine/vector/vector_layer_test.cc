// Row maintenance of vector indexes: vectors taken from rows, watermarks, the embedding queue,
// backfill pages, reclaiming tombstones, column renames and rebuilding at open.

#include "kvoril_engine/vector/vector_layer.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/vector_ddl.h"

namespace kvoril_engine::vector {
namespace {

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::one;
using exec::testing::pk_key;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;
using kvoril_types::value::Array;
using kvoril_types::value::Value;

Document doc_with(std::string_view field, Value v) {
  Document d;
  d.insert(std::string(field), std::move(v));
  return d;
}

Value ints(std::initializer_list<std::int64_t> xs) {
  Array a;
  for (auto x : xs) a.push_back(Value::from_int(x));
  return Value::from_array(std::move(a));
}

KeyBytes key(std::int64_t id) { return pk_key({Value::from_int(id)}); }

Hlc watermark(ScriptDriver& d, const std::string& name) {
  return vector_state(*d.db())->vector_watermarks.at(name);
}
Hnsw& graph_of(ScriptDriver& d, const std::string& name) {
  return vector_state(*d.db())->vector_graphs.at(name);
}

class NoEmbedder final : public embed::Embedder {
 public:
  std::string debug_string() const override { return "NoEmbedder"; }
  std::expected<std::vector<std::vector<float>>, EngineError> embed(
      const std::vector<std::string>&) const override {
    return std::unexpected(EngineError::unsupported("not in this test"));
  }
  std::size_t dim() const override { return 2; }
};

TEST(VectorMaintenanceTest, RowVectorsTakeNumericArraysOnly) {
  Array mixed{Value::from_int(1), Value::from_float(2.5), Value::from_int(-3)};
  struct Case {
    const char* what;
    Document doc;
    std::optional<std::vector<float>> want;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"mixed", doc_with("e", Value::from_array(mixed)), std::vector<float>{1, 2.5, -3}});
  cases.push_back({"rounded", doc_with("e", ints({16777217})), std::vector<float>{16777216.0f}});
  cases.push_back({"empty", doc_with("e", Value::from_array({})), std::vector<float>{}});
  cases.push_back({"missing", doc_with("other", ints({1})), std::nullopt});
  cases.push_back({"null", doc_with("e", Value::null()), std::nullopt});
  cases.push_back({"string", doc_with("e", Value::from_string("1,2")), std::nullopt});
  cases.push_back({"string element",
                   doc_with("e", Value::from_array({Value::from_int(1), Value::from_string("a")})),
                   std::nullopt});
  cases.push_back(
      {"nested", doc_with("o", Value::from_document(doc_with("e", ints({4, 5})))), std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(doc_vector_raw(c.doc, "e"), c.want) << c.what;
  EXPECT_EQ(doc_vector_raw(cases[7].doc, "o.e"), (std::vector<float>{4, 5}));
  EXPECT_EQ(doc_vector(cases[0].doc, "e", 2), std::nullopt);
  EXPECT_EQ(doc_vector(cases[0].doc, "e", 3), (std::vector<float>{1, 2.5, -3}));
}

TEST(VectorMaintenanceTest, WatermarksNeverGoDown) {
  VectorIndexes state;
  struct Step {
    Hlc stamp;
    Hlc want;
  };
  for (const auto& [stamp, want] :
       std::vector<Step>{{{5, 9}, {5, 9}}, {{5, 3}, {5, 9}}, {{6, 0}, {6, 0}}, {{0, 0}, {6, 0}}}) {
    advance_vector_watermark(state, "v", stamp);
    EXPECT_EQ(state.vector_watermarks.at("v"), want);
  }
}

TEST(VectorMaintenanceTest, WritesKeepTheGraphInStep) {
  ScriptDriver d(fresh_dir("vector_maint_writes"), EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2
INSERT INTO t (id, emb) VALUES (1, [1, 2]), (2, [3, 4])
)");
  Hnsw& g = graph_of(d, "v");
  EXPECT_EQ(g.live(), 2u);
  Hlc before = watermark(d, "v");
  EXPECT_GT(before, (Hlc{0, 0}));
  // A vector of the wrong length takes the row out of the index, and the change still counts.
  // Statements refuse such vectors, so the rows are written below them, as a replica's are.
  run_ok(d, "put t [1] {\"id\": 1, \"emb\": [1, 2, 3]}\n");
  EXPECT_EQ(g.find(key(1)), std::nullopt);
  EXPECT_GT(watermark(d, "v"), before);
  for (const char* value : {"\"text\"", "null", "[1, \"x\"]", "[]"}) {
    run_ok(d, std::string("put t [2] {\"id\": 2, \"emb\": ") + value + "}\n");
    EXPECT_EQ(g.find(key(2)), std::nullopt) << value;
    run_ok(d, "UPDATE t SET emb = [3, 4] WHERE id = 2\n");
    EXPECT_TRUE(g.find(key(2))) << value;
  }
  before = watermark(d, "v");
  run_ok(d, "DELETE FROM t WHERE id = 2\n");
  EXPECT_EQ(g.find(key(2)), std::nullopt);
  EXPECT_GT(watermark(d, "v"), before);
  EXPECT_EQ(g.live(), 0u);

  // A transaction goes through the same path when it commits.
  run_ok(d, "BEGIN\nINSERT INTO t (id, emb) VALUES (3, [0, 1])\nCOMMIT\n");
  EXPECT_TRUE(g.find(key(3)));
}

// The late-stamp rule: the lowest stamp a graph took since its last save, however late it came,
// until a save covers it.
TEST(VectorMaintenanceTest, LowestUnsavedStampStaysUntilASaveCoversIt) {
  ScriptDriver d(fresh_dir("vector_lowest_unsaved"), EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
CREATE TABLE other (PRIMARY KEY (id))
CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2
)");
  Database& db = *d.db();
  const auto lowest = [&](std::string_view table) {
    return db.layers().vectors->lowest_uncommitted(table);
  };
  save_vector_indexes(db);
  EXPECT_EQ(lowest("t"), std::nullopt);
  maintain_vectors_put(db, "t", key(1), doc_with("emb", ints({1, 2})), Hlc{500, 0});
  maintain_vectors_put(db, "t", key(2), doc_with("emb", ints({3, 4})), Hlc{900, 0});
  EXPECT_EQ(lowest("t"), (Hlc{500, 0}));
  // Below the watermark the graph already has: a replica's late write.
  maintain_vectors_del(db, "t", key(1), Hlc{100, 7});
  EXPECT_EQ(lowest("t"), (Hlc{100, 7}));
  EXPECT_EQ(lowest("other"), std::nullopt);
  save_vector_indexes(db);
  EXPECT_EQ(lowest("t"), std::nullopt);
  maintain_vectors_put(db, "t", key(4), doc_with("emb", ints({5, 6})), Hlc{50, 0});
  save_vector_snapshot_if_dirty(db, "v");
  EXPECT_EQ(lowest("t"), std::nullopt);

  // A change the graph does not see leaves nothing unsaved: no checkpoint would ever save it
  // (the graph stays clean), and the table's held watermark would never rise again.
  maintain_vectors_put(db, "t", key(5), doc_with("other", ints({1})), Hlc{40, 0});
  maintain_vectors_put(db, "t", key(6), doc_with("emb", ints({1, 2, 3})), Hlc{41, 0});
  maintain_vectors_del(db, "t", key(7), Hlc{42, 0});
  EXPECT_FALSE(has_dirty_vector_indexes(db));
  EXPECT_EQ(lowest("t"), std::nullopt);
  // Removing a row the graph holds is a change, however the new version lacks its vector.
  maintain_vectors_put(db, "t", key(4), doc_with("other", ints({1})), Hlc{43, 0});
  EXPECT_EQ(lowest("t"), (Hlc{43, 0}));
  save_vector_indexes(db);
  EXPECT_EQ(lowest("t"), std::nullopt);
}

// The same for an EMBED index: only what reaches its queue or its graph waits for a save.
TEST(VectorMaintenanceTest, EmbedIndexChangesNothingTouchesLeaveNothingUnsaved) {
  ScriptDriver d(fresh_dir("vector_lowest_unsaved_embed"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  d.db()->set_embedder(std::make_shared<NoEmbedder>());
  run_ok(d, "CREATE VECTOR INDEX e ON t (body) DIM 2 EMBED\n");
  Database& db = *d.db();
  db.owned_by_cluster_node = true;  // late stamps reach the queue
  save_vector_indexes(db);
  ASSERT_EQ(db.layers().vectors->lowest_uncommitted("t"), std::nullopt);
  const auto lowest = [&] { return db.layers().vectors->lowest_uncommitted("t"); };
  maintain_vectors_put(db, "t", key(1), doc_with("title", Value::from_string("x")), Hlc{30, 0});
  maintain_vectors_del(db, "t", key(2), Hlc{31, 0});
  EXPECT_EQ(lowest(), std::nullopt);
  maintain_vectors_put(db, "t", key(3), doc_with("body", Value::from_string("hi")), Hlc{32, 0});
  EXPECT_EQ(lowest(), (Hlc{32, 0}));
}

TEST(VectorMaintenanceTest, EmbedIndexesQueueTextsAndLeaveTheWatermark) {
  ScriptDriver d(fresh_dir("vector_maint_embed"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  d.db()->set_embedder(std::make_shared<NoEmbedder>());
  run_ok(d, "CREATE VECTOR INDEX e ON t (body) DIM 2 EMBED\n");
  const auto& queue = vector_state(*d.db())->embed_queue;
  run_ok(d, "INSERT INTO t (id, body) VALUES (1, 'hello'), (2, 'world')\n");
  run_ok(d, "UPDATE t SET body = 'again' WHERE id = 1\n");
  EXPECT_EQ(queue.at("e"), (std::set<KeyBytes>{key(1), key(2)}));
  EXPECT_EQ(watermark(d, "e"), (Hlc{0, 0}));
  graph_of(d, "e").insert(key(1), {1, 0});  // as the embedding worker would
  run_ok(d, "UPDATE t SET body = '' WHERE id = 1\n");
  EXPECT_EQ(queue.at("e"), (std::set<KeyBytes>{key(2)}));
  EXPECT_EQ(graph_of(d, "e").find(key(1)), std::nullopt);
  EXPECT_EQ(watermark(d, "e"), (Hlc{0, 0}));
  run_ok(d, "DELETE FROM t WHERE id = 2\n");
  EXPECT_TRUE(queue.at("e").empty());
  EXPECT_GT(watermark(d, "e"), (Hlc{0, 0}));
}

TEST(VectorMaintenanceTest, BackfillPagesEndWithAShortPage) {
  ScriptDriver d(fresh_dir("vector_maint_pages"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  std::string insert = "INSERT INTO t (id, emb) VALUES ";
  for (int i = 0; i < 2048; ++i) {
    insert += (i ? ", (" : "(") + std::to_string(i) + ", [" + std::to_string(i) + ", 1])";
  }
  run_ok(d,
         insert + "\nINSERT INTO t (id, emb) VALUES (5000, [1])\nDELETE FROM t WHERE id = 5000\n");
  d.db()->defer_maintenance = true;
  run_ok(d, "CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2\n");
  Database& db = *d.db();
  // Not building: nothing is read.
  EXPECT_EQ(*backfill_vector_page(db, "nope", std::nullopt, 2048), std::nullopt);

  auto first = backfill_vector_page(db, "v", std::nullopt, 2048);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());  // 2048 of the 2049 entries
  EXPECT_EQ(graph_of(d, "v").live(), 2048u);
  EXPECT_FALSE(vector_index_ready(db, "v").has_value());
  const Hlc after_first = watermark(d, "v");
  auto second = backfill_vector_page(db, "v", *first, 2048);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_TRUE(vector_index_ready(db, "v").has_value());
  // The deleted row is passed over but its stamp still raises the watermark.
  EXPECT_GT(watermark(d, "v"), after_first);
  EXPECT_EQ(graph_of(d, "v").live(), 2048u);

  // A page of exactly the page size needs one empty page more.
  vector_state(db)->vector_building.insert("v");
  auto last = backfill_vector_page(db, "v", pk_key({Value::from_int(2046)}), 2);
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->has_value());
  EXPECT_EQ(*backfill_vector_page(db, "v", *last, 2), std::nullopt);
  EXPECT_TRUE(vector_index_ready(db, "v").has_value());
}

TEST(VectorMaintenanceTest, ManyUpdatesKeepTheGraphSmallAndAccurate) {
  ScriptDriver d(fresh_dir("vector_maint_reclaim"), EngineOptions{});
  run_ok(
      d,
      "open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE VECTOR INDEX v ON t (emb) DIM 4 USING l2\n");
  Database& db = *d.db();
  constexpr int kRows = 1000, kUpdates = 100'000;
  std::mt19937 gen(3);
  std::normal_distribution<double> normal;
  std::vector<std::vector<float>> live(kRows);
  std::size_t most_nodes = 0;
  for (int i = 0; i < kUpdates; ++i) {
    const int row = i % kRows;
    Array a;
    live[row].clear();
    for (int j = 0; j < 4; ++j) {
      const double x = normal(gen);
      a.push_back(Value::from_float(x));
      live[row].push_back(static_cast<float>(x));
    }
    db.maintain_vectors_put("t", doc_with("emb", Value::from_array(std::move(a))), key(row),
                            Hlc{static_cast<std::uint64_t>(i + 1), 0});
    most_nodes = std::max(most_nodes, graph_of(d, "v").node_count());
  }
  const Hnsw& g = graph_of(d, "v");
  EXPECT_LE(most_nodes, 2u * kRows);
  EXPECT_EQ(g.live(), static_cast<std::size_t>(kRows));
  EXPECT_EQ(watermark(d, "v"), (Hlc{kUpdates, 0}));
  std::size_t hits = 0;
  for (int q = 0; q < 50; ++q) {
    std::vector<std::pair<float, int>> truth;
    for (int r = 0; r < kRows; ++r)
      truth.emplace_back(exact_distance(Metric::L2, live[r], live[q]), r);
    std::ranges::sort(truth);
    std::set<KeyBytes> want;
    for (int k = 0; k < 10; ++k) want.insert(key(truth[k].second));
    auto got = g.gather(live[q], 10);
    ASSERT_TRUE(got.has_value());
    for (const auto& [dist, id] : *got) hits += want.count(g.node(id).key);
  }
  EXPECT_GE(static_cast<double>(hits) / 500.0, 0.95);
}

TEST(VectorMaintenanceTest, RenamedColumnsAndReopensRebuildFromRows) {
  ScriptDriver d(fresh_dir("vector_maint_rebuild"), EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, emb) VALUES (1, [1, 2]), (2, [3, 4]), (3, [5])
CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2
ALTER TABLE t RENAME COLUMN emb TO e2
)");
  EXPECT_EQ(vector_index_for(*d.db(), "t", "e2"), "v");
  EXPECT_TRUE(vector_index_ready(*d.db(), "v").has_value());
  EXPECT_EQ(graph_of(d, "v").live(), 2u);
  run_ok(d, "reopen\n");
  EXPECT_TRUE(vector_index_ready(*d.db(), "v").has_value());
  const Hnsw& g = graph_of(d, "v");
  EXPECT_EQ(g.live(), 2u);
  EXPECT_TRUE(g.find(key(2)));
  // Loaded from the snapshot the rebuild saved, not rebuilt.
  EXPECT_EQ(d.exec("log"), std::vector<std::string>{});
  EXPECT_GT(d.db()->layers().vectors->snapshot_bytes("v"), 85u);
}

// Rows written after the last snapshot and lost with the process come back through the open's
// catch-up alone: each enters the graph once, so the graph, its snapshot and its answers are
// those of a database that never crashed.
TEST(VectorMaintenanceTest, RecoveryInsertsEachUnsavedRowOnce) {
  constexpr int kRows = 600;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> coord(0, 255);
  std::string insert = "INSERT INTO t (id, emb) VALUES ";
  for (int i = 0; i < kRows; ++i) {
    insert += (i ? ", (" : "(") + std::to_string(i) + ", [";
    for (int c = 0; c < 16; ++c) insert += (c ? ", " : "") + std::to_string(coord(rng));
    insert += "])";
  }
  const std::string setup = R"(open
CREATE TABLE t (PRIMARY KEY (id))
CREATE VECTOR INDEX v ON t (emb) DIM 16 USING l2
)";
  ScriptDriver crashed(fresh_dir("vector_recovery_crashed"), EngineOptions{});
  run_ok(crashed, setup + "crash\n" + insert + "\nend\nopen\n");
  EXPECT_EQ(graph_of(crashed, "v").inserts(), std::uint64_t{kRows});
  EXPECT_EQ(graph_of(crashed, "v").live(), std::size_t{kRows});
  EXPECT_EQ(graph_of(crashed, "v").tombstones(), 0u);

  ScriptDriver clean(fresh_dir("vector_recovery_clean"), EngineOptions{});
  run_ok(clean, setup + insert + "\n");
  for (const std::string q : {"[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]",
                              "[255, 1, 200, 7, 30, 90, 4, 128, 60, 10, 250, 3, 77, 140, 9, 33]"}) {
    const std::string nearest = "SELECT id, _distance FROM t NEAREST (emb, " + q + ", 10)";
    EXPECT_EQ(crashed.exec(nearest), clean.exec(nearest)) << q;
  }
  // As a SIGTERM leaves them: every changed graph saved.
  save_vector_indexes(*crashed.db());
  save_vector_indexes(*clean.db());
  const double crashed_size = std::stod(crashed.exec("size vector/v.hnsw").at(0));
  const double clean_size = std::stod(clean.exec("size vector/v.hnsw").at(0));
  EXPECT_LE(std::abs(crashed_size - clean_size), 0.02 * clean_size)
      << crashed_size << " against " << clean_size;
}

// No checksum covers a snapshot's watermark. One beyond both the table's newest change and the
// clock is damage: an open that trusted it would skip every row written after the snapshot, so
// the index is rebuilt from the rows instead. One above the newest change only, as a deletion
// whose marker was compacted away leaves it, is kept.
TEST(VectorMaintenanceTest, WatermarkBeyondTheTableAndClockRebuildsTheIndex) {
  ScriptDriver d(fresh_dir("vector_watermark_beyond"), EngineOptions{});
  std::string newer = "INSERT INTO t (id, emb) VALUES ";
  for (int i = 10; i < 60; ++i) {
    newer += (i > 10 ? ", (" : "(") + std::to_string(i) + ", [" + std::to_string(i) + ", " +
             std::to_string(i * i % 97) + "])";
  }
  // The index's backfill saves the snapshot; the newer rows die with the process unsaved.
  run_ok(d,
         "open\nCREATE TABLE t (PRIMARY KEY (id))\n"
         "INSERT INTO t (id, emb) VALUES (1, [1, 0]), (2, [0, 1])\n"
         "CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2\ncrash\n" +
             newer + "\nend\n");
  const std::filesystem::path file = d.data_dir() / "vector" / "v.hnsw";
  auto rewrite = [&](std::size_t at, std::uint8_t byte) {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(byte));
  };
  auto watermark_in_file = [&] {
    std::ifstream f(file, std::ios::binary);
    std::array<std::uint8_t, 12> b{};
    f.read(reinterpret_cast<char*>(b.data()), 12);
    return Hlc::from_bytes(b);
  };
  rewrite(0, 0x7F);
  const Hlc damaged = watermark_in_file();
  run_ok(d, "open\n");

  std::vector<std::string> lines = d.exec("log-grep snapshot watermark");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(lines[0], m,
                       std::regex("kvoril: vector index v snapshot watermark (\\d+)\\.(\\d+) "
                                  "is beyond the table's newest change (\\d+)\\.(\\d+) "
                                  "— rebuilding")))
      << lines[0];
  EXPECT_EQ(m[1].str() + "." + m[2].str(),
            std::to_string(damaged.physical) + "." + std::to_string(damaged.logical));
  const Hlc newest{std::stoull(m[3].str()), static_cast<std::uint32_t>(std::stoul(m[4].str()))};
  EXPECT_LT(newest, damaged);
  EXPECT_GT(newest, (Hlc{0, 0}));
  // Every row, the ones written after the snapshot included, is found by its own vector.
  EXPECT_EQ(graph_of(d, "v").live(), 52u);
  auto nearest_is_itself = [&](int id, const std::string& v) {
    EXPECT_EQ(one(d, "SELECT id FROM t NEAREST (emb, " + v + ", 1)"),
              "columns: id\n[" + std::to_string(id) + "]");
  };
  nearest_is_itself(1, "[1, 0]");
  nearest_is_itself(2, "[0, 1]");
  for (int i = 10; i < 60; ++i) {
    nearest_is_itself(i, "[" + std::to_string(i) + ", " + std::to_string(i * i % 97) + "]");
  }
  // The rebuild saved the table's newest change as the watermark.
  EXPECT_EQ(watermark_in_file(), newest);

  // Above the newest change within the clock's reach: the snapshot is loaded as it is.
  for (std::size_t at = 8; at < 12; ++at) rewrite(at, 0xFF);
  run_ok(d, "reopen\n");
  EXPECT_EQ(d.exec("log-grep snapshot watermark"), std::vector<std::string>{});
  EXPECT_EQ(d.exec("log-grep rebuild"), std::vector<std::string>{});
  EXPECT_EQ(watermark(d, "v"), (Hlc{newest.physical, ~std::uint32_t{0}}));
  EXPECT_EQ(graph_of(d, "v").live(), 52u);
}

TEST(VectorMaintenanceTest, CatchUpIsLoggedOnlyPastTwoSeconds) {
  EXPECT_EQ(catchup_log_line(2000, 3), std::nullopt);
  EXPECT_EQ(catchup_log_line(2001, 3), "kvoril: startup vector-index catch-up took 2s (3 indexes)");
  EXPECT_EQ(catchup_log_line(61999, 1), "kvoril: startup vector-index catch-up took 61s (1 indexes)");
}

}  // namespace
}  // namespace kvoril_engine::vector
