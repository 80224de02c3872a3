/*
 * Drives a Shell through its public calls and checks what it prints, against a server started in
 * the test process and, in the last test, against the embedded engine. Each fixture test gets its
 * own directory, host and port, and may open several shells on them. Because the shell writes to
 * the process's stdout and stderr, the calls go through a helper that captures both streams along
 * with the returned flag.
 */
#include <gtest/gtest.h>

#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvorilsh/shell.h"

namespace kvorilsh {
namespace {

namespace bt = kvoril_server::binary::testing;

class ShellServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the directory name, so tests of this fixture do not share
    // data.
    dir_ = bt::temp_dir(std::string("kvorilsh_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    host_ = std::make_shared<bt::EngineHost>(dir_);
    port_ = bt::start_server(host_);
  }
  // The fixture and the listener hold the host; connection threads hold it until they end.
  void TearDown() override { bt::wait_for_connections_to_end(host_, 2); }
  Shell connect(OutputFormat format = OutputFormat::Table) {
    Cli cli;
    cli.host = {"127.0.0.1"};
    cli.port = port_;
    cli.user = "admin";
    cli.format = format;
    auto s = Shell::connect(cli);
    // A function that returns a value cannot use the ASSERT macros, so a failed connection is
    // thrown and GoogleTest reports the exception as a test failure.
    if (!s) throw std::runtime_error(s.error());
    return std::move(*s);
  }
  std::filesystem::path dir_;
  std::shared_ptr<bt::EngineHost> host_;
  std::uint16_t port_ = 0;
};

struct Output {
  bool failed;
  std::string out, err;
};

// Both streams are captured around one call of f. The field failed holds whatever f returned: for
// run_sql and run_script true means failure, but the meta command tests return a comparison, and
// there true means that the outcome matched.
template <class F>
Output capture(F f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  bool failed = f();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {failed, out, err};
}

TEST_F(ShellServerTest, ScriptStopsAtFirstFailure) {
  Shell shell = connect();
  auto r = capture([&] {
    return shell.run_script("CREATE TABLE t (PRIMARY KEY (id)); selec 1; INSERT INTO t (id) VALUES (1);");
  });
  EXPECT_TRUE(r.failed);
  EXPECT_NE(r.out.find("OK\n"), std::string::npos);
  EXPECT_NE(r.err.find("error: "), std::string::npos);
  // "selec" is one insertion away from SELECT, which is near enough for a suggestion.
  EXPECT_NE(r.err.find("hint: did you mean SELECT? Type 'help' for the full list of commands.\n"), std::string::npos);
  // The third statement never ran.
  auto count = capture([&] { return shell.run_sql("SELECT * FROM t"); });
  // The query succeeds because the first statement created the table, and it finds no rows because
  // the INSERT after the bad statement was not sent.
  EXPECT_FALSE(count.failed);
  EXPECT_NE(count.out.find("(0 rows)"), std::string::npos) << count.out << count.err;
}

TEST_F(ShellServerTest, SelectTableAndUseTracking) {
  Shell shell = connect();
  // The script has no closing ';', so this also covers the unfinished tail of a script being run.
  auto r = capture([&] { return shell.run_script("SELECT 1"); });
  EXPECT_FALSE(r.failed) << r.err;
  EXPECT_NE(r.out.find("(1 row)\n"), std::string::npos) << r.out;
  capture([&] { return shell.run_script("CREATE DATABASE sales; USE sales;"); });
  EXPECT_EQ(shell.backend.current(), "sales");
  auto bad = capture([&] { return shell.run_sql("USE nosuch;"); });
  // The tracked name must follow the server's answer: a refused USE leaves it at the last database
  // that was accepted.
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(shell.backend.current(), "sales");
}

TEST_F(ShellServerTest, CsvAndJsonCarryOnlyRows) {
  Shell csv = connect(OutputFormat::Csv);
  auto r = capture([&] {
    return csv.run_script("CREATE TABLE t (PRIMARY KEY (id)); "
                          "INSERT INTO t (id, a, b, c) VALUES (1, NULL, '', 1.0); SELECT a, b, c FROM t;");
  });
  EXPECT_FALSE(r.failed) << r.err;
  // The whole of stdout is compared, so an "OK" from the CREATE or INSERT would break it. NULL and
  // the empty string both become an empty field, and 1.0 is written as 1, which gives the line
  // ",,1".
  EXPECT_EQ(r.out, "a,b,c\n,,1\n");
  Shell json = connect(OutputFormat::Json);
  auto j = capture([&] { return json.run_script("SELECT c, a, id FROM t;"); });
  // JSON keeps the kind of the number, 1.0 and not 1, and leaves out the column a, whose value is
  // NULL. The table made through the first shell is visible here because both shells reach the
  // same host.
  EXPECT_EQ(j.out, "{\"c\":1.0,\"id\":1}\n");
}

TEST_F(ShellServerTest, MetaCommands) {
  Shell shell = connect();
  // Letter case and a closing ';' do not matter for the plain words, but extra text does: "help
  // me" is left to be run as SQL, while "\q now" counts as handled and does not quit.
  const std::pair<const char*, Meta> outcomes[] = {
      {"HELP", Meta::Handled}, {"Help;", Meta::Handled}, {"\\?", Meta::Handled}, {"help me", Meta::NotMeta},
      {"\\Q", Meta::Quit},     {"QUIT", Meta::Quit},     {"exit;", Meta::Quit},  {"\\q now", Meta::Handled},
      {"SELECT 1", Meta::NotMeta}, {";;", Meta::NotMeta},
  };
  for (auto [line, want] : outcomes) {
    auto r = capture([&] { return shell.handle_meta(line) == want; });
    EXPECT_TRUE(r.failed) << line;
  }
  struct Case {
    const char* line;
    const char* err;
  };
  // A malformed backslash command is still Handled, so it is not passed on as SQL; its message
  // goes to stderr. The first case shows that the unknown command is echoed as typed.
  const Case cases[] = {
      {"\\L", "unknown command: \\L (type 'help')\n"},
      {"\\consistency two", "usage: \\consistency one|quorum|all\n"},
      {"\\consistency", "usage: \\consistency one|quorum|all\n"},
      {"\\config get", "usage: \\config | \\config get <key> | \\config set <key> <value>\n"},
      {"\\config set key", "usage: \\config | \\config get <key> | \\config set <key> <value>\n"},
      {"\\config del x", "usage: \\config | \\config get <key> | \\config set <key> <value>\n"},
      {"\\node add", "usage: \\node add <addr> | \\node remove <id>\n"},
      {"\\ui maybe", "usage: \\ui | \\ui on | \\ui off\n"},
  };
  for (const auto& c : cases) {
    auto r = capture([&] { return shell.handle_meta(c.line) == Meta::Handled; });
    EXPECT_TRUE(r.failed) << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
  auto set = capture([&] { return shell.handle_meta("\\consistency ALL") == Meta::Handled; });
  EXPECT_EQ(set.out, "consistency set to ALL\n");
  // 2 is the code parse_consistency gives for ALL. std::get would throw if the shell were not a
  // remote one.
  EXPECT_EQ(std::get<Backend::Remote>(shell.backend.value).client->consistency, 2);
  auto dt = capture([&] { return shell.handle_meta("\\dt;") == Meta::Handled; });
  EXPECT_NE(dt.out.find("row"), std::string::npos) << dt.out << dt.err;
}

// The engine does not yet refuse a second open of a directory a running server holds.
TEST_F(ShellServerTest, LocalModeRefusesLockedDirectory) {
  Cli cli;
  cli.local = dir_.string();
  auto s = Shell::connect(cli);
  ASSERT_FALSE(s.has_value());
  // rfind with position 0 can match only at the start of the text, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(s.error().rfind("cannot open ", 0), 0u) << s.error();
}

TEST(ShellLocal, StatementsAndCurrentDatabase) {
  auto dir = bt::temp_dir("kvorilsh_local");
  Cli cli;
  cli.local = dir.string();
  ::testing::internal::CaptureStderr();
  auto s = Shell::connect(cli);
  std::string banner = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.has_value()) << s.error();
  // The banner goes to stderr, which keeps it out of output that is piped onward.
  EXPECT_EQ(banner, "kvorilsh: embedded engine on " + dir.string() + " (offline). Type 'help', Ctrl-D to exit.\n");
  auto r = capture([&] {
    return s->run_script("CREATE DATABASE d; USE d; CREATE TABLE t (PRIMARY KEY (id)); "
                         "INSERT INTO t (id) VALUES (1), (2), (3);");
  });
  EXPECT_FALSE(r.failed) << r.err;
  EXPECT_NE(r.out.find("OK, 3 row(s) affected\n"), std::string::npos) << r.out;
  EXPECT_EQ(s->backend.current(), "d");
  auto bad = capture([&] { return s->run_sql("USE nosuch"); });
  EXPECT_TRUE(bad.failed);
  EXPECT_EQ(s->backend.current(), "d");
  capture([&] { return s->run_sql("DROP DATABASE d"); });
  // Dropping the current database moves the session back to default, so later statements do not
  // name a database that is gone.
  EXPECT_EQ(s->backend.current(), "default");
  auto c = capture([&] { return s->handle_meta("\\consistency one") == Meta::Handled; });
  // The level is stored in the client of a network session, and a local session has none to set.
  EXPECT_EQ(c.err, "consistency applies to network sessions only\n");
}

}  // namespace
}  // namespace kvorilsh
