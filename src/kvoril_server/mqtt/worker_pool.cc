#include "kvoril_server/mqtt/worker_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "base/sized_thread.h"
#include "kvoril_server/mqtt/session.h"

// The allocator's control call, when the process runs on jemalloc; absent under another one.
extern "C" int mallctl(const char* name, void* old, std::size_t* old_len, void* value,
                       std::size_t len) __attribute__((weak));

namespace kvoril_server::mqtt {

struct WorkerPool::Worker {
  std::function<void()> task;  // empty while waiting
  std::string name;
  std::shared_ptr<Done::State> done;
  bool stop = false;
  base::Condvar cv;
};

struct WorkerPool::Shared {
  struct Idle {
    std::vector<std::shared_ptr<Worker>> waiting;
    std::uint64_t started = 0;
    bool closing = false;
  };
  base::Mutex<Idle> idle{"mqtt worker pool"};
  std::size_t keep_idle;
  std::size_t stack_bytes;
};

namespace {

// Most of these threads spend their life waiting on one idle client, and the allocator's
// per-thread cache (the slots it keeps for every size class, and what it holds in them) was
// most of such a connection's memory. Their allocations go to the shared arenas instead.
void drop_thread_cache() {
  if (mallctl == nullptr) return;
  bool off = false;
  (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &off, sizeof off);
}

void finish(const std::shared_ptr<WorkerPool::Done::State>& done) {
  if (done == nullptr) return;
  *done->ended.lock() = true;
  done->cv.notify_all();
}

}  // namespace

void WorkerPool::Done::join() {
  if (state_ == nullptr) return;
  auto ended = state_->ended.lock();
  state_->cv.wait(ended, [](bool e) { return e; });
}

WorkerPool::WorkerPool(std::size_t keep_idle, std::size_t stack_bytes)
    : shared_(std::make_shared<Shared>()) {
  shared_->keep_idle = keep_idle;
  shared_->stack_bytes = stack_bytes;
}

WorkerPool::~WorkerPool() {
  std::vector<std::shared_ptr<Worker>> waiting;
  {
    auto idle = shared_->idle.lock();
    idle->closing = true;
    waiting = std::move(idle->waiting);
  }
  for (auto& w : waiting) {
    auto idle = shared_->idle.lock();
    w->stop = true;
    w->cv.notify_all();
  }
}

std::expected<WorkerPool::Done, std::string> WorkerPool::run(std::string name,
                                                             std::function<void()> task) {
  Done done;
  done.state_ = std::make_shared<Done::State>();
  {
    auto idle = shared_->idle.lock();
    if (!idle->waiting.empty()) {
      std::shared_ptr<Worker> w = std::move(idle->waiting.back());
      idle->waiting.pop_back();
      w->task = std::move(task);
      w->name = std::move(name);
      w->done = done.state_;
      w->cv.notify_all();
      return done;
    }
    ++idle->started;
  }
  auto w = std::make_shared<Worker>();
  w->task = std::move(task);
  w->name = name;
  w->done = done.state_;
  auto started = base::spawn_sized(name, shared_->stack_bytes, [w, shared = shared_] {
    // Whatever way a task ends, its waiter is let go.
    struct Finish {
      Worker& w;
      ~Finish() { finish(w.done); }
    };
    drop_thread_cache();
    while (true) {
      {
        Finish end{*w};
        std::function<void()> task = std::move(w->task);
        w->task = nullptr;
        task();
      }
      w->done.reset();
      auto idle = shared->idle.lock();
      if (idle->closing || idle->waiting.size() >= shared->keep_idle) return;
      idle->waiting.push_back(w);
      w->cv.wait(idle, [&](Shared::Idle&) { return w->task != nullptr || w->stop; });
      if (w->stop) return;
      const std::string short_name = w->name.substr(0, 15);
      pthread_setname_np(pthread_self(), short_name.c_str());
    }
  });
  if (!started) {
    auto idle = shared_->idle.lock();
    --idle->started;
    return std::unexpected(started.error());
  }
  started->detach();
  return done;
}

std::uint64_t WorkerPool::threads_started() const { return shared_->idle.lock()->started; }

std::size_t WorkerPool::idle() const { return shared_->idle.lock()->waiting.size(); }

void trim_stack() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (got != 0) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  // The frame address, not a local's: under a sanitizer a local may live on a heap-side stack,
  // and a range measured from it would take the live frames with it.
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  if (frame <= low || frame >= low + size) return;
  // Below the frame only, less what the call into the kernel and a leaf function may use.
  const std::uintptr_t end = (frame - 4096) & ~static_cast<std::uintptr_t>(page - 1);
  if (end <= low) return;
  (void)::madvise(base, end - low, MADV_DONTNEED);
}

WorkerPool& connection_workers() {
  // Never destroyed: its threads outlive every broker and may still be ending at exit.
  static auto* pool = new WorkerPool(32, session::kThreadStack);
  return *pool;
}

}  // namespace kvoril_server::mqtt
