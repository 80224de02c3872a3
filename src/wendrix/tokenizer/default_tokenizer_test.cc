/*
 * Checks the one-pass DefaultTokenizer against the chain of simple tokenizer, length filter and
 * lower-caser, which serves as the reference. expect_same_tokens runs both on one text and
 * compares whole tokens: text, offsets and positions. Hand-picked and seeded random texts go
 * through it at several length limits, and the last test ties the analyzer registered as "default"
 * to the chain with limit 40.
 */
#include "wendrix/tokenizer/default_tokenizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/simple_tokenizer.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix/tokenizer/token_test_util.h"
#include "wendrix/tokenizer/tokenizer_manager.h"

namespace wendrix::tokenizer {
namespace {

using testing::collect;
using testing::tok;

// The length filter stands before the lower-caser, so the limit counts source bytes: "İ" is
// measured as 2 bytes, not as the 3 of its lower-case form.
TextAnalyzer chain(std::uint64_t limit) {
  return TextAnalyzer::builder(SimpleTokenizer())
      .filter(RemoveLongFilter::limit(limit))
      .filter(LowerCaser())
      .build();
}

std::vector<Token> processed(TextAnalyzer& analyzer, std::string_view text) {
  std::vector<Token> out;
  // The sink is handed the stream's one reused token, so each is copied out before the next
  // overwrites it.
  analyzer.token_stream(text).process([&](const Token& t) { out.push_back(t); });
  return out;
}

// Both ways of reading a stream, so the one-pass loop behind a box is covered too.
void expect_same_tokens(std::uint64_t limit, std::string_view text) {
  TextAnalyzer reference = chain(limit);
  TextAnalyzer fused(DefaultTokenizer{limit});
  const std::vector<Token> expected = collect(reference.token_stream(text));
  EXPECT_EQ(collect(fused.token_stream(text)), expected) << base::debug_quoted(text);
  EXPECT_EQ(processed(fused, text), expected) << base::debug_quoted(text);
}

// Dropped words still count in the positions: "the" is 0, the two long words take 1 and 2, "İ" is
// 3, "wxyz" takes 4 and "ab" is 5. The underscore splits "ab_CD" in two.
TEST(DefaultTokenizer, DropsLongTokensByBytesAndLowersTheRest) {
  TextAnalyzer fused(DefaultTokenizer{4});
  // "Straße" is 7 bytes, "ÉTÉ" 5 and "wxyz" 4: all dropped. "İ" lowers to two characters.
  EXPECT_EQ(collect(fused.token_stream("The Straße, ÉTÉ: İ wxyz ab_CD")),
            (std::vector<Token>{tok("the", 0, 3, 0), tok("i\u0307", 20, 22, 3),
                                tok("ab", 28, 30, 5), tok("cd", 31, 33, 6)}));
}

TEST(DefaultTokenizer, GivesTheTokensOfTheChainItReplaces) {
  // A token must be shorter than the limit, so at 40 the 39 bytes stay and the 40 go. The mixed
  // words below also reach exactly 40 bytes: 20 + 2 + 18 around "Ü", and 13 + 27 with nine 3-byte
  // characters.
  const std::string at_limit(39, 'Q');
  const std::string over_limit(40, 'q');
  const std::vector<std::string> texts = {
      "",
      "   ...!?",
      "Hello, World! HELLO world_42 x1Y2z3",
      "Ünïcode ÀÉÎÕÜ Ωμέγα ΣΊΣΥΦΟΣ 日本語テキスト Ⅻ ² ١٢٣",
      "e\u0301t\u00e9 \u0130stanbul \u1E9E \u212A\u00C5 \uFB01ne",
      "emoji 😀 between 😀words🎉, tabs\tand\nlines\r\n",
      at_limit + " " + over_limit + " " + at_limit + "x " + std::string(20, 'a') + "Ü" +
          std::string(18, 'b') + " " + std::string(13, 'a') + "日本語日本語日本語",
      std::string("bad \xff\xfe utf8 \xc3 tail\xe2\x82"),
      std::string("nul\0byte", 8),
      "trailing-word",
      "MiXeD123cAsE_under_score-dash.dot,comma;semi:colon(paren)[bracket]{brace}",
  };
  for (const std::string& text : texts) {
    expect_same_tokens(40, text);
    // Limits 0 and 1 both drop every token, as a token has at least one byte; limit 5 keeps those
    // of up to four bytes.
    expect_same_tokens(0, text);
    expect_same_tokens(1, text);
    expect_same_tokens(5, text);
  }
}

TEST(DefaultTokenizer, MatchesTheChainOnRandomText) {
  // Pieces that cross every branch: ASCII of both cases, separators, several UTF-8 lengths,
  // characters whose lower case changes length, marks that split words, broken sequences.
  const std::vector<std::string> pieces = {
      "a", "Z", "7", " ", "_", "-", ".", "\n", "é", "É", "ß", "Σ", "İ", "\u0301", "日",
      "😀", "Ⅻ", "\u212A", "\xff", "\xc3", "\xe2\x82", "\u00A0", "ǅ", "\u0345",
  };
  // The fixed seed makes a failing text come up again on the next run with the same library.
  std::mt19937 rng(41);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 120);
  std::uniform_int_distribution<int> run(1, 30);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) {
      const std::string& piece = pieces[pick(rng)];
      // Long runs of one piece reach past the length limits.
      const int repeat = round % 4 == 0 ? run(rng) : 1;
      for (int r = 0; r < repeat; ++r) text += piece;
    }
    expect_same_tokens(40, text);
    expect_same_tokens(3, text);
  }
}

TEST(DefaultTokenizer, IsTheRegisteredDefaultAnalyzer) {
  // The 45 X's are over the limit and the 20-byte "Straßenbahnfahrplan" is under it, so a
  // registered limit above 45 or of 20 and less would fail here.
  const std::string text = "Der GROSSE Straßenbahnfahrplan, \u0130 und ÄÖÜ " + std::string(45, 'X');
  auto registered = TokenizerManager::default_().get("default");
  ASSERT_TRUE(registered.has_value());
  TextAnalyzer reference = chain(40);
  EXPECT_EQ(collect(registered->token_stream(text)), collect(reference.token_stream(text)));
}

}  // namespace
}  // namespace wendrix::tokenizer
