#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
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
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

SizedThread::~SizedThread() {
  // A thread left neither joined nor detached is a programming fault, as with std::thread.
  if (joinable_) std::terminate();
}

void SizedThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
}

void SizedThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(static_cast<pthread_t>(handle_));
}

namespace detail {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerStackFactor = 4;
#else
constexpr std::size_t kSanitizerStackFactor = 1;
#endif

void* run_sized(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<SizedThread, std::string> start_sized(const std::string& name,
                                                    std::size_t stack_bytes,
                                                    std::function<void()> body) {
  auto fail = [&](int err) {
    return std::unexpected("cannot start thread " + name + ": " + std::strerror(err));
  };
  long page = ::sysconf(_SC_PAGESIZE);
  std::size_t page_bytes = page > 0 ? static_cast<std::size_t>(page) : 4096;
  std::size_t size = stack_bytes;
  if (size > SIZE_MAX / kSanitizerStackFactor) return fail(EINVAL);
  size *= kSanitizerStackFactor;
  if (size > SIZE_MAX - (page_bytes - 1)) return fail(EINVAL);
  size = (size + page_bytes - 1) / page_bytes * page_bytes;
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return fail(err);
  if (int err = pthread_attr_setstacksize(&attr, size); err != 0) {
    pthread_attr_destroy(&attr);
    return fail(err);
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t handle;
  int err = pthread_create(&handle, &attr, &run_sized, owned.get());
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(err);
  owned.release();  // the thread owns it now
  std::string short_name = name.substr(0, 15);
  pthread_setname_np(handle, short_name.c_str());
  return SizedThread(static_cast<unsigned long>(handle));
}

}  // namespace detail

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
