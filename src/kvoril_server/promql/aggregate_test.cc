/*
 * Checks aggregation by building one step of elements, running it through fold_agg and comparing
 * the rendered text. The helpers share a single label table, and most cases are rows of a table:
 * operator, input, expected text and, where needed, a parameter or grouping. Further cases cover
 * grouping keys, scalar steps, the choice made by topk and bottomk, and the counts that are
 * refused.
 */
#include "kvoril_server/promql/aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvoril_server/promql/testing.h"

namespace kvoril_server::promql {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The label sets of the elements these cases build.
LabelTable& table() {
  // Elements carry label ids, which mean something only against the table that interned them, so
  // building, folding and rendering have to use this same one.
  static LabelTable t;
  return t;
}

// Elements m{job=<job>,i=<index>} with the given values; jobs cycle through `jobs`.
Vector elements(std::vector<double> values, std::vector<std::string> jobs = {"x"}) {
  Vector v;
  // The index label `i` keeps elements distinct even when job and value agree, and shows in the
  // output which one was chosen.
  for (std::size_t i = 0; i < values.size(); ++i) {
    v.push_back({table().intern(
                     {{"__name__", "m"}, {"i", std::to_string(i)}, {"job", jobs[i % jobs.size()]}}),
                 values[i]});
  }
  return v;
}

// Runs a single step; leaving out both `by` and `without` puts all elements into one group, shown
// as {}.
std::string agg(AggOp op, Vector v, double param = kNaN, LabelNames by = std::nullopt,
                LabelNames without = std::nullopt) {
  std::vector<StepVal> steps;
  steps.push_back(StepVal::make_vector(std::move(v)));
  return testing::render(table(),
                         fold_agg(table(), std::move(steps), op, param, by, without).at(0));
}

const LabelNames kByJob = std::vector<std::string>{"job"};

TEST(PromqlAggregate, Folds) {
  using enum AggOp;
  struct FoldCase {
    AggOp op;
    Vector in;
    std::string want;
    double param = kNaN;
  };
  // Worked values: 2,4,4,4,5,5,7,9 has mean 5 and squared deviations adding up to 32, so the
  // variance over 8 values is 4 and the deviation 2. The 0.5 quantile of 1..4 sits at rank 0.5 * 3
  // = 1.5, half way between 2 and 3. Two values of 1e308 would overflow as a sum, yet their
  // average has to come out finite.
  const FoldCase cases[] = {
      {Min, elements({3, kNaN, 1}), "{} 1"},
      {Min, elements({kNaN}), "{} nan"},
      {Max, elements({kNaN, 3}), "{} 3"},
      {Max, elements({kNaN, kNaN}), "{} nan"},
      {Sum, elements({1, kNaN}), "{} nan"},
      {Avg, elements({kNaN, 2}), "{} nan"},
      {Stddev, elements({1, kNaN}), "{} nan"},
      {Count, elements({kNaN, kNaN, 1}), "{} 3"},
      {Group, elements({kNaN, 5}), "{} 1"},
      {Sum, elements({0}), "{} 0"},
      {Sum, elements({-0.0}), "{} -0"},
      {Avg, elements({1e308, 1e308}), "{} 1e+308"},
      {Avg, elements({kInf, 1, kInf}), "{} inf"},
      {Avg, elements({kInf, -kInf}), "{} nan"},
      {Stddev, elements({2, 4, 4, 4, 5, 5, 7, 9}), "{} 2"},
      {Stdvar, elements({2, 4, 4, 4, 5, 5, 7, 9}), "{} 4"},
      {Quantile, elements({4, 1, 3, 2}), "{} 2.5", 0.5},
      {Quantile, elements({4, 1, 3, 2}), "{} 1", 0},
      {Quantile, elements({4, 1, 3, 2}), "{} 4", 1},
      {Quantile, elements({4, 1}), "{} -inf", -1},
      {Quantile, elements({4, 1}), "{} inf", 2},
      {Quantile, elements({4, 1}), "{} nan", kNaN},
      // NaN ranks below every number: 0.5 lands half way between NaN and 1.
      {Quantile, elements({1, kNaN, 2}), "{} 1", 0.5},
      {Quantile, elements({1, kNaN, 2}), "{} nan", 0},
  };
  for (const FoldCase& c : cases) {
    EXPECT_EQ(agg(c.op, c.in, c.param), c.want) << agg_name(c.op) << " " << c.param;
  }
}

TEST(PromqlAggregate, GroupsAndKeys) {
  // Jobs cycle b, a, b, so job b holds 1 and 3 and job a holds 2.
  Vector v = elements({1, 2, 3}, {"b", "a"});
  EXPECT_EQ(agg(AggOp::Sum, v, kNaN, kByJob), "{job=a} 2; {job=b} 4") << "groups in key order";
  EXPECT_EQ(agg(AggOp::Sum, v, kNaN, std::nullopt, std::vector<std::string>{"i"}),
            "{job=a} 2; {job=b} 4")
      << "without drops the metric name too";
  // A `by` label that no element carries is simply left out of the key, while the metric name is
  // kept when asked for.
  EXPECT_EQ(agg(AggOp::Count, v, kNaN, std::vector<std::string>{"__name__", "nothing"}),
            "{__name__=m} 3");
  EXPECT_EQ(agg(AggOp::Max, v), "{} 3");
  std::vector<StepVal> scalar = {StepVal::make_scalar(5)};
  EXPECT_EQ(testing::render(table(), fold_agg(table(), scalar, AggOp::Sum, kNaN, {}, {}).at(0)),
            "");
}

TEST(PromqlAggregate, TopkAndBottomk) {
  using enum AggOp;
  struct SelectCase {
    AggOp op;
    double k;
    Vector in;
    std::string want;
    LabelNames by = std::nullopt;
  };
  // The count applies per group and is truncated: topk 2.9 by job keeps two of job a (3 and 1) and
  // two of job b (4 and 2). Selected elements keep their full label sets, unlike folded ones, and
  // NaN is chosen only when too few numbers are there.
  const SelectCase cases[] = {
      {Topk, 2, elements({1, 3, 3, 2}), "{__name__=m,i=1,job=x} 3; {__name__=m,i=2,job=x} 3"},
      {Topk, 2, elements({kNaN, 1}), "{__name__=m,i=1,job=x} 1; {__name__=m,i=0,job=x} nan"},
      {Topk, 1, elements({kNaN, 1}), "{__name__=m,i=1,job=x} 1"},
      {Bottomk, 1, elements({kNaN, 5}), "{__name__=m,i=1,job=x} 5"},
      {Bottomk, 2, elements({3, kNaN, -1}), "{__name__=m,i=2,job=x} -1; {__name__=m,i=0,job=x} 3"},
      {Topk, 0, elements({1}), ""},
      {Topk, 0.5, elements({1}), ""},
      {Topk, -3, elements({1}), ""},
      {Topk, 2.9, elements({1, 2, 3, 4}, {"a", "b"}),
       "{__name__=m,i=2,job=a} 3; {__name__=m,i=0,job=a} 1; "
       "{__name__=m,i=3,job=b} 4; {__name__=m,i=1,job=b} 2",
       kByJob},
      {Bottomk, 1, elements({5, 4, 3}, {"b", "a"}),
       "{__name__=m,i=1,job=a} 4; {__name__=m,i=2,job=b} 3", kByJob},
      // A better value pushes out the one on top of the heap, the first of two equal ones.
      {Topk, 2, elements({3, 3, 5}), "{__name__=m,i=2,job=x} 5; {__name__=m,i=1,job=x} 3"},
  };
  for (const SelectCase& c : cases) {
    EXPECT_EQ(agg(c.op, c.in, c.k, c.by), c.want) << agg_name(c.op) << " " << c.k;
  }
}

TEST(PromqlAggregate, CountsThatAreNoInteger) {
  EXPECT_TRUE(check_selection_count(AggOp::Topk, 3));
  // The limit concerns only topk and bottomk, so a NaN quantile passes.
  EXPECT_TRUE(check_selection_count(AggOp::Quantile, kNaN));
  // 1e19 is finite but above 2^63, about 9.22e18, so it is refused like the infinities and quoted
  // in its shortest form.
  const std::pair<double, std::string_view> bad[] = {
      {kNaN, "Scalar value NaN overflows int64"},
      {kInf, "Scalar value +Inf overflows int64"},
      {-kInf, "Scalar value -Inf overflows int64"},
      {1e19, "Scalar value 1e+19 overflows int64"},
  };
  for (auto [k, message] : bad) {
    auto r = check_selection_count(AggOp::Bottomk, k);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
}  // namespace kvoril_server::promql
