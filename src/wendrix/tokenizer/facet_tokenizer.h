#pragma once
// The facet tokenizer, over the encoded form of a facet path (segments joined by 0x00, the root
// being the empty text): the tokens are the facet's encoded ancestors, root (the empty text)
// first, ending with the facet itself. Every token is at position 0 with offsets 0.

#include <cstddef>
#include <string_view>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

class FacetTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  FacetTokenStream(std::string_view text, Token* token) : text_(text), token_(token) {}
  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  enum class State { kRootPending, kDeliveredUpTo, kFinished };
  std::string_view text_;
  State state_ = State::kRootPending;
  std::size_t delivered_ = 0;
  Token* token_;
};

class FacetTokenizer {
 public:
  FacetTokenStream token_stream(std::string_view text) {
    token_.reset();
    token_.position = 0;
    return FacetTokenStream(text, &token_);
  }

 private:
  Token token_;
};

}  // namespace wendrix::tokenizer
