// Secondary-index and geo planning over real index engines: tests plant the index records and
// write the entries the index writer would.

#include "kvoril_engine/exec/plan/index_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/plan/geo_plan.h"
#include "kvoril_engine/exec/read/gather.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using testing::where;
using testing::ScriptDriver;

// Runs each test on its own database in a fresh directory. Tables, index records and index entries
// are made with driver commands, while rows go in through put. The tests then compare planned
// reads with a plain row-by-row evaluation of the same filter.
class IndexTest : public ::testing::Test {
 protected:
  // Open leaves planted building indexes queued, as a server does.
  IndexTest() : driver_(testing::fresh_dir("index"), deferred()) {
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
  }
  static EngineOptions deferred() {
    EngineOptions o;
    o.defer_startup_work = true;
    return o;
  }
  Database& db() { return *driver_.db(); }
  // Expects the command to answer a single "ok"; a failure prints the command, and the test goes
  // on.
  void ok(const std::string& command) {
    EXPECT_EQ(driver_.exec(command), std::vector<std::string>{"ok"}) << command;
  }
  // Writes one row and flushes, so it is visible to the reads that follow. A failing ASSERT_TRUE
  // leaves this helper but not the calling test, which then runs on without the row.
  void put(const std::string& table, Document doc) {
    LocalCluster lc(db());
    auto key = primary_key_bytes(*db().table_primary_key(table), doc);
    ASSERT_TRUE(key);
    ASSERT_TRUE(lc.put(table, *key, doc));
    ASSERT_TRUE(lc.flush_pending());
  }
  static Document row(std::int64_t id, Value c, Value d) {
    Document doc;
    doc.insert("id", Value::from_int(id));
    doc.insert("c", std::move(c));
    doc.insert("d", std::move(d));
    return doc;
  }
  // The rows the filter accepts row by row, in key order, as text.
  std::string reference(const std::string& table, const Expr& f) {
    std::string out;
    auto rows = testing::visible_rows(db(), table, nullptr);
    EXPECT_TRUE(rows);
    for (const auto& [k, d] : *rows) {
      if (*eval::eval_predicate(f, d)) out += Value::from_document(d).to_string() + "\n";
    }
    return out;
  }
  // Renders the rows of a planned read in the same text form as reference(). The order of the rows
  // is part of the comparison, so a read that finds the right rows in another order fails as well.
  std::string gathered(const std::string& table, const Expr& f) {
    auto got = gather_rows_planned(db(), table, &f, std::nullopt, std::nullopt, nullptr);
    EXPECT_TRUE(got) << got.error().to_string();
    std::vector<Row> rows = std::move(got->first);
    std::string out;
    for (const auto& [k, d] : rows) out += Value::from_document(d).to_string() + "\n";
    return out;
  }
  ScriptDriver driver_;
};

// Sets a selective index on c against one on d that serves ORDER BY d, on both sides of the
// 256-key limit. Table a has 256 rows with c = 1 and table b has 257, so one extra key turns the
// choice around.
TEST_F(IndexTest, SelectiveIndexLosesToOrderedOneAbove256Keys) {
  for (const auto& [table, pinned] : {std::pair{"a", 256}, std::pair{"b", 257}}) {
    ok(std::string("CREATE TABLE ") + table + " (PRIMARY KEY (id))");
    for (int i = 0; i < 300; ++i) {
      // d falls as id rises, so the order by d is the reverse of the key order and a read in key
      // order would show up in the limited query below.
      put(table, row(i, Value::from_int(i < pinned ? 1 : 2), Value::from_int(1000 - i)));
    }
    ok(std::string("plant-index x_") + table + " " + table + " c");
    ok(std::string("plant-index y_") + table + " " + table + " d");
    ok(std::string("index-fill x_") + table);
    ok(std::string("index-fill y_") + table);
  }
  Expr f = where("c = 1");
  const OrderPreference by_d{"d", false};
  auto a = plan_index(db(), "a", &f, by_d, true);
  auto b = plan_index(db(), "b", &f, by_d, true);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->index_name, "x_a");
  EXPECT_EQ(b->index_name, "y_b");
  EXPECT_TRUE(b->serves_order);
  // Without a limit the ordered index has no early stop to offer, so the selective one wins again
  // in spite of its 257 keys.
  EXPECT_EQ(plan_index(db(), "b", &f, by_d, false)->index_name, "x_b");
  // Either index returns exactly the filter's rows; the ordered one stops at the limit.
  for (const char* t : {"a", "b"}) EXPECT_EQ(gathered(t, f), reference(t, f)) << t;
  auto got = gather_rows_planned(db(), "b", &f, OrderRequest{"d", false, true}, 3, nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->second);
  ASSERT_EQ(got->first.size(), 3u);
  // The lowest d values, 701 to 743, belong to rows with c = 2, which the ordered read has to pass
  // over. The first three accepted rows are ids 256, 255 and 254, with d = 744, 745 and 746.
  EXPECT_EQ(got->first[0].second.get("d")->as_int(), 1000 - 256);
  EXPECT_EQ(got->first[2].second.get("d")->as_int(), 1000 - 254);
}

// Stores ints, floats, decimals and arrays side by side in one indexed column and checks that an
// index range loses none of the rows the filter accepts. A range built for the literal's kind
// alone would miss, for example, the Decimal 3 for c = 3.
TEST_F(IndexTest, IndexRangesCoverEveryKindTheFilterMatches) {
  ok("CREATE TABLE t (PRIMARY KEY (id))");
  std::int64_t id = 0;
  for (int i = 0; i < 6; ++i) {
    put("t", row(id++, Value::from_int(i), Value::from_int(i)));
    put("t", row(id++, Value::from_float(i + 0.5), Value::from_string("x")));
    put("t", row(id++, Value::from_decimal(i, 0), Value()));
    // The shared element 9 appears in no scalar value, so c = 9 can be met by containment alone
    // and has to find the six arrays.
    put("t", row(id++, Value::from_array({Value::from_int(i), Value::from_int(9)}), Value()));
  }
  // This row lacks c altogether, unlike a row that stores NULL in it.
  Document missing;
  missing.insert("id", Value::from_int(id++));
  put("t", missing);
  ok("plant-index ic t c");
  ok("index-fill ic");
  for (const char* text : {"c = 3", "c = 3.0", "c > 2.5", "c >= 2 AND c < 4", "c = 9", "c < 1",
                           "c = 'x'", "c > 'a'"}) {
    Expr f = where(text);
    auto plan = plan_access(db(), "t", &f, std::nullopt, std::nullopt);
    ASSERT_TRUE(plan);
    // Checks the path as well as the rows: a full scan would return the right rows too and hide a
    // planner that stopped using the index.
    EXPECT_EQ(plan->path, AccessPath::kIndex) << text;
    EXPECT_EQ(gathered("t", f), reference("t", f)) << text;
  }
  // NULL and missing values lead the index, so its order is not the sort's: the sort stays.
  Expr any = where("c >= 0");
  auto got = gather_rows_planned(db(), "t", &any, OrderRequest{"c", false, true}, 2, nullptr);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->second);
}

// A limited read through an ordered index may stop at the limit only if the index column is the
// whole sort key.
TEST_F(IndexTest, OrderedIndexReadFinishesTheTiesOfItsLastRow) {
  ok("CREATE TABLE t (PRIMARY KEY (id))");
  // By c, ids 1 and 4 hold 1, ids 2, 3 and 5 hold 2, id 0 holds 3 and id 6 holds 4. A limit of 3
  // therefore falls inside the group with c = 2.
  const int cs[] = {3, 1, 2, 2, 1, 2, 4};
  for (int i = 0; i < 7; ++i) put("t", row(i, Value::from_int(cs[i]), Value::from_int(i)));
  ok("plant-index ic t c");
  ok("index-fill ic");
  // Returns the ids in the order received and whether the rows are already in their final order.
  // sole_key says that c is the only sort key.
  auto read = [&](bool sole_key) {
    auto got =
        gather_rows_planned(db(), "t", nullptr, OrderRequest{"c", false, sole_key}, 3, nullptr);
    EXPECT_TRUE(got);
    std::vector<std::int64_t> ids;
    for (const auto& [k, d] : got->first) ids.push_back(d.get("id")->as_int());
    return std::pair{ids, got->second};
  };
  // ORDER BY c, d LIMIT 3: later keys may reorder the rows tying on c = 2, so all of them come
  // (handed back in key order for the caller to sort).
  EXPECT_EQ(read(false), (std::pair{std::vector<std::int64_t>{1, 2, 3, 4, 5}, false}));
  // With c as the only key any row of the tie will do, so the read stops after ids 1, 4 and 2. Id
  // 2 comes first among the ties because the primary key ends the index key.
  EXPECT_EQ(read(true), (std::pair{std::vector<std::int64_t>{1, 4, 2}, true}));
}

// A building index is refused by the planner and by a direct key scan, while the query itself
// still gets its rows by another path.
TEST_F(IndexTest, BuildingIndexesAreNeverUsed) {
  ok("CREATE TABLE t (PRIMARY KEY (id))");
  put("t", row(1, Value::from_int(1), Value::from_int(1)));
  ok("plant-index ix t c building");
  Expr f = where("c = 1");
  EXPECT_FALSE(plan_index(db(), "t", &f, std::nullopt, false));
  EXPECT_TRUE(building_index(db(), "ix"));
  auto keys = index_scan_keys(db(), "ix", std::nullopt, std::nullopt);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().to_string(), "unsupported: index 'ix' is still building — retry shortly");
  // An unknown name has to give a different error from a building index, since a retry would not
  // help.
  EXPECT_EQ(index_scan_keys(db(), "nope", std::nullopt, std::nullopt).error().kind(),
            EngineError::Kind::IndexNotFound);
  EXPECT_EQ(gathered("t", f), reference("t", f));
}

// A count from index keys has to equal the number of matching rows, or be absent so that a scan
// does the counting. Table t holds texts only; u adds an array and an instant, whose matches the
// keys cannot tell.
TEST_F(IndexTest, CoveredCountsNeverUndercount) {
  const char* texts[] = {"a", "b", "b", "c", "d"};
  for (const char* t : {"t", "u"}) {
    ok(std::string("CREATE TABLE ") + t + " (PRIMARY KEY (id))");
    for (int i = 0; i < 5; ++i) put(t, row(i, Value::from_string(texts[i]), Value::from_int(i)));
  }
  // In u an array holding 'b' matches c = 'b' by containment and an instant matches its text.
  put("u", row(10, Value::from_array({Value::from_string("b")}), Value()));
  put("u", row(11, Value::from_timestamp(0), Value()));
  ok("plant-index ic t c");
  ok("index-fill ic");
  ok("plant-index iu u c");
  ok("index-fill iu");
  struct Case {
    const char* where;
    std::optional<std::uint64_t> count;
  };
  // The first two cases move the strict bound from one end to the other: 'a', 'b', 'b' and then
  // 'b', 'b', 'c'. In the last one no index constrains d, so a count by c alone would be too high.
  for (const Case& c :
       {Case{"c >= 'a' AND c < 'c'", 3}, Case{"c > 'a' AND c <= 'c'", 3}, Case{"c = 'b'", 2},
        Case{"c > 5", std::nullopt}, Case{"c = 'b' AND d = 'y'", std::nullopt}}) {
    auto n = covering_count(db(), "t", where(c.where));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.count) << c.where;
  }
  // The index keys cannot count those, so the count is left to a scan.
  EXPECT_EQ(*covering_count(db(), "u", where("c = 'b'")), std::nullopt);
  EXPECT_EQ(*covering_count(db(), "u", where("c >= '1970-01-01T00:00:00Z'")), std::nullopt);
  // The same filter has an answer in t, where no instants are stored. As texts the five letters
  // sort after a string that starts with '1', so all five count.
  EXPECT_EQ(*covering_count(db(), "t", where("c >= '1970-01-01T00:00:00Z'")), 5u);
  auto [lo, hi] = gidx_probe_bounds({Value::from_string("b")}, 1);
  // The first two bytes give the length of the five that follow. The upper bound is the same key
  // with its last byte raised by one.
  EXPECT_EQ(lo, (Bytes{0x00, 0x05, 0x09, 0x05, 0x62, 0x00, 0x00}));
  EXPECT_EQ(hi, (Bytes{0x00, 0x05, 0x09, 0x05, 0x62, 0x00, 0x01}));
}

// Checks the boxes around a point, including the pole and the meridian, and that the cell ranges
// of a box leave out none of its points.
TEST(GeoCellTest, BoxesAndCovers) {
  // The radius is one degree of latitude at the scale used here, and on the equator it is one
  // degree of longitude as well.
  EXPECT_EQ(geo::BBox::around(0, 0, 111320), (geo::BBox{-1, -1, 1, 1}));
  // The circle reaches over the pole, where every longitude is near. Latitude is cut off at 90 and
  // the box spans the full circle of longitudes.
  auto pole = geo::BBox::around(89.9999999, 0, 1000);
  EXPECT_NEAR(pole.min_lat, 89.99101678825009, 1e-12);
  EXPECT_EQ(pole.max_lat, 90);
  EXPECT_EQ(pole.min_lon, -180);
  EXPECT_EQ(pole.max_lon, 180);
  // 50000 m is about 0.449° of latitude and, at latitude 10, 0.456° of longitude. 179.9 + 0.456
  // passes 180 and wraps to -179.644, so min_lon ends up greater than max_lon.
  auto wrap = geo::BBox::around(10, 179.9, 50000);
  EXPECT_NEAR(wrap.min_lat, 9.5508, 1e-4);
  EXPECT_NEAR(wrap.min_lon, 179.4439, 1e-4);
  EXPECT_NEAR(wrap.max_lon, -179.6439, 1e-4);
  auto world = geo::cover_ranges({-90, -180, 90, 180}, 4);
  ASSERT_EQ(world.size(), 1u);
  // The cells of the whole world merge into one range over the full 64-bit code space.
  EXPECT_EQ(world[0], (geo::CodeRange{0, ~0ULL}));
  // Every point of a box lies in its cover.
  const geo::BBox box{48.8, 2.3, 48.9, 2.4};
  auto cover = geo::cover_ranges(box, 32);
  // The allowance over the requested 32 leaves room for a last split, which replaces one cell by
  // several.
  EXPECT_LE(cover.size(), 35u);
  for (double lat = 48.8; lat <= 48.9; lat += 0.01) {
    for (double lon = 2.3; lon <= 2.4; lon += 0.01) {
      const std::uint64_t code = geo_cell_code(lat, lon);
      bool in = false;
      for (const auto& [a, b] : cover) in = in || (code >= a && code <= b);
      EXPECT_TRUE(in) << lat << " " << lon;
    }
  }
  // A distant point has to fall outside the span from the first range to the last, so a cover of
  // the whole world would not pass.
  EXPECT_FALSE(geo_cell_code(10, 10) >= cover.front().first &&
               geo_cell_code(10, 10) <= cover.back().second);
}

// A spatial condition can narrow the scan if it has to hold for every result row. The comparison
// may be written either way round. Under OR the other branch can match anywhere, and a negative
// radius or a box whose minimum latitude exceeds its maximum yields no conjunct.
TEST(GeoCellTest, SpatialConjuncts) {
  struct Case {
    const char* where;
    bool found;
  };
  for (const Case& c :
       {Case{"geo_distance(loc, 48.85, 2.35) < 1000 AND kind = 'cafe'", true},
        Case{"1000 >= geo_distance(loc, 48.85, 2.35)", true},
        Case{"geo_distance(loc, 48.85, 2.35) < 1000 OR kind = 'cafe'", false},
        Case{"geo_distance(loc, 48.85, 2.35) < -1", false},
        Case{"geo_bbox(loc, 50, 0, 40, 10)", false}, Case{"geo_bbox(loc, 40, 0, 50, 10)", true}}) {
    EXPECT_EQ(find_geo_conjunct(where(c.where)).has_value(), c.found) << c.where;
  }
  // Constant arithmetic is folded, but a text that looks like a number is not converted. The
  // decimal 125 with scale 2 reads as 1.25.
  EXPECT_EQ(const_f64(where("2 + 3")), 5.0);
  EXPECT_EQ(const_f64(where("'5'")), std::nullopt);
  EXPECT_EQ(const_f64(Expr::literal(Value::from_decimal(125, 2))), 1.25);
  EXPECT_EQ(const_f64(where("NULL")), std::nullopt);
}

// Plans a circle that crosses the ±180° meridian and a box around the whole world, and checks that
// the rows match a plain evaluation and that no row comes twice.
TEST_F(IndexTest, GeoPlansCoverBothSidesOfTheMeridianAndReadEachRowOnce) {
  ok("CREATE TABLE t (PRIMARY KEY (id))");
  auto place = [&](std::int64_t id, double lat, double lon) {
    Document d;
    d.insert("id", Value::from_int(id));
    Document p;
    p.insert("lat", Value::from_float(lat));
    p.insert("lon", Value::from_float(lon));
    d.insert("loc", Value::from_document(std::move(p)));
    put("t", d);
  };
  // Ids 1, 2 and 4 lie within 50 km of the centre, with id 2 across the meridian. Id 3 is about
  // ten degrees away and has to be left out.
  place(1, 10, 179.95);
  place(2, 10, -179.95);
  place(3, 10, 170);
  place(4, 10.1, 179.99);
  // g_b is planted first but stays unfilled, and the plan is expected to name g_a. Reading g_b
  // would find no entries.
  ok("plant-geo-index g_b t loc");
  ok("plant-geo-index g_a t loc");
  ok("index-fill g_a");
  Expr f = where("geo_distance(loc, 10, 179.9) < 50000");
  auto plan = plan_geo_scan(db(), "t", &f);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->index_name, "g_a");
  EXPECT_GT(plan->ranges.size(), 1u);
  EXPECT_EQ(gathered("t", f), reference("t", f));
  // Makes sure that the reference itself contains the row across the meridian, or the comparison
  // above could pass without testing the wrap.
  EXPECT_NE(reference("t", f).find("-179.95"), std::string::npos);
  Expr world = where("geo_bbox(loc, -90, -180, 90, 180)");
  auto all = plan_geo_scan(db(), "t", &world);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->ranges.size(), 1u);
  EXPECT_EQ(all->ranges[0].lower, Bytes(8, 0));
  // The last code has all 64 bits set, so adding 1 for the exclusive end does not fit 8 bytes and
  // the range stays open.
  EXPECT_FALSE(all->ranges[0].upper);
  EXPECT_EQ(gathered("t", world), reference("t", world));
}

}  // namespace
}  // namespace kvoril_engine::exec

namespace kvoril_engine::exec {
namespace {

// Numeric bounds are rounded outwards, clamped to the stored kind and placed after the equality
// prefix.
TEST(NumericBoundsTest, BoundsInTheStoredKind) {
  const std::vector<Value> prefix{Value::from_string("p")};
  // The 0 passed as upper bound is ignored because has_upper is false; the largest int64 takes its
  // place. 1.5 is rounded down to 1.
  auto [lo, hi] = numeric_bounds_of(1.5, 0, NumericKind::kInt, true, false, prefix);
  EXPECT_EQ(lo, index_prefix_n({Value::from_string("p"), Value::from_int(1)}, 2));
  EXPECT_EQ(hi, index_upper_bound_n({Value::from_string("p"),
                                     Value::from_int(std::numeric_limits<std::int64_t>::max())},
                                    2));
  auto [flo, fhi] = numeric_bounds_of(0, 2.5, NumericKind::kFloat, false, true, {});
  EXPECT_EQ(flo, index_prefix_n({Value::from_float(-INFINITY)}, 1));
  EXPECT_EQ(fhi, index_upper_bound_n({Value::from_float(2.5)}, 1));
  // NaN has no integer form and becomes 0, while 1e300 is far beyond int64 and is clamped to its
  // maximum.
  auto [tlo, thi] = numeric_bounds_of(NAN, 1e300, NumericKind::kTimestamp, true, true, {});
  EXPECT_EQ(tlo, index_prefix_n({Value::from_timestamp(0)}, 1));
  EXPECT_EQ(thi, index_upper_bound_n(
                     {Value::from_timestamp(std::numeric_limits<std::int64_t>::max())}, 1));
  // -1e38 is clamped to the smallest decimal, so for the lower key the order alone is checked. 2.2
  // is rounded up to 3.
  auto [dlo, dhi] = numeric_bounds_of(-1e38, 2.2, NumericKind::kDecimal, true, true, {});
  EXPECT_EQ(dhi, index_upper_bound_n({Value::from_decimal(3, 0)}, 1));
  EXPECT_LT(dlo, dhi);
}

}  // namespace
}  // namespace kvoril_engine::exec
