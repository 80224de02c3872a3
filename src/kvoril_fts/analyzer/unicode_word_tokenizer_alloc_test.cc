// Tokenizing reuses the tokenizer's token (words here are longer than a short string holds): once
// its text buffer has grown to the longest word, tokenizing more text, ASCII or not, allocates
// nothing; nor does lower-casing in the fused stream.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "base/test_allocations.h"
#include "kvoril_fts/analyzer/unicode_word_tokenizer.h"

namespace {
thread_local bool is_counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void kvoril_test_note_allocation(std::size_t) {
  if (is_counting) ++allocations;
}

namespace kvoril_fts::analyzer {
namespace {

template <class T>
std::size_t allocations_while_tokenizing(T& tokenizer, const std::string& text) {
  allocations = 0;
  is_counting = true;
  std::size_t tokens = 0;
  {
    auto stream = tokenizer.token_stream(text);
    while (stream.advance()) ++tokens;
  }
  is_counting = false;
  EXPECT_GT(tokens, 0u);
  return allocations;
}

template <class T>
void expect_no_allocation_once_grown(T tokenizer) {
  const std::string ascii =
      "Hello, World! can't stop 3.14 U.S.A snake_case 1,000 internationalization ";
  const std::string mixed =
      "na\xC3\xAFve caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xD0\xBC\xD0\xB8\xD1\x80 "
      "\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x87\xD0"
      "\xB0\xD1\x82\xD0\xB5\xD0\xBB\xD1\x8C ";
  std::string longest(64, 'W');
  allocations_while_tokenizing(tokenizer, longest + " " + mixed);  // grows the buffer once
  std::string text;
  for (int i = 0; i < 200; ++i) text += ascii;
  EXPECT_EQ(allocations_while_tokenizing(tokenizer, text), 0u);
  text.clear();
  for (int i = 0; i < 200; ++i) text += mixed + ascii;
  EXPECT_EQ(allocations_while_tokenizing(tokenizer, text), 0u);
}

TEST(UnicodeWordTokenizerAllocation, ReusesTheTokenBufferAcrossTexts) {
  expect_no_allocation_once_grown(UnicodeWordTokenizer());
  expect_no_allocation_once_grown(LowercasedWordTokenizer(255));
}

}  // namespace
}  // namespace kvoril_fts::analyzer
