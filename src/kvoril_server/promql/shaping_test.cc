/*
 * Checks the histogram, label, text and sorting functions by comparing rendered text. Direct cases
 * build elements with el or buckets, pass them to a function together with the shared label table,
 * and print the result through that same table. Cases written as queries go through run, which
 * evaluates them over in-memory series and renders with the labels of the answer instead. Number
 * formatting is also tried on pseudo-random doubles, which must read back bit for bit.
 */
#include "kvoril_server/promql/shaping.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "kvoril_server/promql/labels.h"
#include "kvoril_server/promql/testing.h"

namespace kvoril_server::promql {
namespace {

using testing::MemorySeries;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The label sets of the elements these cases build.
LabelTable& table() {
  // A label id has meaning only in the table that interned it, so el, the functions under test and
  // shown must all use this one.
  static LabelTable t;
  return t;
}
Element el(LabelSet labels, double v) { return {table().intern(std::move(labels)), v}; }
std::string shown(const Vector& v) { return testing::render(table(), StepVal::make_vector(v)); }

// Buckets of one histogram h{job="j"}: (le text, count).
Vector buckets(std::vector<std::pair<std::string, double>> les, std::string name = "h") {
  Vector v;
  for (auto& [le, count] : les) {
    v.push_back(el({{"__name__", name}, {"job", "j"}, {"le", le}}, count));
  }
  return v;
}

std::string quantile(double phi, const Vector& v) {
  // Sets up a new BucketQuantiles on each call, so no group or bound remembered for one row serves
  // the next.
  return shown(histogram_quantile(table(), phi, v));
}

TEST(PromqlShaping, HistogramQuantile) {
  struct HistCase {
    double phi;
    Vector in;
    std::string want;
  };
  // In the second row the rank is 0.9 * 20 = 18, which lies 8 of 10 into the bucket from 1 to 2:
  // 1.8. In the third the rank 27 is beyond both finite buckets, so the answer is the highest
  // finite bound, 2. A phi outside 0 to 1 is answered before the buckets are looked at, hence an
  // infinity even without a +Inf bucket.
  const HistCase cases[] = {
      {0.5, buckets({{"1", 10}, {"2", 20}, {"+Inf", 20}}), "{job=j} 1"},
      {0.9, buckets({{"1", 10}, {"2", 20}, {"+Inf", 20}}), "{job=j} 1.8"},
      {0.9, buckets({{"1", 10}, {"2", 20}, {"+Inf", 30}}), "{job=j} 2"},
      // 5, 3, 8 read as 5, 5, 8: the rank 4 lies in the first bucket. Unrepaired, the search
      // would pass it.
      {0.5, buckets({{"2", 3}, {"1", 5}, {"+Inf", 8}}), "{job=j} 0.8"},
      {1.5, buckets({{"1", 1}}), "{job=j} inf"},
      {-1, buckets({{"1", 1}}), "{job=j} -inf"},
      {kNaN, buckets({{"1", 1}, {"+Inf", 2}}), "{job=j} nan"},
      {0.5, buckets({{"1", 1}, {"10", 2}}), "{job=j} nan"},
      {0.5, buckets({{"1", 0}, {"+Inf", 0}}), "{job=j} nan"},
      {0.5, buckets({{"+Inf", 4}}), "{job=j} nan"},
      {0.5, buckets({{"1", 2}, {"Inf", 4}}), "{job=j} 1"},
      {0.5, buckets({{"1", 2}, {"++inf", 4}, {"x", 100}}), "{job=j} 1"},
      {0.5, buckets({{"1e0", 2}, {"+Inf", 4}}), "{job=j} 1"},
      // Equal bounds are one bucket: +Inf and Inf both read as infinity.
      {0.5, buckets({{"+Inf", 1}, {"Inf", 1}}), "{job=j} nan"},
      {0.5, buckets({{"-Inf", 1}, {"+Inf", 4}}), "{job=j} -inf"},
      {0.1, buckets({{"-1", 1}, {"+Inf", 4}}), "{job=j} -1"},
      {0.5, buckets({{"1", 1}}), "{job=j} nan"},
  };
  for (const HistCase& c : cases) EXPECT_EQ(quantile(c.phi, c.in), c.want) << c.phi;

  // Same bounds and counts as the 1.8 row above once the names are dropped, but spread over two
  // metrics and out of order, so grouping and sorting by bound are both needed.
  Vector two = buckets({{"1", 10}, {"+Inf", 20}}, "a_bucket");
  for (Element& e : buckets({{"2", 20}}, "b_bucket")) two.push_back(e);
  two.push_back(el({{"job", "k"}}, 5));  // no le: not a bucket
  EXPECT_EQ(quantile(0.9, two), "{job=j} 1.8") << "one group whatever the metric name";
}

TEST(PromqlShaping, CountValues) {
  EXPECT_EQ(
      shown(count_values(table(), "v", std::nullopt, std::nullopt,
                         buckets({{"a", 1}, {"b", 1}, {"c", 2.5}, {"d", kInf}, {"e", kNaN}}))),
      "{v=+Inf} 1; {v=1} 2; {v=2.5} 1; {v=NaN} 1");
  // Grouped without le, the label v the series already has is replaced.
  Vector with_v = {el({{"le", "x"}, {"v", "old"}}, 3), el({{"le", "y"}, {"v", "old"}}, 3)};
  // The value label is set before grouping, so both old values become 3 and, with le cut, the two
  // elements fall into one group.
  EXPECT_EQ(shown(count_values(table(), "v", std::nullopt, std::vector<std::string>{"le"}, with_v)),
            "{v=3} 2");
  EXPECT_EQ(shown(count_values(table(), "v", std::vector<std::string>{"le"}, std::nullopt, with_v)),
            "{le=x,v=3} 1; {le=y,v=3} 1");

  // The label count_values writes is always positional.
  EXPECT_EQ(shown(count_values(table(), "v", std::nullopt, std::nullopt,
                               buckets({{"a", 1e-7}, {"b", 1.5e21}}))),
            "{v=0.0000001} 1; {v=1500000000000000000000} 1");

  // Large and small values are laid out from their shortest digits: -2.5e-5 has digits 25 and four
  // zeros after the point, 1.5e300 has digits 15 and 299 zeros. Digits past the shortest form turn
  // into zeros, as in 1234567890123456800.
  const std::pair<double, std::string> texts[] = {
      {1, "1"},
      {0.5, "0.5"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {-123.456, "-123.456"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
      {1.5e300, "15" + std::string(299, '0')},
      {1234567890123456789.0, "1234567890123456800"},
      {123456789012.0, "123456789012"},
      {1e15, "1000000000000000"},
      {0.0001, "0.0001"},
      {-2.5e-5, "-0.000025"},
  };
  for (auto [v, text] : texts) EXPECT_EQ(plain_value_text(v), text);
  // Any finite value: positional, and read back to the same bits.
  std::uint64_t bits = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    // A xorshift step: the fixed seed repeats the same values on each run, and it must not be
    // zero, since zero would stay zero.
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    // Odd turns take the raw bits, so exponents of every size, infinities and NaN can occur. Even
    // turns keep 52 random fraction bits under a fixed exponent, giving values from 131072 up to
    // 262144 with many digits around the point.
    double v = std::bit_cast<double>(i % 2 ? bits : (bits >> 12) | 0x4100000000000000ULL);
    if (!std::isfinite(v)) continue;
    std::string text = plain_value_text(v);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(v))
        << text;
  }
}

// Sample values of answers, as Prometheus writes them.
TEST(PromqlShaping, SampleValueText) {
  // The limits are tested from both sides: 1e-6 is still positional and 9.99e-7 is not; 1e21 takes
  // an exponent and the double 9.999999999999999e20 does not.
  const std::pair<double, std::string> texts[] = {
      {1, "1"},
      {0.5, "0.5"},
      {-0.0, "-0"},
      {0, "0"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
      {kNaN, "NaN"},
      {1e-7, "1e-07"},
      {-1e-7, "-1e-07"},
      {9.99e-7, "9.99e-07"},
      {1e-6, "0.000001"},
      {-2.5e-5, "-0.000025"},
      {1.5e21, "1.5e+21"},
      {1e21, "1e+21"},
      {9.999999999999999e20, "999999999999999900000"},
      {1234567890123456789.0, "1234567890123456800"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {123.456, "123.456"},
  };
  for (auto [v, text] : texts) EXPECT_EQ(value_text(v), text) << text;
  // Any finite value reads back to the same bits, in exponent form exactly outside the middle.
  std::uint64_t bits = 0x9e3779b97f4a7c15ULL;
  for (int i = 0; i < 20000; ++i) {
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double v = std::bit_cast<double>(bits);
    if (!std::isfinite(v)) continue;
    std::string text = value_text(v);
    const double a = std::fabs(v);
    // Checks both directions at once. Zero is named apart because it lies below 1e-6 and is still
    // written without an exponent.
    ASSERT_EQ(text.find('e') != std::string::npos, a != 0 && (a < 1e-6 || a >= 1e21)) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)),
              std::bit_cast<std::uint64_t>(v))
        << text;
  }
}

std::string expand(std::string_view pattern, std::string_view text, std::string_view repl) {
  auto re = compile_anchored(pattern);
  EXPECT_TRUE(re) << pattern;
  auto r = expand_match(**re, text, repl);
  // Error, no match and expanded text all become strings, and an empty expansion stays distinct
  // from no match.
  if (!r) return "error: " + r.error();
  return r->value_or("(no match)");
}

TEST(PromqlShaping, ReplacementReferences) {
  struct ExpandCase {
    std::string_view pattern, text, replacement, want;
  };
  // A bare name runs as far as letters, digits and underscores go, so $x_ asks for a group x_ and
  // gives nothing. Unknown or unmatched groups expand to nothing, while a malformed reference such
  // as ${a-b} is copied as it stands. A number of more than nine digits is dropped before it is
  // converted.
  const ExpandCase cases[] = {
      {"(a+)", "aaa", "$1", "aaa"},
      {"(a+)", "aab", "$1", "(no match)"},
      {"(a)(b)", "ab", "$$1", "$1"},
      {"(a)(b)", "ab", "${1}a", "aa"},
      {"(a)(b)", "ab", "$1a", ""},  // a group named 1a
      {"(a)(b)", "ab", "$2$1", "ba"},
      {"(a)(b)?", "a", "[$2]", "[]"},
      {"(a)", "a", "$9", ""},
      {"(?P<x>a+)(?P<y>b)?", "aab", "${x}-$y-$x_", "aa-b-"},
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "$ $", "$ $"},
      {"(a)", "a", "${}", "${}"},
      {"(a)", "a", "${a-b}", "${a-b}"},
      {"(a)", "a", "$01", "a"},
      {"(a)", "a", "$10000000000", ""},
      {".*", "", "", ""},
  };
  for (const ExpandCase& c : cases) {
    EXPECT_EQ(expand(c.pattern, c.text, c.replacement), c.want)
        << c.pattern << " on " << c.text << " with " << c.replacement;
  }
  // One copy, 40000 characters, is under the limit of 65536; two copies, 80000, are over it.
  std::string big(40000, 'a');
  EXPECT_EQ(expand("(a*)", big, "$1"), big);
  EXPECT_EQ(expand("(a*)", big, "$1$1"), "error: label_replace: result too long");
}

std::string run(std::string_view query, const std::vector<MemorySeries>& store,
                std::int64_t t = 60000) {
  std::vector<std::int64_t> times = {t};
  auto steps = testing::run_query(query, store, times);
  if (!steps) return "error: " + steps.error();
  // The ids belong to the table inside the answer, not to table(); there is one step because one
  // time was asked for.
  return testing::render(steps->labels, steps->steps.at(0));
}

TEST(PromqlShaping, LabelFunctionsAndSorting) {
  // A NaN with its sign bit set would sort below every number in IEEE total order; here it must
  // tie with the plain NaN and keep its input place.
  const double kNegNaN = -std::numeric_limits<double>::quiet_NaN();
  std::vector<MemorySeries> store = {
      {{{"a", "x"}, {"b", "y"}, {"name", "l"}, {"src", "aaa"}}, {{0, 1}}},
      {{{"a", "x"}, {"name", "l"}, {"src", "aab"}}, {{0, 2}}},
      {{{"k", "1"}, {"name", "s"}}, {{0, kNaN}}},
      {{{"k", "2"}, {"name", "s"}}, {{0, 2}}},
      {{{"k", "3"}, {"name", "s"}}, {{0, kNegNaN}}},
      {{{"k", "4"}, {"name", "s"}}, {{0, -1}}},
      {{{"k", "5"}, {"name", "s"}}, {{0, 2}}},
      {{{"name", "t"}}, {{1500, 7}}},
  };
  // A pattern has to match the whole source value, so (a+) leaves the series with aab as it was.
  // Writing an empty value removes the label, and a missing source still gets its separators:
  // x--y.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"label_replace(l, \"dst\", \"$1\", \"src\", \"(a+)\")",
       "{__name__=l,a=x,b=y,dst=aaa,src=aaa} 1; {__name__=l,a=x,src=aab} 2"},
      {"label_replace(l, \"a\", \"\", \"src\", \".*\")",
       "{__name__=l,b=y,src=aaa} 1; {__name__=l,src=aab} 2"},
      {"label_replace(l, \"__name__\", \"m_$1\", \"src\", \"(.*)b\")",
       "{__name__=l,a=x,b=y,src=aaa} 1; {__name__=m_aa,a=x,src=aab} 2"},
      {"label_join(l, \"j\", \"-\", \"a\", \"missing\", \"b\")",
       "{__name__=l,a=x,b=y,j=x--y,src=aaa} 1; {__name__=l,a=x,j=x--,src=aab} 2"},
      {"label_join(l, \"a\", \"-\")", "{__name__=l,b=y,src=aaa} 1; {__name__=l,src=aab} 2"},
      {"label_replace(time(), \"a\", \"b\", \"c\", \"d\")",
       "error: expected type instant vector in call to function \"label_replace\", got scalar"},
      // NaN last either way, whatever its sign; equal values in input order.
      {"sort(s)",
       "{__name__=s,k=4} -1; {__name__=s,k=2} 2; {__name__=s,k=5} 2; "
       "{__name__=s,k=1} nan; {__name__=s,k=3} nan"},
      {"sort_desc(s)",
       "{__name__=s,k=2} 2; {__name__=s,k=5} 2; {__name__=s,k=4} -1; "
       "{__name__=s,k=1} nan; {__name__=s,k=3} nan"},
      {"timestamp(t)", "{} 1.5"},
      {"timestamp(t offset 30s)", "{} 1.5"},
      {"timestamp(t @ 10)", "{} 1.5"},
      {"hour()", "{} 0"},
      {"abs(l)", "{a=x,b=y,src=aaa} 1; {a=x,src=aab} 2"},
      {"clamp(l, 10, 0)", ""},
      {"day_of_week(vector(0))", "{} 4"},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(run(query, store), want) << query;
  // At 1000 ms the offset looks at -29000, before the sample at 1500. At 31500 it looks at exactly
  // 1500, and a sample at that very time counts.
  EXPECT_EQ(run("timestamp(t offset 30s)", store, 1000), "") << "the moved sample is later";
  EXPECT_EQ(run("timestamp(t offset 30s)", store, 31500), "{} 1.5");
}

}  // namespace
}  // namespace kvoril_server::promql
