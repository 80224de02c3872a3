/*
 * Checks that rows read through any planned access path match what row-by-row filtering gives. The
 * fixture opens a fresh database and writes through LocalCluster, so a put or del after begin()
 * lands in the open transaction and must show up in overlay reads. One group of tests pins plans
 * as text, another pins rows, order flags, errors and metering. A seeded random test then compares
 * planned reads with a reference built from the visible rows. The closing tests run the same SQL
 * before and after an index exists, or in two equivalent forms, and expect identical answers.
 */
#include "kvoril_engine/exec/read/gather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/live_rows.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_types::value::Array;
using testing::pk_key;
using testing::ScriptDriver;
using testing::where;

Value I(std::int64_t i) { return Value::from_int(i); }
Value F(double f) { return Value::from_float(f); }
Value S(std::string s) { return Value::from_string(std::move(s)); }
Value T(std::int64_t ms) { return Value::from_timestamp(ms); }
// The value is m divided by ten to the power of scale, so D(55, 1) is 5.5 and D(5, 0) is 5.
Value D(std::int64_t m, std::uint32_t scale) { return Value::from_decimal(m, scale); }

// Puts the column on the left; literal_cmp below also builds the mirrored form.
Expr cmp(BinaryOp op, std::string col, Value v) {
  return Expr::binary(op, Expr::column(std::move(col)), Expr::literal(std::move(v)));
}

Expr and_(Expr a, Expr b) { return Expr::binary(BinaryOp::And, std::move(a), std::move(b)); }

// Prints two upper-case digits per byte with single spaces between, so the byte 10 becomes 0A. The
// expected plans are written in this format and compared as whole strings.
std::string hex(const Bytes& b) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

class GatherTest : public ::testing::Test {
 protected:
  // Uses EXPECT because the ASSERT macros return from the enclosing function and cannot be used in
  // a constructor. The open must come first, since db() dereferences the database it creates.
  GatherTest() : driver_(testing::fresh_dir("gather"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
  }

  Database& db() { return *driver_.db(); }

  // The key text is pasted into the statement, so passing "k, j" declares a composite key. A
  // failed ASSERT leaves only this helper, not the calling test.
  void create(const std::string& table, const std::string& pk) {
    ASSERT_EQ(driver_.exec("CREATE TABLE " + table + " (PRIMARY KEY (" + pk + "))"),
              std::vector<std::string>{"ok"});
  }

  // Derives the key from the document and the table's declared primary key, so the document must
  // hold usable key columns; the random test checks primary_key_bytes before calling. The key is
  // returned so that a test can delete or read that exact row later.
  Bytes put(const std::string& table, Document doc) {
    LocalCluster lc(db());
    auto pk = db().table_primary_key(table);
    EXPECT_TRUE(pk);
    auto key = primary_key_bytes(*pk, doc);
    EXPECT_TRUE(key) << key.error().to_string();
    auto r = lc.put(table, *key, doc);
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(lc.flush_pending());
    return *key;
  }

  void del(const std::string& table, const Bytes& key) {
    LocalCluster lc(db());
    EXPECT_TRUE(lc.del(table, key, Document()));
    EXPECT_TRUE(lc.flush_pending());
  }

  static Document doc(std::vector<std::pair<std::string, Value>> fields) {
    Document d;
    for (auto& [n, v] : fields) d.insert(n, std::move(v));
    return d;
  }

  // What evaluating the filter row by row over every visible row gives, in key order.
  std::vector<Row> reference(const std::string& table, const Expr* filter) {
    // Passing the session transaction lets the same reference serve both plain and overlay reads.
    auto rows = testing::visible_rows(db(), table, db().session_txn());
    EXPECT_TRUE(rows);
    std::vector<Row> out;
    for (auto& [k, d] : *rows) {
      if (filter != nullptr) {
        auto keep = eval::eval_predicate(*filter, d);
        EXPECT_TRUE(keep);
        // A predicate that fails to evaluate is reported as a test failure and its row is left
        // out, so the comparison can go on.
        if (!keep || !*keep) continue;
      }
      out.emplace_back(k, d);
    }
    return out;
  }

  ScriptDriver driver_;
};

// Renders a plan as one line: path name, exact flag, page size, then the targets. A point prints
// as [key], a range as [lower .. upper) because the upper key is excluded, and a range without an
// upper key ends in "end". The index name and index_ordered are not shown, so these strings cannot
// tell two index plans apart.
std::string describe(const AccessPlan& plan) {
  std::string out(access_path_name(plan.path));
  if (plan.exact) out += " exact";
  if (plan.page_size) out += " page " + std::to_string(plan.page_size);
  for (const auto& t : plan.targets) {
    out += t.point ? " [" + hex(t.lower) + "]"
                   : " [" + hex(t.lower) + " .. " + (t.upper ? hex(*t.upper) : "end") + ")";
  }
  return out;
}

// The tables differ in which kinds their key column holds, and that decides the plan. The first
// three hold a single kind each, while mixed holds an Int, a Float, a string and an array, so one
// comparison there may need several targets.
TEST_F(GatherTest, PlansOverTheStoredKeyKinds) {
  create("ints", "id");
  for (int i = 1; i <= 10; ++i) put("ints", doc({{"id", I(i)}, {"v", I(i % 3)}}));
  create("times", "ts");
  put("times", doc({{"ts", T(5)}}));
  create("texts", "k");
  for (const char* k : {"a", "m", "n", "q"}) put("texts", doc({{"k", S(k)}}));
  create("mixed", "id");
  put("mixed", doc({{"id", I(5)}}));
  put("mixed", doc({{"id", F(5.0)}}));
  put("mixed", doc({{"id", S("5")}}));
  put("mixed", doc({{"id", Value::from_array({I(4), I(5)})}}));

  struct Case {
    const char* table;
    std::string where;
    std::optional<OrderRequest> order;
    std::optional<std::uint64_t> limit;
    std::string plan;
  };
  // Key of Int 5, shared by the cases where 5, 5.0 and the mirrored "5 = id" must all find the
  // same stored row. In the expectations 09 02 leads the Int keys, so an upper bound of 09 03 ends
  // that kind.
  const std::string k5 = "09 02 80 00 00 00 00 00 00 05 00";
  const OrderRequest desc{"id", true, true};
  // No Int equals 5.5, so that case stays a point plan with no targets. The list 3, 1, 3 becomes
  // two keys, sorted and without the duplicate. For "id < 3" on mixed the Int range runs up to but
  // not including 4, which lets 3 in; the plan is not exact, so the filter drops it. Descending
  // limits 3, 100 and 5000 give pages of 64, 400 and the cap 4096, and without a limit the read is
  // a full scan. Ordering mixed by id gives ranges, not a walk.
  const std::vector<Case> cases = {
      {"ints", "id = 5", {}, {}, "point [" + k5 + "]"},
      {"ints", "5 = id", {}, {}, "point [" + k5 + "]"},
      {"ints", "id = 5.0", {}, {}, "point [" + k5 + "]"},
      {"ints", "id = 5.5", {}, {}, "point"},
      {"ints",
       "id IN (3, 1, 3)",
       {},
       {},
       "key set [09 02 80 00 00 00 00 00 00 01 00] [09 02 80 00 00 00 00 00 00 03 00]"},
      {"ints", "id > 2.5", {}, {}, "key range [09 02 80 00 00 00 00 00 00 03 .. 09 03)"},
      // Int bounds on a column of Ints alone: the range holds exactly the accepted keys.
      {"ints",
       "id < 3",
       {},
       {},
       "key range exact [09 02 00 00 00 00 00 00 00 00 .. 09 02 80 00 00 00 00 00 00 03)"},
      {"ints",
       "id > 1 AND 4 >= id",
       {},
       {},
       "key range exact [09 02 80 00 00 00 00 00 00 02 .. 09 02 80 00 00 00 00 00 00 05)"},
      {"ints", "id < 3 AND v = 1", {}, {}, "key range [09 02 .. 09 02 80 00 00 00 00 00 00 04)"},
      // Floats beside the Ints: no exact range, the filter decides.
      {"mixed",
       "id < 3",
       {},
       {},
       "key range [09 02 .. 09 02 80 00 00 00 00 00 00 04) [09 03 .. 09 03 C0 08 00 00 00 00 00 "
       "02)"},
      {"ints", "id > 'x'", {}, {}, "key range"},
      {"ints", "", desc, 3, "key walk descending page 64 [09 02 .. 09 03)"},
      {"ints", "", desc, 100, "key walk descending page 400 [09 02 .. 09 03)"},
      {"ints", "", desc, 5000, "key walk descending page 4096 [09 02 .. 09 03)"},
      {"ints", "", desc, {}, "full scan"},
      {"ints", "id >= 10", OrderRequest{"id", false, true}, 2,
       "key walk [09 02 80 00 00 00 00 00 00 0A .. 09 03)"},
      {"ints", "v = 1", OrderRequest{"v", false, true}, 2, "top-k scan"},
      {"ints", "v = 1", {}, {}, "full scan"},
      {"times",
       "ts = '1970-01-01T00:00:00.005Z'",
       {},
       {},
       "point [09 08 80 00 00 00 00 00 00 05 00]"},
      {"texts",
       "k >= 'm' AND k <= 'p'",
       {},
       {},
       "key range exact [09 05 6D 00 00 .. 09 05 70 00 01)"},
      {"texts",
       "k >= 'm' AND k <= 'p' AND v = 1",
       {},
       {},
       "key range [09 05 6D 00 00 .. 09 05 70 00 01)"},
      {"mixed",
       "id = 5",
       {},
       {},
       "key set [09 02 80 00 00 00 00 00 00 05 00] [09 03 C0 14 00 00 00 00 00 00 00] [09 09 .. "
       "09 0A)"},
      {"mixed", "id > 1", OrderRequest{"id", false, true}, 2,
       "key range [09 02 80 00 00 00 00 00 00 01 .. 09 03) [09 03 BF EF FF FF FF FF FF FF .. 09 "
       "04)"},
  };
  for (const Case& c : cases) {
    // Empty text stands for no filter and reaches plan_access as a null pointer.
    std::optional<Expr> f;
    if (!c.where.empty()) f = where(c.where);
    auto plan = plan_access(db(), c.table, f ? &*f : nullptr, c.order, c.limit);
    ASSERT_TRUE(plan) << plan.error().to_string();
    EXPECT_EQ(describe(*plan), c.plan) << c.table << " WHERE " << c.where;
  }
}

TEST_F(GatherTest, KeyPathsReadWhatTheFilterAccepts) {
  create("t", "id");
  for (int i = 1; i <= 10; ++i) put("t", doc({{"id", I(i)}, {"v", I(i)}}));
  // The one Float key carries v = 0, which no Int row has, so the v list shows exactly which rows
  // came back.
  put("t", doc({{"id", F(2.5)}, {"v", I(0)}}));
  struct Case {
    std::string where;
    std::vector<std::int64_t> vs;  // the v of each row, in delivery order
    bool ordered;
  };
  // The bounds 2.5 and 3 meet both kinds: "id > 2.5" must leave out the Float row, while "id >=
  // 2.5 AND id < 3" must return it alone. No order is requested, yet each of these reads still
  // reports key order.
  const std::vector<Case> cases = {
      {"id = 5.0", {5}, true},
      {"id = 7", {7}, true},
      {"id = 70", {}, true},
      {"id IN (3, 1)", {1, 3}, true},
      {"id > 2.5 AND id <= 4", {3, 4}, true},
      {"id >= 2.5 AND id < 3", {0}, true},
  };
  for (const Case& c : cases) {
    Expr f = where(c.where);
    auto got = gather_rows_planned(db(), "t", &f, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::int64_t> vs;
    for (const auto& [k, d] : got->first) vs.push_back(d.get("v")->as_int());
    EXPECT_EQ(vs, c.vs) << c.where;
    EXPECT_EQ(got->second, c.ordered) << c.where;
  }
  // A key set ignores the limit; the walk stops at it.
  Expr in = where("id IN (3, 1)");
  // The caller has to cut the result itself: with limit 1 both keys of the set come back.
  auto got = gather_rows_planned(db(), "t", &in, std::nullopt, 1, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.size(), 2u);
  // Matches ids 9 and 10, so a read that applied the limit of 1 before sorting would return one
  // row instead of two.
  Expr from10 = where("id >= 9");
  OrderRequest asc{"id", false, true};
  // The key column holds two kinds, so key order is not the sort's order: no walk.
  got = gather_rows_planned(db(), "t", &from10, asc, 1, nullptr);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second);
  EXPECT_EQ(got->first.size(), 2u);
}

// The exact Int range skips the filter, so its bounds alone decide: strict bounds, the ends of
// the Int range, and bounds that leave nothing.
TEST_F(GatherTest, ExactIntRangesReadWhatTheFilterAccepts) {
  // At these ends a bound cannot be moved by one without overflowing: there is no Int after kMax
  // to close "id <= kMax" with, and "id > kMax" must come out empty rather than wrap round to the
  // smallest key.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  create("t", "id");
  for (std::int64_t id : {kMin, kMin + 1, std::int64_t{-1}, std::int64_t{0}, std::int64_t{1},
                          std::int64_t{2}, kMax - 1, kMax}) {
    put("t", doc({{"id", I(id)}}));
  }
  struct Case {
    std::string where;
    std::vector<std::int64_t> ids;
  };
  // "id > 0 AND id < 2" narrows to the single key 1, and swapping the conditions around 0 and 1
  // leaves no Int at all. The last case is different: its bounds alone would return 0, 1 and 2, so
  // the "<> 1" condition still has to be applied to the rows.
  const std::vector<Case> cases = {
      {"id > 0 AND id < 2", {1}},
      {"id < 1", {kMin, kMin + 1, -1, 0}},
      {"id <= 9223372036854775807", {kMin, kMin + 1, -1, 0, 1, 2, kMax - 1, kMax}},
      {"id > 9223372036854775806", {kMax}},
      {"id > 9223372036854775807", {}},
      {"id < 1 AND id > 0", {}},
      {"id >= 2 AND id <= 2", {2}},
      {"id >= 0 AND id <= 2 AND id <> 1", {0, 2}},
  };
  for (const Case& c : cases) {
    Expr f = where(c.where);
    auto got = gather_rows_planned(db(), "t", &f, std::nullopt, std::nullopt, nullptr);
    ASSERT_TRUE(got) << got.error().to_string();
    std::vector<std::int64_t> ids;
    for (const auto& [k, d] : got->first) ids.push_back(d.get("id")->as_int());
    EXPECT_EQ(ids, c.ids) << c.where;
  }
}

TEST_F(GatherTest, DescendingWalkStopsAtTheLimit) {
  create("t", "id");
  for (int i = 1; i <= 200; ++i) put("t", doc({{"id", I(i)}}));
  del("t", pk_key({I(199)}));
  // Held in a variable so that the meter stays armed during the read and examined() can be checked
  // afterwards.
  scan_meter::Armed armed = scan_meter::arm(0, 0, 3600);
  // Limit 3 means pages of 64 keys, but reading stops at the third live row: 200, the deleted 199,
  // 198 and 197, which makes four keys examined rather than a whole page.
  auto got = gather_rows_planned(db(), "t", nullptr, OrderRequest{"id", true, true}, 3, nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->second);
  std::vector<std::int64_t> ids;
  for (const auto& [k, d] : got->first) ids.push_back(d.get("id")->as_int());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{200, 198, 197}));
  // The deleted key is examined too.
  EXPECT_EQ(scan_meter::examined(), 4u);
}

// Int 7 and Float 7.0 compare equal across kinds, so ids 3 and 4 tie and the key decides between
// them, ascending in both sort directions. The NULL score comes first descending and last
// ascending.
TEST_F(GatherTest, TopKOrdersNullsAndTies) {
  create("t", "id");
  put("t", doc({{"id", I(1)}, {"score", I(5)}}));
  put("t", doc({{"id", I(2)}, {"score", Value()}}));
  put("t", doc({{"id", I(3)}, {"score", I(7)}}));
  put("t", doc({{"id", I(4)}, {"score", F(7.0)}}));
  auto ids = [&](bool desc, std::uint64_t n) {
    auto got =
        gather_rows_planned(db(), "t", nullptr, OrderRequest{"score", desc, true}, n, nullptr);
    // The top-k scan must report its rows as already sorted, since the order of ids is compared
    // without sorting here.
    EXPECT_TRUE(got && got->second);
    std::vector<std::int64_t> out;
    for (const auto& [k, d] : got->first) out.push_back(d.get("id")->as_int());
    return out;
  };
  // The tie also decides which row survives the limit: after the NULL row only one place is left,
  // and it goes to id 3, not to the equal but later id 4.
  EXPECT_EQ(ids(true, 2), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(ids(true, 3), (std::vector<std::int64_t>{2, 3, 4}));
  EXPECT_EQ(ids(false, 2), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ids(false, 4), (std::vector<std::int64_t>{1, 3, 4, 2}));
}

TEST_F(GatherTest, UndecodableRowFailsEveryPath) {
  create("t", "id");
  put("t", doc({{"id", S("a")}}));
  put("t", doc({{"id", S("c")}}));
  auto engine = db().table_engine_mut("t");
  ASSERT_TRUE(engine);
  // Goes straight to the engine because put accepts only documents. The stored bytes decode as a
  // plain Int, which is a readable value but not a row.
  auto bad = (*engine)->put_deferred(pk_key({S("b")}), Value::from_int(1).encode());
  ASSERT_TRUE(bad);
  ASSERT_TRUE(bad->pending.sync());
  // Key 'b' lies inside what each filter reads: a range, a point, a key set, and a range with a
  // further condition. In the last one the error must appear even though no row has a column x.
  // Skipping the bad row would silently return an incomplete result.
  for (const char* text : {"id >= 'a'", "id = 'b'", "id IN ('b', 'c')", "id > 'a' AND x = 1"}) {
    Expr f = where(text);
    auto got = gather_rows_planned(db(), "t", &f, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().to_string(), "constraint violation: stored row is not a document")
        << text;
  }
  auto all = gather_rows_planned(db(), "t", nullptr, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(all);
}

TEST_F(GatherTest, OverlayShowsTheTransactionsOwnWrites) {
  create("t", "id");
  for (int i = 1; i <= 5; ++i) put("t", doc({{"id", I(i)}, {"v", I(10)}}));
  // From here the helpers write to the transaction, not to the stored table, until the rollback at
  // the end.
  ASSERT_TRUE(db().begin());
  put("t", doc({{"id", I(0)}, {"v", I(10)}}));  // inserted, matches
  put("t", doc({{"id", I(9)}, {"v", I(1)}}));   // inserted, does not match
  put("t", doc({{"id", I(2)}, {"v", I(1)}}));   // updated so that it no longer matches
  del("t", pk_key({I(4)}));                     // deleted
  Expr f = where("v = 10");
  auto got = gather_with_overlay(db(), "t", &f, nullptr);
  ASSERT_TRUE(got);
  std::vector<std::int64_t> ids;
  for (const auto& [k, d] : *got) ids.push_back(d.get("id")->as_int());
  // Id 0 comes from the transaction and sorts ahead of the stored 1, 3 and 5, so the merge has to
  // interleave both sources by key rather than append one to the other.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 3, 5}));
  // With a transaction open the order and the limit are not applied: all four rows return with
  // false, and the caller must sort and cut them.
  auto ordered = local_matching_rows_ordered(db(), "t", &f, OrderRequest{"id", true, true}, 1);
  ASSERT_TRUE(ordered);
  EXPECT_FALSE(ordered->second);
  EXPECT_EQ(ordered->first.size(), 4u);
  std::vector<std::string> raw;
  ASSERT_TRUE(local_collect_rows_raw(db(), "t", &f, std::nullopt, std::nullopt, nullptr,
                                     [&](RawRow r) -> std::expected<void, EngineError> {
                                       raw.push_back(std::holds_alternative<Document>(r) ? "doc"
                                                                                         : "bytes");
                                       return {};
                                     }));
  EXPECT_EQ(raw.size(), 4u);
  // The first row is id 0, which exists only in the transaction, and it is handed over as a
  // Document instead of stored bytes.
  EXPECT_EQ(raw[0], "doc");
  ASSERT_TRUE(db().rollback());
}

TEST_F(GatherTest, RawSinksTakeStoredBytesAndFoldsLiftTheRowBudget) {
  create("t", "id");
  for (int i = 1; i <= 20; ++i) put("t", doc({{"id", I(i)}, {"v", I(i % 2)}}));
  // Matches the ten odd ids out of twenty rows, so the limit of 4 below really cuts the result.
  Expr f = where("v = 1");
  int bytes = 0, docs = 0;
  auto count = [&](RawRow r) -> std::expected<void, EngineError> {
    (std::holds_alternative<Document>(r) ? docs : bytes)++;
    return {};
  };
  // Without a transaction the raw callback receives stored bytes, and with no order requested the
  // read stops after four rows.
  auto ordered = local_collect_rows_raw(db(), "t", &f, std::nullopt, 4, nullptr, count);
  ASSERT_TRUE(ordered);
  EXPECT_EQ(bytes, 4);
  EXPECT_EQ(docs, 0);
  // A row budget of 10 for a table of 20 rows. The fold gets through and delivers its ten matches,
  // and retain_free() is false afterwards, so the exemption does not outlast the fold. The listing
  // with the same filter must then fail with ResourceLimit.
  scan_meter::Armed armed = scan_meter::arm(10, 0, 0);
  int folded = 0;
  ASSERT_TRUE(
      local_fold_rows(db(), "t", &f, nullptr, [&](Document) -> std::expected<void, EngineError> {
        ++folded;
        return {};
      }));
  EXPECT_EQ(folded, 10);
  EXPECT_FALSE(scan_meter::retain_free());
  auto listed = gather_rows_planned(db(), "t", &f, std::nullopt, std::nullopt, nullptr);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), EngineError::Kind::ResourceLimit);
}

TEST_F(GatherTest, VersionedPointReadSeesDeletions) {
  create("t", "id");
  Bytes k = put("t", doc({{"id", I(1)}}));
  auto v = local_get_versioned(db(), "t", k);
  // Two levels are checked: the outer result fails for an unknown table, while the inner optional
  // is empty for a key that was never written.
  ASSERT_TRUE(v && *v);
  EXPECT_TRUE((*v)->live);
  EXPECT_FALSE((*v)->value.empty());
  del("t", k);
  // A deletion is itself a version, so the key is still found, with a stamp and an empty value.
  // This is what tells a deleted key from the never-written key 2 below.
  v = local_get_versioned(db(), "t", k);
  ASSERT_TRUE(v && *v);
  EXPECT_FALSE((*v)->live);
  EXPECT_TRUE((*v)->value.empty());
  EXPECT_GT((*v)->stamp.physical, 0u);
  EXPECT_FALSE(*local_get_versioned(db(), "t", pk_key({I(2)})));
  EXPECT_EQ(local_get_versioned(db(), "nope", k).error().kind(), EngineError::Kind::TableNotFound);
  // Both filters select at most the row with id 1, but only the bare equality counts as a point
  // lookup. An unknown table gives false rather than an error.
  Expr point = where("id = 1"), range = where("id = 1 AND id > 0");
  EXPECT_TRUE(local_is_pk_point_lookup(db(), "t", &point));
  EXPECT_FALSE(local_is_pk_point_lookup(db(), "t", &range));
  EXPECT_FALSE(local_is_pk_point_lookup(db(), "nope", &point));
}

TEST(LiveRowsTest, SkipDeletionsAndRowsOlderThanTheTtl) {
  EngineOptions options;
  // A fixed clock makes the ages exact, so the one-millisecond boundary below can be tested.
  options.wall_clock = [] { return std::uint64_t{10000000}; };
  ScriptDriver driver(testing::fresh_dir("live_rows"), options);
  ASSERT_EQ(driver.exec("open"), std::vector<std::string>{"ok"});
  ASSERT_EQ(driver.exec("CREATE TABLE t (PRIMARY KEY (id))"), std::vector<std::string>{"ok"});
  Engine* engine = *driver.db()->table_engine_mut("t");
  // Appends to the engine directly to choose each row's stamp. A missing value is what makes the
  // entry a deletion.
  auto write = [&](std::int64_t id, std::uint64_t physical, bool live) {
    std::optional<Bytes> value;
    Document d;
    d.insert("id", I(id));
    if (live) value = Value::encode_document(d);
    ASSERT_TRUE(engine->append_buffered(pk_key({I(id)}), Hlc{physical, 0}, value));
  };
  const std::uint64_t now = 10000000, ttl = 5000;
  write(1, now, true);
  write(2, now, false);           // a deletion marker
  write(3, now - ttl, true);      // exactly TTL old: still live
  write(4, now - ttl - 1, true);  // one millisecond older: expired
  write(5, now + 100, true);      // from the future: never expired
  // Builds a new iterator on each call, so the second call runs under the TTL set in between. The
  // loop ends when next() returns nothing; each item is itself a result that may hold an error.
  auto ids = [&] {
    LiveRows rows(engine->merged_iter(), *engine);
    std::vector<std::int64_t> out;
    while (auto r = rows.next()) {
      EXPECT_TRUE(*r);
      auto v = Value::decode((*r)->value);
      out.push_back(v->get_document()->get("id")->as_int());
    }
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 3, 4, 5}));
  engine->set_ttl_ms(ttl);
  // With the TTL at 5000 the oldest stamp still live is 9995000, which keeps row 3 and drops row 4
  // at 9994999. Row 5 is ahead of the clock, where an unsigned subtraction of its stamp would wrap
  // to a huge age.
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 3, 5}));
}

// Random tables and filters: every plan returns exactly what evaluating the filter row by row
// returns, with and without an open transaction.
class Differential {
 public:
  // All choices come from this one generator, so an added or removed pick changes every later
  // table and filter of the round. Some calls draw random values in several arguments, whose
  // evaluation order C++ leaves open, so one seed may give other cases with another toolchain.
  explicit Differential(std::uint32_t seed) : rng_(seed) {}

  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A value of a random kind near n; kinds overlap so that values of different kinds compare
  // equal (5, 5.0, 5.0 as a decimal, the instant 5 ms and its text).
  Value near(int n, bool for_key) {
    // With for_key the draw ends at case 5, which rules out NULL and arrays. The half steps also
    // meet across kinds: for n = 4 both the Float and the decimal 45 with scale 1 are 4.5.
    switch (pick(for_key ? 6 : 8)) {
      case 0:
        return I(n);
      case 1:
        return F(pick(2) ? n : n + 0.5);
      case 2:
        return pick(2) ? D(n, 0) : D(n * 10 + 5, 1);
      case 3:
        return T(n);
      // The text is the instant T(n) written out, so a string and a timestamp can compare equal; n
      // = 7 ends in .007Z.
      case 4: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "1970-01-01T00:00:00.%03dZ", n);
        return S(buf);
      }
      case 5:
        return S(std::string(1, static_cast<char>('a' + n % 6)));
      case 6:
        return Value();
      default:
        return Value::from_array({I(n), I(n + 1)});
    }
  }

  // About one key in twelve is an array. Since [n, n+1] matches an equality with n by containment,
  // an equality on the key has to look among the array keys as well.
  Value key_value(int n) {
    return pick(12) == 0 ? Value::from_array({I(n), I(n + 1)}) : near(n, true);
  }

  Expr literal_cmp(const std::string& col) {
    static const BinaryOp kOps[] = {BinaryOp::Eq, BinaryOp::Lt, BinaryOp::LtEq, BinaryOp::Gt,
                                    BinaryOp::GtEq};
    BinaryOp op = kOps[pick(5)];
    Value v = near(pick(12), true);
    if (pick(2)) return Expr::binary(op, Expr::column(col), Expr::literal(std::move(v)));
    // Must stay in the same order as kOps, because the operator's position there picks its mirror.
    // "k < 5" is thus written as "5 > k" and keeps its meaning, so the planner is tested with the
    // literal on either side.
    static const BinaryOp kMirror[] = {BinaryOp::Eq, BinaryOp::Gt, BinaryOp::GtEq, BinaryOp::Lt,
                                       BinaryOp::LtEq};
    const int at = static_cast<int>(std::find(std::begin(kOps), std::end(kOps), op) - kOps);
    return Expr::binary(kMirror[at], Expr::literal(std::move(v)), Expr::column(col));
  }

  // One to four values of mixed kinds, which may repeat or be equal across kinds, such as 5 and
  // 5.0.
  Expr in_list(const std::string& col) {
    kvoril_sql::ast::Expr::InList in;
    in.expr = Expr::column(col);
    for (int i = 0, n = 1 + pick(4); i < n; ++i)
      in.list.push_back(Expr::literal(near(pick(12), true)));
    return Expr(std::move(in));
  }

  Expr filter(const std::vector<std::string>& pk) {
    const std::string& k = pk[0];
    Expr f;
    switch (pick(7)) {
      case 0:
        f = literal_cmp(k);
        break;
      case 1:
        // Two independent bounds may describe a range, point the same way or contradict each
        // other, so empty ranges are covered too.
        f = and_(literal_cmp(k), literal_cmp(k));
        break;
      case 2:
        f = in_list(k);
        break;
      case 3:
        f = cmp(BinaryOp::Eq, k, near(pick(12), true));
        break;
      case 4:
        f = and_(literal_cmp(k), literal_cmp("v"));
        break;
      case 5:
        f = literal_cmp("v");
        break;
      default:
        // A row can match through v whatever its key is, so ranges over the key column alone would
        // miss rows.
        f = Expr::binary(BinaryOp::Or, literal_cmp(k), literal_cmp("v"));
        break;
    }
    if (pk.size() > 1 && pick(2)) {
      // Values for the second key column come from only four numbers, as in row(), so the combined
      // condition matches often enough to be a useful test.
      f = and_(std::move(f),
               pick(2) ? cmp(BinaryOp::Eq, pk[1], near(pick(4), true)) : literal_cmp(pk[1]));
    }
    return f;
  }

  Document row(const std::vector<std::string>& pk) {
    Document d;
    d.insert(pk[0], key_value(pick(12)));
    if (pk.size() > 1) d.insert(pk[1], near(pick(4), true));
    // One row in five has no v at all, which keeps a missing column apart from a stored NULL.
    if (pick(5)) d.insert("v", near(pick(12), false));
    return d;
  }

 private:
  std::mt19937 rng_;
};

// Keys are left out since each document carries its own key columns. The lines follow delivery
// order, so comparing two texts checks the order as well as the rows.
std::string rows_text(const std::vector<Row>& rows) {
  std::string out;
  for (const auto& [k, d] : rows) out += Value::from_document(d).to_string() + "\n";
  return out;
}

TEST_F(GatherTest, EveryPlanReturnsWhatTheFilterAcceptsRowByRow) {
  // The variable allows longer runs; text that is not a number is read by atoi as 0 and runs no
  // round.
  const char* env = std::getenv("KVORIL_GATHER_DIFF_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 12;
  for (int round = 0; round < rounds; ++round) {
    Differential gen(static_cast<std::uint32_t>(1000 + round));
    const std::string table = "d" + std::to_string(round);
    // Every third round uses a composite key. With the default 12 rounds these are 2, 5, 8 and 11,
    // and rounds 5 and 11 also get an index.
    const std::vector<std::string> pk =
        round % 3 == 2 ? std::vector<std::string>{"k", "j"} : std::vector<std::string>{"k"};
    create(table, round % 3 == 2 ? "k, j" : "k");
    std::vector<Bytes> keys;
    for (int i = 0; i < 40; ++i) {
      Document d = gen.row(pk);
      auto key = primary_key_bytes(pk, d);
      // A document that yields no key is skipped. Two documents may yield the same key; the later
      // one then replaces the earlier, and the key appears twice in keys.
      if (!key) continue;
      keys.push_back(put(table, std::move(d)));
    }
    // Every other round reads through a secondary index on v (and on (v, k)).
    if (round % 2 == 1) {
      const std::string ix = "ix_" + table;
      // The rows were written before the index was planted, so it is filled before any query runs.
      // Rounds 1, 5 and 9 index v alone, the other odd rounds v and k.
      ASSERT_EQ(driver_.exec("plant-index " + ix + " " + table + (round % 4 == 1 ? " v" : " v,k")),
                std::vector<std::string>{"ok"});
      ASSERT_EQ(driver_.exec("index-fill " + ix), std::vector<std::string>{"ok"});
    }
    for (int txn = 0; txn < 2; ++txn) {
      if (txn == 1) {
        ASSERT_TRUE(db().begin());
        for (int i = 0; i < 8; ++i) {
          Document d = gen.row(pk);
          if (primary_key_bytes(pk, d)) put(table, std::move(d));
        }
        // May pick a key twice, or one this transaction has just rewritten, so the merge also
        // meets deletions over its own writes.
        for (int i = 0; i < 4; ++i) del(table, keys[gen.pick(static_cast<int>(keys.size()))]);
      }
      for (int q = 0; q < 40; ++q) {
        Expr f = gen.filter(pk);
        const std::vector<Row> want = reference(table, &f);
        // The plan is made only to name the path in a failure message; gather_rows_planned below
        // plans for itself.
        auto plan = plan_access(db(), table, &f, std::nullopt, std::nullopt);
        ASSERT_TRUE(plan);
        const std::string what = table + " WHERE " + f.debug_string() + " by " + describe(*plan);
        std::vector<Row> got;
        if (txn == 0) {
          auto r = gather_rows_planned(db(), table, &f, std::nullopt, std::nullopt, nullptr);
          ASSERT_TRUE(r) << what << ": " << r.error().to_string();
          got = std::move(r->first);
        } else {
          auto r = gather_with_overlay(db(), table, &f, nullptr);
          ASSERT_TRUE(r) << what << ": " << r.error().to_string();
          got = std::move(*r);
        }
        // Nothing is sorted first, so a path that reads through an index must still deliver its
        // rows in key order.
        ASSERT_EQ(rows_text(got), rows_text(want)) << what;
      }
      // Ordered reads with a limit, by the key column and by a value column (NULL and missing
      // last ascending, first descending; ties in key order).
      for (const std::string col : {pk[0], std::string("v")}) {
        for (bool desc : {false, true}) {
          Expr f = gen.filter(pk);
          const std::uint64_t limit = 1 + gen.pick(5);
          OrderRequest order{col, desc, true};
          std::vector<Row> want = reference(table, &f);
          // Sorts by NULL or missing, then by value, then by key. The last step leaves no two rows
          // equal, so there is exactly one right answer even after the limit cuts through a tie.
          auto before = [&](const Row& a, const Row& b) {
            const Value* x = a.second.get(col);
            const Value* y = b.second.get(col);
            const bool xn = x == nullptr || x->is_null(), yn = y == nullptr || y->is_null();
            // The row without a value goes first when descending and last when ascending.
            if (xn != yn) return desc ? xn : yn;
            if (!xn) {
              auto o = eval::compare(*x, *y);
              // Kinds that the filter's comparison cannot relate fall back to total_cmp, which
              // gives every pair of values an order.
              std::weak_ordering ord = o ? *o : std::weak_ordering(x->total_cmp(*y));
              if (ord != 0) return desc ? ord > 0 : ord < 0;
            }
            return a.first < b.first;
          };
          std::stable_sort(want.begin(), want.end(), before);
          if (want.size() > limit) want.resize(limit);
          auto r = local_matching_rows_ordered(db(), table, &f, order, limit);
          ASSERT_TRUE(r) << r.error().to_string();
          std::vector<Row> got = std::move(r->first);
          // Does what a caller must do: sort when the read reports no order, then cut, since a
          // path may return more rows than the limit. A result reported as ordered is left alone,
          // so a false claim shows up as a mismatch.
          if (!r->second) std::stable_sort(got.begin(), got.end(), before);
          if (got.size() > limit) got.resize(limit);
          auto plan = plan_access(db(), table, &f, order, limit);
          EXPECT_EQ(rows_text(got), rows_text(want))
              << describe(*plan) << " " << table << " ORDER BY " << col << (desc ? " DESC" : "")
              << " LIMIT " << limit << " WHERE " << f.debug_string();
        }
      }
    }
    // Ends the transaction begun in the second pass, so the next round creates its table outside
    // it.
    ASSERT_TRUE(db().rollback());
  }
}

}  // namespace
}  // namespace kvoril_engine::exec

namespace kvoril_engine::exec {
namespace {

// An Array constant on a multikey index: entries hold the elements, so the index is read by
// them and the filter decides; an empty array has no entry to find and is left to the scan.
TEST(IndexReadFaults, MultikeyIndexAnswersAnArrayConstantAsTheScanDoes) {
  ScriptDriver d(testing::fresh_dir("multikey_array"), EngineOptions{});
  // Run once without and once with the index, expecting the same rows. An array constant must
  // equal the whole array, so ['z'] finds only row 1, while the plain 'z' matches row 3 and the
  // arrays holding it as an element: 1, 2 and 6. Row 5 holds the array ['z'] as its element, not
  // the string.
  const std::string queries = R"(SELECT id FROM t WHERE tags = ['z']
-- columns: id
-- [1]
SELECT id FROM t WHERE tags = ['z', 'y']
-- columns: id
-- [2]
SELECT id FROM t WHERE tags = []
-- columns: id
-- [4]
SELECT id FROM t WHERE tags = [NULL, 'z']
-- columns: id
-- [6]
SELECT id FROM t WHERE tags = [['z']]
-- columns: id
-- [5]
SELECT id FROM t WHERE tags = 'z'
-- columns: id
-- [1]
-- [2]
-- [3]
-- [6]
)";
  testing::run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, tags) VALUES (1, ['z']), (2, ['z', 'y']), (3, 'z'), (4, []), (5, [['z']])
INSERT INTO t (id, tags) VALUES (6, [NULL, 'z']), (7, ['y'])
)");
  testing::run_ok(d, queries);
  testing::run_ok(d, "CREATE INDEX t_tags ON t (tags[])\n");
  // Without this check the second run could pass by scanning again and would prove nothing about
  // the index.
  EXPECT_NE(testing::one(d, "EXPLAIN SELECT id FROM t WHERE tags = ['z']")
                .find("index scan via 't_tags'"),
            std::string::npos);
  testing::run_ok(d, queries);
  // Row 2 also has an entry for 'z' in the index, so an affected count of 1 shows that writes
  // apply the filter to the rows the index names.
  testing::run_ok(d, R"(UPDATE t SET hit = 1 WHERE tags = ['z']
-- affected 1
DELETE FROM t WHERE tags = ['z']
-- affected 1
SELECT id FROM t WHERE tags = ['z']
-- columns: id
)");
}

// Keys of arrays and documents do not sort as the values do, so a bound of such a kind reads the
// whole kind; and an Array before `=` holds the column's value, which bounds nothing.
TEST(IndexReadFaults, CompositeBoundsAndLeadingArraysReadWhatTheScanReads) {
  ScriptDriver d(testing::fresh_dir("composite_bounds"), EngineOptions{});
  testing::run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
CREATE INDEX t_s ON t (s)
INSERT INTO t (id, s) VALUES (1, []), (2, [NULL, 'b']), (3, 'a'), (4, [1]), (5, {k: 1}), (6, {})
INSERT INTO t (id, s) VALUES (7, 'b'), (8, [[]])
)");
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  };
  // Arrays compare element by element: [NULL, 'b'] comes before [1], so the first case keeps only
  // the empty array and the row equal to the constant. With the array on the left, the column's
  // value is looked for inside it: ['a', 'b'] finds the plain strings 'a' and 'b' in rows 3 and 7,
  // which a lookup of the array itself in the index would miss.
  const Case cases[] = {
      {"s <= [NULL, 'b']", {"[1]", "[2]"}},
      {"s < [[], 'x']", {"[1]", "[2]", "[4]", "[8]"}},
      {"s > {}", {"[5]"}},
      {"['a', 'b'] = s", {"[3]", "[7]"}},
      {"[1] = s", {"[4]"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = {"columns: id"};
    want.insert(want.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(d.exec(std::string("SELECT id FROM t WHERE ") + c.filter), want) << c.filter;
    // Adding OR FALSE keeps the meaning but changes the filter's shape, so both forms must agree
    // however each of them is read.
    EXPECT_EQ(d.exec(std::string("SELECT id FROM t WHERE (") + c.filter + ") OR FALSE"), want)
        << c.filter;
  }
}

// Rows tying under ORDER BY, and the rows a LIMIT without ORDER BY keeps, follow the primary
// key whichever path reads them.
TEST(IndexReadFaults, TiesAndLimitsFollowTheKeyOnEveryPath) {
  ScriptDriver d(testing::fresh_dir("tie_order"), EngineOptions{});
  // All rows tie on n, while by a they stand in the order 2, 3, 1. A read that passed index order
  // through would answer the first query with id 2 instead of 1. Only the last query sorts by a,
  // and there id 2 is right.
  const std::string queries = R"(SELECT id FROM t WHERE a >= 0 ORDER BY n LIMIT 1
-- columns: id
-- [1]
SELECT id FROM t WHERE a >= 0 ORDER BY n
-- columns: id
-- [1]
-- [2]
-- [3]
SELECT id FROM t WHERE a >= 0 ORDER BY n DESC LIMIT 2
-- columns: id
-- [1]
-- [2]
SELECT id FROM t WHERE a >= 0 LIMIT 1
-- columns: id
-- [1]
SELECT id, a FROM t WHERE a >= 0 ORDER BY a LIMIT 1
-- columns: id, a
-- [2,1]
)";
  testing::run_ok(d, R"(open
CREATE TABLE t (PRIMARY KEY (id))
INSERT INTO t (id, a, n) VALUES (1, 5, 0), (2, 1, 0), (3, 3, 0)
)");
  testing::run_ok(d, queries);
  testing::run_ok(d, "CREATE INDEX t_a ON t (a)\n");
  // Confirms that the filter on a really is read through the index, so the repeated queries test a
  // different path from the first run.
  EXPECT_NE(testing::one(d, "EXPLAIN SELECT id FROM t WHERE a >= 0 ORDER BY n LIMIT 1")
                .find("index scan via 't_a'"),
            std::string::npos);
  testing::run_ok(d, queries);
}

}  // namespace
}  // namespace kvoril_engine::exec
