#pragma once
// The `.store` file of a segment (all fixed-width integers little-endian):
//
//   blocks       stored blocks from offset 0, in document order
//   skip index   from skip_index_offset (skip_index.h); one bottom checkpoint per stored block
//   trailer      28 bytes: u32 doc_store_version (written 2, 1 also read), u64 skip_index_offset,
//                u8 compressor id (0 none, 1 lz4), 15 reserved zero bytes
//   footer       the generic file footer, added when the stream is terminated
//
// A raw block of n >= 1 documents: the documents' bytes, then n x u32 start offsets within the
// block, then u32 n. Stored block: None keeps it unchanged; Lz4 writes u32 raw length, then the
// LZ4 block format (no frame, no checksum).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wendrix_common/io_error.h"
#include "wendrix_common/writer.h"

namespace wendrix::store {

using wendrix_common::Bytes;
using wendrix_common::IoResult;

enum class StoreCompressor : std::uint8_t { kNone = 0, kLz4 = 1 };

// The settings value: "none" or "lz4".
const char* store_compressor_name(StoreCompressor compressor);
std::optional<StoreCompressor> store_compressor_from_id(std::uint8_t id);

inline constexpr std::uint32_t kDocStoreVersion = 2;

struct StoreTrailer {
  static constexpr std::size_t kSize = 28;

  std::uint32_t doc_store_version = kDocStoreVersion;
  std::uint64_t skip_index_offset = 0;
  std::uint8_t compressor_id = 0;

  std::array<std::uint8_t, kSize> serialize() const;
  // Only the layout; the reader checks version and compressor.
  static StoreTrailer deserialize(std::span<const std::uint8_t, kSize> bytes);
};

// The stored form of a raw block: the raw bytes themselves for None, otherwise a prefix of
// buffer, which grows as needed and is reused from block to block.
IoResult<Bytes> compress_block(StoreCompressor compressor, Bytes raw,
                               std::vector<std::uint8_t>& buffer);
// The raw block of a stored one. An LZ4 length claim beyond what the input can expand to is
// refused before anything is allocated for it.
IoResult<std::vector<std::uint8_t>> decompress_block(StoreCompressor compressor, Bytes stored);

inline constexpr const char* kNotCompletelyDecompressed =
    "doc store block not completely decompressed, data corruption";

}  // namespace wendrix::store
