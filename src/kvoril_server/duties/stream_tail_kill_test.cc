// The programmable lane's threads in a forked server: start-up runs the tailer and the ticker,
// and a tailer killed at random moments while events keep coming publishes every event, in
// order, repeating at most the batch in flight at the kill.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "base/test_sizes.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/testing/kill_loop.h"
#include "kvoril_server/duties/job_ticker.h"
#include "kvoril_server/duties/lane_start.h"
#include "kvoril_server/duties/stream_tailer.h"
#include "kvoril_server/lifecycle/run.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server::streams {
namespace {

using kvoril_server::testing::run_text;

// Appends each published event's id to a file and syncs it before answering.
struct FileBroker final : shared::Broker {
  int fd;
  explicit FileBroker(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  void line(const std::string& text) {
    const std::string l = text + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
    if (::fsync(fd) != 0) std::_Exit(3);
  }
  void publish(std::string_view, kvoril_storage::SharedBytes payload) override {
    line(nlohmann::json::parse(payload.as_string_view())["id"].get<std::string>());
  }
  std::size_t subscribers(std::string_view) override { return 1; }
};

std::vector<std::string> split_ids(const std::string& rows) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < rows.size()) {
    std::size_t end = rows.find(';', at);
    if (end == std::string::npos) end = rows.size();
    out.push_back(rows.substr(at + 3, end - at - 3));  // "id="
    at = end + 1;
  }
  return out;
}

// The tailer's position of a stream as the engine's figures hold it.
std::optional<std::string> tail_position(shared::Context& ctx, const std::string& stream) {
  auto guard = ctx.backend().as_local()->lock().read();
  auto stats =
      std::dynamic_pointer_cast<const TailStats>(kvoril_engine::stream::stream_stats(**guard));
  if (!stats) return std::nullopt;
  auto positions = stats->positions->lock();
  auto it = positions->find(stream);
  if (it == positions->end()) return std::nullopt;
  return it->second.last_id;
}

template <class F>
bool wait_for(F&& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(LaneStart, StartsTheTailerThenTheTicker) {
  kvoril_server::testing::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto ctx = kvoril_server::testing::make_context(dir.path);
    for (const char* sql :
         {"CREATE TABLE orders (PRIMARY KEY (id))", "CREATE STREAM s ON orders WHEN (total > 0)",
          "CREATE PROCEDURE noop() BEGIN RETURN; END",
          "CREATE JOB j ON SCHEDULE EVERY '1h' CALL noop()"}) {
      if (run_text(*ctx, "admin", sql) != "ok") std::_Exit(2);
    }
    StartHooks hooks;
    jobs::install_start_hooks(hooks);
    hooks.services(ctx);
    // The figures are installed before either thread starts; then both first passes happen.
    if (ctx->backend().set_stream_stats(nullptr)) std::_Exit(4);
    const bool both = wait_for(
        [&] {
          const bool registered = tail_position(*ctx, "s").has_value();
          const bool initialised =
              run_text(*ctx, "admin", "SELECT next_run FROM _job_state").starts_with("next_run=") &&
              run_text(*ctx, "admin", "SELECT next_run FROM _job_state") != "next_run=NULL";
          return registered && initialised;
        },
        std::chrono::seconds(20));
    std::_Exit(both ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

int kill_cycles() {
  return base::testing::test_size("KVORIL_STREAM_TAIL_KILL_CYCLES", 5, 25);
}

TEST(StreamTailKill, NoEventIsLostAcrossKills) {
  kvoril_server::testing::TempDir dir;
  const auto published = dir.path / "published.txt";
  {
    auto ctx = kvoril_server::testing::make_context(dir.path);
    ASSERT_EQ(run_text(*ctx, "admin", "CREATE TABLE orders (PRIMARY KEY (id))"), "ok");
    ASSERT_EQ(run_text(*ctx, "admin", "CREATE STREAM s ON orders WHEN (total > 0)"), "ok");
  }
  std::mt19937_64 rng(0x5eed);
  const int cycles = kill_cycles();
  for (int cycle = 0; cycle <= cycles; ++cycle) {
    const bool drain = cycle == cycles;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto ctx = kvoril_server::testing::make_context(dir.path);
      auto broker = std::make_shared<FileBroker>(published);
      broker->line("restart");
      ctx->broker_cell().set(broker);
      if (!spawn(ctx)) std::_Exit(2);
      // Events are written only once the tailer knows the stream, as a server's clients would
      // after its start.
      if (!wait_for([&] { return tail_position(*ctx, "s").has_value(); }, std::chrono::seconds(20)))
        std::_Exit(2);
      if (drain) {
        // Runs until the tailer has passed the log's last event on.
        const bool caught_up = wait_for(
            [&] {
              const std::string last =
                  run_text(*ctx, "admin", "SELECT id FROM _stream_s ORDER BY id DESC LIMIT 1");
              auto at = tail_position(*ctx, "s");
              return at && "id=" + *at == last;
            },
            std::chrono::seconds(60));
        std::_Exit(caught_up ? 0 : 1);
      }
      // Slower than the tailer drains, so it never falls 10000 behind.
      for (int i = 0; i < 20000; ++i) {
        const std::string id = std::to_string(cycle * 100000 + i);
        if (run_text(*ctx, "admin", "INSERT INTO orders (id, total) VALUES ('" + id + "', 1)") !=
            "affected 1") {
          std::_Exit(2);
        }
        if (i == 50) kvoril_engine::exec::testing::write_report(fds[1], "R\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      std::_Exit(0);
    }
    ::close(fds[1]);
    if (drain) {
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
      (void)kvoril_engine::exec::testing::report_until_killed(child, fds[0], rng, 1500000);
    }
    ::close(fds[0]);
  }

  auto ctx = kvoril_server::testing::make_context(dir.path);
  const std::vector<std::string> log =
      split_ids(run_text(*ctx, "admin", "SELECT id FROM _stream_s ORDER BY id"));
  ASSERT_GT(log.size(), 100U);
  std::ifstream in(published);
  std::vector<std::string> firsts;
  std::set<std::string> seen;
  std::size_t repeated_since_restart = 0;
  for (std::string line; std::getline(in, line);) {
    if (line == "restart") {
      repeated_since_restart = 0;
      continue;
    }
    if (seen.insert(line).second) {
      ASSERT_TRUE(firsts.empty() || line > firsts.back()) << line;
      firsts.push_back(line);
    } else {
      // Only the batch whose position had not reached the file comes again.
      ASSERT_LE(++repeated_since_restart, kBatch) << line;
    }
  }
  EXPECT_EQ(firsts, log);
}

}  // namespace
}  // namespace kvoril_server::streams
