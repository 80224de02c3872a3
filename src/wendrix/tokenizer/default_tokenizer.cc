#include "wendrix/tokenizer/default_tokenizer.h"

#include <array>

#include "base/text.h"
#include "wendrix/tokenizer/lower_caser.h"
#include "wendrix/tokenizer/simple_tokenizer.h"

namespace wendrix::tokenizer {

namespace {

// Whether an ASCII byte is a letter or a digit.
constexpr std::array<bool, 128> kAsciiAlnum = [] {
  std::array<bool, 128> table{};
  for (int c = 0; c < 128; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  return table;
}();

// The character at i is alphanumeric; i moves past it either way.
inline bool alphanumeric_at(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return kAsciiAlnum[b];
  }
  return is_alphanumeric(base::next_code_point(text, i));
}

}  // namespace

bool DefaultTokenStream::next_token() {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  while (cursor_ < size) {
    const std::size_t start = cursor_;
    // Separators, ASCII ones without decoding.
    const auto lead = static_cast<unsigned char>(data[cursor_]);
    if (lead < 0x80) {
      ++cursor_;
      if (!kAsciiAlnum[lead]) continue;
    } else if (!alphanumeric_at(text_, cursor_)) {
      continue;
    }
    bool ascii = lead < 0x80;
    std::size_t end = cursor_;
    while (cursor_ < size) {
      const auto b = static_cast<unsigned char>(data[cursor_]);
      if (b < 0x80) {
        if (!kAsciiAlnum[b]) break;
        end = ++cursor_;
        continue;
      }
      if (!alphanumeric_at(text_, cursor_)) break;
      ascii = false;
      end = cursor_;
    }
    // Dropped tokens still take a position and leave the offsets as the chain does.
    ++token_->position;
    token_->offset_from = start;
    token_->offset_to = end;
    if (end - start >= length_limit_) continue;
    std::string& out = token_->text;
    if (ascii) {
      out.resize(end - start);
      char* dst = out.data();
      for (std::size_t i = start; i < end; ++i) {
        const char c = data[i];
        dst[i - start] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
      }
    } else {
      to_lowercase_unicode(text_.substr(start, end - start), out);
    }
    return true;
  }
  token_->text.clear();
  ++token_->position;
  return false;
}

}  // namespace wendrix::tokenizer
