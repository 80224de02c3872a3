/*
 * Checks the analyzer text format from text to terms: parsing, the canonical display and
 * registered names, the exact refusal messages, and the terms that built analyzers produce.
 * Table-driven cases go through two helpers, one that parses a text and one that builds the
 * analyzer and drains its token stream. Lower-casing is checked both with and without folding of
 * the final sigma, and the language analyzers are compared with equivalent pipelines. A seeded
 * generator then makes random analyzer values and requires that parsing the display form returns
 * an equal value.
 */
#include "kvoril_fts/analyzer/analyzer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wendrix/tokenizer/stop_word_filter.h"

namespace kvoril_fts::analyzer {
namespace {

using wendrix::tokenizer::TextAnalyzer;

// Written out here rather than taken from language_names(), so that a change in names or order
// shows up as a failure. The refusal messages below embed the same list.
const std::string kLanguages =
    "arabic, danish, dutch, english, finnish, french, german, greek, hungarian, italian, "
    "norwegian, portuguese, romanian, russian, spanish, swedish, tamil, turkish";

// A refused text is recorded as a failure, but the caller carries on with the default standard
// analyzer. Later mismatches in the same case may therefore only follow from the parse failure.
Analyzer parsed(std::string_view text) {
  auto a = Analyzer::parse(text);
  EXPECT_TRUE(a.has_value()) << text << ": " << (a ? "" : a.error());
  return a.value_or(Analyzer());
}

std::vector<std::string> terms(const Analyzer& analyzer, std::string_view text,
                               bool fold_final_sigma = false) {
  // The analyzer stays in a named local because a token stream can write into a token that its
  // tokenizer owns, so it must outlive the stream. For the same reason each term is stored before
  // the next advance().
  TextAnalyzer built = analyzer.build(fold_final_sigma);
  std::vector<std::string> out;
  auto stream = built.token_stream(text);
  while (stream.advance()) out.push_back(stream.token().text);
  return out;
}

TEST(Analyzer, ParsesToCanonicalDisplayAndRegisteredName) {
  struct Case {
    std::string text;
    std::string display;
    std::string registered;
  };
  // Beyond letter case and spacing, the table fixes some less obvious rules: a leading plus sign
  // is accepted in numbers, folding inside a pipeline prints as ascii_folding, and empty stop
  // words are dropped while the others keep their case. A lone unicode or regex(...) is a pipeline
  // without filters, so its registered name has no ".u1".
  const std::vector<Case> cases = {
      {"Standard", "standard", "kvoril.standard.u1"},
      {" English ", "english", "kvoril.english.u1"},
      {"Danish", "danish", "kvoril.danish.u1"},
      {"FOLDING", "folding", "kvoril.folding.u1"},
      {"whitespace", "whitespace", "kvoril.whitespace"},
      {"keyword", "keyword", "kvoril.keyword"},
      {"NGram( 2 , 3 )", "ngram(2,3)", "kvoril.ngram(2,3)"},
      {"ngram(1,32)", "ngram(1,32)", "kvoril.ngram(1,32)"},
      {"edge_ngram(+1, 4)", "edge_ngram(1,4)", "kvoril.edge_ngram(1,4)"},
      {"unicode", "unicode", "kvoril.unicode"},
      {"unicode | lowercase", "unicode | lowercase", "kvoril.unicode | lowercase"},
      {"unicode | folding | stopwords( a , B ,, c )", "unicode | ascii_folding | stopwords(a,B,c)",
       "kvoril.unicode | ascii_folding | stopwords(a,B,c)"},
      {"regex(a|b) | lowercase", "regex(a|b) | lowercase", "kvoril.regex(a|b) | lowercase"},
      {"Regex(A+)", "regex(A+)", "kvoril.regex(A+)"},
      {"WhiteSpace|Stem( ENGLISH )|Stop(greek)|remove_long(+5)|ALPHANUM_ONLY",
       "whitespace | stem(english) | stop(greek) | remove_long(5) | alphanum_only",
       "kvoril.whitespace | stem(english) | stop(greek) | remove_long(5) | alphanum_only"},
      {"keyword | lowercase", "keyword | lowercase", "kvoril.keyword | lowercase"},
      {"Edge_NGram(1,2) | ascii_folding", "edge_ngram(1,2) | ascii_folding",
       "kvoril.edge_ngram(1,2) | ascii_folding"},
  };
  for (const auto& c : cases) {
    const Analyzer a = parsed(c.text);
    EXPECT_EQ(a.to_string(), c.display) << c.text;
    EXPECT_EQ(a.registered_name(), c.registered) << c.text;
  }
  // Comparing values shows which alternative of the variant was chosen, which the printed text
  // alone does not.
  EXPECT_EQ(parsed("Standard"), Analyzer(Analyzer::Standard{}));
  EXPECT_EQ(parsed(" English "), Analyzer(Analyzer::Language{Language::kEnglish}));
  EXPECT_EQ(parsed("NGram( 2 , 3 )"), Analyzer(Analyzer::Ngram{2, 3}));
  EXPECT_EQ(parsed("whitespace"), Analyzer(Analyzer::Whitespace{}));  // named, not a pipeline
  // The bar inside the parentheses belongs to the pattern; only the outer one separates stages.
  EXPECT_EQ(parsed("regex(a|b) | lowercase"),
            Analyzer(Analyzer::Pipeline{PipeTokenizer{PipeTokenizer::Regex{"a|b"}},
                                        {PipeFilter{PipeFilter::Lowercase{}}}}));
  EXPECT_EQ(language_names(), kLanguages);
}

TEST(Analyzer, RefusesWithExactMessages) {
  // Starts with the closing quote, so a case supplies only the opening words and the name as the
  // parser echoes it, trimmed and in small letters.
  const std::string unknown_tail =
      "' (expected standard, folding, whitespace, keyword, ngram(min,max), edge_ngram(min,max), "
      "a language (" +
      kLanguages +
      "), or a custom pipeline '<tokenizer> | <filter> | \xE2\x80\xA6' \xE2\x80\x94 see "
      "docs/SEARCH.md)";
  struct Case {
    std::string text;
    std::string message;
  };
  // One filter more than MAX_PIPELINE_FILTERS allows; the matching text with exactly 16 is
  // accepted at the end of this test.
  std::string seventeen = "unicode";
  for (int i = 0; i < 17; ++i) seventeen += " | lowercase";
  // The same slip can be reported differently by context: a missing parenthesis makes a lone
  // ngram(2,3 an unknown analyzer, but inside a pipeline it is reported as unbalanced.
  // 18446744073709551616 is 2^64, one more than a 64-bit size can hold, so it fails as a malformed
  // number and not as a size out of range.
  const std::vector<Case> cases = {
      {"x", "unknown analyzer 'x" + unknown_tail},
      {"", "unknown analyzer '" + unknown_tail},
      {"LowerCase", "unknown analyzer 'lowercase" + unknown_tail},
      {"ngram(2,3", "unknown analyzer 'ngram(2,3" + unknown_tail},
      {"ngram(0,2)", "ngram sizes must satisfy 1 <= min <= max <= 32, got (0,2)"},
      {"ngram(3,2)", "ngram sizes must satisfy 1 <= min <= max <= 32, got (3,2)"},
      {"edge_ngram(1,33)", "ngram sizes must satisfy 1 <= min <= max <= 32, got (1,33)"},
      {"NGram(1)", "'ngram(1)' must be of the form ngram(min,max) / edge_ngram(min,max)"},
      {"ngram(a,b)", "'ngram(a,b)' must be of the form ngram(min,max) / edge_ngram(min,max)"},
      {"ngram(1,2,3)", "'ngram(1,2,3)' must be of the form ngram(min,max) / edge_ngram(min,max)"},
      {"ngram(1,18446744073709551616)",
       "'ngram(1,18446744073709551616)' must be of the form ngram(min,max) / "
       "edge_ngram(min,max)"},
      {"unicode |", "empty stage in analyzer pipeline"},
      {"unicode | | lowercase", "empty stage in analyzer pipeline"},
      {"| lowercase", "empty analyzer pipeline"},
      {seventeen, "analyzer pipeline has 17 filters (max 16)"},
      {"unicode(x) | lowercase", "'unicode' takes no arguments"},
      {"unicode | lowercase()", "'lowercase' takes no arguments"},
      {"keyword | Folding(x)", "'folding' takes no arguments"},
      {"unicode | stem", "'stem(<language>)' needs a language"},
      {"unicode | stop", "'stop(<language>)' needs a language"},
      {"unicode | stem(Klingon)",
       "unknown language 'klingon' for 'stem' (expected one of: " + kLanguages + ")"},
      {"unicode | remove_long(0)", "remove_long(<max chars>) needs a length >= 1"},
      {"unicode | remove_long", "remove_long(<max chars>) needs a length >= 1"},
      {"unicode | remove_long(-1)", "remove_long(<max chars>) needs a length >= 1"},
      {"unicode | stopwords( , )", "stopwords(w1, w2, \xE2\x80\xA6) needs at least one word"},
      {"unicode | stopwords", "stopwords(w1, w2, \xE2\x80\xA6) needs at least one word"},
      {"unicode | stem(english", "unbalanced parens in 'stem(english'"},
      {"unicode | stem(", "unbalanced parens in 'stem('"},
      {"ngram | lowercase", "'ngram' must be of the form ngram(min,max)"},
      {"edge_ngram(2) | lowercase", "'edge_ngram' must be of the form edge_ngram(min,max)"},
      {"edge_ngram(0,1) | lowercase", "ngram sizes must satisfy 1 <= min <= max <= 32, got (0,1)"},
      {"regex | lowercase", "regex(<pattern>) needs a pattern"},
      {"simple | lowercase",
       "unknown pipeline tokenizer 'simple' (expected unicode, whitespace, keyword, "
       "ngram(min,max), edge_ngram(min,max), or regex(pattern))"},
      {"unicode | upper",
       "unknown pipeline filter 'upper' (expected lowercase, ascii_folding, alphanum_only, "
       "remove_long(n), stop(<language>), stopwords(w1, w2, \xE2\x80\xA6), or "
       "stem(<language>))"},
      // The first failing stage decides, left to right.
      {"unicode | upper | stem",
       "unknown pipeline filter 'upper' (expected lowercase, "
       "ascii_folding, alphanum_only, remove_long(n), stop(<language>), "
       "stopwords(w1, w2, \xE2\x80\xA6), or stem(<language>))"},
  };
  for (const auto& c : cases) {
    auto a = Analyzer::parse(c.text);
    // Must be an ASSERT, because error() may only be read when the result holds no value.
    ASSERT_FALSE(a.has_value()) << c.text << " parsed as " << a->to_string();
    EXPECT_EQ(a.error(), c.message) << c.text;
  }
  std::string sixteen = "unicode";
  for (int i = 0; i < 16; ++i) sixteen += " | lowercase";
  EXPECT_TRUE(Analyzer::parse(sixteen).has_value());
}

TEST(Analyzer, RefusesABadRegexWithRe2sReason) {
  auto a = Analyzer::parse("regex(()");
  ASSERT_FALSE(a.has_value());
  // The arguments run from the first parenthesis to the last one, so regex(() yields the pattern
  // "(".
  const std::string prefix = "bad regex tokenizer pattern '(': ";
  ASSERT_TRUE(a.error().starts_with(prefix)) << a.error();
  // Requires some reason after the prefix without fixing RE2's own wording.
  EXPECT_GT(a.error().size(), prefix.size());
  EXPECT_FALSE(Analyzer::parse("regex([a-z]+").has_value());
  // RE2 runs in bounded time and memory: a pattern too large to compile is refused, not run.
  EXPECT_FALSE(Analyzer::parse("regex(((a{100}){100}){100})").has_value());
}

TEST(Analyzer, BuildsTheChainOfEachVariant) {
  struct Case {
    std::string analyzer;
    std::string text;
    std::vector<std::string> terms;
  };
  // Exactly at kNamedTokenLengthLimit. The standard and whitespace analyzers drop it, and standard
  // keeps the 254-byte word made by substr(1), while the plain unicode pipeline has no limit and
  // keeps all 255 bytes.
  const std::string long_word(255, 'x');
  // Filters run in the written order: stopwords(The) before lowercase removes "The" from "The
  // the", but after lowercase it matches neither word. remove_long(3) already drops "abc", as the
  // limit itself is excluded. Gram sizes count characters, not bytes: in the last case the
  // two-character gram is three bytes long before folding and comes out as "et".
  const std::vector<Case> cases = {
      {"standard",
       "Hello, WORLD " + long_word + " " + long_word.substr(1),
       {"hello", "world", long_word.substr(1)}},
      {"folding",
       "Caf\xC3\xA9 \xC3\x9C"
       "ber",
       {"cafe", "uber"}},
      {"english", "The Running dogs", {"run", "dog"}},
      {"whitespace", "Foo-Bar, baz " + long_word, {"Foo-Bar,", "baz"}},
      {"keyword", "Whole Value, kept", {"Whole Value, kept"}},
      {"ngram(2,3)", "AbC", {"ab", "abc", "bc"}},
      {"edge_ngram(1,2)", "AbC", {"a", "ab"}},
      {"unicode", "Hello " + long_word, {"Hello", long_word}},
      {"regex([a-z]+) | lowercase", "ab12CD ef", {"ab", "ef"}},
      {"unicode | stopwords(The) | lowercase", "The the", {"the"}},
      {"unicode | lowercase | stopwords(The)", "The the", {"the", "the"}},
      {"unicode | lowercase | stop(english) | stem(english)", "The Running", {"run"}},
      {"unicode | stop(greek)", "a b", {"a", "b"}},
      {"unicode | remove_long(3)", "ab abc abcd", {"ab"}},
      {"whitespace | alphanum_only", "ab a-b C3", {"ab", "C3"}},
      {"whitespace | ascii_folding", "\xC3\xA9t\xC3\xA9", {"ete"}},
      {"edge_ngram(2,3) | ascii_folding", "\xC3\xA9t\xC3\xA9", {"et", "ete"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terms(parsed(c.analyzer), c.text), c.terms) << c.analyzer;
  }
}

// Every stage that lowers folds the final sigma when asked, and only then; stages that keep the
// letter case keep it too.
TEST(Analyzer, FoldsTheFinalSigmaInEveryLoweringStage) {
  struct Case {
    std::string analyzer;
    std::string text;
    std::vector<std::string> kept;
    std::vector<std::string> folded;
  };
  // A capital sigma lowers to the ordinary small one even at the end of a word, so without folding
  // the capital and small spellings of one word give different terms. With folding both give the
  // same term.
  const std::vector<Case> cases = {
      {"standard", "ΟΔΟΣ οδος", {"οδοσ", "οδος"}, {"οδοσ", "οδοσ"}},
      {"folding", "ΣΟΦΟΣ σοφος", {"σοφοσ", "σοφος"}, {"σοφοσ", "σοφοσ"}},
      {"unicode | lowercase", "οδος ΟΔΟΣ", {"οδος", "οδοσ"}, {"οδοσ", "οδοσ"}},
      {"ngram(2,2)", "ος", {"ος"}, {"οσ"}},
      {"edge_ngram(1,2)", "ςΣ", {"ς", "ςσ"}, {"σ", "σσ"}},
      {"unicode", "οδος", {"οδος"}, {"οδος"}},
      {"whitespace", "οδος", {"οδος"}, {"οδος"}},
      {"keyword", "Οδος", {"Οδος"}, {"Οδος"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terms(parsed(c.analyzer), c.text), c.kept) << c.analyzer;
    EXPECT_EQ(terms(parsed(c.analyzer), c.text, true), c.folded) << c.analyzer;
  }
  // The Greek stemmer sees the same word whichever way it was written.
  EXPECT_EQ(terms(parsed("greek"), "ΟΔΟΣ", true), terms(parsed("greek"), "οδος", true));
  // The suffix follows the flag, not its effect: keyword gets ".sigma" too, although its terms
  // stay the same.
  EXPECT_EQ(parsed("standard").registered_name(true), "kvoril.standard.u1.sigma");
  EXPECT_EQ(parsed("keyword").registered_name(true), "kvoril.keyword.sigma");
}

TEST(Analyzer, LanguageAnalyzersDropTheLibrarysStopWords) {
  // Greek has no list: its analyzer is the stemming chain alone.
  const std::string greek =
      "\xCE\xBA\xCE\xB1\xCE\xB9 \xCE\xA4\xCE\xBF \xCF\x83\xCF\x80\xCE\xAF\xCF\x84\xCE\xB9";
  EXPECT_EQ(terms(parsed("greek"), greek),
            terms(parsed("unicode | remove_long(255) | lowercase | stem(greek)"), greek));
  // Rules out the comparison above passing on two empty lists, and shows that no word was dropped.
  EXPECT_EQ(terms(parsed("greek"), greek).size(), 3u);
  // The stop word comes from the library's own list, so the test does not depend on which words
  // that list holds.
  const auto words = wendrix::tokenizer::stop_word_list(Language::kEnglish);
  // Stops here if the list is empty, since front() would then be undefined.
  ASSERT_FALSE(words.empty());
  const std::string stop(words.front());
  EXPECT_EQ(terms(parsed("english"), stop + " zebra"), std::vector<std::string>{"zebra"});
  EXPECT_EQ(terms(parsed("unicode | stop(english)"), stop + " zebra"),
            std::vector<std::string>{"zebra"});
  // The standard analyzer removes no stop words, so the same word survives.
  EXPECT_EQ(terms(parsed("standard"), stop + " zebra"), (std::vector<std::string>{stop, "zebra"}));
}

// Random analyzer values of every shape that parse can produce; parsing the display form of
// each gives the value back.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  Analyzer analyzer() {
    // Draws 7 and 8 both fall to the default, which gives pipelines two chances in nine.
    switch (below(9)) {
      case 0:
        return Analyzer::Standard{};
      case 1:
        return Analyzer::Folding{};
      case 2:
        return Analyzer::Language{language()};
      case 3:
        return Analyzer::Whitespace{};
      case 4:
        return Analyzer::Keyword{};
      case 5: {
        const auto [min, max] = sizes();
        return Analyzer::Ngram{min, max};
      }
      case 6: {
        const auto [min, max] = sizes();
        return Analyzer::EdgeNgram{min, max};
      }
      default:
        return pipeline();
    }
  }

 private:
  // A uniform draw from 0 to n - 1. n must be at least 1, because 0 - 1 would wrap to the largest
  // size_t.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // The count must match the enumeration, whose values have to run from 0 without gaps; a language
  // beyond the eighteenth would not be drawn.
  Language language() { return static_cast<Language>(below(18)); }
  std::pair<std::uint64_t, std::uint64_t> sizes() {
    // Keeps 1 <= min <= max <= MAX_NGRAM, as parse() demands. With min = 32 the second draw is
    // below(1), which is 0, so max is 32 as well.
    const std::uint64_t min = 1 + below(MAX_NGRAM);
    return {min, min + below(MAX_NGRAM - min + 1)};
  }
  std::string word() {
    // Holds neither a comma nor a space: a comma would split the word in two and outer spaces
    // would be trimmed, so the value would not come back.
    static const std::string chars = "aBz09_-|()'.é";
    std::string w;
    for (std::size_t n = 1 + below(5); n > 0; --n) {
      // The last character takes two bytes. Leaving out the final index means a draw can hit its
      // first byte, which the next line expands to the whole character, but not its second byte
      // alone.
      const std::size_t i = below(chars.size() - 1);
      w += chars[i] == '\xC3' ? std::string("\xC3\xA9") : std::string(1, chars[i]);
    }
    // Keep the parentheses of a word balanced, as the stage splitter needs.
    int depth = 0;
    std::string balanced;
    // Drops a closing parenthesis that has no partner, so depth never goes negative; those still
    // open are closed after the loop. For example ")a(|" becomes "a(|)".
    for (const char c : w) {
      if (c == ')' && depth == 0) continue;
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
      balanced += c;
    }
    balanced.append(static_cast<std::size_t>(depth), ')');
    // A word of closing parentheses alone ends up empty, and the parser would drop an empty stop
    // word.
    return balanced.empty() ? "w" : balanced;
  }
  PipeTokenizer tokenizer(bool has_filters) {
    static const std::vector<std::string> patterns = {"a|b", "[a-z]+", "\\pL+", "(x|y)z", "A+"};
    // Without filters only unicode (0) and regex (4) are drawn. A lone whitespace, keyword or
    // ngram text parses as the named analyzer, so a pipeline holding just that tokenizer would not
    // compare equal after the round trip.
    const std::size_t kind = has_filters ? below(5) : (below(2) == 0 ? 0 : 4);
    switch (kind) {
      case 0:
        return {PipeTokenizer::Unicode{}};
      case 1:
        return {PipeTokenizer::Whitespace{}};
      case 2:
        return {PipeTokenizer::Keyword{}};
      case 3: {
        const auto [min, max] = sizes();
        return {PipeTokenizer::Ngram{below(2) == 0, min, max}};
      }
      default:
        return {PipeTokenizer::Regex{patterns[below(patterns.size())]}};
    }
  }
  PipeFilter filter() {
    switch (below(7)) {
      case 0:
        return {PipeFilter::Lowercase{}};
      case 1:
        return {PipeFilter::AsciiFolding{}};
      case 2:
        return {PipeFilter::AlphaNumOnly{}};
      case 3:
        // Starts at 1 because a length of 0 is refused.
        return {PipeFilter::RemoveLong{1 + below(1000)}};
      case 4:
        return {PipeFilter::Stop{language()}};
      case 5:
        return {PipeFilter::Stem{language()}};
      default: {
        std::vector<std::string> words;
        // At least one word, since an empty stopwords list is refused.
        for (std::size_t n = 1 + below(4); n > 0; --n) words.push_back(word());
        return {PipeFilter::Stopwords{std::move(words)}};
      }
    }
  }
  Analyzer pipeline() {
    // From 0 to 16 filters, both ends included.
    const std::size_t count = below(MAX_PIPELINE_FILTERS + 1);
    Analyzer::Pipeline p{tokenizer(count > 0), {}};
    for (std::size_t i = 0; i < count; ++i) p.filters.push_back(filter());
    return p;
  }

  // Every draw advances this one state, so adding or reordering draws changes all values generated
  // after it.
  std::mt19937 rng_;
};

TEST(Analyzer, ParsingTheDisplayFormGivesTheValueBack) {
  // The fixed seed repeats the same sequence on each run with the same standard library, so a
  // failing value can be reproduced.
  Generator gen(7);
  for (int i = 0; i < 3000; ++i) {
    const Analyzer a = gen.analyzer();
    const std::string display = a.to_string();
    auto back = Analyzer::parse(display);
    // Ends the test at the first refusal, as the lines below read the parsed value.
    ASSERT_TRUE(back.has_value()) << display << ": " << back.error();
    ASSERT_EQ(*back, a) << display;
    ASSERT_EQ(back->to_string(), display);
    (void)a.build();  // every parsed value builds
  }
}

}  // namespace
}  // namespace kvoril_fts::analyzer
