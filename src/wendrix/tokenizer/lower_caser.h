#pragma once
// Lower-casing filter. ASCII-only tokens are changed in place; others are mapped one code point
// at a time (no context: a capital sigma is always the ordinary small sigma) into the wrapper's
// buffer, which is then swapped with the token text so both keep their capacity. On request the
// final sigma is folded to the ordinary one as well, so that text lowered from capitals (which
// never gives a final sigma) and text written in lower case give the same word.

#include <string>
#include <string_view>
#include <utility>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;
using wendrix_tokenizer_api::Tokenizer;
using wendrix_tokenizer_api::TokenStreamOf;

// Replaces out by the full lower-case mapping of every character of text, with every final
// sigma (U+03C2) written as the ordinary small sigma (U+03C3) when fold_final_sigma is set.
void to_lowercase_unicode(std::string_view text, std::string& out, bool fold_final_sigma = false);

inline bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <class S>
class LowerCaserTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  LowerCaserTokenStream(S inner, std::string* buffer, bool fold_final_sigma)
      : inner_(std::move(inner)), buffer_(buffer), fold_final_sigma_(fold_final_sigma) {}
  bool advance() override {
    if (!inner_.advance()) return false;
    std::string& text = inner_.token_mut().text;
    // One pass lower-cases ASCII in place; at the first other byte the whole token goes the
    // Unicode way, which maps the already lowered ASCII to itself.
    for (char& c : text) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        to_lowercase_unicode(text, *buffer_, fold_final_sigma_);
        text.swap(*buffer_);
        return true;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return true;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  S inner_;
  std::string* buffer_;
  bool fold_final_sigma_;
};

template <Tokenizer T>
class LowerCaserFilter {
 public:
  explicit LowerCaserFilter(T inner, bool fold_final_sigma = false)
      : inner_(std::move(inner)), fold_final_sigma_(fold_final_sigma) {}
  LowerCaserTokenStream<TokenStreamOf<T>> token_stream(std::string_view text) {
    buffer_.clear();
    return LowerCaserTokenStream<TokenStreamOf<T>>(inner_.token_stream(text), &buffer_,
                                                   fold_final_sigma_);
  }

 private:
  T inner_;
  std::string buffer_;
  bool fold_final_sigma_;
};

struct LowerCaser {
  bool fold_final_sigma = false;

  template <Tokenizer T>
  LowerCaserFilter<T> transform(T inner) const {
    return LowerCaserFilter<T>(std::move(inner), fold_final_sigma);
  }
};

}  // namespace wendrix::tokenizer
