#pragma once
// The operation log of one column while it is recorded: one header byte, then 0 to 63 payload
// bytes.
//
//   header: bit 7 always 0 | bit 6 kind (0 new row, 1 value) | bits 0-5 payload length
//   new row payload: the row id, minimal little-endian (row 0 has none)
//   numerical value: type code (0 I64, 1 U64, 2 F64), then I64 zigzag or U64 minimal LE, or
//                    the 8 IEEE-754 bytes of an F64
//   bool value: 1 byte (1 true, 0 false); IP value: 16 octets; str/bytes: insertion id, min LE

#include <cstdint>
#include <cstring>
#include <span>

#include "base/thread.h"
#include "wendrix_columnar/column_values/column_type.h"

namespace wendrix_columnar {

inline constexpr std::uint8_t kOpValueBit = 0x40;
inline constexpr const char* kInvalidOpMetadata = "Invalid op metadata byte";

// The minimal little-endian form of v; returns its length (0 for 0).
inline std::size_t write_min_le(std::uint64_t v, std::uint8_t* out) {
  std::size_t n = 0;
  while (v != 0) {
    out[n++] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  return n;
}

inline std::uint64_t read_min_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

inline std::uint64_t zigzag_encode(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t zigzag_decode(std::uint64_t v) {
  return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1));
}

// Encodes a new-row operation into out (at most 5 bytes); returns its length.
inline std::size_t encode_new_row(std::uint32_t row, std::uint8_t* out) {
  const std::size_t n = write_min_le(row, out + 1);
  out[0] = static_cast<std::uint8_t>(n);
  return n + 1;
}

// Encodes a value operation whose payload is given; returns its length.
inline std::size_t encode_value_op(std::span<const std::uint8_t> payload, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(kOpValueBit | payload.size());
  // Payloads are a few bytes: a plain loop beats a call into the library's memcpy.
  for (std::size_t i = 0; i < payload.size(); ++i) out[1 + i] = payload[i];
  return payload.size() + 1;
}

// The payload of a numerical value (at most 9 bytes); returns its length.
inline std::size_t numerical_payload(const NumericalValue& v, std::uint8_t* out) {
  out[0] = to_code(v.numerical_type());
  switch (v.kind) {
    case NumericalValue::Kind::kI64:
      return 1 + write_min_le(zigzag_encode(v.i64), out + 1);
    case NumericalValue::Kind::kU64:
      return 1 + write_min_le(v.u64, out + 1);
    case NumericalValue::Kind::kF64: {
      std::uint64_t bits;
      std::memcpy(&bits, &v.f64, 8);
      for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
      return 9;
    }
  }
  return 1;
}

inline NumericalValue decode_numerical_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > 9) base::stop_thread("Invalid numerical op payload");
  const std::uint64_t raw = read_min_le(payload.subspan(1));
  switch (payload[0]) {
    case 0:
      return NumericalValue::from_i64(zigzag_decode(raw));
    case 1:
      return NumericalValue::from_u64(raw);
    case 2: {
      double d;
      std::memcpy(&d, &raw, 8);
      return NumericalValue::from_f64(d);
    }
  }
  base::stop_thread("Invalid numerical type code in op log");
}

// One decoded operation.
struct ColumnOperation {
  bool is_value = false;
  std::span<const std::uint8_t> payload;
};

// Reads the next operation of a log at pos, advancing pos.
inline ColumnOperation next_operation(std::span<const std::uint8_t> log, std::size_t& pos) {
  const std::uint8_t header = log[pos++];
  if (header & 0x80) base::stop_thread(kInvalidOpMetadata);
  const std::size_t len = header & 0x3F;
  if (pos + len > log.size()) base::stop_thread("Op payload runs past the log");
  ColumnOperation op{(header & kOpValueBit) != 0, log.subspan(pos, len)};
  pos += len;
  return op;
}

inline std::uint32_t decode_row_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() > 4) base::stop_thread("Invalid new row op payload");
  return static_cast<std::uint32_t>(read_min_le(payload));
}

}  // namespace wendrix_columnar
