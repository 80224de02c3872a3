/*
 * Turns log operations into framed bytes and back, working on memory buffers alone. Encoding first
 * sizes the payload with payload_size and then fills exactly that room with write_payload, so the
 * two must change together. append_frame wraps bytes that are already finished, sealed or plain,
 * while append_payload_frame builds a plain payload directly inside the output. decode_payload
 * expects the bare payload: the length word and CRC are not looked at there.
 */
#include "kvoril_storage/wal_format.h"

#include <algorithm>
#include <cstring>

#include "kvoril_storage/crc32.h"

namespace kvoril_storage::wal {
namespace {

void put_u32_le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// A value takes precedence over purge_floor, in the same order as in write_payload. A purge of "a"
// with a batch mark takes 17 + 1 + 8 + 8 = 34 bytes.
std::size_t payload_size(ByteView key, std::optional<ByteView> value,
                         std::optional<std::uint32_t> batch_rest,
                         std::optional<std::uint64_t> purge_floor) {
  // The 17 fixed bytes are the op (1), the stamp (8 + 4) and the key length (4).
  std::size_t n = 17 + key.size();
  if (value) {
    n += 4 + value->size();
  } else if (purge_floor) {
    n += 8;
  }
  if (batch_rest) n += kBatchMarkLen;
  return n;
}

namespace {

// Returns the position just past the four bytes, so that writes can be chained. The caller
// provides the room.
std::uint8_t* write_u32_le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  return p;
}

std::uint8_t* write_bytes(std::uint8_t* p, ByteView b) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
  return p + b.size();
}

// Writes the payload at p, which has room for payload_size of the same arguments.
void write_payload(std::uint8_t* p, Hlc stamp, ByteView key, std::optional<ByteView> value,
                   std::optional<std::uint32_t> batch_rest,
                   std::optional<std::uint64_t> purge_floor) {
  *p++ = value ? kOpPut : purge_floor ? kOpPurge : kOpDelete;
  for (int i = 7; i >= 0; --i) *p++ = static_cast<std::uint8_t>(stamp.physical >> (8 * i));
  for (int i = 3; i >= 0; --i) *p++ = static_cast<std::uint8_t>(stamp.logical >> (8 * i));
  p = write_u32_le(p, static_cast<std::uint32_t>(key.size()));
  p = write_bytes(p, key);
  if (value) {
    p = write_u32_le(p, static_cast<std::uint32_t>(value->size()));
    p = write_bytes(p, *value);
  } else if (purge_floor) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<std::uint8_t>(*purge_floor >> (8 * i));
  }
  if (batch_rest) {
    p = write_bytes(p, kBatchMark);
    write_u32_le(p, *batch_rest);
  }
}

}  // namespace

Bytes encode_payload(Hlc stamp, ByteView key, std::optional<ByteView> value,
                     std::optional<std::uint32_t> batch_rest,
                     std::optional<std::uint64_t> purge_floor) {
  Bytes out(payload_size(key, value, batch_rest, purge_floor));
  write_payload(out.data(), stamp, key, value, batch_rest, purge_floor);
  return out;
}

// The CRC covers the frame but not its length word. The frame must not view out itself, since
// reserve may move the buffer, and must fit a 32-bit length.
void append_frame(Bytes& out, ByteView frame) {
  out.reserve(out.size() + frame.size() + kFrameOverhead);
  put_u32_le(out, static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  put_u32_le(out, crc32::value(frame));
}

void append_payload_frame(Bytes& out, Hlc stamp, ByteView key, std::optional<ByteView> value,
                          std::optional<std::uint32_t> batch_rest,
                          std::optional<std::uint64_t> purge_floor) {
  const std::size_t n = payload_size(key, value, batch_rest, purge_floor);
  const std::size_t at = out.size();
  // The pointer below is taken only after this resize, which may move the buffer. For the same
  // reason key and value must not view out.
  out.resize(at + n + kFrameOverhead);
  std::uint8_t* p = out.data() + at;
  write_u32_le(p, static_cast<std::uint32_t>(n));
  write_payload(p + 4, stamp, key, value, batch_rest, purge_floor);
  // Comes last because it reads back the payload just written. For an 18-byte payload the CRC
  // starts 22 bytes into the record.
  write_u32_le(p + 4 + n, crc32::value(ByteView(p + 4, n)));
}

Bytes encode_record(Hlc stamp, ByteView key, std::optional<ByteView> value) {
  Bytes out;
  append_frame(out, encode_payload(stamp, key, value));
  return out;
}

namespace {

// Callers have already checked that end lies within p, so the subtraction cannot wrap. Too few
// bytes or a different tag means no mark, not an error.
std::optional<std::uint32_t> batch_mark_at(ByteView p, std::size_t end) {
  if (p.size() - end < kBatchMarkLen) return std::nullopt;
  if (!std::equal(kBatchMark.begin(), kBatchMark.end(), p.begin() + end)) return std::nullopt;
  return get_u32_le(&p[end + kBatchMark.size()]);
}

}  // namespace

std::expected<WalRecord, std::string_view> decode_payload(ByteView p) {
  constexpr std::string_view kShort = "payload too short";
  // From here on p[0] to p[16] can be read, which covers the op, the stamp and the key length.
  if (p.size() <= 16) return std::unexpected(kShort);
  std::uint64_t physical = 0;
  for (int i = 1; i <= 8; ++i) physical = physical << 8 | p[i];
  std::uint32_t logical = 0;
  for (int i = 9; i <= 12; ++i) logical = logical << 8 | p[i];
  // Lengths are widened to 64 bits so that 21 + k + v cannot wrap, even when both words hold
  // 0xFFFFFFFF.
  std::uint64_t k = get_u32_le(&p[13]);
  if (p.size() < 17 + k) return std::unexpected(kShort);
  std::uint8_t op = p[0];
  if (op == kOpPut) {
    if (p.size() < 21 + k) return std::unexpected(kShort);
    std::uint64_t v = get_u32_le(&p[17 + k]);
    if (p.size() < 21 + k + v) return std::unexpected(kShort);
    return WalRecord{Bytes(p.begin() + 17, p.begin() + 17 + k),
                     Bytes(p.begin() + 21 + k, p.begin() + 21 + k + v), Hlc{physical, logical},
                     batch_mark_at(p, 21 + k + v)};
  }
  if (op == kOpPurge) {
    if (p.size() < 25 + k) return std::unexpected(kShort);
    std::uint64_t floor = 0;
    for (int i = 7; i >= 0; --i) floor = floor << 8 | p[17 + k + i];
    return WalRecord{Bytes(p.begin() + 17, p.begin() + 17 + k), std::nullopt,
                     Hlc{physical, logical}, batch_mark_at(p, 25 + k), floor};
  }
  // Checked after the key length, so a payload that is both cut short and of an unknown op reports
  // "payload too short".
  if (op != kOpDelete) return std::unexpected(std::string_view("unknown op byte"));
  return WalRecord{Bytes(p.begin() + 17, p.begin() + 17 + k), std::nullopt, Hlc{physical, logical},
                   batch_mark_at(p, 17 + k)};
}

// wrapped_dek must be kWrappedDekLen bytes for the region length to hold: 8 + 4 + 60 = 72.
Bytes encode_enc_header(std::uint64_t kek_id, std::uint32_t nonce_prefix, ByteView wrapped_dek) {
  Bytes out(kEncMagic.begin(), kEncMagic.end());
  out.push_back(static_cast<std::uint8_t>(kRegionLen & 0xFF));
  out.push_back(static_cast<std::uint8_t>(kRegionLen >> 8));
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(kek_id >> (8 * i)));
  put_u32_le(out, nonce_prefix);
  out.insert(out.end(), wrapped_dek.begin(), wrapped_dek.end());
  return out;
}

}  // namespace kvoril_storage::wal
