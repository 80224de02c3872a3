/*
 * Drives the key-level reads against a database opened through a script driver, so tables and rows
 * come from SQL while global indexes are written straight into the catalog file and picked up by a
 * reopen. Expected keys and bounds are built with the engine's own encoding helpers, so the tests
 * check which rows or ranges are chosen, their order and their limits rather than the byte layout.
 * Transaction cases install a buffer on the database for one call and take it back before
 * asserting.
 */
#include "kvoril_engine/exec/read/key_scan.h"

#include <gtest/gtest.h>

#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/plan/index_plan.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using testing::where;
using testing::pk_key;
using kvoril_types::value::Array;
using testing::ScriptDriver;

Value I(std::int64_t i) { return Value::from_int(i); }

class KeyScanTest : public ::testing::Test {
 protected:
  KeyScanTest() : driver_(testing::fresh_dir("key_scan"), EngineOptions{}) { sql("open"); }

  // Asks the driver on each call instead of keeping a reference, since plant_index reopens the
  // database in the middle of a test.
  Database& db() { return *driver_.db(); }

  // Checks only the first output line: against `want` when one is given, otherwise just that it is
  // no error. The fatal assertion leaves this helper alone, so the calling test runs on after a
  // failure.
  void sql(const std::string& line, const std::string& want = "") {
    auto got = driver_.exec(line);
    ASSERT_FALSE(got.empty()) << line;
    if (want.empty()) {
      EXPECT_FALSE(got[0].starts_with("error:")) << line << ": " << got[0];
    } else {
      EXPECT_EQ(got[0], want) << line;
    }
  }

  // Ids 1 to n in table t, with v = id * 10.
  void fill(int n) {
    sql("CREATE TABLE t (PRIMARY KEY (id))");
    std::string values;
    // For n = 2 this builds "(1, 10), (2, 20)".
    for (int i = 1; i <= n; ++i) {
      if (i > 1) values += ", ";
      values += "(" + std::to_string(i) + ", " + std::to_string(i * 10) + ")";
    }
    sql("INSERT INTO t (id, v) VALUES " + values);
  }

  // Adds an index record to catalog.json and reopens.
  void plant_index(const std::string& name, catalog::IndexDef def) {
    auto cat = catalog::load_catalog(driver_.data_dir());
    ASSERT_TRUE(cat);
    cat->indexes[name] = std::move(def);
    ASSERT_TRUE(catalog::save_catalog(*cat, driver_.data_dir()));
    // The open database does not follow edits to the file, so the new record counts only after a
    // reopen.
    sql("reopen");
  }

  static std::vector<std::int64_t> ids(const std::vector<Document>& docs) {
    std::vector<std::int64_t> out;
    for (const auto& d : docs) out.push_back(d.get("id")->as_int());
    return out;
  }

  ScriptDriver driver_;
};

TEST_F(KeyScanTest, GlobalProbeEnumeratesEveryCombinationUpToAHundred) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  plant_index("g", catalog::IndexDef{"t", {"a", "b"}, false, true, false});
  // Three values for a times five for b make 15 ranges. Both lists are out of order, so the sorted
  // check below covers the planner's ordering and not the filter's.
  const Expr f = where("a IN (3, 1, 2) AND b IN (5, 4, 3, 2, 1)");
  auto plan = plan_global_probe(db(), "t", &f);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->index_name, "g");
  ASSERT_EQ(plan->ranges.size(), 15u);
  EXPECT_TRUE(std::is_sorted(plan->ranges.begin(), plan->ranges.end()));
  // The smallest combination (1, 1) and the largest (3, 5) must sit at the two ends of the
  // ascending list.
  auto [first, end] = gidx_probe_bounds({I(1), I(1)}, 2);
  EXPECT_EQ(plan->ranges.front(), std::pair(first, *end));
  auto [last, last_end] = gidx_probe_bounds({I(3), I(5)}, 2);
  EXPECT_EQ(plan->ranges.back(), std::pair(last, *last_end));

  // Repeated candidates give one range.
  const Expr dup = where("a IN (1, 1) AND b = 2");
  EXPECT_EQ(plan_global_probe(db(), "t", &dup)->ranges.size(), 1u);

  // a lists 0 to 10 and b lists 0 to 9: 11 * 10 = 110 combinations exceed kMaxGlobalProbes, so
  // there is no plan at all rather than a shortened one.
  std::string a = "a IN (0", b = "b IN (0";
  for (int i = 1; i < 11; ++i) a += ", " + std::to_string(i);
  for (int i = 1; i < 10; ++i) b += ", " + std::to_string(i);
  const Expr wide = where(a + ") AND " + b + ")");
  EXPECT_FALSE(plan_global_probe(db(), "t", &wide));
  // Cutting at the last comma drops ", 10" from a, and 10 * 10 = 100 lies exactly on the limit,
  // which is still allowed.
  const Expr ten = where(a.substr(0, a.rfind(',')) + ") AND " + b + ")");
  ASSERT_TRUE(plan_global_probe(db(), "t", &ten));
  EXPECT_EQ(plan_global_probe(db(), "t", &ten)->ranges.size(), 100u);
}

TEST_F(KeyScanTest, GlobalProbeSkipsUnusableIndexes) {
  sql("CREATE TABLE t (PRIMARY KEY (id))");
  sql("CREATE TABLE u (PRIMARY KEY (id))");
  // Each of these three records fails for a different reason: the first flag is set, the second
  // flag is clear, or the index belongs to table u.
  plant_index("a_building", catalog::IndexDef{"t", {"a"}, true, true, false});
  plant_index("b_local", catalog::IndexDef{"t", {"a"}, false, false, false});
  plant_index("c_other", catalog::IndexDef{"u", {"a"}, false, true, false});
  const Expr f = where("a = 1");
  EXPECT_FALSE(plan_global_probe(db(), "t", &f));
  EXPECT_FALSE(plan_global_probe(db(), "t", nullptr));

  plant_index("d_ready", catalog::IndexDef{"t", {"b", "a"}, false, true, false});
  plant_index("e_ready", catalog::IndexDef{"t", {"a"}, false, true, false});
  // d_ready needs b as well; e_ready is the first whose every column is pinned.
  EXPECT_EQ(plan_global_probe(db(), "t", &f)->index_name, "e_ready");
  // NULL equals nothing, so a is pinned to no candidate. The result is a plan without ranges,
  // which means no row can match, and must not be confused with having no plan.
  const Expr none = where("a IN (NULL) AND b = 1");
  auto empty = plan_global_probe(db(), "t", &none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->index_name, "d_ready");
  EXPECT_TRUE(empty->ranges.empty());
}

TEST_F(KeyScanTest, KeySetPagesFollowTheAfterValueAndTheFilterBounds) {
  fill(20);
  struct Case {
    std::string filter;
    std::int64_t after;
    std::uint64_t size;
    std::vector<std::int64_t> want;
  };
  // The after value is exclusive and the tighter lower bound wins, so "id > 15" after 10 starts at
  // 16. Rows the filter drops take no place in the page: v <> 160 removes id 16, and a page of 3
  // becomes 15, 17, 18.
  const Case cases[] = {
      {"", 10, 3, {11, 12, 13}},
      {"id < 12", 10, 3, {11}},
      {"id <= 12", 10, 5, {11, 12}},
      {"id > 15", 10, 2, {16, 17}},
      {"id >= 15 AND v <> 160", 10, 3, {15, 17, 18}},
      {"", 19, 5, {20}},
      {"", 20, 5, {}},
      {"", 0, 0, {}},
      {"id < 5", 10, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " after " + std::to_string(c.after));
    std::optional<Expr> f;
    if (!c.filter.empty()) f = where(c.filter);
    auto page = local_pk_page_rows(db(), "t", f ? &*f : nullptr, I(c.after), c.size);
    ASSERT_TRUE(page) << page.error().to_string();
    EXPECT_EQ(ids(*page), c.want);
  }
}

TEST_F(KeyScanTest, KeySetPagesRefuseCompositeKeysAndOpenTransactions) {
  sql("CREATE TABLE p (PRIMARY KEY (a, b))");
  auto composite = local_pk_page_rows(db(), "p", nullptr, I(1), 3);
  ASSERT_FALSE(composite);
  EXPECT_EQ(composite.error().to_string(),
            "unsupported: AFTER on a plain SELECT requires a single-column primary key");
  EXPECT_EQ(local_pk_page_rows(db(), "nope", nullptr, I(1), 3).error().to_string(),
            "table \"nope\" does not exist");
  // The buffer is taken back before any assertion, because a fatal one returns at once and would
  // leave the transaction installed. Table p has a composite key, so the error expected here also
  // shows that the transaction is checked before the key.
  std::optional<TxnBuffer> txn = TxnBuffer{};
  db().install_session_txn(txn);
  auto inside = local_pk_page_rows(db(), "p", nullptr, I(1), 3);
  db().take_session_txn(txn);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().to_string(),
            "unsupported: keyset paging (AFTER) is not available inside an open transaction");
}

TEST_F(KeyScanTest, FilteredKeysComeInKeyOrderAndCorruptRowsFail) {
  fill(6);
  // The key bounds leave 2, 3 and 4, and v <> 30 then removes 3.
  const Expr range = where("id >= 2 AND id <= 4 AND v <> 30");
  auto keys = local_scan_filtered_keys(db(), "t", &range);
  ASSERT_TRUE(keys) << keys.error().to_string();
  EXPECT_EQ(*keys, (std::vector<Bytes>{pk_key({I(2)}), pk_key({I(4)})}));
  const Expr whole = where("v > 40");
  EXPECT_EQ(*local_scan_filtered_keys(db(), "t", &whole),
            (std::vector<Bytes>{pk_key({I(5)}), pk_key({I(6)})}));

  // A stored value that is not a document is passed over; bytes left after a value are not.
  Engine* engine = *db().table_engine_mut("t");
  // Written through the storage engine, past the SQL layer, to store an integer where a row
  // belongs. The count below stays at 6.
  ASSERT_TRUE(engine->put_deferred(pk_key({I(7)}), Value::from_int(1).encode())->pending.sync());
  EXPECT_EQ(local_scan_filtered_keys(db(), "t", nullptr)->size(), 6u);
  // A valid empty document with one extra byte behind it: the value itself decodes, and only the
  // check for leftover bytes can reject it.
  Bytes trailing = Value::encode_document(Document());
  trailing.push_back(0);
  ASSERT_TRUE(engine->put_deferred(pk_key({I(8)}), trailing)->pending.sync());
  auto bad = local_scan_filtered_keys(db(), "t", nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "constraint violation: corrupt row: trailing bytes after value");
  EXPECT_EQ(local_scan_filtered_keys(db(), "nope", nullptr).error().to_string(),
            "table \"nope\" does not exist");
}

TEST_F(KeyScanTest, SortedCandidatesServeTheKeyOrderAndDeclineInsideATransaction) {
  fill(5);
  OrderRequest by_id{"id", false, true};
  auto three = local_sorted_candidates(db(), "t", nullptr, by_id, 3);
  ASSERT_TRUE(three && *three);
  EXPECT_EQ(**three, (std::vector<Bytes>{pk_key({I(1)}), pk_key({I(2)}), pk_key({I(3)})}));
  OrderRequest by_id_desc{"id", true, true};
  EXPECT_EQ(**local_sorted_candidates(db(), "t", nullptr, by_id_desc, 2),
            (std::vector<Bytes>{pk_key({I(5)}), pk_key({I(4)})}));
  // k = 0 gives a present but empty list; an absent list would mean that the order cannot be
  // served.
  auto none = local_sorted_candidates(db(), "t", nullptr, by_id, 0);
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());

  std::optional<TxnBuffer> txn = TxnBuffer{};
  db().install_session_txn(txn);
  auto inside = local_sorted_candidates(db(), "t", nullptr, by_id, 3);
  db().take_session_txn(txn);
  // Declining is a success that holds nothing, not an error.
  ASSERT_TRUE(inside);
  EXPECT_FALSE(*inside);
}

}  // namespace
}  // namespace kvoril_engine::exec
