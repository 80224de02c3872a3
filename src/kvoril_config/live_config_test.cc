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

namespace kvoril_config {
namespace {

namespace fs = std::filesystem;

class ConfigLive : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvoril_live_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/kvoril.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ConfigLive, SetAppliesAndWritesBackTheWholeConfiguration) {
  std::ofstream(path_) << "# hand-written\n[server]\nrest_port = 7081\n";
  chmod(path_.c_str(), 0640);
  auto loaded = Config::from_toml_str(slurp(path_));
  ASSERT_TRUE(loaded.has_value());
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
  EXPECT_EQ(slurp(path_), now.to_toml_string().value());
  EXPECT_EQ(mode_of(path_), 0640u);  // the replaced file's mode is kept
  EXPECT_EQ(entries(), std::vector<std::string>{"kvoril.toml"});  // no temporary left behind
}

TEST_F(ConfigLive, SecretsAreWrittenBackUnmaskedToANewFileOfMode0600) {
  LiveConfig live(Config{}, path_);
  ASSERT_TRUE(live.set_key("auth.superuser_password", "s3cret").has_value());
  EXPECT_EQ(mode_of(path_), 0600u);
  auto back = Config::from_toml_str(slurp(path_));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->auth.superuser_password, "s3cret");
}

TEST_F(ConfigLive, FileSettingsModeWritesTheFileOwnSettingsPlusEachChange) {
  Config from_file;
  from_file.server.rest_port = 7555;
  Config effective = from_file;
  effective.auth.superuser_password = "from-the-command-line";  // never in the file
  effective.server.bind_addr = "0.0.0.0";
  LiveConfig live(effective, from_file, path_);
  ASSERT_TRUE(live.set_key("server.read_only", "true").has_value());
  ASSERT_TRUE(live.set_key("ui.enabled", "false").has_value());

  auto back = Config::from_toml_str(slurp(path_));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->auth.superuser_password, "");
  EXPECT_EQ(back->server.bind_addr, Config{}.server.bind_addr);
  EXPECT_EQ(back->server.rest_port, 7555);
  EXPECT_TRUE(back->server.read_only);
  EXPECT_FALSE(back->ui.enabled);  // both changes kept
  const Config now = live.snapshot();
  EXPECT_EQ(now.auth.superuser_password, "from-the-command-line");
  EXPECT_TRUE(now.server.read_only);
}

TEST_F(ConfigLive, WithoutAFileNothingIsWritten) {
  LiveConfig live(Config{});
  ASSERT_TRUE(live.set_key("ui.enabled", "off").has_value());
  EXPECT_FALSE(live.snapshot().ui.enabled);
  EXPECT_TRUE(entries().empty());
}

TEST_F(ConfigLive, AFailedSetChangesNothing) {
  std::ofstream(path_) << "[server]\nrest_port = 7081\n";
  const std::string before = slurp(path_);
  Config initial = *Config::from_toml_str(before);

  // A refused value.
  LiveConfig live(initial, path_);
  EXPECT_EQ(live.set_key("server.quic_port", "70000").error(),
            "invalid value for `server.quic_port`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(live.snapshot(), initial);
  EXPECT_EQ(slurp(path_), before);

  // A failed write-back: the change is neither in force nor on disk, live key or not.
  LiveConfig failing(initial, path_, [](const std::string&, std::string_view) {
    return std::expected<void, std::string>(
        std::unexpected(std::string("No space left on device")));
  });
  for (const char* key : {"server.read_only", "server.bind_addr"}) {
    EXPECT_EQ(failing.set_key(key, "1").error(),
              "could not write " + path_ + ": No space left on device");
    EXPECT_EQ(failing.snapshot(), initial);
  }
  EXPECT_EQ(slurp(path_), before);

  // The real writer, failing because the directory is gone.
  std::string gone = dir_ + "/gone/kvoril.toml";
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
  constexpr int kRounds = 40;
  LiveConfig live(Config{}, path_);
  std::atomic<int> failures{0};
  {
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
    EXPECT_EQ(now.get_key_redacted(key), nlohmann::json(kRounds)) << key;
  }
  EXPECT_EQ(slurp(path_), now.to_toml_string().value());  // the file holds the last change
}

TEST_F(ConfigLive, WriterReplacesThroughASymlinkAndKeepsTheLink) {
  std::string real = dir_ + "/real.toml";
  std::ofstream(real) << "old";
  chmod(real.c_str(), 0644);
  fs::create_symlink(real, path_);
  ASSERT_TRUE(write_config_file(path_, "new\n").has_value());
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(slurp(real), "new\n");
  EXPECT_EQ(mode_of(real), 0644u);
}

}  // namespace
}  // namespace kvoril_config
