#pragma once
// The analysis languages; the order also indexes the stemming algorithms.

#include <cstdint>

namespace wendrix::tokenizer {

enum class TokenizerLanguage : std::uint8_t {
  kArabic,
  kDanish,
  kDutch,
  kEnglish,
  kFinnish,
  kFrench,
  kGerman,
  kGreek,
  kHungarian,
  kItalian,
  kNorwegian,
  kPortuguese,
  kRomanian,
  kRussian,
  kSpanish,
  kSwedish,
  kTamil,
  kTurkish,
};

inline constexpr int kTokenizerLanguageCount = 18;

}  // namespace wendrix::tokenizer
