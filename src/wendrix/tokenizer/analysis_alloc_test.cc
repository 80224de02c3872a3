// Proves that steady-state analysis allocates per text, never per token: the token buffer, the
// scratch buffers and the stop-word lookups reuse what they have. Every form of the global
// allocation functions is replaced, consistently, so sanitizer builds see matching pairs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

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

void* allocate(std::size_t size) {
  note_bytes(size);
  if (is_counting) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  note_bytes(size);
  if (is_counting) ++allocations;
  const std::size_t a = static_cast<std::size_t>(align);
  const std::size_t rounded = (size + a - 1) / a * a;
  return std::aligned_alloc(a, rounded == 0 ? a : rounded);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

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
