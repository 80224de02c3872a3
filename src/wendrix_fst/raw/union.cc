/*
 * Merges sorted streams with a min-heap that holds at most one pending item per stream.
 * Union::next takes the slot with the smallest key, gathers the others with the same key, and
 * returns views into its own members. A slot moves from the heap to the union and back through
 * refill, which is what advances its stream.
 */
#include "wendrix_fst/raw/union.h"

#include <algorithm>

namespace wendrix_fst::raw {

StreamHeap::StreamHeap(std::vector<std::unique_ptr<Streamer>> streams)
    : streams_(std::move(streams)) {
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    Slot slot{i, {}, 0};
    slot.input.reserve(64);
    refill(std::move(slot));
  }
}

void StreamHeap::refill(Slot slot) {
  auto item = streams_[slot.idx]->next();
  if (!item) return;
  slot.input.assign(item->first.begin(), item->first.end());
  slot.output = item->second;
  heap_.push_back(std::move(slot));
  std::push_heap(heap_.begin(), heap_.end(), Greater{});
}

std::optional<Slot> StreamHeap::pop() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), Greater{});
  Slot top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

const std::vector<std::uint8_t>* StreamHeap::peek_input() const {
  return heap_.empty() ? nullptr : &heap_.front().input;
}

const Error* StreamHeap::error() const {
  for (const auto& s : streams_) {
    if (const Error* e = s->error()) return e;
  }
  return nullptr;
}

std::optional<Union::Item> Union::next() {
  // The previous item's key is a view of current_->input, so its slot may be refilled only once
  // the caller asks for the next item.
  if (current_) {
    heap_.refill(std::move(*current_));
    current_.reset();
  }
  current_ = heap_.pop();
  if (!current_) return std::nullopt;
  outs_.clear();
  outs_.push_back({current_->idx, current_->output});
  while (const auto* input = heap_.peek_input()) {
    if (*input != current_->input) break;
    // peek_input has just returned a key, so pop cannot be empty here. Greater breaks key ties by
    // value, so outs_ fills in ascending value order.
    Slot same = *heap_.pop();
    outs_.push_back({same.idx, same.output});
    heap_.refill(std::move(same));
  }
  return Item{current_->input, outs_};
}

}  // namespace wendrix_fst::raw
