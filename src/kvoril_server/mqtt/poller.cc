/*
 * Keeps waiting connections on one epoll set and passes each to the worker pool when its socket or
 * its deadline fires. park() stores an entry under a token and arms the socket with that token;
 * the run() thread turns events and passed deadlines back into entries, removes them and calls
 * hand_over(). A token without an entry is ignored, so an event and a deadline of the same park
 * give one hand-over. Entries, deadlines and tokens are guarded by state_.
 */
#include "kvoril_server/mqtt/poller.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "kvoril_server/mqtt/worker_pool.h"
#include "kvoril_types/slog.h"

namespace kvoril_server::mqtt {
namespace {

// A readable socket that found no thread to take it is tried again this much later.
constexpr std::chrono::milliseconds kRetryAfter{20};
constexpr int kEventsPerWait = 256;

}  // namespace

Poller::Poller() {
  // Both descriptors and the thread, or none: a set nobody waits on would take connections in
  // and never hand them back.
  const auto give_up = [this] {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    epoll_fd_ = -1;
    wake_fd_ = -1;
  };
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    give_up();
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Zero is never a connection's token, as those start at 1.
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    give_up();
    return;
  }
  try {
    std::thread t = base::spawn("mqtt-poller", [this] { run(); });
    // The detached thread goes on using this object, so a Poller must not be destroyed once its
    // thread has started.
    t.detach();
  } catch (const std::system_error&) {
    give_up();
  }
}

bool Poller::park(const std::shared_ptr<Parked>& parked, int fd,
                  std::optional<Clock::time_point> deadline) {
  if (epoll_fd_ < 0 || fd < 0) return false;
  bool earliest = false;
  {
    auto st = state_.lock();
    const bool is_new = parked->token_ == 0;
    if (is_new) parked->token_ = st->next_token++;
    const std::uint64_t token = parked->token_;
    // The entry goes in before the socket is armed: an event can fire at once, and run() then
    // waits for this lock and finds the entry.
    st->entries[token] = Entry{parked, deadline, false};
    if (deadline) {
      // Compared before the insertion: with run() asleep until 30 s, a deadline at 10 s needs a
      // wake-up, one at 40 s does not.
      earliest = st->deadlines.empty() || *deadline < st->deadlines.begin()->first;
      st->deadlines.emplace(*deadline, token);
    }
    // One-shot: the socket is handed over once, and armed again only by the next park.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = token;
    int r = ::epoll_ctl(epoll_fd_, is_new ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
    // A token outlives a failed add and a forget(), so it can be non-zero while the descriptor is
    // not in the set; the socket is then added afresh.
    if (r != 0 && !is_new && errno == ENOENT) r = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    if (r != 0) {
      st->entries.erase(token);
      if (deadline) st->deadlines.erase({*deadline, token});
      return false;
    }
  }
  if (earliest) {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

void Poller::forget(Parked& parked, int fd) {
  if (epoll_fd_ < 0 || parked.token_ == 0 || fd < 0) return;
  auto st = state_.lock();
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  st->entries.erase(parked.token_);
}

void Poller::hand_over(std::shared_ptr<Parked> parked, bool timed_out) {
  auto started =
      connection_workers().run("mqtt-conn", [parked, timed_out] { parked->wake(timed_out); });
  if (started) return;
  // No thread to be had now: the connection stays parked, to be tried again shortly. Its
  // socket is disarmed already, so only the retry hands it over.
  auto st = state_.lock();
  const std::uint64_t token = parked->token_;
  const auto at = Clock::now() + kRetryAfter;
  auto [it, fresh] = st->entries.try_emplace(token, Entry{parked, at, true});
  if (!fresh) return;
  // A readable socket is retried as readable, while a passed deadline is still reported as a
  // time-out on the next attempt.
  it->second.is_retry = !timed_out;
  st->deadlines.emplace(at, token);
}

void Poller::run() {
  std::vector<epoll_event> events(kEventsPerWait);
  std::vector<std::pair<std::shared_ptr<Parked>, bool>> ready;
  while (true) {
    int timeout_ms = -1;
    {
      auto st = state_.lock();
      if (!st->deadlines.empty()) {
        auto left = st->deadlines.begin()->first - Clock::now();
        // Rounded up: 0.4 ms left becomes 1, where 0 would make the loop spin. A passed deadline
        // gives 0, and one five minutes away is waited for in steps of at most 60000 ms.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeout_ms = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
      }
    }
    int n = ::epoll_wait(epoll_fd_, events.data(), kEventsPerWait, timeout_ms);
    if (n < 0 && errno != EINTR) {
      kvoril_types::slog::server_log("mqtt: poller wait failed: " + std::to_string(errno));
      std::this_thread::sleep_for(kRetryAfter);
    }
    ready.clear();
    {
      auto st = state_.lock();
      for (int i = 0; i < n; ++i) {
        const std::uint64_t token = events[static_cast<std::size_t>(i)].data.u64;
        if (token == 0) {
          std::uint64_t count = 0;
          (void)!::read(wake_fd_, &count, sizeof count);
          continue;
        }
        auto it = st->entries.find(token);
        if (it == st->entries.end()) continue;
        // Events are taken before deadlines, and the deadline goes with its entry, so a connection
        // both readable and overdue is woken as readable.
        if (it->second.deadline) st->deadlines.erase({*it->second.deadline, token});
        ready.emplace_back(std::move(it->second.parked), false);
        st->entries.erase(it);
      }
      const auto now = Clock::now();
      while (!st->deadlines.empty() && st->deadlines.begin()->first <= now) {
        const std::uint64_t token = st->deadlines.begin()->second;
        st->deadlines.erase(st->deadlines.begin());
        auto it = st->entries.find(token);
        if (it == st->entries.end()) continue;
        ready.emplace_back(std::move(it->second.parked), !it->second.is_retry);
        st->entries.erase(it);
      }
    }
    // Called without the lock, because hand_over() takes it itself when no thread can be had.
    for (auto& [parked, timed_out] : ready) hand_over(std::move(parked), timed_out);
  }
}

Poller& connection_poller() {
  // Never destroyed: parked connections may outlive every broker.
  static auto* poller = new Poller();
  return *poller;
}

}  // namespace kvoril_server::mqtt
