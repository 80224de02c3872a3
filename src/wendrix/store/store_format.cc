/*
 * Packs document store blocks for writing, unpacks them on reading, and converts the fixed-size
 * trailer to and from bytes. An LZ4 block is stored as a 4-byte little-endian raw length followed
 * by the compressed body, and compress_block and decompress_block must agree on that prefix. With
 * kNone the bytes pass through with no prefix, so the reader has to know the compressor first,
 * which the trailer carries as a one-byte id.
 */
#include "wendrix/store/store_format.h"

#include <lz4.h>

#include <cstring>
#include <string>

namespace wendrix::store {
namespace {

using wendrix_common::IoError;

// Keeps the low width bytes of v, least significant first, whatever the host byte order: 0x0102 at
// width 4 becomes 02 01 00 00.
void put_le(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* in, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return v;
}

// LZ4 expands one input byte to at most 255 output bytes; the slack covers the shortest blocks.
constexpr std::uint64_t kMaxExpansion = 255;
constexpr std::uint64_t kExpansionSlack = 64;

}  // namespace

const char* store_compressor_name(StoreCompressor compressor) {
  return compressor == StoreCompressor::kLz4 ? "lz4" : "none";
}

std::optional<StoreCompressor> store_compressor_from_id(std::uint8_t id) {
  if (id == 0) return StoreCompressor::kNone;
  if (id == 1) return StoreCompressor::kLz4;
  return std::nullopt;
}

// Version at bytes 0 to 3, skip index offset at 4 to 11, compressor id at 12; anything after that
// stays zero from the initializer.
std::array<std::uint8_t, StoreTrailer::kSize> StoreTrailer::serialize() const {
  std::array<std::uint8_t, kSize> out{};
  put_le(out.data(), doc_store_version, 4);
  put_le(out.data() + 4, skip_index_offset, 8);
  out[12] = compressor_id;
  return out;
}

// The compressor id is kept as read, so an unknown one shows up only when store_compressor_from_id
// returns nothing for it.
StoreTrailer StoreTrailer::deserialize(std::span<const std::uint8_t, kSize> bytes) {
  StoreTrailer t;
  t.doc_store_version = static_cast<std::uint32_t>(get_le(bytes.data(), 4));
  t.skip_index_offset = get_le(bytes.data() + 4, 8);
  t.compressor_id = bytes[12];
  return t;
}

// The result is a view, of raw itself for kNone and otherwise of buffer, so it holds only until
// that storage changes.
IoResult<Bytes> compress_block(StoreCompressor compressor, Bytes raw,
                               std::vector<std::uint8_t>& buffer) {
  if (compressor == StoreCompressor::kNone) return raw;
  if (raw.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(IoError::invalid_data("doc store block too large for LZ4"));
  }
  const int bound = LZ4_compressBound(static_cast<int>(raw.size()));
  // Grown only, so the buffer is not cleared again for every block.
  if (buffer.size() < 4 + static_cast<std::size_t>(bound)) buffer.resize(4 + bound);
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                           reinterpret_cast<char*>(buffer.data() + 4),
                                           static_cast<int>(raw.size()), bound);
  if (written <= 0 && !raw.empty()) {
    return std::unexpected(IoError::invalid_data("LZ4 compression of a doc store block failed"));
  }
  // The buffer may be longer than this block, so the view is cut to the prefix plus the bytes
  // written.
  put_le(buffer.data(), raw.size(), 4);
  return Bytes(buffer.data(), 4 + static_cast<std::size_t>(written));
}

IoResult<std::vector<std::uint8_t>> decompress_block(StoreCompressor compressor, Bytes stored) {
  if (compressor == StoreCompressor::kNone) {
    return std::vector<std::uint8_t>(stored.begin(), stored.end());
  }
  if (stored.size() < 4) return std::unexpected(IoError::invalid_data(""));
  const std::uint64_t raw_len = get_le(stored.data(), 4);
  const Bytes body = stored.subspan(4);
  // Tested before the allocation, so a corrupt prefix cannot demand gigabytes for a tiny body: 10
  // body bytes allow at most 2614.
  if (raw_len > kMaxExpansion * body.size() + kExpansionSlack ||
      body.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return std::unexpected(IoError::invalid_data(kNotCompletelyDecompressed));
  }
  std::vector<std::uint8_t> raw(raw_len);
  const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(body.data()),
                                      reinterpret_cast<char*>(raw.data()),
                                      static_cast<int>(body.size()), static_cast<int>(raw_len));
  // LZ4 reports the failing input position as its negative minus one, so -11 means offset 10.
  if (got < 0) {
    return std::unexpected(IoError::invalid_data("LZ4 block is malformed at input offset " +
                                                 std::to_string(-got - 1)));
  }
  if (static_cast<std::uint64_t>(got) < raw_len) {
    return std::unexpected(IoError::invalid_data(kNotCompletelyDecompressed));
  }
  return raw;
}

}  // namespace wendrix::store
