/*
 * Checks the analyzers that a TokenizerManager gives out by name. The tests fetch an analyzer with
 * get, which returns an optional, and compare its tokens or token texts with written-out lists.
 * They also pin down that copies of a manager see each other's registrations, and that analyzers
 * from separate lookups can run at the same time.
 */
#include "wendrix/tokenizer/tokenizer_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/raw_tokenizer.h"
#include "wendrix/tokenizer/token_test_util.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::tokenizer {
namespace {

using testing::texts_of;
using testing::tok;
using testing::tokens_of;

TEST(TokenizerManager, BuiltInAnalyzersTokenizeAsNamed) {
  const TokenizerManager manager = TokenizerManager::default_();
  const std::string text = "Hello, WORLD! Ünïcode";
  auto default_analyzer = manager.get("default");
  ASSERT_TRUE(default_analyzer.has_value());
  // Offsets count bytes, not characters: Ü and ï take two bytes each, so the seven letters
  // starting at 14 end at 23.
  EXPECT_EQ(tokens_of(*default_analyzer, text),
            (std::vector<Token>{tok("hello", 0, 5, 0), tok("world", 7, 12, 1),
                                tok("ünïcode", 14, 23, 2)}));
  auto whitespace = manager.get("whitespace");
  ASSERT_TRUE(whitespace.has_value());
  EXPECT_EQ(tokens_of(*whitespace, text),
            (std::vector<Token>{tok("Hello,", 0, 6, 0), tok("WORLD!", 7, 13, 1),
                                tok("Ünïcode", 14, 23, 2)}));
  auto raw = manager.get("raw");
  ASSERT_TRUE(raw.has_value());
  // Raw yields one empty token for empty text, where a splitting tokenizer yields none.
  EXPECT_EQ(tokens_of(*raw, ""), std::vector<Token>{tok("", 0, 0, 0)});
  auto en_stem = manager.get("en_stem");
  ASSERT_TRUE(en_stem.has_value());
  EXPECT_EQ(texts_of(*en_stem, "Running"), std::vector<std::string>{"run"});

  // The length limit applies to the token as cut, before lower-casing.
  const std::string thirty_nine(39, 'A');
  // 39 bytes is the longest length kept here and 40 the first one dropped, so the pair fixes both
  // sides of the limit.
  const std::string forty(40, 'B');
  EXPECT_EQ(texts_of(*default_analyzer, thirty_nine + " " + forty),
            std::vector<std::string>{std::string(39, 'a')});
  EXPECT_EQ(texts_of(*en_stem, forty), std::vector<std::string>{});
}

TEST(TokenizerManager, NamesAreCaseSensitiveAndMissingOnesGiveNone) {
  const TokenizerManager manager = TokenizerManager::default_();
  EXPECT_FALSE(manager.get("Default").has_value());
  EXPECT_FALSE(manager.get("").has_value());
  EXPECT_FALSE(manager.get("defaul").has_value());
  // A plainly constructed manager starts without the built-in names; default_() is what registers
  // them.
  EXPECT_FALSE(TokenizerManager().get("default").has_value());
}

TEST(TokenizerManager, ReRegisteringIsSeenThroughEveryCopy) {
  TokenizerManager manager = TokenizerManager::default_();
  // The copy is made before the new registration, so finding the raw analyzer through it shows
  // shared state and not a snapshot.
  const TokenizerManager copy = manager;
  manager.register_("default", RawTokenizer());
  auto analyzer = copy.get("default");
  ASSERT_TRUE(analyzer.has_value());
  EXPECT_EQ(texts_of(*analyzer, "Two Words"), std::vector<std::string>{"Two Words"});
  // A builder is taken over whole.
  TokenizerManager other = copy;
  other.register_("lower_ws", TextAnalyzer::builder(WhitespaceTokenizer()).filter(LowerCaser()));
  auto lower_ws = manager.get("lower_ws");
  ASSERT_TRUE(lower_ws.has_value());
  EXPECT_EQ(texts_of(*lower_ws, "A B"), (std::vector<std::string>{"a", "b"}));
}

TEST(TokenizerManager, AnalyzersFromTwoLookupsRunOnTwoThreads) {
  const TokenizerManager manager = TokenizerManager::default_();
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "Jumping FOXES ";
  std::vector<std::string> results[2];
  {
    // Each thread gets an analyzer from its own lookup. Both are declared before the threads
    // object, so they are destroyed after it.
    std::optional<TextAnalyzer> analyzers[2] = {manager.get("en_stem"), manager.get("en_stem")};
    base::ScopedThreads threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the threads run; each thread
      // writes only its own results slot.
      threads.spawn([&, t] { results[t] = texts_of(*analyzers[t], text); });
    }
    ASSERT_TRUE(threads.join().has_value());
  }
  // 3000 repeats of two words give 6000 tokens.
  ASSERT_EQ(results[0].size(), 6000u);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0][0], "jump");
  EXPECT_EQ(results[0][1], "fox");
}

}  // namespace
}  // namespace wendrix::tokenizer
