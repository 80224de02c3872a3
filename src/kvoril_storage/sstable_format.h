#pragma once
// Sorted-table file format. Every integer is little-endian except the stamp inside entries, which
// is big-endian so that its bytes sort like the stamp.
//
// Data entry (data blocks hold entries back to back, ascending keys, no padding):
//   key_len u32 | key | physical u64 BE | logical u32 BE | op u8 (0 value follows, 1 tombstone)
//   | value_len u32 | value                                  (the last two only when op is 0)
// Index section: block_count u64, then per data block in file order a BlockMeta:
//   first_key_len u32 | first_key | offset u64 | stored_len u32 | raw_len u32
// Bloom section: the encoded Bloom of bloom.h.
//
// Plain table:     data blocks | index | bloom | footer (40 bytes)
//   footer: index_off u64 | bloom_off u64 | entry_count u64 | codec word u64 (low byte only)
//           | magic u64 "kvorilST"                  (so the file ends with the bytes "TSlirovk")
// Encrypted table: sealed data blocks | sealed index | sealed bloom | envelope | footer (48 bytes)
//   envelope at dek_off: kek_id[8] (SHA-256 of the KEK, first 8 bytes) | wrapped DEK[60]
//                        (a 60-byte envelope without kek_id is read too)
//   footer: index_off | bloom_off | entry_count | codec word | dek_off | magic "kvorilE" 0xED
//   Sealing under the table's DEK, stream kind 0, position = the unit's file offset (each data
//   block, the index at index_off, the bloom at bloom_off).
// A freshly written encrypted table is dek_off + 116 bytes long.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_storage/bytes.h"
#include "kvoril_storage/error.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_storage::sstable {

template <class T>
using Result = std::expected<T, StorageError>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kPlainMagic = 0x6B766F72696C5354;      // "kvorilST"
inline constexpr std::uint64_t kEncryptedMagic = 0x6B766F72696C45ED;  // "kvorilE" 0xED
inline constexpr std::size_t kPlainFooterBytes = 40;
inline constexpr std::size_t kEncryptedFooterBytes = 48;
inline constexpr std::size_t kKekIdBytes = 8;
inline constexpr std::size_t kLegacyEnvelopeBytes = 60;
inline constexpr std::size_t kEnvelopeBytes = kKekIdBytes + kLegacyEnvelopeBytes;           // 68
inline constexpr std::size_t kEncryptedTailBytes = kEnvelopeBytes + kEncryptedFooterBytes;  // 116
inline constexpr std::uint8_t kMaxCodec = 2;

inline constexpr std::uint8_t kOpValue = 0;
inline constexpr std::uint8_t kOpTombstone = 1;
inline constexpr std::size_t kStampBytes = hlc::kHlcBytes;  // 12
// key_len + stamp + op: the smallest entry (an empty-key tombstone).
inline constexpr std::size_t kEntryOverhead = 4 + kStampBytes + 1;
// first_key_len + offset + stored_len + raw_len: the smallest BlockMeta.
inline constexpr std::size_t kMinBlockMetaBytes = 20;

inline constexpr std::uint64_t kMinBlockBytes = 1024;
inline constexpr std::size_t kWriteBufferBytes = 8192;
inline constexpr std::uint64_t kReadAheadBytes = 262144;
// Blocks an iterator inserts into the block cache as usual; later ones go in only where there is
// room (BlockCache::insert_if_room).
inline constexpr std::size_t kScanCachedBlocks = 16;

// Corruption details (all at offset 0).
inline constexpr const char* kUnexpectedEnd = "unexpected end";
inline constexpr const char* kUnknownOp = "unknown op";
inline constexpr const char* kMissingOp = "missing op";

struct BlockMeta {
  Bytes first_key;
  std::uint64_t offset = 0;
  std::uint32_t stored_len = 0;  // as stored: compressed, plus the tag when sealed
  std::uint32_t raw_len = 0;     // before compression
  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

// One table entry, owned. An absent value is a tombstone.
struct SstEntry {
  Bytes key;
  std::optional<Bytes> value;
  Hlc stamp;
  friend bool operator==(const SstEntry&, const SstEntry&) = default;
};

// One decoded entry borrowing its block.
struct EntryView {
  ByteView key;
  Hlc stamp;
  std::optional<ByteView> value;
  std::size_t value_offset = 0;  // offset of the value bytes in the block (0 for a tombstone)
  std::size_t next = 0;          // offset of the following entry
};

// Key, stamp and live flag of one entry, borrowing its block.
struct StampView {
  ByteView key;
  Hlc stamp;
  bool live = false;
  std::size_t next = 0;
};

// Little-endian integer access; callers have checked the bounds.
inline std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get_u64_le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(get_u32_le(p)) | static_cast<std::uint64_t>(get_u32_le(p + 4))
                                                         << 32;
}
inline void put_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64_le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void append_u32_le(Bytes& out, std::uint32_t v);
void append_u64_le(Bytes& out, std::uint64_t v);

StorageError corruption(const char* detail);

// Plain byte order, a shorter prefix first: <0, 0, >0.
inline int compare_bytes(ByteView a, ByteView b) { return bytes::compare_bytewise(a, b); }

// Appends one data entry. Lengths must fit in 32 bits (the writer checks).
void encode_entry(Bytes& out, ByteView key, Hlc stamp, std::optional<ByteView> value);
// The entry at `pos`: "unexpected end" when a field runs past the block, "unknown op" for an op
// other than 0 or 1.
Result<EntryView> decode_entry(ByteView block, std::size_t pos);
// The same into `out`, for the scan loop: nothing on success, else the corruption's detail
// ("unexpected end", "unknown op"), `out` then unspecified.
const char* decode_entry_into(ByteView block, std::size_t pos, EntryView& out);
// The same, reading key, stamp and op of a data entry and skipping its value.
Result<StampView> decode_entry_stamp(ByteView block, std::size_t pos);

Bytes encode_block_index(const std::vector<BlockMeta>& blocks);
// The index section's plain bytes: "unexpected end" when shorter than 8 bytes or when an entry
// runs past the end. The count is trusted for allocation only as far as the section can hold.
Result<std::vector<BlockMeta>> parse_block_index(ByteView section);

struct Footer {
  std::uint64_t index_offset = 0;
  std::uint64_t bloom_offset = 0;
  std::uint64_t entry_count = 0;
  std::uint8_t codec = 0;
  std::optional<std::uint64_t> dek_off;  // present exactly for the encrypted footer
  friend bool operator==(const Footer&, const Footer&) = default;
};

// 40 bytes for a plain footer, 48 when dek_off is present.
Bytes encode_footer(const Footer& footer);
// Decodes the 40 or 48 footer bytes (the magic already checked by the caller); the codec word's
// low byte is the codec, unchecked.
Footer decode_plain_footer(std::span<const std::uint8_t, kPlainFooterBytes> bytes);
Footer decode_encrypted_footer(std::span<const std::uint8_t, kEncryptedFooterBytes> bytes);

}  // namespace kvoril_storage::sstable
