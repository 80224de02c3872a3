#include "kvoril_server/mqtt/worker_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "base/sized_thread.h"
#include "kvoril_server/mqtt/session.h"

// The allocator's control call, when the process runs on jemalloc; absent under another one.
extern "C" int mallctl(const char* name, void* old, std::size_t* old_len, void* value,
                       std::size_t len) __attribute__((weak));

namespace kvoril_server::mqtt {

struct WorkerPool::Worker {
  struct Slot {
    std::function<void()> task;  // empty while waiting
    std::string name;
    std::shared_ptr<Done::State> done;
    bool stop = false;
  };
  // Its own lock, so a hand-over wakes one thread without the pool's lock: under a stream of
  // short tasks that lock would otherwise be taken again by every woken thread.
  base::Mutex<Slot> slot{"mqtt worker slot"};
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
  std::size_t keep_lingering;
  std::chrono::milliseconds linger;
};

namespace {

// Enough waiting threads for the connects, packets and writer turns of a few dozen clients
// churning at once; a few keep waiting when the broker is quiet.
constexpr std::size_t kKeepIdle = 64;
constexpr std::size_t kKeepLingering = 4;
constexpr std::chrono::milliseconds kLinger{1000};

// The pool's threads share one arena: what connections leave behind is then not spread thinly
// over every arena of the process, each keeping pages resident for a few live objects.
void join_pool_arena() {
  static const std::optional<unsigned> arena = [] -> std::optional<unsigned> {
    unsigned index = 0;
    std::size_t len = sizeof index;
    if (mallctl("arenas.create", &index, &len, nullptr, 0) != 0) return std::nullopt;
    return index;
  }();
  if (arena) {
    unsigned index = *arena;
    (void)mallctl("thread.arena", nullptr, nullptr, &index, sizeof index);
  }
}

// A thread's allocator cache serves its allocations without the arena's lock, which every pool
// thread would otherwise take for each allocation and each free under a churn of connections,
// spinning on it while its holder is preempted. Only so many threads keep one: a burst of connects starts hundreds,
// and what each cache takes from the arena leaves live objects spread over more of its pages.
constexpr int kCachingThreads = 64;
std::atomic<int> caching_threads{0};

class ThreadCache {
 public:
  ThreadCache() {
    on_ = caching_threads.fetch_add(1, std::memory_order_relaxed) < kCachingThreads;
    if (on_) return;
    caching_threads.fetch_sub(1, std::memory_order_relaxed);
    bool off = false;
    (void)mallctl("thread.tcache.enabled", nullptr, nullptr, &off, sizeof off);
  }
  ~ThreadCache() {
    if (on_) caching_threads.fetch_sub(1, std::memory_order_relaxed);
  }
  ThreadCache(const ThreadCache&) = delete;
  ThreadCache& operator=(const ThreadCache&) = delete;

 private:
  bool on_ = false;
};

// A thread that has waited this long without work hands its cache back: a busy broker's next
// task comes well before, and idle clients and closed connections then keep nothing cached.
constexpr std::chrono::milliseconds kQuietBeforeHandBack{20};
// After the pool's work, the free pages of every arena go back to the system, at most this often
// and for a while after the last task: left to the allocator's decay they would stay resident
// for seconds after connections close, and some are freed only after their task ended.
constexpr std::chrono::milliseconds kPurgeEvery{250};
constexpr std::chrono::milliseconds kPurgeAfterWork{2000};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<std::int64_t> last_task_end_ms{0};
std::atomic<std::int64_t> purged_at_ms{0};

// False while a purge is still owed.
bool hand_back_memory() {
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  const std::int64_t now = now_ms();
  std::int64_t last = purged_at_ms.load(std::memory_order_relaxed);
  const std::int64_t owed_until =
      last_task_end_ms.load(std::memory_order_relaxed) + kPurgeAfterWork.count();
  if (last >= owed_until) return true;
  if (now - last < kPurgeEvery.count()) return false;
  // Another thread purges now.
  if (!purged_at_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  // 4096: every arena.
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  return now >= owed_until;
}

void finish(const std::shared_ptr<WorkerPool::Done::State>& done) {
  if (done != nullptr) done->end();
}

}  // namespace

void WorkerPool::Done::State::end() {
  *ended.lock() = true;
  cv.notify_all();
}

void WorkerPool::Done::join() {
  if (state_ == nullptr) return;
  auto ended = state_->ended.lock();
  state_->cv.wait(ended, [](bool e) { return e; });
}

WorkerPool::WorkerPool(std::size_t keep_idle, std::size_t stack_bytes,
                       std::size_t keep_lingering, std::chrono::milliseconds linger)
    : shared_(std::make_shared<Shared>()) {
  shared_->keep_idle = keep_idle;
  shared_->stack_bytes = stack_bytes;
  shared_->keep_lingering = keep_lingering;
  shared_->linger = linger;
}

WorkerPool::~WorkerPool() {
  std::vector<std::shared_ptr<Worker>> waiting;
  {
    auto idle = shared_->idle.lock();
    idle->closing = true;
    waiting = std::move(idle->waiting);
  }
  for (auto& w : waiting) {
    w->slot.lock()->stop = true;
    w->cv.notify_all();
  }
}

namespace {

// Waits for the worker's next task; false when the thread is to exit instead.
bool next_task(WorkerPool::Worker& w, WorkerPool::Shared& shared,
               const std::shared_ptr<WorkerPool::Worker>& self) {
  {
    auto idle = shared.idle.lock();
    if (idle->closing || idle->waiting.size() >= shared.keep_idle) return false;
    idle->waiting.push_back(self);
  }
  auto has_work = [](WorkerPool::Worker::Slot& s) { return s.task != nullptr || s.stop; };
  using Clock = std::chrono::steady_clock;
  const bool forever = shared.linger == std::chrono::milliseconds::max();
  bool cached = mallctl != nullptr;
  bool purge_owed = false;
  auto linger_end = forever ? Clock::time_point::max() : Clock::now() + shared.linger;
  while (true) {
    {
      auto slot = w.slot.lock();
      std::optional<Clock::duration> wait;
      if (cached) {
        wait = kQuietBeforeHandBack;
      } else if (purge_owed) {
        wait = kPurgeEvery;
      }
      if (!forever) {
        const auto left = std::max(linger_end - Clock::now(), Clock::duration::zero());
        wait = wait ? std::min(*wait, left) : left;
      }
      if (!wait) {
        w.cv.wait(slot, has_work);
        return !slot->stop;
      }
      if (w.cv.wait_for(slot, *wait, has_work)) return !slot->stop;
    }
    if (cached || purge_owed) {
      purge_owed = !hand_back_memory();
      if (cached) trim_stack();
      cached = false;
    }
    if (Clock::now() < linger_end) continue;
    // Still in the list, no task can be on its way: it may leave.
    auto idle = shared.idle.lock();
    auto it = std::find(idle->waiting.begin(), idle->waiting.end(), self);
    if (it != idle->waiting.end() && idle->waiting.size() > shared.keep_lingering) {
      idle->waiting.erase(it);
      return false;
    }
    linger_end = Clock::now() + shared.linger;
  }
}

}  // namespace

std::expected<WorkerPool::Done, std::string> WorkerPool::run(std::string name,
                                                             std::function<void()> task) {
  Done done;
  done.state_ = std::make_shared<Done::State>();
  std::shared_ptr<Worker> waiting;
  {
    auto idle = shared_->idle.lock();
    if (!idle->waiting.empty()) {
      waiting = std::move(idle->waiting.back());
      idle->waiting.pop_back();
    } else {
      ++idle->started;
    }
  }
  if (waiting != nullptr) {
    {
      auto slot = waiting->slot.lock();
      slot->task = std::move(task);
      slot->name = std::move(name);
      slot->done = done.state_;
    }
    waiting->cv.notify_all();
    return done;
  }
  auto w = std::make_shared<Worker>();
  {
    auto slot = w->slot.lock();
    slot->task = std::move(task);
    slot->name = name;
    slot->done = done.state_;
  }
  auto started = base::spawn_sized(name, shared_->stack_bytes, [w, shared = shared_] {
    std::optional<ThreadCache> cache;
    if (mallctl != nullptr) {
      join_pool_arena();
      cache.emplace();
    }
    // The name the thread carries; renaming is a system call, made only for a change.
    std::string shown = w->slot.lock()->name;
    while (true) {
      std::shared_ptr<Done::State> done;
      {
        // Whatever way a task ends, its waiter is let go, once what the task holds is gone: a
        // task kept until the next one would keep an ended connection's socket and session for
        // as long as this thread waits.
        struct Finish {
          std::shared_ptr<Done::State>& done;
          ~Finish() { finish(done); }
        } end{done};
        std::function<void()> task;
        {
          auto slot = w->slot.lock();
          task = std::move(slot->task);
          slot->task = nullptr;
          done = std::move(slot->done);
          if (slot->name != shown) {
            shown = slot->name;
            const std::string short_name = shown.substr(0, 15);
            pthread_setname_np(pthread_self(), short_name.c_str());
          }
        }
        task();
      }
      if (mallctl != nullptr) last_task_end_ms.store(now_ms(), std::memory_order_relaxed);
      done.reset();
      if (!next_task(*w, *shared, w)) {
        // The stack goes to the C library's cache of stacks for later threads, with whatever
        // the tasks touched below the frames still running.
        trim_stack();
        return;
      }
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
  static auto* pool = new WorkerPool(kKeepIdle, session::kThreadStack, kKeepLingering, kLinger);
  return *pool;
}

}  // namespace kvoril_server::mqtt
