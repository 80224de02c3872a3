#pragma once
// The default analyzer's chain — simple tokenizer, remove-long, lower-caser — in one pass: the
// same tokens, offsets and positions, without a call per stage per token. Tokens of
// length_limit bytes or more (before lower-casing) are dropped and leave gaps in the positions.

#include <cstdint>
#include <string_view>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

class DefaultTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  DefaultTokenStream(std::string_view text, Token* token, std::uint64_t length_limit)
      : text_(text), token_(token), length_limit_(length_limit) {}
  bool advance() override { return next_token(); }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }
  void process(wendrix_tokenizer_api::TokenSink sink) override {
    while (next_token()) sink(*token_);
  }

 private:
  bool next_token();

  std::string_view text_;
  std::size_t cursor_ = 0;  // byte offset of the next undecoded character
  Token* token_;
  std::uint64_t length_limit_;
};

class DefaultTokenizer {
 public:
  explicit DefaultTokenizer(std::uint64_t length_limit) : length_limit_(length_limit) {}
  DefaultTokenStream token_stream(std::string_view text) {
    token_.reset();
    return DefaultTokenStream(text, &token_, length_limit_);
  }

 private:
  Token token_;
  std::uint64_t length_limit_;
};

}  // namespace wendrix::tokenizer
