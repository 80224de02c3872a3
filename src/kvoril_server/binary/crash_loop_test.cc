// A child server takes batch inserts from a client and is killed at random points; after every
// reopen each batch it acknowledged is present.
//
// KVORIL_CRASH_CYCLES sets the number of kill cycles (default 6).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"

namespace kvoril_server::binary {
namespace {

namespace msg = kvoril_proto::message;
using Value = kvoril_types::value::Value;

// Ids in a batch are consecutive, so its first id stands for all of it: first id 80 covers 80 to
// 119.
constexpr int kRowsPerBatch = 40;

int cycles() {
  return base::testing::test_size("KVORIL_CRASH_CYCLES", 6, 30);
}

// Forks a server over `dir`; returns its pid and port.
std::pair<pid_t, std::uint16_t> start_child(const std::filesystem::path& dir) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::uint16_t port = 0;
    // An exception must not unwind into the forked copy of the test runner. `_exit` also skips the
    // exit handlers inherited from the parent, and the codes 3, 4 and 5 tell the failing stage.
    try {
      auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
      if (!db) ::_exit(3);
      auto auth = authn::AuthState::disabled(authn::DecoyKey{});
      shared::ContextOptions options;
      options.config.auth.superuser = "admin";
      auto ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                                   std::move(*auth), std::move(options));
      port = testing::start_server(std::make_shared<ContextHost>(ctx));
    } catch (...) {
      ::_exit(4);
    }
    if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(5);
    // The loop is needed because `pause` returns after a handled signal. The child never shuts
    // down in order; it ends by being killed.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // instead of blocking forever.
  ssize_t n = ::read(fds[0], &port, sizeof port);
  ::close(fds[0]);
  if (n != sizeof port) throw std::runtime_error("child server did not start");
  return {pid, port};
}

// Also works on a child the killer thread has already hit, since its pid stays reserved until
// `waitpid`. Waiting ensures the old process is gone before the directory is opened again.
void kill_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A set shows presence only: duplicate ids would collapse unnoticed.
std::set<std::int64_t> stored_ids(testing::RawSession& s) {
  auto r = s.query("SELECT id FROM t");
  auto* rows = std::get_if<msg::Rows>(&r.body);
  if (!rows) throw std::runtime_error(r.debug_string());
  std::set<std::int64_t> ids;
  for (const auto& row : rows->rows) if (const auto* id = row.at(0).get_int()) ids.insert(*id);
  return ids;
}

TEST(BinaryCrashLoopTest, AcknowledgedBatchesSurviveKills) {
  auto dir = testing::temp_dir("crash_loop");
  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // timing.
  std::mt19937 rng(20261217);
  std::vector<std::int64_t> acked;  // first id of every acknowledged batch
  // Never goes back, even after a failed batch: its rows may have been stored without an answer,
  // and reusing their ids could collide with them.
  std::int64_t next_id = 0;
  int total_cycles = cycles();
  for (int cycle = 0; cycle < total_cycles; ++cycle) {
    auto [pid, port] = start_child(dir);
    try {
      auto s = testing::RawSession::dial(port);
      // Later cycles rely on the table surviving the kills too.
      if (cycle == 0) {
        ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (id))"), (msg::Response{msg::Ddl{}}));
      }
      std::set<std::int64_t> ids = stored_ids(s);
      for (std::int64_t first : acked)
        for (int i = 0; i < kRowsPerBatch; ++i)
          ASSERT_TRUE(ids.count(first + i)) << "cycle " << cycle << ": acknowledged row "
                                            << first + i << " lost";
      ASSERT_EQ(s.call({msg::Prepare{"INSERT INTO t (id, v) VALUES (?, ?)"}}),
                (msg::Response{msg::Prepared{0, 2}}));
      // The delay starts after the checks and the prepare, so the kill is aimed at the insert
      // loop.
      int delay_ms = std::uniform_int_distribution<int>(5, 60)(rng);
      // `pid = pid` makes a plain copy, because a structured binding cannot portably be captured
      // by name in C++17.
      std::thread killer([pid = pid, delay_ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, SIGKILL);
      });
      for (;;) {
        msg::ExecuteBatch batch{0, 0, {}};
        std::int64_t first = next_id;
        for (int i = 0; i < kRowsPerBatch; ++i)
          batch.rows.push_back({Value::from_int(next_id++), Value::from_int(cycle)});
        msg::Response r;
        try {
          r = s.call({batch});
        } catch (const std::runtime_error&) {
          break;  // the server died under this batch: it was never acknowledged
        }
        ASSERT_EQ(r, (msg::Response{msg::Mutation{kRowsPerBatch}}));
        // Recorded only once the answer has matched. A batch cut off by the kill may be stored or
        // not, and the test accepts both.
        acked.push_back(first);
      }
      // Joined before `kill_child` reaps the process; a later signal could reach an unrelated
      // process that got the same pid.
      killer.join();
    } catch (...) {
      kill_child(pid);
      throw;
    }
    kill_child(pid);
  }
  // One last reopen sees every acknowledged batch.
  auto [pid, port] = start_child(dir);
  auto s = testing::RawSession::dial(port);
  std::set<std::int64_t> ids = stored_ids(s);
  kill_child(pid);
  // Without one acknowledged batch the loops over `acked` would check nothing and the test would
  // pass emptily.
  EXPECT_GT(acked.size(), 0u);
  for (std::int64_t first : acked)
    for (int i = 0; i < kRowsPerBatch; ++i) ASSERT_TRUE(ids.count(first + i)) << first + i;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvoril_server::binary
