#pragma once
// The two sides of a kill loop: a forked child reports its progress in lines on a pipe, the
// parent kills it at a random moment and reads everything it wrote.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>

namespace kvoril_engine::exec::testing {

// The child's side: writes the whole text, or as much as the pipe takes before it fails.
inline void write_report(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

// The parent's side: starts a random delay below max_delay_us once the child has written its
// ready line "R" (or at once, `during_open`), SIGKILLs it when the delay runs out (or after ten
// seconds at most) and returns everything the child wrote.
inline std::string report_until_killed(pid_t pid, int fd, std::mt19937_64& rng,
                                       std::uint64_t max_delay_us, bool during_open = false) {
  std::string report;
  char buf[4096];
  bool eof = false, timing = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  if (during_open) {
    deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % max_delay_us);
    timing = true;
  }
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

// Both sides at once: forks a child that runs `child(fd)` on the write end of a fresh pipe (it
// must not return; it is killed if it does) and returns report_until_killed on the read end, or
// nothing when no pipe could be made.
template <class Child>
std::optional<std::string> fork_until_killed(std::mt19937_64& rng, std::uint64_t max_delay_us,
                                             bool during_open, Child&& child) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    child(fds[1]);
    raise(SIGKILL);
  }
  close(fds[1]);
  std::string report = report_until_killed(pid, fds[0], rng, max_delay_us, during_open);
  close(fds[0]);
  return report;
}

}  // namespace kvoril_engine::exec::testing
