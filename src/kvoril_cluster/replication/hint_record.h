#pragma once
// One record of a per-peer hint log. A log is the records concatenated: no header, no separator.
//
//   offset      width  field
//   0           4      T = table name length, u32 little-endian
//   4           T      table name bytes
//   4+T         4      K = key length, u32 little-endian
//   8+T         K      key bytes
//   8+T+K       1      operation: 1 put, anything else delete (writers write 0)
//   9+T+K       4      put only: V = value length, u32 little-endian
//   13+T+K      V      put only: value bytes
//   next        8      Hlc physical milliseconds, u64 BIG-endian
//   next        4      Hlc logical counter, u32 BIG-endian
//   next        4      CRC-32C of every byte above, u32 little-endian
//
// A delete record is 25 + T + K bytes, a put 29 + T + K + V. Table "m", key "k", put "v",
// Hlc (1, 2):
//   01000000 6d 01000000 6b 01 01000000 76 0000000000000001 00000002 <crc>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kvoril_cluster/replication/write_op.h"

namespace kvoril_cluster::replication {

inline constexpr std::size_t kHintCrcBytes = 4;
// The shortest record: a delete with an empty table name and key.
inline constexpr std::size_t kMinHintRecord = 21 + kHintCrcBytes;
// The longest a record can be and still be delivered, in one internode frame: a length field
// claiming more is damage.
inline constexpr std::size_t kMaxHintRecord = 0x4000000;

struct HintRecord {
  std::string table;
  Bytes key;
  WriteOp op;
  Hlc hlc;
  bool operator==(const HintRecord&) const = default;
};

// The whole record, checksum included.
Bytes encode_hint_record(std::string_view table, std::span<const std::uint8_t> key,
                         const WriteOp& op, Hlc hlc);

struct HintParse {
  enum class Status : std::uint8_t {
    kRecord,      // `record` holds it; `next` is the offset after its checksum
    kIncomplete,  // the bytes end inside the record; see `need`
    kBadChecksum  // a complete record whose checksum does not match
  };
  Status status = Status::kIncomplete;
  HintRecord record;
  std::size_t next = 0;
  // For kIncomplete: the fewest bytes the record can span, by the length fields read so far
  // (its whole length once all of them were readable). A length too large for what follows shows
  // up here as soon as its field is read.
  std::size_t need = 0;
};

// Where the record that starts at `pos` of `buf` ends, by its length fields alone (the checksum
// unchecked): `body` is the bytes the checksum covers, which is followed by the checksum.
struct HintExtent {
  bool complete = false;  // else `need` is as for HintParse::Status::kIncomplete
  std::size_t need = 0;
  std::size_t body = 0;
};
HintExtent hint_record_extent(std::span<const std::uint8_t> buf, std::size_t pos);
// The checksum a record stores after its `body` bytes, at `at`.
std::uint32_t hint_stored_crc(std::span<const std::uint8_t> buf, std::size_t at);

// Parses the record that starts at `pos` of `buf`. The table name is decoded as UTF-8 with
// invalid sequences replaced.
HintParse parse_hint_record(std::span<const std::uint8_t> buf, std::size_t pos);

}  // namespace kvoril_cluster::replication
