/*
 * Writes strings, characters and doubles in the text form used by debug output. Quoted text passes
 * through one shared escape step, with the quote character and leading combining marks handled by
 * the callers; doubles are split into digits and exponent and laid out again by hand. The append
 * functions only add to the end of out, so callers can build a larger text piece by piece.
 */
#include "kvoril_sql/debug_format.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace kvoril_sql::debug {
namespace {

// Characters a reader cannot see or that would break a single-line form.
bool is_invisible(char32_t c) {
  // The plain space is ASCII and stays visible, while other space separators such as U+00A0 reach
  // the table below and are escaped.
  if (c < 0x80) return c < 0x20 || c == 0x7f;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Combining marks would attach to the opening quote.
bool is_grapheme_extend(char32_t c) {
  return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

// A code point that has no UTF-8 form is written as the three bytes of U+FFFD.
void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(buf, static_cast<std::size_t>(len));
}

void append_escape_hex(std::string& out, char32_t c) {
  // Large enough for any 32-bit value: eight hex digits, four characters around them and the final
  // NUL make 13.
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out.append(buf, static_cast<std::size_t>(n));
}

// Escapes shared by the string and character forms; returns false when `c` needs no escape.
bool append_common_escape(std::string& out, char32_t c) {
  switch (c) {
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\n': out += "\\n"; return true;
    case '\0': out += "\\0"; return true;
    default: break;
  }
  if (is_invisible(c)) {
    append_escape_hex(out, c);
    return true;
  }
  return false;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  bool first = true;
  while (i < n) {
    if (p[i] < 0x80) {
      char c = static_cast<char>(p[i++]);
      if (c == '"') {
        out += "\\\"";
      } else if (!append_common_escape(out, static_cast<char32_t>(c))) {
        out += c;
      }
      first = false;
      continue;
    }
    UChar32 c;
    // Moves i past the sequence and yields a negative value for malformed UTF-8, so bad bytes show
    // as U+FFFD and the loop still advances.
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    char32_t cc = static_cast<char32_t>(c);
    if (first && is_grapheme_extend(cc)) {
      append_escape_hex(out, cc);
    } else if (!append_common_escape(out, cc)) {
      append_utf8(out, cc);
    }
    first = false;
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

void append_quoted_char(std::string& out, char32_t c) {
  out += '\'';
  if (c == '\'') {
    // The next branch is empty on purpose of its condition: append_common_escape has already
    // written the escape when it returns true.
    out += "\\'";
  } else if (append_common_escape(out, c)) {
  } else if (is_grapheme_extend(c)) {
    append_escape_hex(out, c);
  } else {
    append_utf8(out, c);
  }
  out += '\'';
}

void append_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (v == 0) {
    // Both zeros compare equal to 0, so the sign has to come from signbit.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // from_chars does not accept a leading plus, so it is skipped; a minus is parsed as part of the
  // number.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  bool negative = mant.front() == '-';
  if (negative) mant.remove_prefix(1);
  std::string digits;
  digits.reserve(mant.size());
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  // 1.5e-07 has digits 15 and exponent -7, giving 1.5e-7. append(digits, 1) copies from index 1 to
  // the end, not one character.
  if (exp >= 16 || exp < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return;
  }
  // For 0.0015 the exponent is -3, so two zeros go between the point and the digits 15.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // With exponent 3 the integer part has four places: digits 15 are padded to 1500.0, and digits
  // 12345 are split into 1234.5.
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

std::string float_text(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

}  // namespace kvoril_sql::debug
