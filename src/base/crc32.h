#pragma once
// The standard CRC-32 (zlib's and IEEE 802.3's: reflected polynomial 0xEDB88320, initial value
// and final xor 0xFFFFFFFF; the check value of "123456789" is 0xCBF43926). Runs of 16 bytes and
// more are folded with carry-less multiplication (512-bit VPCLMULQDQ for long ones, else 128-bit
// PCLMULQDQ, chosen once at run time) and the last few bytes go through a byte table; without
// carry-less multiplication zlib takes everything.

#include <cstdint>
#include <span>

namespace base {

class Crc32 {
 public:
  enum class Path : std::uint8_t { kBest, kPclmul, kPortable };

  // Continues from a finished checksum (0 starts a new one).
  explicit Crc32(std::uint32_t start = 0) : value_(start) {}

  void update(std::span<const std::uint8_t> bytes);
  std::uint32_t value() const { return value_; }

  static std::uint32_t of(std::span<const std::uint8_t> bytes) {
    Crc32 crc;
    crc.update(bytes);
    return crc.value();
  }

  // Tests: limit the code path taken (kPortable is zlib alone).
  static void force_path(Path path);

 private:
  std::uint32_t value_ = 0;
};

namespace crc32 {

// The checksum of data.
inline std::uint32_t value(std::span<const std::uint8_t> data) { return Crc32::of(data); }

// Continues a checksum: extend(value(a), b) == value(a followed by b). extend(0, x) == value(x).
inline std::uint32_t extend(std::uint32_t crc, std::span<const std::uint8_t> data) {
  Crc32 c(crc);
  c.update(data);
  return c.value();
}

}  // namespace crc32
}  // namespace base
