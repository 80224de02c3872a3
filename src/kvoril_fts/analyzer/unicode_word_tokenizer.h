#pragma once
// The Unicode word tokenizer: the text is cut at the default word boundaries (Unicode text
// segmentation, word boundaries) and every segment holding a letter or a digit (Alphabetic, or
// a number of category Nd, Nl or No) is one token, its bytes unchanged, with consecutive
// positions from 0. All-ASCII texts take a reduced form of the same rules that looks up no
// character property.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "wendrix_tokenizer_api/tokenizer_api.h"

namespace kvoril_fts::analyzer {

using wendrix_tokenizer_api::Token;

// The end of the word segment that starts at `start` (< text.size()), under the full rules or
// the ASCII ones (text must then be all ASCII); `has_alnum` tells whether it holds a letter or
// a digit. Exposed for the conformance tests.
std::size_t unicode_segment_end(std::string_view text, std::size_t start, bool& has_alnum);
std::size_t ascii_segment_end(std::string_view text, std::size_t start, bool& has_alnum);

class UnicodeWordTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  UnicodeWordTokenStream(std::string_view text, bool is_ascii, Token* token)
      : text_(text), is_ascii_(is_ascii), token_(token) {}
  bool advance() override;
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }

 private:
  std::string_view text_;
  std::size_t cursor_ = 0;  // byte offset of the next segment
  bool is_ascii_;
  Token* token_;
};

class UnicodeWordTokenizer {
 public:
  UnicodeWordTokenStream token_stream(std::string_view text);

 private:
  Token token_;  // lent to each stream, so its text buffer is reused from text to text
};

// The tokens of the Unicode word tokenizer followed by the remove-long filter (words of
// length_limit bytes or more dropped, their positions kept) and the lower caser, in one stream.
// Lines of ASCII take the reduced rules even in a text that is not all ASCII: a line feed is a
// boundary on both sides under the full rules, so no rule looks across it.
class LowercasedWordTokenStream final : public wendrix_tokenizer_api::TokenStream {
 public:
  LowercasedWordTokenStream(std::string_view text, std::uint64_t length_limit, Token* token,
                            bool fold_final_sigma = false)
      : text_(text),
        length_limit_(length_limit),
        token_(token),
        fold_final_sigma_(fold_final_sigma) {}
  bool advance() override { return step(); }
  const Token& token() const override { return *token_; }
  Token& token_mut() override { return *token_; }
  const Token* next() override { return step() ? token_ : nullptr; }
  void process(wendrix_tokenizer_api::TokenSink sink) override;

 private:
  bool step();
  void enter_run();
  void load_word_bits(std::size_t at);

  std::string_view text_;
  std::uint64_t length_limit_;
  Token* token_;
  bool fold_final_sigma_;
  std::size_t cursor_ = 0;   // byte offset of the next segment
  std::size_t run_end_ = 0;  // end of the run of lines the cursor is in
  bool run_is_ascii_ = false;
  // In an ASCII run: bit k of word_bits_ tells whether byte bits_at_ + k (below the run's end)
  // is a letter, digit or low line; the 64 bytes from bits_at_ are loaded at once.
  std::uint64_t word_bits_ = 0;
  std::size_t bits_at_ = 0;
  std::size_t bits_end_ = 0;  // bits_at_ + 64; none loaded while 0
};

class LowercasedWordTokenizer {
 public:
  explicit LowercasedWordTokenizer(std::uint64_t length_limit, bool fold_final_sigma = false)
      : length_limit_(length_limit), fold_final_sigma_(fold_final_sigma) {}
  LowercasedWordTokenStream token_stream(std::string_view text);

 private:
  std::uint64_t length_limit_;
  bool fold_final_sigma_;
  Token token_;  // lent to each stream, as in the word tokenizer
};

}  // namespace kvoril_fts::analyzer
