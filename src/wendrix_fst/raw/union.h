#pragma once
// Merges several streams into one ascending stream that yields every distinct key once, with the
// (stream number, value) pairs of the streams that hold it, in ascending order of value.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wendrix_fst/raw/stream.h"

namespace wendrix_fst::raw {

struct IndexedOutput {
  std::size_t index;
  Output value;
  friend bool operator==(const IndexedOutput&, const IndexedOutput&) = default;
};

struct Slot {
  std::size_t idx;
  std::vector<std::uint8_t> input;
  Output output;
};

class StreamHeap {
 public:
  explicit StreamHeap(std::vector<std::unique_ptr<Streamer>> streams);

  // Asks the slot's stream for its next item; a finished stream's slot is dropped for good.
  void refill(Slot slot);
  std::optional<Slot> pop();
  // The smallest slot's key, when any.
  const std::vector<std::uint8_t>* peek_input() const;
  // The first error among the streams.
  const Error* error() const;

 private:
  struct Greater {
    bool operator()(const Slot& a, const Slot& b) const {
      if (a.input != b.input) return a.input > b.input;
      return a.output > b.output;
    }
  };

  std::vector<std::unique_ptr<Streamer>> streams_;
  std::vector<Slot> heap_;  // a min-heap under Greater
};

class Union {
 public:
  using Item = std::pair<Key, std::span<const IndexedOutput>>;

  explicit Union(std::vector<std::unique_ptr<Streamer>> streams) : heap_(std::move(streams)) {}

  // Nothing once every stream is finished; the item stays valid until the next call.
  std::optional<Item> next();
  // A damaged transducer stops its stream; callers check this after the union ends.
  const Error* error() const { return heap_.error(); }

 private:
  StreamHeap heap_;
  std::vector<IndexedOutput> outs_;
  std::optional<Slot> current_;
};

}  // namespace wendrix_fst::raw
