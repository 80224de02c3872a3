/*
 * Runs tables of byte strings through the debug form, the strict UTF-8 check and the trimming, and
 * checks ASCII case folding with single calls. Inputs are spelled as raw bytes, so malformed
 * sequences can stand beside good ones.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(TextDebugQuoted, EscapesLikeTheDebugForm) {
  struct Case {
    // std::string rather than a char pointer, so that the input starting with a NUL keeps its four
    // bytes. The zero-width case splits its literal because the b would otherwise be read as part
    // of the hex escape.
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\0\t\r\n", 4), "\"\\0\\t\\r\\n\""},
      {"\x1f\x7f", "\"\\u{1f}\\u{7f}\""},
      {"\xC2\x85 caf\xC3\xA9", "\"\\u{85} caf\xC3\xA9\""},  // C1 control escaped, é kept
      {"a\xE2\x80\x8B"
       "b",
       "\"a\\u{200b}b\""},           // zero-width space
      {"\xFF", "\"\xEF\xBF\xBD\""},  // invalid byte shows U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

// The longer inputs exercise the eight-byte step: "12345678\x80" passes one full chunk, then the
// lone byte left over must still be rejected.
TEST(TextUtf8, StrictValidation) {
  struct Case {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii only, longer than eight bytes", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // cut short
      {"12345678\x80", false},      // stray continuation after an ASCII run
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << debug_quoted(c.in);
}

TEST(TextAscii, CaseFolding) {
  // The bytes C3 89 are a capital É, which must stay as it is: only A to Z are folded.
  EXPECT_EQ(ascii_lower("SeLeCt \xC3\x89"), "select \xC3\x89");
  EXPECT_TRUE(equals_ignore_ascii_case("Table", "tABLE"));
  // Differs in length alone; the next pair has equal lengths and differs in a byte that is no
  // letter.
  EXPECT_FALSE(equals_ignore_ascii_case("Table", "Tables"));
  EXPECT_FALSE(equals_ignore_ascii_case("a_b", "a-b"));
}

TEST(TextTrim, UnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0"
       "a b\xE3\x80\x80",
       "a b"},                                                     // U+00A0 ... U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not white
      {"\xC2\x85x\xE2\x80\xA9", "x"},                              // U+0085, U+2029
      {"x\x80", "x\x80"},                                          // stray continuation byte stays
  };
  for (const auto& c : cases) {
    // The result is a view into c.in, compared by content with the expected text; the input is
    // shown in debug form so that its invisible characters can be read on failure.
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << debug_quoted(c.in);
  }
}

}  // namespace
}  // namespace base
