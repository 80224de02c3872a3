#include "kvoril_fts/analyzer/unicode_word_tokenizer.h"

#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/test_peers.h"
#include "base/text.h"

namespace kvoril_fts::analyzer {
namespace {

struct Tok {
  std::string text;
  std::uint64_t from;
  std::uint64_t to;
  std::uint64_t position;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "'" << t.text << "' " << t.from << "-" << t.to << " @" << t.position;
  }
};

std::vector<Tok> tokens(UnicodeWordTokenizer& tokenizer, std::string_view text) {
  std::vector<Tok> out;
  auto stream = tokenizer.token_stream(text);
  while (stream.advance()) {
    const Token& t = stream.token();
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  }
  EXPECT_FALSE(stream.advance()) << "an exhausted stream stays exhausted";
  return out;
}

std::vector<Tok> tokens(std::string_view text) {
  UnicodeWordTokenizer tokenizer;
  return tokens(tokenizer, text);
}

// Tokens at consecutive positions from 0, with their offsets in the text.
std::vector<Tok> expected(std::string_view text, std::vector<std::string> words) {
  std::vector<Tok> out;
  std::size_t from = 0;
  for (auto& word : words) {
    const std::size_t at = text.find(word, from);
    out.push_back({word, at, at + word.size(), out.size()});
    from = at + word.size();
  }
  return out;
}

TEST(UnicodeWordTokenizer, CutsWordsAtUnicodeBoundaries) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {"Hello", "World"}},
      {"can't stop 3.14 U.S.A", {"can't", "stop", "3.14", "U.S.A"}},
      {"1,000 a:b snake_case 3.a", {"1,000", "a:b", "snake_case", "3", "a"}},
      {"_ __ ... !? \t\r\n", {}},
      {"", {}},
      {"a..b 1..2 a'1 'quoted' a_", {"a", "b", "1", "2", "a", "1", "quoted", "a_"}},
      {"\xC3\xA9 a", {"\xC3\xA9", "a"}},  // é a
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", {"\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97"}},
      {"\xE3\x81\xB2\xE3\x82\x89", {"\xE3\x81\xB2", "\xE3\x82\x89"}},  // Hiragana
      {"\xF0\x9F\x98\x80", {}},                                        // an emoji
      {"\xF0\x9F\x98\x80 ok \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {"ok"}},
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",
       {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", "\xD0\xBC\xD0\xB8\xD1\x80"}},
      {"na\xC3\xAFve caf\xC3\xA9's", {"na\xC3\xAFve", "caf\xC3\xA9's"}},
      {"\xD9\xA3\xD9\xA4 \xE2\x85\xA2", {"\xD9\xA3\xD9\xA4", "\xE2\x85\xA2"}},  // Nd, Nl
      {"a\xFF"
       "b",
       {"a", "b"}},  // an invalid byte between words
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokens(c.text), expected(c.text, c.words)) << base::debug_quoted(c.text);
  }
}

TEST(UnicodeWordTokenizer, HelloWorldOffsetsAndPositions) {
  EXPECT_EQ(tokens("Hello, World!"), (std::vector<Tok>{{"Hello", 0, 5, 0}, {"World", 7, 12, 1}}));
  EXPECT_EQ(tokens("\xC3\xA9 a").back(), (Tok{"a", 3, 4, 1}));
}

TEST(UnicodeWordTokenizer, EachTextStartsAgainAtPositionZero) {
  UnicodeWordTokenizer tokenizer;
  EXPECT_EQ(tokens(tokenizer, "one two three").size(), 3u);
  EXPECT_EQ(tokens(tokenizer, "  four"), (std::vector<Tok>{{"four", 2, 6, 0}}));
  UnicodeWordTokenizer copy = tokenizer;
  EXPECT_EQ(tokens(copy, "x\xC3\xA9 y"),
            (std::vector<Tok>{{"x\xC3\xA9", 0, 3, 0}, {"y", 4, 5, 1}}));
  // A filter changes the token in place; the next text starts from a reset token.
  auto stream = tokenizer.token_stream("abc");
  ASSERT_TRUE(stream.advance());
  stream.token_mut().text = "changed";
  stream.token_mut().position_length = 7;
  EXPECT_EQ(tokens(tokenizer, "d"), (std::vector<Tok>{{"d", 0, 1, 0}}));
}

// ---- conformance with the Unicode word-break test data ----

bool is_alnum(char32_t c) {
  const auto category = u_charType(static_cast<UChar32>(c));
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

TEST(UnicodeWordTokenizer, FollowsEveryLineOfTheWordBreakTest) {
  const char* path = "/usr/share/unicode/auxiliary/WordBreakTest.txt";
  std::ifstream in(path);
  if (!in) KVORIL_PEER_MISSING() << path << " is missing (package unicode-data)";
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string item;
    // Byte boundaries of the expected segments and whether each holds a letter or digit.
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    std::vector<bool> keeps;
    std::string text;
    std::size_t segment_start = 0;
    bool keep = false;
    while (fields >> item) {
      if (item == "\xC3\xB7") {  // ÷
        if (text.size() > segment_start) {
          segments.emplace_back(segment_start, text.size());
          keeps.push_back(keep);
        }
        segment_start = text.size();
        keep = false;
      } else if (item != "\xC3\x97") {  // ×
        const auto c = static_cast<char32_t>(std::stoul(item, nullptr, 16));
        base::append_utf8(text, c);
        keep = keep || is_alnum(c);
      }
    }
    if (segments.empty()) continue;
    ++lines;
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (std::size_t at = 0; at < text.size();) {
      bool has_alnum = false;
      const std::size_t end = unicode_segment_end(text, at, has_alnum);
      ASSERT_GT(end, at);
      got.emplace_back(at, end);
      at = end;
    }
    EXPECT_EQ(got, segments) << line;
    std::vector<Tok> want;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (!keeps[i]) continue;
      const auto [from, to] = segments[i];
      want.push_back({text.substr(from, to - from), from, to, want.size()});
    }
    EXPECT_EQ(tokens(text), want) << line;
  }
  EXPECT_GT(lines, 1000);
}

// ---- the ASCII rules against ICU's word-break iterator ----

std::vector<std::pair<std::size_t, std::size_t>> icu_words(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  EXPECT_TRUE(U_SUCCESS(status));
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);  // ASCII: same indexes
  it->setText(u);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::int32_t start = it->first();
  for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE; end = it->next()) {
    bool alnum = false;
    for (std::int32_t i = start; i < end; ++i) alnum = alnum || std::isalnum(text[i]);
    if (alnum) out.emplace_back(start, end);
    start = end;
  }
  return out;
}

// ICU's root rules tailor the default boundaries in two ASCII characters: "@" counts as a letter
// (for mail addresses) and a colon no longer joins two letters. The random texts leave both out;
// the word-break test data above holds the default rules for them.
TEST(UnicodeWordTokenizer, AsciiRulesAgreeWithIcuOnRandomAsciiText) {
  const std::string alphabet = "aZk9 0_'.,;\"-\t\r\n\x0b\x0c!$%#/()[]`~";
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> length(0, 40);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    std::vector<std::pair<std::size_t, std::size_t>> ascii;
    std::vector<std::pair<std::size_t, std::size_t>> full;
    for (std::size_t at = 0; at < text.size();) {
      bool has_alnum = false;
      const std::size_t end = ascii_segment_end(text, at, has_alnum);
      if (has_alnum) ascii.emplace_back(at, end);
      at = end;
    }
    for (std::size_t at = 0; at < text.size();) {
      bool has_alnum = false;
      const std::size_t end = unicode_segment_end(text, at, has_alnum);
      if (has_alnum) full.emplace_back(at, end);
      at = end;
    }
    const auto icu = icu_words(text);
    ASSERT_EQ(ascii, icu) << base::debug_quoted(text);
    ASSERT_EQ(full, icu) << base::debug_quoted(text);
  }
}

}  // namespace
}  // namespace kvoril_fts::analyzer
