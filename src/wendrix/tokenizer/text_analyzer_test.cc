/*
 * Runs whole analyzer chains over short texts and compares the resulting tokens or just their
 * texts. The cases cover static against boxed building, the effect of filter order, analyzers
 * nested in analyzers, and chains that drop everything. Others check that a new stream or a copy
 * carries no state over from earlier use, and that copies can work on separate threads.
 */
#include "wendrix/tokenizer/text_analyzer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/tokenizer/ascii_folding_filter.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/ngram_tokenizer.h"
#include "wendrix/tokenizer/remove_long.h"
#include "wendrix/tokenizer/simple_tokenizer.h"
#include "wendrix/tokenizer/stemmer.h"
#include "wendrix/tokenizer/stop_word_filter.h"
#include "wendrix/tokenizer/token_test_util.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::tokenizer {
namespace {

using testing::texts_of;
using testing::tok;
using testing::tokens_of;

TEST(TextAnalyzer, StaticAndBoxedChainsGiveTheSameTokensInFilterOrder) {
  // One filter object serves three chains, since transform is const and shares the word set.
  auto words = StopWordFilter::from_words({"the"});
  TextAnalyzer statically = TextAnalyzer::builder(WhitespaceTokenizer())
                                .filter(AsciiFoldingFilter())
                                .filter(LowerCaser())
                                .filter(words)
                                .build();
  TextAnalyzer boxed = TextAnalyzer::builder(WhitespaceTokenizer())
                           .filter_boxed(AsciiFoldingFilter())
                           .filter_boxed(LowerCaser())
                           .filter_boxed(words)
                           .build();
  const std::string text = "THE Ærø Straße the";
  // Offsets are bytes of the original text, not of the folded one: "Ærø" takes five bytes, 4..9,
  // though "aero" has four. Positions start at 1 because the dropped "THE" used 0.
  const std::vector<Token> expected = {tok("aero", 4, 9, 1), tok("strasse", 10, 17, 2)};
  EXPECT_EQ(tokens_of(statically, text), expected);
  EXPECT_EQ(tokens_of(boxed, text), expected);
  // The stop-word filter sees lower-cased text only because it comes after the lower-caser.
  TextAnalyzer stop_first = TextAnalyzer::builder(WhitespaceTokenizer())
                                .filter_boxed(words)
                                .filter_boxed(LowerCaser())
                                .build();
  // The surviving word is "THE", lower-cased after the stop-word check; the second word matched
  // the set and was dropped.
  EXPECT_EQ(texts_of(stop_first, "THE the"), std::vector<std::string>{"the"});
}

TEST(TextAnalyzer, AnAnalyzerIsATokenizerThatCanBeFilteredAgain) {
  TextAnalyzer inner = TextAnalyzer::builder(SimpleTokenizer()).filter(LowerCaser()).build();
  // The builder takes its tokenizer by value, so inner is copied and remains usable.
  TextAnalyzer outer =
      TextAnalyzer::builder(inner).filter(Stemmer{TokenizerLanguage::kEnglish}).build();
  EXPECT_EQ(texts_of(outer, "Running CATS"), (std::vector<std::string>{"run", "cat"}));
  // The tokenizer constructor excludes TextAnalyzer itself, so this is a plain copy and adds no
  // further box.
  TextAnalyzer boxed_again(outer);
  EXPECT_EQ(texts_of(boxed_again, "Running CATS"), (std::vector<std::string>{"run", "cat"}));
}

TEST(TextAnalyzer, StreamsAndCopiesStartFromScratch) {
  auto ngram = NgramTokenizer::new_(1, 2, false);
  TextAnalyzer analyzer = TextAnalyzer::builder(SimpleTokenizer())
                              .filter(RemoveLongFilter::limit(40))
                              .filter(LowerCaser())
                              .build();
  // Exactly as long as the limit, which is already too long.
  const std::string long_word(40, 'w');
  // The long word covers bytes 3..43 and position 1, so "Cd" starts at 44 with position 2.
  EXPECT_EQ(tokens_of(analyzer, "Ab " + long_word + " Cd"),
            (std::vector<Token>{tok("ab", 0, 2, 0), tok("cd", 44, 46, 2)}));
  // Offsets and position begin at 0 again although the analyzer reuses the same token buffer.
  EXPECT_EQ(tokens_of(analyzer, "Again"), std::vector<Token>{tok("again", 0, 5, 0)});
  // Copied after use, so leftovers from earlier streams would show up in the comparison below.
  TextAnalyzer copy = analyzer;
  EXPECT_EQ(tokens_of(copy, "X Y"), tokens_of(analyzer, "X Y"));
  TextAnalyzer ngrams(*ngram);
  TextAnalyzer ngrams_copy = ngrams;
  EXPECT_EQ(texts_of(ngrams_copy, "ab"), (std::vector<std::string>{"a", "ab", "b"}));
}

TEST(TextAnalyzer, AChainThatDropsEverythingEndsAtOnce) {
  TextAnalyzer analyzer =
      TextAnalyzer::builder(SimpleTokenizer()).filter_boxed(RemoveLongFilter::limit(0)).build();
  auto stream = analyzer.token_stream("every word is dropped");
  // No size is below 0, so a single call runs through all four words and reaches the end.
  EXPECT_EQ(stream.next(), nullptr);
}

// Copies own their token buffers and their stemmers, so they can run side by side.
TEST(TextAnalyzer, CopiesTokenizeOnTwoThreadsAtOnce) {
  TextAnalyzer analyzer = TextAnalyzer::builder(SimpleTokenizer())
                              .filter(LowerCaser())
                              .filter_boxed(Stemmer{TokenizerLanguage::kEnglish})
                              .build();
  std::string text_a;
  std::string text_b;
  // Two words per round give 4000 tokens per text, enough work for the threads to overlap.
  for (int i = 0; i < 2000; ++i) {
    text_a += "Running jumping ";
    text_b += "Cats dogs ";
  }
  std::vector<std::string> out_a;
  std::vector<std::string> out_b;
  {
    // Both copies are made before any thread starts, so the threads never touch the shared
    // original.
    TextAnalyzer copy_a = analyzer;
    TextAnalyzer copy_b = analyzer;
    base::ScopedThreads threads;
    threads.spawn([&] { out_a = texts_of(copy_a, text_a); });
    threads.spawn([&] { out_b = texts_of(copy_b, text_b); });
    // Joining comes before the results are read; until then each vector belongs to the thread that
    // writes it.
    ASSERT_TRUE(threads.join().has_value());
  }
  ASSERT_EQ(out_a.size(), 4000u);
  // This has to be an ASSERT: the loop below is bounded by out_a but indexes out_b too.
  ASSERT_EQ(out_b.size(), 4000u);
  for (std::size_t i = 0; i < out_a.size(); i += 2) {
    ASSERT_EQ(out_a[i], "run");
    ASSERT_EQ(out_a[i + 1], "jump");
    ASSERT_EQ(out_b[i], "cat");
    ASSERT_EQ(out_b[i + 1], "dog");
  }
}

}  // namespace
}  // namespace wendrix::tokenizer
