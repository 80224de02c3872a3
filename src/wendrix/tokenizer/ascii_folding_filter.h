#pragma once
// ASCII folding filter: every character the folding table knows (1,242 characters between
// U+00AB and U+FF5E) becomes its ASCII string of one to four characters; all others stay, so a
// folded text may still hold non-ASCII characters. ASCII-only tokens are never touched.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

// The table's entry for c, if it has one.
std::optional<std::string_view> fold_non_ascii_char(char32_t c);
// Replaces out by the folded form of text.
void to_ascii(std::string_view text, std::string& out);

template <class S>
class AsciiFoldingFilterTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  AsciiFoldingFilterTokenStream(S inner, std::string* buffer)
      : inner_(std::move(inner)), buffer_(buffer) {}
  bool advance() override {
    if (!inner_.advance()) return false;
    std::string& text = inner_.token_mut().text;
    if (!is_ascii(text)) {
      to_ascii(text, *buffer_);
      text.swap(*buffer_);
    }
    return true;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  S inner_;
  std::string* buffer_;
};

template <Tokenizer T>
class AsciiFoldingFilterWrapper {
 public:
  explicit AsciiFoldingFilterWrapper(T inner) : inner_(std::move(inner)) {}
  AsciiFoldingFilterTokenStream<TokenStreamOf<T>> token_stream(std::string_view text) {
    buffer_.clear();
    return AsciiFoldingFilterTokenStream<TokenStreamOf<T>>(inner_.token_stream(text), &buffer_);
  }

 private:
  T inner_;
  std::string buffer_;
};

struct AsciiFoldingFilter {
  template <Tokenizer T>
  AsciiFoldingFilterWrapper<T> transform(T inner) const {
    return AsciiFoldingFilterWrapper<T>(std::move(inner));
  }
};

}  // namespace wendrix::tokenizer
