/*
 * Checks, decodes, encodes and prints UTF-8, folds ASCII case, and spells doubles without an
 * exponent. Decoding goes through next_code_point, which moves the caller's index forward; the
 * debug form and the trimming both loop on it, and bad input reaches them as U+FFFD rather than as
 * an error. The strict check walks the bytes by itself and decodes nothing. The functions keep no
 * state between calls, and those that append leave what is already in the string alone.
 */
#include "base/text.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace base {
namespace {

// Characters the debug form writes as \u{..}: controls, and the format, combining, separator and
// private-use ranges that would be invisible or change the look of their neighbours.
bool debug_escapes(char32_t c) {
  // Space, 0x20, passes and prints as itself; DEL, the C1 controls and the no-break space U+00A0
  // do not.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0600, 0x0605},
      {0x061C, 0x061C},    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
      {0x1AB0, 0x1AFF},    {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x206F},
      {0x20D0, 0x20FF},    {0x3000, 0x3000}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF}, {0xFE00, 0xFE0F},
      {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF},
      {0xF0000, 0x10FFFF},
  };
  // Both ends of a range are included. U+FFFD lies between the last two ranges below U+10000, so a
  // replacement character is printed as itself, not escaped.
  for (const auto& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::uint8_t* end = p + s.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t chunk;
      // memcpy reads the eight bytes whatever the alignment of p. The mask tests the top bit of
      // each byte, so byte order does not matter; one non-ASCII byte sends the whole chunk to the
      // byte-wise code below.
      std::memcpy(&chunk, p, 8);
      if (chunk & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t left = static_cast<std::size_t>(end - p);
    // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80,
    // which is overlong. They end in the final else, with stray continuation bytes and 0xF5 to
    // 0xFF.
    if (c >= 0xC2 && c <= 0xDF) {
      if (left < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      // The second byte alone settles the limits: E0 A0 80 is U+0800, the first value that needs
      // three bytes, and ED 9F BF is U+D7FF, the last before the surrogates.
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogates
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
        return false;
      // In the same way F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF.
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Needs i < s.size(), as s[i] is read first. The index grows by at least one on each call, so
// loops over the text end.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  // Catches a sequence cut off by the end of s, and the bytes 0x80 to 0xC1, which cannot lead one.
  // Stepping by a single byte lets decoding resume at the very next byte.
  if (i + len > s.size() || (len > 1 && b < 0xC2)) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte gives its low bits and each later byte six more: C3 A9 gives 0x03, then 0x03 <<
  // 6 | 0x29 = 0xE9.
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC becomes E2 82 AC: 0x2, 0x02 and 0x2C under their marker bits.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = next_code_point(s, i);
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (debug_escapes(c)) {
      // Six hex digits are the most a four-byte sequence can give, so the longest escape is ten
      // characters and the terminator.
      char hex[16];
      int n = std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out.append(hex, static_cast<std::size_t>(n));
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_debug_quoted(out, s);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged, and
    // the locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string plain_float_text(double f) {
  // The shortest digits come from the scientific form: a fixed-form request would pick the
  // fewest characters instead, which for large numbers are the exact binary digits (1e23 as
  // 99999999999999991611392).
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // -d.ddde+XX
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // A finite value always has an 'e' in scientific form, which the two substr calls rely on.
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a leading minus but not a plus, so "+23" must lose its sign first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The value is 0.digits × 10^point; zero is "0" with exponent 0, so it stays "0".
  const int n = static_cast<int>(digits.size());
  // Moves the point from after the first digit to before it: 12.5 is 1.25e+01, so digits "125",
  // exponent 1 and point 2.
  const int point = exp10 + 1;
  // 0.0001 has digits "1" and point -3: "0.", three zeros, then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    // Decoding advances the copy, so start moves only past a character known to be white.
    if (!is_unicode_whitespace(next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Back to the first byte of the last character; a stray continuation byte is not white.
    std::size_t prev = end - 1;
    while (prev > start && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
    std::size_t probe = prev;
    // The character must also end exactly at end. In "x \x80" the walk back stops at the space,
    // which decodes to one byte, so the stray byte after it stays and trimming stops.
    if (!is_unicode_whitespace(next_code_point(s, probe)) || probe != end) break;
    end = prev;
  }
  return s.substr(start, end - start);
}

}  // namespace base
