/*
 * Turns the bytes a recorder gathered in the arena back into documents and passes them, in doc
 * order, to FieldSerializer::write_doc. The two serialize methods that carry frequencies copy the
 * list into the lender's byte buffer and rebuild ids by summing deltas from zero. The doc-id one
 * leaves that to for_each_doc and reports a frequency of 0.
 */
#include "wendrix/postings/recorder.h"

#include "base/thread.h"

namespace wendrix::postings {

namespace detail {

// Low seven bits come first: bytes 0x2C 0x82 give 44 + (2 << 7) = 300. Running out of bytes, or
// five bytes without a stop bit, leads to the throw.
std::uint32_t read_recorded_vint_slow(const std::vector<std::uint8_t>& bytes, std::size_t& pos) {
  std::uint32_t value = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= bytes.size()) break;
    const std::uint8_t b = bytes[pos++];
    value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (b & 0x80) return value;
  }
  throw base::ThreadStop("Corrupted data. Invalid VInt 32");
}

Appended append_to_next_block(wendrix_stacker::ExpUnrolledLinkedList list, MemoryArena& arena,
                              std::uint64_t bytes, std::uint32_t n) {
  std::uint8_t buf[8];
  std::memcpy(buf, &bytes, sizeof buf);
  const bool ok =
      list.writer(arena).extend_from_slice(std::span<const std::uint8_t>(buf, n)).has_value();
  return {list, ok};
}

}  // namespace detail

void DocIdRecorder::serialize(const MemoryArena& arena, FieldSerializer& serializer,
                              BufferLender& lender) const {
  for_each_doc(arena, lender.bytes, [&](std::uint32_t doc) { serializer.write_doc(doc, 0, {}); });
}

void TermFrequencyRecorder::serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                      BufferLender& lender) const {
  lender.bytes.clear();
  stack.read_to_end(arena, lender.bytes);
  std::uint32_t doc = 0;
  std::size_t pos = 0;
  while (pos < lender.bytes.size()) {
    doc += detail::read_recorded_vint(lender.bytes, pos);
    // The open document's frequency was never written to the list.
    const std::uint32_t tf =
        pos < lender.bytes.size() ? detail::read_recorded_vint(lender.bytes, pos) : current_tf;
    serializer.write_doc(doc, tf, {});
  }
}

void TfAndPositionRecorder::serialize(const MemoryArena& arena, FieldSerializer& serializer,
                                      BufferLender& lender) const {
  lender.bytes.clear();
  stack.read_to_end(arena, lender.bytes);
  std::uint32_t doc = 0;
  std::size_t pos = 0;
  while (pos < lender.bytes.size()) {
    doc += detail::read_recorded_vint(lender.bytes, pos);
    lender.positions.clear();
    // Starting at 1 undoes the stored position + 1: positions 3 and 7 are recorded as 4 and 8 and
    // come out as deltas 3 and 4.
    std::uint32_t previous = 1;
    while (pos < lender.bytes.size()) {
      const std::uint32_t v = detail::read_recorded_vint(lender.bytes, pos);
      // The term's last doc may have no 0 behind it; the end of the bytes closes it instead.
      if (v == 0) break;
      lender.positions.push_back(v - previous);
      previous = v;
    }
    serializer.write_doc(doc, static_cast<std::uint32_t>(lender.positions.size()),
                         lender.positions);
  }
}

}  // namespace wendrix::postings
