/*
 * Checks how command-line arguments and KVORIL_ environment variables become a Cli, and how that
 * Cli, a TOML file and the defaults merge into the configuration that is printed and announced at
 * start. Most parser tests go through run(), which yields either a Cli or an Exit with a code and
 * text for stdout or stderr; ok() and exit_code() each unwrap one side. The entry tests pass a Cli
 * from ok() to effective_config() and its result on to print_config() or start_banner().
 * Environment variables are shared by the whole process, so a test that sets one unsets it before
 * it returns.
 */
#include "kvoril/cli.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kvoril/entry.h"

namespace kvoril {
namespace {

using cli::Cli;
using cli::Exit;

// The list starts at the first argument, without the program name: {"positional"} alone is refused
// below.
std::variant<Cli, Exit> run(std::vector<std::string> args) { return cli::parse(args); }

// An unexpected Exit is recorded as a non-fatal failure with its code and message, and the caller
// goes on with an empty Cli.
Cli ok(std::vector<std::string> args) {
  auto r = run(args);
  if (auto* e = std::get_if<Exit>(&r)) {
    ADD_FAILURE() << "exit " << e->code << ": " << e->err;
    return {};
  }
  return std::get<Cli>(r);
}

// Gives -1 when parsing succeeded, which keeps success apart from the code 0 of help and version.
int exit_code(std::vector<std::string> args) {
  auto r = run(args);
  auto* e = std::get_if<Exit>(&r);
  return e == nullptr ? -1 : e->code;
}

// Holds only while the environment sets no variable the parser reads, since variables fill fields
// the command line leaves.
TEST(CliTest, NothingGivenLeavesEveryFieldAbsent) { EXPECT_EQ(ok({}), Cli{}); }

TEST(CliTest, ValuesParseByTheirTypes) {
  EXPECT_EQ(ok({"--quic-port", "0"}).quic_port, 0);
  EXPECT_EQ(ok({"--quic-port", "65535"}).quic_port, 65535);
  // 2^64 - 1, the largest value of 64 bits; one more is refused in CommandLineErrorsExitWithTwo.
  EXPECT_EQ(ok({"--read-cache-entries", "18446744073709551615"}).read_cache_entries,
            18446744073709551615u);
  EXPECT_EQ(ok({"--replication-factor", "4294967295"}).replication_factor, 4294967295u);
  EXPECT_EQ(ok({"--ui-enabled", "false"}).ui_enabled, false);
  EXPECT_EQ(ok({"--node-role", "agent"}).node_role, kvoril_config::NodeRole::Agent);
  EXPECT_EQ(ok({"--internode-auth", "token"}).internode_auth, kvoril_config::InternodeAuth::token);
  EXPECT_EQ(ok({"--default-read-consistency", "all"}).default_read_consistency,
            kvoril_config::Consistency::ALL);
  EXPECT_EQ(ok({"--at-rest-kek-source", "kms"}).at_rest_kek_source, kvoril_config::KekSource::kms);
  EXPECT_EQ(ok({"--bind-addr", ""}).bind_addr, "");
  EXPECT_EQ(ok({"--bind-addr=0.0.0.0"}).bind_addr, "0.0.0.0");
  // A repeated scalar option keeps its last value.
  EXPECT_EQ(ok({"--rest-port", "1", "--rest-port", "2"}).rest_port, 2);
  // A list option splits at commas and repeats append, so "a,b" followed by "c" gives three seeds.
  EXPECT_EQ(ok({"--seeds", "a,b", "--seeds", "c"}).seeds,
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(ok({"--print-config"}).print_config);
  EXPECT_EQ(ok({"--config", "/x.toml"}).config, "/x.toml");
}

TEST(CliTest, AppliedOptionsCountAsGivenKeys) {
  kvoril_config::Config config;
  // apply() records what was passed under "section.key" names, which tells a given key from one
  // left at its default.
  cli::apply(ok({"--internode-auth", "none", "--bind-addr", "127.0.0.1"}), config);
  EXPECT_TRUE(config.given.contains("auth.internode_auth"));
  EXPECT_TRUE(config.given.contains("server.bind_addr"));
  EXPECT_FALSE(config.given.contains("cluster.seeds"));
}

TEST(CliTest, CommandLineErrorsExitWithTwo) {
  // The numbers go one past each type's maximum: 65536 for 16 bits, 4294967296 for 32 and
  // 18446744073709551616 for 64. Enum and boolean words are case-sensitive, so "Agent" fails where
  // "agent" parses, and the byte 0xff is not valid UTF-8.
  const std::vector<std::vector<std::string>> bad = {
      {"--quic-port", "65536"},
      {"--quic-port", "-1"},
      {"--quic-port", "+1"},
      {"--quic-port", "1x"},
      {"--replication-factor", "4294967296"},
      {"--read-cache-entries", "18446744073709551616"},
      {"--ui-enabled"},
      {"--ui-enabled", "yes"},
      {"--ui-enabled", "True"},
      {"--node-role", "Agent"},
      {"--internode-auth", "keyfile"},
      {"--internode-auth", "x509"},
      {"--no-such-option", "1"},
      {"positional"},
      {"--data-dir", "\xff"},
  };
  for (const auto& args : bad) {
    auto r = run(args);
    auto* e = std::get_if<Exit>(&r);
    // Has to be the fatal form, because the next lines dereference e.
    ASSERT_NE(e, nullptr) << args[0];
    EXPECT_EQ(e->code, 2) << args[0];
    EXPECT_TRUE(e->out.empty());
    EXPECT_NE(e->err.find("Usage: kvoril"), std::string::npos) << e->err;
  }
  auto r = run({"--quic-port", "65536"});
  EXPECT_NE(std::get<Exit>(r).err.find("--quic-port <QUIC_PORT>"), std::string::npos);
}

TEST(CliTest, HelpAndVersion) {
  auto v = std::get<Exit>(run({"-V"}));
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "kvoril 0.196.8\n");
  EXPECT_EQ(std::get<Exit>(run({"--version"})).out, "kvoril 0.196.8\n");
  ::setenv("KVORIL_SUPERUSER_PASSWORD", "hunter2-secret", 1);
  // Help is built while a password sits in the environment: text that showed current values of
  // variables would leak it.
  auto h = std::get<Exit>(run({"-h"}));
  ::unsetenv("KVORIL_SUPERUSER_PASSWORD");
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.out.find("hunter2-secret"), std::string::npos);
  for (const char* want : {"kvoril database server", "--bind-addr <BIND_ADDR>", "KVORIL_BIND_ADDR",
                           "--memory-target <MEMORY_TARGET>", "half the cgroup/host limit",
                           "Read-through cache holding a configurable subset; forwards writes",
                           "[possible values: true, false]", "KVORIL_LOGIN_LOG_FILE"}) {
    EXPECT_NE(h.out.find(want), std::string::npos) << want;
  }
  // Every per-key option says what it sets: a new user reads --help before any file.
  struct Option {
    const char* flag;
    const char* help;
  };
// Turns each row of the option table into an Option, so a key added to the table is checked here
// without editing the test. The flag is the stringified field name, used only in failure messages.
#define KVORIL_CLI_OPTION_HELP(field, type, section, key, help) Option{#field, help},
  for (const Option& o : {KVORIL_CLI_KEY_OPTIONS(KVORIL_CLI_OPTION_HELP)}) {
    // The string_view makes this compare contents; two plain char pointers would compare
    // addresses.
    EXPECT_NE(std::string_view(o.help), "") << o.flag;
    // Looks for the first 40 bytes only; a shorter help text is matched whole.
    EXPECT_NE(h.out.find(std::string(o.help).substr(0, 40)), std::string::npos) << o.flag;
  }
#undef KVORIL_CLI_OPTION_HELP
  // Table order: --bind-addr before --seeds before --login-log-file.
  EXPECT_LT(h.out.find("--bind-addr"), h.out.find("--seeds"));
  EXPECT_LT(h.out.find("--seeds"), h.out.find("--login-log-file"));
}

TEST(CliTest, VariablesFillWhatTheCommandLineLeaves) {
  ::setenv("KVORIL_SEEDS", "a,b", 1);
  ::setenv("KVORIL_REST_PORT", "9001", 1);
  ::setenv("KVORIL_CONFIG", "/from-env.toml", 1);
  EXPECT_EQ(ok({}).seeds, (std::vector<std::string>{"a", "b"}));
  // An option replaces the variable's list and does not append to it: "a,b" is gone, only "x"
  // stays.
  EXPECT_EQ(ok({"--seeds", "x"}).seeds, (std::vector<std::string>{"x"}));
  EXPECT_EQ(ok({}).rest_port, 9001);
  EXPECT_EQ(ok({"--rest-port", "1"}).rest_port, 1);
  EXPECT_EQ(ok({}).config, "/from-env.toml");
  EXPECT_EQ(ok({"--config", "/cli.toml"}).config, "/cli.toml");
  ::setenv("KVORIL_REST_PORT", "70000", 1);
  // A variable is range-checked like its option, so 70000 ends in the same exit code as a bad
  // argument.
  EXPECT_EQ(exit_code({}), 2);
  ::setenv("KVORIL_PRINT_CONFIG", "true", 1);
  ::unsetenv("KVORIL_REST_PORT");
  // print_config is set from the command line alone. The bad port had to be unset first, or this
  // parse would still fail.
  EXPECT_FALSE(ok({}).print_config);
  for (const char* v : {"KVORIL_SEEDS", "KVORIL_CONFIG", "KVORIL_PRINT_CONFIG"}) ::unsetenv(v);
}

TEST(CliTest, SecretsAreScrubbedFromTheArgumentVector) {
  // Each argument needs its own writable buffer that outlives the call, because the scrubbing
  // overwrites the text in place.
  std::string a0 = "kvoril", a1 = "--superuser-password", a2 = "s3cret",
              a3 = "--internode-token=tok", a4 = "--data-dir", a5 = "/d";
  std::vector<char*> argv = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data()};
  auto r = cli::parse_and_scrub(static_cast<int>(argv.size()), argv.data());
  const Cli& c = std::get<Cli>(r);
  // The Cli keeps the real values although the argument vector no longer holds them.
  EXPECT_EQ(c.superuser_password, "s3cret");
  EXPECT_EQ(c.internode_token, "tok");
  // One star per byte: "s3cret" becomes six, and "tok" below becomes three behind its untouched
  // option name.
  EXPECT_EQ(std::string(argv[2]), "******");
  EXPECT_EQ(std::string(argv[3]), "--internode-token=***");
  EXPECT_EQ(std::string(argv[5]), "/d");
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run in parallel out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kvoril-entry-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // path is returned.
  std::string file(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(EntryTest, OptionsBeatTheFileWhichBeatsDefaults) {
  Cli c = ok({"--config",
              file("a.toml",
                   "[server]\nrest_port = 8000\nquic_port = 7777\n"
                   "[cluster]\nseeds = [\"p\", \"q\", \"r\"]\n"),
              "--rest-port", "9000", "--seeds", "x"});
  auto config = effective_config(c);
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->server.rest_port, 9000);
  EXPECT_EQ(config->server.quic_port, 7777);
  // The option replaces the file's three seeds as a whole.
  EXPECT_EQ(config->cluster.seeds, (std::vector<std::string>{"x"}));
  // Named by neither file nor option, so the default shows through.
  EXPECT_EQ(config->server.data_dir, "/var/lib/kvoril");

  auto empty = effective_config(ok({"--config", file("e.toml", "")}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, kvoril_config::Config{});
}

TEST_F(EntryTest, ConfigFileFailuresNameTheFile) {
  auto missing = effective_config(ok({"--config", "/nope.toml"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to read config file /nope.toml: "))
      << missing.error();
  auto bad = effective_config(ok({"--config", file("b.toml", "[server\n")}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("failed to parse config: ")) << bad.error();
}

TEST_F(EntryTest, PrintConfigMasksSecretsAndRefusesHugeIntegers) {
  auto config = effective_config(ok({"--rest-port", "9000", "--superuser-password", "s"}));
  ASSERT_TRUE(config.has_value());
  Printed p = print_config(*config);
  EXPECT_EQ(p.code, 0);
  EXPECT_NE(p.out.find("rest_port = 9000\n"), std::string::npos);
  EXPECT_NE(p.out.find("superuser_password = \"***\"\n"), std::string::npos);
  // Searches with the quotes, as a bare s occurs in many key names.
  EXPECT_EQ(p.out.find("\"s\""), std::string::npos);
  // The comparison with false demands that the line is found: an unset password prints as empty,
  // not as stars.
  EXPECT_EQ(print_config(kvoril_config::Config{}).out.find("superuser_password = \"\"\n") ==
                std::string::npos,
            false);

  // The value is legal as a setting, so only printing it fails.
  auto huge = effective_config(ok({"--read-cache-entries", "18446744073709551615"}));
  ASSERT_TRUE(huge.has_value());
  Printed refused = print_config(*huge);
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.out.empty());
  EXPECT_EQ(refused.err,
            "kvoril: cannot print storage.read_cache_entries = 18446744073709551615: TOML "
            "integers end at 9223372036854775807\n");
}

TEST_F(EntryTest, BannerNamesTheRoleAndDataDirectory) {
  auto config = effective_config(ok({"--node-role", "agent", "--data-dir", "/srv/k"}));
  ASSERT_TRUE(config.has_value());
  // The banner prints the enumerator's name, "Agent", not the lower-case word the option takes.
  EXPECT_EQ(start_banner(*config), "kvoril 0.196.8 starting as Agent (data_dir=/srv/k)\n");
  EXPECT_EQ(start_banner(kvoril_config::Config{}),
            "kvoril 0.196.8 starting as Member (data_dir=/var/lib/kvoril)\n");
}

}  // namespace
}  // namespace kvoril
