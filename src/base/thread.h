#pragma once
// Thread stops and thread entry points.
//
// A violated internal invariant throws ThreadStop. Every thread is started through spawn() or
// ScopedThreads, whose entry catches the stop, logs it, and (for scoped threads) hands it to the
// joining caller as an error. Nothing a client, file or peer can cause may throw ThreadStop.

#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace base {

class ThreadStop : public std::runtime_error {
 public:
  explicit ThreadStop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] void stop_thread(const std::string& message);

// A stop that reached a joining caller.
struct StopError {
  std::string message;
  const std::string& to_string() const { return message; }
};

// Where stops are logged; the server points this at its log. Default: standard error.
void set_stop_logger(std::function<void(const std::string&)> logger);
void log_stop(const std::string& thread_name, const std::string& message);

// Runs f on a new detached-or-joinable std::thread; a ThreadStop (or any other exception) that
// escapes f is logged and ends only that thread.
template <class F>
std::thread spawn(std::string name, F&& f) {
  return std::thread([name = std::move(name), f = std::forward<F>(f)]() mutable {
    try {
      f();
    } catch (const std::exception& e) {
      log_stop(name, e.what());
    }
  });
}

// Runs every task at once, the first on the calling thread and each other one on a thread of its
// own that carries the caller's name, and returns once all have ended; then the exception of the
// first task (in order) that threw, if any, is thrown again here. For work that mostly waits,
// such as file syncs: a thread per task is cheap beside a wait on the disk. A task whose thread
// cannot be started runs on the caller.
void run_together(std::span<const std::function<void()>> tasks);

// Threads joined when the scope ends. join() reports the first stop among them.
class ScopedThreads {
 public:
  ScopedThreads() = default;
  ScopedThreads(const ScopedThreads&) = delete;
  ScopedThreads& operator=(const ScopedThreads&) = delete;
  ~ScopedThreads() { join_quietly(); }

  template <class F>
  void spawn(F&& f) {
    threads_.emplace_back([this, f = std::forward<F>(f)]() mutable {
      try {
        f();
      } catch (const std::exception& e) {
        record_stop(e.what());
      }
    });
  }

  std::expected<void, StopError> join();
  std::size_t size() const { return threads_.size(); }

 private:
  void record_stop(const std::string& message);
  void join_quietly();

  std::vector<std::thread> threads_;
  std::mutex stop_mu_;
  std::optional<std::string> first_stop_;
};

}  // namespace base
