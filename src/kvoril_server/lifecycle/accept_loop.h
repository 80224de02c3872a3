#pragma once
// Taking connections off a listening socket without spinning, shared by every client listener.
//
// An accept that fails for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) fails
// again at once for as long as the shortage lasts, while the pending connection stays queued and
// keeps the socket readable. The acceptor then pauses, from a first pause doubling up to a
// longest one, and logs the shortage once as it begins, at most once per log interval while it
// lasts and once when accepting works again. An interrupted or aborted accept, and the network
// errors Linux passes on from a connection that failed in the queue, are retried at once. Any
// other failure pauses as a shortage does, so no error can make the loop spin.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "kvoril_net/stream.h"

namespace kvoril_server::accept {

struct AcceptorOptions {
  std::chrono::milliseconds first_pause{10};
  std::chrono::milliseconds longest_pause{100};
  std::chrono::milliseconds log_every{std::chrono::minutes(1)};
  // Seams for tests. `accept_fd`: a descriptor, or -1 with errno set; when unset, accept4 with
  // SOCK_CLOEXEC. `log`: one server log line; by default the server log.
  std::function<int(int listen_fd)> accept_fd;
  std::function<void(const std::string&)> log;
};

class Acceptor {
 public:
  // `name` opens its log lines ("binary listener"). The listening socket stays the caller's.
  Acceptor(int listen_fd, std::string name, AcceptorOptions options = {});
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  struct Accepted {
    kvoril_net::Socket socket;
    // What the accept itself reported, sparing a getpeername; none under the test seam.
    std::optional<kvoril_net::SocketAddr> peer;
  };

  // The next accepted connection; none once `stop` was called, or when the listening socket
  // cannot accept at all (EBADF, EINVAL, ENOTSOCK, EFAULT: `end_error` tells which).
  std::optional<kvoril_net::Socket> next();
  std::optional<Accepted> next_accepted();
  // Ends a pause at once and makes `next` return none from then on. Any thread may call it.
  void stop();

  int end_error() const { return end_error_; }
  // Accept calls made so far, failed ones included.
  std::uint64_t attempts() const { return attempts_.load(std::memory_order_relaxed); }

 private:
  // False once stopped.
  bool pause(std::chrono::milliseconds length);
  void note_failure(int err);
  void note_success();

  int listen_fd_;
  std::string name_;
  AcceptorOptions options_;
  std::atomic<std::uint64_t> attempts_{0};
  int end_error_ = 0;
  // The current burst of failures that paused: its length, its next pause and its last log line.
  std::uint64_t burst_failures_ = 0;
  std::chrono::milliseconds next_pause_{0};
  std::chrono::steady_clock::time_point last_logged_{};

  base::Mutex<bool> stopped_{"acceptor stop lock", false};
  base::Condvar stop_cv_;
};

}  // namespace kvoril_server::accept
