/*
 * Decodes any range of a term's position deltas from its width bytes, packed blocks and VInt tail.
 * open() splits the bytes into widths and positions; read() then moves an anchor forward over
 * whole blocks and decodes one block at a time into decoder_. anchor_ is a multiple of 128 and
 * matches the front of widths_ and positions_, while block_offset_ names the block now decoded.
 * The first damage is kept and makes every later read() fail.
 */
#include "wendrix/positions/reader.h"

#include <algorithm>

#include "wendrix/postings/vint_reader.h"
#include "wendrix_common/vint.h"

namespace wendrix::positions {

using wendrix_common::IoError;

wendrix_common::IoResult<PositionReader> PositionReader::open(wendrix_common::OwnedBytes bytes) {
  PositionReader r;
  r.bytes_ = std::move(bytes);
  std::span<const std::uint8_t> all = r.bytes_.as_slice();
  std::size_t pos = 0;
  const std::optional<std::uint64_t> num_blocks = postings::read_vint_u64(all, pos);
  if (!num_blocks.has_value()) {
    return std::unexpected(IoError::invalid_data(wendrix_common::kVIntEndOfBuffer));
  }
  // Compared with the bytes left rather than added to pos, so a huge count cannot overflow.
  if (*num_blocks > all.size() - pos) {
    return std::unexpected(IoError::invalid_data("position widths run past the term's bytes"));
  }
  r.initial_widths_ = r.widths_ = all.subspan(pos, *num_blocks);
  r.initial_positions_ = r.positions_ = all.subspan(pos + *num_blocks);
  for (std::uint8_t w : r.widths_) {
    if (w > 32) return std::unexpected(IoError::invalid_data("position block width above 32"));
  }
  return r;
}

wendrix_common::IoResult<void> PositionReader::status() const {
  if (damage_.has_value()) return std::unexpected(IoError::invalid_data(*damage_));
  return {};
}

bool PositionReader::fail(std::string message) {
  if (!damage_.has_value()) damage_ = std::move(message);
  return false;
}

// Subtracts instead of adding, so index + len cannot wrap. The limit is an upper bound: a range
// that passes may still fail in read().
bool PositionReader::check_range(std::uint64_t index, std::uint64_t len) {
  if (index > max_positions() || len > max_positions() - index) {
    return fail("position read past the term's positions");
  }
  return true;
}

void PositionReader::reset() {
  widths_ = initial_widths_;
  positions_ = initial_positions_;
  block_offset_ = kNoBlock;
  anchor_ = 0;
}

// Changes nothing until both checks pass. A block of width w takes 16 * w bytes, so skipping
// widths 5 and 3 drops 128 bytes and moves the anchor by 256.
bool PositionReader::advance_blocks(std::uint64_t k) {
  if (k > widths_.size()) return fail("position read past the last block");
  std::uint64_t bytes = 0;
  for (std::uint64_t i = 0; i < k; ++i) bytes += std::uint64_t{widths_[i]} * 16;
  if (bytes > positions_.size()) return fail("packed positions run past the term's bytes");
  widths_ = widths_.subspan(k);
  positions_ = positions_.subspan(bytes);
  anchor_ += 128 * k;
  return true;
}

// r counts blocks from the anchor, which stays put; r equal to widths_.size() selects the VInt
// tail.
bool PositionReader::load_block(std::uint64_t r) {
  std::uint64_t skip = 0;
  const std::uint64_t full = std::min<std::uint64_t>(r, widths_.size());
  for (std::uint64_t i = 0; i < full; ++i) skip += std::uint64_t{widths_[i]} * 16;
  if (skip > positions_.size()) return fail("packed positions run past the term's bytes");
  const std::span<const std::uint8_t> data = positions_.subspan(skip);
  if (r < widths_.size()) {
    const std::uint8_t w = widths_[r];
    if (std::size_t{w} * 16 > data.size()) return fail("packed positions run past the term's bytes");
    packer_.decompress(data.data(), decoder_, w);
    len_ = 128;
  } else {
    if (r > widths_.size()) return fail("position read past the last block");
    std::size_t pos = 0;
    len_ = 0;
    while (pos < data.size() && len_ < 128) {
      const std::optional<std::uint32_t> v = postings::read_vint_u32(data, pos);
      if (!v.has_value()) return fail("damaged position VInt");
      decoder_[len_++] = *v;
    }
  }
  block_offset_ = anchor_ + 128 * r;
  return true;
}

bool PositionReader::read(std::uint64_t index, std::span<std::uint32_t> out) {
  if (damage_.has_value()) return false;
  if (!check_range(index, out.size())) return false;
  if (index < anchor_) reset();
  // After a read over several blocks the decoded one lies ahead of the anchor. Reading 200 values
  // from index 100 leaves block 256 decoded, so a read at 300 only advances two blocks and decodes
  // nothing.
  if (block_offset_ != kNoBlock && index >= block_offset_ && index - block_offset_ < 128) {
    if (!advance_blocks((block_offset_ - anchor_) / 128)) return false;
  } else {
    if (!advance_blocks((index - anchor_) / 128)) return false;
    if (!load_block(0)) return false;
  }
  std::size_t s = index % 128;
  std::uint64_t next = 1;
  while (out.size() > 128 - s) {
    // Only the tail can be partial, and no block follows it.
    if (len_ != 128) return fail("position read crosses a partial block");
    std::copy(decoder_ + s, decoder_ + 128, out.begin());
    out = out.subspan(128 - s);
    if (!load_block(next++)) return false;
    s = 0;
  }
  if (s + out.size() > len_) return fail("position read past the term's positions");
  std::copy_n(decoder_ + s, out.size(), out.begin());
  return true;
}

}  // namespace wendrix::positions
