#pragma once
// The regular-expression tokenizer: every non-empty leftmost-first match, searched in the rest
// of the text after the previous match (so `^` can match at the start of every rest); text
// between matches is skipped and the first empty match ends the stream. Patterns come from
// analyzer settings and are compiled with RE2 (linear time, bounded memory).

#include <cstddef>
#include <memory>
#include <string_view>

#include "wendrix/error.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace re2 {
class RE2;
}

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

class RegexTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  RegexTokenStream(std::shared_ptr<const re2::RE2> regex, std::string_view text, Token* token)
      : regex_(std::move(regex)), rest_(text), token_(token) {}
  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::shared_ptr<const re2::RE2> regex_;
  std::string_view rest_;
  std::size_t consumed_ = 0;
  Token* token_;
};

class RegexTokenizer {
 public:
  // A pattern RE2 cannot compile fails with an invalid argument carrying the pattern itself.
  static Result<RegexTokenizer> new_(std::string_view pattern);

  RegexTokenStream token_stream(std::string_view text) {
    token_.reset();
    return RegexTokenStream(regex_, text, &token_);
  }

 private:
  explicit RegexTokenizer(std::shared_ptr<const re2::RE2> regex) : regex_(std::move(regex)) {}

  Token token_;
  std::shared_ptr<const re2::RE2> regex_;  // compiled once, shared by copies and streams
};

}  // namespace wendrix::tokenizer
