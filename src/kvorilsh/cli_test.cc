/*
 * Checks the command-line parser by feeding it literal argument lists and comparing either the
 * parsed options or the exit code and text it stops with. One helper unwraps a successful parse
 * and records a failure otherwise; the other reduces a result to its exit code. The parser falls
 * back to environment variables, so the fixture clears four of them before each test.
 */
#include "kvorilsh/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kvorilsh {
namespace {

// ADD_FAILURE is used because the fatal ASSERT macros need a function returning void. The caller
// carries on with a default Cli, so one bad parse can show up as several failures.
Cli ok(const std::vector<std::string>& args) {
  auto r = parse_cli(args);
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "exit " << e->code << ": " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// -1 stands for a successful parse, so it can't be mistaken for 0 (help or version) or 2 (usage
// error).
int exit_code(const std::vector<std::string>& args) {
  auto r = parse_cli(args);
  auto* e = std::get_if<Exit>(&r);
  return e ? e->code : -1;
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override {
    // setenv acts on the whole process and no test undoes it, so without this a password set by
    // one test, or present in the developer's shell, could reach Defaults and break its comparison
    // with Cli{}.
    for (const char* v : {"KVORIL_USER", "KVORIL_PASSWORD", "KVORIL_AUTH_MECHANISM", "KVORIL_GSSAPI_SPN"}) unsetenv(v);
  }
};

TEST_F(CliTest, Defaults) {
  Cli c = ok({});
  // Both sides can follow a changed default in the header, so this check alone might still pass;
  // the literals below pin the values.
  EXPECT_EQ(c, Cli{});
  EXPECT_EQ(c.host, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(c.port, 7000);
  EXPECT_EQ(c.rest_port, 7080);
  EXPECT_EQ(c.auth_mechanism, "scram");
  EXPECT_EQ(c.consistency, "quorum");
  EXPECT_EQ(c.tls_server_name, "kvoril");
  EXPECT_FALSE(c.cmd.has_value());
}

TEST_F(CliTest, HostsPortsAndFormat) {
  Cli c = ok({"-H", "node1,node2:7000", "--host", "node3", "-P", "65535", "--rest-port", "0", "--format", "csv"});
  EXPECT_EQ(c.host, (std::vector<std::string>{"node1", "node2:7000", "node3"}));
  EXPECT_EQ(c.port, 65535);
  EXPECT_EQ(c.rest_port, 0);
  EXPECT_EQ(c.format, OutputFormat::Csv);
}

TEST_F(CliTest, UsageErrorsExitTwo) {
  // Several entries sit right beside accepted input: 65536 is one past the port maximum, CSV
  // differs from csv only in case, and table is a shell format but not an export one.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "65536"}, {"--port", "-1"}, {"--port", "abc"}, {"--format", "CSV"},
      {"--tls", "--tls"},  {"--port", "7000", "--port", "7001"}, {"--tls=yes"}, {"--bogus"},
      {"status", "--host", "x"}, {"cluster"}, {"config"}, {"certs"}, {"keyfile"},
      {"cluster", "add-node"}, {"cluster", "add-node", "a", "b"}, {"config", "set", "k"},
      {"export", "--format", "table"}, {"import", "--batch", "-5"}, {"import", "--batch", "1.5"},
      {"nosuch"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(exit_code(args), 2) << joined;
  }
}

TEST_F(CliTest, VersionAndHelp) {
  auto r = parse_cli({"--version"});
  ASSERT_TRUE(std::holds_alternative<Exit>(r));
  EXPECT_EQ(std::get<Exit>(r).code, 0);
  EXPECT_EQ(std::get<Exit>(r).out, "kvorilsh 0.196.8\n");
  // Set before asking for help so that a listing which printed current values would fail below.
  setenv("KVORIL_PASSWORD", "topsecret", 1);
  auto h = parse_cli({"--help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(h));
  EXPECT_EQ(std::get<Exit>(h).code, 0);
  EXPECT_NE(std::get<Exit>(h).out.find("KVORIL_PASSWORD"), std::string::npos);
  EXPECT_EQ(std::get<Exit>(h).out.find("topsecret"), std::string::npos);
}

TEST_F(CliTest, HelpCommandAndGroupListings) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string head;  // the listing's first two lines, on stdout for 0 and stderr for 2
    bool lists_commands;
  };
  const Case cases[] = {
      {{"help"}, 0, "kvoril interactive shell and admin client\nUsage: kvorilsh [OPTIONS] [SUBCOMMAND]", true},
      {{"help", "export"}, 0,
       "Dump schema + data to JSON or CSV (chosen tables, databases, or all)\nUsage: kvorilsh export [OPTIONS]",
       false},
      {{"help", "cluster", "remove-node"}, 0,
       "Gracefully decommission a node by id (`host:internode_port`)\n"
       "Usage: kvorilsh cluster remove-node [OPTIONS] ID",
       false},
      {{"config", "help", "get"}, 0, "Read one dotted `section.field` key\nUsage: kvorilsh config get [OPTIONS] KEY",
       false},
      {{"certs", "help"}, 0,
       "Generate TLS material for internode mutual TLS (offline; no server)\nUsage: kvorilsh certs [OPTIONS] SUBCOMMAND",
       true},
      {{"cluster"}, 2, "Cluster membership operations\nUsage: kvorilsh cluster [OPTIONS] SUBCOMMAND", true},
      {{"keyfile"}, 2,
       "Generate an at-rest encryption keyfile (offline; no server)\nUsage: kvorilsh keyfile [OPTIONS] SUBCOMMAND",
       true},
  };
  for (const auto& c : cases) {
    auto r = parse_cli(c.args);
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.args[0];
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.code, c.code) << c.args[0];
    const std::string& text = c.code == 0 ? e.out : e.err;
    EXPECT_EQ(text.substr(0, c.head.size()), c.head) << text;
    // Commands come before options, and the program and every group list their help command.
    if (c.lists_commands) {
      // A missing Subcommands: heading fails here too, as find then gives npos, the largest
      // size_t.
      EXPECT_LT(text.find("Subcommands:"), text.find("Options:")) << text;
      EXPECT_NE(text.find("\n  help  "), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("Subcommands:"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(std::get<Exit>(parse_cli({"help"})).out, std::get<Exit>(parse_cli({"--help"})).out);
  EXPECT_EQ(std::get<Exit>(parse_cli({"help", "export"})).out, std::get<Exit>(parse_cli({"export", "--help"})).out);
  EXPECT_EQ(exit_code({"help", "nosuch"}), 2);
  EXPECT_EQ(exit_code({"help", "cluster", "nosuch"}), 2);
}

TEST_F(CliTest, EnvironmentFallbacks) {
  setenv("KVORIL_PASSWORD", "envpw", 1);
  setenv("KVORIL_AUTH_MECHANISM", "gssapi", 1);
  EXPECT_EQ(ok({}).password, "envpw");
  EXPECT_EQ(ok({"-p", "cli"}).password, "cli");
  EXPECT_EQ(ok({}).auth_mechanism, "gssapi");
  // scram is also the default, so this shows that an explicit option beats the environment even
  // when it repeats the default.
  EXPECT_EQ(ok({"--auth-mechanism", "scram"}).auth_mechanism, "scram");
}

TEST_F(CliTest, Subcommands) {
  Cli a = ok({"--host", "x", "cluster", "add-node", "h:7100"});
  EXPECT_EQ(a.host, std::vector<std::string>{"x"});
  EXPECT_EQ(a.cmd->value, (Cmd{Cmd::Cluster{Cmd::Cluster::Op::AddNode, "h:7100"}}.value));
  EXPECT_EQ(ok({"config", "set", "server.rest_port", "8080"}).cmd->value,
            (Cmd{Cmd::Config{Cmd::Config::Op::Set, "server.rest_port", "8080"}}.value));
  EXPECT_EQ(ok({"export"}).cmd->value, Cmd{ExportArgs{}}.value);
  ExportArgs e;
  e.databases = {"a", "b", "c"};
  e.tables = {"t1", "d.t2"};
  // The --format before export belongs to the shell, so the export keeps its own json. Database
  // lists split on commas and add up over repeats, giving a, b, c.
  EXPECT_EQ(ok({"--format", "table", "export", "--database", "a,b", "--database", "c", "--table", "t1",
                "--table", "d.t2"})
                .cmd->value,
            Cmd{e}.value);
  ImportArgs i;
  i.dir = "/tmp/x";
  i.batch = 500;
  EXPECT_EQ(ok({"import", "-i", "/tmp/x", "--batch", "500"}).cmd->value, Cmd{i}.value);
  EXPECT_EQ(ok({"certs", "gen", "--nodes", "0"}).cmd->value, (Cmd{CertsOp{"./kvoril-certs", 0}}.value));
  EXPECT_EQ(ok({"keyfile", "gen"}).cmd->value, Cmd{Cmd::Keyfile{}}.value);
  // A subcommand wins over -e.
  Cli s = ok({"-e", "SELECT 1", "status"});
  EXPECT_EQ(s.cmd->value, Cmd{Cmd::Status{}}.value);
}

TEST_F(CliTest, PasswordScrubbedFromArgv) {
  // Writable arrays are needed because the scrub overwrites the arguments in place. Each password
  // character becomes one asterisk, so hunter2 gives seven and abc three, with the --password=
  // prefix kept.
  char a0[] = "kvorilsh", a1[] = "-p", a2[] = "hunter2", a3[] = "--password=abc";
  char* argv[] = {a0, a1, a2, a3, nullptr};
  auto r = parse_cli_and_scrub(4, argv);
  EXPECT_EQ(std::string(a2), "*******");
  EXPECT_EQ(std::string(a3), "--password=***");
  (void)r;
}

}  // namespace
}  // namespace kvorilsh
