// SELECT over a time-series table through a fake store: refusals, the label-set and time-bound
// answers, and the growing window of a LIMIT read.

#include "kvoril_engine/exec/ts/ts_select.h"

#include <gtest/gtest.h>

#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/read/select.h"
#include "kvoril_engine/testing/read_only_reads.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::exec {
namespace {

constexpr std::int64_t kMax = INT64_MAX;

// Serves canned series and records each sample read, so tests can check both the rows and which
// path produced them.
class FakeStore final : public testing::ReadOnlyReads {
 public:
  explicit FakeStore(const Database& db) : ReadOnlyReads(db) {}
  std::vector<TsSeries> series;
  std::optional<TsRange> range;
  // Inclusive lower and upper bounds of each sample read, in call order.
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  int sample_reads = 0;

  // Only cpu has a series key here. The field label is not part of the key, though each label set
  // carries it.
  R<std::optional<std::vector<std::string>>> ts_series_key(std::string_view table) override {
    if (table != "cpu") return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"host", "region"});
  }
  R<std::vector<TsSeries>> ts_query(std::string_view, const TsQueryArgs& args) override {
    ++sample_reads;
    asked.emplace_back(args.lower, args.upper);
    std::vector<TsSeries> out;
    for (const TsSeries& s : series) {
      TsSeries cut{s.labels, {}};
      for (const auto& p : s.samples) {
        // Both bounds are inclusive, matching the windows, which step by one past each edge.
        if (p.first >= args.lower && p.first <= args.upper) cut.samples.push_back(p);
      }
      // A series without samples in the range is left out, so a window over a gap comes back empty
      // and makes the next one grow.
      if (!cut.samples.empty()) out.push_back(std::move(cut));
    }
    return out;
  }
  // Ignores the matchers and returns each set, which leaves the filtering to the predicate that
  // run_ts_select evaluates on the labels.
  R<std::vector<TsLabels>> ts_series_sets(std::string_view,
                                          const std::vector<LabelMatcher>&) override {
    std::vector<TsLabels> out;
    for (const auto& s : series) out.push_back(s.labels);
    return out;
  }
  R<std::optional<TsRange>> ts_local_range(std::string_view) override { return range; }
  R<std::optional<TsRange>> ts_bounds(std::string_view) override { return range; }
};

TsLabels labels(const std::string& host, const std::string& region, const std::string& field) {
  return {{"__field__", field}, {"host", host}, {"region", region}};
}

// store_ is built over the driver's database and declared after driver_, so it is destroyed first.
class TsSelect : public ::testing::Test {
 protected:
  TsSelect() : driver_(testing::fresh_dir("ts_select"), EngineOptions{}) {
    // The database has to be open before the next line dereferences it.
    EXPECT_EQ(driver_.exec("open"), std::vector<std::string>{"ok"});
    store_ = std::make_unique<FakeStore>(*driver_.db());
  }
  // Enters through run_select_impl rather than run_ts_select, so the step that sends cpu to the
  // time-series path is covered as well.
  std::expected<ResultSet, EngineError> select(const std::string& sql) {
    auto st = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(st) << sql;
    return run_select_impl(*st->get_if<Select>(), *store_);
  }
  testing::ScriptDriver driver_;
  std::unique_ptr<FakeStore> store_;
};

TEST_F(TsSelect, JoinsUnionsAndNearestAreRefused) {
  for (const auto& [sql, text] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT * FROM cpu JOIN cpu AS c ON cpu.host = c.host",
            "unsupported: JOIN/UNION are not supported on time-series tables"},
           {"SELECT host FROM cpu UNION SELECT host FROM cpu",
            "unsupported: JOIN/UNION are not supported on time-series tables"},
           {"SELECT * FROM cpu NEAREST (v, [1], 2)",
            "unsupported: NEAREST is not supported on time-series tables"},
       }) {
    auto out = select(sql);
    ASSERT_FALSE(out) << sql;
    EXPECT_EQ(out.error().to_string(), text) << sql;
  }
  EXPECT_EQ(store_->sample_reads, 0);
}

TEST_F(TsSelect, LabelSetsAndBoundsAnswerWithoutReadingSamples) {
  // Host a has two sets in eu, one per field, so DISTINCT must fold them into one row; host b is
  // dropped by the region filter.
  store_->series = {{labels("a", "eu", "usage"), {{5, 1.0}}},
                    {labels("a", "eu", "idle"), {{5, 2.0}}},
                    {labels("b", "us", "usage"), {{7, 3.0}}}};
  store_->range = TsRange{5, 7};
  auto hosts = select("SELECT DISTINCT host FROM cpu WHERE region = 'eu'");
  ASSERT_TRUE(hosts) << hosts.error().to_string();
  EXPECT_EQ(hosts->rows, (std::vector<std::vector<Value>>{{Value::from_string("a")}}));
  auto bounds = select("SELECT MIN(ts), MAX(ts) AS last FROM cpu");
  ASSERT_TRUE(bounds);
  // An item without an alias takes its name from the expression, here min.
  EXPECT_EQ(bounds->columns, (std::vector<std::string>{"min", "last"}));
  EXPECT_EQ(
      bounds->rows,
      (std::vector<std::vector<Value>>{{Value::from_timestamp(5), Value::from_timestamp(7)}}));
  auto none = select("SELECT MIN(ts) FROM cpu LIMIT 0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty());
  // Must stay ahead of the next select, which does read samples and raises the count.
  EXPECT_EQ(store_->sample_reads, 0);

  // Samples: one document per sample, the value under its field name.
  auto rows = select("SELECT host, usage FROM cpu WHERE usage > 1");
  ASSERT_TRUE(rows) << rows.error().to_string();
  // Host a has usage 1.0, which is not above 1, so only b with 3.0 remains.
  EXPECT_EQ(rows->rows,
            (std::vector<std::vector<Value>>{{Value::from_string("b"), Value::from_float(3.0)}}));
}

TEST_F(TsSelect, TheNewestSamplesAreFoundInWindowsGrowingFourfold) {
  const std::int64_t newest = 10'000'000;
  const std::int64_t old = newest - 1'000'000;
  // A gap of 1000 s before the newest point of the local range.
  store_->series = {{labels("a", "eu", "usage"), {{old, 1.0}}}};
  // The range ends at 10,000,000 although the sample lies at 9,000,000, so the search starts in a
  // gap. Going backwards, only the upper end of the range is used.
  store_->range = TsRange{old - 5, newest};
  auto out = select("SELECT host, ts FROM cpu LIMIT 1");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(
      out->rows,
      (std::vector<std::vector<Value>>{{Value::from_string("a"), Value::from_timestamp(old)}}));
  // First everything after the newest point, then the windows back from it.
  ASSERT_EQ(store_->asked.size(), 4u);
  // Rows newer than the local range are asked for first, since they would win under LIMIT 1.
  EXPECT_EQ(store_->asked[0], (std::pair<std::int64_t, std::int64_t>{newest + 1, kMax}));
  std::vector<std::int64_t> widths;
  for (std::size_t i = 1; i < store_->asked.size(); ++i) {
    // Adds one because both bounds are inclusive.
    widths.push_back(store_->asked[i].second - store_->asked[i].first + 1);
  }
  // The windows start at 9,940,001, then 9,700,001, then 8,740,001. The third is the first to
  // cover 9,000,000, and its one row meets the limit, so no fourth window follows.
  EXPECT_EQ(widths, (std::vector<std::int64_t>{60000, 240000, 960000}));
  // Neighbouring windows touch without overlap: the second ends at 9,940,000, just below the start
  // of the first.
  EXPECT_EQ(store_->asked[2].second, store_->asked[1].first - 1);
}

}  // namespace
}  // namespace kvoril_engine::exec
