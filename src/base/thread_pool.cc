/*
 * Runs queued jobs on a fixed set of workers that share one queue, one lock and one condition
 * variable. A job enters through spawn or Scope::spawn, is wrapped so that its exceptions become a
 * message, and is taken from the front by a worker or by a worker waiting on a scope. Scoped jobs
 * also keep a count under the queue lock, which wait_scope watches until it reaches zero. Shutdown
 * sets a flag, and workers leave only when the queue is empty as well.
 */
#include "base/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace base {
namespace {

// The pool the calling thread works for, if any.
thread_local const void* current_pool = nullptr;

std::optional<std::string> run_catching(ThreadPool::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown exception");
  }
  return std::nullopt;
}

std::string current_thread_name() {
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

std::mutex& global_mu() {
  static std::mutex mu;
  return mu;
}

// Never destroyed: the process-wide pool lives until exit, whatever the order of static teardown.
std::shared_ptr<ThreadPool>& global_pool() {
  static auto* pool = new std::shared_ptr<ThreadPool>();
  return *pool;
}

}  // namespace

std::string ThreadPoolBuildError::to_string() const {
  switch (kind) {
    case Kind::kGlobalPoolAlreadyInitialized:
      return "The global thread pool has already been initialized.";
    case Kind::kCurrentThreadAlreadyInPool:
      return "The current thread is already part of another thread pool.";
    case Kind::kIoError:
      return io_error;
  }
  return io_error;
}

ThreadPool::ThreadPool(Options options)
    : num_threads_(options.num_threads),
      shared_(std::make_shared<Shared>(std::move(options.thread_name_prefix),
                                       std::move(options.failure_handler))) {
  if (num_threads_ == 0) num_threads_ = std::max(1u, std::thread::hardware_concurrency());
}

std::expected<std::shared_ptr<ThreadPool>, ThreadPoolBuildError> ThreadPool::build(
    Options options) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<ThreadPool> pool(new ThreadPool(std::move(options)));
  if (auto started = pool->start(); !started) return std::unexpected(started.error());
  return pool;
}

std::expected<void, ThreadPoolBuildError> ThreadPool::build_global(Options options) {
  // Held through the whole build, so two callers cannot both find the slot empty. A failed build
  // leaves it empty for another try.
  std::lock_guard lock(global_mu());
  if (global_pool()) {
    return std::unexpected(
        ThreadPoolBuildError{ThreadPoolBuildError::Kind::kGlobalPoolAlreadyInitialized, ""});
  }
  auto pool = build(std::move(options));
  if (!pool) return std::unexpected(pool.error());
  global_pool() = std::move(*pool);
  return {};
}

ThreadPool* ThreadPool::global() {
  std::lock_guard lock(global_mu());
  return global_pool().get();
}

std::expected<void, ThreadPoolBuildError> ThreadPool::start() {
  workers_.reserve(num_threads_);
  for (std::size_t i = 0; i < num_threads_; ++i) {
    std::string name = shared_->prefix + std::to_string(i);
    try {
      workers_.push_back(base::spawn(name, [shared = shared_, i] { worker_loop(shared, i); }));
    } catch (const std::system_error& e) {
      // Workers 0 to i - 1 are already running, so end and join them before reporting. The
      // destructor calls shut_down again and finds no workers left.
      shut_down();
      return std::unexpected(ThreadPoolBuildError{
          ThreadPoolBuildError::Kind::kIoError,
          e.code().message() + " (os error " + std::to_string(e.code().value()) + ")"});
    }
  }
  return {};
}

ThreadPool::~ThreadPool() { shut_down(); }

void ThreadPool::shut_down() {
  {
    // Set the flag under the lock; otherwise a worker that has just found the queue empty could
    // miss the notification and sleep on, blocking the join.
    auto state = shared_->state.lock();
    state->is_shutting_down = true;
  }
  shared_->changed.notify_all();
  for (auto& worker : workers_) {
    // The last owner may be one of our own jobs; that worker leaves by itself once the job ends.
    if (worker.get_id() == std::this_thread::get_id()) {
      // The worker's closure still owns a reference to Shared, so its loop can finish after this
      // pool object is gone.
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  workers_.clear();
}

bool ThreadPool::is_current_worker() const { return current_pool == shared_.get(); }

void ThreadPool::worker_loop(const std::shared_ptr<Shared>& shared, std::size_t index) {
  // Linux keeps 15 bytes of a thread name.
  std::string name = (shared->prefix + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  current_pool = shared.get();
  for (;;) {
    std::optional<Job> job;
    {
      auto state = shared->state.lock();
      shared->changed.wait(state, [](State& s) { return !s.queue.empty() || s.is_shutting_down; });
      // Queued jobs run even during shutdown: a scope may be waiting on them.
      if (state->queue.empty()) return;
      // Take the job out and release the lock before running it, since the job may itself spawn or
      // wait on a scope.
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    (*job)();
  }
}

void ThreadPool::Shared::push(Job job) {
  {
    auto s = state.lock();
    s->queue.push_back(std::move(job));
  }
  // Workers and scope waiters share this condition variable; waking just one could pick a waiter
  // that cannot take the job.
  changed.notify_all();
}

void ThreadPool::Shared::report_stop(const std::string& message) const {
  std::string name = current_thread_name();
  if (failure_handler) {
    failure_handler(name, message);
  } else {
    log_stop(name, message);
  }
}

void ThreadPool::spawn(Job job) {
  // The pointer is raw because a queued closure that owned Shared would form a cycle through the
  // queue. The worker running the job holds the owning reference.
  shared_->push([shared = shared_.get(), job = std::move(job)]() mutable {
    if (auto stop = run_catching(job)) shared->report_stop(*stop);
  });
}

void ThreadPool::Scope::spawn(Job job) {
  Shared* shared = pool_->shared_.get();
  {
    auto state = shared->state.lock();
    // Counted under the same lock that queues the job, so no worker can finish it before it is
    // counted.
    ++pending_;
    state->queue.push_back([this, shared, job = std::move(job)]() mutable {
      std::optional<std::string> stop = run_catching(job);
      // Report before the count drops, so the handler has returned by the time scope() does.
      if (stop) shared->report_stop(*stop);
      {
        auto locked = shared->state.lock();
        if (stop && !first_stop_) first_stop_ = std::move(stop);
        // The scope may be gone as soon as the lock is released: nothing touches it after.
        --pending_;
      }
      shared->changed.notify_all();
    });
  }
  shared->changed.notify_all();
}

void ThreadPool::wait_scope(Scope& scope) {
  // A waiting worker runs queued jobs itself; otherwise nested scopes could occupy every worker
  // while the jobs they wait for sit in the queue.
  const bool helps = is_current_worker();
  for (;;) {
    std::optional<Job> job;
    {
      auto state = shared_->state.lock();
      shared_->changed.wait(
          state, [&](State& s) { return scope.pending_ == 0 || (helps && !s.queue.empty()); });
      // The count is tested before the queue, so a finished scope returns without taking on more
      // work. Past this line the wait condition implies that this thread is a worker and the queue
      // holds a job, possibly another scope's.
      if (scope.pending_ == 0) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    (*job)();
  }
}

}  // namespace base
