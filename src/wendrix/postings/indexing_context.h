#pragma once
// What a segment writer keeps for its in-memory postings: the term index (serialized term ->
// recorder) and the arena of the recorders' lists, kept apart so that term entries stay dense.

#include <cstdint>
#include <cstring>
#include <vector>

#include "wendrix_stacker/arena_hashmap.h"
#include "wendrix_stacker/memory_arena.h"

namespace wendrix::postings {

struct IndexingContext {
  explicit IndexingContext(std::size_t table_size)
      : term_index(wendrix_stacker::ArenaHashMap::with_capacity(table_size)) {}

  std::uint64_t mem_usage() const { return term_index.mem_usage() + postings_arena.mem_usage(); }

  wendrix_stacker::ArenaHashMap term_index;
  wendrix_stacker::MemoryArena postings_arena;
};

// A term as the term index keys it: the field id as u32 big-endian, then the value bytes.
class IndexingTerm {
 public:
  explicit IndexingTerm(std::uint32_t field) {
    for (int i = 3; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
  }
  void truncate_value_bytes(std::size_t len) { bytes_.resize(4 + len); }
  void append_bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  std::size_t value_len() const { return bytes_.size() - 4; }
  std::span<const std::uint8_t> serialized_term() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Where the tokens of a field (or JSON path) stand within the current document.
struct IndexingPosition {
  std::uint32_t token_count = 0;
  std::uint32_t end_position = 0;
};

}  // namespace wendrix::postings
