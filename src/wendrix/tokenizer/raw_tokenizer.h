/*
 * Yields the input unchanged as a single token. token_stream fills the Token kept inside the
 * tokenizer before the stream exists, so the stream needs just a pointer to it and a flag that
 * lets advance succeed once.
 */
#pragma once
// The raw tokenizer: the whole text, even an empty one, is exactly one token at position 0.

#include <string_view>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

class RawTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  explicit RawTokenStream(Token* token) : token_(token) {}
  bool advance() override {
    const bool result = has_token_;
    has_token_ = false;
    return result;
  }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  // Points into the RawTokenizer that made the stream, so that object must outlive the stream; its
  // next token_stream call overwrites this token.
  Token* token_;
  bool has_token_ = true;
};

class RawTokenizer {
 public:
  RawTokenStream token_stream(std::string_view text) {
    token_.reset();
    token_.position = 0;
    token_.offset_from = 0;
    token_.offset_to = text.size();
    token_.position_length = 1;
    token_.text.append(text);
    return RawTokenStream(&token_);
  }

 private:
  Token token_;
};

}  // namespace wendrix::tokenizer
