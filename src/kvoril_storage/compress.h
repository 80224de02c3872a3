#pragma once
// Block compression under a one-byte codec. No header is added: the caller keeps the raw length.
//
// Codec byte   stored form
//   0          the bytes unchanged
//   1          one LZ4 block (block format: no frame, no checksum, no length prefix)
//   2          one complete Brotli stream (RFC 7932), encoder quality 9, window 22
// Every value other than 0 and 1 is treated as Brotli.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kvoril_storage/bytes.h"
#include "kvoril_storage/error.h"

namespace kvoril_storage::compress {

inline constexpr std::uint8_t kCodecNone = 0;
inline constexpr std::uint8_t kCodecLz4 = 1;
inline constexpr std::uint8_t kCodecBrotli = 2;

inline constexpr int kBrotliQuality = 9;
inline constexpr int kBrotliWindow = 22;

// Never fails; the result is kept even when it is longer than the input.
std::vector<std::uint8_t> compress(std::uint8_t codec, std::span<const std::uint8_t> raw);

// Corruption (offset 0) "lz4 decompress" or "brotli decompress" for a malformed block, or one that
// would produce more than `raw_len` bytes; a block producing fewer bytes gives the shorter result.
// Codec 0 returns a copy and ignores `raw_len`.
std::expected<std::vector<std::uint8_t>, StorageError> decompress(
    std::uint8_t codec, std::span<const std::uint8_t> stored, std::uint64_t raw_len);
// The same into a buffer without zero fill: what table reads keep in the block cache.
std::expected<bytes::Buffer, StorageError> decompress_buffer(std::uint8_t codec,
                                                            std::span<const std::uint8_t> stored,
                                                            std::uint64_t raw_len);

// The bytes an LZ4 block may decode to: `raw_len`, capped by what the stored bytes could ever
// produce so that a damaged length is never allocated. Corruption "lz4 decompress" for an empty
// block or one too large for the library.
std::expected<std::size_t, StorageError> lz4_capacity(std::span<const std::uint8_t> stored,
                                                      std::uint64_t raw_len);

// One LZ4 block decoded only as far as a reader needs it: a point lookup stops at its key, on
// average half way through the block. Decoding goes by whole sequences, so size() may pass the
// bytes asked for; the bytes of dst past size() are unspecified.
class Lz4Prefix {
 public:
  // `dst` holds `cap` bytes and must outlive the decoder, as must `src`.
  Lz4Prefix(std::span<const std::uint8_t> src, std::uint8_t* dst, std::size_t cap);

  // Decodes until at least `want` bytes are out or the block has ended. Corruption (offset 0)
  // "lz4 decompress" for a malformed block or one that would produce more than `cap` bytes;
  // after a failure the decoder stays failed.
  std::expected<void, StorageError> extend(std::size_t want);
  std::size_t size() const { return static_cast<std::size_t>(op_ - begin_); }
  // The whole block is decoded.
  bool done() const { return done_; }

 private:
  const std::uint8_t* ip_;
  const std::uint8_t* iend_;
  std::uint8_t* begin_;
  std::uint8_t* op_;
  std::uint8_t* oend_;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace kvoril_storage::compress
