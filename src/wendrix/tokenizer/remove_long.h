/*
 * Passes on the tokens of an inner stream that are short enough and skips the others.
 * RemoveLongFilter holds just the limit; transform puts it in a wrapper that owns the inner
 * tokenizer, and each token_stream call there wraps a new inner stream. The filter stream keeps no
 * token of its own, so token and token_mut show the inner token on which advance stopped.
 */
#pragma once
// Remove-long filter: drops tokens whose text has length_limit bytes or more (bytes, not
// characters; a limit of 0 drops everything). Dropped tokens leave gaps in the positions.

#include <cstdint>
#include <string_view>
#include <utility>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;
using wendrix_tokenizer_api::Tokenizer;
using wendrix_tokenizer_api::TokenStreamOf;

template <class S>
class RemoveLongFilterStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  RemoveLongFilterStream(S inner, std::uint64_t length_limit)
      : inner_(std::move(inner)), length_limit_(length_limit) {}
  bool advance() override {
    // Positions are not renumbered: with limit 40, a 40-byte word between two short ones leaves
    // positions 0 and 2.
    while (inner_.advance()) {
      if (inner_.token().text.size() < length_limit_) return true;
    }
    return false;
  }
  const Token& token() const override { return inner_.token(); }
  Token& token_mut() override { return inner_.token_mut(); }

 private:
  S inner_;
  std::uint64_t length_limit_;
};

template <Tokenizer T>
class RemoveLongFilterWrapper {
 public:
  RemoveLongFilterWrapper(T inner, std::uint64_t length_limit)
      : inner_(std::move(inner)), length_limit_(length_limit) {}
  // The inner stream may point into inner_, as the simple tokenizer's does, so this wrapper must
  // outlive the stream.
  RemoveLongFilterStream<TokenStreamOf<T>> token_stream(std::string_view text) {
    return RemoveLongFilterStream<TokenStreamOf<T>>(inner_.token_stream(text), length_limit_);
  }

 private:
  T inner_;
  std::uint64_t length_limit_;
};

struct RemoveLongFilter {
  // A default-constructed filter therefore lets no token through.
  std::uint64_t length_limit = 0;

  static RemoveLongFilter limit(std::uint64_t length_limit) { return {length_limit}; }
  template <Tokenizer T>
  RemoveLongFilterWrapper<T> transform(T inner) const {
    return RemoveLongFilterWrapper<T>(std::move(inner), length_limit);
  }
};

}  // namespace wendrix::tokenizer
