// Streamed two-table joins against the gathered join: the same rows in the same order, the same
// errors, on one and on several workers, inside a transaction, and charged to the byte budget.

#include "kvoril_engine/exec/read/join_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/join.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/flush.h"

namespace kvoril_engine::exec {
namespace {

using Lines = std::vector<std::string>;
using testing::ScriptDriver;

Select parse_select(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  if (!st) throw std::runtime_error(sql + ": " + st.error().to_string());
  return *st->get_if<Select>();
}

std::string render(const SResult<ResultSet>& r) {
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  for (const auto& c : r->columns) out += c + "|";
  for (const auto& row : r->rows) {
    out += "\n";
    for (const Value& v : row) out += v.debug_string() + "|";
  }
  return out;
}

// The gathered join and the row pipeline, as every join ran before the streamed path.
SResult<ResultSet> gathered(const Select& s, Cluster& cluster) {
  auto docs = gather_join_docs(s, cluster);
  if (!docs) return std::unexpected(std::move(docs).error());
  return project(s, std::move(*docs), join_hidden_keys(s));
}

void run_all(ScriptDriver& d, std::initializer_list<const char*> sqls) {
  for (const char* sql : sqls) {
    const Lines out = d.exec(sql);
    ASSERT_EQ(out.size(), 1u) << sql;
    ASSERT_FALSE(out[0].starts_with("error")) << sql << ": " << out[0];
  }
}

// Keys of every numeric kind, NULL, missing and string keys, integers past 2^53 that share a
// hash key without being equal, nested documents, and a left column named like the right table.
class JoinStreamTest : public ::testing::Test {
 protected:
  JoinStreamTest() : driver_(testing::fresh_dir("join_stream"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), Lines{"ok"});
    run_all(driver_,
            {
                "CREATE TABLE a (PRIMARY KEY (id))",
                "CREATE TABLE b (PRIMARY KEY (id))",
                "INSERT INTO a (id, k, title, n) VALUES (1, 1, 'one', {'x': 1}), "
                "(2, 2.5, 'two', {'x': 2}), (3, NULL, 'three', NULL), (5, 9007199254740993, "
                "'big', 5), (6, 1.0, 'float', {'y': 1}), (7, '1', 'text', {'x': 7})",
                "INSERT INTO a (id, b, title) VALUES (4, {'title': 'shadow', 'x': 40}, 'four')",
                "INSERT INTO b (id, a_id, title, x, n) VALUES (10, 1, 'b10', 5, {'x': 10}), "
                "(11, 1.0, 'b11', 2, NULL), (12, 2.5, 'b12', 9, {'x': 12}), (13, 7, 'b13', 4, 1), "
                "(14, NULL, 'b14', 1, NULL), (16, 9007199254740992, 'b16', 8, NULL), "
                "(17, '1', 'b17', 3, {'x': 17}), (18, 1, 'b18', NULL, {'x': 18})",
                "INSERT INTO b (id, title, x) VALUES (15, 'b15', 6)",
            });
  }
  ScriptDriver driver_;
};

TEST_F(JoinStreamTest, AgreesWithTheGatheredJoinRowForRow) {
  static const char* kQueries[] = {
      "SELECT a.id, b.id FROM a JOIN b ON a.k = b.a_id",
      "SELECT a.id, b.id, title FROM a LEFT JOIN b ON b.a_id = a.k",
      "SELECT a.id, b.title, x FROM a LEFT JOIN b ON a.k = b.a_id WHERE x IS NULL OR x > 3",
      "SELECT a.id, b.x FROM a LEFT JOIN b ON a.k = b.a_id AND b.x > 4",
      "SELECT a.id, b.id FROM a JOIN b ON a.k = b.a_id AND a.title < b.title",
      // Unqualified names: the first table to have the column wins, a nested path reads it.
      "SELECT a.id, n.x, b.n.x, n FROM a LEFT JOIN b ON a.id = b.a_id",
      "SELECT id, b.id, title, x FROM a JOIN b ON k = b.a_id",
      // A padded row has no `b`: b.title is then a's own column `b`.
      "SELECT a.id, b.title, b.x FROM a LEFT JOIN b ON a.id = b.a_id",
      // The left rows have no a_id: no usable key, every right row is tried and the unqualified
      // name reads b's column.
      "SELECT a.id, b.id FROM a JOIN b ON a_id = b.a_id",
      "SELECT a.id, b.id FROM a JOIN b ON a.k = b.a_id ORDER BY b.x DESC, a.id LIMIT 3 OFFSET 1",
      "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k = b.a_id LIMIT 4",
      "SELECT DISTINCT a.k FROM a JOIN b ON a.k = b.a_id",
      "SELECT DISTINCT b.x > 4 FROM a JOIN b ON a.k = b.a_id ORDER BY b.x > 4 LIMIT 1",
      "SELECT a.id + b.x, b.title, b.x * 2 AS twice FROM a JOIN b ON a.id = b.a_id",
      "SELECT p.id, q.id, q.title FROM a AS p LEFT JOIN b AS q ON q.a_id = p.id",
      "SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id WHERE b.nothing IS NULL",
      // Evaluation errors and a non-boolean ON.
      "SELECT a.id FROM a JOIN b ON a.k = b.a_id WHERE b.title + 1",
      "SELECT a.id FROM a LEFT JOIN b ON a.id = b.a_id AND b.x",
      "SELECT a.id FROM a JOIN nowhere ON a.id = nowhere.a_id",
      "SELECT a.id FROM nowhere JOIN b ON nowhere.id = b.a_id",
  };
  LocalRead reader(*driver_.db());
  for (const char* sql : kQueries) {
    const Select s = parse_select(sql);
    ASSERT_TRUE(plan_join_stream(s).has_value()) << sql;
    auto streamed = run_select_impl(s, reader);
    EXPECT_EQ(render(streamed), render(gathered(s, reader))) << sql;
  }
  // The values themselves, for one query, so both paths cannot be wrong together.
  auto out =
      run_select_impl(parse_select("SELECT a.id, b.id FROM a JOIN b ON a.k = b.a_id"), reader);
  ASSERT_TRUE(out);
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (const auto& row : out->rows) pairs.emplace_back(*row[0].get_int(), *row[1].get_int());
  const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
      {1, 10}, {1, 11}, {1, 18}, {2, 12}, {6, 10}, {6, 11}, {6, 18}, {7, 17}};
  EXPECT_EQ(pairs, want);
}

// Right keys that are all whole numbers in a short range are found by position; a fraction, a
// key past the range, a text key or a wide range must give what the hashed lookup gives.
TEST_F(JoinStreamTest, WholeNumberKeysAgreeWithTheGatheredJoin) {
  run_all(driver_,
          {
              "CREATE TABLE c (PRIMARY KEY (id))",
              "INSERT INTO c (id, ref) VALUES (1, 1), (2, 1), (3, 2), (4, -3), (5, NULL), "
              "(6, 2.0), (7, 40), (8, 7)",
              "INSERT INTO c (id) VALUES (9)",
              "CREATE TABLE d (PRIMARY KEY (id))",
              "INSERT INTO d (id, ref) VALUES (1, 1), (2, 2.5), (3, 7)",
              "CREATE TABLE e (PRIMARY KEY (id))",
              "INSERT INTO e (id, ref) VALUES (1, 1), (2, 5000000), (3, 9007199254740993)",
              "INSERT INTO a (id, k, title) VALUES (8, 2.0, 'whole'), (9, -3, 'neg'), "
              "(10, 40.5, 'past'), (11, 1e300, 'huge')",
          });
  LocalRead reader(*driver_.db());
  for (const char* right : {"c", "d", "e"}) {
    for (const std::string& sql :
         {"SELECT a.id, r.id FROM a JOIN " + std::string(right) + " AS r ON a.k = r.ref",
          "SELECT a.id, r.id FROM a LEFT JOIN " + std::string(right) + " AS r ON r.ref = a.id",
          "SELECT a.title, r.ref FROM a LEFT JOIN " + std::string(right) +
              " AS r ON a.k = r.ref AND r.id > 1"}) {
      const Select s = parse_select(sql);
      ASSERT_TRUE(plan_join_stream(s).has_value()) << sql;
      EXPECT_EQ(render(run_select_impl(s, reader)), render(gathered(s, reader))) << sql;
    }
  }
  auto out = run_select_impl(
      parse_select("SELECT a.id, c.id FROM a JOIN c ON a.k = c.ref ORDER BY a.id, c.id"), reader);
  ASSERT_TRUE(out);
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (const auto& row : out->rows) pairs.emplace_back(*row[0].get_int(), *row[1].get_int());
  const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
      {1, 1}, {1, 2}, {6, 1}, {6, 2}, {8, 3}, {8, 6}, {9, 4}};
  EXPECT_EQ(pairs, want);
}

TEST_F(JoinStreamTest, OtherShapesKeepTheGatheredJoin) {
  static const char* kQueries[] = {
      "SELECT * FROM a JOIN b ON a.id = b.a_id",
      "SELECT a.id, b FROM a JOIN b ON a.id = b.a_id",
      "SELECT a.id FROM a RIGHT JOIN b ON a.id = b.a_id",
      "SELECT a.id FROM a CROSS JOIN b",
      "SELECT a.id FROM a JOIN b ON a.id < b.a_id",
      "SELECT a.id FROM a JOIN a ON a.id = a.k",
      "SELECT a.title, COUNT(*) FROM a JOIN b ON a.id = b.a_id GROUP BY a.title",
      "SELECT a.id FROM a JOIN b ON a.id = b.a_id JOIN b AS c ON c.a_id = a.id",
      "SELECT a.id + 1 FROM a JOIN b ON a.id = b.a_id LIMIT 2",
  };
  for (const char* sql : kQueries) EXPECT_FALSE(plan_join_stream(parse_select(sql))) << sql;
}

TEST_F(JoinStreamTest, InsideATransactionBothSidesSeeItsWrites) {
  run_all(driver_, {"BEGIN", "INSERT INTO a (id, k) VALUES (8, 99)",
                    "INSERT INTO b (id, a_id, title) VALUES (19, 99, 'b19')"});
  EXPECT_EQ(driver_.exec("SELECT a.id, b.title FROM a JOIN b ON a.k = b.a_id WHERE a.k = 99"),
            (Lines{"columns: a.id, b.title", "[8,\"b19\"]"}));
  run_all(driver_, {"ROLLBACK"});
}

// Inside a transaction its own rows come decoded, not as stored bytes: a missing key, a NULL key
// and a key of another numeric kind must join as the stored rows do.
TEST_F(JoinStreamTest, DecodedRowsOfATransactionJoinAsStoredRowsDo) {
  const char* sql = "SELECT a.id, b.id, b.x FROM a LEFT JOIN b ON a.k = b.a_id";
  run_all(driver_, {"BEGIN", "INSERT INTO a (id, k) VALUES (20, 7.0), (21, NULL), (22, 1)",
                    "INSERT INTO a (id) VALUES (23)"});
  const Lines inside = driver_.exec(sql);
  run_all(driver_, {"COMMIT"});
  EXPECT_EQ(inside, driver_.exec(sql));
  const Lines want_tail = {"[20,13,4]", "[21,null,null]", "[22,10,5]",
                           "[22,11,2]", "[22,18,null]",   "[23,null,null]"};
  ASSERT_GE(inside.size(), want_tail.size());
  EXPECT_EQ(Lines(inside.end() - static_cast<std::ptrdiff_t>(want_tail.size()), inside.end()),
            want_tail);
}

TEST_F(JoinStreamTest, KeptRowsAreChargedToTheByteBudget) {
  std::string sql = "INSERT INTO b (id, a_id) VALUES ";
  for (int i = 0; i < 2000; ++i) sql += (i ? ", (" : "(") + std::to_string(100 + i) + ", 1)";
  run_all(driver_, {sql.c_str()});
  driver_.db()->scan_byte_budget = 1 << 18;
  // 2000 kept rows of 224 bytes: past 256 KiB, which the rows read alone stay well under.
  const Lines out = driver_.exec("SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("error: resource limit: scan result exceeded 262144 bytes"))
      << out[0];
  // The rows WHERE drops are not kept.
  const Lines few =
      driver_.exec("SELECT a.id, b.id FROM a JOIN b ON a.id = b.a_id WHERE b.id < 12");
  EXPECT_EQ(few, (Lines{"columns: a.id, b.id", "[1,10]", "[1,11]"}));
}

// Several workers: the left table cut into key ranges, joined rows in key order all the same.
TEST(JoinStreamParallel, PartsKeepTheGatheredOrder) {
  EngineOptions o;
  o.parallel_scan_threads = 4;
  o.parallel_min_bytes = 1;
  ScriptDriver d(testing::fresh_dir("join_stream_par"), o);
  ASSERT_EQ(d.exec("open"), Lines{"ok"});
  run_all(d, {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE u (PRIMARY KEY (id))"});
  const std::string pad(300, 'p');
  for (int start = 0; start < 3000; start += 500) {
    std::string sql = "INSERT INTO t (id, uid, pad) VALUES ";
    for (int id = start; id < start + 500; ++id) {
      sql += (id != start ? ", (" : "(") + std::to_string(id) + ", " +
             (id % 11 == 0 ? "NULL" : std::to_string((id * 7) % 400)) + ", '" + pad + "')";
    }
    run_all(d, {sql.c_str()});
  }
  // The right side is large enough to be read on several workers too; each key has two rows,
  // which must stay in key order.
  std::string sql = "INSERT INTO u (id, tid, v, pad) VALUES ";
  for (int id = 0; id < 600; ++id) {
    sql += (id ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 300) + ", " +
           std::to_string(id * 3) + ", '" + pad + "')";
  }
  run_all(d, {sql.c_str()});
  for (const char* table : {"t", "u"}) {
    Engine& e = *d.db()->table_engines().at(table);
    ASSERT_TRUE(e.freeze());
    while (auto job = e.take_flush_job()) {
      auto built = Engine::build_flush(*job);
      ASSERT_TRUE(built) << built.error().to_string();
      ASSERT_TRUE(e.install_flush(std::move(*job), std::move(*built)));
    }
  }
  LocalRead reader(*d.db());
  setenv("KVORIL_PARSCAN_DEBUG", "", 1);
  ::testing::internal::CaptureStderr();
  const Select s = parse_select("SELECT t.id, u.id, u.v FROM t LEFT JOIN u ON t.uid = u.tid");
  auto streamed = run_select_impl(s, reader);
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("KVORIL_PARSCAN_DEBUG");
  // The right side is built first, on several workers, then the left side is streamed.
  const std::size_t right_gate = err.find("parscan gate: table=u threads=4");
  const std::size_t left_gate = err.find("parscan gate: table=t threads=4");
  ASSERT_NE(right_gate, std::string::npos) << err;
  ASSERT_NE(left_gate, std::string::npos) << err;
  EXPECT_LT(right_gate, left_gate) << err;
  const std::string right_lines = err.substr(right_gate, left_gate - right_gate);
  EXPECT_NE(right_lines.find("parscan: chunk 1 "), std::string::npos) << err;
  EXPECT_NE(err.find("parscan: chunk 1 ", left_gate), std::string::npos) << err;
  ASSERT_TRUE(streamed) << streamed.error().to_string();
  EXPECT_GT(streamed->rows.size(), 3000u);
  EXPECT_EQ(render(streamed), render(gathered(s, reader)));
}

// A right side of more rows than one block of its row store, built on one worker and on
// several: rows past the first blocks are found by key and paired with the right values.
TEST(JoinStreamParallel, LargeRightSidesKeepEveryRow) {
  for (const bool flushed : {false, true}) {
    EngineOptions o;
    o.parallel_scan_threads = 4;
    o.parallel_min_bytes = 1;
    ScriptDriver d(testing::fresh_dir("join_stream_big"), o);
    ASSERT_EQ(d.exec("open"), Lines{"ok"});
    run_all(d, {"CREATE TABLE l (PRIMARY KEY (id))", "CREATE TABLE r (PRIMARY KEY (id))"});
    for (int start = 0; start < 10000; start += 2000) {
      std::string sql = "INSERT INTO r (id, ref, v) VALUES ";
      for (int id = start; id < start + 2000; ++id) {
        sql += (id != start ? ", (" : "(") + std::to_string(id) + ", " +
               std::to_string(id % 5000) + ", " + std::to_string(id * 3) + ")";
      }
      run_all(d, {sql.c_str()});
    }
    run_all(d, {"INSERT INTO l (id, k) VALUES (1, 0), (2, 4095), (3, 4096), (4, 4999), (5, 5000), "
                "(6, 4097.5)"});
    if (flushed) {
      Engine& e = *d.db()->table_engines().at("r");
      ASSERT_TRUE(e.freeze());
      while (auto job = e.take_flush_job()) {
        auto built = Engine::build_flush(*job);
        ASSERT_TRUE(built) << built.error().to_string();
        ASSERT_TRUE(e.install_flush(std::move(*job), std::move(*built)));
      }
    }
    LocalRead reader(*d.db());
    const Select s = parse_select("SELECT l.id, r.id, r.v FROM l LEFT JOIN r ON l.k = r.ref");
    auto streamed = run_select_impl(s, reader);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    EXPECT_EQ(render(streamed), render(gathered(s, reader))) << flushed;
    std::vector<std::vector<std::int64_t>> got;
    for (const auto& row : streamed->rows) {
      got.push_back({*row[0].get_int(), row[1].get_int() ? *row[1].get_int() : -1,
                     row[2].get_int() ? *row[2].get_int() : -1});
    }
    const std::vector<std::vector<std::int64_t>> want = {
        {1, 0, 0},       {1, 5000, 15000},  {2, 4095, 12285}, {2, 9095, 27285},
        {3, 4096, 12288}, {3, 9096, 27288}, {4, 4999, 14997}, {4, 9999, 29997},
        {5, -1, -1},     {6, -1, -1}};
    EXPECT_EQ(got, want) << flushed;
  }
}

// Parts that each keep many rows, sorted afterwards: every row keeps its own ORDER BY values.
TEST(JoinStreamParallel, ManyRowsPerPartKeepTheirSortValues) {
  EngineOptions o;
  o.parallel_scan_threads = 4;
  o.parallel_min_bytes = 1;
  ScriptDriver d(testing::fresh_dir("join_stream_sorted"), o);
  ASSERT_EQ(d.exec("open"), Lines{"ok"});
  run_all(d, {"CREATE TABLE l (PRIMARY KEY (id))", "CREATE TABLE r (PRIMARY KEY (id))"});
  for (int start = 0; start < 4000; start += 1000) {
    std::string sql = "INSERT INTO l (id, k, w) VALUES ";
    for (int id = start; id < start + 1000; ++id) {
      sql += (id != start ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 97) +
             ", " + std::to_string((id * 37) % 1009) + ")";
    }
    run_all(d, {sql.c_str()});
  }
  run_all(d, {"INSERT INTO r (id, ref, v) VALUES (1, 3, 30), (2, 5, 50), (3, 5, 51), (4, 96, 9)"});
  Engine& e = *d.db()->table_engines().at("l");
  ASSERT_TRUE(e.freeze());
  while (auto job = e.take_flush_job()) {
    auto built = Engine::build_flush(*job);
    ASSERT_TRUE(built) << built.error().to_string();
    ASSERT_TRUE(e.install_flush(std::move(*job), std::move(*built)));
  }
  LocalRead reader(*d.db());
  for (const char* sql : {"SELECT l.id, r.v FROM l LEFT JOIN r ON l.k = r.ref ORDER BY l.w, l.id",
                          "SELECT l.id, r.v FROM l JOIN r ON l.k = r.ref ORDER BY l.w DESC"}) {
    const Select s = parse_select(sql);
    ASSERT_TRUE(plan_join_stream(s).has_value()) << sql;
    auto streamed = run_select_impl(s, reader);
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    EXPECT_EQ(render(streamed), render(gathered(s, reader))) << sql;
  }
}

// Joins that decode each left row into plain values, against the path that evaluates every pair
// and the gathered join: keys of every kind (NULL and missing, Int against Float past 2^53,
// Decimal and Timestamp against Int, instants written as text, arrays and wide decimals that
// meet every row), duplicate keys on both sides, missing and nested columns, a column selected
// twice, and padded rows that read the left column named like the right binding; on stored rows
// and on a transaction's own rows.
TEST(JoinStreamDirect, AgreesWithThePairPathAndTheGatheredJoin) {
  ScriptDriver d(testing::fresh_dir("join_stream_direct"), EngineOptions{});
  ASSERT_EQ(d.exec("open"), Lines{"ok"});
  Database& db = *d.db();
  auto put = [&db](const std::string& table, std::vector<std::pair<std::string, Value>> fields) {
    Document doc;
    for (auto& [name, v] : fields) doc.insert(name, std::move(v));
    LocalCluster lc(db);
    auto key = primary_key_bytes({"id"}, doc);
    ASSERT_TRUE(key) << key.error().to_string();
    ASSERT_TRUE(lc.put(table, *key, doc));
    ASSERT_TRUE(lc.flush_pending());
  };
  auto I = [](std::int64_t i) { return Value::from_int(i); };
  auto F = [](double f) { return Value::from_float(f); };
  auto S = [](const char* s) { return Value::from_string(s); };
  auto D = [](__int128 m, std::uint32_t scale) { return Value::from_decimal(m, scale); };
  auto T = [](std::int64_t ms) { return Value::from_timestamp(ms); };
  auto A = [](std::vector<Value> items) { return Value::from_array(std::move(items)); };
  auto doc = [](const char* name, Value v) {
    Document inner;
    inner.insert(name, std::move(v));
    return Value::from_document(std::move(inner));
  };
  const std::int64_t two53 = std::int64_t{1} << 53;
  const char* instant = "1970-01-01T00:00:01Z";
  for (const char* t : {"l", "r", "s", "e"}) {
    run_all(d, {("CREATE TABLE " + std::string(t) + " (PRIMARY KEY (id))").c_str()});
  }
  const std::vector<std::vector<std::pair<std::string, Value>>> left = {
      {{"id", I(1)}, {"k", I(1)}, {"t", S("x")}, {"n", doc("x", I(3))}},
      {{"id", I(2)}, {"k", I(1)}},
      {{"id", I(3)}, {"k", F(1.0)}, {"n", doc("x", F(1.0))}},
      {{"id", I(4)}, {"k", I(two53 + 1)}, {"t", S("abc")}},
      {{"id", I(5)}, {"k", F(static_cast<double>(two53))}},
      {{"id", I(6)}, {"k", D(150, 2)}, {"n", I(7)}},
      {{"id", I(7)}, {"k", D(1, 0)}},
      {{"id", I(8)}, {"k", T(1000)}, {"t", Value()}},
      {{"id", I(9)}, {"k", S(instant)}},
      {{"id", I(10)}, {"k", S("abc")}, {"r", doc("v", I(99))}},
      {{"id", I(11)}, {"k", Value()}, {"r", I(5)}},
      {{"id", I(12)}, {"r", doc("id", S("left"))}},
      {{"id", I(13)}, {"k", A({I(2), I(3)})}},
      {{"id", I(14)}, {"k", D(__int128{1} << 60, 0)}},
      {{"id", I(15)}, {"k", I(two53)}},
      {{"id", I(16)}, {"k", Value::from_bool(true)}},
      {{"id", I(17)}, {"k", F(-0.0)}},
      {{"id", I(18)}, {"k", D(1, 23)}},
      {{"id", I(19)}, {"k", I(3)}, {"n", doc("x", I(1))}},
  };
  for (const auto& row : left) put("l", row);
  // r has right keys that every left row must be tried with, s the same rows without them, e
  // only small whole numbers, which are found by position.
  const std::vector<std::vector<std::pair<std::string, Value>>> right = {
      {{"id", I(101)}, {"ref", I(1)}, {"v", I(10)}, {"w", doc("y", I(3))}},
      {{"id", I(102)}, {"ref", F(1.0)}, {"v", I(11)}},
      {{"id", I(103)}, {"ref", I(1)}, {"w", doc("y", I(1))}},
      {{"id", I(104)}, {"ref", I(two53)}, {"v", I(13)}},
      {{"id", I(105)}, {"ref", I(two53 + 1)}, {"v", I(14)}},
      {{"id", I(106)}, {"ref", F(1.5)}, {"v", S("fifteen")}},
      {{"id", I(107)}, {"ref", T(1000)}, {"v", I(16)}},
      {{"id", I(108)}, {"ref", I(1000)}, {"v", I(17)}},
      {{"id", I(109)}, {"ref", S("abc")}, {"v", I(18)}},
      {{"id", I(110)}, {"ref", Value()}, {"v", I(19)}},
      {{"id", I(111)}, {"v", I(20)}},
      {{"id", I(112)}, {"ref", A({I(1), I(2)})}, {"v", I(21)}},
      {{"id", I(113)}, {"ref", D(100, 2)}, {"v", I(22)}},
      {{"id", I(114)}, {"ref", D(__int128{1} << 60, 0)}, {"v", I(23)}},
      {{"id", I(115)}, {"ref", S(instant)}, {"v", I(24)}},
      {{"id", I(116)}, {"ref", Value::from_bool(true)}, {"v", I(25)}},
      {{"id", I(117)}, {"ref", I(0)}, {"v", I(26)}},
      {{"id", I(118)}, {"ref", F(-0.0)}, {"v", I(27)}},
      {{"id", I(119)}, {"ref", I(3)}, {"v", I(28)}, {"w", doc("y", I(1000))}},
  };
  for (const auto& row : right) {
    put("r", row);
    const Value* ref = nullptr;
    for (const auto& [name, v] : row) {
      if (name == "ref") ref = &v;
    }
    if (ref == nullptr || !join_key_is_loose(*ref)) put("s", row);
  }
  for (const auto& row : std::vector<std::vector<std::pair<std::string, Value>>>{
           {{"id", I(1)}, {"ref", I(3)}, {"v", I(30)}},
           {{"id", I(2)}, {"ref", I(1)}, {"v", I(31)}},
           {{"id", I(3)}, {"ref", I(3)}, {"w", doc("y", I(3))}},
           {{"id", I(4)}, {"ref", I(0)}, {"v", I(33)}},
           {{"id", I(5)}, {"v", I(34)}}}) {
    put("e", row);
  }

  const std::vector<std::string> direct = {
      "SELECT l.id, @.id FROM l JOIN @ ON l.k = @.ref",
      "SELECT l.id, @.id, @.v FROM l LEFT JOIN @ ON @.ref = l.k",
      "SELECT @.v, l.id, @.v, l.k, l.id FROM l LEFT JOIN @ ON l.k = @.ref",
      "SELECT l.t, l.n.x, @.w.y, @.v FROM l LEFT JOIN @ ON l.k = @.ref",
      // A padded row has no r: r.v and r.id read l's own column r.
      "SELECT l.id, r.v, r.id, r.ref FROM l LEFT JOIN @ AS r ON l.k = r.ref",
      "SELECT l.id, r.id FROM l LEFT JOIN @ AS r ON l.n.x = r.ref",
      "SELECT l.id, r.id, r.w.y FROM l JOIN @ AS r ON l.k = r.w.y",
      "SELECT p.id, q.v FROM l AS p LEFT JOIN @ AS q ON q.ref = p.k",
      "SELECT DISTINCT @.v FROM l JOIN @ ON l.k = @.ref",
      "SELECT l.id, @.id FROM l LEFT JOIN @ ON l.k = @.ref LIMIT 7 OFFSET 3",
      "SELECT l.id, @.id FROM l JOIN @ ON l.id = @.v",
  };
  // Shapes the pair path keeps: a name of either side, an expression, WHERE, ORDER BY, an ON of
  // more than one comparison.
  const std::vector<std::string> paired = {
      "SELECT id, @.id FROM l JOIN @ ON l.k = @.ref",
      "SELECT l.id, @.v + 1 FROM l JOIN @ ON l.k = @.ref",
      "SELECT l.id, @.id FROM l JOIN @ ON l.k = @.ref WHERE @.v > 10",
      "SELECT l.id, @.id FROM l JOIN @ ON l.k = @.ref ORDER BY @.id",
      "SELECT l.id, @.id FROM l JOIN @ ON l.k = @.ref AND @.v > 10",
      "SELECT l.id, @.id FROM l JOIN @ ON k = @.ref",
  };
  // '@' stands for the right table.
  auto replace_all = [](std::string sql, const std::string& table) {
    for (std::size_t at; (at = sql.find('@')) != std::string::npos;) sql.replace(at, 1, table);
    return sql;
  };
  auto check = [&](const char* when) {
    LocalRead reader(db);
    std::size_t rows = 0;
    for (const char* table : {"r", "s", "e"}) {
      for (const std::string& shape : direct) {
        const std::string sql = replace_all(shape, table);
        const Select s = parse_select(sql);
        const auto plan = plan_join_stream(s);
        if (!plan || !plan->direct) {
          ADD_FAILURE() << "not joined directly: " << sql;
          continue;
        }
        JoinStreamPlan pair_plan = *plan;
        pair_plan.direct = false;
        const std::string got = render(run_join_stream(s, reader, *plan));
        EXPECT_EQ(got, render(run_join_stream(s, reader, pair_plan))) << when << ": " << sql;
        EXPECT_EQ(got, render(gathered(s, reader))) << when << ": " << sql;
        rows += std::count(got.begin(), got.end(), '\n');
      }
      for (const std::string& shape : paired) {
        const std::string sql = replace_all(shape, table);
        const auto plan = plan_join_stream(parse_select(sql));
        EXPECT_TRUE(plan && !plan->direct) << sql;
      }
    }
    EXPECT_GT(rows, 300u) << when;
  };
  check("stored rows");

  // The values themselves for one join, so that all three paths cannot agree on a wrong answer:
  // NULL and missing keys never match, 2^53 + 1 meets only itself, a text instant meets the
  // Timestamp but not the Int, a left array meets the values it holds and a wide decimal is
  // compared exactly.
  {
    LocalRead reader(db);
    const Select s = parse_select("SELECT l.id, r.id FROM l JOIN r ON l.k = r.ref");
    auto out = run_select_impl(s, reader);
    ASSERT_TRUE(out) << out.error().to_string();
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
    for (const auto& row : out->rows) pairs.emplace_back(*row[0].get_int(), *row[1].get_int());
    const std::vector<std::pair<std::int64_t, std::int64_t>> want = {
        {1, 101},  {1, 102},  {1, 103},  {1, 113},  {2, 101},  {2, 102},  {2, 103},  {2, 113},
        {3, 101},  {3, 102},  {3, 103},  {3, 113},  {4, 105},  {5, 104},  {6, 106},  {7, 101},
        {7, 102},  {7, 103},  {7, 113},  {8, 107},  {8, 108},  {8, 115},  {9, 107},  {9, 115},
        {10, 109}, {13, 119}, {14, 114}, {15, 104}, {16, 116}, {17, 117}, {17, 118}, {19, 119}};
    EXPECT_EQ(pairs, want);
  }

  // A transaction's own rows, decoded rather than stored, among the stored ones.
  run_all(d, {"BEGIN",
              "INSERT INTO l (id, k, t) VALUES (30, 1, 'txn'), (31, NULL, 'n'), (32, 3.0, 'f')",
              "INSERT INTO l (id, r) VALUES (33, {'v': 5, 'id': 'mine'})",
              "INSERT INTO r (id, ref, v) VALUES (130, 3, 40)",
              "INSERT INTO e (id, ref, v) VALUES (30, 1, 41)", "UPDATE l SET k = 1 WHERE id = 11",
              "DELETE FROM r WHERE id = 101", "DELETE FROM s WHERE id = 101"});
  db.install_session_txn(d.session());
  check("inside a transaction");
  db.take_session_txn(d.session());
  run_all(d, {"ROLLBACK"});
}

}  // namespace
}  // namespace kvoril_engine::exec
