#pragma once
// A child process for the search index tests: this test binary run again with one role (named
// in KVORIL_FTS_CHILD_ROLE), talking to its parent over two pipes: it writes to fd kChildOut
// and reads fd kChildIn. exec right after fork keeps the child clear of the parent's threads.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kvoril_fts::index::testing {

inline constexpr int kChildOut = 100;
inline constexpr int kChildIn = 101;

class ChildProcess {
 public:
  // Runs the test SearchIndexChild.Run of this binary with the role and its environment.
  ChildProcess(const std::string& role, const std::vector<std::string>& env) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> strings{"KVORIL_FTS_CHILD_ROLE=" + role};
    for (const auto& e : env) strings.push_back(e);
    for (char** e = environ; *e != nullptr; ++e) strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=SearchIndexChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      // The child's own test report would only clutter the parent's.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(out[1], kChildOut);
      ::dup2(in[0], kChildIn);
      ::execve(exe.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    from_child_ = out[0];
    to_child_ = in[1];
  }
  ~ChildProcess() {
    kill();
    if (from_child_ >= 0) ::close(from_child_);
    if (to_child_ >= 0) ::close(to_child_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line the child wrote, without its line feed; empty at end of stream.
  std::string read_line() {
    std::string line;
    char c;
    while (::read(from_child_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }
  void send(char c) { (void)!::write(to_child_, &c, 1); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

// In the child: one line to the parent.
inline void tell_parent(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(kChildOut, text.data(), text.size());
}
// In the child: blocks until the parent sends a byte or goes away.
inline char wait_parent() {
  char c = 0;
  if (::read(kChildIn, &c, 1) != 1) return 0;
  return c;
}

}  // namespace kvoril_fts::index::testing
