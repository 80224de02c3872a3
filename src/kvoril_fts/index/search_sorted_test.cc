/*
 * Checks search_sorted, which answers a query in the order of one column or declines to answer.
 * Rows are written with a key, body words and column values, and commits between the writes spread
 * them over segments that the answer has to merge. The sorted helper runs a one-word query and
 * flattens the outcome to key and value pairs, with nullopt for a declined answer. The tests cover
 * the order of each value kind, the conditions for declining, ties under paging, and the
 * restriction to ring arcs.
 */
#include <gtest/gtest.h>

#include <set>

#include "kvoril_fts/index/search_fast_fields_test_support.h"

namespace kvoril_fts::index {
namespace {

using testing::body_has;
using testing::FastFieldIndex;
using testing::vfloat;
using testing::vint;
using testing::vstr;

using Hits = std::vector<std::pair<std::string, Value>>;

std::optional<Hits> sorted(FastFieldIndex& f, const std::string& column, bool descending,
                           std::uint64_t limit, const std::string& word = "x",
                           std::optional<std::span<const RingArc>> arcs = std::nullopt) {
  auto result = f.index().search_sorted(body_has(word), SortSpec{column, descending}, limit, arcs);
  // An error is recorded as a test failure here and then also ends as nullopt, so a comparison
  // with nullopt passes cleanly only when the index declined. ASSERT_TRUE cannot be used because
  // this function returns a value.
  EXPECT_TRUE(result.has_value()) << result.error().to_string();
  if (!result || !*result) return std::nullopt;
  Hits hits;
  for (auto& hit : **result) {
    hits.emplace_back(std::string(hit.key.begin(), hit.key.end()), std::move(hit.value));
  }
  return hits;
}

TEST(SearchSorted, OrdersByEachKindOfColumn) {
  FastFieldIndex f;
  f.put("a", "x", {{"price", vint(30)}, {"score", vfloat(-1.5)}, {"brand", vstr("pear")},
                   {"flag", Value::from_bool(true)}, {"ts", Value::from_timestamp(1'700'000'000'123)}});
  // ts is written as a plain integer here, yet the ts case below expects it back as a timestamp of
  // 5.
  f.put("b", "x", {{"price", vint(-7)}, {"score", vfloat(2.25)}, {"brand", vstr("apple")},
                   {"flag", Value::from_bool(false)}, {"ts", vint(5)}});
  // Committing here puts a and b in one batch and c in the next, so ascending price (b, c, a) has
  // to interleave the two.
  f.commit();
  f.put("c", "x", {{"price", vint(12)}, {"score", vfloat(0.0)}, {"brand", vstr("Zoo")},
                   {"flag", Value::from_bool(true)}, {"ts", Value::from_timestamp(-2'500)}});
  // The body of d is y, so the query for x never meets it; otherwise its price of 0 would stand
  // between -7 and 12.
  f.put("d", "y", {{"price", vint(0)}});
  f.commit();
  // Strings compare by bytes, so Zoo (Z is 0x5A) precedes apple (a is 0x61). Under flag
  // descending, a and c tie on true and go by key. A limit of 0 still yields one hit.
  const struct {
    const char* column;
    bool descending;
    std::uint64_t limit;
    Hits expected;
  } cases[] = {
      {"price", false, 10, {{"b", vint(-7)}, {"c", vint(12)}, {"a", vint(30)}}},
      {"price", true, 2, {{"a", vint(30)}, {"c", vint(12)}}},
      {"score", true, 10, {{"b", vfloat(2.25)}, {"c", vfloat(0.0)}, {"a", vfloat(-1.5)}}},
      {"brand", false, 10, {{"c", vstr("Zoo")}, {"b", vstr("apple")}, {"a", vstr("pear")}}},
      {"flag", true, 10, {{"a", Value::from_bool(true)}, {"c", Value::from_bool(true)}, {"b", Value::from_bool(false)}}},
      {"ts", false, 10,
       {{"c", Value::from_timestamp(-2'500)}, {"b", Value::from_timestamp(5)},
        {"a", Value::from_timestamp(1'700'000'000'123)}}},
      {"price", false, 0, {{"b", vint(-7)}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(f, c.column, c.descending, c.limit), c.expected)
        << c.column << (c.descending ? " desc" : " asc") << " limit " << c.limit;
  }
}

TEST(SearchSorted, NoAnswerWhenTheIndexOrderMayDifferFromTheRows) {
  FastFieldIndex f;
  f.put("a", "x", {{"price", vint(1)}, {"note", vstr("n")}, {"brand", Value::from_array({vstr("p"), vstr("q")})}});
  f.put("b", "x", {{"price", vint(2)}, {"note", vstr("n")}, {"brand", vstr("r")}});
  f.put("c", "x", {{"score", vfloat(1)}, {"note", vstr("n")}});
  f.commit();
  // c lacks a price, though it would not be among the first hit.
  EXPECT_EQ(sorted(f, "price", false, 1), std::nullopt);
  EXPECT_EQ(sorted(f, "price", true, 1), std::nullopt);
  // Each row has a note and the answer is still declined, so a value in every match is not
  // sufficient by itself. No row has a column called nope.
  EXPECT_EQ(sorted(f, "note", false, 10), std::nullopt);
  EXPECT_EQ(sorted(f, "nope", false, 10), std::nullopt);
  // a's row holds an array of brands.
  EXPECT_EQ(sorted(f, "brand", false, 10, "x"), std::nullopt);
  // With a query that leaves c out, every match has its price.
  f.put("d", "z", {{"price", vint(9)}});
  f.commit();
  EXPECT_EQ(sorted(f, "price", false, 10, "z"), (Hits{{"d", vint(9)}}));
}

TEST(SearchSorted, EqualValuesGoByKeyBytesAndPagesNeitherSkipNorRepeat) {
  FastFieldIndex f;
  // Keys written in descending order over two segments, so that document order is not key order.
  std::vector<std::string> keys;
  // The keys run from kA to kr ('A' + 49 is 'r'), so this vector is already in ascending byte
  // order.
  for (int i = 0; i < 50; ++i) keys.push_back("k" + std::string(1, static_cast<char>('A' + i)));
  for (int i = 49; i >= 0; --i) {
    f.put(keys[i], "x", {{"price", vint(7)}});
    if (i == 25) f.commit();
  }
  // The values run against the keys: z0 has the lowest price and a0 the highest, so an order by
  // key alone would put both at the wrong end.
  f.put("z0", "x", {{"price", vint(1)}});
  f.put("a0", "x", {{"price", vint(99)}});
  f.commit();
  ASSERT_EQ(f.segments(), 2u);

  for (bool descending : {false, true}) {
    // The tied keys keep ascending order in both directions; only the two outer rows change ends.
    std::vector<std::string> expected = keys;
    if (descending) {
      expected.insert(expected.begin(), "a0");
      expected.push_back("z0");
    } else {
      expected.insert(expected.begin(), "z0");
      expected.push_back("a0");
    }
    // OFFSET paging: each page is a slice of a longer request.
    std::vector<std::string> seen;
    // With 52 rows the last request has offset 50 and asks for 60 hits; it gets 52, of which two
    // are new.
    for (std::uint64_t offset = 0; offset < expected.size(); offset += 10) {
      auto hits = sorted(f, "price", descending, offset + 10);
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), std::min<std::size_t>(offset + 10, expected.size()));
      for (std::size_t i = offset; i < hits->size(); ++i) seen.push_back((*hits)[i].first);
    }
    EXPECT_EQ(seen, expected) << (descending ? "desc" : "asc");
  }
}

TEST(SearchSorted, RingArcsRestrictCountAndHits) {
  FastFieldIndex f;
  for (int i = 0; i < 20; ++i) f.put("k" + std::to_string(i), "x", {{"price", vint(i)}});
  f.commit();
  // The start of this arc lies past its end, and it is expected to hold no row rather than to wrap
  // around.
  const std::vector<RingArc> nothing{{5, 4}};
  EXPECT_EQ(sorted(f, "price", false, 100, "x", nothing), Hits{});
  const std::vector<RingArc> half{{0, UINT64_MAX / 2}};
  auto hits = sorted(f, "price", false, 100, "x", half);
  ASSERT_TRUE(hits.has_value());
  // Which keys fall into the half ring is not spelt out here, so the expected number comes from an
  // aggregate count over the same arcs.
  auto rows = f.index().aggregate(body_has("x"), AggRequest{}, half);
  ASSERT_TRUE(rows.has_value() && rows->has_value());
  EXPECT_EQ(hits->size(), (**rows)[0].count);
  EXPECT_LT(hits->size(), 20u);
  std::set<std::string> distinct;
  for (const auto& [key, value] : *hits) distinct.insert(key);
  EXPECT_EQ(distinct.size(), hits->size());
}

}  // namespace
}  // namespace kvoril_fts::index
