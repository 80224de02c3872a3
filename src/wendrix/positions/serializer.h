#pragma once
// Positions of one term in a field's ".pos" section: the concatenation of its documents'
// position deltas, cut into blocks of 128 regardless of document boundaries.
//
//   VInt B = number of full blocks | B width bytes | B 4-lane packed blocks (16 * width bytes)
//   | the remaining fewer than 128 deltas as VInts
//
// A term with no positions is the single byte 0x80.

#include <cstdint>
#include <span>
#include <vector>

#include "wendrix/directory/composite_file.h"
#include "wendrix_bitpacker/bitpacker4x.h"

namespace wendrix::positions {

class PositionSerializer {
 public:
  using Stream = directory::CompositeWrite::Stream;

  explicit PositionSerializer(Stream& output);

  void append_deltas(std::span<const std::uint32_t> deltas);
  // Writes the open term's positions; the next term starts afresh.
  wendrix_common::IoResult<void> close_term();
  wendrix_common::IoResult<void> close() { return output_.flush(); }
  // Bytes of this field's section written so far.
  std::uint64_t written_bytes() const { return written_bytes_; }

 private:
  void flush_block();

  Stream& output_;
  std::uint64_t written_bytes_ = 0;
  std::uint32_t block_[wendrix_bitpacker::BitPacker4x::kBlockLen];
  std::size_t block_len_ = 0;
  std::vector<std::uint8_t> bit_widths_;
  std::vector<std::uint8_t> positions_buffer_;
  wendrix_bitpacker::BitPacker4x packer_;
  std::uint8_t out_[640];
};

}  // namespace wendrix::positions
