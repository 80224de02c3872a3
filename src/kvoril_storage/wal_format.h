#pragma once
// Write-ahead log file format.
//
// An encrypted log file opens with a header (integers little-endian):
//   0   8   magic "kvow" 0xEE "EWL"
//   8   2   region length L: 72 when written, 68 or 60 in older files (read only)
//   10  8   kek_id of the KEK that wrapped the data key (only when L is 68 or 72)
//   18  4   nonce prefix, u32 LE: random, drawn with the data key (only when L = 72)
//   ..  60  wrapped data key: 12-byte nonce, 32-byte sealed key, 16-byte tag
// A written header is 82 bytes and records start at 10 + L. A file shorter than 70 bytes, or
// without the magic, is plain and its records start at offset 0. Files with L = 68 or 60 predate
// the nonce prefix and read as prefix 0.
//
// Each record, at its file offset o:
//   4   frame length n, u32 LE (0 where a record would start: end of log, the zero tail)
//   n   frame: the payload, or in an encrypted file the payload sealed under the data key with
//       the header's nonce prefix as nonce kind and position o (ciphertext then 16-byte tag)
//   4   CRC-32 (IEEE) of the n frame bytes, u32 LE
// Only zeros follow the last record. Anything else there, or a record cut short or failing its
// CRC, ends the log: in the active file as a torn tail, in a closed segment as corruption.
//
// Payload:
//   0   1   op: 0 put, 1 delete, 2 purge
//   1   8   stamp physical, u64 big-endian
//   9   4   stamp logical, u32 big-endian
//   13  4   key length k, u32 LE
//   17  k   key
//   ..  4   value length v, u32 LE (put only)
//   ..  v   value (put only); bytes after it are ignored
//   ..  8   table floor, u64 LE (purge only); bytes after it are ignored
//
// A purge drops the key's versions at or below its stamp: those of the records before it in the
// log, and those of the tables numbered below its table floor (the tables that existed when it
// was logged). Readers that know only puts and deletes refuse a log holding one ("unknown op
// byte") rather than bring the purged versions back.
//
// Bytes after the value may carry a batch mark, which readers that ignore them skip: 4 bytes
// "kvbt", then u32 LE the number of records of the same batch that follow this one. Every record
// of a batch of two or more carries it, the last with 0. A batch is written with one write, but
// unsynced bytes reach the disk in any order: recovery replays a batch only when all its records
// are there, so a crash leaves all of a batch or none of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kvoril_storage/hlc.h"

namespace kvoril_storage::wal {

using hlc::Hlc;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::array<std::uint8_t, 8> kEncMagic = {'k', 'v', 'o', 'w', 0xEE, 'E', 'W', 'L'};
inline constexpr std::uint16_t kRegionLen = 72;        // kek_id + nonce prefix + wrapped key
inline constexpr std::uint16_t kKekIdRegionLen = 68;   // kek_id + wrapped key (read only)
inline constexpr std::uint16_t kLegacyRegionLen = 60;  // wrapped key only (read only)
inline constexpr std::size_t kWrappedDekLen = 60;
inline constexpr std::size_t kKekIdLen = 8;
inline constexpr std::size_t kNoncePrefixLen = 4;
inline constexpr std::size_t kHeaderLen = 10 + kRegionLen;               // 82
inline constexpr std::size_t kMinHeaderFileLen = 10 + kLegacyRegionLen;  // 70
inline constexpr std::size_t kFrameOverhead = 8;                         // length word + CRC
inline constexpr std::size_t kTagLen = 16;
// The nonce kind of records in files without a nonce prefix.
inline constexpr std::uint32_t kNonceKind = 0;

inline constexpr std::uint8_t kOpPut = 0;
inline constexpr std::uint8_t kOpDelete = 1;
inline constexpr std::uint8_t kOpPurge = 2;
inline constexpr std::array<std::uint8_t, 4> kBatchMark = {'k', 'v', 'b', 't'};
inline constexpr std::size_t kBatchMarkLen = 8;

struct WalRecord {
  Bytes key;
  std::optional<Bytes> value;  // absent: delete
  Hlc stamp;
  // Records of the same batch that follow this one; absent outside a batch.
  std::optional<std::uint32_t> batch_rest;
  // Present for a purge (value absent): the tables numbered below it predate the purge.
  std::optional<std::uint64_t> purge_floor;
  bool is_purge() const { return purge_floor.has_value(); }
  friend bool operator==(const WalRecord&, const WalRecord&) = default;
};

// The payload of a put (value given), a delete, or with purge_floor given (and no value) a
// purge; with a batch mark when batch_rest is given.
Bytes encode_payload(Hlc stamp, ByteView key, std::optional<ByteView> value,
                     std::optional<std::uint32_t> batch_rest = std::nullopt,
                     std::optional<std::uint64_t> purge_floor = std::nullopt);

// The byte size of encode_payload's result for these arguments.
std::size_t payload_size(ByteView key, std::optional<ByteView> value,
                         std::optional<std::uint32_t> batch_rest,
                         std::optional<std::uint64_t> purge_floor);

// Appends length, frame and CRC-32 of the frame to out.
void append_frame(Bytes& out, ByteView frame);

// Appends the framed plain record of encode_payload's arguments to out, encoded in place.
void append_payload_frame(Bytes& out, Hlc stamp, ByteView key, std::optional<ByteView> value,
                          std::optional<std::uint32_t> batch_rest = std::nullopt,
                          std::optional<std::uint64_t> purge_floor = std::nullopt);

// A complete plain record: the framed payload.
Bytes encode_record(Hlc stamp, ByteView key, std::optional<ByteView> value);

// Decodes a payload; on failure the corruption detail ("payload too short", "unknown op byte").
std::expected<WalRecord, std::string_view> decode_payload(ByteView payload);

// The header for a data key wrapped under the KEK with the given id, whose records are sealed
// with the given nonce prefix.
Bytes encode_enc_header(std::uint64_t kek_id, std::uint32_t nonce_prefix, ByteView wrapped_dek);

}  // namespace kvoril_storage::wal
