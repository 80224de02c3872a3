#pragma once
// The data-parallel thread pool: a fixed set of named worker threads running queued jobs.
//
// Workers are named the prefix followed by their index (0, 1, ...). Jobs are either detached
// (spawn) or scoped: scope(body) runs body on the calling thread, lets it start jobs that may
// borrow the caller's stack, and returns only once every one of them has finished. A job that
// stops (throws) ends only that job: the worker keeps serving, the stop is reported to the
// failure handler (or logged through log_stop when there is none) and, for a scoped job, reaches
// the waiter as a StopError. A worker that waits on a scope runs queued jobs meanwhile, so scopes
// nest inside jobs without exhausting the workers.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync.h"
#include "base/thread.h"

namespace base {

struct ThreadPoolBuildError {
  enum class Kind : std::uint8_t {
    kGlobalPoolAlreadyInitialized,
    kCurrentThreadAlreadyInPool,
    kIoError
  };
  Kind kind;
  std::string io_error;  // the operating system's text, for kIoError

  std::string to_string() const;
};

class ThreadPool {
 public:
  using Job = std::move_only_function<void()>;
  // Told about every job that stops: the worker's name and the stop's message.
  using FailureHandler = std::function<void(const std::string& thread_name, const std::string&)>;

  struct Options {
    std::size_t num_threads = 0;  // 0: one per hardware thread
    std::string thread_name_prefix;
    FailureHandler failure_handler;  // empty: log_stop
  };

  class Scope;

  static std::expected<std::shared_ptr<ThreadPool>, ThreadPoolBuildError> build(Options options);
  // The process-wide pool; built once, later builds fail with kGlobalPoolAlreadyInitialized.
  static std::expected<void, ThreadPoolBuildError> build_global(Options options);
  static ThreadPool* global();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Runs what is still queued, then joins the workers.
  ~ThreadPool();

  std::size_t num_threads() const { return num_threads_; }
  // Whether the calling thread is one of this pool's workers.
  bool is_current_worker() const;

  void spawn(Job job);

  // body(Scope&) on the calling thread; returns once body and every job it started have ended.
  // A stop thrown by body itself is rethrown after the jobs have finished.
  template <class F>
  std::expected<void, StopError> scope(F&& body);

 private:
  struct State {
    std::deque<Job> queue;
    bool is_shutting_down = false;
  };
  // What the workers use; shared with them, so a pool dropped by one of its own jobs stays valid
  // for that worker until it leaves.
  struct Shared {
    Shared(std::string prefix, FailureHandler handler)
        : prefix(std::move(prefix)), failure_handler(std::move(handler)) {}
    void push(Job job);
    void report_stop(const std::string& message) const;
    std::string prefix;
    FailureHandler failure_handler;
    Mutex<State> state{"thread pool queue"};
    Condvar changed;  // a job was queued, a scoped job ended, or shutdown began
  };

  explicit ThreadPool(Options options);
  std::expected<void, ThreadPoolBuildError> start();
  static void worker_loop(const std::shared_ptr<Shared>& shared, std::size_t index);
  void wait_scope(Scope& scope);
  void shut_down();

  std::size_t num_threads_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> workers_;
};

class ThreadPool::Scope {
 public:
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The job may refer to anything that outlives the scope() call.
  void spawn(Job job);

 private:
  friend class ThreadPool;
  explicit Scope(ThreadPool* pool) : pool_(pool) {}

  ThreadPool* pool_;
  std::size_t pending_ = 0;  // guarded by the pool's state lock
  std::optional<std::string> first_stop_;
};

template <class F>
std::expected<void, StopError> ThreadPool::scope(F&& body) {
  Scope scope(this);
  std::exception_ptr body_stop;
  try {
    std::forward<F>(body)(scope);
  } catch (...) {
    body_stop = std::current_exception();
  }
  // Jobs may borrow what body's caller owns: wait for them before anything unwinds.
  wait_scope(scope);
  if (body_stop) std::rethrow_exception(body_stop);
  if (scope.first_stop_) return std::unexpected(StopError{std::move(*scope.first_stop_)});
  return {};
}

}  // namespace base
