#pragma once
// Sample chunk codec: up to 65,535 samples of one series in strictly increasing time order.
//
// Blob: [count: u16 LE][bit stream, MSB first in each byte, last byte zero-padded]. No end
// marker, no checksum; the owner keeps count, first and last timestamp beside the blob.
// Bit stream:
//   sample 0: bit-varint of zigzag(t), then the 64 value bits
//   sample 1: bit-varint of (t - prev) as u64, then the XOR value code
//   later:    delta-of-delta code, then the XOR value code
// dod code:  0 (dod 0) | 10 + 14 bits (dod+8191) | 110 + 17 bits (dod+65535)
//            | 1110 + 20 bits (dod+524287) | 1111 + 64 bits (dod)
// XOR code:  0 (same bits) | 1 0 + window bits (reuse) | 1 1 + lz:5 + len:6 (64 as 0) + len bits
// Bit-varint: 8-bit groups, continuation bit then 7 value bits, least significant group first.
// Timestamp arithmetic wraps (two's complement), so any increasing i64 sequence round-trips.

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_tsdb/error.h"

namespace kvoril_tsdb {

template <class T>
using Result = std::expected<T, TsdbError>;

struct Sample {
  std::int64_t ts = 0;
  double value = 0;
};

// Samples compare by timestamp and the value's bit pattern, so NaN and -0.0 are exact.
bool same_sample(const Sample& a, const Sample& b);

inline constexpr std::size_t kChunkHeaderBytes = 2;

class BitWriter {
 public:
  void write_bit(bool bit);
  // The low `n` bits of `v`, most significant first.
  void write_bits(std::uint64_t v, int n);
  void write_uvarint(std::uint64_t v);
  void reserve(std::size_t bytes) { buf_.reserve(bytes); }

  const std::vector<std::uint8_t>& bytes() const { return buf_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::uint8_t bits_left_ = 0;
};

// Inline: decoding calls these a few times per sample.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<bool> read_bit() {
    if (pos_ / 8 >= data_.size()) return std::nullopt;
    bool bit = ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1) != 0;
    pos_++;
    return bit;
  }
  // n from 0 to 64.
  std::optional<std::uint64_t> read_bits(int n) {
    if (pos_ + static_cast<std::uint64_t>(n) > data_.size() * 8) return std::nullopt;
    if (n == 0) return 0;
    const std::size_t at = pos_ / 8;
    const int offset = static_cast<int>(pos_ % 8);
    // Eight whole bytes in reach and the bits within them: one load.
    if (at + 8 <= data_.size() && n <= 64 - offset) {
      std::uint64_t word;
      std::memcpy(&word, data_.data() + at, 8);
      if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
      pos_ += static_cast<std::uint64_t>(n);
      return (word << offset) >> (64 - n);
    }
    return read_bits_slow(n);
  }
  std::optional<std::uint64_t> read_uvarint();

 private:
  std::optional<std::uint64_t> read_bits_slow(int n);

  std::span<const std::uint8_t> data_;
  std::uint64_t pos_ = 0;  // in bits
};

class ChunkBuilder {
 public:
  Result<void> append(std::int64_t ts, double value);

  std::uint16_t count() const { return count_; }
  std::int64_t first_ts() const { return first_ts_; }
  std::int64_t last_ts() const { return last_ts_; }
  const std::vector<std::uint8_t>& stream() const { return w_.bytes(); }
  // The finished blob: the count as two little-endian bytes, then the stream.
  std::vector<std::uint8_t> blob() const;

 private:
  void write_xor(std::uint64_t bits);

  BitWriter w_;
  std::int64_t first_ts_ = 0;
  std::int64_t last_ts_ = 0;
  std::int64_t last_delta_ = 0;
  std::uint64_t last_value_ = 0;
  std::uint16_t count_ = 0;
  std::uint8_t leading_ = 255;  // 255: no XOR window yet
  std::uint8_t trailing_ = 0;
};

// Decodes exactly `count` samples of a stream (a blob without its two header bytes). Any bit
// that cannot be read is "corrupt data: chunk bitstream truncated".
Result<std::vector<Sample>> decode_stream(std::span<const std::uint8_t> stream,
                                          std::uint16_t count);
// The same samples appended to `out`; on an error `out` may hold part of them.
Result<void> decode_stream_into(std::span<const std::uint8_t> stream, std::uint16_t count,
                                std::vector<Sample>& out);

// Decodes a whole blob; under two bytes it is "corrupt data: chunk shorter than header".
Result<std::vector<Sample>> decode_blob(std::span<const std::uint8_t> blob);
Result<void> decode_blob_into(std::span<const std::uint8_t> blob, std::vector<Sample>& out);

}  // namespace kvoril_tsdb
