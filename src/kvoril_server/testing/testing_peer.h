#pragma once
// Helpers for tests that run a real peer program beside the server: a shell command's output, a
// free loopback port, and a child process killed by its own id when the test ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/test_ports.h"

namespace kvoril_server::testing {

inline std::string shell_output(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A loopback port that was free a moment ago, released for the peer to take.
inline std::uint16_t free_port() { return base::testing::quiet_port(); }

// `cmd` run by sh with its output in `log`; killed and reaped with the object.
struct PeerProcess {
  pid_t pid = -1;
  PeerProcess(const std::string& cmd, const std::string& log) {
    pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", ("exec " + cmd + " >" + log + " 2>&1").c_str(), nullptr);
      ::_exit(127);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace kvoril_server::testing
