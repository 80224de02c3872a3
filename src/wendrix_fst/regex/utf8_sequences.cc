/*
 * Turns a range of scalar values into byte ranges that match their UTF-8 encodings. utf8_sequences
 * cuts the range until both ends have the same encoded length and the byte positions vary
 * independently, then encodes the two ends and pairs up their bytes. Utf8Sequence::matches tests
 * one encoded string against such a sequence.
 */
#include "wendrix_fst/regex/utf8_sequences.h"

#include <utility>

namespace wendrix_fst::regex {
namespace {

constexpr char32_t kMaxScalar = 0x10FFFF;

}  // namespace

// Makes no check that c is a scalar value, so callers must pass one. U+00E9 gives 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9.
std::size_t encode_utf8(char32_t c, std::uint8_t* out) {
  if (c < 0x80) {
    out[0] = static_cast<std::uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
  return 4;
}

bool Utf8Sequence::matches(const std::uint8_t* bytes, std::size_t n) const {
  if (n != len) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] < ranges[i].lo || bytes[i] > ranges[i].hi) return false;
  }
  return true;
}

std::vector<Utf8Sequence> utf8_sequences(char32_t first, char32_t last) {
  std::vector<Utf8Sequence> out;
  if (last > kMaxScalar) last = kMaxScalar;
  if (first > last) return out;
  // Pending ranges; the upper part of a split is pushed and the lower part handled first, so
  // sequences come out in ascending order.
  std::vector<std::pair<char32_t, char32_t>> stack = {{first, last}};
  while (!stack.empty()) {
    auto [s, e] = stack.back();
    stack.pop_back();
    for (;;) {
      // Surrogates have no encoding.
      if (s <= 0xDFFF && e >= 0xD800) {
        // The part above the surrogates waits on the stack; a range that starts inside them has no
        // lower part left.
        if (e > 0xDFFF) stack.push_back({0xE000, e});
        if (s >= 0xD800) break;
        e = 0xD7FF;
      }
      // Ranges whose ends need different encoded lengths.
      bool split = false;
      // 0x61-0xE9 is cut at 0x7F: 0x80-0xE9 waits while 0x61-0x7F goes on as one byte.
      for (char32_t max : {char32_t{0x7F}, char32_t{0x7FF}, char32_t{0xFFFF}}) {
        if (s <= max && max < e) {
          stack.push_back({max + 1, e});
          e = max;
          split = true;
          break;
        }
      }
      if (split) continue;
      if (e <= 0x7F) {
        Utf8Sequence seq{};
        seq.ranges[0] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(e)};
        seq.len = 1;
        out.push_back(seq);
        break;
      }
      // Split until every continuation position spans a full or an aligned sub-range.
      for (int i = 1; i < 4; ++i) {
        // m covers the payload of the last i bytes. If the bits above it differ, those bytes must
        // run from all zeros to all ones. For 0x80-0xE9 with m = 0x3F, the end is not full, so
        // 0xC0-0xE9 is pushed and 0x80-0xBF is handled now.
        const char32_t m = (char32_t{1} << (6 * i)) - 1;
        if ((s & ~m) != (e & ~m)) {
          if ((s & m) != 0) {
            stack.push_back({(s | m) + 1, e});
            e = s | m;
            split = true;
            break;
          }
          if ((e & m) != m) {
            stack.push_back({e & ~m, e});
            e = (e & ~m) - 1;
            split = true;
            break;
          }
        }
      }
      if (split) continue;
      std::uint8_t a[4], b[4];
      const std::size_t n = encode_utf8(s, a);
      encode_utf8(e, b);
      Utf8Sequence seq{};
      seq.len = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < n; ++i) seq.ranges[i] = {a[i], b[i]};
      out.push_back(seq);
      break;
    }
  }
  return out;
}

}  // namespace wendrix_fst::regex
