#pragma once
// The n-gram tokenizer: every substring of min_gram to max_gram characters, ordered by start and,
// for one start, shortest first; every gram at position 0. With prefix_only only the grams that
// start at offset 0. The stream keeps max_gram + 1 character boundaries in a ring, however long
// the text.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "wendrix/error.h"
#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace wendrix::tokenizer {

using wendrix_tokenizer_api::Token;

class NgramTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  NgramTokenStream(std::string_view text, std::uint64_t min_gram, std::uint64_t max_gram,
                   bool prefix_only, Token* token);
  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  // The next character boundary after the last one read, if the text has one.
  bool next_boundary(std::size_t& boundary);

  std::string_view text_;
  std::size_t next_char_ = 0;  // byte offset of the first character not yet read
  bool read_end_ = false;      // the boundary at the text's end has been read
  std::vector<std::size_t> ring_;
  std::size_t cursor_ = 0;
  std::uint64_t min_ = 0;
  std::uint64_t max_ = 0;
  std::uint64_t length_ = 0;
  bool prefix_only_;
  bool finished_ = false;
  Token* token_;
};

class NgramTokenizer {
 public:
  // Fails with an invalid argument when min_gram is 0 or greater than max_gram.
  static Result<NgramTokenizer> new_(std::uint64_t min_gram, std::uint64_t max_gram,
                                     bool prefix_only);

  NgramTokenStream token_stream(std::string_view text);

  std::uint64_t min_gram() const { return min_gram_; }
  std::uint64_t max_gram() const { return max_gram_; }
  bool is_prefix_only() const { return prefix_only_; }

 private:
  NgramTokenizer(std::uint64_t min_gram, std::uint64_t max_gram, bool prefix_only)
      : min_gram_(min_gram), max_gram_(max_gram), prefix_only_(prefix_only) {}

  Token token_;
  std::uint64_t min_gram_;
  std::uint64_t max_gram_;
  bool prefix_only_;
};

}  // namespace wendrix::tokenizer
