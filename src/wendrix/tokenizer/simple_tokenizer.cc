/*
 * Splits UTF-8 text into runs of letters and digits, with a fast path for ASCII and ICU lookups
 * for the rest. advance skips separators, then extends a run until the first separator or the end
 * of the text. The cursor stays in the stream between calls, while the token is the tokenizer's
 * and is overwritten by each call.
 */
#include "wendrix/tokenizer/simple_tokenizer.h"

#include <unicode/uchar.h>

#include "base/text.h"

namespace wendrix::tokenizer {

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  // Digits and signs such as a superscript two are not Alphabetic, so numbers need the general
  // category as well.
  const std::int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

// ASCII letters and digits, without a call per byte.
inline bool is_ascii_alphanumeric(unsigned char b) {
  // Setting bit 0x20 folds upper case to lower, and the unsigned cast turns values below the range
  // into large ones: '@' becomes 0x60, minus 'a' gives 255, which is not below 26.
  return static_cast<unsigned char>((b | 0x20) - 'a') < 26 ||
         static_cast<unsigned char>(b - '0') < 10;
}

// The character at i is alphanumeric; i moves past it either way.
inline bool alphanumeric_at(std::string_view text, std::size_t& i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return is_ascii_alphanumeric(b);
  }
  return is_alphanumeric(base::next_code_point(text, i));
}

}  // namespace

bool SimpleTokenStream::advance() {
  token_->text.clear();
  ++token_->position;
  while (cursor_ < text_.size()) {
    const std::size_t start = cursor_;
    if (!alphanumeric_at(text_, cursor_)) continue;
    // The cursor also steps over the separator that ends a run, so the end is tracked apart: in
    // "ab,c" the token is 0..2 while the cursor is already at 3.
    std::size_t end = cursor_;
    while (cursor_ < text_.size()) {
      if (!alphanumeric_at(text_, cursor_)) break;
      end = cursor_;
    }
    token_->offset_from = start;
    token_->offset_to = end;
    token_->text.append(text_.substr(start, end - start));
    return true;
  }
  return false;
}

}  // namespace wendrix::tokenizer
