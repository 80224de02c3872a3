/*
 * Tests the token filters: lower-casing, ASCII folding, stemming, and the dropping of long,
 * non-alphanumeric and stop-word tokens. Rewriting filters mostly go through expect_rewrites,
 * which makes a whole text one token and checks that only its text changes. Dropping filters run
 * mainly over tokenizers that split, so that the position gaps they leave can be seen. The folding
 * table and the stop-word lists are also checked as data, by counts and sample entries, so a
 * change to either must be matched here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "wendrix/tokenizer/alpha_num_only.h"
#include "wendrix/tokenizer/ascii_folding_filter.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/raw_tokenizer.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/simple_tokenizer.h"
#include "wendrix/tokenizer/stemmer.h"
#include "wendrix/tokenizer/stop_word_filter.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix/tokenizer/token_test_util.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::tokenizer {
namespace {

using testing::texts_of;
using testing::tok;
using testing::tokens_of;

// The source text and the token text expected after the filter; their byte lengths may differ.
struct RewriteCase {
  std::string in;
  std::string out;
};

// Each text goes through the raw tokenizer, so the filter sees it as one token.
template <class F>
void expect_rewrites(const F& filter, const std::vector<RewriteCase>& cases) {
  // One wrapper serves all the cases, so text left over from one of them would show up in the
  // next.
  auto tokenizer = filter.transform(RawTokenizer());
  for (const RewriteCase& c : cases) {
    const std::vector<Token> tokens = tokens_of(tokenizer, c.in);
    // An assertion that stops here, since tokens[0] is read next. Empty texts must give one token
    // too, which the {"", ""} cases rely on.
    ASSERT_EQ(tokens.size(), 1u) << c.in;
    EXPECT_EQ(tokens[0].text, c.out) << c.in;
    // Offsets and position stay those of the source text.
    EXPECT_EQ(tokens[0].offset_to, c.in.size());
    EXPECT_EQ(tokens[0].position, 0u);
  }
}

// Lengths may change under the filter: "İ" goes from 2 bytes to 3 (i and U+0307), while offset_to
// must still be 2.
TEST(LowerCaser, MapsEachCodePointAlone) {
  expect_rewrites(LowerCaser(), {
                                    {"HELLO", "hello"},
                                    {"MiXeD 42!", "mixed 42!"},
                                    {"ΣΟΦΟΣ", "σοφοσ"},  // no final sigma
                                    {"σοφος", "σοφος"},  // a final sigma is kept
                                    {"İ", "i\u0307"},
                                    {"ÜNÏCODE", "ünïcode"},
                                    {"ДОМ", "дом"},
                                    {"日本", "日本"},
                                    {"", ""},
                                });
}

// Upper-case Greek lowers to the ordinary sigma only, so the fold is what lets a word written in
// capitals and the same word in lower case meet.
TEST(LowerCaser, FoldsTheFinalSigmaWhenAsked) {
  const std::vector<RewriteCase> cases = {
      {"ΣΟΦΟΣ", "σοφοσ"}, {"σοφος", "σοφοσ"}, {"ΟΔΟΣ", "οδοσ"}, {"οδος", "οδοσ"},
      {"Σς σ", "σσ σ"},   {"ΣOS", "σos"},     {"İ", "i\u0307"}, {"HELLO", "hello"},
      {"ς", "σ"},         {"", ""},
  };
  // Reused without clearing, so each call has to replace the former text; otherwise the last case,
  // an empty text, would still hold the "σ" of the case before it.
  std::string out;
  for (const RewriteCase& c : cases) {
    to_lowercase_unicode(c.in, out, true);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // The same cases through the filter show that its flag has the effect of the third argument
  // above.
  expect_rewrites(LowerCaser{true}, cases);
  // Without the fold the final sigma stays apart, as indexes built before it expect.
  to_lowercase_unicode("οδος", out);
  EXPECT_EQ(out, "οδος");
}

TEST(LowerCaser, ChangesAsciiInPlaceAndLongerTextsKeepTheirOffsets) {
  auto tokenizer = LowerCaser().transform(SimpleTokenizer());
  auto stream = tokenizer.token_stream("HELLO İSTANBUL");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token(), tok("hello", 0, 5, 0));
  ASSERT_TRUE(stream.advance());
  // "i̇stanbul" is one byte longer than its source span.
  EXPECT_EQ(stream.token(), tok("i\u0307stanbul", 6, 15, 1));
  // "İ" takes 2 bytes and "STANBUL" 7, which makes the 9-byte span from 6 to 15; lowered it is 1 +
  // 2 + 7 = 10. The end offset can therefore not be worked out from the token's text.
  EXPECT_EQ(stream.token().text.size(), 10u);
  EXPECT_FALSE(stream.advance());
}

// Results may be longer than one character: "Æ" gives two, "ﬃ" three and "⒇" four. "⅓" and "日本"
// have no entry and pass through unchanged.
TEST(AsciiFolding, FoldsTheTableRowsAndLeavesUnknownCharacters) {
  expect_rewrites(AsciiFoldingFilter(), {
                                            {"Ærøskøbing", "AEroskobing"},
                                            {"Straße", "Strasse"},
                                            {"日本", "日本"},
                                            {"⅓", "⅓"},
                                            {"ascii only", "ascii only"},
                                            {"ﬃ ⒇ ⒜", "ffi (20) (a)"},
                                        });
}

// Asks the lookup about every code point up to U+10FFFF, as the table itself is private to its
// source file. The counts by length must add up to the total: 1072 + 111 + 48 + 11 = 1242.
TEST(AsciiFolding, TableHasItsPublishedShape) {
  std::map<std::size_t, int> by_length;
  int entries = 0;
  char32_t first = 0;
  char32_t last = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (auto folded = fold_non_ascii_char(c)) {
      ++entries;
      ++by_length[folded->size()];
      // Zero means that no entry has been found yet. The loop goes upwards, so the last hit is
      // also the highest.
      if (first == 0) first = c;
      last = c;
      // to_ascii appends the folded string as it stands, so a non-ASCII byte here would end up in
      // the tokens.
      for (const char b : *folded) ASSERT_LT(static_cast<unsigned char>(b), 0x80) << int(c);
    }
  }
  EXPECT_EQ(entries, 1242);
  EXPECT_EQ(by_length, (std::map<std::size_t, int>{{1, 1072}, {2, 111}, {3, 48}, {4, 11}}));
  EXPECT_EQ(first, 0x00ABu);
  EXPECT_EQ(last, 0xFF5Eu);
  EXPECT_FALSE(fold_non_ascii_char(U'A').has_value());

  // Sample rows with results of one to four characters. They catch swapped or wrong replacements
  // that leave the counts above unchanged.
  const std::vector<std::pair<char32_t, std::string_view>> rows = {
      {0x00C0, "A"},   {0x00C6, "AE"},  {0x00DE, "TH"},   {0x00DF, "ss"}, {0x00D8, "O"},
      {0x0141, "L"},   {0x0152, "OE"},  {0x00B2, "2"},    {0x2013, "-"},  {0x2018, "'"},
      {0x00AB, "\""},  {0xA728, "TZ"},  {0x0149, "n"},    {0x01C4, "DZ"}, {0x1E9E, "SS"},
      {0x2047, "??"},  {0x2474, "(1)"}, {0x2487, "(20)"}, {0x2488, "1."}, {0x249C, "(a)"},
      {0xFB03, "ffi"}, {0xFF21, "A"},   {0x2774, "{"},    {0x2E28, "(("},
  };
  for (const auto& [c, folded] : rows) {
    auto got = fold_non_ascii_char(c);
    ASSERT_TRUE(got.has_value()) << int(c);
    EXPECT_EQ(*got, folded) << int(c);
  }
}

// The blocks do not overlap and their counts add up to 1242, the whole table, so an entry outside
// them would break one of the two tests.
TEST(AsciiFolding, TableCoversItsUnicodeBlocks) {
  struct Block {
    char32_t first, last;
    int entries;
  };
  const std::vector<Block> blocks = {
      {0x0080, 0x00FF, 67}, {0x0100, 0x017F, 128}, {0x0180, 0x024F, 179}, {0x0250, 0x02AF, 67},
      {0x1D00, 0x1D7F, 52}, {0x1D80, 0x1DBF, 23},  {0x1E00, 0x1EFF, 254}, {0x2000, 0x206F, 30},
      {0x2070, 0x209F, 34}, {0x2150, 0x218F, 1},   {0x2460, 0x24FF, 160}, {0x2700, 0x27BF, 48},
      {0x2C60, 0x2C7F, 25}, {0x2E00, 0x2E7F, 2},   {0xA720, 0xA7FF, 74},  {0xFB00, 0xFB4F, 6},
      {0xFF00, 0xFFEF, 92},
  };
  for (const Block& b : blocks) {
    int entries = 0;
    // Both ends of a block are included.
    for (char32_t c = b.first; c <= b.last; ++c) entries += fold_non_ascii_char(c) ? 1 : 0;
    EXPECT_EQ(entries, b.entries) << std::hex << int(b.first);
  }
}

TEST(Stemmer, StemsWithTheLanguageAlgorithm) {
  // The stem replaces the text while the offsets still cover the whole word: "running" gives "run"
  // with offset_to 7.
  expect_rewrites(Stemmer{TokenizerLanguage::kEnglish},
                  {{"running", "run"}, {"cats", "cat"}, {"generously", "generous"}});
  expect_rewrites(Stemmer{TokenizerLanguage::kFrench}, {{"continuellement", "continuel"}});
  expect_rewrites(Stemmer{TokenizerLanguage::kRussian}, {{"книги", "книг"}});
}

TEST(Stemmer, EveryLanguageHasAnAlgorithm) {
  // The cast relies on the language values running from 0 without gaps. The loop only checks that
  // each language yields a working stemmer, not what the stem is.
  for (int i = 0; i < kTokenizerLanguageCount; ++i) {
    auto tokenizer = Stemmer{static_cast<TokenizerLanguage>(i)}.transform(RawTokenizer());
    EXPECT_EQ(tokens_of(tokenizer, "x").size(), 1u) << i;
  }
}

TEST(DroppingFilters, KeepTheirTokensAndLeavePositionGaps) {
  const std::string forty(40, 'x');
  const std::string thirty_nine(39, 'y');
  std::string twenty_e_acute;
  for (int i = 0; i < 20; ++i) twenty_e_acute += "é";
  auto remove_long = RemoveLongFilter::limit(40).transform(WhitespaceTokenizer());
  // The limit counts bytes and is itself too long: 40 x's go, 39 y's stay, and the twenty "é" go
  // because they take 40 bytes.
  EXPECT_EQ(texts_of(remove_long, forty + " " + thirty_nine + " " + twenty_e_acute + " ok"),
            (std::vector<std::string>{thirty_nine, "ok"}));
  // "ok" begins at byte 41, after the x's and a space, and keeps position 1 although it is the
  // first token to come out.
  EXPECT_EQ(tokens_of(remove_long, forty + " ok").at(0), tok("ok", 41, 43, 1));
  // No length is below 0, so this limit drops everything; it does not mean "no limit".
  auto remove_all = RemoveLongFilter::limit(0).transform(WhitespaceTokenizer());
  EXPECT_TRUE(tokens_of(remove_all, "a b").empty());

  auto alnum = AlphaNumOnlyFilter().transform(WhitespaceTokenizer());
  // One unfit character drops the whole token, such as the hyphen in "abc-123" or the "é" in
  // "café"; nothing is trimmed or split.
  EXPECT_EQ(texts_of(alnum, "abc123 abc-123 café 日本 OK"),
            (std::vector<std::string>{"abc123", "OK"}));
  auto alnum_raw = AlphaNumOnlyFilter().transform(RawTokenizer());
  EXPECT_EQ(texts_of(alnum_raw, ""), std::vector<std::string>{""});
}

TEST(StopWords, MatchWholeTextsExactly) {
  auto english = StopWordFilter::new_(TokenizerLanguage::kEnglish);
  ASSERT_TRUE(english.has_value());
  EXPECT_EQ(english->size(), 33u);
  // Words are compared with the token's text as it is, so the lower-caser has to come first for
  // "The" and "OR" to be dropped. "Thesis" stays, as a matching beginning is not enough.
  auto after_lower =
      TextAnalyzer::builder(SimpleTokenizer()).filter(LowerCaser()).filter(*english).build();
  EXPECT_EQ(texts_of(after_lower, "The cat OR Thesis"),
            (std::vector<std::string>{"cat", "thesis"}));
  EXPECT_EQ(tokens_of(after_lower, "the cat"), std::vector<Token>{tok("cat", 4, 7, 1)});
  // With no lower-caser in front, "The" is not in the set and passes, while "the" is dropped.
  auto before_lower = english->transform(SimpleTokenizer());
  EXPECT_EQ(texts_of(before_lower, "The the"), std::vector<std::string>{"The"});

  // A repeated word counts once, so three words give a size of 2.
  auto custom = StopWordFilter::from_words({"x", "y", "x"});
  EXPECT_EQ(custom.size(), 2u);
  auto none = StopWordFilter::from_words({}).transform(WhitespaceTokenizer());
  EXPECT_EQ(texts_of(none, "a the"), (std::vector<std::string>{"a", "the"}));
}

TEST(StopWords, BuiltInListsHaveTheirPublishedSizes) {
  // distinct is the size of the filter's set, while first holds the opening words of the raw list
  // in list order.
  struct ListCase {
    TokenizerLanguage language;
    std::size_t distinct;
    std::vector<std::string_view> first;
  };
  using L = TokenizerLanguage;
  const std::vector<ListCase> cases = {
      {L::kDanish, 94, {"og", "i", "jeg", "det", "at", "en"}},
      {L::kDutch, 101, {"de", "en", "van", "ik", "te", "dat"}},
      {L::kEnglish, 33, {"a", "an", "and", "are", "as", "at"}},
      {L::kFinnish, 229, {"olla", "olen", "olet", "on", "olemme", "olette"}},
      // The published data holds 155 distinct French words.
      {L::kFrench, 155, {"au", "aux", "avec", "ce", "ces", "dans"}},
      {L::kGerman, 231, {"aber", "alle", "allem", "allen", "aller", "alles"}},
      {L::kHungarian, 198, {"a", "ahogy", "ahol", "aki", "akik", "akkor"}},
      {L::kItalian, 279, {"ad", "al", "allo", "ai", "agli", "all"}},
      {L::kNorwegian, 172, {"og", "i", "jeg", "det", "at", "en"}},
      {L::kPortuguese, 203, {"de", "a", "o", "que", "e", "do"}},
      {L::kRussian, 159, {"и", "в", "во", "не", "что", "он"}},
      {L::kSpanish, 308, {"de", "la", "que", "el", "en", "y"}},
      {L::kSwedish, 114, {"och", "det", "att", "i", "en", "jag"}},
  };
  for (const ListCase& c : cases) {
    auto filter = StopWordFilter::new_(c.language);
    ASSERT_TRUE(filter.has_value()) << static_cast<int>(c.language);
    EXPECT_EQ(filter->size(), c.distinct) << static_cast<int>(c.language);
    const auto list = stop_word_list(c.language);
    // Keeps the loop below inside the list.
    ASSERT_GE(list.size(), c.first.size());
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(list[i], c.first[i]);
  }
  // The raw lists may repeat words, which the set merges: Finnish has 235 entries but 229 distinct
  // words, Hungarian 199 and 198.
  EXPECT_EQ(stop_word_list(L::kFinnish).size(), 235u);
  EXPECT_EQ(stop_word_list(L::kHungarian).size(), 199u);
  // For a language without a list, new_ gives no filter at all instead of one with an empty set,
  // so the result has to be checked before use.
  for (L none : {L::kArabic, L::kGreek, L::kRomanian, L::kTamil, L::kTurkish}) {
    EXPECT_FALSE(StopWordFilter::new_(none).has_value()) << static_cast<int>(none);
  }
}

TEST(StopWords, CopiesShareOneWordSet) {
  auto filter = StopWordFilter::from_words({"a"});
  StopWordFilter copy = filter;
  // Compares addresses, not contents: copying a filter must not duplicate its words.
  EXPECT_EQ(&filter.words(), &copy.words());
}

}  // namespace
}  // namespace wendrix::tokenizer
