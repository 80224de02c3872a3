#pragma once
// Threads with a chosen stack size, for the many long-lived threads (one or two per client
// connection) whose default 8 MiB stacks would cost more address space than their work needs.

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <utility>

#include "base/thread.h"

namespace base {

// A thread started with its own stack size. It must be given join() or detach() before it is
// destroyed, as a std::thread must.
class SizedThread {
 public:
  SizedThread() = default;
  explicit SizedThread(unsigned long handle) : handle_(handle), joinable_(true) {}
  SizedThread(SizedThread&& o) noexcept
      : handle_(o.handle_), joinable_(std::exchange(o.joinable_, false)) {}
  SizedThread& operator=(SizedThread&&) = delete;
  SizedThread(const SizedThread&) = delete;
  ~SizedThread();

  bool joinable() const { return joinable_; }
  void join();
  void detach();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

namespace detail {
std::expected<SizedThread, std::string> start_sized(const std::string& name,
                                                    std::size_t stack_bytes,
                                                    std::function<void()> body);
}

// As spawn, with a stack of at least `stack_bytes` (rounded up to the page size; four times
// that under ASan or TSan, whose frames are larger). A thread that cannot start is the error
// "cannot start thread <name>: <strerror>".
template <class F>
std::expected<SizedThread, std::string> spawn_sized(std::string name, std::size_t stack_bytes,
                                                    F&& f) {
  return detail::start_sized(name, stack_bytes, [name, f = std::forward<F>(f)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      log_stop(name, e.what());
    }
  });
}

}  // namespace base
