/*
 * Passes on the tokens made up of ASCII letters and digits and leaves their text as it is. The
 * filter's transform wraps a tokenizer, and that wrapper's token_stream wraps the inner stream of
 * each text. Offsets and positions come straight from the inner stream, so a dropped token leaves
 * a gap in the positions.
 */
#pragma once
// ASCII-alphanumeric-only filter: drops every token with a character other than an ASCII letter
// or digit (an empty text passes).

#include <string_view>
#include <utility>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;
using wendrix_tokenizer_api::Tokenizer;
using wendrix_tokenizer_api::TokenStreamOf;

inline bool is_ascii_alphanumeric(std::string_view text) {
  for (const char c : text) {
    // Bytes of a multi-byte UTF-8 character fall outside all three ranges, whether char is signed
    // or not, so "café" fails at its fourth byte without any decoding.
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

template <class S>
class AlphaNumOnlyFilterStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  explicit AlphaNumOnlyFilterStream(S inner) : inner_(std::move(inner)) {}
  bool advance() override {
    // One call may consume several inner tokens; it stops at the first that passes, or returns
    // false once the inner stream ends.
    while (inner_.advance()) {
      if (is_ascii_alphanumeric(inner_.token().text)) return true;
    }
    return false;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  S inner_;
};

template <Tokenizer T>
class AlphaNumOnlyFilterWrapper {
 public:
  explicit AlphaNumOnlyFilterWrapper(T inner) : inner_(std::move(inner)) {}
  AlphaNumOnlyFilterStream<TokenStreamOf<T>> token_stream(std::string_view text) {
    return AlphaNumOnlyFilterStream<TokenStreamOf<T>>(inner_.token_stream(text));
  }

 private:
  T inner_;
};

struct AlphaNumOnlyFilter {
  template <Tokenizer T>
  AlphaNumOnlyFilterWrapper<T> transform(T inner) const {
    return AlphaNumOnlyFilterWrapper<T>(std::move(inner));
  }
};

}  // namespace wendrix::tokenizer
