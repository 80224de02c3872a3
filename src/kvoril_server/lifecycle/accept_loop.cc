/*
 * Runs accept in a loop and turns each errno into one of three courses: retry at once, pause with
 * a growing delay, or end. next_accepted holds the loop, and next hands on its socket without the
 * peer address. The burst count, next pause and last log time have no lock, so one thread at a
 * time may accept. stop may come from another thread, through stopped_ and its condition variable.
 */
#include "kvoril_server/lifecycle/accept_loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kvoril_types/slog.h"

namespace kvoril_server::accept {
namespace {

enum class Failure { RetryNow, Pause, End };

Failure classify(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Left out where both names share one value, as on Linux, since a duplicate case label does
    // not compile.
    case EWOULDBLOCK:
#endif
    // A connection that failed while queued hands its error to accept; the next one is fine.
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
      return Failure::RetryNow;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return Failure::End;
    default:
      return Failure::Pause;
  }
}

std::string error_text(int err) { return std::strerror(err); }

}  // namespace

Acceptor::Acceptor(int listen_fd, std::string name, AcceptorOptions options)
    : listen_fd_(listen_fd), name_(std::move(name)), options_(std::move(options)) {
  if (!options_.log)
    options_.log = [](const std::string& line) { kvoril_types::slog::server_log(line); };
  // At least 1 ms, because doubling a zero pause would leave it zero. The longest pause is then
  // raised to match: a first pause of 60 s with the default 100 ms makes both 60 s.
  options_.first_pause = std::max(options_.first_pause, std::chrono::milliseconds(1));
  options_.longest_pause = std::max(options_.longest_pause, options_.first_pause);
}

std::optional<kvoril_net::Socket> Acceptor::next() {
  auto accepted = next_accepted();
  if (!accepted) return std::nullopt;
  return std::move(accepted->socket);
}

std::optional<Acceptor::Accepted> Acceptor::next_accepted() {
  for (;;) {
    if (*stopped_.lock()) return std::nullopt;
    attempts_.fetch_add(1, std::memory_order_relaxed);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = options_.accept_fd ? options_.accept_fd(listen_fd_)
                                      : ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer),
                                                  &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      note_success();
      Accepted out{kvoril_net::Socket(fd), std::nullopt};
      if (!options_.accept_fd) out.peer = kvoril_net::SocketAddr::from_sockaddr(peer);
      return out;
    }
    // Copied at once, before a later call such as logging can overwrite errno.
    const int err = errno;
    switch (classify(err)) {
      case Failure::RetryNow:
        continue;
      case Failure::End:
        end_error_ = err;
        return std::nullopt;
      case Failure::Pause:
        // Comes before the pause because the first failure of a burst resets next_pause_ here.
        // With the defaults the waits are 10, 20, 40, 80 and from then on 100 ms.
        note_failure(err);
        if (!pause(next_pause_)) return std::nullopt;
        next_pause_ = std::min(next_pause_ * 2, options_.longest_pause);
        continue;
    }
  }
}

void Acceptor::stop() {
  *stopped_.lock() = true;
  stop_cv_.notify_all();
}

bool Acceptor::pause(std::chrono::milliseconds length) {
  auto stopped = stopped_.lock();
  // The flag is tested before waiting too, so a stop that came just before is not missed. wait_for
  // gives the flag's value, hence the negation.
  return !stop_cv_.wait_for(stopped, length, [](bool s) { return s; });
}

void Acceptor::note_failure(int err) {
  const auto now = std::chrono::steady_clock::now();
  if (burst_failures_++ == 0) {
    next_pause_ = options_.first_pause;
    last_logged_ = now;
    options_.log("kvoril: " + name_ + ": accept failed: " + error_text(err) +
                 "; pausing before the next accept");
    return;
  }
  if (now - last_logged_ >= options_.log_every) {
    last_logged_ = now;
    options_.log("kvoril: " + name_ + ": accept still failing: " + error_text(err) + " (" +
                 std::to_string(burst_failures_) + " failures)");
  }
}

void Acceptor::note_success() {
  if (burst_failures_ == 0) return;
  options_.log("kvoril: " + name_ + ": accepting again after " + std::to_string(burst_failures_) +
               " failed accepts");
  burst_failures_ = 0;
}

}  // namespace kvoril_server::accept
