#pragma once
// Recorders: a term's in-memory posting list, a few words copied in and out of the term index,
// whose bytes grow in an arena list. VInts as everywhere (stop bit on the last byte):
//
//   DocIdRecorder           per doc: VInt(doc delta)
//   TermFrequencyRecorder   per doc: VInt(doc delta) VInt(tf); the last doc's tf is current_tf
//   TfAndPositionRecorder   per doc: VInt(doc delta), VInt(position + 1) per occurrence, then
//                           0x80 to end the doc, except after the last doc
//
// The first doc's delta is the doc itself.

#include <cstdint>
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
inline ArenaResult<void> append_vint(wendrix_stacker::ExpUnrolledLinkedList& stack,
                                     MemoryArena& arena, std::uint32_t value) {
  std::uint8_t buf[5];
  std::uint32_t n = 0;
  while (value >= 128) {
    buf[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buf[n++] = static_cast<std::uint8_t>(value | 0x80);
  // Nearly every VInt fits the open block: written in place, as extend_from_slice would.
  if (n <= stack.remaining_cap) {
    std::uint8_t* out = arena.bytes_mut(stack.tail);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = buf[i];
    stack.tail = stack.tail.offset(n);
    stack.remaining_cap = static_cast<std::uint16_t>(stack.remaining_cap - n);
    return {};
  }
  // Through a copy, so that the recorder holding the list can stay in registers.
  wendrix_stacker::ExpUnrolledLinkedList list = stack;
  ArenaResult<void> written =
      list.writer(arena).extend_from_slice(std::span<const std::uint8_t>(buf, n));
  stack = list;
  return written;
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

  ArenaResult<void> new_doc(std::uint32_t doc, MemoryArena& arena) {
    const std::uint32_t delta = doc - last_doc;
    last_doc = doc;
    return detail::append_vint(stack, arena, delta);
  }
  ArenaResult<void> add_position(std::uint32_t, MemoryArena&) { return {}; }
  ArenaResult<void> end_doc(MemoryArena&) { return {}; }
  std::optional<std::uint32_t> doc_count() const { return std::nullopt; }
  static constexpr bool records_term_freq() { return false; }
  void serialize(const MemoryArena& arena, FieldSerializer& serializer, BufferLender& lender) const;
};

struct TermFrequencyRecorder {
  wendrix_stacker::ExpUnrolledLinkedList stack;
  std::uint32_t last_doc = 0;
  std::uint32_t current_tf = 0;
  std::uint32_t term_doc_freq = 0;

  ArenaResult<void> new_doc(std::uint32_t doc, MemoryArena& arena) {
    const std::uint32_t delta = doc - last_doc;
    last_doc = doc;
    ++term_doc_freq;
    return detail::append_vint(stack, arena, delta);
  }
  ArenaResult<void> add_position(std::uint32_t, MemoryArena&) {
    ++current_tf;
    return {};
  }
  ArenaResult<void> end_doc(MemoryArena& arena) {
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

  ArenaResult<void> new_doc(std::uint32_t doc, MemoryArena& arena) {
    const std::uint32_t delta = doc - last_doc;
    last_doc = doc;
    ++term_doc_freq;
    return detail::append_vint(stack, arena, delta);
  }
  // Stored as position + 1 so that 0 can end a document.
  ArenaResult<void> add_position(std::uint32_t position, MemoryArena& arena) {
    return detail::append_vint(stack, arena, position + 1);
  }
  ArenaResult<void> end_doc(MemoryArena& arena) { return detail::append_vint(stack, arena, 0); }
  std::optional<std::uint32_t> doc_count() const { return term_doc_freq; }
  static constexpr bool records_term_freq() { return true; }
  void serialize(const MemoryArena& arena, FieldSerializer& serializer, BufferLender& lender) const;
};

}  // namespace wendrix::postings
