#pragma once
// The whitespace tokenizer: maximal runs of characters other than the five ASCII whitespace
// characters U+0009, U+000A, U+000C, U+000D and U+0020. U+000B, non-ASCII spaces and punctuation
// stay inside tokens. Positions count tokens from 0.

#include <cstddef>
#include <string_view>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

class WhitespaceTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  WhitespaceTokenStream(std::string_view text, Token* token) : text_(text), token_(token) {}
  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t cursor_ = 0;
  Token* token_;
};

class WhitespaceTokenizer {
 public:
  WhitespaceTokenStream token_stream(std::string_view text) {
    token_.reset();
    return WhitespaceTokenStream(text, &token_);
  }

 private:
  Token token_;
};

}  // namespace wendrix::tokenizer
