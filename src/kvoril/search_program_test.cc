// Search indexes in the real program: SQL over POST /query end to end, an orderly stop and a
// kill -9 with rows the index never committed, a search while the start-up catch-up runs, and
// kills during catch-up pages and during CREATE's build.
//
// KVORIL_FTS_CRASH_CYCLES sets the number of kills of each phase of the crash loop (default 3).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/test_sizes.h"
#include "base/test_temp_dir.h"
#include "kvoril/child_process.h"
#include "kvoril_driver/client.h"

namespace kvoril {
namespace {

namespace fs = std::filesystem;
namespace msg = kvoril_proto::message;
using testing::Child;
using namespace std::chrono_literals;

constexpr const char* kListening = "kvoril binary endpoint listening on ";
constexpr const char* kCaughtUp = "kvoril: search catch-up complete: s";

struct Server {
  std::unique_ptr<Child> child;
  std::string addr;
  std::string rest;  // host:port of the REST endpoint
};

std::string after_lead(const std::string& err, const std::string& lead, char end) {
  const auto at = err.find(lead);
  if (at == std::string::npos) return "";
  const auto from = at + lead.size();
  return err.substr(from, err.find(end, from) - from);
}

// The program (or the hooks program, with its environment) on `data`, once it listens.
Server start(const fs::path& data, const std::string& binary = KVORIL_BINARY,
             const std::map<std::string, std::string>& env = {}) {
  Server s{std::make_unique<Child>(
               binary,
               std::vector<std::string>{"--data-dir", data.string(), "--quic-port", "0",
                                        "--rest-port", "0", "--prometheus-port", "0"},
               env),
           "", ""};
  if (s.child->wait_for_stderr_line(kListening)) {
    s.addr = after_lead(s.child->err(), kListening, '\n');
    s.rest = after_lead(s.child->err(), "kvoril REST endpoint listening on http://", '/');
  }
  return s;
}

kvoril_driver::Client connect(const Server& s) {
  auto c = kvoril_driver::Client::connect_inner({s.addr}, "admin", "", std::nullopt, std::nullopt);
  if (!c) throw std::runtime_error("connect: " + c.error().to_string());
  return std::move(*c);
}

// The statement's rows' first column, or its error text as the one element of `error`.
std::set<std::int64_t> ids(kvoril_driver::Client& c, const std::string& sql,
                           std::string* error = nullptr) {
  std::set<std::int64_t> out;
  auto r = c.execute_with(sql, c.consistency);
  if (!r) {
    if (error) *error = r.error().to_string();
    return out;
  }
  if (const auto* e = std::get_if<msg::Error>(&r->body)) {
    if (error) *error = e->message;
    return out;
  }
  const auto* rows = std::get_if<msg::Rows>(&r->body);
  if (rows == nullptr) throw std::runtime_error(sql + ": no rows answered");
  for (const auto& row : rows->rows) out.insert(std::stoll(row.at(0).to_string()));
  return out;
}

void run(kvoril_driver::Client& c, const std::string& sql) {
  auto r = c.execute_with(sql, c.consistency);
  if (!r) throw std::runtime_error(sql + ": " + r.error().to_string());
  if (const auto* e = std::get_if<msg::Error>(&r->body)) {
    throw std::runtime_error(sql + ": " + e->message);
  }
}

// Reads the server's log until it pauses: a statement's log line (the slow-statement log names
// the statement) must find room in the pipe, or the server blocks on it while we wait.
void drain(Server& s) {
  for (int i = 0; i < 10000; ++i) {
    const std::size_t before = s.child->err().size();
    s.child->wait_for_stderr("\x01", 2ms);
    if (s.child->err().size() == before) return;
  }
}

// Rows [from, to) of docs, each body holding the word fox, in statements of 200 rows.
void insert_rows(Server& s, kvoril_driver::Client& c, int from, int to) {
  for (int at = from; at < to; at += 200) {
    drain(s);
    std::string sql = "INSERT INTO docs (id, body) VALUES ";
    for (int i = at; i < std::min(to, at + 200); ++i) {
      sql += (i == at ? "(" : ", (") + std::to_string(i) + ", 'the fox number " +
             std::to_string(i) + "')";
    }
    run(c, sql);
  }
}

std::string curl_query(const Server& s, const std::string& sql) {
  std::string out;
  const std::string cmd = "curl -sS -XPOST http://" + s.rest + "/query --data-binary @- 2>&1";
  const fs::path body =
      fs::temp_directory_path() / ("kvoril_fts_body_" + std::to_string(::getpid()));
  std::ofstream(body) << sql;
  FILE* p = ::popen((cmd + " < " + body.string()).c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(body);
  return out;
}

int crash_cycles() { return base::testing::test_size("KVORIL_FTS_CRASH_CYCLES", 3, 15); }

TEST(SearchProgramTest, PostQueryCreatesSearchesAndDrops) {
  const fs::path data = base::testing::fresh_dir("kvoril_fts_rest") / "data";
  Server s = start(data);
  ASSERT_FALSE(s.rest.empty()) << s.child->err();
  EXPECT_NE(curl_query(s, "CREATE TABLE docs (PRIMARY KEY (id))").find("\"ok\""),
            std::string::npos);
  curl_query(s,
             "INSERT INTO docs (id, title, body) VALUES (1, 'fox', 'the quick brown fox jumps "
             "over the fox'), (2, 'dog', 'a lazy dog sleeps'), (3, 'news', 'a fox was seen "
             "near the river bank today')");
  curl_query(s, "CREATE SEARCH INDEX s ON docs (title, body)");
  ASSERT_TRUE(fs::exists(data / "fts" / "s"));
  const std::string got = curl_query(
      s, "SELECT id, score() FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 5");
  const auto json = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(json.is_object() && json.contains("rows")) << got;
  const auto& rows = json["rows"];
  ASSERT_EQ(rows.size(), 2u) << got;
  EXPECT_EQ(rows[0][0], 1) << got;
  EXPECT_EQ(rows[1][0], 3) << got;
  EXPECT_GT(rows[0][1].get<double>(), rows[1][1].get<double>()) << got;
  EXPECT_GT(rows[1][1].get<double>(), 0.0) << got;
  const std::string dropped = curl_query(s, "DROP SEARCH INDEX s");
  EXPECT_EQ(dropped.find("error"), std::string::npos) << dropped;
  EXPECT_FALSE(fs::exists(data / "fts" / "s"));
  EXPECT_NE(curl_query(s, "SELECT id FROM docs WHERE MATCH(body, 'fox')")
                .find("unsupported: table 'docs' has no search index"),
            std::string::npos);
}

// One line's value of the exposition on the REST endpoint; empty when it is not shown.
std::string metric_value(const Server& s, const std::string& metric) {
  std::string out;
  FILE* p = ::popen(("curl -sS http://" + s.rest + "/metrics 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return after_lead("\n" + out, "\n" + metric + " ", '\n');
}

// An orderly stop commits the search writers: before the restart's catch-up runs, the index
// already holds every row committed, and after it every row is found.
TEST(SearchProgramTest, SigtermThenRestartKeepsTheIndex) {
  const fs::path dir = base::testing::fresh_dir("kvoril_fts_term");
  const fs::path data = dir / "data";
  {
    Server s = start(data);
    ASSERT_FALSE(s.addr.empty()) << s.child->err();
    auto c = connect(s);
    run(c, "CREATE TABLE docs (PRIMARY KEY (id))");
    run(c, "CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')");
    insert_rows(s, c, 0, 300);
    s.child->signal(SIGTERM);
    EXPECT_EQ(s.child->wait(), 0) << s.child->err();
  }
  const fs::path gate = dir / "gate";
  Server s = start(data, KVORIL_HOOKS_BINARY, {{"KVORIL_TEST_CATCHUP_GATE", gate.string()}});
  ASSERT_FALSE(s.addr.empty()) << s.child->err();
  EXPECT_EQ(metric_value(s, "kvoril_search_docs_total"), "300");
  std::ofstream(gate) << "go";
  auto c = connect(s);
  ASSERT_TRUE(s.child->wait_for_stderr_line(kCaughtUp)) << s.child->err();
  EXPECT_EQ(ids(c, "SELECT id FROM docs WHERE MATCH(body, 'fox')").size(), 300u);
}

// 5,000 rows the index never committed, a kill -9, and a restart held before its first catch-up
// page: a search is refused until the catch-up ends, and then finds every row.
TEST(SearchProgramTest, KillNineThenCatchUpFindsEveryRow) {
  const fs::path dir = base::testing::fresh_dir("kvoril_fts_kill");
  const fs::path data = dir / "data";
  {
    Server s = start(data);
    ASSERT_FALSE(s.addr.empty()) << s.child->err();
    auto c = connect(s);
    run(c, "CREATE TABLE docs (PRIMARY KEY (id))");
    run(c, "CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')");
    insert_rows(s, c, 0, 5000);
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
  }
  const fs::path gate = dir / "gate";
  Server s = start(data, KVORIL_HOOKS_BINARY, {{"KVORIL_TEST_CATCHUP_GATE", gate.string()}});
  ASSERT_FALSE(s.addr.empty()) << s.child->err();
  // Nothing of the 5,000 rows was committed before the kill.
  EXPECT_EQ(metric_value(s, "kvoril_search_docs_total"), "0");
  auto c = connect(s);
  std::string error;
  EXPECT_TRUE(ids(c, "SELECT id FROM docs WHERE MATCH(body, 'fox')", &error).empty());
  // The driver names an error the server answered as such.
  EXPECT_EQ(error,
            "server error: unsupported: search index 's' is rebuilding after restart — retry "
            "shortly");
  std::ofstream(gate) << "go";
  ASSERT_TRUE(s.child->wait_for_stderr_line(kCaughtUp)) << s.child->err();
  EXPECT_EQ(ids(c, "SELECT id FROM docs WHERE MATCH(body, 'fox')").size(), 5000u);
}

// Kills at random moments of CREATE's build over 20,000 rows, then of the catch-up of 10,000
// uncommitted rows after each restart (both take a few hundred milliseconds here, longer than
// the kill windows): the final start finds every row of the table.
TEST(SearchProgramTest, KillsDuringBuildAndCatchUpLoseNoRow) {
  const fs::path data = base::testing::fresh_dir("kvoril_fts_loop") / "data";
  const int cycles = crash_cycles();
  std::mt19937 rng(4242);
  int rows = 20000;
  {
    Server s = start(data);
    ASSERT_FALSE(s.addr.empty()) << s.child->err();
    auto c = connect(s);
    run(c, "CREATE TABLE docs (PRIMARY KEY (id))");
    insert_rows(s, c, 0, rows);
    s.child->signal(SIGTERM);
    ASSERT_EQ(s.child->wait(), 0) << s.child->err();
  }
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("build, cycle " + std::to_string(cycle));
    Server s = start(data);
    ASSERT_FALSE(s.addr.empty()) << s.child->err();
    auto c = connect(s);
    // An index a kill left complete is dropped so that each cycle kills a build.
    run(c, "DROP SEARCH INDEX IF EXISTS s");
    std::thread create([addr = s.addr] {
      auto cc =
          kvoril_driver::Client::connect_inner({addr}, "admin", "", std::nullopt, std::nullopt);
      if (cc)
        (void)cc->try_execute(
            "CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = "
            "'600000')",
            cc->consistency);
    });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
    create.join();
  }
  {
    // A complete index, then rows it never committed: the next starts catch up from its
    // watermark, page by page.
    Server s = start(data);
    ASSERT_FALSE(s.addr.empty()) << s.child->err();
    auto c = connect(s);
    run(c, "DROP SEARCH INDEX IF EXISTS s");
    run(c, "CREATE SEARCH INDEX s ON docs (body) WITH (refresh_ms = '600000')");
    insert_rows(s, c, rows, rows + 10000);
    rows += 10000;
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
  }
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("catch-up, cycle " + std::to_string(cycle));
    Server s = start(data);
    ASSERT_FALSE(s.addr.empty()) << s.child->err();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(rng)));
    s.child->signal(SIGKILL);
    EXPECT_EQ(s.child->wait(), -SIGKILL);
  }
  Server s = start(data);
  ASSERT_FALSE(s.addr.empty()) << s.child->err();
  ASSERT_TRUE(s.child->wait_for_stderr_line(kCaughtUp, 120s)) << s.child->err();
  auto c = connect(s);
  const std::set<std::int64_t> found = ids(c, "SELECT id FROM docs WHERE MATCH(body, 'fox')");
  EXPECT_EQ(found.size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(found, ids(c, "SELECT id FROM docs"));
}

}  // namespace
}  // namespace kvoril
