#pragma once
// Stemming filter: the Snowball algorithm of a language applied to each token text. Snowball
// stemmer objects are not thread-safe, so every copy of a StemmerFilter owns its own; analyzers
// copied out of the manager can then run on different threads.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "wendrix/tokenizer/tokenizer_language.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

struct sb_stemmer;

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;
using wendrix_tokenizer_api::Tokenizer;
using wendrix_tokenizer_api::TokenStreamOf;

// One Snowball stemmer; a copy is a new stemmer of the same language.
class SnowballStemmer {
 public:
  explicit SnowballStemmer(TokenizerLanguage language);
  SnowballStemmer(const SnowballStemmer& other) : SnowballStemmer(other.language_) {}
  SnowballStemmer& operator=(const SnowballStemmer& other);
  SnowballStemmer(SnowballStemmer&&) noexcept = default;
  SnowballStemmer& operator=(SnowballStemmer&&) noexcept = default;

  // Replaces out by the stem of word.
  void stem(std::string_view word, std::string& out);
  TokenizerLanguage language() const { return language_; }

 private:
  struct Deleter {
    void operator()(sb_stemmer* s) const;
  };
  TokenizerLanguage language_;
  std::unique_ptr<sb_stemmer, Deleter> stemmer_;
};

template <class S>
class StemmerTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  StemmerTokenStream(S inner, SnowballStemmer* stemmer)
      : inner_(std::move(inner)), stemmer_(stemmer) {}
  bool advance() override {
    if (!inner_.advance()) return false;
    std::string& text = inner_.token_mut().text;
    stemmer_->stem(text, buffer_);
    text.swap(buffer_);
    return true;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  S inner_;
  SnowballStemmer* stemmer_;
  std::string buffer_;  // the stream's own
};

template <Tokenizer T>
class StemmerFilter {
 public:
  StemmerFilter(T inner, TokenizerLanguage language)
      : inner_(std::move(inner)), stemmer_(language) {}
  StemmerTokenStream<TokenStreamOf<T>> token_stream(std::string_view text) {
    return StemmerTokenStream<TokenStreamOf<T>>(inner_.token_stream(text), &stemmer_);
  }

 private:
  T inner_;
  SnowballStemmer stemmer_;
};

struct Stemmer {
  TokenizerLanguage language = TokenizerLanguage::kEnglish;

  template <Tokenizer T>
  StemmerFilter<T> transform(T inner) const {
    return StemmerFilter<T>(std::move(inner), language);
  }
};

}  // namespace wendrix::tokenizer
