// The runner against a recording Cluster: what it asks of the cluster, in which order, and what
// it refuses before anything is written.

#include "kvoril_engine/exec/db/runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/ts/ts_ops.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_engine/vector/vector_layer.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using testing::pk_key;
namespace ast = kvoril_sql::ast;
using kvoril_types::value::Array;

// Table "m" is a time-series table keyed by host; table "t" (key id) holds the rows it is given.
// Reads the cluster cannot answer from its own state go to the base over an empty database.
class RecordingCluster final : public LocalReads {
 public:
  explicit RecordingCluster(const Database& db) : LocalReads(db) {}

  // Knows the key of "t" alone. A statement on "m" therefore has to ask ts_series_key and take the
  // time-series path, or it ends in a table-not-found error here.
  R<std::vector<std::string>> primary_key(std::string_view table) override {
    if (table != "t") return std::unexpected(EngineError::table_not_found(std::string(table)));
    return std::vector<std::string>{"id"};
  }
  // An empty optional means an ordinary table; a value sends the statement down the time-series
  // path, with "host" as the one label column every inserted row must carry.
  R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) override {
    if (table == "m") return std::optional(std::vector<std::string>{"host"});
    return std::optional<std::vector<std::string>>();
  }
  // Replaces `appended` on each call instead of extending it, so a test sees the latest batch,
  // while `appends` counts calls over the whole test. With accept_samples unset the reply is the
  // size of the batch, as if the store had kept every sample.
  R<std::uint64_t> ts_append(std::string_view, const std::vector<TsSample>& samples) override {
    ++appends;
    appended = samples;
    return accept_samples.value_or(samples.size());
  }
  // A null filter selects every row. Rows come out in the byte order of their encoded keys,
  // because `rows` is a std::map, and this is what lets tests compare `writes` as an ordered list.
  R<RowList> matching_rows(std::string_view, const Expr* filter) override {
    RowList out;
    for (const auto& [k, d] : rows) {
      if (filter == nullptr || *eval::eval_predicate(*filter, d)) out.emplace_back(k, d);
    }
    return out;
  }
  R<IndexPaths> unique_indexes(std::string_view) override { return uniques; }
  // Records the offer whatever the answer is. An empty answer declines, and the runner goes on to
  // write the rows itself; a number means the update is done, and the runner reports that number
  // as the affected count.
  R<std::optional<std::uint64_t>> cas_update_rows(const ast::Update&,
                                                  const std::vector<Bytes>& keys) override {
    offered.push_back(keys);
    return cas_answer;
  }
  // Logs the write and also applies it, so that later statements in the same test read the changed
  // rows. The logged text lists fields by name, not in the order of the INSERT: columns (id, a)
  // appear as {"a":"x","id":1}.
  R<void> put(std::string_view, const RowBytes& key, const Document& doc) override {
    writes.push_back("put " + Value::from_document(doc).to_string());
    rows[key] = doc;
    return {};
  }
  // Goes through put row by row, so a batch of three leaves three entries in `writes`, in batch
  // order.
  R<void> put_batch(std::string_view table, const RowList& batch) override {
    for (const auto& [k, d] : batch) KV_TRY(put(table, k, d));
    return {};
  }
  // Logs the document the caller passes, but erases by key alone. A del that came after a put on
  // the same key would remove the new row, which is why the order of entries in `writes` matters
  // to the key-change test.
  R<void> del(std::string_view, const RowBytes& key, const Document& doc) override {
    writes.push_back("del " + Value::from_document(doc).to_string());
    rows.erase(key);
    return {};
  }
  // Refuses with an error, so ON CONFLICT statements are tested through the script driver and a
  // real database instead.
  R<bool> upsert_row(std::string_view, const RowBytes&, const Document&,
                     const ast::OnConflict&) override {
    return std::unexpected(EngineError::unsupported("not in this fake"));
  }

  // Stores the row directly instead of through put, so seed rows leave no entry in `writes` and a
  // test sees just what the runner wrote.
  void add_row(std::int64_t id, std::int64_t v) {
    Document d;
    d.insert("id", Value::from_int(id));
    d.insert("v", Value::from_int(v));
    rows[pk_key({Value::from_int(id)})] = d;
  }

  // Keyed by the encoded primary key, the same bytes pk_key yields and the runner passes to put
  // and del.
  std::map<Bytes, Document> rows;
  std::optional<std::uint64_t> accept_samples;
  // Empty declines the offered update; a value is handed back as the affected count.
  std::optional<std::uint64_t> cas_answer;
  IndexPaths uniques;
  int appends = 0;
  std::vector<TsSample> appended;
  // One entry per cas_update_rows call, holding the keys offered in that call, so the size of the
  // outer vector is the number of offers.
  std::vector<std::vector<Bytes>> offered;
  std::vector<std::string> writes;
};

// Gives each test a fresh database directory and a RecordingCluster on top of it. Statements run
// against the cluster, not through the driver, so they reach the real database just for the reads
// the cluster leaves to its base.
class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() : driver_(testing::fresh_dir("runner"), EngineOptions{}) {
    // The database has to be open before driver_.db() is dereferenced on the next line.
    driver_.exec("open");
    cluster_ = std::make_unique<RecordingCluster>(*driver_.db());
  }

  // Uses the two-argument run, with no place to leave rerank candidates, and skips the session
  // layer: table names reach the cluster as written in the SQL.
  std::expected<result::QueryOutput, EngineError> run_sql(const std::string& sql) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    return run(*st, *cluster_);
  }

  // Flattens a result to one comparable string: "error: ..." on failure, "affected N" for a write,
  // and "ok" for a result without a count, whose rows are not looked at.
  std::string outcome(const std::string& sql) {
    auto out = run_sql(sql);
    if (!out) return "error: " + out.error().to_string();
    if (const auto* n = out->affected_value()) return "affected " + std::to_string(*n);
    return "ok";
  }

  // Declared before cluster_ so that it is destroyed after it: the cluster is built over the
  // database this driver owns.
  testing::ScriptDriver driver_;
  std::unique_ptr<RecordingCluster> cluster_;
};

// Two rows with three numeric fields give 2 x 3 = 6 samples, yet the count reports the 2 rows.
// Within a row the fields come in name order (_x, cpu, mem), so index 3 is the first sample of row
// 'b'. A single leading underscore is an ordinary field name.
TEST_F(RunnerTest, TimeSeriesRowsBecomeOneSamplePerNumericField) {
  EXPECT_EQ(outcome("INSERT INTO m (host, ts, cpu, mem, _x) VALUES ('a', 1000, 1, 2.5, 3), "
                    "('b', '  2024-01-02T03:04:05Z ', 4, 5, 6)"),
            "affected 2");
  ASSERT_EQ(cluster_->appended.size(), 6u);
  const TsSample& first = cluster_->appended[0];
  // The field name travels as the label __field__, which sorts ahead of host.
  EXPECT_EQ(first.labels, (TsLabels{{"__field__", "_x"}, {"host", "a"}}));
  EXPECT_EQ(first.ts, 1000);
  EXPECT_EQ(first.value, 3.0);
  EXPECT_EQ(cluster_->appended[1].labels, (TsLabels{{"__field__", "cpu"}, {"host", "a"}}));
  EXPECT_EQ(cluster_->appended[2].value, 2.5);
  // 2024-01-02T03:04:05Z in milliseconds since the epoch; the spaces around the text in the INSERT
  // are ignored.
  EXPECT_EQ(cluster_->appended[3].ts, 1704164645000);

  struct Case {
    std::string ts;
    std::int64_t want;
  };
  // A float timestamp is truncated, 12.9 to 12, and one outside the 64-bit range is clamped to the
  // nearer end. The clamp has to come before the conversion, since casting such a double to an
  // integer is undefined in C++.
  for (const Case& c :
       {Case{"1.5e300", std::numeric_limits<std::int64_t>::max()},
        Case{"-1.5e300", std::numeric_limits<std::int64_t>::min()}, Case{"12.9", 12}}) {
    SCOPED_TRACE(c.ts);
    EXPECT_EQ(outcome("INSERT INTO m (host, ts, v) VALUES ('a', " + c.ts + ", 1)"), "affected 1");
    ASSERT_EQ(cluster_->appended.size(), 1u);
    EXPECT_EQ(cluster_->appended[0].ts, c.want);
  }
}

TEST_F(RunnerTest, BadTimeSeriesRowsAppendNothing) {
  struct Case {
    std::string values;
    std::string error;
  };
  // The name "__" counts as reserved although nothing follows the prefix. In the last case the
  // first row is valid and the second is not; no sample of the first may reach the store, so all
  // rows have to be checked before the append.
  const Case cases[] = {
      {"(ts, v) VALUES (1, 1)",
       "constraint violation: series key column host is required on every insert"},
      {"(host, ts, v) VALUES (5, 1, 1)",
       "type error: series key column host must be a string, found Int"},
      {"(host, v) VALUES ('a', 1)", "constraint violation: column ts is required on every insert"},
      {"(host, ts, v) VALUES ('a', true, 1)",
       "type error: ts must be a timestamp or integer milliseconds"},
      {"(host, ts, v) VALUES ('a', 'yesterday', 1)",
       "type error: ts must be a timestamp or integer milliseconds"},
      {"(host, ts, __x) VALUES ('a', 1, 1)",
       "constraint violation: column names starting with __ are reserved (__x)"},
      {"(host, ts, __) VALUES ('a', 1, 1)",
       "constraint violation: column names starting with __ are reserved (__)"},
      {"(host, ts, v) VALUES ('a', 1, 'high')",
       "type error: field v must be numeric, found String"},
      {"(host, ts) VALUES ('a', 1)",
       "constraint violation: insert must set at least one numeric field besides the series key "
       "and ts"},
      {"(host, ts, v) VALUES ('a', 1, 1), ('b', 2, NULL)",
       "type error: field v must be numeric, found Null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    EXPECT_EQ(outcome("INSERT INTO m " + c.values), "error: " + c.error);
  }
  // The counter spans the whole loop, so this one check covers every case above.
  EXPECT_EQ(cluster_->appends, 0);
  EXPECT_EQ(outcome("UPDATE m SET v = 1"),
            "error: unsupported: time-series tables are append-only; UPDATE is not supported");
  EXPECT_EQ(outcome("DELETE FROM m"),
            "error: unsupported: time-series tables are append-only; expired data is dropped by "
            "RETENTION");
}

// Samples older than their series' out-of-order window are dropped by the store, which keeps
// the rest: the statement succeeds and counts what was stored.
TEST(RunnerTimeSeriesTest, LateSamplesAreDroppedAndTheRestCounted) {
  testing::ScriptDriver d(testing::fresh_dir("runner_ts_late"), EngineOptions{});
  // Gives h1 and h2 a newest sample at 2000499, against which the lateness of the next insert is
  // measured.
  testing::run_ok(d, R"(open
CREATE TIMESERIES TABLE ticks (SERIES KEY (host))
INSERT INTO ticks (host, ts, v) VALUES ('h1', 2000499, 1.0), ('h2', 2000499, 1.0)
)");
  // The h1 and h2 samples lie about 500 seconds behind the newest of their own series (2000499 -
  // 1500000 = 500499 ms) and are dropped. h9 is a new series with nothing to be late against, so
  // its sample stays and the count is 1.
  EXPECT_EQ(testing::one(d,
                         "INSERT INTO ticks (host, ts, v) VALUES ('h1', 1500000, 42.0), "
                         "('h2', 1500001, 43.0), ('h9', 1999999, 44.0)"),
            "affected 1");
  // The full 64-bit time range leaves no stored sample out, so a late one that had been kept would
  // show up in the comparison.
  const auto got = ts_query(*d.db(), "ticks", {}, std::numeric_limits<std::int64_t>::min(),
                            std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<std::string> samples;
  for (const auto& [labels, points] : *got) {
    for (const auto& p : points) {
      // The last label is host, because __field__ sorts before it. std::to_string prints a double
      // with six decimals, hence "1.000000" in the expected strings.
      samples.push_back(labels.back().second + " " + std::to_string(p.ts) + " " +
                        std::to_string(p.value));
    }
  }
  EXPECT_EQ(samples, (std::vector<std::string>{"h1 2000499 1.000000", "h2 2000499 1.000000",
                                               "h9 1999999 44.000000"}));
  // A statement all of whose samples are stored counts its rows, not its samples.
  EXPECT_EQ(testing::one(d, "INSERT INTO ticks (host, ts, v, w) VALUES ('h9', 2000000, 1, 2)"),
            "affected 1");
}

// Every row a statement writes must give each vector index of its table a vector the index can
// find it by; one that does not refuses the whole statement before anything is written.
// Values that are no array hold no vector and pass, as do changes that leave the vector alone.
TEST(VectorRefusalTest, StatementsGivingUnusableVectorsWriteNothing) {
  testing::ScriptDriver d(testing::fresh_dir("runner_vector_refusals"), EngineOptions{});
  // The final put line stores row 9 with two numbers in a three-number index, something an INSERT
  // would refuse. The later cases need such a row to show that changes to its other fields still
  // pass.
  testing::run_ok(d, R"(open
CREATE TABLE d (PRIMARY KEY (id))
CREATE VECTOR INDEX dv ON d (emb) DIM 3 USING l2
INSERT INTO d (id, emb) VALUES (1, [1,0,0]), (2, [0,1,0])
put d [9] {"id": 9, "emb": [1, 2]}
)");
  // The id listing expected after a refused statement: the three seed rows and nothing else.
  const std::string kept = "[1]\n[2]\n[9]";
  struct Case {
    std::string sql;
    std::string outcome;
    // Left empty for the SELECT cases, which skips the listing.
    std::string ids_after;
  };
  // The cases share one database and run in order: ids 4 and 5 exist only after the next to last.
  // 1e39 is finite as a double but exceeds the 32-bit float range (about 3.4e38), so it is
  // reported as inf; 1e309 already overflows a double. A short vector on a row that DO NOTHING
  // skips passes, as with id 2, while the same vector on the new id 4 refuses the statement.
  const std::vector<Case> cases = {
      {"INSERT INTO d (id, emb) VALUES (4, [1.0, 2.0])",
       "error: type error: vector index 'dv' takes 3 numbers in emb, got 2", kept},
      {"INSERT INTO d (id, emb) VALUES (4, [1, 2, 3, 4])",
       "error: type error: vector index 'dv' takes 3 numbers in emb, got 4", kept},
      {"INSERT INTO d (id, emb) VALUES (4, [1, 2, 'x'])",
       "error: type error: vector index 'dv' takes numbers in emb, got a String at position 3",
       kept},
      {"INSERT INTO d (id, emb) VALUES (4, [1e39, 0, 0])",
       "error: type error: vector index 'dv' takes finite numbers in emb, got inf at position 1",
       kept},
      {"INSERT INTO d (id, emb) VALUES (4, [0, -1e39, 0])",
       "error: type error: vector index 'dv' takes finite numbers in emb, got -inf at position 2",
       kept},
      {"INSERT INTO d (id, emb) VALUES (4, [0, 0, 1e309])",
       "error: type error: vector index 'dv' takes finite numbers in emb, got inf at position 3",
       kept},
      {"INSERT INTO d (id, emb) VALUES (4, [0, 0, 1]), (5, [1, 2])",
       "error: type error: vector index 'dv' takes 3 numbers in emb, got 2", kept},
      {"UPDATE d SET emb = [1, 2] WHERE id = 1",
       "error: type error: vector index 'dv' takes 3 numbers in emb, got 2", kept},
      {"UPDATE d SET emb = [1, 0, 1e39]",
       "error: type error: vector index 'dv' takes finite numbers in emb, got inf at position 3",
       kept},
      {"INSERT INTO d (id, emb) VALUES (1, [0, 0, 1]) ON CONFLICT DO UPDATE SET emb = [1, 2]",
       "error: type error: vector index 'dv' takes 3 numbers in emb, got 2", kept},
      {"INSERT INTO d (id, emb) VALUES (2, [0, 0, 1]), (4, [1]) ON CONFLICT DO NOTHING",
       "error: type error: vector index 'dv' takes 3 numbers in emb, got 1", kept},
      {"SELECT id FROM d NEAREST (emb, [1.0, 0.1], 2)",
       "error: type error: query vector must have 3 numbers for vector index 'dv', got 2", ""},
      {"SELECT id FROM d NEAREST (emb, [1, 0, 0, 0], 2)",
       "error: type error: query vector must have 3 numbers for vector index 'dv', got 4", ""},
      {"SELECT id FROM d NEAREST (emb, [1e39, 0, 0], 2)",
       "error: type error: query vector must hold finite numbers, got inf at position 1", ""},
      {"SELECT id FROM d NEAREST (emb, [0, 1e309, 0], 2)",
       "error: type error: query vector must hold finite numbers, got inf at position 2", ""},
      // The row stored with a short vector takes changes of its other fields, and the conflict
      // that leaves a row's vector as it is passes.
      {"UPDATE d SET note = 'x' WHERE id = 9", "affected 1", kept},
      {"INSERT INTO d (id, emb) VALUES (9, [1]) ON CONFLICT DO UPDATE SET note = 'y'", "affected 1",
       kept},
      {"INSERT INTO d (id, emb) VALUES (2, [1]) ON CONFLICT DO NOTHING", "affected 0", kept},
      {"INSERT INTO d (id, emb) VALUES (4, NULL), (5, 'text'), (6, [[1, 2, 3]])",
       "error: type error: vector index 'dv' takes numbers in emb, got an Array at position 1",
       kept},
      {"INSERT INTO d (id, emb, note) VALUES (4, NULL, 1), (5, 'text', 2)", "affected 2",
       "[1]\n[2]\n[4]\n[5]\n[9]"},
      {"INSERT INTO d (id, note) VALUES (6, 3)", "affected 1", "[1]\n[2]\n[4]\n[5]\n[6]\n[9]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const std::string got = testing::one(d, c.sql);
    // Keeps the first line of the output, which is enough for an error or a count; without a
    // newline, find gives npos and substr returns the whole string.
    EXPECT_EQ(got.substr(0, got.find('\n')), c.outcome);
    if (c.ids_after.empty()) continue;
    EXPECT_EQ(testing::one(d, "SELECT id FROM d ORDER BY id"), "columns: id\n" + c.ids_after);
  }
  // Row 1 keeps its vector: it is still the nearest to its own.
  EXPECT_EQ(testing::one(d, "SELECT id FROM d NEAREST (emb, [1, 0, 0], 1)"), "columns: id\n[1]");
  // The outer brackets are the row and the inner ones the array. The vector is unchanged although
  // an UPDATE and an ON CONFLICT DO UPDATE both tried to replace it.
  EXPECT_EQ(testing::one(d, "SELECT emb FROM d WHERE id = 1"), "columns: emb\n[[1,0,0]]");
  // SQL has no literal for NaN.
  const Value nan = Value::from_array(Array{Value::from_float(std::nan(""))});
  // Calls the check directly with a dimension of 1, so the single NaN has the right count and
  // fails on its value.
  const auto refused = vector::check_row_vector("dv", "emb", 1, &nan);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "type error: vector index 'dv' takes finite numbers in emb, got NaN at position 1");
}

// WHERE id = 5 fixes the key, so that key is offered first and the key of the matched row second.
// Both offers name row 5, and as both are declined the runner puts the row itself.
TEST_F(RunnerTest, UpdateOffersPinnedThenMatchedKeysBeforeWritingItself) {
  cluster_->add_row(5, 1);
  cluster_->add_row(6, 1);
  EXPECT_EQ(outcome("UPDATE t SET v = 2 WHERE id = 5"), "affected 1");
  ASSERT_EQ(cluster_->offered.size(), 2u);
  EXPECT_EQ(cluster_->offered[0], std::vector<Bytes>{pk_key({Value::from_int(5)})});
  EXPECT_EQ(cluster_->offered[1], std::vector<Bytes>{pk_key({Value::from_int(5)})});
  EXPECT_EQ(cluster_->writes, std::vector<std::string>{R"(put {"id":5,"v":2})"});

  cluster_->offered.clear();
  cluster_->writes.clear();
  // From here on the cluster accepts offers. The 9 is deliberately unlike the real number of
  // matches, so that "affected 9" can only have come from the cluster.
  cluster_->cas_answer = 9;
  // Row 5 got v = 2 from the first update, so row 6 is the one match. No key is fixed by this
  // WHERE, which leaves a single offer.
  EXPECT_EQ(outcome("UPDATE t SET v = 3 WHERE v = 1"), "affected 9");
  ASSERT_EQ(cluster_->offered.size(), 1u);
  EXPECT_EQ(cluster_->offered[0], std::vector<Bytes>{pk_key({Value::from_int(6)})});
  EXPECT_TRUE(cluster_->writes.empty());
  // A key change is never offered: the runner moves the rows itself.
  cluster_->offered.clear();
  // cas_answer is still 9 here; a count of 2 shows that the runner did the work.
  EXPECT_EQ(outcome("UPDATE t SET id = id + 10"), "affected 2");
  EXPECT_TRUE(cluster_->offered.empty());
}

TEST_F(RunnerTest, UpdateGivingTwoRowsOneUniqueValueWritesNothing) {
  cluster_->add_row(1, 1);
  cluster_->add_row(2, 2);
  // The stored index name carries its database before the \x1f separator; the error text below
  // shows the bare u_v.
  cluster_->uniques = {{"db\x1fu_v", {"v"}}};
  // No stored row holds 7. The clash is between the two new documents, so it has to be found by
  // comparing them with each other before the first put.
  EXPECT_EQ(outcome("UPDATE t SET v = 7"), "error: unique violation: index \"u_v\" already has 7");
  // The values go from 1 and 2 to 2 and 3. Row 1 takes the value row 2 is giving up, which is
  // allowed because new values are compared with new values.
  EXPECT_EQ(outcome("UPDATE t SET v = v + 1"), "affected 2");
  // Two puts in total, both from the second statement.
  EXPECT_EQ(cluster_->writes.size(), 2u);
}

TEST_F(RunnerTest, KeyChangesDeleteEveryOldRowBeforePuttingAnyNewOne) {
  cluster_->add_row(1, 10);
  cluster_->add_row(2, 20);
  cluster_->add_row(3, 30);
  // Rows 1 and 2 would move to 2 and 3. Key 2 is being vacated, but row 3 is outside the WHERE and
  // stays, so the whole statement is refused.
  EXPECT_EQ(outcome("UPDATE t SET id = id + 1 WHERE id < 3"),
            "error: constraint violation: UPDATE would move a row onto primary key 3, which "
            "another row holds; nothing was changed");
  // No stored row has id 9; the two moved rows collide with each other and get the same error.
  EXPECT_EQ(outcome("UPDATE t SET id = 9 WHERE id < 3"),
            "error: constraint violation: UPDATE would move a row onto primary key 9, which "
            "another row holds; nothing was changed");
  EXPECT_TRUE(cluster_->writes.empty());
  // Here the targets 2 and 3 are held by rows that move as well, so the move is legal. Had the row
  // moved from 1 to 2 been put before the old row 2 was deleted, that delete would have removed
  // it.
  EXPECT_EQ(outcome("UPDATE t SET id = id + 1"), "affected 3");
  EXPECT_EQ(cluster_->writes,
            (std::vector<std::string>{R"(del {"id":1,"v":10})", R"(del {"id":2,"v":20})",
                                      R"(del {"id":3,"v":30})", R"(put {"id":2,"v":10})",
                                      R"(put {"id":3,"v":20})", R"(put {"id":4,"v":30})"}));
  ASSERT_EQ(cluster_->rows.size(), 3u);
  // The lowest key is now 2 and carries the value that belonged to id 1.
  EXPECT_EQ(cluster_->rows.begin()->second.get("v")->as_int(), 10);
}

TEST_F(RunnerTest, InsertTakesTheShorterOfColumnsAndValues) {
  // The parser refuses a count mismatch; other front ends build the statement themselves.
  auto insert = [&](std::vector<std::string> columns, std::vector<Value> values) {
    ast::Insert ins;
    ins.table = "t";
    ins.columns = std::move(columns);
    ins.rows.emplace_back();
    for (auto& v : values) ins.rows.back().push_back(Expr::literal(std::move(v)));
    auto out = run(ast::Statement(std::move(ins)), *cluster_);
    return out && out->affected_value() && *out->affected_value() == 1;
  };
  const Value s_x = Value::from_string("x");
  // Two columns with three values: the surplus value is dropped.
  EXPECT_TRUE(insert({"id", "a"}, {Value::from_int(1), s_x, Value::from_string("surplus")}));
  // Three columns with two values: b is absent from the stored document, not present as null.
  EXPECT_TRUE(insert({"id", "a", "b"}, {Value::from_int(2), Value::from_string("y")}));
  // A column named twice keeps its last value.
  EXPECT_EQ(outcome("INSERT INTO t (id, a, a) VALUES (3, 'first', 'second')"), "affected 1");
  EXPECT_EQ(cluster_->writes,
            (std::vector<std::string>{R"(put {"a":"x","id":1})", R"(put {"a":"y","id":2})",
                                      R"(put {"a":"second","id":3})"}));
  // Adding 1 to the largest 64-bit integer is an error in the second row, and the valid row 4 must
  // not be written before it is found. The first 17 characters are exactly "error: type error".
  EXPECT_EQ(
      outcome("INSERT INTO t (id, a) VALUES (4, 1), (5, 9223372036854775807 + 1)").substr(0, 17),
      "error: type error");
  EXPECT_EQ(cluster_->writes.size(), 3u);
}

TEST_F(RunnerTest, NonDataStatementsAndLogTablesAreRefused) {
  EXPECT_EQ(outcome("SHOW TABLES"),
            "error: unsupported: non-data statement reached the data-plane executor");
  EXPECT_EQ(outcome("CREATE TABLE x (PRIMARY KEY (id))"),
            "error: unsupported: non-data statement reached the data-plane executor");
  // The refusal depends on the table name and comes ahead of the key lookup, where this cluster
  // would have answered that the table is not found.
  for (const std::string sql : {"INSERT INTO _job_state (id) VALUES (1)", "DELETE FROM _job_state",
                                "UPDATE _job_state SET a = 1"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(outcome(sql),
              "error: constraint violation: table '_job_state' belongs to the job system and is "
              "read-only to clients — a hand-written row would be indistinguishable from a real "
              "one");
  }
  // The local search layer finds the predicate and no index for it; the shape checks still hold.
  // The table is in the local catalog, as on every member, so it is found and lacks an index.
  {
    auto made = kvoril_sql::parser::parse("CREATE TABLE t (PRIMARY KEY (id))");
    ASSERT_TRUE(made && driver_.db()->execute_statement(std::move(*made)));
  }
  for (const auto& [sql, text] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT id FROM t WHERE match(body, 'x')",
            "error: unsupported: table 't' has no search index"},
           {"SELECT id, score() FROM t",
            "error: type error: score() is only valid in a query with a MATCH()/SEARCH() "
            "predicate"},
           {"SELECT id FROM t ORDER BY score() DESC",
            "error: type error: score() is only valid in a query with a MATCH()/SEARCH() "
            "predicate"},
           {"SELECT id FROM t WHERE id = 1 RANK BY RRF",
            "error: unsupported: RANK BY RRF requires a NEAREST (vector) clause"}}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(outcome(sql), text);
  }
  EXPECT_EQ(outcome("SELECT * FROM t ORDER BY id LIMIT 2 AFTER (1)"),
            "error: unsupported: AFTER requires a MATCH()/SEARCH() query ordered by score() DESC "
            "or a column, or a plain SELECT of bare columns ordered by the table's single-column "
            "primary key ASC with a LIMIT; otherwise page with `WHERE <col> > <last>` instead");
  // The WHERE clause holds a plain comparison, so there is no search result to rerank.
  EXPECT_EQ(outcome("SELECT * FROM t WHERE id > 1 RERANK"),
            "error: unsupported: RERANK requires a MATCH()/SEARCH() predicate in WHERE "
            "(optionally with NEAREST … RANK BY RRF)");
}

}  // namespace
}  // namespace kvoril_engine::exec
