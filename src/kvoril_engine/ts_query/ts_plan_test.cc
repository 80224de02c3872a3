// The time-series planner against a counting fake store: what a WHERE pushes down, which
// statements get a partial-aggregate plan, the answers that read no sample, the row model, and
// the partial path's give-ups, drops and fallbacks.

#include "kvoril_engine/ts_query/ts_plan.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/exec/ts/ts_select.h"
#include "kvoril_engine/scan_meter/scan_meter.h"
#include "kvoril_engine/testing/read_only_reads.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

using ts_query::kTsMax;
using ts_query::kTsMin;
using Rows = std::vector<std::vector<Value>>;
using Op = LabelMatcher::Op;

// The store's matcher rule: a missing label reads as the empty string.
bool matches(const TsLabels& labels, const LabelMatcher& m) {
  // The value starts empty and stays so for an absent label, so region != 'eu' accepts a series
  // with no region. SQL would reject that row as NULL, so the code above the store has to drop it.
  std::string value;
  for (const auto& [n, v] : labels) {
    if (n == m.name) value = v;
  }
  return m.op == Op::Eq ? value == m.value : value != m.value;
}

// An empty matcher list accepts the series, which is how a read with nothing pushed down sees all
// the data.
bool matches_all(const TsLabels& labels, const std::vector<LabelMatcher>& ms) {
  for (const auto& m : ms) {
    if (!matches(labels, m)) return false;
  }
  return true;
}

// Serves reads from the series vector and logs what was asked, so a test can check both the answer
// and the path taken to it. The log grows until a test clears it, so counts carry over from one
// statement to the next within a test.
class FakeTs final : public testing::ReadOnlyReads {
 public:
  explicit FakeTs(const Database& db) : ReadOnlyReads(db) {}

  std::vector<TsSeries> series;
  // Set by hand and never derived from series, so a test that fills in both must keep them in
  // step. Left unset, it plays a store with no local data.
  std::optional<TsRange> range;
  // Once set, partial reads fail until a test changes it, while raw reads go on working.
  std::optional<EngineError> partials_error;
  // What each read asked for.
  std::vector<TsQueryArgs> queries;
  // The matchers and inclusive time range of each partial read; the bucket width is not kept.
  std::vector<std::pair<std::vector<LabelMatcher>, TsRange>> partial_reads;
  // Counted apart from sample_reads(), because listing label sets touches no sample.
  int set_reads = 0;

  R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) override {
    // Only m is a time-series table here; for another name the empty optional says there is no
    // series key.
    if (table != "m") return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"host", "region"});
  }
  R<std::vector<TsSeries>> ts_query(std::string_view, const TsQueryArgs& args) override {
    // Logged before any filtering, so a read that finds nothing still counts. The window tests
    // depend on seeing those empty reads.
    queries.push_back(args);
    std::vector<TsSeries> out;
    for (const TsSeries& s : series) {
      if (!matches_all(s.labels, args.matchers)) continue;
      TsSeries cut{s.labels, {}};
      for (const auto& p : s.samples) {
        // Both bounds are inclusive, so a strict ts > 100 has to arrive as lower = 101.
        if (p.first >= args.lower && p.first <= args.upper) cut.samples.push_back(p);
      }
      // A series with no sample inside the bounds is left out altogether, so its labels cannot
      // show up as columns or groups.
      if (!cut.samples.empty()) out.push_back(std::move(cut));
    }
    return out;
  }
  R<std::vector<TsLabels>> ts_series_sets(std::string_view,
                                          const std::vector<LabelMatcher>& ms) override {
    ++set_reads;
    std::vector<TsLabels> out;
    for (const auto& s : series) {
      // Label sets come back whatever the sample times are, which is why a statement with a time
      // bound cannot be answered from here.
      if (matches_all(s.labels, ms)) out.push_back(s.labels);
    }
    return out;
  }
  R<std::optional<TsRange>> ts_local_range(std::string_view) override { return range; }
  R<std::optional<TsRange>> ts_bounds(std::string_view) override { return range; }
  R<TsRollupInfo> ts_rollup_info(std::string_view) override { return TsRollupInfo{}; }
  R<std::vector<TsPartialSeries>> ts_partials(std::string_view,
                                              const std::vector<LabelMatcher>& ms,
                                              std::int64_t lower, std::int64_t upper,
                                              std::int64_t bucket_ms) override {
    // Logged before the error check, so a failed attempt also counts as a partial read.
    partial_reads.emplace_back(ms, TsRange{lower, upper});
    if (partials_error) return std::unexpected(*partials_error);
    std::vector<ts_query::SeriesSamples> in;
    for (const auto& s : series) {
      if (!matches_all(s.labels, ms)) continue;
      std::vector<kvoril_tsdb::Sample> samples;
      for (const auto& [t, v] : s.samples) {
        if (t >= lower && t <= upper) samples.push_back({t, v});
      }
      kvoril_tsdb::Labels labels;
      for (const auto& [n, v] : s.labels) labels.push_back({n, v});
      // Unlike ts_query, this passes on a matching series even when the range left it without
      // samples; ts_partialize has to cope with the empty list.
      in.emplace_back(std::move(labels), std::move(samples));
    }
    std::vector<TsPartialSeries> out;
    // The states come from the engine's own ts_partialize, so these tests check real partial
    // arithmetic and only the storage is fake. The loops around it convert between the two label
    // types.
    for (auto& [labels, states] : ts_query::ts_partialize(in, bucket_ms)) {
      TsLabels l;
      for (const auto& [n, v] : labels) l.emplace_back(n, v);
      out.emplace_back(std::move(l), std::move(states));
    }
    return out;
  }
  // Adds raw and partial reads; zero means the answer came from metadata alone.
  int sample_reads() const { return static_cast<int>(queries.size() + partial_reads.size()); }
};

TsLabels lbl(std::initializer_list<std::pair<std::string, std::string>> l) { return l; }

Select parse_select(const std::string& sql) {
  auto st = kvoril_sql::parser::parse(sql);
  EXPECT_TRUE(st) << sql;
  // Returned by value, because the parse result that owns the statement ends with this call.
  return *st->get_if<Select>();
}

// The driver supplies a real open database, but statements skip its command interface and run
// straight against the fake. Tests set up store_ first and then call rows() or select().
class TsPlan : public ::testing::Test {
 protected:
  TsPlan() : driver_(testing::fresh_dir("ts_plan"), EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
    store_ = std::make_unique<FakeTs>(*driver_.db());
  }
  std::expected<ResultSet, EngineError> select(const std::string& sql) {
    // Passing the fake as the reads object is what routes the planner's store calls into the logs
    // above.
    return run_select_impl(parse_select(sql), *store_);
  }
  Rows rows(const std::string& sql) {
    auto out = select(sql);
    // The message operands are evaluated only when the check fails, so error() is not called on a
    // successful result. A failed statement yields empty rows after being reported, so it cannot
    // pass as an expected empty answer.
    EXPECT_TRUE(out) << sql << ": " << out.error().to_string();
    return out ? out->rows : Rows{};
  }
  // Declared before store_ so that it is destroyed after it: the fake is built on this driver's
  // database.
  testing::ScriptDriver driver_;
  std::unique_ptr<FakeTs> store_;
};

Value S(const char* s) { return Value::from_string(s); }
Value F(double f) { return Value::from_float(f); }
Value I(std::int64_t i) { return Value::from_int(i); }
Value T(std::int64_t t) { return Value::from_timestamp(t); }

// Keeps the order of the list, so comparing the text also checks the order in which matchers were
// pushed, as in "host=a region!=eu".
std::string show(const std::vector<LabelMatcher>& ms) {
  std::string out;
  for (const auto& m : ms) {
    out += (out.empty() ? "" : " ") + m.name + (m.op == Op::Eq ? "=" : "!=") + m.value;
  }
  return out;
}

TEST(TsPushdown, WhereClausesGiveBoundsMatchersAndExactness) {
  // lo and hi are the inclusive bounds expected after extraction. exact says whether bounds and
  // matchers alone stand for the whole WHERE, which a partial plan needs because it has no rows to
  // filter again.
  struct Case {
    std::string where;
    std::int64_t lo, hi;
    std::string matchers;
    bool exact;
  };
  const std::int64_t now = ts_query::wall_ms();
  // An inexact push may keep too many rows but never too few. ts = 7.5 becomes 8 to 7, an empty
  // range. ts > 9223372036854775807 cannot move its bound up by one, so it stays at kTsMax and is
  // inexact. A fractional constant counts as inexact even where rounding loses nothing, as in ts
  // <= 1000.5, while 1000.0 is treated as whole. AND pushes whichever side it can; OR pushes
  // neither.
  const std::vector<Case> cases = {
      {"ts > 100 AND ts <= 200", 101, 200, "", true},
      {"100 < ts", 101, kTsMax, "", true},
      {"200 >= ts AND ts >= 5", 5, 200, "", true},
      {"ts = 150", 150, 150, "", true},
      {"ts < 1000", kTsMin, 999, "", true},
      {"ts <> 150", kTsMin, kTsMax, "", false},
      {"ts < -9223372036854775807 - 1", kTsMin, kTsMin, "", false},
      {"ts > 9223372036854775807", kTsMax, kTsMax, "", false},
      {"ts >= '2024-01-01T00:00:00Z'", 1704067200000, kTsMax, "", true},
      {"ts >= ' 2024-01-01T00:00:00Z '", 1704067200000, kTsMax, "", true},
      {"ts >= 'yesterday'", kTsMin, kTsMax, "", false},
      {"ts + 1 > 5", kTsMin, kTsMax, "", false},
      {"ts > cpu", kTsMin, kTsMax, "", false},
      // Fractional constants round toward the rows the comparison keeps.
      {"ts < 1000.5", kTsMin, 1000, "", false},
      {"ts <= 1000.5", kTsMin, 1000, "", false},
      {"ts > -2.5", -2, kTsMax, "", false},
      {"ts >= -2.5", -2, kTsMax, "", false},
      {"ts = 7.5", 8, 7, "", false},
      {"ts < 1e300", kTsMin, kTsMax, "", false},
      {"ts > -1e300", kTsMin, kTsMax, "", false},
      {"ts < 1000.0", kTsMin, 999, "", true},
      {"host = 'a' AND region <> 'eu'", kTsMin, kTsMax, "host=a region!=eu", true},
      {"'a' = host", kTsMin, kTsMax, "host=a", true},
      {"host = 'a' OR host = 'b'", kTsMin, kTsMax, "", false},
      {"t.host = 'a'", kTsMin, kTsMax, "", false},
      {"__series__ = 'x'", kTsMin, kTsMax, "", false},
      {"host = 42", kTsMin, kTsMax, "", false},
      {"host > 'a'", kTsMin, kTsMax, "", false},
      {"host IN ('a')", kTsMin, kTsMax, "", false},
      {"NOT (host = 'a')", kTsMin, kTsMax, "", false},
      {"cpu > 1 AND host = 'a'", kTsMin, kTsMax, "host=a", false},
      {"host = 'a' AND (ts > 10 OR ts < 5)", kTsMin, kTsMax, "host=a", false},
  };
  for (const Case& c : cases) {
    const Select s = parse_select("SELECT * FROM m WHERE " + c.where);
    // The call narrows the bounds it is given and leaves them alone when nothing applies, so each
    // case starts from the widest range and an empty matcher list.
    std::int64_t lo = kTsMin, hi = kTsMax;
    std::vector<LabelMatcher> ms;
    ts_query::extract_pushdown(*s.filter, lo, hi, ms);
    EXPECT_EQ(lo, c.lo) << c.where;
    EXPECT_EQ(hi, c.hi) << c.where;
    EXPECT_EQ(show(ms), c.matchers) << c.where;
    EXPECT_EQ(ts_query::fully_pushable(*s.filter), c.exact) << c.where;
  }
  // A bound from the clock: one hour before now, give or take the test's own run time.
  const Select s = parse_select("SELECT * FROM m WHERE ts > now() - 3600000");
  std::int64_t lo = kTsMin, hi = kTsMax;
  std::vector<LabelMatcher> ms;
  ts_query::extract_pushdown(*s.filter, lo, hi, ms);
  // The extraction reads the clock between the two wall_ms() calls, so the bound must fall between
  // values worked out from them. The extra 1 comes from the strict comparison: with now at
  // 10,000,000 the lowest accepted bound is 6,400,001.
  EXPECT_GE(lo, now - 3600000 + 1);
  EXPECT_LE(lo, ts_query::wall_ms() - 3600000 + 1);
  EXPECT_EQ(hi, kTsMax);
}

TEST(TsPushdown, ConstantTimesAndSeriesIdentity) {
  struct Case {
    std::string expr;
    std::optional<std::int64_t> ms;
  };
  // Rounding differs from the pushdown: -7.9 is cut toward zero to -7, and 1e300 saturates at
  // kTsMax instead of being ignored. A column, an unreadable time, a boolean or a failing
  // expression gives no value.
  for (const Case& c : std::vector<Case>{{"1000", 1000},
                                         {"-7.9", -7},
                                         {"1e300", kTsMax},
                                         {"'1970-01-01T00:00:01Z'", 1000},
                                         {"'soon'", std::nullopt},
                                         {"ts", std::nullopt},
                                         {"1 / 0", std::nullopt},
                                         {"true", std::nullopt}}) {
    const Select s = parse_select("SELECT " + c.expr + " FROM m");
    EXPECT_EQ(ts_query::const_ms(s.items[0].expr), c.ms) << c.expr;
  }
  // Name and value bytes each end in 0x00, so no pair of label lists runs together.
  EXPECT_EQ(ts_query::series_id(lbl({{"a", "b"}, {"c", ""}})), std::string("a\0b\0c\0\0", 7));
  // Without the terminators both lists would run together as abc. With them one reads a, 0x00, bc,
  // 0x00 and the other ab, 0x00, c, 0x00.
  EXPECT_NE(ts_query::series_id(lbl({{"a", "bc"}})), ts_query::series_id(lbl({{"ab", "c"}})));
  EXPECT_EQ(ts_query::series_id({}), "");
}

TEST(TsPushdown, WalkVisitsEveryChildInPreorder) {
  const Select s = parse_select(
      "SELECT f(a, -b, c IS NULL, d IN (e, g), h BETWEEN i AND j, k LIKE l, sum(m), count(*)) "
      "FROM t");
  std::string order;
  ts_query::walk(s.items[0].expr, [&](const Expr& e) {
    // Only column nodes add to the string, so spelling the alphabet proves a left-to-right visit
    // that skips no operand. The letter f is absent because it names the function, not a column.
    if (const auto* c = e.get_if<Expr::Column>()) order += c->name;
  });
  EXPECT_EQ(order, "abcdeghijklm");
  std::vector<std::string> extra;
  const Select q = parse_select(
      "SELECT host, cpu, ts, t.x, __series__, sum(mem) FROM m WHERE cpu > 1 AND disk < 2");
  for (const auto& item : q.items) {
    // Results are appended to extra across calls, so the select list and the filter share one list
    // of names.
    ts_query::collect_extra_columns(item.expr, {"host", "region"}, extra);
  }
  ts_query::collect_extra_columns(*q.filter, {"host", "region"}, extra);
  // cpu occurs in both the select list and the filter but is listed once, and mem is found inside
  // sum(). The key label host, ts, __series__ and the qualified t.x are not fields to fetch.
  EXPECT_EQ(extra, (std::vector<std::string>{"cpu", "mem", "disk"}));
  // The count(*) is an argument of f, so the search must go below the top node.
  EXPECT_TRUE(ts_query::has_count_star(s.items[0].expr));
  EXPECT_FALSE(ts_query::has_count_star(q.items[5].expr));
  EXPECT_TRUE(ts_query::only_key_labels(*parse_select("SELECT * FROM m WHERE host = 'a' "
                                                      "AND region <> 'b'").filter,
                                        {"host", "region"}));
  EXPECT_FALSE(ts_query::only_key_labels(*q.filter, {"host", "region"}));
}

// Each name keeps its trailing comma, so an empty list prints as "labels[]". The words last and
// counter appear only when the plan needs those states.
std::string describe(const std::optional<ts_query::PartialsPlan>& p) {
  if (!p) return "none";
  std::string out = "labels[";
  for (const auto& l : p->group_labels) out += l + ",";
  out += "] fields[";
  for (const auto& f : p->fields) out += f + ",";
  out += "] bucket " + std::to_string(p->bucket_ms);
  if (p->uses_last) out += " last";
  if (p->uses_counter) out += " counter";
  return out;
}

TEST(TsPartialPlan, StatementsAgainstPlans) {
  struct Case {
    std::string sql;
    std::string plan;
  };
  // Bucket 0 means no grouping by time. A plan needs an exact WHERE, at most one time bucket of
  // non-zero width, grouping by plain columns, and aggregates over plain fields. Fields are also
  // gathered from HAVING and ORDER BY, which is how max(mem) adds mem. A plain column outside the
  // grouping, such as region under GROUP BY host, rules a plan out.
  const std::vector<Case> cases = {
      {"SELECT host, avg(cpu) FROM m WHERE ts >= 0 GROUP BY host", "labels[host,] fields[cpu,] bucket 0"},
      {"SELECT host, avg(cpu) FROM m WHERE cpu > 1 GROUP BY host", "none"},
      {"SELECT host, avg(cpu) FROM m WHERE ts < 1.5 GROUP BY host", "none"},
      {"SELECT time_bucket(60000, ts), max(cpu), min(mem) FROM m GROUP BY time_bucket(60000, ts)",
       "labels[] fields[cpu,mem,] bucket 60000"},
      {"SELECT count(*) FROM m GROUP BY time_bucket(0, ts)", "none"},
      {"SELECT sum(cpu) FROM m GROUP BY time_bucket(60000, ts), time_bucket(1000, ts)", "none"},
      {"SELECT sum(cpu) FROM m GROUP BY ts", "none"},
      {"SELECT sum(cpu) FROM m GROUP BY host + 1", "none"},
      {"SELECT sum(cpu) FROM m GROUP BY __series__", "none"},
      {"SELECT rate(cpu), last(mem) FROM m", "labels[] fields[cpu,mem,] bucket 0 last counter"},
      {"SELECT host, sum(cpu) * 2 + 1 FROM m GROUP BY host HAVING count(cpu) > 3 "
       "ORDER BY max(mem) DESC",
       "labels[host,] fields[cpu,mem,] bucket 0"},
      {"SELECT region, sum(cpu) FROM m GROUP BY host", "none"},
      {"SELECT sum(cpu + 1) FROM m", "none"},
      {"SELECT sum(ts) FROM m", "none"},
      {"SELECT percentile(cpu, 0.5) FROM m", "none"},
      {"SELECT count(*) FROM m", "none"},
      {"SELECT * FROM m GROUP BY host", "none"},
      {"SELECT host FROM m", "none"},
      {"SELECT host FROM m GROUP BY host", "labels[host,] fields[] bucket 0"},
      {"SELECT sum(cpu) FROM m WHERE host = 'a' AND ts < 5", "labels[] fields[cpu,] bucket 0"},
      {"SELECT sum(cpu) IN (1, 2) FROM m", "none"},
  };
  for (const Case& c : cases) {
    // The planner sees only the statement, so it takes a grouped column to be a label. Whether the
    // name is really a field of the table is settled later, when the statement runs.
    EXPECT_EQ(describe(ts_query::plan_partials(parse_select(c.sql))), c.plan) << c.sql;
  }
}

TEST(TsPartialPlan, CountStarBecomesTheFieldAndAggregatesMoveOntoPartialColumns) {
  Select s = parse_select(
      "SELECT count(*), count(*) AS n, 1 + count(*) FROM m HAVING count(*) > 0 ORDER BY count(*)");
  Select r = ts_query::count_star_rewrite(s, "cpu");
  // The rewrite pins the original column name as an alias, since the changed expression could
  // otherwise rename the result column. An alias given in the statement is kept.
  EXPECT_EQ(r.items[0].alias, std::optional<std::string>("count"));
  EXPECT_EQ(r.items[1].alias, std::optional<std::string>("n"));
  // The expected name is taken from s after the rewrite, which also relies on the rewrite
  // returning a copy and leaving s alone.
  EXPECT_EQ(r.items[2].alias, std::optional<std::string>(expr_name(s.items[2].expr)));
  const Select want = parse_select(
      "SELECT count(cpu), count(cpu), 1 + count(cpu) FROM m HAVING count(cpu) > 0 "
      "ORDER BY count(cpu)");
  // Only the expressions are compared, because want has none of the aliases the rewrite adds.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r.items[i].expr, want.items[i].expr) << i;
  EXPECT_EQ(*r.having, *want.having);
  EXPECT_EQ(r.order_by[0].expr, want.order_by[0].expr);
  // Not inside IN lists or other aggregates.
  Expr kept = parse_select("SELECT count(*) IN (count(*)) FROM m").items[0].expr;
  // Works in place, and neither the operand nor the list of the IN may change.
  ts_query::substitute(kept, "cpu");
  EXPECT_EQ(kept, parse_select("SELECT count(*) IN (count(*)) FROM m").items[0].expr)
      << kept.debug_string();

  // Partial states are merged with ordinary aggregates. A count becomes a sum of counts, with
  // coalesce because SUM over nothing is NULL while COUNT must give 0. An average is total sum
  // over total count: averaging per-bucket averages of 1, 3 and then 10 would give 6 instead of
  // 14/3.
  const std::vector<std::pair<std::string, std::string>> rewrites = {
      {"count(c)", "coalesce(sum(__pcnt_c), 0)"},
      {"sum(c)", "sum(__psum_c)"},
      {"avg(c)", "sum(__psum_c) / sum(__pcnt_c)"},
      {"min(c) + max(c)", "min(__pmin_c) + max(__pmax_c)"},
      {"rate(c) - increase(c) * delta(c)", "sum(__prate_c) - sum(__pinc_c) * sum(__pdel_c)"},
      {"abs(first(c)) - last(c)", "abs(first(__pfirst_c)) - last(__plast_c)"},
      {"count(c) BETWEEN 1 AND sum(c)", "coalesce(sum(__pcnt_c), 0) BETWEEN 1 AND sum(__psum_c)"},
  };
  for (const auto& [from, to] : rewrites) {
    Expr e = parse_select("SELECT " + from + " FROM m").items[0].expr;
    // The rewrite edits e in place and can fail, so the check comes before the comparison.
    ASSERT_TRUE(ts_query::rewrite_aggs(e)) << from;
    EXPECT_EQ(e, parse_select("SELECT " + to + " FROM m").items[0].expr) << from;
  }
  Expr p = parse_select("SELECT percentile(c, 0.5) FROM m").items[0].expr;
  auto refused = ts_query::rewrite_aggs(p);
  // Must stop the test here, since the next line reads error().
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("percentile never plans partials"), std::string::npos);
}

TEST_F(TsPlan, MetadataAnswersReadNoSample) {
  store_->series = {{lbl({{"__field__", "cpu"}, {"host", "a"}}), {{5, 1.0}}},
                    {lbl({{"__field__", "cpu"}, {"host", "b"}}), {{7, 2.0}}},
                    {lbl({{"__field__", "mem"}, {"host", "c"}, {"region", "eu"}}), {{6, 3.0}}}};
  store_->range = TsRange{5, 7};
  EXPECT_EQ(rows("SELECT DISTINCT host FROM m WHERE host <> 'a' ORDER BY host"),
            (Rows{{S("b")}, {S("c")}}));
  EXPECT_EQ(rows("SELECT DISTINCT region, host FROM m WHERE region = 'eu'"),
            (Rows{{S("eu"), S("c")}}));
  EXPECT_EQ(rows("SELECT min(ts), max(ts) FROM m"), (Rows{{T(5), T(7)}}));
  // The single row built from metadata still goes through LIMIT and OFFSET.
  EXPECT_EQ(rows("SELECT min(ts) FROM m LIMIT 0"), Rows{});
  EXPECT_EQ(rows("SELECT max(ts) FROM m OFFSET 1"), Rows{});
  // Covers all the statements so far, since nothing has cleared the logs; listing label sets does
  // not count.
  EXPECT_EQ(store_->sample_reads(), 0);

  // A time bound or a non-label reference sends DISTINCT to the rows.
  EXPECT_EQ(rows("SELECT DISTINCT host FROM m WHERE host <> 'a' AND ts > 0 ORDER BY host"),
            (Rows{{S("b")}, {S("c")}}));
  EXPECT_EQ(store_->queries.size(), 1u);
  // The strict ts > 0 reaches the store as an inclusive lower bound of 1.
  EXPECT_EQ(store_->queries[0].lower, 1);
  // Only b has a cpu value above 1.5: a has 1.0, and c has no cpu at all, so its comparison is
  // NULL and drops the row.
  EXPECT_EQ(rows("SELECT DISTINCT host FROM m WHERE cpu > 1.5"), (Rows{{S("b")}}));
  EXPECT_EQ(store_->queries.size(), 2u);

  // On an empty table the bounds come from the rows: none, so MIN and MAX are NULL.
  store_->series.clear();
  // Both must go: a range left behind would still answer MIN and MAX without a read.
  store_->range.reset();
  EXPECT_EQ(rows("SELECT min(ts), max(ts) FROM m"), (Rows{{Value::null(), Value::null()}}));
  // The two earlier raw reads are still in the log, so more than 2 shows that this statement read
  // samples itself.
  EXPECT_GT(store_->sample_reads(), 2);
}

TEST_F(TsPlan, RowModel) {
  const TsLabels cpu_a = lbl({{"__field__", "cpu"}, {"host", "a"}, {"region", "eu"}});
  const TsLabels mem_a = lbl({{"__field__", "mem"}, {"host", "a"}, {"region", "eu"}});
  const TsLabels cpu_b = lbl({{"__field__", "cpu"}, {"host", "b"}});
  // Three series make three rows: a at 10 holding both fields, a at 20 with cpu only, and b at 10
  // with no region.
  store_->series = {{cpu_a, {{10, 1.0}, {20, 2.0}}}, {mem_a, {{10, 5.0}}}, {cpu_b, {{10, 7.0}}}};
  store_->range = TsRange{10, 20};

  // Two fields at one time share a row; a missing one is NULL. Series sort by identity bytes.
  EXPECT_EQ(rows("SELECT host, region, ts, cpu, mem FROM m"),
            (Rows{{S("a"), S("eu"), T(10), F(1.0), F(5.0)},
                  {S("a"), S("eu"), T(20), F(2.0), Value::null()},
                  {S("b"), Value::null(), T(10), F(7.0), Value::null()}}));
  auto star = select("SELECT * FROM m WHERE host = 'b'");
  ASSERT_TRUE(star);
  // The columns of SELECT * come from the series that were read. Only cpu of b matches, and it has
  // no region, so neither mem nor region appears.
  EXPECT_EQ(star->columns, (std::vector<std::string>{"cpu", "host", "ts"}));
  EXPECT_EQ(rows("SELECT __series__, ts FROM m WHERE mem = 5"),
            (Rows{{S("host=a,region=eu"), T(10)}}));
  // Only the named fields are read, one query each with its field matcher.
  store_->queries.clear();
  // An unknown name is taken for a field that has no samples: the result is empty, not an error.
  // host is a key label and needs no read of its own.
  EXPECT_EQ(rows("SELECT host, nosuch FROM m"), Rows{});
  ASSERT_EQ(store_->queries.size(), 1u);
  EXPECT_EQ(show(store_->queries[0].matchers), "__field__=nosuch");
  store_->queries.clear();
  // At time 20 mem is missing, so mem > 0 is not true and only the row at 10 remains.
  EXPECT_EQ(rows("SELECT host FROM m WHERE mem > 0 AND cpu > 0 AND host = 'a'"),
            (Rows{{S("a")}}));
  ASSERT_EQ(store_->queries.size(), 2u);
  // The label matcher pushed from the WHERE comes first and the field matcher follows; the two
  // reads keep the order in which the WHERE names the fields.
  EXPECT_EQ(show(store_->queries[0].matchers), "host=a __field__=mem");
  EXPECT_EQ(show(store_->queries[1].matchers), "host=a __field__=cpu");
  // The WHERE is applied in full, whatever was pushed.
  EXPECT_EQ(rows("SELECT ts FROM m WHERE ts < 15.5 AND ts > 9.5 AND host = 'a'"),
            (Rows{{T(10)}}));
  // Counts rows, not samples: the four samples form three rows, and one of them lies away from
  // time 10.
  EXPECT_EQ(rows("SELECT count(*) FROM m WHERE ts <> 10"), (Rows{{I(1)}}));
}

TEST_F(TsPlan, RowsArePaidForFromTheByteBudget) {
  std::vector<std::pair<std::int64_t, double>> samples;
  for (int i = 0; i < 2000; ++i) samples.emplace_back(i, i * 1.0);
  store_->series = {{lbl({{"__field__", "cpu"}, {"host", "a"}}), samples}};
  {
    // 20,000 bytes over 2,000 rows leaves 10 a row, less than a 64-bit time and a double take, so
    // the full read must run out. The guard is a named local so that it lasts to the end of the
    // block.
    auto armed = scan_meter::arm(0, 20000, 0);
    auto out = select("SELECT * FROM m");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), EngineError::Kind::ResourceLimit) << out.error().to_string();
  }
  {
    // The same budget holds the rows inside pushed bounds.
    auto armed = scan_meter::arm(0, 20000, 0);
    // Times 0 to 9 qualify. Had the other 1,990 rows been charged as well, this would fail like
    // the block above.
    EXPECT_EQ(rows("SELECT * FROM m WHERE ts < 10").size(), 10u);
  }
}

TEST_F(TsPlan, WindowsStartFromTheClockWithoutLocalData) {
  // A fixed clock makes the window edges exact. The test calls run_ts_select directly because the
  // fixture's select() has no parameter for a clock.
  struct Clock final : TsQueryLayer {
    std::int64_t wall_ms() const override { return 1'000'000; }
  } clock;
  store_->series = {{lbl({{"__field__", "cpu"}, {"host", "a"}}), {{1'000'000 - 100'000, 1.0}}}};
  auto out = run_ts_select(parse_select("SELECT ts FROM m ORDER BY ts DESC LIMIT 1"), *store_,
                           {"host", "region"}, clock);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->rows, (Rows{{T(900'000)}}));
  // The first read takes whatever is newer than the clock, the second covers 940,001 to 1,000,000
  // and finds nothing, and the third is four times as wide, 700,001 to 940,000, and holds the
  // sample at 900,000.
  ASSERT_EQ(store_->queries.size(), 3u);
  // Samples dated after the clock must be looked for first, or a descending LIMIT could return an
  // older row in their place.
  EXPECT_EQ(store_->queries[0].lower, 1'000'001);
  EXPECT_EQ(store_->queries[1].lower, 1'000'000 - 59'999);
  EXPECT_EQ(store_->queries[2].upper, 1'000'000 - 60'000);
  EXPECT_EQ(store_->queries[2].lower, 1'000'000 - 60'000 - 239'999);

  // Ascending: the rows before the local range first, then windows from its start; OFFSET
  // counts towards what must be found.
  store_->queries.clear();
  store_->series = {{lbl({{"__field__", "cpu"}, {"host", "a"}}), {{100, 1.0}, {200, 2.0}}}};
  store_->range = TsRange{100, 200};
  // OFFSET 1 plus LIMIT 1 needs two rows. The read below 100 finds none, and the window from 100
  // to 60,099 holds both, so the search ends there.
  EXPECT_EQ(rows("SELECT ts FROM m ORDER BY ts LIMIT 1 OFFSET 1"), (Rows{{T(200)}}));
  ASSERT_EQ(store_->queries.size(), 2u);
  EXPECT_EQ(store_->queries[0].lower, kTsMin);
  EXPECT_EQ(store_->queries[0].upper, 99);
  EXPECT_EQ(store_->queries[1].lower, 100);
  EXPECT_EQ(store_->queries[1].upper, 100 + 59'999);
  // A bounded range is searched back from its bound until the rows or the range run out.
  store_->queries.clear();
  EXPECT_EQ(rows("SELECT ts FROM m WHERE ts <= 150 LIMIT 5"), (Rows{{T(100)}}));
  ASSERT_GE(store_->queries.size(), 2u);
  // Windows fixed at 60,000 ms would need over a hundred trillion reads to reach kTsMin, so
  // staying under 40 shows that empty windows widen.
  EXPECT_LT(store_->queries.size(), 40u);
  EXPECT_EQ(store_->queries[0].upper, 150);
  // The first window runs from -59,849 to 150 and finds the row at 100. LIMIT 5 still wants four
  // more, so the search goes on below it.
  EXPECT_EQ(store_->queries[0].lower, 150 - 59'999);
  EXPECT_EQ(store_->queries[1].upper, 150 - 60'000);
  EXPECT_EQ(store_->queries[1].lower, 150 - 60'000 - 59'999);  // the last window found a row
  // With too few rows to fill the LIMIT, the search may stop only once the whole range has been
  // covered.
  EXPECT_EQ(store_->queries.back().lower, kTsMin);
  // LIMIT 0 reads once, unwindowed.
  store_->queries.clear();
  EXPECT_EQ(rows("SELECT ts FROM m LIMIT 0"), Rows{});
  ASSERT_EQ(store_->queries.size(), 1u);
  EXPECT_EQ(store_->queries[0].lower, kTsMin);
  EXPECT_EQ(store_->queries[0].upper, kTsMax);
}

TEST_F(TsPlan, PartialAnswers) {
  const TsLabels cpu_a = lbl({{"__field__", "cpu"}, {"host", "a"}, {"region", "eu"}});
  const TsLabels cpu_b = lbl({{"__field__", "cpu"}, {"host", "b"}});
  const TsLabels mem_c = lbl({{"__field__", "mem"}, {"host", "c"}, {"region", "us"}});
  store_->series = {{cpu_a, {{0, 1.0}, {1000, 3.0}, {60'000, 10.0}}},
                    {cpu_b, {{5, 4.0}}},
                    {mem_c, {{5, 8.0}}}};
  EXPECT_EQ(rows("SELECT host, avg(cpu) FROM m WHERE ts >= 0 GROUP BY host ORDER BY host"),
            (Rows{{S("a"), F(14.0 / 3)}, {S("b"), F(4.0)}}));
  EXPECT_EQ(store_->queries.size(), 0u);
  ASSERT_EQ(store_->partial_reads.size(), 1u);
  // The field goes to the store as a matcher, so c, which has only mem, forms no group.
  EXPECT_EQ(show(store_->partial_reads[0].first), "__field__=cpu");
  EXPECT_EQ(store_->partial_reads[0].second, (TsRange{0, kTsMax}));

  // A single-sample bucket has no rate; two samples give the increase per second.
  auto rated = select(
      "SELECT time_bucket(60000, ts) AS b, rate(cpu), increase(cpu), delta(cpu), count(cpu) "
      "FROM m WHERE host = 'a' GROUP BY time_bucket(60000, ts) ORDER BY time_bucket(60000, ts)");
  ASSERT_TRUE(rated) << rated.error().to_string();
  EXPECT_EQ(rated->columns, (std::vector<std::string>{"b", "rate", "increase", "delta", "count"}));
  // The bucket at 0 rises from 1.0 to 3.0 in one second, which gives 2.0 for all three. The step
  // from 3.0 to 10.0 crosses into the next bucket and is counted in neither.
  EXPECT_EQ(rated->rows, (Rows{{T(0), F(2.0), F(2.0), F(2.0), I(2)},
                               {T(60'000), Value::null(), Value::null(), Value::null(), I(1)}}));
  EXPECT_EQ(store_->queries.size(), 0u);

  // count(cpu) where only mem has samples is 0, not NULL; first and last pick by time.
  EXPECT_EQ(rows("SELECT host, count(cpu), sum(mem), first(cpu), last(cpu) FROM m "
                 "GROUP BY host ORDER BY host"),
            (Rows{{S("a"), I(3), Value::null(), F(1.0), F(10.0)},
                  {S("b"), I(1), Value::null(), F(4.0), F(4.0)},
                  {S("c"), I(0), F(8.0), Value::null(), Value::null()}}));
  // region <> 'eu' drops b, which has no region, as the rows would.
  EXPECT_EQ(rows("SELECT host, sum(cpu) + sum(mem) AS s, count(mem) FROM m WHERE region <> 'eu' "
                 "GROUP BY host"),
            (Rows{{S("c"), Value::null(), I(1)}}));
  // The log was never cleared, so this holds for every statement in the test. In the last one, c
  // has no cpu, so NULL + 8 makes the sum NULL while count(mem) is still 1.
  EXPECT_EQ(store_->queries.size(), 0u);
}

TEST_F(TsPlan, PartialPathGivesUpOrFallsBackToRows) {
  const TsLabels cpu_a = lbl({{"__field__", "cpu"}, {"host", "a"}});
  const TsLabels mem_a = lbl({{"__field__", "mem"}, {"host", "a"}});
  // Three samples but two rows, because cpu and mem share time 1.
  store_->series = {{cpu_a, {{1, 1.0}, {2, 2.0}}}, {mem_a, {{1, 5.0}}}};
  struct Case {
    std::string sql;
    Rows want;
    bool partial;  // answered without a raw read
  };
  // COUNT(*) must give 2 here, while the per-field counts add up to 3, and partial counts do not
  // tell which samples share a row. With several fields it therefore has to read rows.
  const std::vector<Case> cases = {
      {"SELECT count(cpu) FROM m", {{I(2)}}, true},
      // host is a label of the series read for cpu: an aggregate over a label.
      {"SELECT count(cpu), count(host) FROM m", {{I(2), I(2)}}, false},
      // mem is a field of the table, so partial rows could not group by it.
      {"SELECT mem, count(cpu) FROM m GROUP BY mem ORDER BY mem",
       {{F(5.0), I(1)}, {Value::null(), I(1)}},
       false},
      {"SELECT count(*) FROM m", {{I(2)}}, false},
      {"SELECT percentile(cpu, 0.5) FROM m", {{F(1.5)}}, false},
  };
  for (const Case& c : cases) {
    store_->queries.clear();
    EXPECT_EQ(rows(c.sql), c.want) << c.sql;
    // Looks at raw reads alone, so a partial read that was tried and then abandoned does not
    // affect the verdict.
    EXPECT_EQ(store_->queries.empty(), c.partial) << c.sql;
  }

  // COUNT(*) over one field counts it from partials and keeps its column name.
  store_->series = {{cpu_a, {{1, 1.0}, {2, 2.0}}}};
  store_->queries.clear();
  // With cpu as the sole field, each row has exactly one cpu sample, so count(cpu) equals the
  // number of rows.
  auto counted = select("SELECT count(*) FROM m");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->columns, std::vector<std::string>{"count"});
  EXPECT_EQ(counted->rows, (Rows{{I(2)}}));
  EXPECT_TRUE(store_->queries.empty());

  // Any failure but the meter's answers from the rows; the meter's ends the statement.
  store_->partials_error = EngineError::timeseries("peer gone");
  EXPECT_EQ(rows("SELECT sum(cpu) FROM m"), (Rows{{F(3.0)}}));
  // The log was empty before the failure, so this one raw read is the fallback itself.
  EXPECT_EQ(store_->queries.size(), 1u);
  store_->partials_error = EngineError::resource_limit("query killed");
  auto killed = select("SELECT sum(cpu) FROM m");
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().to_string(), EngineError::resource_limit("query killed").to_string());
  // Still one: answering from the rows after the meter has stopped a statement would let it spend
  // past its limit.
  EXPECT_EQ(store_->queries.size(), 1u);
}

}  // namespace
}  // namespace kvoril_engine::exec
