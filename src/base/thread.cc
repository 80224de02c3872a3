#include "base/thread.h"

#include <cstdio>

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
  std::lock_guard lock(logger_mu());
  if (logger()) {
    logger()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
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
  join_quietly();
  std::lock_guard lock(stop_mu_);
  if (first_stop_) {
    StopError err{std::move(*first_stop_)};
    first_stop_.reset();
    return std::unexpected(std::move(err));
  }
  return {};
}

}  // namespace base
