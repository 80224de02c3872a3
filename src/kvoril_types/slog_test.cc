/*
 * Checks the log's time stamps, its choice between a file and the fallback descriptor, and that
 * lines stay whole under threads. Most fixture tests pass a scratch file's descriptor to
 * ServerLog::open as the fallback, write through the log, then read the files back by path and
 * compare messages once messages_of has checked and cut off the stamps. The last test redirects
 * descriptor 2 itself, because the process-wide functions take no descriptor. It also uses up the
 * single setting of SERVER_LOG, so no test running earlier in the same process may call
 * init_server_log.
 */
#include "kvoril_types/slog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace kvoril_types::slog {
namespace {

namespace fs = std::filesystem;

// Matches exactly 24 characters with a four-digit year, so it suits current times but not the
// extreme years in the conversion table.
const std::regex kStamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

// Opens the file anew, so the write offset of err_fd_ is not moved. A file that cannot be opened
// reads as empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scratch directory and a file standing in for standard error.
class TypesServerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place; dir_ is taken
    // from it afterwards.
    char tmpl[] = "/tmp/kvoril-slog-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    err_fd_ = ::open((dir_ / "stderr").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err_fd_, 0);
  }
  void TearDown() override {
    ::close(err_fd_);
    fs::remove_all(dir_);
  }
  std::string err_text() const { return read_file(dir_ / "stderr"); }

  fs::path dir_;
  int err_fd_ = -1;
};

// Splits log lines into time stamps and messages, checking the stamp form.
std::vector<std::string> messages_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // 25 is the 24-character stamp plus the blank, so an empty message still passes. A message
    // with a line feed inside would be split into an unstamped piece; only single-line messages
    // belong here.
    EXPECT_GE(line.size(), 25u) << line;
    EXPECT_TRUE(std::regex_match(line.substr(0, 24), kStamp)) << line;
    EXPECT_EQ(line[24], ' ') << line;
    out.push_back(line.substr(25));
  }
  return out;
}

TEST(TypesLogTimestamp, CivilDatesFromMilliseconds) {
  struct Case {
    int64_t ms;
    std::string_view text;
  };
  // A day is 86400000 ms, so 11016 days and 951782400000 name the same leap day. Times before 1970
  // must round down: -1 is the last millisecond of the previous day, not a negative time of day.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {86399999, "1970-01-01T23:59:59.999Z"},
      {int64_t{11016} * 86400000, "2000-02-29T00:00:00.000Z"},
      {int64_t{11017} * 86400000, "2000-03-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1772368496789, "2026-03-01T12:34:56.789Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-2203973876996, "1900-02-28T01:02:03.004Z"},
      {std::numeric_limits<int64_t>::min(), "-292275055-05-16T16:47:04.192Z"},
      {std::numeric_limits<int64_t>::max(), "292278994-08-17T07:12:55.807Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_timestamp(c.ms), c.text) << c.ms;

  std::string now = log_timestamp();
  EXPECT_TRUE(std::regex_match(now, kStamp)) << now;
  auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Only the ten date characters are compared, since time passes between the two clock reads.
  EXPECT_EQ(now.substr(0, 10), format_log_timestamp(wall_ms).substr(0, 10));
}

TEST_F(TypesServerLog, MissingDirectoryFallsBackToStandardError) {
  std::string path = (dir_ / "missing" / "server.log").string();
  auto log = ServerLog::open(path, err_fd_);
  EXPECT_FALSE(log->has_file());
  EXPECT_EQ(err_text(), "kvoril: cannot open log file " + path + ": " + std::strerror(ENOENT) +
                            "; logging to stderr instead\n");
  log->write("kvoril: after the failure");
  std::string text = err_text();
  // The notice about the failed open carries no stamp, so it is skipped up to its line feed before
  // messages_of checks the rest.
  EXPECT_EQ(messages_of(text.substr(text.find('\n') + 1)),
            (std::vector<std::string>{"kvoril: after the failure"}));
}

TEST_F(TypesServerLog, EmptyPathMeansStandardErrorSilently) {
  auto log = ServerLog::open("", err_fd_);
  EXPECT_FALSE(log->has_file());
  EXPECT_EQ(err_text(), "");
  log->write("kvoril: x");
  EXPECT_EQ(messages_of(err_text()), (std::vector<std::string>{"kvoril: x"}));
}

TEST_F(TypesServerLog, AppendsToTheFileAndKeepsMessagesUnchanged) {
  fs::path path = dir_ / "server.log";
  { std::ofstream(path) << "earlier line\n"; }
  // Log lines may carry statement text and user names: a new file is 0600 whatever the umask.
  mode_t old_mask = ::umask(0);
  fs::path fresh = dir_ / "fresh.log";
  {
    auto log = ServerLog::open(fresh.string(), err_fd_);
    ASSERT_TRUE(log->has_file());
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // With the umask at 0 the permission bits are exactly those requested at creation.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto log = ServerLog::open(path.string(), err_fd_);
  ASSERT_TRUE(log->has_file());
  log->write("kvoril: one");
  log->write("two\nlines");
  // The log is still open here, so each line must reach the file without waiting for the
  // destructor.
  std::string text = read_file(path);
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u);
  std::string rest = text.substr(13);
  // messages_of does not fit, because the second message spans two lines and its "lines" part has
  // no stamp.
  EXPECT_TRUE(std::regex_search(rest, std::regex(R"(^\S+ kvoril: one\n\S+ two\nlines\n$)")))
      << rest;
  EXPECT_EQ(err_text(), "");
}

TEST_F(TypesServerLog, LinesOfConcurrentWritersNeverInterleave) {
  fs::path path = dir_ / "server.log";
  auto log = ServerLog::open(path.string(), err_fd_);
  ASSERT_TRUE(log->has_file());
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Length and letter both depend on the thread, from 200 times 'a' to 459 times 'h', so a
      // mixed line cannot match the text rebuilt below.
      std::string body(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log->write(std::to_string(t) + ":" + body);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = messages_of(read_file(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& m : lines) {
    // One character is enough for the thread number only while kThreads is at most 10.
    int t = m[0] - '0';
    ASSERT_EQ(m, std::to_string(t) + ":" + std::string(200 + t * 37, static_cast<char>('a' + t)));
  }
}

// The process-wide log: standard error before it is set, the first setting wins.
TEST_F(TypesServerLog, ProcessWideLogIsSetOnceByTheFirstCall) {
  // Keeps the real standard error so that it can be put back before the checks below, one of which
  // may leave the test early.
  int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(err_fd_, 2), 0);

  server_log("kvoril: before init");
  std::string missing = (dir_ / "nodir" / "a.log").string();
  // The failed open still counts as the one setting: SERVER_LOG now holds a sink without a file.
  init_server_log(missing);
  server_log("kvoril: after failed init");
  fs::path second = dir_ / "b.log";
  init_server_log(second.string());
  server_log("kvoril: after second init");

  ::dup2(saved, 2);
  ::close(saved);

  std::string text = err_text();
  std::string cannot = "kvoril: cannot open log file " + missing + ": " + std::strerror(ENOENT) +
                       "; logging to stderr instead\n";
  // The unstamped notice stands between stamped lines, so it is found by its text and cut out
  // before the stamps are checked.
  std::size_t at = text.find(cannot);
  ASSERT_NE(at, std::string::npos) << text;
  text.erase(at, cannot.size());
  EXPECT_EQ(messages_of(text),
            (std::vector<std::string>{"kvoril: before init", "kvoril: after failed init",
                                      "kvoril: after second init"}));
  EXPECT_EQ(read_file(second), "");
}

}  // namespace
}  // namespace kvoril_types::slog
