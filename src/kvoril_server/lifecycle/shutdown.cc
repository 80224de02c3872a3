#include "kvoril_server/lifecycle/shutdown.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/thread.h"

namespace kvoril_server::shutdown {
namespace {

int g_pipe[2] = {-1, -1};
std::atomic<int> g_pending{0};

void on_signal(int signo) {
  const int saved = errno;
  int expected = 0;
  g_pending.compare_exchange_strong(expected, signo);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing else can be done safely here.
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

void drain() {
  char buf[64];
  while (::recv(g_pipe[0], buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

bool install_signal_pipe() {
  if (g_pipe[0] >= 0) return true;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // The handler's write must never block.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_pipe[0] = fds[0];
  g_pipe[1] = fds[1];
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return false;
  return true;
}

int pending_signal() { return g_pending.load(); }

bool wait_for_signal() {
  drain();
  while (g_pending.load() == 0) {
    char byte;
    const ssize_t n = ::recv(g_pipe[0], &byte, 1, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    drain();
  }
  return true;
}

std::thread spawn(std::function<void(const std::string&)> log, std::function<void()> flush) {
  if (!install_signal_pipe()) return {};
  return base::spawn("signal", [log = std::move(log), flush = std::move(flush)] {
    if (!wait_for_signal()) {
      base::stop_thread(std::string("signal pipe read failed: ") + std::strerror(errno));
    }
    log("kvoril: shutdown signal \u2014 flushing memtables, committing search writers");
    if (flush) flush();
    log("kvoril: clean shutdown");
    // Other threads are not joined (open connections are cut by the exit), so no static
    // destructor may run under them: flush what stdio holds and leave at once.
    std::fflush(nullptr);
    std::_Exit(0);
  });
}

}  // namespace kvoril_server::shutdown
