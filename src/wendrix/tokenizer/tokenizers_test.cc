/*
 * Tests the tokenizers directly, without filters, by comparing the tokens they produce with fixed
 * tables and with simple models. The tables spell out text, byte offsets and positions for the
 * edge cases. For the simple and n-gram tokenizers, random text from a shared character pool is
 * also cut by a slow loop inside the test, and both results must agree. Further tests cover
 * refused arguments, streams advanced past their end, and token state that must not leak between
 * streams or copies.
 */
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "wendrix/tokenizer/facet_tokenizer.h"
#include "wendrix/tokenizer/ngram_tokenizer.h"
#include "wendrix/tokenizer/raw_tokenizer.h"
#include "wendrix/tokenizer/regex_tokenizer.h"
#include "wendrix/tokenizer/simple_tokenizer.h"
#include "wendrix/tokenizer/token_test_util.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::tokenizer {
namespace {

using testing::texts_of;
using testing::tok;
using testing::tokens_of;

// One input with the complete token list it must give, including byte offsets and positions; an
// empty list means that no token may appear.
struct Case {
  std::string text;
  std::vector<Token> expected;
};

TEST(SimpleTokenizer, CutsAtEveryNonAlphanumericCharacter) {
  const std::vector<Case> cases = {
      {"foo_bar-baz 42",
       {tok("foo", 0, 3, 0), tok("bar", 4, 7, 1), tok("baz", 8, 11, 2), tok("42", 12, 14, 3)}},
      {"", {}},
      {"?!, ...", {}},
      {"Ünïcode 日本", {tok("Ünïcode", 0, 9, 0), tok("日本", 10, 16, 1)}},
      // Letter numbers and other numbers are words.
      {"Ⅻ ²", {tok("Ⅻ", 0, 3, 0), tok("²", 4, 6, 1)}},
      // A separate combining acute accent is not Alphabetic and splits the word.
      {"e\u0301t\u00e9", {tok("e", 0, 1, 0), tok("t\u00e9", 3, 6, 1)}},
      {"  lead", {tok("lead", 2, 6, 0)}},
  };
  SimpleTokenizer tokenizer;
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(tokenizer, c.text), c.expected) << c.text;
  }
}

// The alphanumeric rule read straight from ICU's property data, ASCII included.
bool icu_alphanumeric(UChar32 c) {
  if (u_isUAlphabetic(c)) return true;
  // U_GET_GC_MASK sets the single bit of c's general category, so one AND tests the three number
  // categories together. For example, ² is not Alphabetic but passes as an "other number".
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

// Builds text of length code points, not bytes. The pool mixes characters of one to four UTF-8
// bytes, so code that confuses characters with bytes gives wrong offsets.
std::string random_text(std::mt19937& rng, std::size_t length) {
  static const char32_t kPool[] = {U'a',      U'Z',      U'7',      U'_',          U'-',
                                   U' ',      U'\t',     U'.',      U'\u00e9',     U'\u00df',
                                   U'\u0301', U'\u00a0', U'\u2162', U'\u00b2',     U'\u65e5',
                                   U'\u0661', U'\u3000', U'\u00bd', U'\U0001F600', U'\U00010400',
                                   U'\u05d0', U'\u0e01', U'$'};
  // The distribution includes its upper bound, hence the size minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPool) - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) base::append_utf8(out, kPool[pick(rng)]);
  return out;
}

TEST(SimpleTokenizer, AgreesWithDirectPropertyLoopOnRandomText) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(1234);
  SimpleTokenizer tokenizer;
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 39, so the empty text is covered as well.
    const std::string text = random_text(rng, round % 40);
    std::vector<Token> expected;
    std::size_t i = 0;
    std::size_t start = 0;
    bool in_word = false;
    // The loop also runs once at i == text.size(), where alnum is false; that extra pass closes a
    // word reaching the end of the text.
    while (i <= text.size()) {
      const std::size_t here = i;
      // The size test must come first, as it keeps the decoder from reading at the end. Decoding
      // moves i forward, which is why here was saved before it.
      const bool alnum = i < text.size() && icu_alphanumeric(base::next_code_point(text, i));
      if (alnum && !in_word) start = here;
      if (!alnum && in_word) {
        // The number of tokens collected so far is the position of the new one, since positions
        // count from 0.
        expected.push_back(tok(text.substr(start, here - start), start, here, expected.size()));
      }
      in_word = alnum;
      // At the end i no longer moves, so without this break the loop would not finish.
      if (here == text.size()) break;
    }
    ASSERT_EQ(tokens_of(tokenizer, text), expected) << base::debug_quoted(text);
  }
}

// The no-break space and the vertical tab are the traps here: both look like spaces but must stay
// inside the token.
TEST(WhitespaceTokenizer, CutsOnlyAtTheFiveAsciiSpaces) {
  const std::vector<Case> cases = {
      {"Hello, WORLD! Ünïcode",
       {tok("Hello,", 0, 6, 0), tok("WORLD!", 7, 13, 1), tok("Ünïcode", 14, 23, 2)}},
      {"a\u00a0b", {tok("a\u00a0b", 0, 4, 0)}},
      {"a\vb", {tok("a\vb", 0, 3, 0)}},
      {"a\tb", {tok("a", 0, 1, 0), tok("b", 2, 3, 1)}},
      {" \r\n\f", {}},
      {"x\n\ny", {tok("x", 0, 1, 0), tok("y", 3, 4, 1)}},
  };
  WhitespaceTokenizer tokenizer;
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(tokenizer, c.text), c.expected) << base::debug_quoted(c.text);
  }
}

TEST(RawTokenizer, YieldsTheWholeTextOnceEvenWhenEmpty) {
  RawTokenizer tokenizer;
  EXPECT_EQ(tokens_of(tokenizer, "Hello World"), std::vector<Token>{tok("Hello World", 0, 11, 0)});
  EXPECT_EQ(tokens_of(tokenizer, ""), std::vector<Token>{tok("", 0, 0, 0)});
}

// The order is fixed too: grams of one start come shortest first, then the next start follows.
// Starts with fewer than min characters left give nothing, so "hello" at 2..3 ends with "lo", and
// "a" gives no gram.
TEST(NgramTokenizer, YieldsGramsByStartThenLength) {
  struct NgramCase {
    std::uint64_t min, max;
    bool prefix_only;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<NgramCase> cases = {
      {2, 3, false, "hello", {"he", "hel", "el", "ell", "ll", "llo", "lo"}},
      {2, 3, true, "hello", {"he", "hel"}},
      {1, 5, false, "abc", {"a", "ab", "abc", "b", "bc", "c"}},
      {2, 3, false, "a", {}},
      {1, 1, false, "ab", {"a", "b"}},
      {1, 2, false, "", {}},
  };
  for (const NgramCase& c : cases) {
    auto tokenizer = NgramTokenizer::new_(c.min, c.max, c.prefix_only);
    ASSERT_TRUE(tokenizer.has_value());
    EXPECT_EQ(texts_of(*tokenizer, c.text), c.expected) << c.text << " " << c.min << ".." << c.max;
  }
  auto one = NgramTokenizer::new_(1, 1, false);
  // Gram lengths count characters while offsets count bytes, so the one-character gram "é" spans
  // bytes 0 to 2.
  EXPECT_EQ(tokens_of(*one, "é"), std::vector<Token>{tok("é", 0, 2, 0)});
}

TEST(NgramTokenizer, RejectsBadSizes) {
  auto zero = NgramTokenizer::new_(0, 2, false);
  ASSERT_FALSE(zero.has_value());
  // The kind and the exact text are both checked, so rewording a message in NgramTokenizer::new_
  // breaks this test.
  EXPECT_EQ(zero.error().kind(), WendrixError::Kind::kInvalidArgument);
  EXPECT_EQ(zero.error().text(), "min_gram must be greater than 0");
  auto inverted = NgramTokenizer::new_(3, 2, false);
  ASSERT_FALSE(inverted.has_value());
  EXPECT_EQ(inverted.error().text(), "min_gram must not be greater than max_gram");
  // A huge maximum is bounded by the text, not allocated up front.
  auto huge = NgramTokenizer::new_(2, UINT64_MAX, true);
  ASSERT_TRUE(huge.has_value());
  // With prefix_only the grams start only at the first character, and the text end stops them at
  // length 3.
  EXPECT_EQ(texts_of(*huge, "abc"), (std::vector<std::string>{"ab", "abc"}));
}

TEST(NgramTokenizer, MatchesBruteForceSubstringsOnRandomText) {
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_text(rng, round % 12);
    // Holds the byte offset of every character boundary, with one entry more than there are
    // characters: "aé" gives 0, 1, 3. A gram from character s of length len is then the bytes from
    // bounds[s] to bounds[s + len].
    std::vector<std::size_t> bounds{0};
    for (std::size_t i = 0; i < text.size();) {
      base::next_code_point(text, i);
      bounds.push_back(i);
    }
    // min cycles through 1 to 3. The spread in max advances only every third round, so each min
    // meets spreads 0 to 3; round 4, for example, gives 2..3.
    const std::uint64_t min = 1 + round % 3;
    const std::uint64_t max = min + (round / 3) % 4;
    const bool prefix_only = round % 5 == 0;
    std::vector<Token> expected;
    const std::size_t chars = bounds.size() - 1;
    for (std::size_t s = 0; s < chars && (!prefix_only || s == 0); ++s) {
      for (std::uint64_t len = min; len <= max && s + len <= chars; ++len) {
        const std::size_t from = bounds[s];
        const std::size_t to = bounds[s + len];
        // Every gram carries position 0, unlike the words of the splitting tokenizers.
        expected.push_back(tok(text.substr(from, to - from), from, to, 0));
      }
    }
    auto tokenizer = NgramTokenizer::new_(min, max, prefix_only);
    ASSERT_TRUE(tokenizer.has_value());
    ASSERT_EQ(tokens_of(*tokenizer, text), expected)
        << base::debug_quoted(text) << " " << min << ".." << max << " prefix " << prefix_only;
  }
}

// A caller may call advance again after it has returned false, and must keep getting false instead
// of a repeated or stray gram.
TEST(NgramTokenizer, StaysFinishedAfterTheEnd) {
  auto tokenizer = NgramTokenizer::new_(1, 2, false);
  auto stream = tokenizer->token_stream("ab");
  while (stream.advance()) {
  }
  EXPECT_FALSE(stream.advance());
  EXPECT_FALSE(stream.advance());
}

TEST(RegexTokenizer, YieldsNonEmptyMatchesOfEachRest) {
  struct RegexCase {
    std::string pattern;
    std::string text;
    std::vector<Token> expected;
  };
  // Each search runs on the text left after the previous match, so "^a" matches three times in
  // "aaa". An empty match ends the stream: "a*" on "baa" matches nothing at the "b" and never
  // reaches "aa".
  const std::vector<RegexCase> cases = {
      {"[a-z]+", "ab12cd", {tok("ab", 0, 2, 0), tok("cd", 4, 6, 1)}},
      {"a*", "baa", {}},
      {"^a", "aaa", {tok("a", 0, 1, 0), tok("a", 1, 2, 1), tok("a", 2, 3, 2)}},
      // Leftmost-first alternation, Unicode classes.
      {"ab|abc", "abc", {tok("ab", 0, 2, 0)}},
      {"\\pL+", "été 42 日本", {tok("été", 0, 5, 0), tok("日本", 9, 15, 1)}},
      {"x", "", {}},
  };
  for (const RegexCase& c : cases) {
    auto tokenizer = RegexTokenizer::new_(c.pattern);
    ASSERT_TRUE(tokenizer.has_value()) << c.pattern;
    EXPECT_EQ(tokens_of(*tokenizer, c.text), c.expected) << c.pattern << " on " << c.text;
  }
}

TEST(RegexTokenizer, RejectsABadPatternNamingIt) {
  auto bad = RegexTokenizer::new_("(a");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the pattern as it was passed in.
  EXPECT_EQ(bad.error().to_string(), "An invalid argument was passed: '(a'");
  // A pattern whose program exceeds the memory bound is refused, not compiled.
  auto huge = RegexTokenizer::new_("((((a{100}){100}){100}){100})");
  // The four nested repeats ask for 100 * 100 * 100 * 100, or 100,000,000, copies of "a".
  EXPECT_FALSE(huge.has_value());
}

TEST(RegexTokenizer, CopiesShareThePatternButNotTheTokenBuffer) {
  auto tokenizer = RegexTokenizer::new_("[0-9]+");
  RegexTokenizer copy = *tokenizer;
  // Both streams are open before either advances, and both tokens are read only after both
  // advances. With a shared buffer, "333" would overwrite "1" before the first check.
  auto first = tokenizer->token_stream("1 22");
  auto second = copy.token_stream("333");
  ASSERT_TRUE(first.advance());
  ASSERT_TRUE(second.advance());
  EXPECT_EQ(first.token(), tok("1", 0, 1, 0));
  EXPECT_EQ(second.token(), tok("333", 0, 3, 0));
}

TEST(FacetTokenizer, YieldsTheEncodedAncestorsRootFirst) {
  FacetTokenizer tokenizer;
  using namespace std::string_literals;
  EXPECT_EQ(texts_of(tokenizer, ""), std::vector<std::string>{""});
  // The s suffix keeps the zero byte that separates facet steps; a plain literal converted to
  // std::string would stop at "a".
  EXPECT_EQ(texts_of(tokenizer, "a\0b"s), (std::vector<std::string>{"", "a", "a\0b"s}));
  EXPECT_EQ(texts_of(tokenizer, "top\0mid\0leaf"s),
            (std::vector<std::string>{"", "top", "top\0mid"s, "top\0mid\0leaf"s}));
  // The ancestors are not successive words: each has position 0 and an empty span at offset 0,
  // whatever its depth.
  for (const Token& t : tokens_of(tokenizer, "a\0b"s)) {
    EXPECT_EQ(t.position, 0u);
    EXPECT_EQ(t.offset_from, 0u);
    EXPECT_EQ(t.offset_to, 0u);
  }
}

TEST(Tokenizers, EveryStreamStartsFromAResetToken) {
  SimpleTokenizer simple;
  // This run leaves the position at 2 or beyond, so the next stream shows whether the count starts
  // again at 0.
  EXPECT_EQ(tokens_of(simple, "one two three").back().position, 2u);
  EXPECT_EQ(tokens_of(simple, "again"), std::vector<Token>{tok("again", 0, 5, 0)});
  WhitespaceTokenizer whitespace;
  // The result is dropped on purpose; the call only moves the tokenizer's token on. advance
  // increments the position it finds, so without the reset in token_stream "w" would continue this
  // count.
  tokens_of(whitespace, "x y z");
  EXPECT_EQ(tokens_of(whitespace, "w"), std::vector<Token>{tok("w", 0, 1, 0)});
}

}  // namespace
}  // namespace wendrix::tokenizer
