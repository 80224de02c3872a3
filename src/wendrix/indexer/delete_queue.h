#pragma once
// The shared, append-only queue of delete operations. Consumers read it through cursors of their
// own; operations are gathered into immutable blocks lazily, when a cursor runs off the newest
// block, so readers scan without locks except at block boundaries.

#include <cstdint>
#include <memory>
#include <vector>

#include "wendrix/indexer/stamper.h"
#include "wendrix/query/weight.h"

namespace wendrix::indexer {

struct DeleteOperation {
  Opstamp opstamp = 0;
  std::unique_ptr<query::Weight> target;
};

class DeleteCursor;

class DeleteQueue {
 public:
  struct Inner;
  struct Block;

  DeleteQueue();

  void push(DeleteOperation operation) const;
  // Stands after the newest block's operations; operations not yet gathered lie ahead of it.
  DeleteCursor cursor() const;

 private:
  friend class DeleteCursor;
  explicit DeleteQueue(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Block> get_last_block() const;

  std::shared_ptr<Inner> inner_;
};

class DeleteCursor {
 public:
  // The operation at the cursor, or nullptr when the queue holds nothing further for it.
  const DeleteOperation* get();
  bool advance();
  // Afterwards get() is the first operation stamped at least target, or nullptr.
  void skip_to(Opstamp target_opstamp);

 private:
  friend class DeleteQueue;
  DeleteCursor(std::shared_ptr<DeleteQueue::Block> block, std::size_t pos)
      : block_(std::move(block)), pos_(pos) {}
  bool load_block_if_required();

  std::shared_ptr<DeleteQueue::Block> block_;
  std::size_t pos_;
};

}  // namespace wendrix::indexer
