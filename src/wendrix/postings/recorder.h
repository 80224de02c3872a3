#pragma once
// Recorders: a term's in-memory posting list, a few words copied in and out of the term index,
// whose bytes grow in an arena list. VInts as everywhere (stop bit on the last byte):
//
//   DocIdRecorder           per doc: VInt(doc delta); a term of one doc so far has an empty
//                           list and its doc in last_doc (most terms of a key field)
//   TermFrequencyRecorder   per doc: VInt(doc delta) VInt(tf); the last doc's tf is current_tf
//   TfAndPositionRecorder   per doc: VInt(doc delta), VInt(position + 1) per occurrence, then
//                           0x80 to end the doc, except after the last doc
//
// The first doc's delta is the doc itself.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "wendrix/postings/serializer.h"
#include "wendrix_stacker/expull.h"
#include "wendrix_stacker/memory_arena.h"

namespace wendrix::postings {

using wendrix_stacker::ArenaResult;
using wendrix_stacker::MemoryArena;

// One pair of buffers serves every term of a field while it is serialized.
struct BufferLender {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> positions;
};

namespace detail {
// The append that opens a block, out of line so that the common one inlines into the recorders.
// The list goes in and comes back by value: the recorder holding it never has its address
// taken, and its fields stay in registers.
struct Appended {
  wendrix_stacker::ExpUnrolledLinkedList list;
  bool ok;
};
[[gnu::noinline]] Appended append_to_next_block(wendrix_stacker::ExpUnrolledLinkedList list,
                                                MemoryArena& arena, std::uint64_t bytes,
                                                std::uint32_t n);

[[gnu::always_inline]] inline ArenaResult<void> append_vint(
    wendrix_stacker::ExpUnrolledLinkedList& stack, MemoryArena& arena, std::uint32_t value) {
  std::uint8_t buf[5];
  std::uint32_t n = 0;
  while (value >= 128) {
    buf[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value | 0x80);
  // Nearly every VInt fits the open block: written in place, as extend_from_slice would.
  if (n <= stack.remaining_cap) [[likely]] {
    std::uint8_t* out = arena.bytes_mut(stack.tail);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = buf[i];
    stack.tail = stack.tail.offset(n);
    stack.remaining_cap = static_cast<std::uint16_t>(stack.remaining_cap - n);
    return {};
  }
  std::uint64_t packed = 0;
  std::memcpy(&packed, buf, n);
  const Appended appended = append_to_next_block(stack, arena, packed, n);
  stack = appended.list;
  if (!appended.ok) return std::unexpected(wendrix_stacker::ArenaError{});
  return {};
}
// A recorder's fields are copied between the term index and registers one by one, each at its
// own width: a whole-struct copy right after narrow stores to some of its fields cannot take the
// stored values from the store buffer and waits for them to reach the cache.
template <class T>
inline void load_field(const std::uint8_t* from, std::size_t offset, T& field) {
  std::memcpy(&field, from + offset, sizeof field);
}
template <class T>
inline void store_field(std::uint8_t* to, std::size_t offset, const T& field) {
  std::memcpy(to + offset, &field, sizeof field);
}
using List = wendrix_stacker::ExpUnrolledLinkedList;
inline void load_list(const std::uint8_t* from, List& list) {
  load_field(from, offsetof(List, block_num), list.block_num);
  load_field(from, offsetof(List, head), list.head);
  load_field(from, offsetof(List, tail), list.tail);
  load_field(from, offsetof(List, remaining_cap), list.remaining_cap);
}
inline void store_list(std::uint8_t* to, const List& list) {
  store_field(to, offsetof(List, block_num), list.block_num);
  store_field(to, offsetof(List, head), list.head);
  store_field(to, offsetof(List, tail), list.tail);
  store_field(to, offsetof(List, remaining_cap), list.remaining_cap);
}
// Decodes one VInt at bytes[pos]; a broken one stops the thread (recorded lists never hold one).
std::uint32_t read_recorded_vint_slow(const std::vector<std::uint8_t>& bytes, std::size_t& pos);
inline std::uint32_t read_recorded_vint(const std::vector<std::uint8_t>& bytes, std::size_t& pos) {
  if (pos < bytes.size() && (bytes[pos] & 0x80) != 0) return bytes[pos++] & 0x7F;
  return read_recorded_vint_slow(bytes, pos);
}
}  // namespace detail

struct DocIdRecorder {
  wendrix_stacker::ExpUnrolledLinkedList stack;
  std::uint32_t last_doc = 0;

  void load(const std::uint8_t* from) {
    detail::load_list(from + offsetof(DocIdRecorder, stack), stack);
    detail::load_field(from, offsetof(DocIdRecorder, last_doc), last_doc);
  }
  void store(std::uint8_t* to) const {
    detail::store_list(to + offsetof(DocIdRecorder, stack), stack);
    detail::store_field(to, offsetof(DocIdRecorder, last_doc), last_doc);
  }
  // A new term's first doc allocates nothing: its list opens at the second.
  [[gnu::always_inline]] ArenaResult<void> first_doc(std::uint32_t doc, MemoryArena&) {
    last_doc = doc;
    return {};
  }
  [[gnu::always_inline]] ArenaResult<void> new_doc(std::uint32_t doc, MemoryArena& arena) {
    if (stack.head.is_null()) {
      ArenaResult<void> first = detail::append_vint(stack, arena, last_doc);
      if (!first) return first;
    }
    const std::uint32_t delta = doc - last_doc;
    last_doc = doc;
    return detail::append_vint(stack, arena, delta);
  }
  [[gnu::always_inline]] ArenaResult<void> add_position(std::uint32_t, MemoryArena&) { return {}; }
  [[gnu::always_inline]] ArenaResult<void> end_doc(MemoryArena&) { return {}; }
  std::optional<std::uint32_t> doc_count() const { return std::nullopt; }
  static constexpr bool records_term_freq() { return false; }
  // Hands the docs, in order, to emit(doc); scratch holds the list's bytes meanwhile.
  template <class F>
  void for_each_doc(const MemoryArena& arena, std::vector<std::uint8_t>& scratch, F&& emit) const {
    if (stack.head.is_null()) {
      emit(last_doc);
      return;
    }
    scratch.clear();
    stack.read_to_end(arena, scratch);
    std::uint32_t doc = 0;
    for (std::size_t pos = 0; pos < scratch.size();) {
      doc += detail::read_recorded_vint(scratch, pos);
      emit(doc);
    }
  }
  void serialize(const MemoryArena& arena, FieldSerializer& serializer, BufferLender& lender) const;
};

struct TermFrequencyRecorder {
  wendrix_stacker::ExpUnrolledLinkedList stack;
  std::uint32_t last_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t term_doc_freq = 0;

  void load(const std::uint8_t* from) {
    detail::load_list(from + offsetof(TermFrequencyRecorder, stack), stack);
    detail::load_field(from, offsetof(TermFrequencyRecorder, last_doc), last_doc);
    detail::load_field(from, offsetof(TermFrequencyRecorder, current_tf), current_tf);
    detail::load_field(from, offsetof(TermFrequencyRecorder, term_doc_freq), term_doc_freq);
  }
  void store(std::uint8_t* to) const {
    detail::store_list(to + offsetof(TermFrequencyRecorder, stack), stack);
    detail::store_field(to, offsetof(TermFrequencyRecorder, last_doc), last_doc);
    detail::store_field(to, offsetof(TermFrequencyRecorder, current_tf), current_tf);
    detail::store_field(to, offsetof(TermFrequencyRecorder, term_doc_freq), term_doc_freq);
  }
  [[gnu::always_inline]] ArenaResult<void> first_doc(std::uint32_t doc, MemoryArena& arena) {
    return new_doc(doc, arena);
  }
  [[gnu::always_inline]] ArenaResult<void> new_doc(std::uint32_t doc, MemoryArena& arena) {
    const std::uint32_t delta = doc - last_doc;
    last_doc = doc;
    ++term_doc_freq;
    return detail::append_vint(stack, arena, delta);
  }
  [[gnu::always_inline]] ArenaResult<void> add_position(std::uint32_t, MemoryArena&) {
    ++current_tf;
    return {};
  }
  [[gnu::always_inline]] ArenaResult<void> end_doc(MemoryArena& arena) {
    const std::uint32_t tf = current_tf;
    current_tf = 0;
    return detail::append_vint(stack, arena, tf);
  }
  std::optional<std::uint32_t> doc_count() const { return term_doc_freq; }
  static constexpr bool records_term_freq() { return true; }
  void serialize(const MemoryArena& arena, FieldSerializer& serializer, BufferLender& lender) const;
};

struct TfAndPositionRecorder {
  wendrix_stacker::ExpUnrolledLinkedList stack;
  std::uint32_t last_doc = 0;
  std::uint32_t term_doc_freq = 0;

  void load(const std::uint8_t* from) {
    detail::load_list(from + offsetof(TfAndPositionRecorder, stack), stack);
    detail::load_field(from, offsetof(TfAndPositionRecorder, last_doc), last_doc);
    detail::load_field(from, offsetof(TfAndPositionRecorder, term_doc_freq), term_doc_freq);
  }
  void store(std::uint8_t* to) const {
    detail::store_list(to + offsetof(TfAndPositionRecorder, stack), stack);
    detail::store_field(to, offsetof(TfAndPositionRecorder, last_doc), last_doc);
    detail::store_field(to, offsetof(TfAndPositionRecorder, term_doc_freq), term_doc_freq);
  }
  [[gnu::always_inline]] ArenaResult<void> first_doc(std::uint32_t doc, MemoryArena& arena) {
    return new_doc(doc, arena);
  }
  [[gnu::always_inline]] ArenaResult<void> new_doc(std::uint32_t doc, MemoryArena& arena) {
    const std::uint32_t delta = doc - last_doc;
    last_doc = doc;
    ++term_doc_freq;
    return detail::append_vint(stack, arena, delta);
  }
  // Stored as position + 1 so that 0 can end a document.
  [[gnu::always_inline]] ArenaResult<void> add_position(std::uint32_t position,
                                                        MemoryArena& arena) {
    return detail::append_vint(stack, arena, position + 1);
  }
  [[gnu::always_inline]] ArenaResult<void> end_doc(MemoryArena& arena) {
    return detail::append_vint(stack, arena, 0);
  }
  std::optional<std::uint32_t> doc_count() const { return term_doc_freq; }
  static constexpr bool records_term_freq() { return true; }
  void serialize(const MemoryArena& arena, FieldSerializer& serializer, BufferLender& lender) const;
};

}  // namespace wendrix::postings
