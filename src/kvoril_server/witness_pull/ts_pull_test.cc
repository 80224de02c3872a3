#include "kvoril_server/witness_pull/ts_pull.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "kvoril_server/session/naming.h"
#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/witness_pull/member_source_testing.h"
#include "kvoril_server/witness_pull/sync_state.h"
#include "kvoril_tsdb/matcher.h"

namespace kvoril_server::witness_pull {
namespace {

using model::ModelCluster;
using model::ModelMember;
using model::Pairs;
using std::chrono::milliseconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kNow = 10'000'000;

const Pairs kCpu = {{"host", "a"}, {"name", "cpu"}};
const Pairs kMem = {{"host", "a"}, {"name", "mem"}};

class TsPullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx = testing::make_context(dir.path);
    ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState));
    ASSERT_TRUE(naming::exec(*ctx, "CREATE TIMESERIES TABLE IF NOT EXISTS m (SERIES KEY (host))"));
  }

  void members(std::vector<std::string> addrs) {
    config.primary_internode_addrs = std::move(addrs);
  }

  std::expected<SyncCounts, std::string> pull(std::uint64_t now = kNow) {
    TsPullEnv env{cluster, [this](std::string_view l) { lines.emplace_back(l); },
                  [this](std::chrono::nanoseconds d) { pauses.push_back(d); }};
    return pull_ts_table(*ctx, config, env, TsPullJob{"m", now, 1.0});
  }

  // Every local sample by (labels, timestamp).
  std::map<std::pair<Pairs, std::int64_t>, double> local() {
    std::map<std::pair<Pairs, std::int64_t>, double> out;
    auto got = ctx->backend().ts_query("m", {}, std::numeric_limits<std::int64_t>::min(), kMax);
    EXPECT_TRUE(got.has_value());
    if (!got) return out;
    for (const auto& [labels, samples] : *got) {
      for (const auto& p : samples) out[{labels, p.ts}] = p.value;
    }
    return out;
  }

  // The pauses a busy member's resends waited, in order (the paces are 25 ms at least and
  // never these exact values here).
  std::vector<milliseconds> busy_pauses() const {
    std::vector<milliseconds> out;
    for (auto d : pauses) {
      if (d == milliseconds(500) || d == milliseconds(1000) || d == milliseconds(1500)) {
        out.push_back(std::chrono::duration_cast<milliseconds>(d));
      }
    }
    return out;
  }

  testing::TempDir dir;
  std::shared_ptr<shared::Context> ctx;
  kvoril_config::WitnessConfig config;
  ModelCluster cluster;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> pauses;
};

TEST_F(TsPullTest, CappedPagesResumeAtTheEarliestCutAndCompleteTheFullPull) {
  members({"m1", "m2", "m3"});
  auto& big = cluster.at("m1", "m");
  for (std::int64_t t = 1; t <= 120000; ++t) big.series[kCpu][t] = static_cast<double>(t);
  // Complete members whose samples straddle the cuts of m1's pages.
  cluster.at("m2", "m").series[kMem] = {
      {-5, 1.0}, {0, 2.0}, {10, 3.0}, {50001, 4.0}, {119999, 5.0}};
  cluster.at("m3", "m").series[kMem] = {{10, 30.0}, {70000, 7.0}};

  auto got = pull();
  ASSERT_TRUE(got.has_value()) << got.error();
  // 120000 samples in three pages of m1; the cut at 50001 (then 100001) sends everyone back
  // there, so m2's and m3's later samples arrive once, with the pass that reaches them.
  EXPECT_EQ(big.capped_starts, (std::vector<std::int64_t>{0, 50001, 100001}));
  EXPECT_EQ(cluster.at("m2", "m").capped_starts, (std::vector<std::int64_t>{0, 50001, 100001}));
  EXPECT_EQ(cluster.at("m3", "m").capped_starts, (std::vector<std::int64_t>{0, 50001, 100001}));
  EXPECT_EQ(big.range_calls, 0);
  // m2's sample at -5 is below the cursor 0 and never asked for.
  EXPECT_EQ(got->pulled, 120000u + 4 + 2);
  // The same (series, timestamp) from m2 and m3: the later member's value wins.
  auto have = local();
  EXPECT_EQ(have.size(), 120000u + 5);
  EXPECT_EQ((have[{kMem, 10}]), 30.0);
  EXPECT_EQ((have[{kCpu, 120000}]), 120000.0);
  EXPECT_EQ(got->applied, have.size());

  // Complete: resume point cleared, last_full stamped; a timestamp of 0 never counts as
  // progress.
  EXPECT_EQ(load_sync_state(*ctx, "m|m1"), (SyncState{"m1", 0, 120000, kNow, "1.1"}));
  EXPECT_EQ(load_sync_state(*ctx, "m|m2"), (SyncState{"m2", 0, 119999, kNow, "1.1"}));
  EXPECT_EQ(load_sync_state(*ctx, "m|m3"), (SyncState{"m3", 0, 70000, kNow, "1.1"}));

  // The next cycle reads from a minute before each watermark.
  auto members_now = ts_members(*ctx, config, "m", kNow + 1000);
  ASSERT_EQ(members_now.size(), 3u);
  EXPECT_EQ(members_now[0].from, 60000);
  EXPECT_FALSE(members_now[0].full);
  EXPECT_EQ(members_now[2].from, 10000);
  big.capped_starts.clear();
  cluster.at("m3", "m").capped_starts.clear();
  auto again = pull(kNow + 1000);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The cursor starts at the earliest member and reaches the others at their own start.
  // m1's last minute and more is 60001 samples again: two pages.
  EXPECT_EQ(cluster.at("m3", "m").capped_starts,
            (std::vector<std::int64_t>{10000, 59999, 60000, 110000}));
  EXPECT_EQ(big.capped_starts, (std::vector<std::int64_t>{60000, 110000}));
  EXPECT_EQ(local().size(), 120000u + 5);
}

TEST_F(TsPullTest, AnInterruptedFullPullResumesWhereItStopped) {
  members({"m1"});
  // The unfinished pull is older than a sweep interval, so the next one is full again.
  config.full_sweep_interval_secs = 1;
  auto& m1 = cluster.at("m1", "m");
  for (std::int64_t t = 1; t <= 60000; ++t) m1.series[kCpu][t] = 1.0;
  m1.interpose = [](std::string_view what, int n) -> std::optional<MemberSource::Answer> {
    if (what == "capped" && n == 2) return std::unexpected("connection reset by peer");
    return std::nullopt;
  };
  auto first = pull();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "no source reachable: connection reset by peer");
  EXPECT_EQ(lines.back(),
            "witness: m (timeseries) @m1 unavailable this cycle: connection reset by peer");
  // The first page is in and its end recorded as the resume point; not yet complete.
  EXPECT_EQ(load_sync_state(*ctx, "m|m1"), (SyncState{"m1", 50001, 50000, 0}));
  EXPECT_EQ(local().size(), 50000u);

  m1.interpose = nullptr;
  m1.capped_starts.clear();
  auto second = pull();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(m1.capped_starts, (std::vector<std::int64_t>{50001}));
  EXPECT_EQ(second->pulled, 10000u);
  EXPECT_EQ(load_sync_state(*ctx, "m|m1"), (SyncState{"m1", 0, 60000, kNow, "1.1"}));
}

// Samples stored long after their own time (a device flushing its buffer, an imported history)
// lie before the incremental start; the member counts them, and the next pull reads it all.
TEST_F(TsPullTest, LateSamplesAndAReopenedStoreMakeTheNextPullFull) {
  members({"m1"});
  auto& m1 = cluster.at("m1", "m");
  for (std::int64_t t = 2'000'000; t < 2'000'500; ++t) m1.series[kCpu][t] = 1.0;
  ASSERT_TRUE(pull().has_value());
  ASSERT_EQ(local().size(), 500u);

  struct Case {
    const char* name;
    std::function<void(ModelMember&)> change;
  };
  const std::vector<Case> cases = {
      {"late samples", [](ModelMember& m) { m.late_writes += 2; }},
      {"reopened", [](ModelMember& m) { m.restart(); }},
  };
  std::int64_t at = 1'500'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs h1{{"host", std::string("h1") + c.name}};
    m1.series[h1][at] = 42.0;
    m1.series[h1][at + 1] = 43.0;
    c.change(m1);
    m1.capped_starts.clear();
    auto got = pull(kNow + 60000);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(m1.capped_starts.front(), 0) << "read from the beginning";
    EXPECT_EQ((local()[{h1, at}]), 42.0);
    EXPECT_EQ(local().size(), m1.sample_count());
    // Recorded: the pull after it is incremental again.
    m1.capped_starts.clear();
    ASSERT_TRUE(pull(kNow + 120000).has_value());
    EXPECT_EQ(m1.capped_starts.front(), 2'000'499 - 60000);
    at += 10;
  }
}

// A member of this release tells the lowest sample time stored since the count the last pull
// saw: late samples are read by a range pull from that time, and a pull with nothing stored
// since asks for no samples at all. Only a reopened store, whose count starts again, is read
// whole.
TEST_F(TsPullTest, AMemberThatTellsWhatWasStoredSinceIsReadFromThere) {
  members({"m1"});
  auto& m1 = cluster.at("m1", "m");
  m1.answers_since = true;
  for (std::int64_t t = 2'000'000; t < 2'000'500; ++t) m1.add_sample(kCpu, t, 1.0);
  ASSERT_TRUE(pull().has_value());
  ASSERT_EQ(local().size(), 500u);
  EXPECT_EQ(load_sync_state(*ctx, "m|m1").arrivals, 500u);

  const Pairs h1{{"host", "h1"}};
  const Pairs h9{{"host", "h9"}};
  m1.add_sample(h1, 1'500'000, 42.0);
  m1.add_sample(h1, 1'500'001, 43.0);
  m1.add_sample(h9, 1'999'999, 44.0);
  m1.late_writes += 2;  // counted as late all the same; the count since tells more
  lines.clear();
  m1.capped_starts.clear();
  ASSERT_TRUE(pull(kNow + 60000).has_value());
  EXPECT_EQ(m1.capped_starts, (std::vector<std::int64_t>{1'500'000}));
  EXPECT_EQ((local()[{h1, 1'500'000}]), 42.0);
  EXPECT_EQ(local().size(), m1.sample_count());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "witness: m (timeseries) @m1 range pull from 1500000 (samples stored "
                       "behind the newest pulled)"}));
  EXPECT_EQ(m1.version_sinces.back(), std::optional<std::uint64_t>(500));

  // Nothing stored since: no samples asked for.
  m1.capped_starts.clear();
  ASSERT_TRUE(pull(kNow + 120000).has_value());
  EXPECT_TRUE(m1.capped_starts.empty());
  EXPECT_EQ(m1.range_calls, 0);

  // Newer samples only: read from the first of them, unlogged.
  lines.clear();
  m1.add_sample(kCpu, 2'000'600, 2.0);
  ASSERT_TRUE(pull(kNow + 180000).has_value());
  EXPECT_EQ(m1.capped_starts, (std::vector<std::int64_t>{2'000'600}));
  EXPECT_TRUE(lines.empty());

  // Reopened: the count starts again, and the store is read whole.
  m1.restart();
  m1.add_sample(h1, 1'500'010, 45.0);
  m1.capped_starts.clear();
  ASSERT_TRUE(pull(kNow + 240000).has_value());
  EXPECT_EQ(m1.capped_starts.front(), 0);
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"witness: m (timeseries) @m1 full pull (reopened at the source)"}));
  EXPECT_EQ(local().size(), m1.sample_count());
}

TEST_F(TsPullTest, BusyMembersAreAskedAgainThreeTimesAtMost) {
  struct Case {
    int busy_answers;
    std::uint64_t capped_calls;
    bool fell_back_to_windows;
  };
  for (const Case c : {Case{3, 4, false}, Case{4, 4, true}}) {
    SCOPED_TRACE(c.busy_answers);
    testing::TempDir fresh;
    ctx.reset();
    ctx = testing::make_context(fresh.path);
    ASSERT_TRUE(naming::exec(*ctx, kCreateSyncState));
    ASSERT_TRUE(naming::exec(*ctx, "CREATE TIMESERIES TABLE IF NOT EXISTS m (SERIES KEY (host))"));
    cluster = ModelCluster();
    pauses.clear();
    members({"m1"});
    auto& m1 = cluster.at("m1", "m");
    m1.series[kCpu] = {{100, 1.0}};
    m1.interpose = [&](std::string_view what, int n) -> std::optional<MemberSource::Answer> {
      if (what == "capped" && n <= c.busy_answers) return Response{Response::Err{"busy: 9 queued"}};
      return std::nullopt;
    };
    auto got = pull();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(m1.capped_calls, static_cast<int>(c.capped_calls));
    EXPECT_EQ(busy_pauses(), (std::vector<milliseconds>{milliseconds(500), milliseconds(1000),
                                                        milliseconds(1500)}));
    EXPECT_EQ(m1.range_calls > 0, c.fell_back_to_windows);
    EXPECT_EQ(local().size(), 1u);
    ctx.reset();
  }
}

TEST_F(TsPullTest, AFailedWindowIsRetriedNarrowerUnderALowerCeiling) {
  members({"m1"});
  auto& m1 = cluster.at("m1", "m");
  m1.series[kCpu] = {{5'000'000, 1.0}};
  m1.interpose = [](std::string_view what, int n) -> std::optional<MemberSource::Answer> {
    if (what == "capped") return Response{Response::Err{"unknown request"}};
    if (what == "range" && n == 1) return std::unexpected("timed out");
    return std::nullopt;
  };
  auto got = pull();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_GE(m1.ranges.size(), 4u);
  using Range = std::pair<std::int64_t, std::int64_t>;
  // 15 minutes, then an eighth of it; after that empty window the growth stops at half the
  // window that failed.
  EXPECT_EQ(m1.ranges[0], (Range{0, 899999}));
  EXPECT_EQ(m1.ranges[1], (Range{0, 112499}));
  EXPECT_EQ(m1.ranges[2], (Range{112500, 562499}));
  EXPECT_EQ(m1.ranges[3], (Range{562500, 1012499}));
  // The last window is open after now.
  EXPECT_EQ(m1.ranges.back(), (Range{kNow + 1, kMax}));
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "witness: m (timeseries) @m1 failed a 900000ms window (timed out); "
                      "retrying narrower"),
            lines.end());
  EXPECT_EQ(got->pulled, 1u);
  EXPECT_EQ(local().size(), 1u);
  EXPECT_EQ(load_sync_state(*ctx, "m|m1"), (SyncState{"m1", 0, 5'000'000, kNow, "1.1"}));
}

TEST_F(TsPullTest, WindowsAdaptToTheSamplesTheyHold) {
  members({"m1"});
  auto& m1 = cluster.at("m1", "m");
  // 120000 samples in the first 15 minutes, then nothing until one late sample.
  for (std::int64_t i = 0; i < 120000; ++i) m1.series[kCpu][i * 7] = 1.0;
  m1.series[kCpu][9'000'000] = 2.0;
  m1.interpose = [](std::string_view what, int) -> std::optional<MemberSource::Answer> {
    if (what == "capped") return Response{Response::Err{"unknown request"}};
    return std::nullopt;
  };
  auto got = pull();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_GE(m1.ranges.size(), 3u);
  using Range = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(m1.ranges[0], (Range{0, 899999}));
  // Above 100000 samples the window is quartered.
  EXPECT_EQ(m1.ranges[1], (Range{900000, 900000 + 225000 - 1}));
  EXPECT_EQ(got->pulled, 120001u);
}

TEST_F(TsPullTest, ALongCatchUpReportsProgressEveryTwoHundredPages) {
  members({"m1"});
  // 250 pages of one sample each, every one asking to resume right after it.
  cluster.at("m1", "m").interpose = [](std::string_view what,
                                       int n) -> std::optional<MemberSource::Answer> {
    if (what != "capped" || n > 250) return std::nullopt;
    Response::TsSeriesPage page;
    page.series = {{kCpu, {{n - 1, 1.0}}}};
    page.resume_t0 = n;
    return Response{std::move(page)};
  };
  auto got = pull();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(cluster.at("m1", "m").capped_calls, 251);
  EXPECT_EQ(lines, (std::vector<std::string>{"witness: m (timeseries) catch-up in progress: 200 "
                                             "pages, 199 pulled, 199 applied"}));
  EXPECT_EQ(local().size(), 250u);
}

TEST_F(TsPullTest, WindowsThatNeverReachNowStopAfterTenThousandPasses) {
  members({"m1"});
  auto& m1 = cluster.at("m1", "m");
  // Three failures narrow the window to 10 s under a 10 s ceiling; 10000 such windows do not
  // reach now.
  m1.interpose = [](std::string_view what, int n) -> std::optional<MemberSource::Answer> {
    if (what == "capped") return Response{Response::Err{"unknown request"}};
    if (n <= 3) return std::unexpected("timed out");
    return std::nullopt;
  };
  auto got = pull(/*now=*/200'000'000);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "ts pull did not converge in 10000 pages");
  EXPECT_EQ(m1.range_calls, 10000);
  using Range = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(m1.ranges[2], (Range{0, 14061}));
  EXPECT_EQ(m1.ranges[3], (Range{0, 9999}));
  EXPECT_EQ(m1.ranges.back(), (Range{9996 * 10000, 9997 * 10000 - 1}));
}

TEST_F(TsPullTest, NothingToReadFailsWithTheLastMemberError) {
  struct Case {
    std::vector<std::string> addrs;
    std::string want;
  };
  for (const auto& c :
       {Case{{}, "no source reachable: "},
        Case{{"gone:1"}, "no source reachable: connection refused (os error 111)"}}) {
    members(c.addrs);
    auto got = pull();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST_F(TsPullTest, UnexpectedAnswersMarkTheMemberDone) {
  members({"m1", "m2"});
  cluster.at("m1", "m").interpose = [](std::string_view,
                                       int) -> std::optional<MemberSource::Answer> {
    return Response{Response::Pong{}};
  };
  cluster.at("m2", "m").series[kCpu] = {{100, 1.0}};
  auto got = pull();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(cluster.at("m1", "m").capped_calls, 1);
  EXPECT_EQ(lines.front(), "witness: m (timeseries) @m1: unexpected Pong");
  // m1 failed: not marked complete.
  EXPECT_EQ(load_sync_state(*ctx, "m|m1"), SyncState{});
  EXPECT_EQ(load_sync_state(*ctx, "m|m2").last_full, kNow);
}

}  // namespace
}  // namespace kvoril_server::witness_pull
