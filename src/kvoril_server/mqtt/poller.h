#pragma once
// Connections waiting for their client's next packet, parked on one epoll set instead of each
// holding a thread blocked in a read. A parked connection is handed back to a pool thread when
// its socket turns readable (bytes, the end of the stream, an error) or when its deadline (the
// keep-alive limit) passes, whichever comes first; it is handed back once per park.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "base/sync.h"

namespace kvoril_server::mqtt {

class Poller {
 public:
  using Clock = std::chrono::steady_clock;

  class Parked {
   public:
    virtual ~Parked() = default;
    // On a pool thread: `timed_out` when the deadline passed before the socket turned readable.
    virtual void wake(bool timed_out) = 0;

   private:
    friend class Poller;
    std::uint64_t token_ = 0;  // 0: never watched
  };

  Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Watches `fd` for `parked` until it is readable or `deadline` passes (none: no deadline).
  // False when the socket cannot be watched: the caller reads it on its own thread.
  bool park(const std::shared_ptr<Parked>& parked, int fd,
            std::optional<Clock::time_point> deadline);
  // The connection ends: its socket leaves the set, while its descriptor is still open. It must
  // not be parked.
  void forget(Parked& parked, int fd);

  std::size_t parked() const { return state_.lock()->entries.size(); }

 private:
  struct Entry {
    std::shared_ptr<Parked> parked;
    std::optional<Clock::time_point> deadline;
    // The socket was readable but no thread could take it: it is tried again at the deadline.
    bool is_retry = false;
  };
  struct State {
    std::map<std::uint64_t, Entry> entries;
    std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
    std::uint64_t next_token = 1;
  };
  [[noreturn]] void run();
  void hand_over(std::shared_ptr<Parked> parked, bool timed_out);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: a deadline earlier than the one waited for
  mutable base::Mutex<State> state_{"mqtt poller"};
};

// The poller of the broker's connections; its thread starts with the first park.
Poller& connection_poller();

}  // namespace kvoril_server::mqtt
