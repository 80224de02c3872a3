#include "kvoril_server/lifecycle/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvoril_server::shutdown {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the shutdown thread in a child whose flush takes a while, sends it `signals` (the later
// ones during the flush), and returns the child's exit status and what it logged.
std::pair<int, std::string> stop_child(const std::vector<int>& signals) {
  const std::string log_path = ::testing::TempDir() + "shutdown-" + std::to_string(::getpid()) +
                               "-" + std::to_string(signals.front()) + ".log";
  std::remove(log_path.c_str());
  const pid_t child = ::fork();
  if (child == 0) {
    FILE* log = std::fopen(log_path.c_str(), "w");
    auto line = [log](const std::string& text) { std::fprintf(log, "%s\n", text.c_str()); };
    std::thread t = spawn(line, [&] {
      std::fprintf(log, "flush begins\n");
      std::fflush(log);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::fprintf(log, "flush ends\n");
    });
    if (!t.joinable()) std::_Exit(3);
    std::fprintf(log, "ready\n");
    std::fflush(log);
    t.join();
    std::_Exit(4);  // the thread ends the process itself
  }
  // Wait until the child has its handlers in place.
  for (int i = 0; i < 500 && read_file(log_path).find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, signals.front());
  for (std::size_t i = 1; i < signals.size(); ++i) {
    for (int k = 0; k < 500 && read_file(log_path).find("flush begins") == std::string::npos; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, signals[i]);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::string text = read_file(log_path);
  std::remove(log_path.c_str());
  return {status, text};
}

TEST(ShutdownTest, TermAndIntFlushOnceThenExitCleanly) {
  const std::string expected =
      "ready\nkvoril: shutdown signal \u2014 flushing memtables, committing search writers\n"
      "flush begins\nflush ends\nkvoril: clean shutdown\n";
  for (const std::vector<int>& signals :
       {std::vector<int>{SIGTERM}, {SIGINT}, {SIGTERM, SIGTERM, SIGINT}}) {
    auto [status, log] = stop_child(signals);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(log, expected) << "first signal " << signals.front() << ", " << signals.size();
  }
}

}  // namespace
}  // namespace kvoril_server::shutdown
