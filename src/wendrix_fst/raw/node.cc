/*
 * Decodes nodes in place from the transducer's bytes and reads their transitions. NodeView::at
 * starts at the state byte and works towards lower addresses, checking before each step that
 * enough bytes remain, and records where the parts of the node lie. The other methods rely on
 * those positions and do not repeat the checks. What remains for transition is the target, which
 * is tested as it is read.
 */
#include "wendrix_fst/raw/node.h"

namespace wendrix_fst::raw {

std::uint8_t pack_size(std::uint64_t v) {
  // Starts at 1 because 0 still takes a byte; 255 gives 1 and 256 gives 2. The limit of 8 also
  // prevents a shift by 64 bits, which is undefined.
  std::uint8_t n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

std::uint8_t common_index(std::uint8_t b) {
  // The added one keeps 0 free for "not in the table": 't', at position 0, gets index 1.
  const std::size_t pos = FREQUENT_INPUT_BYTES.find(static_cast<char>(b));
  return pos == std::string_view::npos ? 0 : static_cast<std::uint8_t>(pos + 1);
}

// Reads width bytes, lowest first; width 0 gives 0. The width may be at most 8, which at() ensures
// for sizes read from a node.
std::uint64_t NodeView::read_packed(std::uint64_t at, unsigned width) const {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= std::uint64_t{data_[at + i]} << (8 * i);
  return v;
}

NodeView::Result<NodeView> NodeView::at(std::span<const std::uint8_t> data, CompiledAddr addr,
                                        std::uint64_t version) {
  NodeView n;
  n.data_ = data.data();
  n.addr_ = addr;
  // The member defaults already describe this node: final, no transitions, output 0. It has no
  // bytes, so the range check below must not see it.
  if (addr == ADDR_EMPTY_FINAL) return n;
  // The node area is [16, len - 16); every byte of the node must lie inside it.
  if (data.size() < kHeaderLen + kFooterLen || addr < kHeaderLen ||
      addr >= data.size() - kFooterLen) {
    return std::unexpected(Error::invalid_format());
  }
  const auto bad = [] { return std::unexpected(Error::invalid_format()); };
  // Bytes from the node area's start up to and including the state byte.
  const std::uint64_t avail = addr - kHeaderLen + 1;
  const std::uint8_t state = data[addr];
  const std::uint8_t low = state & 0x3F;
  switch (state >> 6) {
    case 3:
    case 2: {
      n.count_ = 1;
      n.is_final_ = false;
      // Counts the bytes of the node taken so far, from the state byte down. The next unread byte
      // is at addr - used, and used must never exceed avail.
      std::uint64_t used = 1;
      if (low != 0) {
        // The six bits give at most 63 and the table has 63 entries, so low - 1 is always inside
        // it.
        n.single_input_ = static_cast<std::uint8_t>(FREQUENT_INPUT_BYTES[low - 1]);
      } else {
        if (avail < 2) return bad();
        n.single_input_ = data[addr - 1];
        used = 2;
      }
      if ((state >> 6) == 3) {
        n.kind_ = NodeKind::kSingleNext;
        n.start_ = addr + 1 - used;
        // The target is the previous node's last byte, which must be in the node area.
        if (n.start_ <= kHeaderLen) return bad();
        return n;
      }
      n.kind_ = NodeKind::kSingle;
      if (avail < used + 1) return bad();
      const std::uint8_t sizes = data[addr - used];
      n.tsize_ = sizes >> 4;
      n.osize_ = sizes & 0x0F;
      // Four bits can hold up to 15, but a number has at most eight bytes; wider fields would
      // overflow the shifts in read_packed.
      if (n.tsize_ > 8 || n.osize_ > 8) return bad();
      used += 1 + n.tsize_ + n.osize_;
      if (avail < used) return bad();
      n.start_ = addr + 1 - used;
      n.single_output_ = n.osize_ == 0 ? 0 : n.read_packed(n.start_, n.osize_);
      n.single_delta_ = n.read_packed(n.start_ + n.osize_, n.tsize_);
      return n;
    }
    default: {
      n.kind_ = NodeKind::kMulti;
      n.is_final_ = (state >> 6) == 1;
      std::uint64_t used = 1;
      if (low != 0) {
        n.count_ = low;
      } else {
        if (avail < 2) return bad();
        const std::uint8_t count = data[addr - 1];
        // Counts from 1 to 63 fit in the state byte, so a stored 1 is free to mean 256.
        n.count_ = count == 1 ? 256 : count;
        used = 2;
      }
      if (avail < used + 1) return bad();
      const std::uint8_t sizes = data[addr - used];
      used += 1;
      n.tsize_ = sizes >> 4;
      n.osize_ = sizes & 0x0F;
      if (n.tsize_ > 8 || n.osize_ > 8) return bad();
      // Version 1 nodes have no index whatever their count, so the version decides whether 256
      // bytes are skipped here.
      n.has_index_ = version >= 2 && n.count_ >= kIndexedNodeMin;
      if (n.has_index_) used += 256;
      if (avail < used) return bad();
      // With an index this is also its first byte; inputs, deltas and outputs are all found by
      // counting down from here.
      n.end_ = addr + 1 - used;
      // The final output takes space only when outputs are stored. For the lone empty key with
      // value 5, count 0 and osize 1 give a body of one byte.
      const std::uint64_t body = n.count_ * (1 + std::uint64_t{n.tsize_} + n.osize_) +
                                 (n.is_final_ && n.osize_ != 0 ? n.osize_ : 0);
      if (avail < used + body) return bad();
      n.start_ = n.end_ - body;
      if (n.is_final_ && n.osize_ != 0) n.final_output_ = n.read_packed(n.start_, n.osize_);
      return n;
    }
  }
}

std::uint8_t NodeView::input(std::size_t i) const {
  if (kind_ == NodeKind::kMulti) return data_[end_ - 1 - i];
  return single_input_;
}

NodeView::Result<Transition> NodeView::transition(std::size_t i) const {
  switch (kind_) {
    case NodeKind::kEmptyFinal:
      return std::unexpected(Error::invalid_format());
    case NodeKind::kSingleNext:
      return Transition{single_input_, 0, start_ - 1};
    case NodeKind::kSingle:
    case NodeKind::kMulti:
      break;
  }
  std::uint64_t delta;
  Output out;
  std::uint8_t in;
  if (kind_ == NodeKind::kSingle) {
    delta = single_delta_;
    out = single_output_;
    in = single_input_;
  } else {
    const std::uint64_t n = count_;
    // Parts are stored in reverse, so transition 0 lies nearest to end_. With end_ = 23, two
    // transitions and one-byte deltas, inputs fill 21 and 22, and delta 0 is at 20, delta 1 at 19.
    delta = read_packed(end_ - n - (i + 1) * tsize_, tsize_);
    out = osize_ == 0 ? 0 : read_packed(end_ - n - n * tsize_ - (i + 1) * osize_, osize_);
    in = data_[end_ - 1 - i];
  }
  if (delta == 0) return Transition{in, out, ADDR_EMPTY_FINAL};
  // Targets lie strictly below the node, which also keeps every walk finite.
  if (delta > start_ - kHeaderLen) return std::unexpected(Error::invalid_format());
  return Transition{in, out, start_ - delta};
}

std::optional<std::size_t> NodeView::find_input(std::uint8_t b) const {
  if (kind_ != NodeKind::kMulti) {
    // The kind is tested first because the empty final node keeps single_input_ at 0, which would
    // otherwise match byte 0.
    if (kind_ != NodeKind::kEmptyFinal && single_input_ == b) return 0;
    return std::nullopt;
  }
  if (has_index_) {
    const std::size_t i = data_[end_ + b];
    // The index entry is only a hint: it must be below the count and its input must equal b, so a
    // wrong entry means not found.
    if (i < count_ && data_[end_ - 1 - i] == b) return i;
    return std::nullopt;
  }
  for (std::size_t k = 0; k < count_; ++k) {
    // The scan goes upwards in memory, which is from the last transition to the first, so position
    // k belongs to transition count_ - 1 - k.
    if (data_[end_ - count_ + k] == b) return count_ - 1 - k;
  }
  return std::nullopt;
}

}  // namespace wendrix_fst::raw
