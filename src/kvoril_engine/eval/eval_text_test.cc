/*
 * Checks the text helpers against literal inputs and expected outputs, then the distance reader of
 * geo.h, which also takes free-form text. The larger groups run over a table of cases, and each
 * check in a loop prints its input on failure, so that a bad row can be found. The inputs lean on
 * the edges: empty text, signs, overflow, multi-byte characters and malformed UTF-8.
 */
#include "kvoril_engine/eval/eval_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvoril_engine/eval/geo.h"

namespace kvoril_engine::eval {
namespace {

TEST(EvalTextTrim, UsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_ws("  42 "), "42");
  EXPECT_EQ(trim_unicode_ws("\t\n\v\f\r x \r\n"), "x");
  // NO-BREAK SPACE, IDEOGRAPHIC SPACE, NEXT LINE, LINE SEPARATOR, EM SPACE.
  EXPECT_EQ(trim_unicode_ws("\u00a0\u3000\u0085 a b\u2028\u2003"), "a b");
  // ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(trim_unicode_ws("\u200bx"), "\u200bx");
  EXPECT_EQ(trim_unicode_ws("\u00a0\u00a0"), "");
  EXPECT_EQ(trim_unicode_ws(""), "");
  // A stray continuation byte is no white space and stops the trim.
  EXPECT_EQ(trim_unicode_ws(" \x80 "), "\x80");
}

TEST(EvalTextLower, FullUnicodeLowerCasing) {
  EXPECT_EQ(lower_unicode("ABC"), "abc");
  EXPECT_EQ(lower_unicode("ÀÉÎÕÜ"), "àéîõü");
  EXPECT_EQ(lower_unicode("ΣΟΦΟΣ"), "σοφος");  // final sigma
  EXPECT_EQ(lower_unicode("İ"), "i\u0307");    // one character becomes two
  EXPECT_EQ(lower_unicode("ǅ"), "ǆ");
  EXPECT_EQ(lower_unicode("ＡＢＣ"), "ａｂｃ");
  EXPECT_EQ(lower_unicode("Straße"), "straße");
  // Ill-formed UTF-8 never fails the call; ASCII letters still lower.
  const std::string bad = lower_unicode("AB\xff\xc3");
  // Only the prefix is compared, because what becomes of the malformed tail depends on whether ICU
  // handles it or the fallback does.
  EXPECT_EQ(bad.substr(0, 2), "ab");
}

TEST(EvalTextNumbers, IntegerAndFloatReading) {
  EXPECT_EQ(parse_i64("42"), 42);
  EXPECT_EQ(parse_i64("+42"), 42);
  // The smallest Int has no positive counterpart, so it must be read together with its sign; one
  // past the largest must be refused, not wrapped.
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parse_i64("99999999999999999999"), std::nullopt);
  for (const char* bad : {"", "+", "-", "+-1", "1.0", " 1", "1 ", "0x10", "1e3"}) {
    EXPECT_EQ(parse_i64(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(parse_f64("3.9"), 3.9);
  EXPECT_EQ(parse_f64("-3.9"), -3.9);
  EXPECT_EQ(parse_f64("1e3"), 1000.0);
  EXPECT_EQ(parse_f64("+.5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  EXPECT_EQ(parse_f64("2.5E-3"), 0.0025);
  EXPECT_EQ(parse_f64("99999999999999999999"), 1e20);
  EXPECT_EQ(parse_f64("1e999"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64("-1e999"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64("1e-999"), 0.0);
  EXPECT_EQ(parse_f64("Infinity"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64("-inf"), -std::numeric_limits<double>::infinity());
  // NaN equals nothing, itself included, so it needs isnan rather than EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  for (const char* bad : {"", ".", "+", "e5", "1e", "1e+", "abc", " 1", "1 ", "0x1p3", "1..2",
                          "--1", "infx", "1,5"}) {
    EXPECT_EQ(parse_f64(bad), std::nullopt) << bad;
  }
}

TEST(EvalTextLike, WildcardsAndCharacters) {
  struct Case {
    std::string text, pattern;
    bool match;
  };
  // "é" is two bytes but one character, hence the failing "__". A backslash is an ordinary byte,
  // so "a\_c" wants a backslash in the text. In the last two rows the lead byte promises more
  // bytes than are left, and _ takes what there is. The "mississippi" and "baaab" rows force the
  // matcher to move its last % along.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "%", true},
      {"", "%%", true},
      {"", "_", false},
      {"abc", "a_c", true},
      {"abc", "a\\_c", false},
      {"abc", "a%", true},
      {"ABC", "a%", false},
      {"abc", "%c", true},
      {"abc", "%b%", true},
      {"abc", "%d%", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"é", "_", true},
      {"é", "__", false},
      {"日本語", "_本_", true},
      {"日本語", "%語", true},
      {"aXbXc", "%X%X%", true},
      {"mississippi", "%iss%ppi", true},
      {"mississippi", "m%s_s%i", true},
      {"100%", "100%", true},
      {"a_b", "a_b", true},
      {"aaa", "%a", true},
      {"baaab", "%aab", true},
      {"x", "%%%x%%", true},
      {"\xff\xfe", "_", true},
      {"a\xc3", "a_", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(like_match(c.text, c.pattern), c.match) << c.text << " LIKE " << c.pattern;
  }
}

TEST(EvalGeoDistanceText, UnitsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<double> metres;
  };
  // Units match in any case, and a number without one is in metres. Exponents, negative amounts
  // and spellings outside the reader's list, such as "metres", are refused.
  const std::vector<Case> cases = {
      {"5km", 5000},
      {"  2.5 MI ", 4023.36},
      {"10", 10},
      {"500m", 500},
      {"3NM", 5556},
      {"1 nauticalmiles", 1852},
      {"12 inches", 12 * 0.0254},
      {"3ft", 3 * 0.3048},
      {"2 Yards", 2 * 0.9144},
      {"7 mm", 0.007},
      {"4 centimeters", 0.04},
      {"0", 0},
      {"-0", 0},
      {"1 meter", 1},
      {"10 furlongs", std::nullopt},
      {"-3m", std::nullopt},
      {"5e3m", std::nullopt},
      {"1 metres", std::nullopt},
      {"1 kilometres", std::nullopt},
      {"km", std::nullopt},
      {"", std::nullopt},
      {"1e999", std::nullopt},
      {"1.5.2km", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = geo::parse_distance_m(c.text);
    // Stops the test on a mismatch, since the lines below read c.metres whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.metres.has_value()) << c.text;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.metres) << c.text;
      // Negative zero compares equal to 0, so the "-0" row needs a check of the sign itself.
      EXPECT_FALSE(std::signbit(*got)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kvoril_engine::eval
