#pragma once
// Key encoding: a Value as a byte string whose unsigned bytewise order (a prefix first) is the
// one total order of values. Primary and index keys are built with it; Value::total_cmp is
// defined by it.
//
// One tag byte (the codec tag) and a big-endian, sign-adjusted, self-delimiting body:
//
//   0x00 Null       -
//   0x01 Bool       1 byte, 0x00 or 0x01
//   0x02 Int        8 bytes big-endian of value XOR 0x8000000000000000
//   0x03 Float      8 bytes big-endian of the bits: all 64 inverted when the sign bit is set,
//                   else only the sign bit set
//   0x04 Decimal    the Float body of q = m / p, where m is the mantissa rounded to binary64 and
//                   p = 10^scale in binary64 by repeated squaring (exact up to scale 22); equal q,
//                   equal key: (10, 1), (100, 2) and (1, 0) share one key
//   0x05 String     the bytes, each 00 written as 00 FF, then the terminator 00 00
//   0x06 Bytes      as String
//   0x07 Uuid       the 16 bytes as stored
//   0x08 Timestamp  as Int
//   0x09 Array      the keys of the elements, then 00
//   0x0A Document   per field in name order: the name as a String body, then the value's key;
//                   then 00
//
// Examples: Int -1 is 02 7F FF FF FF FF FF FF FF; Float 1.0 is 03 BF F0 00 00 00 00 00 00;
// the document {a: true} is 0A 61 00 00 01 01 00.
//
// The end marker 00 of arrays and documents equals the key of Null, so some distinct nested
// values share a key: [[], Null] and [[Null]] are both 09 09 00 00 00.
//
// Scale: p is computed from the scale as the unsigned exponent it is, so any scale above 308
// gives p = +inf and q = +-0 (the true value rounds to zero), and the loop ends after at most 32
// steps whatever the scale.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kvoril_types/value.h"

namespace kvoril_types::value {

// Appends the 8-byte Float body of f (no tag).
void encode_f64(std::vector<uint8_t>& out, double f);
// Appends the bytes with each 00 escaped as 00 FF, then 00 00 (no tag).
void encode_bytes(std::span<const uint8_t> bytes, std::vector<uint8_t>& out);
// q of the Decimal body.
double decimal_key_number(const Decimal& d);

// The leading part of an Array key covering its first n elements (the tag and those elements, no
// end marker), or nothing: for n = 0, a key that is not an array, an element that is Null, an
// Array or a Document, or a key that ends early.
std::optional<std::span<const uint8_t>> encoded_array_prefix(std::span<const uint8_t> key,
                                                             std::size_t n);

// Appends the key of the value whose codec form starts `encoded`, without building scalars.
// Bytes after that value are ignored. On failure `out` may hold a stray tag byte: discard it.
ValueResult<void> transcode_key_value(std::span<const uint8_t> encoded, std::vector<uint8_t>& out);

// Strict weak ordering for sorts and ordered containers.
struct TotalLess {
  bool operator()(const Value& a, const Value& b) const { return a.total_cmp(b) < 0; }
};

}  // namespace kvoril_types::value
