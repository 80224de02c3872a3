/*
 * Turns stored type codes into enum values, enum values into names, and text into a
 * NumericalValue. from_str tries the exact integer parsers first and falls back to parse_float,
 * then turns whole floats back into integers where they fit. The helpers in the unnamed namespace
 * serve only that path.
 */
#include "wendrix_columnar/column_values/column_type.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>

namespace wendrix_columnar {

// The codes run from 0 to 2 without gaps, so one upper bound is enough to make the cast yield a
// named value.
std::expected<NumericalType, InvalidData> numerical_type_from_code(std::uint8_t code) {
  if (code > 2) return std::unexpected(InvalidData{});
  return static_cast<NumericalType>(code);
}

// The bound is the code of the last enumerator and must move with it, or a new type would be
// refused.
std::expected<ColumnType, InvalidData> column_type_from_code(std::uint8_t code) {
  if (code > 7) return std::unexpected(InvalidData{});
  return static_cast<ColumnType>(code);
}

std::string_view name(NumericalType t) {
  switch (t) {
    case NumericalType::kI64:
      return "I64";
    case NumericalType::kU64:
      return "U64";
    case NumericalType::kF64:
      return "F64";
  }
  // Reached only for a value that is no enumerator, such as an unchecked cast.
  return "";
}

std::string_view name(ColumnType t) {
  switch (t) {
    case ColumnType::kI64:
      return "I64";
    case ColumnType::kU64:
      return "U64";
    case ColumnType::kF64:
      return "F64";
    case ColumnType::kBytes:
      return "Bytes";
    case ColumnType::kStr:
      return "Str";
    case ColumnType::kBool:
      return "Bool";
    case ColumnType::kIpAddr:
      return "IpAddr";
    case ColumnType::kDateTime:
      return "DateTime";
  }
  return "";
}

namespace {

// Empty text is not digits, so a lone sign never enters the integer path of from_str.
bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Succeeds only if the whole text is consumed and the value fits Int.
template <class Int>
bool parse_whole(std::string_view s, Int& out) {
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// Only a is lowered, so b must already be lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The standard decimal form: optional sign, digits with an optional fraction and exponent, or
// the words for infinity and not-a-number. Hex floats and "nan(...)" payloads are not numbers.
bool parse_float(std::string_view s, double& out) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (ieq(body, "nan")) {
    out = negative ? -std::nan("") : std::nan("");
    return true;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
  // The scan also refuses a second sign, as in "+-5", which from_chars alone would read as -5.
  bool any_digit = false;
  std::size_t i = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, any_digit = true;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, any_digit = true;
  }
  if (!any_digit) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (i == body.size() || body[i] < '0' || body[i] > '9') return false;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
  }
  if (i != body.size()) return false;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Out of range still gives the correctly rounded infinity or zero, as the text denotes.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves v untouched when out of range, so strtod supplies the value. It needs a
    // terminated string, which a string_view does not promise.
    v = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

std::expected<NumericalValue, NumericalValue::ParseError> NumericalValue::from_str(
    std::string_view text) {
  std::string_view unsigned_part = text;
  if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) {
    unsigned_part.remove_prefix(1);
  }
  if (is_digits(unsigned_part)) {
    // from_chars does not accept a leading plus. Reading text[0] is fine because is_digits has
    // already ruled out empty text.
    std::string_view signed_text = text[0] == '+' ? text.substr(1) : text;
    std::int64_t i = 0;
    if (parse_whole(signed_text, i)) return from_i64(i);
    std::uint64_t u = 0;
    // Gets the values above 2^63 - 1: "9223372036854775808" overflows the signed parse and becomes
    // U64. Digits too large for both go on to parse_float.
    if (text[0] != '-' && parse_whole(unsigned_part, u)) return from_u64(u);
  }
  double f = 0;
  if (!parse_float(text, f)) return std::unexpected(ParseError{});
  // Both powers are exact as doubles, while 2^63 - 1 is not, hence the strict upper bounds. They
  // also keep the casts defined. "1e3" gives I64(1000), "1e19" gives U64, "1e20" stays F64, and
  // "-0.0" becomes I64(0).
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (std::isfinite(f) && f - std::trunc(f) == 0) {
    if (f >= -kTwo63 && f < kTwo63) return from_i64(static_cast<std::int64_t>(f));
    if (f >= 0 && f < kTwo64) return from_u64(static_cast<std::uint64_t>(f));
  }
  return from_f64(f);
}

std::string NumericalValue::debug_string() const {
  switch (kind) {
    case Kind::kI64:
      return fmt::format("I64({})", i64);
    case Kind::kU64:
      return fmt::format("U64({})", u64);
    case Kind::kF64:
      return fmt::format("F64({})", f64);
  }
  return "";
}

bool operator==(const NumericalValue& a, const NumericalValue& b) {
  // Kinds are compared first, so I64(1) differs from F64(1), and only the union member in use is
  // read.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case NumericalValue::Kind::kI64:
      return a.i64 == b.i64;
    case NumericalValue::Kind::kU64:
      return a.u64 == b.u64;
    case NumericalValue::Kind::kF64:
      // Comparing bits also makes 0.0 and -0.0 differ.
      return std::bit_cast<std::uint64_t>(a.f64) == std::bit_cast<std::uint64_t>(b.f64);
  }
  return false;
}

}  // namespace wendrix_columnar
