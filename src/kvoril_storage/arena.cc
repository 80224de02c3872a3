#include "kvoril_storage/arena.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace kvoril_storage::arena {
namespace {

// Blocks made ready ahead of the writers that take them. Few are kept, as each is memory held
// for a future memtable: enough to cover a burst of block openings while the next are filled.
// The helper starts with the first block taken, so a process whose memtables stay small never
// runs it; it lives as long as the process, as the reserve is shared by every engine in it.
class BlockReserve {
 public:
  static BlockReserve& get() {
    // Never destroyed: the helper may still be filling when the process exits.
    static BlockReserve* reserve = [] {
      auto* r = new BlockReserve;
      // A child of fork has no helper and must not inherit the lock held: the lock is taken
      // around the fork, and the child starts a helper of its own at its first take.
      ::pthread_atfork([] { get().mu_.lock(); }, [] { get().mu_.unlock(); },
                       [] {
                         BlockReserve& child = get();
                         child.started_ = false;
                         child.mu_.unlock();
                       });
      return r;
    }();
    return *reserve;
  }

  Pages take() {
    {
      std::lock_guard lock(mu_);
      if (!started_) start();
      if (!ready_.empty()) {
        Pages p = std::move(ready_.back());
        ready_.pop_back();
        wanted_.notify_one();
        return p;
      }
      wanted_.notify_one();
    }
    return allocate_pages(Arena::kMaxBlockBytes);
  }

  void give(Pages p) {
    std::lock_guard lock(mu_);
    if (ready_.size() >= kMostKept) return;
    ready_.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t kReady = 4;
  // Blocks given back by dead arenas are kept up to one large memtable's worth: the next
  // memtable of a busy engine takes as many, and backing fresh ones costs the helper a fault and
  // the system's zeroing per page, CPU the writers of a loaded machine share.
  static constexpr std::size_t kMostKept = 16;

  // Under mu_.
  void start() {
    started_ = true;
    ready_.reserve(kReady);
    try {
      base::spawn("arena reserve", [this] { fill(); }).detach();
    } catch (const std::system_error&) {
      // No thread: every block is then allocated by its taker, as without a reserve.
    }
  }

  void fill() {
    std::unique_lock lock(mu_);
    for (;;) {
      wanted_.wait(lock, [this] { return ready_.size() < kReady; });
      lock.unlock();
      Pages p;
      try {
        p = allocate_pages(Arena::kMaxBlockBytes);
        // One write per small page backs the block (a huge page backs it at the first).
        for (std::size_t at = 0; at < Arena::kMaxBlockBytes; at += 4096) {
          static_cast<volatile std::byte*>(p.get())[at] = std::byte{0};
        }
      } catch (const std::bad_alloc&) {
        // Memory is short: takers allocate for themselves, and the next take wakes this again.
        lock.lock();
        wanted_.wait(lock);
        continue;
      }
      lock.lock();
      ready_.push_back(std::move(p));
    }
  }

  std::mutex mu_;
  std::condition_variable wanted_;
  std::vector<Pages> ready_;
  bool started_ = false;
};

}  // namespace

Pages allocate_pages(std::size_t bytes) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t align = bytes >= kHugePage ? kHugePage : kLineBytes;
  Pages p(static_cast<std::byte*>(::operator new[](bytes, std::align_val_t{align})),
          PagesFree{align});
  // Advice only: without huge pages the memory serves as it is.
  if (align == kHugePage) ::madvise(p.get(), bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
  return p;
}

Pages take_block() { return BlockReserve::get().take(); }

void give_block(Pages block) {
  if (block) BlockReserve::get().give(std::move(block));
}

Arena::~Arena() {
  for (Pages& block : whole_blocks_) give_block(std::move(block));
}

void* Arena::allocate_in_new_block(std::size_t bytes) {
  // A large request gets a block of its own, so the current block's tail is not wasted.
  if (bytes > next_block_bytes_ / 4) {
    auto& block = blocks_.emplace_back(allocate_pages(bytes));
    reserved_ += bytes;
    return block.get();
  }
  // Blocks align to a cache line at least, which covers every request.
  std::size_t size = next_block_bytes_;
  next_block_bytes_ = std::min(next_block_bytes_ * 2, kMaxBlockBytes);
  auto& block = size == kMaxBlockBytes ? whole_blocks_.emplace_back(take_block())
                                       : blocks_.emplace_back(allocate_pages(size));
  reserved_ += size;
  cursor_ = block.get() + bytes;
  left_ = size - bytes;
  return block.get();
}

}  // namespace kvoril_storage::arena
