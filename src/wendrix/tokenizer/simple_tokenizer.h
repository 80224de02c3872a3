#pragma once
// The simple tokenizer: maximal runs of alphanumeric characters (ASCII letters and digits, and
// non-ASCII characters that are Alphabetic or of category Nd, Nl or No); everything else,
// the underscore included, separates tokens. Positions count tokens from 0.

#include <cstddef>
#include <string_view>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

// Whether the simple tokenizer keeps this code point inside a token.
bool is_alphanumeric(char32_t c);

class SimpleTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  SimpleTokenStream(std::string_view text, Token* token) : text_(text), token_(token) {}
  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t cursor_ = 0;  // byte offset of the next undecoded character
  Token* token_;
};

class SimpleTokenizer {
 public:
  SimpleTokenStream token_stream(std::string_view text) {
    token_.reset();
    return SimpleTokenStream(text, &token_);
  }

 private:
  Token token_;
};

}  // namespace wendrix::tokenizer
