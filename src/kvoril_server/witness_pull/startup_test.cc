/*
 * Exercises witness start-up, the heartbeat and the pull loop without starting either thread.
 * Configuration, connections, clock and log are handed in as plain functions, so a test runs one
 * iteration at a time and compares the exact lines logged. A model primary records the SQL it
 * receives and can be told to fail a statement. A server context in a temporary directory is built
 * where a test needs last_pull_at_ms or a real connection attempt.
 */
#include "kvoril_server/witness_pull/startup.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kvoril_server/testing/context_testing.h"
#include "kvoril_server/witness_pull/primary_testing.h"

namespace kvoril_server::witness_pull {
namespace {

using model::ModelPrimary;

// The smallest configuration that start_checks accepts on a standalone read-only server without
// logging anything. Tests change one setting at a time from here, so a refusal or warning can be
// traced to that setting.
kvoril_config::Config enabled_witness() {
  kvoril_config::Config c;
  c.witness.enabled = true;
  c.witness.databases = {"sales"};
  c.witness.primary_sql_addrs = {"127.0.0.1:7070"};
  c.witness.primary_internode_addrs = {"127.0.0.1:7071"};
  return c;
}

// Covers both results of start_checks, the return value and the lines logged. A writable copy or a
// long sweep interval is only warned about and the threads may still start; the other problems
// refuse.
TEST(StartChecks, RefuseWhatCannotRunAndWarnAboutAWritableCopy) {
  struct Case {
    std::string name;
    std::function<void(kvoril_config::Config&)> change;
    bool cluster_member;
    bool read_only;
    bool starts;
    std::vector<std::string> lines;
  };
  // The disabled case is also a cluster member and writable, yet expects no line: witness.enabled
  // has to be looked at before anything else. The sweep cases sit just past a limit: 86401 s
  // exceeds the 86400 s hint age by one, and 700000 s also exceeds the 604800 s grace period,
  // which changes the wording.
  const std::vector<Case> cases = {
      {"ready", [](auto&) {}, false, true, true, {}},
      {"disabled", [](auto& c) { c.witness.enabled = false; }, true, false, false, {}},
      {"cluster member", [](auto&) {}, true, true, false, {std::string(kRefuseOnCluster)}},
      {"no databases",
       [](auto& c) { c.witness.databases.clear(); },
       false,
       true,
       false,
       {std::string(kRefuseIncomplete)}},
      {"no sql endpoint",
       [](auto& c) { c.witness.primary_sql_addrs.clear(); },
       false,
       true,
       false,
       {std::string(kRefuseIncomplete)}},
      {"no members",
       [](auto& c) { c.witness.primary_internode_addrs.clear(); },
       false,
       true,
       false,
       {std::string(kRefuseIncomplete)}},
      {"writable", [](auto&) {}, false, false, true, {std::string(kWarnWritable)}},
      {"sweep beyond hint age",
       [](auto& c) { c.witness.full_sweep_interval_secs = 86401; },
       false,
       true,
       true,
       {"witness: full_sweep_interval_secs (86401 s) exceeds cluster.hint_max_age_secs (86400 s) "
        "— a witness away that long can keep rows deleted at the source until its next full "
        "pass"}},
      {"sweep beyond both",
       [](auto& c) { c.witness.full_sweep_interval_secs = 700000; },
       false,
       false,
       true,
       {std::string(kWarnWritable),
        "witness: full_sweep_interval_secs (700000 s) exceeds the default tombstone grace period "
        "(604800 s) and cluster.hint_max_age_secs (86400 s) — a witness away that long can keep "
        "rows deleted at the source until its next full pass"}},
      {"sweep within kept hints",
       [](auto& c) {
         // With the hint age raised to the same 172800 s the interval is equal, not longer, so no
         // warning is due.
         c.witness.full_sweep_interval_secs = 172800;
         c.cluster.hint_max_age_secs = 172800;
       },
       false,
       true,
       true,
       {}},
      {"bad database name",
       [](auto& c) {
         // The bad name comes second, so a check that stopped at the first database would miss it.
         c.witness.databases = {"sales", "sales; DROP"};
       },
       false,
       true,
       false,
       {std::string(kRefuseDatabaseName)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = enabled_witness();
    c.change(config);
    std::vector<std::string> lines;
    const bool starts = start_checks(config, c.cluster_member, c.read_only,
                                     [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(starts, c.starts);
    // Comparing the whole vector also pins the order of the lines, the writable warning before the
    // sweep warning, and fails on a line nobody expected.
    EXPECT_EQ(lines, c.lines);
  }
  // The table above compares against the constant itself and would follow a change of its text;
  // the literal here holds the wording in place.
  EXPECT_EQ(kRefuseDatabaseName,
            "witness: [witness] databases holds a name that is not a plain identifier — refusing "
            "to start");
}

TEST(StartChecks, DatabaseNamesMustBePlainIdentifiers) {
  struct Case {
    std::string name;
    bool plain;
  };
  // The accepted names start with a letter or underscore and go on with letters, digits or
  // underscores. The name with \xc3\xa4 holds a UTF-8 letter outside ASCII, which is refused. The
  // \x1f literal is split in two because b is a hex digit and would otherwise be read as part of
  // the escape.
  const std::vector<Case> cases = {
      {"sales", true},
      {"_x9", true},
      {"Sales_2026", true},
      {"sales; DROP", false},
      {"9lives", false},
      {"a-b", false},
      {"", false},
      {"s\xc3\xa4lg", false},
      {"a'b", false},
      {"a.b", false},
      {"a b", false},
      {"a\x1f"
       "b",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_plain_identifier(c.name), c.plain) << c.name;
    auto config = enabled_witness();
    config.witness.databases = {c.name};
    // Runs the same name through start_checks as well, so the predicate and the start-up decision
    // cannot drift apart.
    EXPECT_EQ(start_checks(config, false, true, [](std::string_view) {}), c.plain) << c.name;
  }
}

TEST(LoopPause, IsTheIntervalButNeverBelowAMinute) {
  struct Case {
    std::uint64_t interval;
    std::int64_t secs;
  };
  // 0 and 10 are raised to 60, while 61 passes unchanged. The largest unsigned value is cut to ten
  // years of 365 days, 315360000 s; cast straight to the signed count of chrono seconds it would
  // turn into -1.
  for (const auto& c : {Case{0, 60}, Case{10, 60}, Case{60, 60}, Case{61, 61}, Case{300, 300},
                        Case{UINT64_MAX, 10ll * 365 * 86400}}) {
    EXPECT_EQ(loop_pause(c.interval).count(), c.secs) << c.interval;
  }
}

TEST(Register, SendsOneStatementTheServerStamps) {
  ModelPrimary primary;
  kvoril_config::WitnessConfig w;
  // Both values hold a quote, which has to be doubled inside an SQL literal: it's becomes 'it''s'.
  w.witness_id = "it's";
  w.region = "o'k";
  ASSERT_TRUE(register_witness(primary, w).has_value());
  EXPECT_EQ(primary.sent, (std::vector<std::string>{"REGISTER WITNESS 'it''s' REGION 'o''k'"}));
  // The second argument goes between the braces of WATERMARKS as it stands. The registration above
  // has none and leaves the whole clause out.
  EXPECT_EQ(register_sql(w, "'a.b': {rows: 1}"),
            "REGISTER WITNESS 'it''s' REGION 'o''k' WATERMARKS {'a.b': {rows: 1}}");

  // The hook supplies the error for the statement, so the test sees the prefix register_witness
  // puts before it.
  primary.interpose = [](std::string_view) -> std::optional<PrimarySql::Answer> {
    return std::unexpected("server error: no table");
  };
  auto got = register_witness(primary, w);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "witness registration: server error: no table");
}

TEST(Secrets, AreScrubbedFromEveryText) {
  kvoril_config::Config config;
  config.witness.password = "hunter2";
  config.auth.internode_token = "tok-123";
  const auto secrets = witness_secrets(config);
  // Both the password and the internode token are replaced, at each occurrence: hunter2hunter2
  // turns into two masks in a row.
  EXPECT_EQ(without_secrets("login as w with hunter2 (tok-123, hunter2hunter2)", secrets),
            "login as w with *** (***, ******)");
  EXPECT_EQ(without_secrets("nothing here", secrets), "nothing here");
  EXPECT_EQ(without_secrets("x", {}), "x");
}

// A loopback port that nothing listens on.
std::string closed_port() {
  // The port is left 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. The socket is bound but never listens and is closed before the return, so a connect
  // to the port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The prefix tells a failed connect from a TLS setup that could not be built.
TEST(ConnectPrimary, FailuresCarryTheirPrefix) {
  testing::TempDir dir;
  auto ctx = testing::make_context(dir.path);
  kvoril_config::WitnessConfig w;
  w.user = "admin";
  w.primary_sql_addrs = {closed_port()};
  auto plain = connect_primary_sql(*ctx, w);
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(plain.error().starts_with("primary SQL connect: ")) << plain.error();

  w.primary_tls = true;
  // The address is still the closed port, so the TLS prefix shows that the missing CA file is
  // reported ahead of any connect error.
  w.primary_tls_ca = (dir.path / "missing-ca.pem").string();
  auto tls = connect_primary_sql(*ctx, w);
  ASSERT_FALSE(tls.has_value());
  EXPECT_TRUE(tls.error().starts_with("witness SQL TLS config: ")) << tls.error();
}

// Drives a Heartbeat against the model primary. The functions given to it capture the fixture and
// read its members when called, so a test can change config or primary_up between two beats and
// the next beat sees it. The fixture must therefore outlive the Heartbeat that make returns.
class HeartbeatTest : public ::testing::Test {
 protected:
  Heartbeat make() {
    return Heartbeat(Heartbeat::Env{
        [this] { return config; },
        [this](const kvoril_config::WitnessConfig&) -> PrimaryConnection {
          ++connects;
          // The error carries the configured password on purpose, so the test can check that it is
          // masked before logging.
          if (!primary_up)
            return std::unexpected("primary SQL connect: refused " + config.witness.password);
          return std::make_unique<Borrowed>(primary);
        },
        [this](std::string_view l) { lines.emplace_back(l); },
        [] { return std::uint64_t{42}; },
    });
  }
  // The heartbeat owns its connection and destroys it after a failure. This wrapper takes that
  // fate while the model behind it lives on with its record of statements.
  struct Borrowed final : PrimarySql {
    explicit Borrowed(PrimarySql& p) : primary(p) {}
    Answer execute(std::string_view sql) override { return primary.execute(sql); }
    PrimarySql& primary;
  };

  kvoril_config::Config config = enabled_witness();
  ModelPrimary primary;
  bool primary_up = false;
  int connects = 0;
  std::vector<std::string> lines;
};

TEST_F(HeartbeatTest, ALongOutageIsReportedOnEveryTenthFailure) {
  config.witness.password = "s3cret";
  Heartbeat beat = make();
  std::chrono::seconds pause{};
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(beat.beat(pause));
  EXPECT_EQ(pause, std::chrono::seconds(60));
  // Failures 1, 11 and 21; the password never shows.
  EXPECT_EQ(lines, std::vector<std::string>(
                       3, "witness: heartbeat connect failed: primary SQL connect: refused ***"));
  EXPECT_EQ(beat.failures(), 25u);

  // A success resets the count; registration failures drop the connection.
  primary_up = true;
  ASSERT_TRUE(beat.beat(pause));
  EXPECT_EQ(beat.failures(), 0u);
  EXPECT_EQ(primary.sent_starting("REGISTER WITNESS").size(), 1u);
  primary.interpose = [](std::string_view) -> std::optional<PrimarySql::Answer> {
    return std::unexpected("connection error: broken pipe");
  };
  lines.clear();
  // The first beat below fails on the kept connection without connecting; the second has to
  // connect anew, hence one more connect. The two failures count 1 and 2, and only the first is
  // due for a log line.
  const int before = connects;
  ASSERT_TRUE(beat.beat(pause));
  ASSERT_TRUE(beat.beat(pause));
  EXPECT_EQ(connects, before + 1);  // the first failure dropped the connection kept so far
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "witness: heartbeat failed: witness registration: connection error: "
                       "broken pipe"}));

  // Disabling takes effect at the next beat, because the configuration is read afresh each time.
  config.witness.enabled = false;
  EXPECT_FALSE(beat.beat(pause));
}

TEST(CycleLine, CountsTheRowsSkippedAsAlreadyCurrent) {
  // Pulled is 6 + 4 = 10 and applied 5 + 2 = 7, so 3 were skipped. The last two numbers of each
  // entry do not enter the line. 1540 ms prints as 1.5s and 40 ms as 0.0s.
  const std::vector<TableSyncStat> results = {{"sales.a", 6, 5, 5, 1}, {"sales.b", 4, 2, 9, 1}};
  EXPECT_EQ(cycle_ok_line(results, std::chrono::milliseconds(1540)),
            "witness: cycle ok — 2 tables, 10 rows pulled, 7 applied (3 skipped as "
            "already-current) in 1.5s");
  EXPECT_EQ(cycle_ok_line({}, std::chrono::milliseconds(40)),
            "witness: cycle ok — 0 tables, 0 rows pulled, 0 applied (0 skipped as "
            "already-current) in 0.0s");
}

TEST(PullIteration, RecordsTheLastPullOnlyAfterASuccess) {
  testing::TempDir dir;
  auto ctx = testing::make_context(dir.path);
  auto config = enabled_witness();
  config.witness.password = "pw-9";
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  // The clock lambda captures this by reference, so assigning to it moves the time for later
  // iterations.
  std::uint64_t wall = 1000;
  auto clock = [&] { return wall; };

  using Outcome = std::expected<std::vector<TableSyncStat>, std::string>;
  pull_iteration(
      *ctx, config,
      [](const auto&) -> Outcome {
        // The \x1f between database and table is expected as a dot in the log, and the password as
        // a mask.
        return std::unexpected("sales\x1flost: no source reachable: boom pw-9");
      },
      log, clock);
  // 0 means that no pull has succeeded yet; the failed cycle must leave it so.
  EXPECT_EQ(ctx->last_pull_at_ms().load(), 0u);
  EXPECT_EQ(lines.back(), "witness: cycle failed: sales.lost: no source reachable: boom ***");

  pull_iteration(
      *ctx, config,
      [](const auto&) -> Outcome {
        return std::vector<TableSyncStat>{{"sales.a", 3, 1, 1, 1}};
      },
      log, clock);
  EXPECT_EQ(ctx->last_pull_at_ms().load(), 1000u);
  EXPECT_TRUE(lines.back().starts_with(
      "witness: cycle ok — 1 tables, 3 rows pulled, 1 applied (2 skipped as already-current) in "))
      << lines.back();

  // The clock moves on before the second failure, so a time stored by mistake would show up as
  // 2000 instead of 1000.
  wall = 2000;
  pull_iteration(
      *ctx, config, [](const auto&) -> Outcome { return std::unexpected("again"); }, log, clock);
  EXPECT_EQ(ctx->last_pull_at_ms().load(), 1000u);
}

}  // namespace
}  // namespace kvoril_server::witness_pull
