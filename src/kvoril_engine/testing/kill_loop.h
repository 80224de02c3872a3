#pragma once
// The parent side of a kill loop: reads what a forked child reports on a pipe, starts a random
// delay once the child has written its ready line "R", SIGKILLs it when the delay runs out (or
// after ten seconds at most) and returns everything the child wrote.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

namespace kvoril_engine::exec::testing {

inline std::string report_until_killed(pid_t pid, int fd, std::mt19937_64& rng,
                                       std::uint64_t max_delay_us) {
  std::string report;
  char buf[4096];
  bool eof = false, timing = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    if (!timing && report.find("R\n") != std::string::npos) {
      deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % max_delay_us);
      timing = true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        eof = true;
      else
        report.append(buf, static_cast<std::size_t>(n));
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  return report;
}

}  // namespace kvoril_engine::exec::testing
