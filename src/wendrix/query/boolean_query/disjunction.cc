/*
 * Keeps wrapped scorers in heap order, so that a smallest cached document is at the front. The
 * constructor orders the whole array; each later push or pop repairs one path between root and
 * leaf. A wrapper's cached_doc must be current when it is pushed, since nothing here refreshes it.
 */
#include "wendrix/query/boolean_query/disjunction.h"

namespace wendrix::query {

ScorerHeap::ScorerHeap(std::vector<ScorerWrapper> items) : items_(std::move(items)) {
  // With 5 items this visits 1, then 0; leaves need no sifting, and testing before the decrement
  // lets the unsigned index stop after the root.
  for (std::size_t i = items_.size() / 2; i-- > 0;) sift_down(i);
}

std::size_t ScorerHeap::smaller_child(std::size_t i) const {
  const std::size_t left = 2 * i + 1;
  const std::size_t right = left + 1;
  if (left >= items_.size()) return i;
  if (right >= items_.size()) return left;
  return items_[left].cached_doc < items_[right].cached_doc ? left : right;
}

void ScorerHeap::sift_down(std::size_t i) {
  for (;;) {
    const std::size_t child = smaller_child(i);
    if (child == i || items_[i].cached_doc <= items_[child].cached_doc) return;
    std::swap(items_[i], items_[child]);
    i = child;
  }
}

void ScorerHeap::sift_up(std::size_t i) {
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(items_[i].cached_doc < items_[parent].cached_doc)) return;
    std::swap(items_[i], items_[parent]);
    i = parent;
  }
}

void ScorerHeap::push(ScorerWrapper item) {
  items_.push_back(std::move(item));
  sift_up(items_.size() - 1);
}

ScorerWrapper ScorerHeap::pop() {
  ScorerWrapper top = std::move(items_.front());
  ScorerWrapper last = std::move(items_.back());
  items_.pop_back();
  if (items_.empty()) return top;
  // Walk the hole from the root to the bottom, then place the last element there and sift it up.
  std::size_t hole = 0;
  for (std::size_t child = smaller_child(hole); child != hole; child = smaller_child(hole)) {
    items_[hole] = std::move(items_[child]);
    hole = child;
  }
  items_[hole] = std::move(last);
  // The hole went down without looking at last, which may be smaller than its new parent.
  sift_up(hole);
  return top;
}

}  // namespace wendrix::query
