#pragma once
// Threads that run one blocking task at a time (a connection, a session writer) and, once it
// ends, wait for the next one instead of exiting. Starting and ending two threads per connection
// cost more than a short connection's own work: a stack mapped and given back, the allocator's
// per-thread cache built and torn down, and the address-space changes every running thread of
// the process has to be told about.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "base/sync.h"

namespace kvoril_server::mqtt {

class WorkerPool {
 public:
  // The end of one task, to wait for.
  class Done {
   public:
    Done() = default;
    // Returns once the task has ended; at once for a handle without a task.
    void join();
    bool joinable() const { return state_ != nullptr; }

    struct State {
      base::Mutex<bool> ended{"mqtt task end", false};
      base::Condvar cv;
      void end();
    };
    // A handle on an end that its owner marks with `State::end`.
    explicit Done(std::shared_ptr<State> state) : state_(std::move(state)) {}

   private:
    friend class WorkerPool;
    std::shared_ptr<State> state_;
  };

  // At most `keep_idle` threads wait for work; one that ends a task beyond that exits, so a
  // burst of connections leaves no more than that many stacks behind. Of those, all but
  // `keep_lingering` exit once they have waited `linger` without work: a steady stream of short
  // tasks finds its threads waiting, and a quiet broker gives their stacks back.
  WorkerPool(std::size_t keep_idle, std::size_t stack_bytes, std::size_t keep_lingering = 0,
             std::chrono::milliseconds linger = std::chrono::milliseconds::max());
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Runs `task` on a waiting thread, or on a new one; the thread carries `name` while it runs
  // it. The error of a thread that could not start.
  std::expected<Done, std::string> run(std::string name, std::function<void()> task);

  std::uint64_t threads_started() const;
  std::size_t idle() const;

  struct Worker;
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Gives back the pages of the calling thread's stack below its current frame. A connection's
// set-up goes deep (the statement that lists it among the drivers), and what it touched would
// otherwise stay resident while its client idles.
void trim_stack();

// The pool the broker's connections and session writers run on.
WorkerPool& connection_workers();

}  // namespace kvoril_server::mqtt
