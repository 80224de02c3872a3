#pragma once
// Analyzers: a TextAnalyzer owns one boxed chain of a tokenizer and its filters. Chains are
// built statically (TextAnalyzerBuilder::filter, each filter's wrapper a template over the inner
// tokenizer) or stage by stage at run time (filter_boxed, each stage around a box).
//
// A filter is any type with `template <Tokenizer T> Wrapper<T> transform(T inner) const`.

#include <concepts>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::BoxTokenStream;
using wendrix_tokenizer_api::Token;
using wendrix_tokenizer_api::Tokenizer;
using wendrix_tokenizer_api::TokenStream;
using wendrix_tokenizer_api::TokenStreamOf;

// The dynamic tokenizer interface.
class BoxableTokenizer {
 public:
  virtual ~BoxableTokenizer() = default;
  virtual BoxTokenStream box_token_stream(std::string_view text) = 0;
  // A heap copy of the same concrete type; shared read-only parts stay shared.
  virtual std::unique_ptr<BoxableTokenizer> box_clone() const = 0;
};

template <Tokenizer T>
class BoxableTokenizerAdapter final : public BoxableTokenizer {
 public:
  explicit BoxableTokenizerAdapter(T tokenizer) : tokenizer_(std::move(tokenizer)) {}
  BoxTokenStream box_token_stream(std::string_view text) override {
    return BoxTokenStream(std::make_unique<TokenStreamOf<T>>(tokenizer_.token_stream(text)));
  }
  std::unique_ptr<BoxableTokenizer> box_clone() const override {
    return std::make_unique<BoxableTokenizerAdapter>(*this);
  }

 private:
  T tokenizer_;
};

template <Tokenizer T>
class TextAnalyzerBuilder;

class TextAnalyzer {
 public:
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, TextAnalyzer> &&
           Tokenizer<std::remove_cvref_t<T>>) explicit TextAnalyzer(T&& tokenizer)
      : tokenizer_(std::make_unique<BoxableTokenizerAdapter<std::remove_cvref_t<T>>>(
            std::forward<T>(tokenizer))) {}
  explicit TextAnalyzer(std::unique_ptr<BoxableTokenizer> boxed) : tokenizer_(std::move(boxed)) {}

  TextAnalyzer(const TextAnalyzer& other) : tokenizer_(other.tokenizer_->box_clone()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) tokenizer_ = other.tokenizer_->box_clone();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) noexcept = default;
  TextAnalyzer& operator=(TextAnalyzer&&) noexcept = default;

  template <Tokenizer T>
  static TextAnalyzerBuilder<T> builder(T tokenizer) {
    return TextAnalyzerBuilder<T>(std::move(tokenizer));
  }

  BoxTokenStream token_stream(std::string_view text) { return tokenizer_->box_token_stream(text); }

 private:
  std::unique_ptr<BoxableTokenizer> tokenizer_;
};

template <Tokenizer T>
class TextAnalyzerBuilder {
 public:
  explicit TextAnalyzerBuilder(T tokenizer) : tokenizer_(std::move(tokenizer)) {}

  // The filter's wrapper around the current chain, statically typed.
  template <class F>
  auto filter(const F& filter) && {
    using Wrapped = decltype(filter.transform(std::declval<T>()));
    return TextAnalyzerBuilder<Wrapped>(filter.transform(std::move(tokenizer_)));
  }

  // The filter's wrapper around a box of the current chain, boxed again: a chain whose stages
  // are known only at run time keeps one builder type.
  template <class F>
  TextAnalyzerBuilder<TextAnalyzer> filter_boxed(const F& filter) && {
    return TextAnalyzerBuilder<TextAnalyzer>(
        TextAnalyzer(filter.transform(std::move(*this).boxed())));
  }

  TextAnalyzer build() && { return std::move(*this).boxed(); }

 private:
  TextAnalyzer boxed() && {
    if constexpr (std::same_as<T, TextAnalyzer>) {
      return std::move(tokenizer_);
    } else {
      return TextAnalyzer(std::move(tokenizer_));
    }
  }

  T tokenizer_;
};

}  // namespace wendrix::tokenizer
