/*
 * Keeps pushed delete operations in a shared pending list until a cursor at the end of the newest
 * block turns them into the next block of a linked chain. The newest block's link owns the shared
 * state, while that state refers back to the block weakly, so the two form no ownership cycle.
 * Where both locks are needed, the block's link is locked before the queue state.
 */
#include "wendrix/indexer/delete_queue.h"

#include <variant>

#include "base/sync.h"
#include "base/thread.h"

namespace wendrix::indexer {

namespace {
constexpr const char* kQueueLockStop = "Failed to acquire write lock on delete queue writer";
constexpr const char* kLinkLockStop = "Failed to acquire write lock in delete queue";
}  // namespace

struct DeleteQueue::Inner {
  struct State {
    std::vector<DeleteOperation> writer;
    std::weak_ptr<Block> last_block;
  };
  base::RwLock<State> state{"delete queue"};
};

struct DeleteQueue::Block {
  // Writer: the newest block, holding the queue; Closed: the successor, fixed for good.
  using Next = std::variant<std::shared_ptr<Inner>, std::shared_ptr<Block>>;

  Block(std::shared_ptr<const std::vector<DeleteOperation>> ops, std::shared_ptr<Inner> queue)
      : operations(std::move(ops)), next("delete queue link", std::move(queue)) {}

  // A long chain of passed blocks is released one by one, not by recursion.
  ~Block() {
    // Taking the link out first leaves each block nothing to destroy recursively. With A -> B -> C
    // and only A's holder gone, B and then C are freed in turn; a block held elsewhere ends the
    // walk.
    std::shared_ptr<Block> successor = take_successor();
    while (successor && successor.use_count() == 1) successor = successor->take_successor();
  }

  std::shared_ptr<Block> take_successor() {
    auto guard = next.try_write();
    if (!guard) return nullptr;
    auto* closed = std::get_if<std::shared_ptr<Block>>(&**guard);
    return closed ? std::move(*closed) : nullptr;
  }

  std::shared_ptr<const std::vector<DeleteOperation>> operations;
  base::RwLock<Next> next;
};

DeleteQueue::DeleteQueue() : inner_(std::make_shared<Inner>()) {}

void DeleteQueue::push(DeleteOperation operation) const {
  auto state = inner_->state.try_write();
  if (!state) base::stop_thread(kQueueLockStop);
  (*state)->writer.push_back(std::move(operation));
}

std::shared_ptr<DeleteQueue::Block> DeleteQueue::get_last_block() const {
  {
    auto state = inner_->state.try_read();
    if (!state) base::stop_thread(kQueueLockStop);
    if (auto block = (*state)->last_block.lock()) return block;
  }
  auto state = inner_->state.try_write();
  if (!state) base::stop_thread(kQueueLockStop);
  // Another thread may have created a block between the two locks. A second one would split the
  // cursors over separate chains.
  if (auto block = (*state)->last_block.lock()) return block;
  auto block = std::make_shared<Block>(std::make_shared<const std::vector<DeleteOperation>>(),
                                       inner_);
  (*state)->last_block = block;
  return block;
}

DeleteCursor DeleteQueue::cursor() const {
  auto block = get_last_block();
  const std::size_t pos = block->operations->size();
  return DeleteCursor(std::move(block), pos);
}

bool DeleteCursor::load_block_if_required() {
  if (pos_ < block_->operations->size()) return true;
  std::shared_ptr<DeleteQueue::Block> successor;
  {
    auto next = block_->next.try_read();
    if (!next) base::stop_thread(kLinkLockStop);
    if (auto* closed = std::get_if<std::shared_ptr<DeleteQueue::Block>>(&**next)) {
      successor = *closed;
    }
  }
  if (!successor) {
    auto next = block_->next.try_write();
    if (!next) base::stop_thread(kLinkLockStop);
    // Another cursor may have closed this link meanwhile; gathering again would overwrite its
    // successor and lose those operations.
    if (auto* closed = std::get_if<std::shared_ptr<DeleteQueue::Block>>(&**next)) {
      successor = *closed;
    } else {
      std::shared_ptr<DeleteQueue::Inner> queue =
          std::get<std::shared_ptr<DeleteQueue::Inner>>(**next);
      {
        auto state = queue->state.try_write();
        if (!state) base::stop_thread(kQueueLockStop);
        // Block and position stay unchanged, so a later call can succeed after a push. It also
        // means a gathered block is never empty, which makes position 0 valid below.
        if ((*state)->writer.empty()) return false;
        std::vector<DeleteOperation> gathered = std::move((*state)->writer);
        (*state)->writer.clear();
        gathered.shrink_to_fit();
        successor = std::make_shared<DeleteQueue::Block>(
            std::make_shared<const std::vector<DeleteOperation>>(std::move(gathered)), queue);
        (*state)->last_block = successor;
      }
      **next = successor;
    }
  }
  block_ = std::move(successor);
  pos_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::get() {
  if (!load_block_if_required()) return nullptr;
  // The pointer refers into the block, which this cursor releases when a later call moves it on.
  return &(*block_->operations)[pos_];
}

bool DeleteCursor::advance() {
  if (!load_block_if_required()) return false;
  ++pos_;
  return true;
}

// Scans forward only: with stamps 3, 5, 8 and target 5 it passes 3 and stops at 5.
void DeleteCursor::skip_to(Opstamp target_opstamp) {
  while (const DeleteOperation* op = get()) {
    if (op->opstamp >= target_opstamp) return;
    advance();
  }
}

}  // namespace wendrix::indexer
