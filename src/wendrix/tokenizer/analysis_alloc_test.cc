// Proves that steady-state analysis allocates per text, never per token: the token buffer, the
// scratch buffers and the stop-word lookups reuse what they have.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "base/test_allocations.h"
#include "wendrix/testing/allocation_counter.h"
#include "wendrix/tokenizer/ascii_folding_filter.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/stop_word_filter.h"
#include "wendrix/tokenizer/text_analyzer.h"
#include "wendrix/tokenizer/tokenizer_manager.h"
#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::testing {
thread_local std::size_t allocated_bytes = 0;
thread_local std::size_t largest_allocation = 0;
}  // namespace wendrix::testing

namespace {

void note_bytes(std::size_t size) {
  wendrix::testing::allocated_bytes += size;
  if (size > wendrix::testing::largest_allocation) wendrix::testing::largest_allocation = size;
}

thread_local bool is_counting = false;
thread_local std::size_t allocations = 0;

}  // namespace

void kvoril_test_note_allocation(std::size_t size) {
  note_bytes(size);
  if (is_counting) ++allocations;
}

namespace wendrix::tokenizer {
namespace {

// Allocations made while tokenizing the text to its end, and the tokens it gave.
std::pair<std::size_t, std::size_t> count_allocations(TextAnalyzer& analyzer,
                                                      const std::string& text) {
  allocations = 0;
  is_counting = true;
  std::size_t tokens = 0;
  {
    auto stream = analyzer.token_stream(text);
    while (stream.advance()) ++tokens;
  }
  is_counting = false;
  return {allocations, tokens};
}

TEST(AnalysisAllocation, SteadyStateAnalysisAllocatesOnlyTheBoxedStream) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "The QUICK Brown fox İSTANBUL Ærøskøbing über the ";
  const TokenizerManager manager = TokenizerManager::default_();
  auto default_analyzer = *manager.get("default");
  auto en_stem = *manager.get("en_stem");
  auto folding = TextAnalyzer::builder(WhitespaceTokenizer())
                     .filter_boxed(AsciiFoldingFilter())
                     .filter_boxed(LowerCaser())
                     .filter_boxed(*StopWordFilter::new_(TokenizerLanguage::kEnglish))
                     .build();
  // One heap stream per boxed level, plus the stemming stream's own buffer, which starts empty
  // with every stream.
  const std::pair<TextAnalyzer*, std::size_t> cases[] = {
      {&default_analyzer, 1}, {&en_stem, 2}, {&folding, 4}};
  for (const auto& [analyzer, expected] : cases) {
    // The first text grows the buffers; the ones after it find them large enough.
    count_allocations(*analyzer, text);
    const auto [counted, tokens] = count_allocations(*analyzer, text);
    EXPECT_GE(tokens, 3000u);
    EXPECT_EQ(counted, expected) << "tokens " << tokens;
  }
}

}  // namespace
}  // namespace wendrix::tokenizer
