/*
 * Logs thread stops, runs a batch of tasks side by side and joins groups of threads. Log lines go
 * through a process-wide callback guarded by one mutex, or to standard error when none is set.
 * Both run_together and ScopedThreads keep what their threads threw until the joins are done, then
 * hand a single failure to the caller.
 */
#include "base/thread.h"

#include <pthread.h>

#include <array>
#include <cstdio>
#include <exception>
#include <system_error>

namespace base {
namespace {

std::mutex& logger_mu() {
  static std::mutex mu;
  return mu;
}

std::function<void(const std::string&)>& logger() {
  static std::function<void(const std::string&)> fn;
  return fn;
}

}  // namespace

void stop_thread(const std::string& message) { throw ThreadStop(message); }

void set_stop_logger(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(logger_mu());
  logger() = std::move(fn);
}

void log_stop(const std::string& thread_name, const std::string& message) {
  std::string line = "kvoril: thread '" + thread_name + "' stopped: " + message;
  // The callback runs with this mutex held, so it must not call log_stop or set_stop_logger
  // itself.
  std::lock_guard lock(logger_mu());
  if (logger()) {
    logger()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void run_together(std::span<const std::function<void()>> tasks) {
  if (tasks.empty()) return;
  std::array<char, 16> name{};
  const bool named = pthread_getname_np(pthread_self(), name.data(), name.size()) == 0;
  // One slot per task: the threads write without a lock, and task order decides which failure is
  // rethrown.
  std::vector<std::exception_ptr> failures(tasks.size());
  auto run = [&](std::size_t i) {
    try {
      tasks[i]();
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> inline_tasks;
  threads.reserve(tasks.size() - 1);
  for (std::size_t i = 1; i < tasks.size(); ++i) {
    try {
      threads.emplace_back([&run, i, named, name] {
        if (named) pthread_setname_np(pthread_self(), name.data());
        run(i);
      });
    } catch (const std::system_error&) {
      inline_tasks.push_back(i);
    }
  }
  run(0);
  for (std::size_t i : inline_tasks) run(i);
  // Join before any rethrow, as the threads still refer to run and failures on this stack.
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void ScopedThreads::record_stop(const std::string& message) {
  std::lock_guard lock(stop_mu_);
  if (!first_stop_) first_stop_ = message;
}

void ScopedThreads::join_quietly() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::expected<void, StopError> ScopedThreads::join() {
  // Join before locking: a stopping thread needs stop_mu_ in record_stop, so the reverse order
  // would deadlock.
  join_quietly();
  std::lock_guard lock(stop_mu_);
  if (first_stop_) {
    StopError err{std::move(*first_stop_)};
    // Moving the text out leaves the optional engaged; without the reset a second join() would
    // report a stop again.
    first_stop_.reset();
    return std::unexpected(std::move(err));
  }
  return {};
}

}  // namespace base
