#pragma once
// Stop-word filter: drops tokens whose whole text equals one of the words, byte for byte (so a
// filter placed before lower-casing keeps "The"). The word set is immutable and shared by every
// copy of the filter, its wrappers and the analyzers holding them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "wendrix/tokenizer/tokenizer_language.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;
using wendrix_tokenizer_api::Tokenizer;
using wendrix_tokenizer_api::TokenStreamOf;

using StopWordSet = std::unordered_set<std::string>;

template <class S>
class StopWordFilterStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  StopWordFilterStream(S inner, const StopWordSet* words)
      : inner_(std::move(inner)), words_(words) {}
  bool advance() override {
    while (inner_.advance()) {
      if (!words_->contains(inner_.token().text)) return true;
    }
    return false;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  S inner_;
  const StopWordSet* words_;
};

template <Tokenizer T>
class StopWordFilterWrapper {
 public:
  StopWordFilterWrapper(T inner, std::shared_ptr<const StopWordSet> words)
      : inner_(std::move(inner)), words_(std::move(words)) {}
  StopWordFilterStream<TokenStreamOf<T>> token_stream(std::string_view text) {
    return StopWordFilterStream<TokenStreamOf<T>>(inner_.token_stream(text), words_.get());
  }

 private:
  T inner_;
  std::shared_ptr<const StopWordSet> words_;
};

class StopWordFilter {
 public:
  // The built-in list of the language; none for Arabic, Greek, Romanian, Tamil and Turkish.
  static std::optional<StopWordFilter> new_(TokenizerLanguage language);
  // Exactly these words; duplicates collapse.
  static StopWordFilter from_words(const std::vector<std::string>& words);

  template <Tokenizer T>
  StopWordFilterWrapper<T> transform(T inner) const {
    return StopWordFilterWrapper<T>(std::move(inner), words_);
  }

  const StopWordSet& words() const { return *words_; }
  std::size_t size() const { return words_->size(); }

 private:
  explicit StopWordFilter(std::shared_ptr<const StopWordSet> words) : words_(std::move(words)) {}
  std::shared_ptr<const StopWordSet> words_;
};

// The built-in list of a language, in its published order with its duplicates; empty for the
// languages without a list.
std::span<const std::string_view> stop_word_list(TokenizerLanguage language);

}  // namespace wendrix::tokenizer
