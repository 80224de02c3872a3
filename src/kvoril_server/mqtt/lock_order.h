#pragma once
// The one order in which a thread may nest the broker's locks:
//
//   "mqtt trie" < "mqtt shared" < "mqtt registry" < "mqtt session lock" < "mqtt stored"
//   < "config lock"
//
// A thread may take a lock only while every lock it holds comes earlier. Beyond that, publish
// routing nests nothing but "mqtt registry" inside "mqtt shared", and nothing is held across a
// store call or a socket write. Debug builds check the order on every acquisition and stop the
// thread that breaks it; release builds check only when a test turns the check on.

#include <atomic>
#include <cstdint>
#include <utility>

namespace kvoril_server::mqtt::lock_order {

enum class Rank : std::uint8_t {
  Trie = 1,
  Shared = 2,
  Registry = 3,
  Session = 4,
  Stored = 5,
  Config = 6,
  Wills = 7,
};

const char* name_of(Rank rank);

std::atomic<bool>& checks_enabled();
// Violations seen since the process started.
std::atomic<std::uint64_t>& violations();

// Held for as long as the lock of its rank: construct it before taking the lock and let it end
// after the guard (declare it first).
class Held {
 public:
  explicit Held(Rank rank);
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Held(Held&& o) noexcept : rank_(o.rank_), active_(std::exchange(o.active_, false)) {}
  ~Held();

 private:
  Rank rank_;
  bool active_ = false;
};

// A guard together with its order mark; the mark is released after the guard.
template <class Guard>
struct Ordered {
  Held held;
  Guard guard;
  auto& operator*() const { return *guard; }
  auto* operator->() const { return &*guard; }
};

template <class Lock, class Take>
auto take(Rank rank, Lock& lock, Take take_fn) {
  Held held(rank);
  return Ordered<decltype(take_fn(lock))>{std::move(held), take_fn(lock)};
}

inline auto lock(Rank rank, auto& mutex) {
  return take(rank, mutex, [](auto& m) { return m.lock(); });
}
inline auto read(Rank rank, auto& rw) {
  return take(rank, rw, [](auto& m) { return m.read(); });
}
inline auto write(Rank rank, auto& rw) {
  return take(rank, rw, [](auto& m) { return m.write(); });
}

}  // namespace kvoril_server::mqtt::lock_order
