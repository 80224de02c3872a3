// Percentiles and cardinality through the aggregation collector over multi-segment indexes with
// deletions, against exact quantiles and distinct counts of the live documents; the bytes each
// value is hashed in; the result forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "wendrix/aggregation/agg_test_fixture.h"
#include "wendrix/aggregation/intermediate_agg_result.h"
#include "wendrix/aggregation/metric/cardinality.h"
#include "wendrix/aggregation/metric/percentiles.h"

namespace wendrix::aggregation {
namespace {

using namespace agg_testing;  // NOLINT: the shared index fixture

using Ip = std::array<std::uint8_t, 16>;

// Writes the address most significant byte first behind the two 0xFF bytes: 0x01020304 puts 1, 2,
// 3, 4 at indexes 12 to 15.
Ip ipv4_mapped(std::uint32_t v4) {
  Ip a{};
  a[10] = a[11] = 0xFF;
  for (int i = 0; i < 4; ++i) a[12 + i] = static_cast<std::uint8_t>(v4 >> (8 * (3 - i)));
  return a;
}

// A failed search is recorded without ending the test, and the caller goes on with empty results.
AggregationResults search_all(const TestIndex& idx, std::string_view req) {
  auto out = idx.searcher().search(query::AllQuery(), AggregationCollector(request(req), std::nullopt));
  EXPECT_TRUE(out) << out.error().to_string();
  return out ? std::move(*out) : AggregationResults{};
}

const MetricResult& metric_of(const AggregationResults& r, const std::string& name) {
  return std::get<MetricResult>(r.at(name).value);
}

// Three segments; about a tenth of the documents deleted. Values of every type, some documents
// without a value, some with two.
TestIndex mixed_index(std::uint32_t seed, std::size_t per_segment, std::uint64_t distinct_u) {
  // Everything below draws from this one generator, so adding or reordering a draw changes all
  // documents that follow it.
  std::mt19937_64 rng(seed);
  std::lognormal_distribution<double> lognormal(2.0, 1.5);
  // distinct_u must be at least 1, because 0 - 1 would wrap to the largest 64-bit value.
  std::uniform_int_distribution<std::uint64_t> u_pick(0, distinct_u - 1);
  std::uniform_int_distribution<int> small(0, 299);
  std::vector<std::vector<Doc>> segments;
  std::uint64_t id = 0;
  for (int s = 0; s < 3; ++s) {
    std::vector<Doc> docs;
    for (std::size_t n = 0; n < per_segment; ++n) {
      Doc m;
      m.id = id++;
      m.body = "hello";
      m.alive = rng() % 10 != 0;
      // One document in eight gets shape 0 and no values; shape 1 gets a second u, f and t value;
      // the other six shapes get one value per field.
      const int shape = static_cast<int>(rng() % 8);
      if (shape != 0) {
        // Multiplying by a constant spreads the values far apart without changing how many are
        // distinct: pick 2 becomes 2,000,006.
        m.u.push_back(u_pick(rng) * 1'000'003);
        m.i.push_back(small(rng) - 150);
        m.f.push_back((rng() % 2 ? 1 : -1) * lognormal(rng));
        // Whole days counted in seconds; live_values scales them by 1e9 before comparing.
        m.d.push_back(1'600'000'000 + small(rng) * 86'400);
        m.b.push_back(rng() % 2 == 0);
        m.t.push_back("term-" + std::to_string(small(rng)));
        m.ip.push_back(ipv4_mapped(0x0A000000u + static_cast<std::uint32_t>(small(rng))));
      }
      if (shape == 1) {
        m.u.push_back(u_pick(rng) * 1'000'003);
        m.f.push_back(lognormal(rng));
        // The prefix differs from "term-", so a second text never equals a first one, and up to
        // 600 distinct texts can occur.
        m.t.push_back("other-" + std::to_string(small(rng)));
      }
      docs.push_back(std::move(m));
    }
    segments.push_back(std::move(docs));
  }
  return TestIndex(std::move(segments));
}

// Gathers the values the aggregation should have seen: those of deleted documents are left out,
// and a document with two values contributes both. Only u, i, f and d are handled; another letter
// gives an empty list.
std::vector<double> live_values(const TestIndex& idx, char field) {
  std::vector<double> out;
  for (const auto& seg : idx.segments) {
    for (const Doc& m : seg) {
      if (!m.alive) continue;
      switch (field) {
        case 'u':
          for (auto v : m.u) out.push_back(static_cast<double>(v));
          break;
        case 'i':
          for (auto v : m.i) out.push_back(static_cast<double>(v));
          break;
        case 'f':
          out.insert(out.end(), m.f.begin(), m.f.end());
          break;
        case 'd':
          // Results for the date column are compared at a billionth of a second, so the stored
          // seconds are scaled: 1,600,000,000 becomes 1.6e18.
          for (auto v : m.d) out.push_back(static_cast<double>(v) * 1e9);
          break;
      }
    }
  }
  // Callers pick exact quantiles by index, which needs ascending order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PercentilesAggregationTest, WithinOnePercentOfExactQuantilesOfLiveDocuments) {
  const TestIndex idx = mixed_index(132, 1500, 100'000);
  const std::vector<double> percents = {0, 1, 5, 10, 25, 33.3, 50, 75, 90, 95, 99, 99.9, 100};
  std::string percents_json;
  for (double p : percents) {
    percents_json += (percents_json.empty() ? "" : ",") + f64_key_text(p);
  }
  std::string req = "{";
  // One request carries a percentiles metric for each of the four columns, named p_u, p_i, p_f and
  // p_d; the first one goes without a leading comma.
  for (char f : {'u', 'i', 'f', 'd'}) {
    req += std::string(f == 'u' ? "" : ",") + "\"p_" + f + "\": {\"percentiles\": {\"field\": \"" +
           f + "\", \"percents\": [" + percents_json + "]}}";
  }
  req += "}";
  const AggregationResults out = search_all(idx, req);
  for (char f : {'u', 'i', 'f', 'd'}) {
    const std::vector<double> sorted = live_values(idx, f);
    // Guards against a nearly empty fixture. Of 4,500 documents about 4,050 are alive, and with
    // one in eight lacking values, i and d are left with roughly 3,540 each.
    ASSERT_GT(sorted.size(), 1000u);
    const auto& result =
        std::get<PercentilesResult>(metric_of(out, std::string("p_") + f).value);
    // The request does not mention "keyed", so the result has to be the map form.
    const auto& keyed = std::get<std::map<std::string, double>>(result.values);
    // Equal sizes show that no two percents were folded into one key, which also covers the
    // fractional 33.3 and 99.9.
    ASSERT_EQ(keyed.size(), percents.size());
    for (double p : percents) {
      // The exact quantile is the value at the rank rounded down, without interpolation: for 1,002
      // values and p 25, 250.25 gives index 250.
      const double exact =
          sorted[static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size() - 1))];
      const double got = keyed.at(percent_key_text(p));
      // The error is relative to the exact value, so where that is 0 the estimate must be 0 as
      // well. The tiny factor only absorbs rounding.
      EXPECT_LE(std::abs(got - exact), 0.01 * std::abs(exact) * (1 + 1e-12))
          << f << " p" << p << " exact " << exact << " got " << got;
    }
  }
}

TEST(PercentilesAggregationTest, ResultFormsMissingAndValidation) {
  // Two segments, so the sketches merge.
  const TestIndex idx({docs_with_u({{1}, {}, {}}), docs_with_u({{4}, {2}})});
  // Keys sort as texts; an empty field gives null throughout.
  EXPECT_EQ(run(idx, R"({"p": {"percentiles": {"field": "nosuch"}}})"),
            R"({"p":{"values":{"1.0":null,"25.0":null,"5.0":null,"50.0":null,"75.0":null,)"
            R"("95.0":null,"99.0":null}}})");
  // Extremes are exact; two missing documents add 10 twice.
  const AggregationResults out = search_all(
      idx, R"({"p": {"percentiles": {"field": "u", "percents": [0, 100, 60], "missing": 10}}})");
  const auto& keyed =
      std::get<std::map<std::string, double>>(std::get<PercentilesResult>(metric_of(out, "p").value).values);
  EXPECT_EQ(keyed.at("0.0"), 1.0);
  EXPECT_EQ(keyed.at("100.0"), 10.0);
  // The tolerance is 1 % of 4. The rank comes from 0.6 * 4 = 2.4, rounded down.
  EXPECT_NEAR(keyed.at("60.0"), 4.0, 0.04);  // 1 2 4 10 10: rank 2
  // The list form keeps the request's order and its repeated 100, which the keyed form would
  // collapse. Without "missing" only 1, 2 and 4 are counted, so the maximum is 4 here and not 10.
  EXPECT_EQ(run(idx, R"({"l": {"percentiles": {"field": "u", "percents": [100, 0, 100],
                "keyed": false}}})"),
            R"({"l":{"values":[{"key":100.0,"value":4.0},{"key":0.0,"value":1.0},)"
            R"({"key":100.0,"value":4.0}]}})");
  // A single percent above 100 is enough for the message, although the 50 beside it is valid.
  EXPECT_NE(run(idx, R"({"p": {"percentiles": {"field": "u", "percents": [50, 100.5]}}})")
                .find("All percentiles have to be between 0.0 and 100.0"),
            std::string::npos);
  EXPECT_EQ(percent_key_text(50), "50.0");
  EXPECT_EQ(percent_key_text(99.9), "99.9");
}

TEST(PercentilesAggregationTest, RefusedSketchMergeIsAnInternalError) {
  PercentilesCollector a;
  // Configured unlike the default sketch in a, so the two cannot be merged.
  PercentilesCollector b{DDSketch(DDSketchConfig{0.05, 2048, 1e-9})};
  auto merged = a.merge_fruits(b);
  ASSERT_FALSE(merged);
  // The trailing "Merge" is the name of the sketch's own error, appended to the fixed message.
  EXPECT_NE(merged.error().to_string().find("Error while merging percentiles Merge"),
            std::string::npos)
      << merged.error().to_string();
}

// Counts distinct live values by turning each into a text and putting it in a set. One call looks
// at one field, so texts of different types cannot collide.
std::size_t exact_distinct(const TestIndex& idx, char field) {
  std::set<std::string> seen;
  for (const auto& seg : idx.segments) {
    for (const Doc& m : seg) {
      if (!m.alive) continue;
      switch (field) {
        case 'u':
          for (auto v : m.u) seen.insert(std::to_string(v));
          break;
        case 'i':
          for (auto v : m.i) seen.insert(std::to_string(v));
          break;
        case 'f':
          // Doubles are told apart by their bits. Printing them directly would keep six decimals
          // only and merge values that lie close together.
          for (auto v : m.f) seen.insert(std::to_string(std::bit_cast<std::uint64_t>(v)));
          break;
        case 'd':
          for (auto v : m.d) seen.insert(std::to_string(v));
          break;
        case 'b':
          for (bool v : m.b) seen.insert(v ? "t" : "f");
          break;
        case 't':
          for (const auto& v : m.t) seen.insert(v);
          break;
        case 'p':
          // All 16 raw bytes go into the key; the range constructor keeps the zero bytes of a
          // mapped address.
          for (const auto& v : m.ip) seen.insert(std::string(v.begin(), v.end()));
          break;
      }
    }
  }
  return seen.size();
}

TEST(CardinalityAggregationTest, DistinctCountsOfEveryColumnTypeAcrossSegments) {
  // u: thousands of distinct values (the dense form); the rest under a thousand (coupons).
  const TestIndex idx = mixed_index(133, 3000, 20'000);
  const AggregationResults out = search_all(
      idx, R"({"u": {"cardinality": {"field": "u"}}, "i": {"cardinality": {"field": "i"}},
               "f": {"cardinality": {"field": "f"}}, "d": {"cardinality": {"field": "d"}},
               "b": {"cardinality": {"field": "b"}}, "t": {"cardinality": {"field": "t"}},
               "p": {"cardinality": {"field": "ip"}}, "n": {"cardinality": {"field": "no"}}})");
  struct Case {
    const char* name;
    char field;
    double bound;
  };
  // Three standard errors for 2,048 registers: 1.04 / 45.25 is about 0.023, which makes the bound
  // about 6.9 %.
  const double dense_bound = 3 * 1.04 / std::sqrt(2048.0);
  // f shares the wide bound with u because its continuous draws hardly ever repeat, giving
  // thousands of distinct values. For b, 1 % of 2 is 0.02, so the count has to be exact.
  for (const Case& c : {Case{"u", 'u', dense_bound}, Case{"i", 'i', 0.01}, Case{"d", 'd', 0.01},
                        Case{"b", 'b', 0.01}, Case{"t", 't', 0.01}, Case{"p", 'p', 0.01},
                        Case{"f", 'f', dense_bound}}) {
    const double exact = static_cast<double>(exact_distinct(idx, c.field));
    const auto value = std::get<SingleMetricResult>(metric_of(out, c.name).value).value;
    ASSERT_TRUE(value) << c.name;
    EXPECT_LE(std::abs(*value - exact), c.bound * exact) << c.name << " exact " << exact;
    // Estimates are truncated before they are returned, so a fraction here would mean that step
    // was skipped.
    EXPECT_EQ(*value, std::trunc(*value));
  }
  // A field without values counts 0.0, unlike percentiles, which give null.
  EXPECT_EQ(std::get<SingleMetricResult>(metric_of(out, "n").value).value, 0.0);
  EXPECT_EQ(run(idx, R"({"n": {"cardinality": {"field": "no"}}})"), R"({"n":{"value":0.0}})");
}

TEST(CardinalityAggregationTest, MissingValuesAndTextsAcrossSegments) {
  std::vector<std::vector<Doc>> segs(2);
  const std::vector<std::vector<std::string>> texts = {{"a", "b"}, {"a"}, {}, {"b", "c"}, {}};
  for (std::size_t n = 0; n < texts.size(); ++n) {
    Doc m;
    m.id = n;
    m.body = "hello";
    m.t = texts[n];
    if (n < 3) m.u = {n};  // both segments have a u column
    // Documents alternate between the segments: 0, 2 and 4 go to the first, 1 and 3 to the second.
    // The two without texts (2 and 4) are both in the first, while those without u (3 and 4) are
    // split.
    segs[n % 2].push_back(std::move(m));
  }
  const TestIndex idx(std::move(segs));
  struct Case {
    const char* body;
    double want;
  };
  // The distinct texts are a, b and c, so a new missing value makes 4. For u, documents 3 and 4
  // take the missing value: 2 is already held by document 2 and leaves the count at 3, while 7
  // raises it to 4.
  const Case cases[] = {
      {R"({"field": "t"})", 3},  // "a" and "b" in both segments count once
      {R"({"field": "t", "missing": "zz"})", 4},
      {R"({"field": "t", "missing": "a"})", 4},  // hashed unlike the term "a"
      {R"({"field": "u"})", 3},                  // 0, 1, 2
      {R"({"field": "u", "missing": 2})", 3},    // a value some document has
      {R"({"field": "u", "missing": 7})", 4},
  };
  for (const Case& c : cases) {
    // The wanted counts are whole numbers, which f64_key_text writes without a point, so ".0" is
    // appended: 3 becomes "3.0".
    EXPECT_EQ(run(idx, std::string(R"({"c": {"cardinality": )") + c.body + "}}"),
              R"({"c":{"value":)" + f64_key_text(c.want) + ".0}}")
        << c.body;
  }
}

// Harvests one segment's intermediate tree for the request.
IntermediateAggregationResults harvest_segment(const TestIndex& idx, std::string_view req) {
  const core::Searcher searcher = idx.searcher();
  const index::SegmentReader& reader = searcher.segment_reader(0);
  auto collector = AggregationSegmentCollector::from_agg_req_and_reader(
      request(req), reader, 0,
      AggContextParams(AggregationLimits(), tokenizer::TokenizerManager::default_()));
  EXPECT_TRUE(collector) << collector.error().to_string();
  std::vector<DocId> docs(reader.max_doc());
  // No query runs here, so the block lists each id from 0 to max_doc - 1 itself.
  for (DocId d = 0; d < docs.size(); ++d) docs[d] = d;
  collector->collect_block(docs);
  // harvest is called on an rvalue and uses up the collector, so nothing may be collected after
  // it.
  auto fruit = std::move(*collector).harvest();
  EXPECT_TRUE(fruit) << fruit.error().to_string();
  return std::move(*fruit);
}

// Compares sketch states instead of estimates, because different registers can still give similar
// counts. The assertion leaves this helper at the first differing slot; the calling test carries
// on.
void expect_same_registers(const HyperLogLog& got, const HyperLogLog& want, const char* what) {
  EXPECT_EQ(got.coupon_count(), want.coupon_count()) << what;
  for (std::uint32_t s = 0; s < kHllRegisters; ++s) {
    ASSERT_EQ(got.register_at(s), want.register_at(s)) << what << " slot " << s;
  }
}

TEST(CardinalityAggregationTest, HashedBytesBySaltAndType) {
  Doc m;
  m.body = "hello";
  m.u = {5};
  m.i = {-3};
  m.t = {"xy"};
  m.ip = {ipv4_mapped(0x01020304)};
  const TestIndex idx({{m}});
  IntermediateAggregationResults tree = harvest_segment(
      idx, R"({"u": {"cardinality": {"field": "u"}}, "i": {"cardinality": {"field": "i"}},
               "t": {"cardinality": {"field": "t"}}, "p": {"cardinality": {"field": "ip"}}})");
  auto sketch = [&](const char* name) -> const CardinalityCollector& {
    return std::get<CardinalityCollector>(
        std::get<IntermediateMetricResult>(tree.results().at(name).value).value);
  };
  // Spells out the byte order by shifting, so the result does not depend on the host: 5 becomes 05
  // followed by seven zero bytes.
  auto le64 = [](std::uint64_t v) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
  };
  // Each expected sketch is built by hand with the salt its column type should use: 1 for u, 0 for
  // i, 4 for t and 6 for p. A changed salt or byte layout would alter the registers.
  CardinalityCollector u{{}, 1};
  u.insert(le64(5));
  expect_same_registers(sketch("u").sketch, u.sketch, "u");
  EXPECT_EQ(sketch("u").salt, 1);
  // The I64 code: the value with its top bit flipped.
  CardinalityCollector i{{}, 0};
  // -3 is 0xFFFFFFFFFFFFFFFD as unsigned bits, and flipping the top bit gives 0x7FFFFFFFFFFFFFFD.
  // With that flip, negative numbers sort below positive ones as unsigned codes.
  i.insert(le64(static_cast<std::uint64_t>(std::int64_t{-3}) ^ (1ull << 63)));
  expect_same_registers(sketch("i").sketch, i.sketch, "i");
  CardinalityCollector t{{}, 4};
  // A text is hashed as its length in 8 bytes followed by its characters, so "xy" gives ten bytes
  // after the salt.
  std::vector<std::uint8_t> term = le64(2);
  term.push_back('x');
  term.push_back('y');
  t.insert(term);
  expect_same_registers(sketch("t").sketch, t.sketch, "t");
  // The mapped IPv6 form, least significant byte first.
  CardinalityCollector p{{}, 6};
  const Ip mapped = ipv4_mapped(0x01020304);
  // Reversed, the address reads 04 03 02 01 FF FF and then ten zero bytes.
  p.insert(std::vector<std::uint8_t>(mapped.rbegin(), mapped.rend()));
  expect_same_registers(sketch("p").sketch, p.sketch, "p");

  // Equal codes under different salts are different values.
  CardinalityCollector as_u64{{}, 1};
  CardinalityCollector as_i64{{}, 0};
  as_u64.insert(le64(42));
  as_i64.insert(le64(42));
  as_u64.merge_fruits(as_i64);
  // Without the salt in the hash both 42s would yield the same coupon, and the union would count
  // 1.
  EXPECT_EQ(as_u64.finalize(), 2.0);
  EXPECT_EQ(as_u64.salt, 1);
}

TEST(CardinalityAggregationTest, AddressColumnOutsideTheCompactSpaceIsRefused) {
  AggregationsSegmentCtx ctx(
      AggContextParams(AggregationLimits(), tokenizer::TokenizerManager::default_()));
  ctx.per_request.cardinality_req_data.push_back(CardinalityAggReqData{});
  const U64Column plain = U64Column::build_empty_column(4);
  // The declared type says address while the column holds plain 64-bit values. collect must report
  // that mismatch as an error result instead of reading the column.
  SegmentCardinalityCollector collector(ColumnType::kIpAddr, 0, plain, 0);
  const std::vector<DocId> docs = {0, 1};
  auto out = collector.collect(0, docs, ctx);
  ASSERT_FALSE(out);
  EXPECT_NE(
      out.error().to_string().find("Type mismatch: Could not downcast to CompactSpaceU64Accessor"),
      std::string::npos)
      << out.error().to_string();
}

}  // namespace
}  // namespace wendrix::aggregation
