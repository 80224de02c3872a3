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
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/text_analyzer.h"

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

// ---- the fused stream against the word tokenizer, remove-long and lower caser chained ----

struct ChainTok {
  Tok tok;
  std::uint64_t position_length;
  friend bool operator==(const ChainTok&, const ChainTok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ChainTok& t) {
    return os << t.tok << " len " << t.position_length;
  }
};

ChainTok chain_tok(const Token& t) {
  return {{t.text, t.offset_from, t.offset_to, t.position}, t.position_length};
}

enum class Drive { kAdvance, kNext, kProcess };

std::vector<ChainTok> chain_tokens(wendrix::tokenizer::TextAnalyzer& analyzer,
                                   std::string_view text, Drive drive) {
  std::vector<ChainTok> out;
  auto stream = analyzer.token_stream(text);
  switch (drive) {
    case Drive::kAdvance:
      while (stream.advance()) out.push_back(chain_tok(stream.token()));
      EXPECT_FALSE(stream.advance()) << "an exhausted stream stays exhausted";
      break;
    case Drive::kNext:
      while (const Token* t = stream.next()) out.push_back(chain_tok(*t));
      break;
    case Drive::kProcess:
      stream.process([&](const Token& t) { out.push_back(chain_tok(t)); });
      break;
  }
  return out;
}

// Both sides for one length limit; each keeps its tokenizer across texts, as an index does.
struct Sides {
  explicit Sides(std::uint64_t limit)
      : limit(limit),
        fused(LowercasedWordTokenizer(limit)),
        chained(wendrix::tokenizer::TextAnalyzer::builder(UnicodeWordTokenizer())
                    .filter(wendrix::tokenizer::RemoveLongFilter::limit(limit))
                    .filter(wendrix::tokenizer::LowerCaser())
                    .build()) {}

  // The number of tokens both give.
  std::size_t expect_same(std::string_view text) {
    const auto want = chain_tokens(chained, text, Drive::kAdvance);
    for (const Drive drive : {Drive::kAdvance, Drive::kNext, Drive::kProcess}) {
      EXPECT_EQ(chain_tokens(fused, text, drive), want)
          << "limit " << limit << ", drive " << static_cast<int>(drive) << ": "
          << base::debug_quoted(text);
    }
    return want.size();
  }

  std::uint64_t limit;
  wendrix::tokenizer::TextAnalyzer fused;
  wendrix::tokenizer::TextAnalyzer chained;
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LowercasedWordTokenizer, GivesTheTokensOfTheChainedStages) {
  const std::string e_acute = "\xC3\x89";  // É, two bytes, lowers to two
  const std::string i_dot = "\xC4\xB0";    // İ, two bytes, lowers to three
  const std::string han = "\xE4\xB8\xAD";  // 中
  const std::string acute = "\xCC\x81";    // a combining acute accent
  const std::vector<std::string> texts = {
      "",
      " ",
      "   \t\r\n\n \x0b\x0c ",
      "Hello, World! The QUICK brown Fox",
      "can't Stop 3.14 U.S.A a:b 1,000 1;2 3.a a.1 a'1 'Quoted' x..y 9..9",
      "_ __ a_ _A __init__ snake_Case _9 9_ ___.a",
      "trailing mid. end: a' 1, 2;",
      "CRLF\r\nline\rcr\x0b"
      "vt\x0c"
      "ff",
      // Non-ASCII lines amid ASCII ones, and the bytes next to their line feeds.
      "ASCII Line\nCaf\xC3\xA9 NA\xC3\x8FVE\nBack To ASCII",
      "\xC3\x89t\xC3\xA9\nNext",
      "Prev\n\xC3\x89t\xC3\xA9",
      "A\n" + acute + "B\nC",
      "A" + acute + "\nB",
      "a'\nb 3.\n4 x\n.y",
      "one\r\n" + e_acute + "\r\ntwo",
      "\n\n" + han + "\n\n",
      "x\xE2\x80\xA8Y\nZ\xC2\x85w",  // a line and a next-line separator
      // Scripts and symbols.
      han + han + "\xE3\x81\xB2\xE3\x82\x89 \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A",
      "\xD0\x9F\xD1\x80\xD0\x98\xD0\x92\xD0\x95\xD0\xA2, \xCE\xA3\xCE\x9F\xCE\xA6\xCE\x8F\xCE\xA3",
      "\xF0\x9F\x98\x80 ok \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD A\xE2\x80\x8D\xF0\x9F\x98\x80 "
      "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xA9",
      "E" + acute + "COLE e\xE2\x80\x8Bz a" + acute + "'" + acute + "b",
      "\xD7\xA9\"\xD7\x9C \xD7\x90'",  // Hebrew letters with quotes
      "\xD9\xA3\xD9\xA4 \xE2\x85\xA2 \xC2\xB2 1\xC2\xA0"
      "000",                                         // Nd, Nl, No; a no-break space
      "1.000,50 \xE2\x80\x99tis o\xE2\x80\x99Neil",  // a right single quote
      i_dot + "STANBUL " + repeat(i_dot, 3),
      // Invalid bytes, and sequences cut at the end of the text.
      "a\xFF"
      "b \x80Z \xC3",
      "Word\xE4\xB8",
      "Word\xF0\x9F\x98",
      "\xED\xA0\x80 surrogate \xC0\xAF overlong",
      // Words at the length limit, in bytes.
      repeat("W", 254) + " " + repeat("X", 255) + " " + repeat("y", 256) + " After",
      repeat(e_acute, 127) + " " + repeat(e_acute, 128) + " " + repeat(i_dot, 127) + " End",
      repeat("ab", 127) + "\n" + repeat("C", 254) + e_acute,
      repeat("a.", 200) + "b",
      // Words around the sixteen bytes lowercased at once, amid the text and at its end.
      repeat("Ab", 7) + "C " + repeat("Ab", 8) + " " + repeat("Ab", 8) + "C " + repeat("XyZ", 11) +
          " " + repeat("q", 31) + " " + repeat("Q", 32) + " " + repeat("Q", 15),
      "x " + repeat("QRS", 5) + "T",
      repeat("Ab", 8) + "C",
      "Z",
  };
  for (const std::uint64_t limit :
       {std::uint64_t{255}, std::uint64_t{4}, std::uint64_t{1}, std::uint64_t{0}}) {
    Sides sides(limit);
    std::size_t total = 0;
    for (const auto& text : texts) total += sides.expect_same(text);
    // Not a vacuous comparison: most words pass at the full limit, the short ones at 4.
    if (limit > 1) {
      EXPECT_GT(total, limit > 4 ? 100u : 50u) << "limit " << limit;
    } else {
      EXPECT_EQ(total, 0u) << "limit " << limit;
    }
  }
}

// Texts of random pieces, ASCII runs and lines mixed with other scripts, marks, separators and
// invalid bytes, so that runs of each kind start and end everywhere.
TEST(LowercasedWordTokenizer, GivesTheTokensOfTheChainedStagesOnRandomTexts) {
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      "Kernel",
      "9",
      "0",
      "_",
      "'",
      ".",
      ",",
      ";",
      ":",
      "\"",
      " ",
      "  ",
      "\t",
      "\n",
      "\r",
      "\r\n",
      "\x0b",
      "-",
      "/",
      "(",
      ")",
      "#",
      "*",
      "@",
      "\xC3\xA9",          // é
      "\xC3\x89",          // É
      "\xC4\xB0",          // İ
      "\xCC\x81",          // a combining acute accent
      "\xE2\x80\x8D",      // a zero-width joiner
      "\xE2\x80\x99",      // a right single quote
      "\xC2\xA0",          // a no-break space
      "\xE4\xB8\xAD",      // 中
      "\xE3\x82\xAB",      // カ
      "\xF0\x9F\x98\x80",  // an emoji
      "\xF0\x9F\x87\xAB",  // a regional indicator
      "\xD7\xA9",          // a Hebrew letter
      "\xD9\xA3",          // an Arabic-Indic digit
      "\xFF",
      "\xC3",
      "\xE4\xB8",
  };
  std::mt19937 rng(20261230);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 60);
  std::uniform_int_distribution<int> ascii_only(0, 3);
  Sides standard(255);
  Sides short_words(3);
  std::size_t total = 0;
  for (int round = 0; round < 4000; ++round) {
    const bool ascii = ascii_only(rng) == 0;
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      const std::string& piece = pieces[pick(rng)];
      if (!ascii || static_cast<unsigned char>(piece[0]) < 0x80) text += piece;
    }
    total += standard.expect_same(text);
    short_words.expect_same(text);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(total, 10000u);
}

}  // namespace
}  // namespace kvoril_fts::analyzer
