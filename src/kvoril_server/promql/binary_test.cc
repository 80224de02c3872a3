/*
 * Evaluates PromQL query strings against a small fixed set of series and compares the rendered
 * answer, or the error text, with an expected string. The tables go through check, which calls
 * eval for each row; eval builds the series anew and runs the query at a single time, so the order
 * of rows does not matter. The last test calls the label-set helpers directly, without the
 * evaluator.
 */
#include "kvoril_server/promql/binary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kvoril_server/promql/testing.h"

namespace kvoril_server::promql {
namespace {

using testing::MemorySeries;

// Both the samples' timestamp and the evaluation time, so a sample's age is zero and it cannot
// fall out of the look-back window.
constexpr std::int64_t kT = 600000;
constexpr double kInf = std::numeric_limits<double>::infinity();

// A failed query becomes text too, so one table can hold answers and errors. at() throws if there
// is no step.
std::string render(const PResult<Evaluated>& steps) {
  return steps ? testing::render(steps->labels, steps->steps.at(0)) : "error: " + steps.error();
}

// a{job=x,inst=1} 5, a{job=y,inst=2} 1, b{job=x,inst=1} 3, b{job=y,inst=3} 4,
// c{job=x,team=t} 10, d{job=x} 1, d{job=x,k=v} 2 (two d's share job).
std::vector<MemorySeries> fixture() {
  // The metric name is stored under `name`, while answers show it as `__name__`. This helper does
  // not sort, so labels are written in name order.
  auto s = [](LabelSet l, double v) { return MemorySeries{std::move(l), {{kT, v}}}; };
  return {
      s({{"inst", "1"}, {"job", "x"}, {"name", "a"}}, 5),
      s({{"inst", "2"}, {"job", "y"}, {"name", "a"}}, 1),
      s({{"inst", "1"}, {"job", "x"}, {"name", "b"}}, 3),
      s({{"inst", "3"}, {"job", "y"}, {"name", "b"}}, 4),
      s({{"job", "x"}, {"name", "c"}, {"team", "t"}}, 10),
      s({{"job", "x"}, {"name", "d"}}, 1),
      s({{"job", "x"}, {"k", "v"}, {"name", "d"}}, 2),
  };
}

std::string eval(std::string_view query) {
  std::vector<std::int64_t> times = {kT};
  return render(testing::run_query(query, fixture(), times));
}

struct Case {
  std::string_view query;
  std::string_view want;
};

// A mismatch is not fatal: the remaining rows still run, and the printed query tells which one
// failed.
void check(std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(eval(c.query), c.want) << c.query;
}

// The sign of zero counts: `1 / -0` is -inf where `1 / 0` is inf. A remainder takes the left
// operand's sign. The last row pins which error wins when a set operator with a scalar also has
// on().
TEST(PromqlBinary, ScalarArithmeticAndComparison) {
  const Case cases[] = {
      {"1 / 0", "inf"},
      {"-1 / 0", "-inf"},
      {"0 / 0", "nan"},
      {"5 % -3", "2"},
      {"-5 % 3", "-2"},
      {"5 % 0", "nan"},
      {"2 ^ 0.5", "1.41421"},
      {"0 * -1", "-0"},
      {"-0", "-0"},
      {"1 / -0", "-inf"},
      {"-(0)", "-0"},
      {"-0 + 0", "0"},
      {"Inf - Inf", "nan"},
      {"Inf * 0", "nan"},
      {"-Inf < bool Inf", "1"},
      {"1 == bool 1", "1"},
      {"NaN != bool NaN", "1"},
      {"NaN == bool NaN", "0"},
      {"NaN >= bool NaN", "0"},
      {"-0 == bool 0", "1"},
      {"2 > bool 1", "1"},
      {"1 == 1", "error: comparisons between scalars must use BOOL modifier"},
      {"1 and a", "error: set operator \"and\" not allowed in binary scalar expression"},
      {"a or 1", "error: set operator \"or\" not allowed in binary scalar expression"},
      {"1 + on(x) a", "error: on/ignoring require vector operands on both sides"},
      {"1 and on(x) a", "error: set operator \"and\" not allowed in binary scalar expression"},
  };
  check(cases);
}

// Arithmetic and bool comparisons drop the metric name, so a and b with inst=1 both become
// {inst=1,job=x} and the query fails. A plain comparison keeps the name and the vector's own
// value, even with the scalar on the left.
TEST(PromqlBinary, VectorAndScalar) {
  const Case cases[] = {
      {"a > 2", "{__name__=a,inst=1,job=x} 5"},
      {"2 < a", "{__name__=a,inst=1,job=x} 5"},
      {"a > bool 2", "{inst=1,job=x} 1; {inst=2,job=y} 0"},
      {"a + 0", "{inst=1,job=x} 5; {inst=2,job=y} 1"},
      {"a - 1", "{inst=1,job=x} 4; {inst=2,job=y} 0"},
      {"1 - a", "{inst=1,job=x} -4; {inst=2,job=y} 0"},
      {"-a", "{inst=1,job=x} -5; {inst=2,job=y} -1"},
      {"-(a - 1)", "{inst=1,job=x} -4; {inst=2,job=y} -0"},
      {"a / 0", "{inst=1,job=x} inf; {inst=2,job=y} inf"},
      {"a != NaN", "{__name__=a,inst=1,job=x} 5; {__name__=a,inst=2,job=y} 1"},
      {"a == NaN", ""},
      {"nothing + 1", ""},
      {"{__name__=~\"a|b\",inst=\"1\"} + 1",
       "error: vector cannot contain metrics with the same labelset"},
      {"{__name__=~\"a|b\",inst=\"1\"} > bool 1",
       "error: vector cannot contain metrics with the same labelset"},
      {"{__name__=~\"a|b\",inst=\"1\"} > 1",
       "{__name__=a,inst=1,job=x} 5; {__name__=b,inst=1,job=x} 3"},
  };
  check(cases);
}

// Without a modifier only job=x pairs up, 5 + 3 = 8, because the job=y elements differ in inst.
// on(job) pairs those as well, 1 + 4 = 5, and cuts the result down to job.
TEST(PromqlBinary, OneToOneLabelsPerModifier) {
  const Case cases[] = {
      {"a + b", "{inst=1,job=x} 8"},
      {"a + on(job) b", "{job=x} 8; {job=y} 5"},
      {"a + ignoring(inst) b", "{job=x} 8; {job=y} 5"},
      {"a + on(job, __name__) b", ""},
      {"a > bool b", "{inst=1,job=x} 1"},
      {"a < bool on(job) b", "{job=x} 0; {job=y} 1"},
      // A filter keeps the left element's labels with the name, cut as the matching says.
      {"a > b", "{__name__=a,inst=1,job=x} 5"},
      {"a < b", ""},
      {"a > on(job) b", "{job=x} 5"},
      {"a < on(job, __name__) b", ""},
      {"a < ignoring(inst) b", "{__name__=a,job=y} 1"},
      {"b < on(job) a", "{job=x} 3"},
  };
  check(cases);
}

// The operands keep their order under group_right: c / a is 10 / 5 = 2. The two d elements have no
// team, so on(team) gives them the same empty key, an error even though c's key matches neither.
TEST(PromqlBinary, GroupModifiers) {
  const Case cases[] = {
      {"a * on(job) group_left(team) c", "{inst=1,job=x,team=t} 50"},
      {"a * on(job) group_left(team, zone) c", "{inst=1,job=x,team=t} 50"},
      {"a * on(job) group_left c", "{inst=1,job=x} 50"},
      {"c / on(job) group_right a", "{inst=1,job=x} 2"},
      {"c - on(job) group_right(team) a", "{inst=1,job=x,team=t} 5"},
      {"a < on(job) group_left(team) c", "{__name__=a,inst=1,job=x,team=t} 5"},
      // group_right filters keep the many side's labels and the left (one side's) value.
      {"c > on(job) group_right a", "{__name__=a,inst=1,job=x} 10"},
      {"c > bool on(job) group_right a", "{inst=1,job=x} 1"},
      {"a + on(job) group_left d",
       "error: found duplicate series on the \"one\" side of group_left"},
      {"d + on(team) group_right c",
       "error: found duplicate series on the \"one\" side of group_right"},
      {"c * on(team) group_left d",
       "error: found duplicate series on the \"one\" side of group_left"},
      // With nothing on one side nothing can match, so duplicates are not looked for.
      {"nothing * on(job) group_left d", ""},
      {"d * on(job) group_right nothing", ""},
      {"{__name__=~\"a|b\"} * on(inst) group_left c", ""},
      {"{__name__=~\"a|b\",inst=\"1\"} * on(job) group_left c",
       "error: multiple matches for labels: grouping labels must ensure unique matches"},
      {"{__name__=~\"a|b\",inst=\"1\"} < on(job) group_left c",
       "{__name__=a,inst=1,job=x} 5; {__name__=b,inst=1,job=x} 3"},
  };
  check(cases);
}

// Duplicates on the right are refused even unmatched, as in `c + on(team) d`; on the left they
// count only once two of them match. `d > on(job) a` keeps neither 1 nor 2 against 5, so nothing
// collides.
TEST(PromqlBinary, ManyToManyIsRefused) {
  const Case cases[] = {
      {"a + on(job) d", "error: many-to-many matching not allowed: use group_left/group_right"},
      {"c + on(team) d", "error: many-to-many matching not allowed: use group_left/group_right"},
      {"nothing + on(job) d", ""},
      {"d + on(job) a", "error: many-to-many matching not allowed: use group_left/group_right"},
      {"d + on(job) b{job=\"y\"}", ""},
      // Filtered-out elements are not matches, so only the kept ones can collide.
      {"d > on(job) a", ""},
      {"d < on(job) a", "error: many-to-many matching not allowed: use group_left/group_right"},
  };
  check(cases);
}

// Values come from the side an element is taken from; the other side only decides by key whether
// it stays. `a or b` adds just b's job=y element, whose inst=3 has no equal in a. Duplicate keys
// are allowed here.
TEST(PromqlBinary, SetOperators) {
  const Case cases[] = {
      {"a and b", "{__name__=a,inst=1,job=x} 5"},
      {"a and on(job) b", "{__name__=a,inst=1,job=x} 5; {__name__=a,inst=2,job=y} 1"},
      {"a unless b", "{__name__=a,inst=2,job=y} 1"},
      {"a unless ignoring(inst) b", ""},
      {"a or b",
       "{__name__=a,inst=1,job=x} 5; {__name__=a,inst=2,job=y} 1; "
       "{__name__=b,inst=3,job=y} 4"},
      {"b or on(job) a", "{__name__=b,inst=1,job=x} 3; {__name__=b,inst=3,job=y} 4"},
      {"d and on(job) d", "{__name__=d,job=x} 1; {__name__=d,job=x,k=v} 2"},
      {"nothing or a", "{__name__=a,inst=1,job=x} 5; {__name__=a,inst=2,job=y} 1"},
      {"a or nothing", "{__name__=a,inst=1,job=x} 5; {__name__=a,inst=2,job=y} 1"},
      {"a and nothing", ""},
      {"nothing unless a", ""},
  };
  check(cases);
}

// Label order comes from the set, not from the list of names: on(b, __name__) still yields
// `__name__` first. An empty value removes the label.
TEST(PromqlBinary, LabelSetHelpers) {
  LabelSet l = {{"__name__", "m"}, {"a", "1"}, {"b", "2"}};
  EXPECT_EQ(match_key(l), (LabelSet{{"a", "1"}, {"b", "2"}}));
  Matching on{MatchGroup::OneToOne, {}, {"b", "__name__"}, true};
  EXPECT_EQ(matching_key(l, on), (LabelSet{{"__name__", "m"}, {"b", "2"}}));
  Matching ignoring{MatchGroup::OneToOne, {}, {"b"}, false};
  EXPECT_EQ(matching_key(l, ignoring), (LabelSet{{"a", "1"}}));
  EXPECT_EQ(set_label(l, "a", ""), (LabelSet{{"__name__", "m"}, {"b", "2"}}));
  EXPECT_EQ(set_label(l, "a", "z"), (LabelSet{{"__name__", "m"}, {"a", "z"}, {"b", "2"}}));
  // `_` is a prefix of `__name__` and so sorts before it; the new label has to go in at the front,
  // not at the end.
  EXPECT_EQ(set_label(l, "_", "0"),
            (LabelSet{{"_", "0"}, {"__name__", "m"}, {"a", "1"}, {"b", "2"}}));
}

}  // namespace
}  // namespace kvoril_server::promql
