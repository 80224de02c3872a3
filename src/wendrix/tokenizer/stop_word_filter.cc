/*
 * Supplies the word sets behind the stop-word filter, either from a built-in list or from the
 * caller's words. stop_word_list maps a language to a constant table, and new_ copies that table
 * into a hash set. Both factories end in a shared pointer to a const set, so copies of a filter
 * share the words without locking.
 */
#include "wendrix/tokenizer/stop_word_filter.h"

namespace wendrix::tokenizer {

namespace {

// Entries are lower-case and compared exactly, so this list catches "The" only after a
// lower-casing filter.
constexpr std::string_view kEnglishWords[] = {
    "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
    "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
    "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with",
};

#include "wendrix/tokenizer/stop_word_lists.inc"

}  // namespace

// The span refers to a constant table, so nothing is copied and the result stays valid after the
// call.
std::span<const std::string_view> stop_word_list(TokenizerLanguage language) {
  switch (language) {
    case TokenizerLanguage::kDanish:
      return kDanishWords;
    case TokenizerLanguage::kDutch:
      return kDutchWords;
    case TokenizerLanguage::kEnglish:
      return kEnglishWords;
    case TokenizerLanguage::kFinnish:
      return kFinnishWords;
    case TokenizerLanguage::kFrench:
      return kFrenchWords;
    case TokenizerLanguage::kGerman:
      return kGermanWords;
    case TokenizerLanguage::kHungarian:
      return kHungarianWords;
    case TokenizerLanguage::kItalian:
      return kItalianWords;
    case TokenizerLanguage::kNorwegian:
      return kNorwegianWords;
    case TokenizerLanguage::kPortuguese:
      return kPortugueseWords;
    case TokenizerLanguage::kRussian:
      return kRussianWords;
    case TokenizerLanguage::kSpanish:
      return kSpanishWords;
    case TokenizerLanguage::kSwedish:
      return kSwedishWords;
    // Languages without a list are spelled out rather than left to a default label, so that a
    // compiler can warn when a new enumerator is not handled.
    case TokenizerLanguage::kArabic:
    case TokenizerLanguage::kGreek:
    case TokenizerLanguage::kRomanian:
    case TokenizerLanguage::kTamil:
    case TokenizerLanguage::kTurkish:
      break;
  }
  return {};
}

std::optional<StopWordFilter> StopWordFilter::new_(TokenizerLanguage language) {
  const std::span<const std::string_view> list = stop_word_list(language);
  // No list is reported as no filter, so a caller can tell it from a filter that merely drops
  // nothing.
  if (list.empty()) return std::nullopt;
  auto words = std::make_shared<StopWordSet>();
  // Each view is copied into an owned string; a repeated word leaves the set unchanged.
  for (const std::string_view w : list) words->emplace(w);
  return StopWordFilter(std::move(words));
}

StopWordFilter StopWordFilter::from_words(const std::vector<std::string>& words) {
  // Unlike new_, an empty vector is accepted here and gives a filter that passes every token.
  return StopWordFilter(std::make_shared<const StopWordSet>(words.begin(), words.end()));
}

}  // namespace wendrix::tokenizer
