#pragma once
// Variable-length unsigned integers.
//
// Groups of 7 bits, least significant first; every byte holds 7 bits in its low bits and the high
// bit 0x80 marks the LAST byte (a stop bit, not a continuation bit):
//   0 -> 80, 127 -> FF, 128 -> 00 81, 300 -> 2C 82, 2^64-1 -> 7F x9 81.
// VInt holds up to 64 bits in 1..10 bytes, VIntU128 up to 128 bits in 1..19 bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix_common {

// Bytes of a VInt of this value, by comparisons against 2^7k.
constexpr std::size_t vint_len(std::uint64_t v) {
  if (v < (1ULL << 7)) return 1;
  if (v < (1ULL << 14)) return 2;
  if (v < (1ULL << 21)) return 3;
  if (v < (1ULL << 28)) return 4;
  if (v < (1ULL << 35)) return 5;
  if (v < (1ULL << 42)) return 6;
  if (v < (1ULL << 49)) return 7;
  if (v < (1ULL << 56)) return 8;
  if (v < (1ULL << 63)) return 9;
  return 10;
}

inline constexpr const char* kVIntEndOfBuffer = "Reach end of buffer while reading VInt";

struct VInt {
  static constexpr std::size_t kMaxLen = 10;
  std::uint64_t value = 0;

  // Writes into buf and returns the bytes used.
  std::size_t serialize_into(std::span<std::uint8_t, kMaxLen> buf) const;
  // Inline, with the one-byte case first: postings and documents append many small numbers.
  void serialize_into_vec(std::vector<std::uint8_t>& out) const {
    if (value < 0x80) {
      out.push_back(static_cast<std::uint8_t>(value | 0x80));
      return;
    }
    std::array<std::uint8_t, kMaxLen> buf;
    const std::size_t n = serialize_into(buf);
    out.insert(out.end(), buf.data(), buf.data() + n);
  }
  // One write of the whole encoding.
  IoResult<void> serialize(Write& w) const;
  // Consumes one number from the front of in. Running out of input consumes the rest and fails
  // with kVIntEndOfBuffer; a number wider than 64 bits fails too.
  static IoResult<VInt> deserialize(Bytes& in);
  std::size_t num_bytes() const { return vint_len(value); }

  bool operator==(const VInt&) const = default;
};

struct VIntU128 {
  static constexpr std::size_t kMaxLen = 19;
  unsigned __int128 value = 0;

  std::size_t serialize_into(std::span<std::uint8_t, kMaxLen> buf) const;
  IoResult<void> serialize(Write& w) const;
  static IoResult<VIntU128> deserialize(Bytes& in);
  std::size_t num_bytes() const;

  bool operator==(const VIntU128&) const = default;
};

}  // namespace wendrix_common
