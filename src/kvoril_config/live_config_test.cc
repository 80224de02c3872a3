/*
 * Tests setting keys on a running configuration together with what ends up in its file. Most tests
 * use a fixture that gives each one its own temporary directory, make a LiveConfig on a file in
 * it, call set_key and then compare the snapshot, the exact bytes on disk and often the mode. The
 * placement of a key in the text is tested apart, through with_key_written on strings, with no
 * file involved. Failures are produced with a replaced writer or a missing directory, and threads
 * check that changes are serialised.
 */
#include "kvoril_config/live_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvoril_config/write_back.h"

namespace kvoril_config {
namespace {

namespace fs = std::filesystem;

// The file at path_ does not exist until a test creates it, so a test can also start from a
// missing file.
class ConfigLive : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvoril_live_test.XXXXXX";
    // mkdtemp replaces the X's in the array itself, hence a writable array and not a literal. A
    // fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kvoril.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opened in binary so that line endings are compared as stored. A missing file reads as empty,
  // so this alone does not prove that a file exists.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Lists the whole directory, which shows a temporary file left behind as well as a file that
  // should never have been made.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Drops the file type bits from st_mode and leaves only the permission bits to compare.
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigLive, SetAppliesAndWritesTheKeyIntoTheFile) {
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read below.
  std::ofstream(path_) << "# hand-written\n[server]\nrest_port = 7081\n";
  chmod(path_.c_str(), 0640);
  auto loaded = Config::from_toml_str(slurp(path_));
  ASSERT_TRUE(loaded.has_value());
  // Has to come after the file is written, because the constructor reads the text once and later
  // edits start from it.
  LiveConfig live(*loaded, path_);

  auto outcome = live.set_key("server.read_only", "true");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->is_live);
  outcome = live.set_key("server.bind_addr", "0.0.0.0");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->is_live);  // stored, takes effect at the next start

  Config now = live.snapshot();
  EXPECT_TRUE(now.server.read_only);
  EXPECT_EQ(now.server.bind_addr, "0.0.0.0");
  EXPECT_EQ(now.server.rest_port, 7081);
  // A new key goes directly under its section header, so the one set last, bind_addr, stands above
  // read_only. The comment and rest_port are untouched.
  EXPECT_EQ(
      slurp(path_),
      "# hand-written\n[server]\nbind_addr = \"0.0.0.0\"\nread_only = true\nrest_port = 7081\n");
  EXPECT_EQ(mode_of(path_), 0600u);                               // 0600 & the old 0640
  EXPECT_EQ(entries(), std::vector<std::string>{"kvoril.toml"});  // no temporary left behind
}

// The file is missing at the start, so the writer has no old mode to narrow and the result is
// plain 0600. The file holds just the key that was set, not the rest of the configuration.
TEST_F(ConfigLive, SecretsAreWrittenBackUnmaskedToANewFileOfMode0600) {
  LiveConfig live(Config{}, path_);
  ASSERT_TRUE(live.set_key("auth.superuser_password", "s3cret").has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(slurp(path_), "[auth]\nsuperuser_password = \"s3cret\"\n");
}

// The first change already narrows the mode, 0644 & 0600 = 0600; the second shows that it stays so
// and that the file still parses.
TEST_F(ConfigLive, AFileOfMode0644HoldingSecretsBecomes0600) {
  std::ofstream(path_) << "[server]\nrest_port = 7081\n";
  chmod(path_.c_str(), 0644);
  LiveConfig live(*Config::from_toml_str(slurp(path_)), path_);
  ASSERT_TRUE(live.set_key("auth.superuser_password", "s3cret").has_value());
  ASSERT_TRUE(live.set_key("inference.api_key", "k-123").has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  auto back = Config::from_toml_str(slurp(path_));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->inference.api_key, "k-123");
}

TEST_F(ConfigLive, TheWriterNeverLoosensAMode) {
  // Each result is the old mode & 0600: 0604 loses the read bit for others, and 0400 stays 0400
  // because the owner's missing write bit is not added.
  const std::vector<std::pair<mode_t, mode_t>> cases = {{0644, 0600}, {0666, 0600}, {0640, 0600},
                                                        {0600, 0600}, {0400, 0400}, {0604, 0600}};
  for (const auto& [before, after] : cases) {
    std::ofstream(path_) << "old\n";
    // Set explicitly, because the mode of a newly created file depends on the umask.
    chmod(path_.c_str(), before);
    ASSERT_TRUE(write_config_file(path_, "new\n").has_value());
    EXPECT_EQ(mode_of(path_), after) << std::oct << before;
    EXPECT_EQ(slurp(path_), "new\n");
  }
}

TEST_F(ConfigLive, TheFileKeepsItsOwnKeysOrderAndComments) {
  // Seven lines; the running configuration also carries a password from the command line and an
  // API key from the environment, which must never reach the file.
  const std::string file =
      "# kvoril on the build box\n"
      "[server]\n"
      "data_dir = \"/srv/kvoril\"  # fast disk\n"
      "rest_port = 7081\n"
      "\n"
      "[observability]\n"
      "slow_query_ms = 200\n";
  std::ofstream(path_) << file;
  // Starts from what the file says and then adds values the file does not have, the way a command
  // line or environment would. Writing out the whole configuration instead of one key would expose
  // them.
  Config effective = *Config::from_toml_str(file);
  effective.auth.superuser_password = "from-the-command-line";
  effective.inference.api_key = "from-the-environment";
  effective.server.bind_addr = "0.0.0.0";
  LiveConfig live(effective, path_);

  // The key is already in the file, so only its value changes, in its old place.
  ASSERT_TRUE(live.set_key("observability.slow_query_ms", "7").has_value());
  EXPECT_EQ(slurp(path_),
            "# kvoril on the build box\n"
            "[server]\n"
            "data_dir = \"/srv/kvoril\"  # fast disk\n"
            "rest_port = 7081\n"
            "\n"
            "[observability]\n"
            "slow_query_ms = 7\n");

  // Two cases at once: `[server]` exists and gets the key under its header, while `[ui]` does not
  // and is appended after a blank line.
  ASSERT_TRUE(live.set_key("server.read_only", "true").has_value());
  ASSERT_TRUE(live.set_key("ui.enabled", "false").has_value());
  const std::string text = slurp(path_);
  EXPECT_EQ(text,
            "# kvoril on the build box\n"
            "[server]\n"
            "read_only = true\n"
            "data_dir = \"/srv/kvoril\"  # fast disk\n"
            "rest_port = 7081\n"
            "\n"
            "[observability]\n"
            "slow_query_ms = 7\n"
            "\n"
            "[ui]\n"
            "enabled = false\n");
  // The shared start of both secrets, so one search covers the password and the API key.
  EXPECT_EQ(text.find("from-the-"), std::string::npos);
  EXPECT_EQ(text.find("bind_addr"), std::string::npos);

  const Config now = live.snapshot();
  // The values kept out of the file must still be in force after three changes.
  EXPECT_EQ(now.auth.superuser_password, "from-the-command-line");
  EXPECT_EQ(now.inference.api_key, "from-the-environment");
  EXPECT_EQ(now.observability.slow_query_ms, 7u);
  EXPECT_TRUE(now.server.read_only);
}

// Each row gives a file, one change and the full text expected, so unrelated bytes that move or
// vanish fail the row as well.
TEST(ConfigWriteBack, EveryLayoutTakesTheKeyWhereItBelongs) {
  struct Case {
    const char* name;
    std::string file;
    const char* key;
    const char* value;
    std::string want;
  };
  // The key follows the style already in the file: dotted keys get a dotted neighbour, an inline
  // table grows inside its braces and CRLF files get CRLF lines. A list over several lines is
  // replaced from bracket to bracket by a single line. `[[mqtt.sink]]` alone does not count as an
  // `[mqtt]` header, so that section is added at the end. A misspelt key such as `rest_prot` stays
  // where it is.
  const std::vector<Case> cases = {
      {"empty file", "", "server.rest_port", "1", "[server]\nrest_port = 1\n"},
      {"no final line break", "[server]\nrest_port = 7081", "ui.enabled", "false",
       "[server]\nrest_port = 7081\n\n[ui]\nenabled = false\n"},
      {"value replaced in place", "[server]\nrest_port = 7081 # main\nbind_addr = \"x\"\n",
       "server.rest_port", "7090", "[server]\nrest_port = 7090 # main\nbind_addr = \"x\"\n"},
      {"multi-line list replaced", "[cluster]\nseeds = [\n  \"a:1\",\n  \"b:2\",\n]\n# end\n",
       "cluster.seeds", "c:3, d:4", "[cluster]\nseeds = [\"c:3\", \"d:4\"]\n# end\n"},
      {"text after a non-ASCII value", "[server]\ndata_dir = \"/d/\xc3\xa9t\xc3\xa9\"  # x\n",
       "server.data_dir", "/n", "[server]\ndata_dir = \"/n\"  # x\n"},
      {"dotted keys at the root", "server.rest_port = 7081\n[ui]\nenabled = true\n",
       "server.read_only", "true",
       "server.read_only = true\nserver.rest_port = 7081\n[ui]\nenabled = true\n"},
      {"dotted key replaced", "server.rest_port = 7081\n", "server.rest_port", "2",
       "server.rest_port = 2\n"},
      {"inline table", "server = { rest_port = 7081 }\n", "server.read_only", "true",
       "server = { rest_port = 7081, read_only = true }\n"},
      {"empty inline table", "ui = {}\n", "ui.enabled", "false", "ui = { enabled = false }\n"},
      {"quoted header with blanks", "[ \"server\" ] # main\nrest_port = 7081\n", "server.read_only",
       "on", "[ \"server\" ] # main\nread_only = true\nrest_port = 7081\n"},
      {"section known only by its sink tables", "[[mqtt.sink]]\nfilter = \"a/#\"\ntable = \"t\"\n",
       "mqtt.port", "1884",
       "[[mqtt.sink]]\nfilter = \"a/#\"\ntable = \"t\"\n\n[mqtt]\nport = 1884\n"},
      {"CRLF lines", "[server]\r\nrest_port = 7081\r\n", "auth.superuser", "root",
       "[server]\r\nrest_port = 7081\r\n\r\n[auth]\r\nsuperuser = \"root\"\r\n"},
      {"unknown keys are kept", "[server]\nrest_prot = 1\n", "server.rest_port", "2",
       "[server]\nrest_port = 2\nrest_prot = 1\n"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure below, as the rows share the same lines.
    SCOPED_TRACE(c.name);
    auto base = Config::from_toml_str(c.file);
    ASSERT_TRUE(base.has_value()) << base.error().to_string();
    // The written text comes from the changed configuration, not from the value given: `on` ends
    // up as `true`, and `c:3, d:4` as a list of two quoted strings.
    auto changed = base->with_key_set(c.key, c.value);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    auto text = with_key_written(c.file, c.key, *changed);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, c.want);
  }

  // A sink list cannot be spliced into [[mqtt.sink]] tables: refused, never a broken file.
  const std::string sinks = "[[mqtt.sink]]\nfilter = \"a\"\ntable = \"t\"\n";
  // Clearing the list is a valid change in memory; it is only the step of writing it into this
  // layout that is refused.
  auto cleared = Config::from_toml_str(sinks)->with_key_set("mqtt.sink", "");
  ASSERT_TRUE(cleared.has_value()) << cleared.error();
  EXPECT_EQ(with_key_written(sinks, "mqtt.sink", *cleared).error(),
            "cannot place `mqtt.sink` in the file: `mqtt.sink` is written as tables");
}

TEST_F(ConfigLive, WithoutAFileNothingIsWritten) {
  LiveConfig live(Config{});
  ASSERT_TRUE(live.set_key("ui.enabled", "off").has_value());
  EXPECT_FALSE(live.snapshot().ui.enabled);
  // The configuration was given no path, so an entry here would mean that the writer ran anyway.
  EXPECT_TRUE(entries().empty());
}

// Fails set_key at different stages, on the value and on the write, and expects the old
// configuration each time.
TEST_F(ConfigLive, AFailedSetChangesNothing) {
  std::ofstream(path_) << "[server]\nrest_port = 7081\n";
  const std::string before = slurp(path_);
  Config initial = *Config::from_toml_str(before);

  // A refused value.
  LiveConfig live(initial, path_);
  // Refused by with_key_set, before the file text is edited or the writer called.
  EXPECT_EQ(live.set_key("server.quic_port", "70000").error(),
            "invalid value for `server.quic_port`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(live.snapshot(), initial);
  EXPECT_EQ(slurp(path_), before);

  // A failed write-back: the change is neither in force nor on disk, live key or not.
  LiveConfig failing(initial, path_, [](const std::string&, std::string_view) {
    // Stands in for a full disk without needing one. It touches nothing, so the file comparison
    // below also shows that no other path writes.
    return std::expected<void, std::string>(
        std::unexpected(std::string("No space left on device")));
  });
  // One live key and one that waits for a restart; `1` is valid for both, as a boolean and as a
  // text, so the writer is what fails.
  for (const char* key : {"server.read_only", "server.bind_addr"}) {
    EXPECT_EQ(failing.set_key(key, "1").error(),
              "could not write " + path_ + ": No space left on device");
    EXPECT_EQ(failing.snapshot(), initial);
  }
  EXPECT_EQ(slurp(path_), before);

  // The real writer, failing because the directory is gone.
  std::string gone = dir_ + "/gone/kvoril.toml";
  // Construction succeeds, since a missing file counts as empty. The error appears only when the
  // temporary file cannot be created in the absent directory.
  LiveConfig orphan(initial, gone);
  EXPECT_EQ(orphan.set_key("server.read_only", "1").error(),
            "could not write " + gone + ": No such file or directory");
  EXPECT_EQ(orphan.snapshot(), initial);
}

TEST_F(ConfigLive, ConcurrentSetsNeverLoseAnUpdate) {
  // Each thread owns one key and counts it up; a lost update would leave a key behind.
  const std::vector<std::string> keys = {"server.max_connections", "iwm.conn_rate",
                                         "mqtt.max_inflight",      "cluster.hint_max_disk_mb",
                                         "witness.duty_pct",       "observability.slow_query_ms"};
  // Each thread writes 1 to 40 in order, so every key must end at 40. The keys differ, so a change
  // made on an outdated copy would undo another thread's latest step.
  constexpr int kRounds = 40;
  LiveConfig live(Config{}, path_);
  // Counted here and checked after the threads are done, which keeps assertions out of the worker
  // threads.
  std::atomic<int> failures{0};
  {
    // jthread joins in its destructor, so the closing brace of this block waits for all threads
    // before anything is read.
    std::vector<std::jthread> threads;
    for (const auto& key : keys) {
      threads.emplace_back([&, key] {
        for (int i = 1; i <= kRounds; ++i) {
          if (!live.set_key(key, std::to_string(i))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  Config now = live.snapshot();
  for (const auto& key : keys) {
    // Compares as JSON, because one loop has to cover fields of different sections.
    EXPECT_EQ(now.get_key_redacted(key), nlohmann::json(kRounds)) << key;
  }
  auto back = Config::from_toml_str(slurp(path_));  // the file holds every last change
  ASSERT_TRUE(back.has_value());
  // Equality of the whole configuration holds only because the run began with defaults and no
  // file; every difference from the defaults was then written by set_key.
  EXPECT_EQ(*back, now);
}

// Renaming over the link's own name would turn it into a regular file and leave the real one old,
// so the link is resolved first.
TEST_F(ConfigLive, WriterReplacesThroughASymlinkAndKeepsTheLink) {
  std::string real = dir_ + "/real.toml";
  std::ofstream(real) << "old";
  chmod(real.c_str(), 0644);
  fs::create_symlink(real, path_);
  ASSERT_TRUE(write_config_file(path_, "new\n").has_value());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(slurp(real), "new\n");
  // The mode is taken from the file behind the link: 0644 & 0600 = 0600.
  EXPECT_EQ(mode_of(real), 0600u);
}

}  // namespace
}  // namespace kvoril_config
