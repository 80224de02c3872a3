#pragma once
// What a segment writer keeps for its in-memory postings: the term index (serialized term ->
// recorder) and the arena of the recorders' lists, kept apart so that term entries stay dense.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wendrix_stacker/arena_hashmap.h"
#include "wendrix_stacker/memory_arena.h"

namespace wendrix::postings {

// JSON paths of one segment, numbered in order of first appearance.
class PathToUnorderedId {
 public:
  std::uint32_t get_or_allocate(std::string_view path) {
    if (auto it = ids_.find(path); it != ids_.end()) return it->second;
    return insert_new_path(path);
  }
  std::uint32_t insert_new_path(std::string_view path) {
    const auto id = static_cast<std::uint32_t>(paths_.size());
    paths_.emplace_back(path);
    ids_.emplace(paths_.back(), id);
    return id;
  }
  std::size_t len() const { return paths_.size(); }
  // For each unordered id, the rank of its path in byte order.
  std::vector<std::uint32_t> ordered_ids() const;
  // The paths in byte order.
  std::vector<std::string> ordered_paths() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<std::string> paths_;
  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> ids_;
};

// What indexing the current document changed in the term index, so that a document that fails
// half way can be taken out again: each recorder as it was before the document first touched
// it, and each entry the document created. Bytes the document appended to the arenas stay
// there unused: the restored recorders no longer reach them.
class TermIndexJournal {
 public:
  static constexpr std::size_t kMaxRecorderBytes = 32;

  void save_recorder(std::uint8_t* value, std::size_t len) {
    Saved& saved = saved_.emplace_back();
    saved.value = value;
    saved.len = static_cast<std::uint8_t>(len);
    std::memcpy(saved.bytes, value, len);
  }
  void note_created(wendrix_stacker::Addr entry, std::uint32_t hash) {
    created_.push_back({entry, hash});
  }
  // The document is in: nothing to undo any more.
  void clear() {
    saved_.clear();
    created_.clear();
  }
  void undo(wendrix_stacker::ArenaHashMap& term_index) {
    for (const Saved& saved : saved_) std::memcpy(saved.value, saved.bytes, saved.len);
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      term_index.remove(it->entry, it->hash);
    }
    clear();
  }
  std::uint64_t mem_usage() const {
    return saved_.capacity() * sizeof(Saved) + created_.capacity() * sizeof(Created);
  }

 private:
  struct Saved {
    std::uint8_t* value;
    std::uint8_t bytes[kMaxRecorderBytes];
    std::uint8_t len;
  };
  struct Created {
    wendrix_stacker::Addr entry;
    std::uint32_t hash;
  };
  std::vector<Saved> saved_;
  std::vector<Created> created_;
};

struct IndexingContext {
  // The term index starts this small and doubles as it fills, with table_size slots set aside
  // in its memory from the start.
  static constexpr std::size_t kInitialTableSlots = 8192;

  // arena_pages: the page limit of each of the two arenas.
  explicit IndexingContext(std::size_t table_size,
                           std::uint32_t arena_pages = wendrix_stacker::kMaxPages)
      : term_index(wendrix_stacker::ArenaHashMap::with_reserved_capacity(
            table_size, kInitialTableSlots, arena_pages)),
        postings_arena(arena_pages) {}

  std::uint64_t mem_usage() const { return term_index.mem_usage() + postings_arena.mem_usage(); }

  wendrix_stacker::ArenaHashMap term_index;
  wendrix_stacker::MemoryArena postings_arena;
  PathToUnorderedId path_ids;
  TermIndexJournal journal;
};

// A term as the term index keys it: the field id as u32 big-endian, then the value bytes.
class IndexingTerm {
 public:
  explicit IndexingTerm(std::uint32_t field) { set_field(field); }
  // Starts over on another field, keeping the buffer.
  void set_field(std::uint32_t field) {
    bytes_.clear();
    for (int i = 3; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
  }
  void truncate_value_bytes(std::size_t len) { bytes_.resize(4 + len); }
  void append_bytes(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
  }
  void append_u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void append_u64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // A JSON leaf: the type code then the 8 bytes of the mapped value.
  void append_type_and_fast_value(char type_code, std::uint64_t mapped) {
    bytes_.push_back(static_cast<std::uint8_t>(type_code));
    append_u64(mapped);
  }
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

// The positions of each JSON path within one JSON field of one document.
class IndexingPositionsPerPath {
 public:
  IndexingPosition& get_position_from_id(std::uint32_t id) { return positions_[id]; }
  void clear() { positions_.clear(); }

 private:
  std::unordered_map<std::uint32_t, IndexingPosition> positions_;
};

}  // namespace wendrix::postings
