/*
 * Reads JSON text straight into typed targets or a value tree, and writes trees and single values
 * back as compact or indented text. Reads go through a short-lived helper that advances the
 * Reader's own index, so nested decoders called back in mid-container continue at the same byte.
 * Syntax faults carry their position from the start, while type faults get theirs on the way out,
 * after the value or container has been consumed. Strings are unescaped into one shared buffer,
 * which the next string overwrites. The writer keeps a flag per open container to place commas and
 * indents.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/thread.h"

// The reader is a tokenizer of its own rather than nlohmann's SAX parser: the texts this system
// reads and the errors it reports follow serde_json, whose streaming deserializer interleaves
// syntax checks with type checks (a type error before a later syntax error wins), reports at
// byte positions nlohmann's lexer does not expose (it consumes whole tokens first), has its
// own number rules (-0 is a float, an overflowing float is an error, not infinity), and skips
// ignored members with a laxer grammar of its own. Emulating that needs control of every byte
// read. nlohmann-json is used for writing its own values only.

namespace base::json {

namespace {

// Indexed by ErrorCode.
constexpr std::string_view kCodeTexts[] = {
    "",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};
// Ties the table to the last code, so a code inserted before it without a text fails the build
// instead of making message() read past the end. Only the count is checked: the order must still
// match the enum, and a code placed after kRecursionLimitExceeded would go unnoticed.
static_assert(std::size(kCodeTexts) ==
              static_cast<std::size_t>(ErrorCode::kRecursionLimitExceeded) + 1);

// The byte that starts a value, with every digit folded into '0'.
unsigned char lead_byte(unsigned char c) { return c >= '0' && c <= '9' ? '0' : c; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // The callers deal with an empty list themselves; here it would yield a bare "one of ".
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- Unexpected, Error

Unexpected Unexpected::boolean_of(bool b) {
  // These makers set the kind and the one member that to_string reads for that kind. Kinds without
  // data, such as null or seq, set the kind alone.
  Unexpected u;
  u.kind = Kind::kBool;
  u.boolean = b;
  return u;
}
Unexpected Unexpected::unsigned_of(std::uint64_t v) {
  Unexpected u;
  u.kind = Kind::kUnsigned;
  u.unsigned_value = v;
  return u;
}
Unexpected Unexpected::signed_of(std::int64_t v) {
  Unexpected u;
  u.kind = Kind::kSigned;
  u.signed_value = v;
  return u;
}
Unexpected Unexpected::float_of(double v) {
  Unexpected u;
  u.kind = Kind::kFloat;
  u.float_value = v;
  return u;
}
Unexpected Unexpected::char_of(char32_t c) {
  Unexpected u;
  u.kind = Kind::kChar;
  u.character = c;
  return u;
}
Unexpected Unexpected::str_of(std::string_view s) {
  Unexpected u;
  u.kind = Kind::kStr;
  // The text is copied because the reader passes a view of its scratch buffer, which the next
  // string read replaces.
  u.text = std::string(s);
  return u;
}
Unexpected Unexpected::null() {
  Unexpected u;
  u.kind = Kind::kNull;
  return u;
}
Unexpected Unexpected::seq() {
  Unexpected u;
  u.kind = Kind::kSeq;
  return u;
}
Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::kMap;
  return u;
}
Unexpected Unexpected::unit_variant() {
  Unexpected u;
  u.kind = Kind::kUnitVariant;
  return u;
}
Unexpected Unexpected::other(std::string_view description) {
  Unexpected u;
  u.kind = Kind::kOther;
  u.text = std::string(description);
  return u;
}

std::string Unexpected::to_string() const {
  switch (kind) {
    case Kind::kBool:
      return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::kUnsigned:
      return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::kSigned:
      return "integer `" + std::to_string(signed_value) + "`";
    case Kind::kFloat:
      // NaN and the infinities are named before float_text is asked, since that would print them
      // as null.
      if (std::isnan(float_value)) return "floating point `NaN`";
      if (std::isinf(float_value))
        return float_value > 0 ? "floating point `inf`" : "floating point `-inf`";
      return "floating point `" + float_text(float_value) + "`";
    case Kind::kChar: {
      std::string out = "character `";
      append_utf8(out, character);
      return out + "`";
    }
    case Kind::kStr:
      return "string " + debug_quoted(text);
    case Kind::kNull:
      return "null";
    case Kind::kSeq:
      return "sequence";
    case Kind::kMap:
      return "map";
    case Kind::kUnitVariant:
      return "unit variant";
    case Kind::kOther:
      return text;
  }
  return text;
}

Error Error::syntax(ErrorCode code, Position at) {
  Error e;
  e.code_ = code;
  e.position_ = at;
  return e;
}

Error Error::custom(std::string message) {
  Error e;
  // No position is known at this point. The reader stamps one later through fix, once the faulty
  // value has been consumed.
  e.message_ = std::move(message);
  return e;
}

Error Error::invalid_type(const Unexpected& unexpected, std::string_view expected) {
  return custom("invalid type: " + unexpected.to_string() + ", expected " + std::string(expected));
}

Error Error::invalid_value(const Unexpected& unexpected, std::string_view expected) {
  return custom("invalid value: " + unexpected.to_string() + ", expected " + std::string(expected));
}

Error Error::invalid_length(std::size_t length, std::string_view expected) {
  // Gives, for example, "invalid length 1, expected struct P with 2 elements" when a two-field
  // record named P is written as a list of one.
  return custom("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

Error Error::missing_field(std::string_view field) {
  return custom("missing field `" + std::string(field) + "`");
}

Error Error::duplicate_field(std::string_view field) {
  return custom("duplicate field `" + std::string(field) + "`");
}

Error Error::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  if (expected.empty())
    return custom("unknown field `" + std::string(field) + "`, there are no fields");
  return custom("unknown field `" + std::string(field) + "`, expected " + one_of(expected));
}

Error Error::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  if (expected.empty()) {
    return custom("unknown variant `" + std::string(variant) + "`, there are no variants");
  }
  return custom("unknown variant `" + std::string(variant) + "`, expected " + one_of(expected));
}

bool Error::is_eof() const {
  // These four codes mean that the text stopped too early, which lets a caller tell a cut-off
  // document from a malformed one. The skipping functions do not report an early end in the same
  // way throughout: a skipped "1." is an invalid number, not an end of text.
  return code_ == ErrorCode::kEofWhileParsingList || code_ == ErrorCode::kEofWhileParsingObject ||
         code_ == ErrorCode::kEofWhileParsingString || code_ == ErrorCode::kEofWhileParsingValue;
}

std::string Error::message() const {
  // Custom errors bring their own words; the other codes index the table, so code_ must lie within
  // its range.
  if (code_ == ErrorCode::kMessage) return message_;
  return std::string(kCodeTexts[static_cast<std::size_t>(code_)]);
}

std::string Error::to_string() const {
  std::string out = message();
  if (position_) {
    out += " at line " + std::to_string(position_->line) + " column " +
           std::to_string(position_->column);
  }
  return out;
}

Error Error::at(Position p) && {
  // The first position given stays. An error passes outward through several enclosing reads, each
  // of which may call this, and the innermost one knows best where the fault is.
  if (!position_) position_ = p;
  return std::move(*this);
}

// ---------------------------------------------------------------- text forms

namespace {
// Prints the shortest digits that read back as the same F, in a form that marks the number as a
// float: 1 becomes 1.0. to_chars supplies digits and exponent in scientific form, and the code
// below picks the layout. Infinity and NaN have no JSON form and become null.
template <class F>
std::string shortest_text(F d) {
  if (!std::isfinite(d)) return "null";
  std::string out;
  if (std::signbit(d)) out += '-';
  // Zero has no leading digit to lay out, so it is answered here, after the sign: negative zero
  // gives -0.0.
  if (d == 0) return out + "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // d[.ddd]e[+-]XX
  std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // to_chars writes a plus sign before a non-negative exponent, and from_chars does not accept
  // one.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // Value = 0.digits * 10^kk; the layout follows the shortest-form printer of the JSON
  // libraries this system's texts come from, which switches to an exponent sooner for f32.
  constexpr bool kIsDouble = std::is_same_v<F, double>;
  // For a double, 1e15 has kk = 16 and prints as 1000000000000000.0, while 1e16 prints as 1e16. At
  // the small end 0.00001 has kk = -4 and stays plain, while 0.000001 has kk = -5 and prints as
  // 1e-6. A float keeps 0.000001 plain but turns 1e13 into an exponent form.
  constexpr int kMaxPlain = kIsDouble ? 16 : 13;
  constexpr int kMinPlain = kIsDouble ? -5 : -6;
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  const int k = kk - n;
  // A whole number: 1500 has digits 15, kk = 4 and k = 2, so two zeros and ".0" follow the digits.
  if (k >= 0 && kk <= kMaxPlain) {
    out += digits;
    out.append(k, '0');
    out += ".0";
  } else if (kk > 0 && kk <= kMaxPlain) {
    out += digits.substr(0, kk);
    out += '.';
    out += digits.substr(kk);
  } else if (kk > kMinPlain && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // kk - 1 is the scientific exponent again, now without a plus sign or padding zeros, as in
    // 1.5e300.
    out += std::to_string(kk - 1);
  }
  return out;
}
}  // namespace

std::string float_text(double d) { return shortest_text(d); }
std::string float_text(float f) { return shortest_text(f); }

Unexpected Number::unexpected() const {
  // The kind decides the wording of the fault: 5 is reported as an integer, and 5.0 as a floating
  // point. A written -0 arrives as a float and is named as one.
  switch (kind) {
    case Kind::kUnsigned:
      return Unexpected::unsigned_of(u);
    case Kind::kSigned:
      return Unexpected::signed_of(i);
    case Kind::kFloat:
      return Unexpected::float_of(f);
  }
  return Unexpected::float_of(f);
}

// ---------------------------------------------------------------- the reader

// The reading engine over a Reader's state. Each function mirrors one step of serde_json's
// deserializer; `position()` is the bytes consumed, `peek_position()` includes the byte looked
// at, which is where serde_json reports the two kinds of fault.
struct ReaderAccess {
  Reader& r;
  std::string_view t;
  // A reference to the Reader's index, not a copy. Callbacks make their own ReaderAccess on the
  // same Reader, and the outer one sees their progress through this when they return.
  std::size_t& i;
  std::size_t number_start_ = 0;  // where the number being parsed begins (its sign included)

  explicit ReaderAccess(Reader& reader) : r(reader), t(reader.text_), i(reader.index_) {}

  // ---- bytes and positions

  std::optional<unsigned char> peek() const {
    if (i < t.size()) return static_cast<unsigned char>(t[i]);
    return std::nullopt;
  }
  // Gives 0 at the end of the text as well as for a NUL byte. That is enough for tests on digits,
  // '.' or 'e'; peek() is used where an early end needs an error of its own.
  unsigned char peek_or_null() const { return i < t.size() ? static_cast<unsigned char>(t[i]) : 0; }
  // Has no bounds check, so it may follow only a look that found a byte at the index.
  void eat_char() { ++i; }
  std::optional<unsigned char> next_char() {
    if (i < t.size()) return static_cast<unsigned char>(t[i++]);
    return std::nullopt;
  }
  unsigned char next_char_or_null() {
    return i < t.size() ? static_cast<unsigned char>(t[i++]) : 0;
  }

  Position position_of(std::size_t index) const {
    std::string_view before = t.substr(0, index);
    std::size_t last_nl = before.rfind('\n');
    std::size_t line_start = last_nl == std::string_view::npos ? 0 : last_nl + 1;
    std::size_t lines = std::count(before.begin(), before.begin() + line_start, '\n');
    return Position{1 + lines, index - line_start};
  }
  Position position() const { return position_of(i); }
  // Clamped to the length, so at the end of the text this equals position().
  Position peek_position() const { return position_of(std::min(t.size(), i + 1)); }
  Error error(ErrorCode code) const { return Error::syntax(code, position()); }
  Error peek_error(ErrorCode code) const { return Error::syntax(code, peek_position()); }
  Error fix(Error e) const {
    // An error that knows its place is passed on untouched; type and message faults get the number
    // of bytes consumed so far.
    if (e.position()) return e;
    return std::move(e).at(position());
  }
  static std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

  // Returns the first byte that is not blank and leaves it unconsumed, or nothing at the end of
  // the text. The four blanks tested are the ones JSON allows.
  std::optional<unsigned char> parse_whitespace() {
    while (i < t.size()) {
      char c = t[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return std::nullopt;
  }

  // Matches the rest of a literal whose first letter the caller has consumed. A wrong byte is
  // consumed before it is reported: in "nulx" the error stands at column 4.
  Status parse_ident(std::string_view ident) {
    for (char expected : ident) {
      auto next = next_char();
      if (!next) return fail(error(ErrorCode::kEofWhileParsingValue));
      if (*next != static_cast<unsigned char>(expected)) {
        return fail(error(ErrorCode::kExpectedSomeIdent));
      }
    }
    return {};
  }

  // check_recursion: the container's opening byte is still unconsumed.
  Status enter() {
    // The test comes after the decrement, so a budget of N lets N - 1 containers nest. A failure
    // here is not undone by leave(): container() and read_enum() return at once.
    if (--r.remaining_depth_ == 0) return fail(peek_error(ErrorCode::kRecursionLimitExceeded));
    return {};
  }
  void leave() { ++r.remaining_depth_; }

  // ---- numbers

  static bool overflows_u64(std::uint64_t a, std::uint64_t digit) {
    // The largest value ends in 5 and its first nineteen digits are 1844674407370955161. With a
    // equal to those, digit 5 still fits and 6 does not.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return a >= kMax / 10 && (a > kMax / 10 || digit > kMax % 10);
  }

  Result<Number, Error> parse_integer(bool positive) {
    // A minus sign has been consumed by the caller, hence the step back. f64_from_parts converts
    // the text from this index on, so it must be set before any path that can reach it.
    number_start_ = positive ? i : i - 1;
    auto next = next_char();
    if (!next) return fail(error(ErrorCode::kEofWhileParsingValue));
    unsigned char c = *next;
    if (c == '0') {
      unsigned char p = peek_or_null();
      // A leading zero must stand alone: in "01" the fault is reported at the second digit, which
      // is left unconsumed.
      if (p >= '0' && p <= '9') return fail(peek_error(ErrorCode::kInvalidNumber));
      return parse_number(positive, 0);
    }
    if (c < '1' || c > '9') return fail(error(ErrorCode::kInvalidNumber));
    std::uint64_t significand = c - '0';
    while (true) {
      unsigned char p = peek_or_null();
      if (p < '0' || p > '9') return parse_number(positive, significand);
      std::uint64_t digit = p - '0';
      // The digit that does not fit is still unconsumed here, and parse_long_integer counts it as
      // the first power of ten. Whole numbers beyond 64 bits therefore come out as floats,
      // 18446744073709551616 among them.
      if (overflows_u64(significand, digit)) {
        Number n;
        n.kind = Number::Kind::kFloat;
        n.f = KV_TRY(parse_long_integer(positive, significand));
        return n;
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }

  // Settles the kind from the byte after the integer digits: '.', 'e' or 'E' makes a float, even
  // for 1.0. Otherwise a number without a sign is unsigned and a negative one signed, provided
  // that it fits.
  Result<Number, Error> parse_number(bool positive, std::uint64_t significand) {
    Number n;
    unsigned char p = peek_or_null();
    if (p == '.') {
      n.kind = Number::Kind::kFloat;
      n.f = KV_TRY(parse_decimal(positive, significand, 0));
    } else if (p == 'e' || p == 'E') {
      n.kind = Number::Kind::kFloat;
      n.f = KV_TRY(parse_exponent(positive, significand, 0));
    } else if (positive) {
      n.kind = Number::Kind::kUnsigned;
      n.u = significand;
    } else {
      // Negates modulo 2^64 and looks at the sign of the result. 5 gives -5, and 2^63 gives the
      // lowest signed value. 2^63 + 1 wraps to a positive number and so goes to a float, as does
      // 0, which keeps its sign that way.
      auto neg = static_cast<std::int64_t>(std::uint64_t{0} - significand);
      if (neg >= 0) {  // below i64's range, or -0
        n.kind = Number::Kind::kFloat;
        n.f = -static_cast<double>(significand);
      } else {
        n.kind = Number::Kind::kSigned;
        n.i = neg;
      }
    }
    return n;
  }

  // Goes on after the significand is full. Further integer digits are counted in the exponent
  // rather than stored; nothing is lost, as the final conversion reads the text itself.
  Result<double, Error> parse_long_integer(bool positive, std::uint64_t significand) {
    std::int32_t exponent = 0;
    while (true) {
      unsigned char p = peek_or_null();
      if (p >= '0' && p <= '9') {
        eat_char();
        // Stops at the largest count instead of overflowing on an extremely long run of digits.
        if (exponent < std::numeric_limits<std::int32_t>::max()) ++exponent;
      } else if (p == '.') {
        return parse_decimal(positive, significand, exponent);
      } else if (p == 'e' || p == 'E') {
        return parse_exponent(positive, significand, exponent);
      } else {
        return f64_from_parts(positive, significand, exponent);
      }
    }
  }

  Result<double, Error> parse_decimal(bool positive, std::uint64_t significand,
                                      std::int32_t exponent_before) {
    eat_char();
    // Counts down once per digit after the point: 12.34 becomes significand 1234 with exponent -2.
    std::int32_t exponent_after = 0;
    while (true) {
      unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      std::uint64_t digit = c - '0';
      if (overflows_u64(significand, digit)) {
        // exponent_before is not negative and exponent_after is not positive, so their plain sum
        // cannot overflow.
        return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
      }
      eat_char();
      significand = significand * 10 + digit;
      if (exponent_after > std::numeric_limits<std::int32_t>::min() + 1) --exponent_after;
    }
    // No digit followed the point. "1." at the end of the text counts as an early end, and "1.x"
    // as an invalid number.
    if (exponent_after == 0) {
      if (peek()) return fail(peek_error(ErrorCode::kInvalidNumber));
      return fail(peek_error(ErrorCode::kEofWhileParsingValue));
    }
    std::int32_t exponent = sat_add(exponent_before, exponent_after);
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }

  // Passes over the fraction digits that no longer fit in the significand. They lie below the last
  // digit kept, so the exponent does not change.
  Result<double, Error> parse_decimal_overflow(bool positive, std::uint64_t significand,
                                               std::int32_t exponent) {
    while (true) {
      unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat_char();
    }
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent);
    return f64_from_parts(positive, significand, exponent);
  }

  static std::int32_t sat_add(std::int32_t a, std::int64_t b) {
    // The sum is taken in 64 bits and then clamped, so extreme exponents stick at the limits
    // instead of wrapping round.
    std::int64_t s = static_cast<std::int64_t>(a) + b;
    s = std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(s);
  }

  // Reads the part from 'e' on, with an optional sign and at least one digit. The written exponent
  // is added to the one collected from the digits: 12.5e3 arrives with 125 and -1, and ends with
  // 125 and 2.
  Result<double, Error> parse_exponent(bool positive, std::uint64_t significand,
                                       std::int32_t starting_exp) {
    eat_char();
    bool positive_exp = true;
    unsigned char p = peek_or_null();
    if (p == '+') {
      eat_char();
    } else if (p == '-') {
      eat_char();
      positive_exp = false;
    }
    auto next = next_char();
    if (!next) return fail(error(ErrorCode::kEofWhileParsingValue));
    if (*next < '0' || *next > '9') return fail(error(ErrorCode::kInvalidNumber));
    std::int32_t exp = *next - '0';
    while (true) {
      unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat_char();
      std::int32_t digit = c - '0';
      constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
      // The digit is already consumed at this point, so an out-of-range error stands just after
      // it.
      if (exp >= kMax / 10 && (exp > kMax / 10 || digit > kMax % 10)) {
        return parse_exponent_overflow(positive, significand == 0, positive_exp);
      }
      exp = exp * 10 + digit;
    }
    std::int32_t final_exp = positive_exp ? sat_add(starting_exp, exp)
                                          : sat_add(starting_exp, -static_cast<std::int64_t>(exp));
    return f64_from_parts(positive, significand, final_exp);
  }

  Result<double, Error> parse_exponent_overflow(bool positive, bool zero_significand,
                                                bool positive_exp) {
    // An infinite result is an error rather than infinity.
    if (!zero_significand && positive_exp) return fail(error(ErrorCode::kNumberOutOfRange));
    // What is left is zero, from a zero significand or a hugely negative exponent. The other
    // digits must still be consumed, or they would be taken for text after the number.
    while (true) {
      unsigned char c = peek_or_null();
      if (c < '0' || c > '9') break;
      eat_char();
    }
    return positive ? 0.0 : -0.0;
  }

  // The value of the number text read since number_start_, correctly rounded (so a written
  // double always reads back as itself). The significand and exponent the grammar tracked
  // only tell an overflow (an error, never infinity) from an underflow (zero).
  Result<double, Error> f64_from_parts(bool positive, std::uint64_t significand,
                                       std::int32_t exponent) {
    // The slice starts at the minus sign, if there is one, and ends at the last byte the grammar
    // accepted.
    std::string_view text = t.substr(number_start_, i - number_start_);
    double f = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), f);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports overflow and underflow with the same code, so the decimal magnitude
      // decides. 1e400 has one digit and exponent 400, which makes 401 and an error; 1e-400 makes
      // -399 and gives zero with the sign kept.
      int digits = 0;
      for (std::uint64_t s = significand; s > 0; s /= 10) ++digits;
      if (significand != 0 && digits + static_cast<std::int64_t>(exponent) > 0) {
        return fail(error(ErrorCode::kNumberOutOfRange));
      }
      return positive ? 0.0 : -0.0;
    }
    if (std::isinf(f)) return fail(error(ErrorCode::kNumberOutOfRange));
    return f;
  }

  // After the sign (if any) of a number whose first byte has been peeked.
  Result<Number, Error> parse_any_number(bool positive) { return parse_integer(positive); }

  // Checks the grammar of a number without computing it, so a skipped 1e999 passes where reading
  // it as a number would fail. A minus sign at the end of the text is an invalid number here,
  // while parse_integer reports an early end.
  Status ignore_integer() {
    unsigned char c = next_char_or_null();
    if (c == '0') {
      unsigned char p = peek_or_null();
      if (p >= '0' && p <= '9') return fail(peek_error(ErrorCode::kInvalidNumber));
    } else if (c >= '1' && c <= '9') {
      while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    } else {
      return fail(error(ErrorCode::kInvalidNumber));
    }
    unsigned char p = peek_or_null();
    if (p == '.') return ignore_decimal();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return {};
  }

  Status ignore_decimal() {
    eat_char();
    bool any_digit = false;
    while (peek_or_null() >= '0' && peek_or_null() <= '9') {
      eat_char();
      any_digit = true;
    }
    // The end of the text gives the same error as a wrong byte, unlike in parse_decimal.
    if (!any_digit) return fail(peek_error(ErrorCode::kInvalidNumber));
    unsigned char p = peek_or_null();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return {};
  }

  Status ignore_exponent() {
    eat_char();
    unsigned char p = peek_or_null();
    if (p == '+' || p == '-') eat_char();
    // One digit is required after the optional sign. It is consumed before the test, so the error
    // position includes a wrong byte.
    unsigned char c = next_char_or_null();
    if (c < '0' || c > '9') return fail(error(ErrorCode::kInvalidNumber));
    while (peek_or_null() >= '0' && peek_or_null() <= '9') eat_char();
    return {};
  }

  // ---- strings

  Result<std::uint16_t, Error> decode_hex_escape() {
    // The index stays within the text, so the subtraction cannot wrap. Moving to the end first
    // makes the error point at the end of the text rather than at the escape.
    if (t.size() - i < 4) {
      i = t.size();
      return fail(error(ErrorCode::kEofWhileParsingString));
    }
    std::uint16_t n = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char c = t[i + k];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      // A bad digit is only noted: the four bytes are consumed together, and the error then stands
      // after them. The value built from such input is dropped.
      if (v < 0) ok = false;
      n = static_cast<std::uint16_t>((n << 4) | (v & 0xF));
    }
    i += 4;
    if (!ok) return fail(error(ErrorCode::kInvalidEscape));
    return n;
  }

  Result<unsigned char, Error> next_or_eof() {
    auto c = next_char();
    if (!c) return fail(error(ErrorCode::kEofWhileParsingString));
    return *c;
  }
  Result<unsigned char, Error> peek_or_eof() {
    auto c = peek();
    if (!c) return fail(error(ErrorCode::kEofWhileParsingString));
    return *c;
  }

  // Runs after the backslash and appends the character meant to out. The byte after the backslash
  // is consumed before it is judged, so an invalid escape is reported just behind it.
  Status parse_escape(std::string& out) {
    unsigned char ch = KV_TRY(next_or_eof());
    switch (ch) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail(error(ErrorCode::kInvalidEscape));
    }
    return {};
  }

  Status parse_unicode_escape(std::string& out) {
    std::uint16_t n = KV_TRY(decode_hex_escape());
    // A low surrogate may only come second. Alone it gets the same error text as an unpaired high
    // one.
    if (n >= 0xDC00 && n <= 0xDFFF) {
      return fail(error(ErrorCode::kLoneLeadingSurrogateInHexEscape));
    }
    // Outside the high surrogate range the four digits are a complete code point and no second
    // escape is looked for.
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(out, n);
      return {};
    }
    std::uint16_t n1 = n;
    if (KV_TRY(peek_or_eof()) != '\\') {
      eat_char();
      return fail(error(ErrorCode::kUnexpectedEndOfHexEscape));
    }
    eat_char();
    if (KV_TRY(peek_or_eof()) != 'u') {
      eat_char();
      return fail(error(ErrorCode::kUnexpectedEndOfHexEscape));
    }
    eat_char();
    std::uint16_t n2 = KV_TRY(decode_hex_escape());
    if (n2 < 0xDC00 || n2 > 0xDFFF) {
      return fail(error(ErrorCode::kLoneLeadingSurrogateInHexEscape));
    }
    // Joins ten bits from each half. D83D and DE00 give 0x3D and 0x200, together 0xF600, and
    // adding 0x10000 makes U+1F600.
    char32_t c = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    append_utf8(out, c);
    return {};
  }

  // After the opening quote; leaves the unescaped text in the reader's scratch.
  Result<std::string_view, Error> parse_str() {
    std::string& out = r.scratch_;
    // The returned view refers to this buffer and holds until the next string is read. Callers
    // that read on must use or copy it first.
    out.clear();
    std::size_t start = i;
    while (true) {
      while (i < t.size()) {
        auto c = static_cast<unsigned char>(t[i]);
        // Stops at a quote, a backslash or a raw control byte; bytes from 0x80 up pass here and
        // are checked at the closing quote. Plain runs are appended in one piece.
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      if (i == t.size()) return fail(error(ErrorCode::kEofWhileParsingString));
      char c = t[i];
      if (c == '"') {
        out.append(t.substr(start, i - start));
        ++i;
        // Checks the finished text after the quote has been consumed, so a bad byte is reported at
        // the end of the string rather than at its own place.
        if (!is_valid_utf8(out)) return fail(error(ErrorCode::kInvalidUnicodeCodePoint));
        return std::string_view(out);
      }
      if (c == '\\') {
        out.append(t.substr(start, i - start));
        ++i;
        KV_TRY(parse_escape(out));
        start = i;
        continue;
      }
      // Consumes the control byte, so that the error position includes it.
      ++i;
      return fail(error(ErrorCode::kControlCharacterWhileParsingString));
    }
  }

  Status ignore_escape() {
    unsigned char ch = KV_TRY(next_or_eof());
    switch (ch) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return {};
      case 'u':
        // Any four hex digits: whether a surrogate pairs up does not matter for a skipped value.
        KV_TRY(decode_hex_escape());
        return {};
      default:
        return fail(error(ErrorCode::kInvalidEscape));
    }
  }

  // Finds the closing quote by the same scan as parse_str but stores nothing, leaves the scratch
  // buffer alone and does not check the text as UTF-8.
  Status ignore_str() {
    while (true) {
      while (i < t.size()) {
        auto c = static_cast<unsigned char>(t[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i;
      }
      if (i == t.size()) return fail(error(ErrorCode::kEofWhileParsingString));
      char c = t[i];
      if (c == '"') {
        ++i;
        return {};
      }
      // The control byte is not consumed, so the reported column is one lower than parse_str gives
      // for the same text.
      if (c != '\\') return fail(error(ErrorCode::kControlCharacterWhileParsingString));
      ++i;
      KV_TRY(ignore_escape());
    }
  }

  // ---- type faults

  // The value at the reader does not fit `expected`: scalars are consumed first (so their
  // own syntax faults win and the error stands after them); containers are not entered.
  Error peek_invalid_type(std::string_view expected) {
    Error err = [&]() -> Error {
      switch (lead_byte(peek_or_null())) {
        case 'n': {
          eat_char();
          if (auto s = parse_ident("ull"); !s) return s.error();
          return Error::invalid_type(Unexpected::null(), expected);
        }
        case 't': {
          eat_char();
          if (auto s = parse_ident("rue"); !s) return s.error();
          return Error::invalid_type(Unexpected::boolean_of(true), expected);
        }
        case 'f': {
          eat_char();
          if (auto s = parse_ident("alse"); !s) return s.error();
          return Error::invalid_type(Unexpected::boolean_of(false), expected);
        }
        case '-': {
          eat_char();
          auto n = parse_any_number(false);
          if (!n) return n.error();
          return Error::invalid_type(n->unexpected(), expected);
        }
        case '0': {  // any digit
          auto n = parse_any_number(true);
          if (!n) return n.error();
          return Error::invalid_type(n->unexpected(), expected);
        }
        case '"': {
          eat_char();
          auto s = parse_str();
          if (!s) return s.error();
          return Error::invalid_type(Unexpected::str_of(*s), expected);
        }
        case '[':
          return Error::invalid_type(Unexpected::seq(), expected);
        case '{':
          return Error::invalid_type(Unexpected::map(), expected);
        default:
          // Reached for a byte that cannot start a value, such as '}' or a letter, and for the end
          // of the text.
          return peek_error(ErrorCode::kExpectedSomeValue);
      }
    }();
    return fix(std::move(err));
  }

  // ---- containers

  Status end_seq() {
    // Expects the closing bracket once a visit has taken the elements it wanted. Reading [1,2,3]
    // as a pair stops before the second comma, which is consumed here, and the 3 is reported as
    // trailing characters at column 6.
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingList));
    if (*p == ']') {
      eat_char();
      return {};
    }
    if (*p == ',') {
      eat_char();
      auto q = parse_whitespace();
      if (q && *q == ']') return fail(peek_error(ErrorCode::kTrailingComma));
      return fail(peek_error(ErrorCode::kTrailingCharacters));
    }
    return fail(peek_error(ErrorCode::kTrailingCharacters));
  }

  Status end_map() {
    // Unlike end_seq, a comma is reported at once as a trailing comma, without a look at what
    // follows it.
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingObject));
    if (*p == '}') {
      eat_char();
      return {};
    }
    if (*p == ',') return fail(peek_error(ErrorCode::kTrailingComma));
    return fail(peek_error(ErrorCode::kTrailingCharacters));
  }

  Status parse_object_colon() {
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingObject));
    if (*p != ':') return fail(peek_error(ErrorCode::kExpectedColon));
    eat_char();
    return {};
  }

  // SeqAccess::next_element: true when an element follows (the reader stands at it).
  Result<bool, Error> next_element(bool& first) {
    // The caller keeps first, set to true before the first call. The comma before an element is
    // consumed here, not after the previous element, and the closing bracket is left for end_seq.
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingList));
    if (*p == ']') return false;
    if (*p == ',' && !first) {
      eat_char();
      p = parse_whitespace();
    } else if (first) {
      first = false;
    } else {
      return fail(peek_error(ErrorCode::kExpectedListCommaOrEnd));
    }
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingValue));
    // Reached after a comma has been consumed, as in "[1,]"; an empty list has returned above.
    if (*p == ']') return fail(peek_error(ErrorCode::kTrailingComma));
    return true;
  }

  // MapAccess::next_key: the key (in the scratch) or none at the closing brace.
  Result<std::optional<std::string_view>, Error> next_key(bool& first) {
    // Follows the scheme of next_element and also consumes the key string, which leaves the reader
    // in front of the colon. The view is lost when the next string is read, the member's value
    // included.
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingObject));
    if (*p == '}') return std::optional<std::string_view>();
    if (*p == ',' && !first) {
      eat_char();
      p = parse_whitespace();
    } else if (first) {
      first = false;
    } else {
      return fail(peek_error(ErrorCode::kExpectedObjectCommaOrEnd));
    }
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingValue));
    if (*p == '"') {
      eat_char();
      std::string_view key = KV_TRY(parse_str());
      return std::optional<std::string_view>(key);
    }
    if (*p == '}') return fail(peek_error(ErrorCode::kTrailingComma));
    return fail(peek_error(ErrorCode::kKeyMustBeAString));
  }

  // Runs a container visit between its brackets: the closing bracket is read even after a
  // failed visit (it moves the position the failure is reported at), and the visit's own
  // failure wins over one at the bracket.
  Status container(unsigned char open, FunctionRef<Status()> visit) {
    // Runs before the bracket is consumed, and a failure returns without the visit, so no leave is
    // owed.
    KV_TRY(enter());
    eat_char();
    // The result is kept instead of returned at once, so that leave and the closing bracket follow
    // a failure too. In {"a":1} with a required b missing, the visit fails at byte 6, and the
    // caller's fix then reports column 7, after the brace.
    Status ret = visit();
    leave();
    Status end = open == '[' ? end_seq() : end_map();
    if (!ret) return ret;
    return end;
  }

  // Discards one value without a depth limit: the stack of open containers is a string of
  // their brackets, so deep input costs memory in proportion to its length, never stack.
  Status ignore_value() {
    // The innermost open container is kept in enclosing and the ones around it in stack; frame is
    // set only in a round that has just opened one. For [[1]] the second bracket moves the first
    // into stack, and after the 1 the inner loop closes both and returns.
    std::string stack;
    std::optional<char> enclosing;
    while (true) {
      auto p = parse_whitespace();
      if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingValue));
      std::optional<char> frame;
      switch (lead_byte(*p)) {
        case 'n':
          eat_char();
          KV_TRY(parse_ident("ull"));
          break;
        case 't':
          eat_char();
          KV_TRY(parse_ident("rue"));
          break;
        case 'f':
          eat_char();
          KV_TRY(parse_ident("alse"));
          break;
        case '-':
          eat_char();
          KV_TRY(ignore_integer());
          break;
        case '0':  // any digit
          KV_TRY(ignore_integer());
          break;
        case '"':
          eat_char();
          KV_TRY(ignore_str());
          break;
        case '[':
        case '{':
          // The container we are in becomes an outer one and waits in the stack until the new one
          // closes.
          if (enclosing) stack += *enclosing;
          enclosing.reset();
          eat_char();
          frame = static_cast<char>(*p);
          break;
        default:
          return fail(peek_error(ErrorCode::kExpectedSomeValue));
      }
      bool accept_comma;
      char current;
      if (frame) {
        // Right after an opening bracket a comma is not allowed, but the container may close or
        // its first entry may begin.
        accept_comma = false;
        current = *frame;
      } else if (enclosing) {
        accept_comma = true;
        current = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        // After a finished value either a comma or the closing bracket must follow, and current is
        // the container it belongs to.
        accept_comma = true;
        current = stack.back();
        stack.pop_back();
      } else {
        // A scalar with no container around it: the whole value has been skipped.
        return {};
      }
      // Closes as many containers as end at this place, as in "]]}". It is left by a comma or, in
      // a container just opened, by the first byte of an entry.
      while (true) {
        auto q = parse_whitespace();
        if (q && *q == ',' && accept_comma) {
          eat_char();
          break;
        }
        if (q && ((*q == ']' && current == '[') || (*q == '}' && current == '{'))) {
          // closes the current container
        } else if (q) {
          if (accept_comma) {
            return fail(peek_error(current == '[' ? ErrorCode::kExpectedListCommaOrEnd
                                                  : ErrorCode::kExpectedObjectCommaOrEnd));
          }
          break;
        } else {
          return fail(peek_error(current == '[' ? ErrorCode::kEofWhileParsingList
                                                : ErrorCode::kEofWhileParsingObject));
        }
        eat_char();
        // At this point stack holds the containers outside current, so an empty one means that the
        // outermost has closed.
        if (stack.empty()) return {};
        current = stack.back();
        stack.pop_back();
        accept_comma = true;
      }
      // In an object the key and the colon are consumed here, which leaves the outer loop nothing
      // but values to read. After a comma a closing brace fails as a key that is not a string; in
      // a list, "[1,]" fails in the outer loop as an expected value.
      if (current == '{') {
        auto q = parse_whitespace();
        if (!q) return fail(peek_error(ErrorCode::kEofWhileParsingObject));
        if (*q != '"') return fail(peek_error(ErrorCode::kKeyMustBeAString));
        eat_char();
        KV_TRY(ignore_str());
        q = parse_whitespace();
        if (!q) return fail(peek_error(ErrorCode::kEofWhileParsingObject));
        if (*q != ':') return fail(peek_error(ErrorCode::kExpectedColon));
        eat_char();
      }
      if (enclosing) stack += *enclosing;
      enclosing = current;
    }
  }

  // ---- typed scalars

  template <class Visit>
  Status read_number_into(std::string_view expected, Visit visit) {
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingValue));
    Status value;
    if (*p == '-') {
      eat_char();
      Number n = KV_TRY(parse_integer(false));
      value = visit(n);
    } else if (*p >= '0' && *p <= '9') {
      Number n = KV_TRY(parse_integer(true));
      value = visit(n);
    } else {
      value = fail(peek_invalid_type(expected));
    }
    if (!value) return fail(fix(std::move(value).error()));
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view name, std::uint64_t& out) {
    return read_number_into(name, [&](const Number& n) -> Status {
      // An integer out of range is an invalid value, while a float is an invalid type, even a
      // whole one such as 1.0.
      switch (n.kind) {
        case Number::Kind::kUnsigned:
          if (n.u > max) return fail(Error::invalid_value(n.unexpected(), name));
          out = n.u;
          return {};
        // parse_number uses this kind for negative numbers alone, so there is no range to test.
        case Number::Kind::kSigned:
          return fail(Error::invalid_value(n.unexpected(), name));
        case Number::Kind::kFloat:
          break;
      }
      return fail(Error::invalid_type(n.unexpected(), name));
    });
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view name, std::int64_t& out) {
    return read_number_into(name, [&](const Number& n) -> Status {
      switch (n.kind) {
        case Number::Kind::kUnsigned:
          // Numbers written without a minus sign arrive as unsigned, so a positive value for a
          // signed target is checked here. max must not be negative, or the cast would turn it
          // into a huge bound.
          if (n.u > static_cast<std::uint64_t>(max)) {
            return fail(Error::invalid_value(n.unexpected(), name));
          }
          out = static_cast<std::int64_t>(n.u);
          return {};
        case Number::Kind::kSigned:
          // The value is negative here, which makes min the bound that matters.
          if (n.i < min || n.i > max) return fail(Error::invalid_value(n.unexpected(), name));
          out = n.i;
          return {};
        case Number::Kind::kFloat:
          break;
      }
      return fail(Error::invalid_type(n.unexpected(), name));
    });
  }

  // deserialize_str with a visitor.
  Status read_str(std::string_view expected, FunctionRef<Status(std::string_view)> visit) {
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingValue));
    Status value;
    if (*p == '"') {
      eat_char();
      std::string_view s = KV_TRY(parse_str());
      // visit gets a view of the scratch buffer, so it must copy what it keeps. A refusal is
      // stamped after the closing quote.
      value = visit(s);
    } else {
      value = fail(peek_invalid_type(expected));
    }
    if (!value) return fail(fix(std::move(value).error()));
    return {};
  }

  // deserialize_any into a DOM value.
  Status read_value(Value& out) {
    // Reads a value of whatever kind the text holds, recursing through containers; container()
    // takes from the depth budget at each level, which bounds the recursion. Faults in literals,
    // numbers and strings have positions and return directly, and those of containers go through
    // the fix at the end.
    auto p = parse_whitespace();
    if (!p) return fail(peek_error(ErrorCode::kEofWhileParsingValue));
    Status value;
    switch (lead_byte(*p)) {
      case 'n':
        eat_char();
        KV_TRY(parse_ident("ull"));
        out = Value();
        break;
      case 't':
        eat_char();
        KV_TRY(parse_ident("rue"));
        out = Value(true);
        break;
      case 'f':
        eat_char();
        KV_TRY(parse_ident("alse"));
        out = Value(false);
        break;
      case '-':
      // lead_byte folds the digits into '0', so this label covers numbers without a sign.
      case '0': {  // any digit
        bool positive = *p != '-';
        if (!positive) eat_char();
        Number n = KV_TRY(parse_any_number(positive));
        switch (n.kind) {
          case Number::Kind::kUnsigned:
            out = Value(n.u);
            break;
          case Number::Kind::kSigned:
            out = Value(n.i);
            break;
          case Number::Kind::kFloat:
            out = Value(n.f);
            break;
        }
        break;
      }
      case '"': {
        eat_char();
        std::string_view s = KV_TRY(parse_str());
        out = Value(std::string(s));
        break;
      }
      case '[': {
        Value::Array elements;
        // KV_TRY in this function returns from the lambda, not from read_value, so container still
        // gets to read the closing bracket.
        value = container('[', [&]() -> Status {
          bool first = true;
          while (KV_TRY(next_element(first))) {
            elements.emplace_back();
            KV_TRY(read_value(elements.back()));
          }
          return {};
        });
        // out changes only if the whole container was read; on a failure the elements collected so
        // far are dropped.
        if (value) out = Value(std::move(elements));
        break;
      }
      case '{': {
        Value::Object members;
        value = container('{', [&]() -> Status {
          bool first = true;
          while (true) {
            auto key = KV_TRY(next_key(first));
            if (!key) return {};
            // Copies the key before the value is read, as the value may hold strings that
            // overwrite the scratch buffer. Repeated keys are kept as separate members in text
            // order; find and sort_keys then prefer the last.
            members.push_back(Value::Member{std::string(*key), Value()});
            KV_TRY(parse_object_colon());
            KV_TRY(read_value(members.back().value));
          }
        });
        if (value) out = Value(std::move(members));
        break;
      }
      default:
        return fail(peek_error(ErrorCode::kExpectedSomeValue));
    }
    if (!value) return fail(fix(std::move(value).error()));
    return {};
  }

  // ---- records

  Status visit_struct_map(std::span<const Field> fields, UnknownFields unknown,
                          std::vector<char>& seen) {
    bool first = true;
    while (true) {
      auto key = KV_TRY(next_key(first));
      if (!key) break;
      // fields.size() stands for "not found", since no field has that index.
      std::size_t index = fields.size();
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name == *key) {
          index = f;
          break;
        }
      }
      if (index == fields.size()) {
        if (unknown == UnknownFields::kDeny) {
          std::vector<std::string_view> names;
          for (const auto& f : fields) names.push_back(f.name);
          // The key is still intact because nothing was read after it. The refusal comes before
          // the colon, so it wins over faults in the unknown member's value.
          return fail(Error::unknown_field(*key, names));
        }
        KV_TRY(parse_object_colon());
        KV_TRY(ignore_value());
        continue;
      }
      // A repeated field is refused before its value is read, so the target keeps the value of the
      // first.
      if (seen[index]) return fail(Error::duplicate_field(fields[index].name));
      KV_TRY(parse_object_colon());
      // The decoder works on the same Reader and must consume exactly one value, or the next key
      // would be looked for at the wrong place.
      KV_TRY(fields[index].decode(r, fields[index].out));
      seen[index] = 1;
    }
    // Runs only once the object's members have been read without a fault. The first absent
    // required field in the order of fields is reported; an absent one that is not required has
    // its reset called, if it has one.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (seen[f]) continue;
      if (fields[f].presence == Field::Presence::kRequired) {
        return fail(Error::missing_field(fields[f].name));
      }
      if (fields[f].reset) fields[f].reset(fields[f].out);
    }
    return {};
  }

  Status visit_struct_seq(std::string_view name, std::span<const Field> fields) {
    bool first = true;
    // The list form matches elements to fields by position. Elements beyond the last field are not
    // looked at here and fail in end_seq.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (KV_TRY(next_element(first))) {
        KV_TRY(fields[f].decode(r, fields[f].out));
        continue;
      }
      // The list ended early. Only kDefault fields may be left out, and the loop goes on because a
      // later field may be of another kind; next_element keeps returning false at the bracket.
      if (fields[f].presence != Field::Presence::kDefault) {
        std::string expected = "struct " + std::string(name) + " with " +
                               std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
        return fail(Error::invalid_length(f, expected));
      }
    }
    return {};
  }
};

Status Reader::read(bool& out) {
  ReaderAccess a(*this);
  // One byte tells which literal is meant, and the rest must then match. Numbers and strings are
  // refused as the wrong type, the string "true" included.
  auto p = a.parse_whitespace();
  if (!p) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
  if (*p == 't') {
    a.eat_char();
    KV_TRY(a.parse_ident("rue"));
    out = true;
    return {};
  }
  if (*p == 'f') {
    a.eat_char();
    KV_TRY(a.parse_ident("alse"));
    out = false;
    return {};
  }
  return a.fail(a.peek_invalid_type("a boolean"));
}

Status Reader::read(std::string& out) {
  ReaderAccess a(*this);
  return a.read_str("a string", [&](std::string_view s) -> Status {
    out.assign(s);
    return {};
  });
}

Status Reader::read(double& out) {
  ReaderAccess a(*this);
  return a.read_number_into("f64", [&](const Number& n) -> Status {
    // Whole numbers are accepted for a double, so 3 reads as 3.0; those too large for its 53-bit
    // precision are rounded by the cast.
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        out = static_cast<double>(n.u);
        break;
      case Number::Kind::kSigned:
        out = static_cast<double>(n.i);
        break;
      case Number::Kind::kFloat:
        out = n.f;
        break;
    }
    return {};
  });
}

Status Reader::read(float& out) {
  ReaderAccess a(*this);
  return a.read_number_into("f32", [&](const Number& n) -> Status {
    switch (n.kind) {
      case Number::Kind::kUnsigned:
        out = static_cast<float>(n.u);
        break;
      case Number::Kind::kSigned:
        out = static_cast<float>(n.i);
        break;
      case Number::Kind::kFloat:
        // The number was converted to a double first and is narrowed here.
        out = static_cast<float>(n.f);
        break;
    }
    return {};
  });
}

Status Reader::read(Value& out) { return ReaderAccess(*this).read_value(out); }

namespace {
// Reads through 64 bits with U's own limit as the bound, so the narrowing cast loses nothing. On a
// failure out keeps its old value.
template <class U>
Status read_unsigned_as(Reader& r, U& out, std::string_view name) {
  std::uint64_t v = 0;
  KV_TRY(ReaderAccess(r).read_unsigned(std::numeric_limits<U>::max(), name, v));
  out = static_cast<U>(v);
  return {};
}
template <class S>
Status read_signed_as(Reader& r, S& out, std::string_view name) {
  std::int64_t v = 0;
  // Both limits of S go along, so -129 is refused for an i8 and -128 is stored.
  KV_TRY(ReaderAccess(r).read_signed(std::numeric_limits<S>::min(), std::numeric_limits<S>::max(),
                                     name, v));
  out = static_cast<S>(v);
  return {};
}
}  // namespace

// The names passed here are the ones error messages show after "expected".
Status Reader::read(std::uint8_t& out) { return read_unsigned_as(*this, out, "u8"); }
Status Reader::read(std::uint16_t& out) { return read_unsigned_as(*this, out, "u16"); }
Status Reader::read(std::uint32_t& out) { return read_unsigned_as(*this, out, "u32"); }
Status Reader::read(std::uint64_t& out) { return read_unsigned_as(*this, out, "u64"); }
Status Reader::read(std::int8_t& out) { return read_signed_as(*this, out, "i8"); }
Status Reader::read(std::int16_t& out) { return read_signed_as(*this, out, "i16"); }
Status Reader::read(std::int32_t& out) { return read_signed_as(*this, out, "i32"); }
Status Reader::read(std::int64_t& out) { return read_signed_as(*this, out, "i64"); }

Status Reader::read_char(char32_t& out) {
  ReaderAccess a(*this);
  return a.read_str("a character", [&](std::string_view s) -> Status {
    // Accepts a string of exactly one code point: after decoding the first, at must have reached
    // the end. An empty string and one of two characters are both an invalid value.
    std::size_t at = 0;
    if (!s.empty()) {
      char32_t c = next_code_point(s, at);
      if (at == s.size()) {
        out = c;
        return {};
      }
    }
    return a.fail(Error::invalid_value(Unexpected::str_of(s), "a character"));
  });
}

Result<Number, Error> Reader::read_number(std::string_view expected) {
  Number out;
  KV_TRY(ReaderAccess(*this).read_number_into(expected, [&](const Number& n) -> Status {
    // Keeps the kind, so the caller can still tell 1 from 1.0 and apply limits of its own.
    out = n;
    return {};
  }));
  return out;
}

Status Reader::skip() { return ReaderAccess(*this).ignore_value(); }

Result<bool, Error> Reader::take_null() {
  ReaderAccess a(*this);
  auto p = a.parse_whitespace();
  // An 'n' commits the reader: anything but null is then an error. Otherwise only blanks are
  // consumed, and the value can be read by another call. At the end of the text the answer is
  // false, which leaves the error to that call.
  if (p && *p == 'n') {
    a.eat_char();
    KV_TRY(a.parse_ident("ull"));
    return true;
  }
  return false;
}

Status Reader::read_struct(std::string_view name, std::span<const Field> fields,
                           UnknownFields unknown) {
  ReaderAccess a(*this);
  auto p = a.parse_whitespace();
  if (!p) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
  Status value;
  // A record may be written as an object or as a list of its fields in order. Anything else is
  // reported as the wrong type.
  if (*p == '[') {
    value = a.container('[', [&]() -> Status { return a.visit_struct_seq(name, fields); });
  } else if (*p == '{') {
    // Made anew for each object, so a nested record of the same type does not mix up its marks
    // with the outer one's.
    std::vector<char> seen(fields.size(), 0);
    value = a.container('{', [&]() -> Status { return a.visit_struct_map(fields, unknown, seen); });
  } else {
    value = a.fail(a.peek_invalid_type("struct " + std::string(name)));
  }
  if (!value) return a.fail(a.fix(std::move(value).error()));
  return {};
}

Status Reader::read_seq(std::string_view expected, FunctionRef<Status(Reader&)> element) {
  ReaderAccess a(*this);
  auto p = a.parse_whitespace();
  if (!p) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
  Status value;
  if (*p == '[') {
    value = a.container('[', [&]() -> Status {
      bool first = true;
      while (KV_TRY(a.next_element(first))) KV_TRY(element(*this));
      return {};
    });
  } else {
    value = a.fail(a.peek_invalid_type(expected));
  }
  if (!value) return a.fail(a.fix(std::move(value).error()));
  return {};
}

Status Reader::read_map(std::string_view expected,
                        FunctionRef<Status(std::string, Reader&)> entry) {
  ReaderAccess a(*this);
  auto p = a.parse_whitespace();
  if (!p) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
  Status value;
  if (*p == '{') {
    value = a.container('{', [&]() -> Status {
      bool first = true;
      while (true) {
        auto key = KV_TRY(a.next_key(first));
        if (!key) return {};
        // The key must be copied before entry runs, as strings read there would overwrite the
        // view. A key that occurs twice calls entry twice, in text order.
        std::string owned(*key);
        KV_TRY(a.parse_object_colon());
        KV_TRY(entry(std::move(owned), *this));
      }
    });
  } else {
    value = a.fail(a.peek_invalid_type(expected));
  }
  if (!value) return a.fail(a.fix(std::move(value).error()));
  return {};
}

Status Reader::read_string_with(std::string_view expected, FunctionRef<Status(std::string)> check) {
  ReaderAccess a(*this);
  // check gets a string of its own, which it may keep or move. Its refusal is stamped with the
  // position after the closing quote.
  return a.read_str(expected, [&](std::string_view s) -> Status { return check(std::string(s)); });
}

Result<std::size_t, Error> Reader::read_enum(std::span<const Variant> variants,
                                             FunctionRef<Status(std::size_t, Reader&)> content) {
  ReaderAccess a(*this);
  // names runs parallel to variants, so the index found for a name is also the index of its kind.
  std::vector<std::string_view> names;
  for (const auto& v : variants) names.push_back(v.name);
  std::size_t index = 0;
  auto identifier = [&]() -> Status {
    return a.read_str("variant identifier", [&](std::string_view s) -> Status {
      for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == s) {
          index = k;
          return {};
        }
      }
      return a.fail(Error::unknown_variant(s, names));
    });
  };
  auto p = a.parse_whitespace();
  if (!p) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
  if (*p == '"') {
    KV_TRY(identifier());
    // A bare string carries no content. It suffices for a unit variant, and naming another kind
    // this way is a type fault.
    switch (variants[index].kind) {
      case VariantKind::kUnit:
        return index;
      case VariantKind::kNewtype:
        return a.fail(Error::invalid_type(Unexpected::unit_variant(), "newtype variant"));
      case VariantKind::kTuple:
        return a.fail(Error::invalid_type(Unexpected::unit_variant(), "tuple variant"));
      case VariantKind::kStruct:
        return a.fail(Error::invalid_type(Unexpected::unit_variant(), "struct variant"));
    }
    return index;
  }
  if (*p != '{') return a.fail(a.peek_error(ErrorCode::kExpectedSomeValue));
  // The depth is counted by hand instead of through container(), because the closing brace follows
  // other rules here: it is not read after a failure, and other errors are given for it.
  KV_TRY(a.enter());
  a.eat_char();
  // Wrapped in a function so that a failure inside still passes the leave below and the depth
  // count stays balanced.
  Status ret = [&]() -> Status {
    KV_TRY(identifier());
    KV_TRY(a.parse_object_colon());
    // The object form of a unit variant must hold null, as in {"a":null}; content is not called
    // for it.
    if (variants[index].kind == VariantKind::kUnit) {
      auto q = a.parse_whitespace();
      if (!q) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
      if (*q != 'n') return a.fail(a.peek_invalid_type("unit"));
      a.eat_char();
      KV_TRY(a.parse_ident("ull"));
      return {};
    }
    return content(index, *this);
  }();
  a.leave();
  KV_TRY(std::move(ret));
  auto q = a.parse_whitespace();
  // These two errors give the bytes consumed, without the byte looked at. A second member, as in
  // {"a":1,"b":2}, ends here as an expected value, with the comma unconsumed.
  if (!q) return a.fail(a.error(ErrorCode::kEofWhileParsingObject));
  if (*q != '}') return a.fail(a.error(ErrorCode::kExpectedSomeValue));
  a.eat_char();
  return index;
}

Status Reader::read_tuple(std::string_view expected, std::size_t count,
                          FunctionRef<Status(std::size_t, Reader&)> element) {
  ReaderAccess a(*this);
  auto p = a.parse_whitespace();
  if (!p) return a.fail(a.peek_error(ErrorCode::kEofWhileParsingValue));
  Status value;
  if (*p == '[') {
    value = a.container('[', [&]() -> Status {
      bool first = true;
      for (std::size_t k = 0; k < count; ++k) {
        // Too few elements fail here with the number found. Too many are left to container(),
        // whose closing step reports them.
        if (!KV_TRY(a.next_element(first))) return a.fail(Error::invalid_length(k, expected));
        KV_TRY(element(k, *this));
      }
      return {};
    });
  } else {
    value = a.fail(a.peek_invalid_type(expected));
  }
  if (!value) return a.fail(a.fix(std::move(value).error()));
  return {};
}

Result<std::size_t, Error> Reader::read_unit_variant(std::span<const std::string_view> names) {
  std::vector<Variant> variants;
  // With unit kinds throughout, read_enum accepts "a" and {"a":null} alike, and the content
  // callback below is not called.
  for (auto n : names) variants.push_back(Variant{n, VariantKind::kUnit});
  return read_enum(variants, [](std::size_t, Reader&) -> Status { return {}; });
}

Status Reader::finish() {
  ReaderAccess a(*this);
  // Blanks may follow the value but nothing else.
  if (a.parse_whitespace()) return a.fail(a.peek_error(ErrorCode::kTrailingCharacters));
  return {};
}

// The helper needs a mutable Reader to bind its index. The cast is acceptable here because
// position() only reads it.
Position Reader::position() const { return ReaderAccess(const_cast<Reader&>(*this)).position(); }

Status decode_text(std::string_view text, FunctionRef<Status(Reader&)> read) {
  Reader r(text);
  KV_TRY(read(r));
  // The value has been decoded by now, yet text behind it still makes the whole call fail: "1 2"
  // gives trailing characters at column 3.
  return r.finish();
}

Result<Value, Error> parse(std::string_view text) { return from_str<Value>(text); }

// ---------------------------------------------------------------- Value

bool Value::is_number() const {
  Kind k = kind();
  return k == Kind::kUnsigned || k == Kind::kSigned || k == Kind::kFloat;
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  // The parser stores whole numbers without a sign as unsigned, so these must be answered too.
  // Values above the signed maximum give nothing rather than wrap.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  // Takes the three number kinds; integers beyond 53 bits of precision may be rounded.
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  return std::nullopt;
}

const Value* Value::find(std::string_view key) const {
  const Object* o = as_object();
  if (!o) return nullptr;
  // Searches from the back, so the last of several equal keys wins, as it does in sort_keys. The
  // result points into the object.
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::push_back(Value v) {
  // A null turns into an empty array on the first addition; other kinds that are not arrays stop
  // the thread. The reference returned is into the array, and a later addition may move the
  // element.
  if (is_null()) v_ = Array{};
  Array* a = as_array();
  if (!a) stop_thread("json value is not an array");
  a->push_back(std::move(v));
  return a->back();
}

Value& Value::add_member(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  Object* o = as_object();
  if (!o) stop_thread("json value is not an object");
  // Appends without looking for an equal key, so duplicates are possible until sort_keys removes
  // them.
  o->push_back(Member{std::move(key), std::move(v)});
  return o->back().value;
}

void Value::sort_keys() {
  if (Array* a = as_array()) {
    for (auto& e : *a) e.sort_keys();
    return;
  }
  Object* o = as_object();
  if (!o) return;
  // Most objects are written in order already (every answer this program builds): nothing to
  // move then.
  if (std::adjacent_find(o->begin(), o->end(), [](const Member& x, const Member& y) {
        // Two equal neighbours count as out of order, so an object with a repeated key goes on to
        // the step that removes it.
        return !(x.key < y.key);
      }) == o->end()) {
    for (auto& m : *o) m.value.sort_keys();
    return;
  }
  // Stable, so among equal keys the last one in input order ends last and is kept. The few
  // members of a typical document are sorted by insertion, without the temporary buffer a
  // stable_sort takes.
  const auto by_key = [](const Member& x, const Member& y) { return x.key < y.key; };
  if (o->size() <= 16) {
    // The object has at least two members here, because a smaller one has no neighbours and
    // returned above. upper_bound places a member behind its equals, which keeps the sort stable.
    for (auto it = o->begin() + 1; it < o->end(); ++it) {
      auto at = std::upper_bound(o->begin(), it, *it, by_key);
      // Moves the member at it down to at and shifts those between up by one place.
      if (at != it) std::rotate(at, it, it + 1);
    }
  } else {
    std::stable_sort(o->begin(), o->end(), by_key);
  }
  // Closes the gaps in place, with out one past the last member kept. Members b:1, a:2, b:3 are
  // sorted to a:2, b:1, b:3; the second b puts its value into the first, and a:2, b:3 remain.
  auto out = o->begin();
  for (auto it = o->begin(); it != o->end(); ++it) {
    if (out != o->begin() && std::prev(out)->key == it->key) {
      std::prev(out)->value = std::move(it->value);
    } else {
      // Before the first duplicate both iterators are equal, and the test avoids moving a member
      // onto itself.
      if (out != it) *out = std::move(*it);
      ++out;
    }
  }
  o->erase(out, o->end());
  // Runs after the duplicates are gone, so no work goes into values that were replaced.
  for (auto& m : *o) m.value.sort_keys();
}

// The stored kind counts as well as the value: the integer 1 and the float 1.0 are not equal.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

// ---------------------------------------------------------------- Writer

namespace {

void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the plain bytes not yet written. They are appended in one piece when an escape is due
  // and once more at the end.
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    auto c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      default:
        // Continues the for loop, leaving the byte in the pending run. Bytes from 0x80 up and '/'
        // are thus written unchanged.
        if (c >= 0x20) continue;
    }
    out.append(s.substr(start, k - start));
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    start = k + 1;
  }
  out.append(s.substr(start));
  out += '"';
}

}  // namespace

void Writer::newline_indent() {
  out_ += '\n';
  // Two blanks for each open container. The end functions remove theirs first, so a closing
  // bracket lines up with the line that opened it.
  out_.append(first_.size() * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma, the indent and the colon, so the value follows without a
  // separator and the flag is spent.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A value outside a container takes no comma or indent.
  if (first_.empty()) return;
  // first_ has one flag per open container, true until something is written in it. The first entry
  // thus gets no comma and later ones do.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (style_ == Style::kPretty) newline_indent();
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::integer(std::int64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  out_ += std::to_string(n);
}

void Writer::number(double d) {
  before_value();
  // Infinity and NaN come out as null.
  out_ += float_text(d);
}

void Writer::number(float f) {
  before_value();
  // Uses the float overload, so 0.1f is written as 0.1 and not with the longer digits of its value
  // as a double.
  out_ += float_text(f);
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::begin_array() {
  // Must come before the push below, since it looks at the flag of the container outside this one.
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  // Read before the pop removes it. An empty array stays "[]" in the pretty style, without a line
  // break. The call must match an earlier begin_array, or there is no flag to read.
  bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::kPretty && !empty) newline_indent();
  out_ += ']';
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  // Writes the separator for the whole member, so an object must be open and one value must follow
  // before the next key.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  if (style_ == Style::kPretty) newline_indent();
  append_escaped(out_, k);
  out_ += style_ == Style::kPretty ? ": " : ":";
  // Tells the next before_value that the separator is done, also when that value is itself a
  // container.
  after_key_ = true;
}

void Writer::end_object() {
  bool empty = first_.back();
  first_.pop_back();
  if (style_ == Style::kPretty && !empty) newline_indent();
  out_ += '}';
}

void Writer::value(const Value& v) {
  // The dereferences below rest on the kind tested by the switch. Members go out in stored order,
  // with repeated keys repeated; sort_keys beforehand gives sorted keys without duplicates.
  switch (v.kind()) {
    case Value::Kind::kNull:
      null();
      return;
    case Value::Kind::kBool:
      boolean(*v.as_bool());
      return;
    case Value::Kind::kUnsigned:
      unsigned_integer(*v.as_u64());
      return;
    case Value::Kind::kSigned:
      integer(*v.as_i64());
      return;
    case Value::Kind::kFloat:
      number(*v.as_f64());
      return;
    case Value::Kind::kString:
      string(*v.as_string());
      return;
    case Value::Kind::kArray:
      begin_array();
      for (const auto& e : *v.as_array()) value(e);
      end_array();
      return;
    case Value::Kind::kObject:
      begin_object();
      for (const auto& m : *v.as_object()) {
        // The key sets the flag that makes the value below follow the colon directly, so the two
        // calls must stay in this order.
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

namespace {
// One body for both nlohmann types, which differ in the order of object members: json iterates by
// sorted key, ordered_json by insertion. Going through the Writer gives these values the same
// float texts, escapes and indents as the module's own.
template <class J>
void write_nlohmann(Writer& w, const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null:
    // A discarded value, nlohmann's mark for a failed parse, is written as null.
    case nlohmann::detail::value_t::discarded:
      w.null();
      return;
    case nlohmann::detail::value_t::boolean:
      w.boolean(v.template get<bool>());
      return;
    case nlohmann::detail::value_t::number_integer:
      w.integer(v.template get<std::int64_t>());
      return;
    case nlohmann::detail::value_t::number_unsigned:
      w.unsigned_integer(v.template get<std::uint64_t>());
      return;
    case nlohmann::detail::value_t::number_float:
      w.number(v.template get<double>());
      return;
    case nlohmann::detail::value_t::string:
      // Takes a reference to the stored string, which avoids a copy.
      w.string(v.template get_ref<const std::string&>());
      return;
    case nlohmann::detail::value_t::binary:
      // JSON has no binary type, so the bytes become an array of numbers from 0 to 255.
      w.begin_array();
      for (auto b : v.get_binary()) w.unsigned_integer(b);
      w.end_array();
      return;
    case nlohmann::detail::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_nlohmann(w, e);
      w.end_array();
      return;
    case nlohmann::detail::value_t::object:
      w.begin_object();
      for (const auto& [k, e] : v.items()) {
        w.key(k);
        write_nlohmann(w, e);
      }
      w.end_object();
      return;
  }
}
}  // namespace

void Writer::value(const nlohmann::json& v) { write_nlohmann(*this, v); }
void Writer::value(const nlohmann::ordered_json& v) { write_nlohmann(*this, v); }

}  // namespace base::json
