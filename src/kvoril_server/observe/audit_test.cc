/*
 * Exercises the log code on three levels. The AuditLog tests build AuditSettings from a
 * configuration, send it events and read the files back; the LineWriter tests drive the buffering
 * thread directly, through a file, a pipe or a recorder that can hold a write; the last two run
 * statements through a server context. Lines pass through a buffer, so a test has to flush, drop
 * the settings or writer, or wait before it reads. The helpers check and strip time stamps so that
 * the rest of a line can be compared exactly.
 */
#include "kvoril_server/observe/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "kvoril_config/config.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::audit {
namespace {

using kvoril_config::ObservabilityConfig;
namespace fs = std::filesystem;

// A file that cannot be opened gives no lines, the same as an empty one, so an empty result does
// not show that the file exists.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A line with its leading time stamp checked and cut off.
std::string unstamped(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return "no time stamp: " + line;
  return m.suffix();
}

// A JSON line with its "ts" member checked and cut out; members must already be sorted.
std::string without_ts(const std::string& line) {
  // The comma belongs to the match, so cutting ts out from between sql and user leaves them with
  // one comma. This needs a member before ts, and the records have one, such as event.
  static const std::regex ts(R"(,"ts":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
  std::smatch m;
  if (!std::regex_search(line, m, ts)) return "no ts member: " + line;
  return std::string(m.prefix()) + std::string(m.suffix());
}

class AuditLog : public ::testing::Test {
 protected:
  fs::path dir = binary::testing::temp_dir("audit");
  fs::path file = dir / "all.log";
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<AuditSettings> settings(bool json, std::uint64_t slow_ms = 100) {
    ObservabilityConfig c;
    c.log_file = file.string();
    // The capital J checks that the format name is compared without regard to case; text is simply
    // a name other than json.
    c.log_format = json ? "Json" : "text";
    c.slow_query_ms = slow_ms;
    // Off so that the expected lines can show the literal SQL, and so that masking seen in a slow
    // record is that record's own.
    c.query_log_masked = false;
    return AuditSettings::from(c);
  }
};

TEST_F(AuditLog, TextAndJsonRecordLayouts) {
  // One event with the lines it must leave in each format. A single call can leave several: the
  // second case gives a query, a slow and an error record, in the order record() writes them to
  // the shared file.
  struct Case {
    std::function<void(const AuditSettings&)> write;
    std::vector<std::string> text;
    std::vector<std::string> json;
  };
  const std::vector<Case> cases = {
      {[](const AuditSettings& a) {
         a.record("SELECT 'x'", 3, std::nullopt, "ann", "db1", "rest");
       },
       {"[query] 3ms user=ann db=db1 via=rest SELECT 'x'"},
       {R"({"db":"db1","elapsed_ms":3,"error":null,"event":"query","slow":false,"sql":"SELECT 'x'","user":"ann","via":"rest"})"}},
      // Exactly at the threshold is slow; the slow record is masked even when the query log is not.
      {[](const AuditSettings& a) { a.record("SELECT 42", 100, "boom", "ann", "db1", "driver"); },
       {"[query] 100ms user=ann db=db1 via=driver SELECT 42",
        "[slow-query] 100ms user=ann db=db1 via=driver SELECT ?",
        "[error] user=ann db=db1 via=driver boom"},
       {R"({"db":"db1","elapsed_ms":100,"error":"boom","event":"query","slow":true,"sql":"SELECT 42","user":"ann","via":"driver"})",
        R"({"db":"db1","elapsed_ms":100,"event":"slow_query","sql":"SELECT ?","user":"ann","via":"driver"})",
        R"({"db":"db1","event":"error","message":"boom","user":"ann","via":"driver"})"}},
      {[](const AuditSettings& a) { a.log_login("ann", std::nullopt, true); },
       {"[login] user=ann role="},
       {R"({"event":"login","role":null,"user":"ann"})"}},
      {[](const AuditSettings& a) { a.log_login("ann", "admin", true); },
       {"[login] user=ann role=admin"},
       {R"({"event":"login","role":"admin","user":"ann"})"}},
      {[](const AuditSettings& a) { a.log_login("ann", "ignored", false); },
       {"[login-failed] user=ann"},
       {R"({"event":"login_failed","role":"ignored","user":"ann"})"}},
      {[](const AuditSettings& a) { a.log_auth_ddl("root", "CREATE USER bob", false); },
       {"[auth-ddl] actor=root ok=false CREATE USER bob"},
       {R"({"actor":"root","event":"auth_ddl","ok":false,"stmt":"CREATE USER bob"})"}},
      // A line feed stays inside its one line: escaped in text, by the JSON writer in JSON.
      {[](const AuditSettings& a) { a.record("SELECT\n1", 0, std::nullopt, "a", "d", "v"); },
       {"[query] 0ms user=a db=d via=v SELECT\\n1"},
       {R"({"db":"d","elapsed_ms":0,"error":null,"event":"query","slow":false,"sql":"SELECT\n1","user":"a","via":"v"})"}},
  };
  for (bool json : {false, true}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      // Logs are opened for appending, so lines of the previous round would otherwise be counted
      // in this one.
      fs::remove(file);
      // The settings are a temporary and die at the end of this statement. That drops the last
      // hold on the sink, whose destructor writes out its lines, so the file is complete without a
      // flush().
      cases[i].write(*settings(json));
      auto got = lines_of(file);
      const auto& want = json ? cases[i].json : cases[i].text;
      ASSERT_EQ(got.size(), want.size()) << "case " << i << (json ? " json" : " text");
      for (std::size_t j = 0; j < got.size(); ++j)
        EXPECT_EQ(json ? without_ts(got[j]) : unstamped(got[j]), want[j])
            << "case " << i << (json ? " json" : " text");
    }
  }
}

TEST_F(AuditLog, LogsOffWriteNothing) {
  ObservabilityConfig c;
  c.log_file = file.string();
  c.query_log_enabled = false;
  c.login_log_enabled = false;
  c.error_log_level = "OFF";
  c.slow_query_ms = 0;
  auto a = AuditSettings::from(c);
  EXPECT_FALSE(a->error_log_enabled());
  // Carries an error text and a long time, so each of the three parts of record() would write if
  // its switch failed.
  a->record("SELECT 1", 1'000'000, "failed", "u", "d", "v");
  a->log_login("u", "u", true);
  a->log_auth_ddl("u", "DROP USER x", true);
  a->flush();
  EXPECT_TRUE(lines_of(file).empty());

  // With the query log off a slow statement still gets its (masked) slow record.
  c.slow_query_ms = 50;
  c.query_log_masked = false;
  AuditSettings::from(c)->record("SELECT 'secret'", 60, std::nullopt, "u", "d", "v");
  auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(unstamped(lines[0]), "[slow-query] 60ms user=u db=d via=v SELECT ?");
}

// Statements of the server's own threads (the node statistics insert every second) are not
// client queries: the query log takes them only at the debug level, a client's always.
TEST_F(AuditLog, InternalStatementsReachTheQueryLogOnlyAtDebugLevel) {
  // The empty level counts as neither off nor debug, so it behaves like warn here, and DEBUG shows
  // that case is ignored.
  const struct {
    std::string level;
    bool internal_logged;
  } cases[] = {{"warn", false}, {"", false}, {"debug", true}, {"DEBUG", true}};
  for (const auto& c : cases) {
    fs::remove(file);
    ObservabilityConfig o;
    o.log_file = file.string();
    o.query_log_masked = false;
    o.error_log_level = c.level;
    auto a = AuditSettings::from(o);
    a->record("INSERT INTO node_stats (node) VALUES ('n')", 1, std::nullopt, "admin", "default",
              "internal");
    a->record("SELECT 1", 1, std::nullopt, "admin", "default", "rest");
    a->flush();
    std::vector<std::string> want;
    if (c.internal_logged) {
      want.push_back(
          "[query] 1ms user=admin db=default via=internal INSERT INTO node_stats (node) VALUES "
          "('n')");
    }
    want.push_back("[query] 1ms user=admin db=default via=rest SELECT 1");
    std::vector<std::string> got;
    for (const auto& line : lines_of(file)) got.push_back(unstamped(line));
    EXPECT_EQ(got, want) << "level " << c.level;
  }
}

// Lines of several writers at once reach the file whole, each writer's in its own order, and all
// of them by the time the writers have returned.
TEST(AuditLineWriter, ConcurrentLinesArriveWholeAndInOrder) {
  const fs::path dir = binary::testing::temp_dir("line_writer");
  const fs::path file = dir / "lines.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 8 times 3000 gives 24000 lines. Line i carries i % 97 letters, so a torn or merged line fails
  // either the pattern or the length test.
  constexpr int kThreads = 8, kLines = 3000;
  {
    // The inner scope ends the writer before the descriptor is closed: its destructor joins the
    // thread after the last batch.
    LineWriter writer(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          writer.write("w" + std::to_string(t) + " " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(i % 97), 'x') + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::close(fd);
  std::vector<int> next(kThreads, 0);
  std::size_t count = 0;
  static const std::regex shape(R"(^w(\d+) (\d+) (x*)$)");
  for (const std::string& line : lines_of(file)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    // Threads interleave freely, but the numbers of one thread have to come as 0, 1, 2 and so on:
    // a lost, repeated or swapped line breaks the sequence here.
    ASSERT_EQ(i, next[t]) << line;
    ASSERT_EQ(m[3].length(), static_cast<std::size_t>(i % 97)) << line;
    ++next[t];
    ++count;
  }
  EXPECT_EQ(count, std::size_t{kThreads} * kLines);
  fs::remove_all(dir);
}

// Behind a descriptor nobody drains, writers stop once the lines left behind pass the cap, and
// every line arrives once the reader drains it.
TEST(AuditLineWriter, AStalledDescriptorHoldsWritersAtTheCap) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::size_t pipe_bytes = static_cast<std::size_t>(::fcntl(p[1], F_GETPIPE_SZ));
  const std::string line = std::string(999, 'y') + "\n";
  constexpr int kThreads = 4;
  // One thread's share is about what the cap and the pipe hold together. With a 65536-byte pipe
  // that is (1048576 + 65536) / 1000 = 1114 lines, so the four threads bring 4456 and cannot all
  // get through unread.
  const int per_thread = static_cast<int>((LineWriter::kMaxPending + pipe_bytes) / line.size());
  std::atomic<std::size_t> returned{0};
  LineWriter writer(p[1]);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        writer.write(line);
        ++returned;
      }
    });
  }
  // Gives the callers time to run into the cap. Both bounds below hold at any moment before
  // reading starts, so a slow machine cannot fail them.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t held = returned.load() * line.size();
  // Accepted lines are either in the pipe or on their way, and a line can pass the cap. With a
  // 65536-byte pipe the bound lets 1118 of the 4456 calls return.
  EXPECT_LE(held, LineWriter::kMaxPending + pipe_bytes + kThreads * line.size());
  EXPECT_LT(returned.load(), std::size_t{kThreads} * per_thread);
  std::size_t got = 0;
  std::string tail;
  std::vector<char> buf(1 << 16);
  const std::size_t want = std::size_t{kThreads} * per_thread * line.size();
  // Reading has to come before join(): the callers are blocked until the pipe drains.
  while (got < want) {
    const ssize_t n = ::read(p[0], buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
    tail.append(buf.data(), static_cast<std::size_t>(n));
    // Every whole line is the line written.
    std::size_t end;
    // A read may end in the middle of a line; that piece stays in tail until the next read
    // completes it.
    while ((end = tail.find('\n')) != std::string::npos) {
      ASSERT_EQ(end + 1, line.size());
      tail.erase(0, end + 1);
    }
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, want);
  EXPECT_TRUE(tail.empty());
  ::close(p[0]);
  ::close(p[1]);
}

// Batches as the injected writer saw them; the first call can be held until the test lets it go.
struct Recorded {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> batches;
  bool is_released = true;

  // The function keeps a pointer to this object, so a Recorded has to outlive its writer. The
  // tests declare it before the writer, which is then destroyed first.
  LineWriter::Out out() {
    return [this](std::string_view batch) {
      std::unique_lock lock(mu);
      // Bounded, and only the first call: a writer that writes on its caller's thread would
      // otherwise wait here forever.
      changed.wait_for(lock, std::chrono::seconds(2), [&] { return is_released; });
      // Set on a timeout as well as on a release, so later batches pass straight through.
      is_released = true;
      // Copied, because the view points into the writer's buffer, which is emptied for the next
      // batch.
      batches.emplace_back(batch);
      changed.notify_all();
    };
  }
  void release() {
    std::lock_guard lock(mu);
    is_released = true;
    changed.notify_all();
  }
};

// Lines handed over one after another, from one caller or from several, reach the descriptor in
// fewer writes than lines, whole, each caller's in its order, and all of them by flush().
TEST(AuditLineWriter, LinesOfManyStatementsShareWrites) {
  const struct {
    int threads;
    int lines;
  } cases[] = {{1, 400}, {8, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " callers");
    Recorded rec;
    rec.is_released = false;  // the first write holds until every line is handed over
    LineWriter writer(rec.out());
    // While the first write is held the other lines pile up. At most 800 lines of at most 38 bytes
    // are 30400 bytes, far under kMaxPending, so no caller is stopped by the cap before release().
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.lines; ++i) {
          writer.write("w" + std::to_string(t) + " " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(i % 31), 'x') + "\n");
        }
      });
    }
    for (auto& th : threads) th.join();
    // Comes before flush(), which would otherwise sit out the hold's two seconds.
    rec.release();
    writer.flush();
    std::lock_guard lock(rec.mu);
    const std::size_t total = std::size_t(c.threads) * c.lines;
    EXPECT_LT(rec.batches.size(), total) << "one write per line";
    std::vector<int> next(c.threads, 0);
    std::size_t count = 0;
    static const std::regex shape(R"(^w(\d+) (\d+) (x*)$)");
    for (const std::string& batch : rec.batches) {
      ASSERT_TRUE(batch.ends_with('\n')) << "a batch of whole lines";
      std::istringstream in(batch);
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[1]), i = std::stoi(m[2]);
        ASSERT_EQ(i, next[t]) << line;
        ASSERT_EQ(m[3].length(), static_cast<std::size_t>(i % 31)) << line;
        ++next[t];
        ++count;
      }
    }
    EXPECT_EQ(count, total);
  }
}

// A line reaches the descriptor by itself, with no flush and no later line behind it; lines
// handed over just before the writer closes are all written.
TEST(AuditLineWriter, ALineArrivesUnaskedAndNoneIsLostAtClose) {
  Recorded rec;
  auto writer = std::make_unique<LineWriter>(rec.out());
  writer->write("alone\n");
  {
    std::unique_lock lock(rec.mu);
    // The thread gathers for about a millisecond once a line is there; five seconds leave ample
    // room for a busy machine.
    EXPECT_TRUE(
        rec.changed.wait_for(lock, std::chrono::seconds(5), [&] { return !rec.batches.empty(); }));
  }
  for (int i = 0; i < 50; ++i) writer->write("closing " + std::to_string(i) + "\n");
  writer.reset();
  std::string all;
  // No lock is needed now: reset() joined the writer's thread.
  for (const auto& b : rec.batches) all += b;
  std::string want = "alone\n";
  for (int i = 0; i < 50; ++i) want += "closing " + std::to_string(i) + "\n";
  EXPECT_EQ(all, want);
}

// A writer that is never destroyed, as standard error's is, gives its lines to the file when the
// process exits in order.
TEST(AuditLineWriterDeathTest, AnOrderlyExitWritesWhatLiveWritersHold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: the path must not be a fresh one.
  const fs::path file = fs::path(KVORIL_TEST_BINARY_DIR) / "line_writer_exit.log";
  // A file left by an earlier run would add its lines, since the child opens for appending. The
  // child also passes here, but before it has written anything.
  fs::remove(file);
  EXPECT_EXIT(
      {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        auto* leaked = new LineWriter(fd);
        for (int i = 0; i < 100; ++i) leaked->write("at exit " + std::to_string(i) + "\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // std::exit runs the atexit handler that flushes live writers. Nothing else in the child waits
  // for the lines: no flush(), no destructor.
  const auto lines = lines_of(file);
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(lines[i], "at exit " + std::to_string(i));
  fs::remove(file);
}

TEST(AuditEscape, ControlCharacters) {
  // The first case passes unchanged: a backslash is not escaped, so an escaped log cannot be
  // turned back with certainty. The NUL case gives its length, 5, because the string would
  // otherwise end at the zero byte. C2 A0 is U+00A0, the first character past the escaped range.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \\ \"quoted\"", "plain \\ \"quoted\""},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[31m", "\\u{1b}[31m"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x85 and \xc2\x9f", "c1 \\u{85} and \\u{9f}"},
      {"not c1: \xc2\xa0 \xc3\xa9", "not c1: \xc2\xa0 \xc3\xa9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control(in), out) << in;
}

TEST_F(AuditLog, SinksAreSharedPerPathAndFallBack) {
  ObservabilityConfig c;
  EXPECT_EQ(AuditSettings::from(c)->query_sink(), nullptr);  // standard error

  c.log_file = file.string();
  c.query_log_file = (dir / "q.log").string();
  c.login_log_file = (dir / "q.log").string();
  auto a = AuditSettings::from(c);
  ASSERT_NE(a->query_sink(), nullptr);
  // Two logs naming one path get the same sink object; the slow and error logs name none and meet
  // in log_file's.
  EXPECT_EQ(a->query_sink(), a->login_sink());
  EXPECT_EQ(a->slow_sink(), a->error_sink());
  EXPECT_NE(a->slow_sink(), a->query_sink());
  EXPECT_FALSE(a->is_json());

  a->record("SELECT 1", 0, std::nullopt, "u", "d", "v");
  a->log_login("u", "u", true);
  a->flush();
  EXPECT_EQ(lines_of(dir / "q.log").size(), 2u);
  // Log files hold SQL and user names: only the owner may read them.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "q.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AuditLog, UnusableFileIsReportedOnceAndLogsGoToStandardError) {
  fs::create_directories(dir / "a-dir");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // With a reader the FIFO opens, and is then refused for what it is.
  int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  // Opening a FIFO for writing without blocking fails when nobody reads it, and the refusal by
  // file type would not be reached.
  ASSERT_GE(reader, 0);
  // The target does not exist yet, so an open that followed the link would create it; the last
  // check of the test looks for that.
  fs::create_symlink(file, dir / "link");
  struct Case {
    fs::path path;
    std::string reason;
  };
  for (const Case& c :
       {Case{dir / "missing" / "x.log", "No such file or directory"},
        Case{dir / "a-dir", "Is a directory"}, Case{dir / "fifo", "not a regular file"},
        Case{"/dev/null", "not a regular file"}, Case{dir / "link", ""}}) {
    ObservabilityConfig config;
    config.query_log_file = c.path.string();
    config.error_log_file = c.path.string();
    // The slow and login logs have no path of their own and fall back on this one, so all four
    // logs ask for the same unusable path and one message has to do for them.
    config.log_file = c.path.string();
    ::testing::internal::CaptureStderr();
    auto a = AuditSettings::from(config);
    // The message is already in the capture because resolve_sink() flushes it before it returns.
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string message = "kvoril: cannot open log file " + c.path.string() + ": ";
    EXPECT_EQ(err.find(message), 0u) << err;
    EXPECT_EQ(err.find(message, 1), std::string::npos) << "reported once: " << err;
    EXPECT_NE(err.find("; logging to stderr instead\n"), std::string::npos) << err;
    if (!c.reason.empty()) EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(a->query_sink(), nullptr);
    EXPECT_EQ(a->login_sink(), nullptr);
  }
  ::close(reader);
  EXPECT_FALSE(fs::exists(file)) << "a symbolic link is never followed";
}

// Statements that carry a password reach no log, whatever the masking setting says, parsed or
// not: a password without quotes or in double quotes fails to parse and is masked as text.
TEST_F(AuditLog, SecretsNeverReachALog) {
  // A shared stem lets one search cover all the variants, and the ending tells which statement it
  // came from.
  const std::string secret = "hunterpass";
  const std::vector<std::string> statements = {
      "CREATE USER bob PASSWORD '" + secret + "-created'",
      "ALTER USER bob PASSWORD '" + secret + "-single'",
      "ALTER USER nobody PASSWORD '" + secret + "-nobody'",
      "ALTER USER bob PASSWORD " + secret + "-unquoted",
      "ALTER USER bob PASSWORD \"" + secret + "-double\"",
      "alter user bob password " + secret + "-lower; SELECT 1",
      "CREATE USER carol VERIFIER " + secret + "-verifier",
      "SET CONFIG auth.superuser_password = " + secret + "-config extra",
      "SET CONFIG \"inference.api_key\" = '" + secret + "-quoted-key",
      "SELECT 'visible'",
  };
  for (const bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "unmasked");
    const fs::path d = dir / (masked ? "masked" : "unmasked");
    fs::create_directories(d);
    auto db = kvoril_engine::exec::Database::open_with_options(d / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    auto& o = options.config.observability;
    o.query_log_masked = masked;
    o.slow_query_ms = 0;
    o.log_file = (d / "server.log").string();
    o.query_log_file = (d / "query.log").string();
    o.error_log_file = (d / "error.log").string();
    o.login_log_file = (d / "login.log").string();
    auto auth = authn::AuthState::disabled(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    // With the umask cleared, the 0600 checked below can come from the mode given to open() alone.
    const mode_t old_mask = ::umask(0);
    shared::Context ctx(shared::Backend::local(std::move(*db)), std::move(*auth),
                        std::move(options));
    ::umask(old_mask);
    // The results are ignored: some of these statements are meant to fail, since their error text
    // must not carry the secret either.
    for (const std::string& sql : statements) {
      std::string database = "default";
      (void)shared::execute_session_via(ctx, "admin", database, sql, shared::kConsistencyUnset,
                                        "driver");
    }
    ctx.audit()->flush();
    std::string everything;
    for (const char* name : {"server.log", "query.log", "error.log", "login.log"}) {
      struct stat st {};
      if (::stat((d / name).c_str(), &st) == 0) EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // Looks at whatever files the run left in this directory, not just the four names, so an
    // unexpected log would be searched too. Subdirectories are not entered.
    for (const auto& entry : fs::directory_iterator(d)) {
      if (!entry.is_regular_file()) continue;
      for (const auto& line : lines_of(entry.path())) everything += line + "\n";
    }
    EXPECT_EQ(everything.find(secret), std::string::npos) << everything;
    // The statements were logged, only without their secret.
    for (const char* shown :
         {"[query]", "[error]", "ALTER USER bob PASSWORD <redacted>",
          "alter user bob password <redacted>", "CREATE USER carol VERIFIER <redacted>",
          "SET CONFIG auth.superuser_password = <redacted>",
          "SET CONFIG \"inference.api_key\" = <redacted>",
          "[auth-ddl] actor=admin ok=true CREATE USER bob"}) {
      EXPECT_NE(everything.find(shown), std::string::npos) << shown << "\n" << everything;
    }
    // Shows that the setting took effect: the ordinary literal is hidden in one round and visible
    // in the other.
    EXPECT_NE(everything.find(masked ? "SELECT ?" : "SELECT 'visible'"), std::string::npos)
        << everything;
  }
}

TEST_F(AuditLog, ReloadFollowsChangedSettings) {
  auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
  ASSERT_TRUE(db) << db.error().to_string();
  shared::ContextOptions options;
  options.config.auth.superuser = "admin";
  options.config.observability.query_log_file = (dir / "before.log").string();
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  ASSERT_TRUE(auth);
  shared::Context ctx(shared::Backend::local(std::move(*db)), std::move(*auth),
                      std::move(options));
  std::string database = "default";
  (void)shared::execute_session_via(ctx, "admin", database, "SELECT 1", shared::kConsistencyUnset,
                                    "driver");
  {
    // The guard's scope ends before reload_audit() is called, so the write lock is no longer held
    // then.
    auto guard = ctx.config_lock().try_write();
    ASSERT_TRUE(guard);
    (*guard)->observability.query_log_file = (dir / "after.log").string();
    (*guard)->observability.log_format = "json";
    (*guard)->observability.slow_query_ms = 0;
  }
  ctx.reload_audit();
  EXPECT_EQ(ctx.audit()->slow_query_ms(), 0u);
  (void)shared::execute_session_via(ctx, "admin", database, "SELECT 2", shared::kConsistencyUnset,
                                    "driver");
  // Reaches the sinks of the new settings. The first statement's line was handed to the old sink,
  // whose own writer takes care of it.
  ctx.audit()->flush();
  auto before = lines_of(dir / "before.log");
  auto after = lines_of(dir / "after.log");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(before[0].find("[query] "), std::string::npos) << before[0];
  EXPECT_NE(after[0].find(R"("event":"query")"), std::string::npos) << after[0];
  // The masking setting was not touched, and the expected text shows that it is on unless told
  // otherwise: the 2 becomes a question mark.
  EXPECT_NE(after[0].find(R"("sql":"SELECT ?")"), std::string::npos) << after[0];
}

}  // namespace
}  // namespace kvoril_server::audit
