/*
 * Turns token streams into vectors that tests can compare and print. tokens_of opens a stream on a
 * tokenizer and collect drains it; texts_of builds on tokens_of and keeps just the strings. tok
 * makes the expected values.
 */
#pragma once
// Helpers of the tokenizer tests: the tokens of a stream as comparable values.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix_tokenizer_api {

// Must stay in the namespace of Token, where googletest finds it by argument-dependent lookup when
// a comparison fails.
inline void PrintTo(const Token& t, std::ostream* os) {
  *os << base::debug_quoted(t.text) << " " << t.offset_from << ".." << t.offset_to << " pos "
      << t.position << " len " << t.position_length;
}

}  // namespace wendrix_tokenizer_api

namespace wendrix::tokenizer::testing {

using wendrix_tokenizer_api::Token;

inline Token tok(std::string_view text, std::uint64_t from, std::uint64_t to,
                 std::uint64_t position) {
  // position_length is not set and keeps the default of Token.
  Token t;
  t.text = std::string(text);
  t.offset_from = from;
  t.offset_to = to;
  t.position = position;
  return t;
}

// Tokens are copied out because a stream may overwrite one Token on each advance.
template <class S>
std::vector<Token> collect(S&& stream) {
  std::vector<Token> out;
  while (stream.advance()) out.push_back(stream.token());
  return out;
}

// The tokenizer is taken by non-const reference, as token_stream may reset a token stored inside
// it.
template <class T>
std::vector<Token> tokens_of(T& tokenizer, std::string_view text) {
  return collect(tokenizer.token_stream(text));
}

template <class T>
std::vector<std::string> texts_of(T& tokenizer, std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : tokens_of(tokenizer, text)) out.push_back(t.text);
  return out;
}

}  // namespace wendrix::tokenizer::testing
