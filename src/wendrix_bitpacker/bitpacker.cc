/*
 * Writes fixed-width values into a continuous bit stream and reads them back, one by one or as a
 * scan for the indices whose value lies in a range. The writer gathers bits in a 64-bit word and
 * sends it out when full, so flush_tail must follow the last append or the remaining bits are
 * lost. Scans at widths up to 32 decode into the output vector and filter it there, while wider
 * values are compared one at a time.
 */
#include "wendrix_bitpacker/bitpacker.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "wendrix_bitpacker/block32.h"
#include "wendrix_bitpacker/filter_vec.h"

namespace wendrix_bitpacker {

std::string BitpackerError::to_string() const {
  switch (kind) {
    case Kind::kInvalidNumBits:
      return "assertion failed: num_bits <= 7 * 8 || num_bits == 64";
    case Kind::kIndexOutOfBounds:
      return "Requested index is out of bounds.";
  }
  return "";
}

std::uint8_t num_bits_for(std::uint64_t largest) {
  if (largest >= (std::uint64_t{1} << 56)) return 64;
  // countl_zero(0) is 64, so a largest value of 0 gives width 0; 255 gives 8.
  return static_cast<std::uint8_t>(64 - std::countl_zero(largest));
}

wendrix_common::IoResult<void> BitStreamWriter::append(std::uint64_t value, std::uint8_t num_bits,
                                                       wendrix_common::Write& out) {
  // The value is not masked, so bits above num_bits would spoil the values after it. filled_ stays
  // below 64, which keeps the shift defined.
  buffer_ |= value << filled_;
  const unsigned total = filled_ + num_bits;
  if (total >= 64) {
    std::uint8_t bytes[8];
    std::memcpy(bytes, &buffer_, 8);
    KV_TRY(out.write_all(bytes));
    // Keeps the high bits that did not fit: with 60 bits filled and width 10, four bits go out and
    // value >> 4 holds the other six. An exact fit is handled apart, because an empty buffer with
    // width 64 would need a shift by 64, which is undefined.
    buffer_ = total > 64 ? value >> (64 - filled_) : 0;
    filled_ = total - 64;
  } else {
    filled_ = total;
  }
  return {};
}

wendrix_common::IoResult<void> BitStreamWriter::flush_tail(wendrix_common::Write& out) {
  if (filled_ == 0) return {};
  std::uint8_t bytes[8];
  std::memcpy(bytes, &buffer_, 8);
  KV_TRY(out.write_all(std::span<const std::uint8_t>(bytes, (filled_ + 7) / 8)));
  buffer_ = 0;
  filled_ = 0;
  return {};
}

base::Result<BitUnpacker, BitpackerError> BitUnpacker::create(std::uint8_t num_bits) {
  if (num_bits > 56 && num_bits != 64) {
    return std::unexpected(BitpackerError{BitpackerError::Kind::kInvalidNumBits});
  }
  return BitUnpacker(num_bits);
}

std::uint64_t BitUnpacker::get_slow_path(std::uint64_t offset, unsigned shift,
                                         std::span<const std::uint8_t> data) const {
  // Starts as zeros, so whatever lies past the data reads as 0.
  std::uint8_t window[8] = {};
  if (offset < data.size()) {
    const std::size_t n = std::min<std::size_t>(8, data.size() - offset);
    std::memcpy(window, data.data() + offset, n);
  }
  std::uint64_t word;
  std::memcpy(&word, window, 8);
  return (word >> shift) & mask_;
}

base::Result<void, BitpackerError> BitUnpacker::get_ids_for_value_range(
    std::uint64_t lo, std::uint64_t hi, std::uint32_t start, std::uint32_t end,
    std::span<const std::uint8_t> data, std::vector<std::uint32_t>& out) const {
  if (num_bits_ > 32) {
    out.clear();
    for (std::uint32_t i = start; i < end; ++i) {
      const std::uint64_t v = read_value(i, data);
      if (lo <= v && v <= hi) out.push_back(i);
    }
    return {};
  }
  if (lo > 0xFFFFFFFFull) {
    out.clear();
    return {};
  }
  // Without this clamp the narrowing cast below would cut hi: 2^32 would become 0.
  if (hi > 0xFFFFFFFFull) hi = 0xFFFFFFFFull;
  const std::uint32_t n = end > start ? end - start : 0;
  // Counts the bytes up to the last bit of the range, in 64 bits to avoid overflow: start 10, n 5
  // and width 3 need 45 bits, so 6 bytes.
  const std::uint64_t needed = ((std::uint64_t{start} + n) * num_bits_ + 7) / 8;
  if (data.size() < needed) {
    // out is still untouched here.
    return std::unexpected(BitpackerError{BitpackerError::Kind::kIndexOutOfBounds});
  }
  out.resize(n);
  std::uint32_t* dst = out.data();
  std::uint32_t j = 0;
  // Eight values of any width fill whole bytes, so a block can start only at an index divisible by
  // 8. A start of 13 needs a head of 3.
  const std::uint32_t head = (8 - start % 8) % 8;
  if (n >= head + 32 && num_bits_ > 0) {
    for (; j < head; ++j) dst[j] = static_cast<std::uint32_t>(read_value(start + j, data));
    for (; j + 32 <= n; j += 32) {
      const std::uint64_t byte = (std::uint64_t{start} + j) * num_bits_ / 8;
      decode32(data.data() + byte, dst + j, static_cast<unsigned>(num_bits_), data.size() - byte);
    }
  }
  for (; j < n; ++j) dst[j] = static_cast<std::uint32_t>(read_value(start + j, data));
  // Until this call out holds decoded values; the filter turns them into indices counted from
  // start.
  filter_vec::filter_vec_in_place(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi),
                                  start, out);
  return {};
}

}  // namespace wendrix_bitpacker
