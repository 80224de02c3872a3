/*
 * Buffers one term's position deltas and writes them out when the term closes. append_deltas()
 * fills block_ and flushes it whenever it holds 128 values; close_term() flushes the rest, then
 * writes block count, widths and data. The count comes first in the output but is known last,
 * hence the two buffers.
 */
#include "wendrix/positions/serializer.h"

#include <algorithm>
#include <array>

#include "base/result.h"
#include "wendrix_common/vint.h"

namespace wendrix::positions {

using wendrix_common::VInt;
constexpr std::size_t kBlockLen = wendrix_bitpacker::BitPacker4x::kBlockLen;

PositionSerializer::PositionSerializer(Stream& output) : output_(output) {
  positions_buffer_.reserve(128000);
}

void PositionSerializer::append_deltas(std::span<const std::uint32_t> deltas) {
  while (!deltas.empty()) {
    const std::size_t n = std::min(kBlockLen - block_len_, deltas.size());
    // Most terms occur once or twice in a document: those copies stay out of the library.
    std::uint32_t* to = block_ + block_len_;
    switch (n) {
      case 2:
        to[1] = deltas[1];
        [[fallthrough]];
      case 1:
        to[0] = deltas[0];
        [[fallthrough]];
      case 0:
        break;
      default:
        std::copy_n(deltas.begin(), n, to);
    }
    block_len_ += n;
    deltas = deltas.subspan(n);
    // Flushing at once keeps block_len_ below 128 between calls: 300 deltas make two packed blocks
    // and leave 44 for VInts.
    if (block_len_ == kBlockLen) flush_block();
  }
}

void PositionSerializer::flush_block() {
  if (block_len_ == 0) return;
  if (block_len_ == kBlockLen) {
    const std::uint8_t width = wendrix_bitpacker::BitPacker4x::num_bits(block_);
    // Widths reach at most 32 bits, so a block takes up to 512 bytes and fits out_.
    const std::size_t n = packer_.compress(block_, out_, width);
    bit_widths_.push_back(width);
    positions_buffer_.insert(positions_buffer_.end(), out_, out_ + n);
  } else {
    for (std::size_t i = 0; i < block_len_; ++i) VInt{block_[i]}.serialize_into_vec(positions_buffer_);
  }
  block_len_ = 0;
}

wendrix_common::IoResult<void> PositionSerializer::close_term() {
  // Must run before the writes, since it moves the leftover deltas into positions_buffer_.
  flush_block();
  std::array<std::uint8_t, VInt::kMaxLen> header;
  const std::size_t header_len = VInt{bit_widths_.size()}.serialize_into(header);
  KV_TRY(output_.write_all(std::span<const std::uint8_t>(header.data(), header_len)));
  KV_TRY(output_.write_all(bit_widths_));
  KV_TRY(output_.write_all(positions_buffer_));
  written_bytes_ += header_len + bit_widths_.size() + positions_buffer_.size();
  bit_widths_.clear();
  positions_buffer_.clear();
  return {};
}

}  // namespace wendrix::positions
