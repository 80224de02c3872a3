#pragma once
// The standard CRC-32 (zlib's: reflected polynomial 0xEDB88320, initial value and final xor
// 0xFFFFFFFF) of a byte stream. Long runs are folded with carry-less multiplication (512-bit
// VPCLMULQDQ, else 128-bit PCLMULQDQ, chosen once at run time); the rest goes through zlib.

#include <cstdint>

#include "wendrix_common/writer.h"

namespace wendrix::directory {

class Crc32 {
 public:
  enum class Path : std::uint8_t { kBest, kPclmul, kPortable };

  void update(wendrix_common::Bytes bytes);
  std::uint32_t value() const { return value_; }

  static std::uint32_t of(wendrix_common::Bytes bytes) {
    Crc32 crc;
    crc.update(bytes);
    return crc.value();
  }

  // Tests: limit the code path taken (kPortable is zlib alone).
  static void force_path(Path path);

 private:
  std::uint32_t value_ = 0;
};

}  // namespace wendrix::directory
