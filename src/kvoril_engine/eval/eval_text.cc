/*
 * Reads numbers, lowers case and matches LIKE patterns on raw UTF-8 bytes; the only state kept
 * between calls is the case map that lower_unicode holds per thread. The parsers accept or refuse
 * the whole text and trim nothing, so a caller that allows surrounding white space runs
 * trim_unicode_ws first, as the conversions in functions.cc do. Ill-formed UTF-8 does not stop the
 * other two: lower_unicode falls back to ASCII lowering when ICU fails, and like_match caps each
 * character at the end of the text.
 */
#include "kvoril_engine/eval/eval_text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace kvoril_engine::eval {

namespace {

// lower_b must already be lower case, since only a is folded; a capital in it could never match.
bool ieq(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Byte length of the character whose first byte is at i, never past the end.
std::size_t char_len(std::string_view s, std::size_t i) {
  // The lead byte alone decides: 0xC3 means two bytes, 0xE6 three, and whatever fits no shorter
  // form counts as four. The cap keeps a cut-off character, such as a lone 0xC3 at the end, from
  // reaching past the text.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : 4;
  return len < s.size() - i ? len : s.size() - i;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view text) {
  return base::trim_unicode_whitespace(text);
}

std::string lower_unicode(std::string_view text) {
  auto ascii_lower = [&] {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ICU measures in 32-bit lengths; texts beyond that keep their non-ASCII letters.
  if (ascii || text.size() > 0x3FFFFFFF) return ascii_lower();
  // One root-locale case map per thread, opened on first use.
  struct CaseMap {
    UCaseMap* map = nullptr;
    CaseMap() {
      UErrorCode status = U_ZERO_ERROR;
      map = ucasemap_open("", 0, &status);
      if (U_FAILURE(status)) map = nullptr;
    }
    ~CaseMap() {
      if (map != nullptr) ucasemap_close(map);
    }
  };
  static thread_local CaseMap case_map;
  if (case_map.map == nullptr) return ascii_lower();
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n =
        ucasemap_utf8ToLower(case_map.map, out.data(), static_cast<std::int32_t>(out.size()),
                             text.data(), static_cast<std::int32_t>(text.size()), &status);
    // On overflow n is the full length ICU needs, so the second attempt has a buffer that fits. A
    // missing terminating NUL is only a warning there and does not count as a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return ascii_lower();
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return ascii_lower();
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed here, and "+-1" has to be
  // refused by hand or it would read as -1.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_f64(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Grammar check first, so that from_chars and strtod never see a form we do not accept.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars leaves v untouched for both overflow and underflow; strtod tells them apart, giving
  // infinity for 1e999 and zero for 1e-999. It needs the copy because a string_view need not end
  // in NUL.
  if (ec == std::errc::result_out_of_range) {
    std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

bool like_match(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0;
  bool has_backtrack = false;
  std::size_t back_p = 0, back_t = 0;  // position after the last %, and its text position
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '_') {
      t += char_len(text, t);
      ++p;
    } else if (p < pattern.size() && pattern[p] == '%') {
      has_backtrack = true;
      back_p = p + 1;
      back_t = t;
      ++p;
    } else if (p < pattern.size() && text.size() - t >= char_len(pattern, p) &&
               text.compare(t, char_len(pattern, p), pattern, p, char_len(pattern, p)) == 0) {
      const std::size_t len = char_len(pattern, p);
      t += len;
      p += len;
    } else if (has_backtrack) {
      // Lets the last % swallow one more character and retries the pattern after it. For "baaab"
      // against "%aab", the tries starting at 0 and 1 fail and the one at 2 matches. Remembering
      // only the last % is enough, as giving an earlier one more text only leaves less for the
      // rest.
      back_t += char_len(text, back_t);
      t = back_t;
      p = back_p;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The text is used up, so whatever pattern is left had to be % alone: "ab" fails against "abc".
  return p == pattern.size();
}

}  // namespace kvoril_engine::eval
