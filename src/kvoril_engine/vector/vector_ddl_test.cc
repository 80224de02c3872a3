// CREATE, ALTER and DROP VECTOR INDEX through the session entry: their refusals, schema stamps,
// replacement, the building state and the files drops remove.

#include "kvoril_engine/vector/vector_ddl.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::vector {
namespace {

using exec::EngineOptions;
using exec::testing::fresh_dir;
using exec::testing::one;
using exec::testing::run_ok;
using exec::testing::ScriptDriver;

// Each mismatch becomes a non-fatal failure, so one run shows them all. In a script, a line
// starting with "-- error:" holds the error expected from the statement above it.
void run_script(ScriptDriver& d, std::string_view script) {
  for (const auto& fault : d.run(script)) ADD_FAILURE() << fault;
}

// Gives one vector of ones for each text, so the dimension is the only thing a test can vary.
class FixedEmbedder final : public embed::Embedder {
 public:
  explicit FixedEmbedder(std::size_t dim) : dim_(dim) {}
  std::string debug_string() const override { return "FixedEmbedder"; }
  std::expected<std::vector<std::vector<float>>, EngineError> embed(
      const std::vector<std::string>& texts) const override {
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>(dim_, 1.0f));
  }
  std::size_t dim() const override { return dim_; }

 private:
  std::size_t dim_;
};

// The reference points into the layer's own state and at() throws for an unknown index, so take it
// again after a statement that replaces or drops the index.
const Hnsw& graph_of(ScriptDriver& d, const std::string& name) {
  return vector_state(*d.db())->vector_graphs.at(name);
}

// One script walks through the refusals; a statement with no error line below it must succeed. The
// refused CREATE statements for w and ALTER statements for v must leave no trace, which the checks
// after the script confirm.
TEST(VectorDdlTest, StatementsRefuseWhatTheyCannotDo) {
  ScriptDriver d(fresh_dir("vector_ddl_refusals"), EngineOptions{});
  run_script(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, emb) VALUES (1, [1, 0, 0]), (2, [0, 1, 0])
    CREATE VECTOR INDEX v ON t (emb) DIM 3 USING COSINE
    CREATE VECTOR INDEX v ON t (emb) DIM 3
    -- error: index "v" already exists
    CREATE VECTOR INDEX IF NOT EXISTS v ON t (emb) DIM 3 USING Cosine
    CREATE VECTOR INDEX w ON t (emb) DIM 3 USING l2
    -- error: constraint violation: vector index 'v' already covers t (emb) — drop it first
    CREATE VECTOR INDEX w ON t (e2) DIM 3 USING l1
    -- error: constraint violation: unknown vector metric 'l1'
    CREATE VECTOR INDEX w ON t (e2) DIM 3 EMBED QUANTIZED
    -- error: unsupported: QUANTIZED requires the vector stored in the row and cannot combine with EMBED (the row holds only the text — there is no exact vector to rescore against)
    CREATE VECTOR INDEX w ON t (e2) DIM 3 EMBED
    -- error: unsupported: CREATE VECTOR INDEX … EMBED needs a configured [inference] provider
    CREATE VECTOR INDEX w ON nope (e2) DIM 3
    -- error: table "nope" does not exist
    ALTER VECTOR INDEX v SET (ef = 0)
    -- error: type error: ef must be between 1 and 65536
    ALTER VECTOR INDEX v SET (ef = 65537)
    -- error: type error: ef must be between 1 and 65536
    ALTER VECTOR INDEX v SET (ef = '1.5')
    -- error: type error: ef must be a positive integer, got '1.5'
    ALTER VECTOR INDEX v SET (ef = '-1')
    -- error: type error: ef must be a positive integer, got '-1'
    ALTER VECTOR INDEX v SET (ef = '')
    -- error: type error: ef must be a positive integer, got ''
    ALTER VECTOR INDEX v SET (ef = 8, m = 4)
    -- error: unsupported: 'm' shapes the graph at build time — DROP and re-CREATE the vector index to change it
    ALTER VECTOR INDEX v SET (ef_construction = 4)
    -- error: unsupported: 'ef_construction' shapes the graph at build time — DROP and re-CREATE the vector index to change it
    ALTER VECTOR INDEX v SET (depth = 4)
    -- error: unsupported: unknown vector index option 'depth' (try ef)
    ALTER VECTOR INDEX nope SET (ef = 8)
    -- error: index "nope" does not exist
    DROP VECTOR INDEX nope
    -- error: index "nope" does not exist
    DROP VECTOR INDEX IF EXISTS nope
  )");
  const auto& c = d.db()->catalog();
  // The statement said COSINE; the catalog holds the lower-case form, which is why the later
  // "Cosine" matched as the same definition.
  EXPECT_EQ(c.vector_indexes.at("v").metric, "cosine");
  EXPECT_EQ(c.vector_indexes.at("v").ef_search, std::nullopt);  // every failed ALTER left it
  EXPECT_FALSE(c.vector_indexes.contains("w"));
  // DROP IF EXISTS of an index that never existed still leaves a dropped version behind.
  EXPECT_TRUE(c.schema_versions.at("v:nope").dropped);
  // The backfill ran after the CREATE, so the index is searchable and holds both rows.
  EXPECT_TRUE(vector_index_ready(*d.db(), "v").has_value());
  EXPECT_EQ(graph_of(d, "v").live(), 2u);
  EXPECT_EQ(d.db()->layers().vectors->health("v"), "ok");

  // The last of two ef values wins and the plus sign is accepted. Catalog and running graph are
  // written separately by ALTER, so both are checked.
  run_ok(d, "ALTER VECTOR INDEX v SET (ef = 8, ef = '+32')\n");
  EXPECT_EQ(d.db()->catalog().vector_indexes.at("v").ef_search, 32u);
  EXPECT_EQ(graph_of(d, "v").ef_search(), 32u);
  EXPECT_EQ(vector_index_for(*d.db(), "t", "emb"), "v");
  // Each CREATE on e2 was refused, so no index covers that path.
  EXPECT_EQ(vector_index_for(*d.db(), "t", "e2"), std::nullopt);
}

// The provider is set by hand after the open. DIM 3 fails against its dimension of 4, and the same
// statement with DIM 4 passes.
TEST(VectorDdlTest, EmbedIndexNeedsAMatchingProviderAndIsReadyAtOnce) {
  ScriptDriver d(fresh_dir("vector_ddl_embed"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\n");
  d.db()->set_embedder(std::make_shared<FixedEmbedder>(4));
  run_script(d, R"(
    CREATE VECTOR INDEX e ON t (body) DIM 3 EMBED
    -- error: constraint violation: index DIM 3 does not match the inference model's dimension 4 (inference.dim)
    CREATE VECTOR INDEX e ON t (body) DIM 4 EMBED
  )");
  // An EMBED index is never put among the building ones by CREATE, so it is ready without a
  // backfill.
  EXPECT_TRUE(vector_index_ready(*d.db(), "e").has_value());
  EXPECT_TRUE(d.db()->catalog().vector_indexes.at("e").embed);
}

// With maintenance deferred, the backfill does not run after the CREATE, which makes the state
// between the two visible.
TEST(VectorDdlTest, BackgroundModeLeavesTheIndexBuildingUntilDrained) {
  ScriptDriver d(fresh_dir("vector_ddl_background"), EngineOptions{});
  run_ok(d,
         "open\nCREATE TABLE t (PRIMARY KEY (id))\nINSERT INTO t (id, emb) VALUES (1, [1, 2])\n");
  d.db()->defer_maintenance = true;
  run_ok(d, "CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2\n");
  auto ready = vector_index_ready(*d.db(), "v");
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().to_string(),
            "unsupported: vector index 'v' is rebuilding — retry shortly");
  EXPECT_EQ(d.db()->layers().vectors->health("v"), "building");
  // The graph exists from the moment of the CREATE but holds nothing, although the row was
  // inserted before.
  EXPECT_EQ(graph_of(d, "v").live(), 0u);
  d.db()->defer_maintenance = false;
  run_ok(d, "SELECT id FROM t\n");  // the statement path drains the queued backfill
  EXPECT_TRUE(vector_index_ready(*d.db(), "v").has_value());
  EXPECT_EQ(graph_of(d, "v").live(), 1u);
  EXPECT_TRUE(vector_state(*d.db())->pending_vector_backfills.empty());
}

TEST(VectorDdlTest, SchemaStampsMakeOlderStatementsNoOps) {
  ScriptDriver d(fresh_dir("vector_ddl_stamps"), EngineOptions{});
  run_ok(d, "open\nCREATE TABLE t (PRIMARY KEY (id))\nCREATE VECTOR INDEX v ON t (emb) DIM 2\n");
  // A copy, because the DROP below overwrites this map entry.
  const auto created = d.db()->catalog().schema_versions.at("v:v");
  run_ok(d, "DROP VECTOR INDEX v\n");
  const auto dropped = d.db()->catalog().schema_versions.at("v:v");
  ASSERT_TRUE(dropped.dropped);
  // A CREATE replicated with the stamp of the first CREATE arrives after the DROP.
  d.db()->forced_ddl_stamp = Hlc{created.physical, created.logical};
  auto late = d.db()->execute_statement(
      *kvoril_sql::parser::parse("CREATE VECTOR INDEX v ON t (emb) DIM 2"));
  d.db()->forced_ddl_stamp.reset();
  // The late statement reports success; only the state shows that it did nothing.
  ASSERT_TRUE(late.has_value()) << late.error().to_string();
  EXPECT_FALSE(d.db()->catalog().vector_indexes.contains("v"));
  EXPECT_FALSE(vector_state(*d.db())->vector_graphs.contains("v"));
  // The recorded version must stay that of the DROP, or another late statement could bring the
  // index back.
  EXPECT_EQ(d.db()->catalog().schema_versions.at("v:v"), dropped);
}

// Row 1 has two elements and row 2 has three, so the one live key tells which dimension the graph
// was built for.
TEST(VectorDdlTest, IfNotExistsWithAnotherDefinitionReplacesAndKeepsEf) {
  ScriptDriver d(fresh_dir("vector_ddl_replace"), EngineOptions{});
  run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, emb) VALUES (1, [1, 2]), (2, [1, 2, 3])
CREATE VECTOR INDEX v ON t (emb) DIM 2 USING l2
ALTER VECTOR INDEX v SET (ef = 40)
plant vector/v.hnsw old
)");
  // Under DIM 2 only row 1 fits.
  EXPECT_EQ(graph_of(d, "v").live(), 1u);
  run_ok(d, "CREATE VECTOR INDEX IF NOT EXISTS v ON t (emb) DIM 3 USING l2\n");
  const auto& def = d.db()->catalog().vector_indexes.at("v");
  EXPECT_EQ(def.dim, 3u);
  // The second CREATE names no ef; the value comes from the replaced definition.
  EXPECT_EQ(def.ef_search, 40u);
  // The planted file went with the old definition; the rebuild saved a snapshot of its own.
  auto file = kvoril_storage::posfile::read_file(d.db()->fs(), d.data_dir() / "vector/v.hnsw");
  ASSERT_TRUE(file);
  // The rebuilt snapshot carries this text in the eight bytes from offset 12, which tells it apart
  // from the planted file.
  EXPECT_EQ(std::string(file->begin() + 12, file->begin() + 20), "KVHNSW01");
  const Hnsw& g = graph_of(d, "v");
  EXPECT_EQ(g.dim(), 3u);
  // The new graph takes the kept ef from the definition it is built from.
  EXPECT_EQ(g.ef_search(), 40u);
  ASSERT_EQ(g.live(), 1u);  // rebuilt: only the row with three elements fits
  EXPECT_TRUE(g.find(exec::testing::pk_key({kvoril_types::value::Value::from_int(2)})));
}

// Covers two ways an index goes without DROP VECTOR INDEX. In the second, the index belongs to d2
// but covers a table of the default database, so dropping d2 must find it by the index's own
// database and not by its table. The stored name joins database and index with \x1f, and the file
// name repeats that.
TEST(VectorDdlTest, DropsRemoveTheGraphFile) {
  ScriptDriver d(fresh_dir("vector_ddl_drops"), EngineOptions{});
  run_script(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE VECTOR INDEX v ON t (emb) DIM 2
    plant vector/v.hnsw x
    DROP TABLE t
    exists vector/v.hnsw
    -- no
    CREATE DATABASE d2
    USE d2
    CREATE TABLE u (PRIMARY KEY (id))
    USE default
    CREATE TABLE t (PRIMARY KEY (id))
    USE d2
    CREATE VECTOR INDEX w ON default.t (emb) DIM 2
    plant vector/d2\x1fw.hnsw x
    USE default
    DROP DATABASE d2
    exists vector/d2\x1fw.hnsw
    -- no
  )");
  // Table t of the default database still exists here, yet both the catalog and the running state
  // must have let go of the index on it.
  EXPECT_TRUE(d.db()->catalog().vector_indexes.empty());
  EXPECT_TRUE(vector_state(*d.db())->vector_graphs.empty());
}

}  // namespace
}  // namespace kvoril_engine::vector
