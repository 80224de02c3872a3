#include "wendrix/tokenizer/whitespace_tokenizer.h"

namespace wendrix::tokenizer {

namespace {

// The separators are ASCII, and no byte of a multi-byte UTF-8 sequence is ASCII, so the text can
// be scanned byte by byte and every cut still falls on a character boundary.
inline bool is_separator(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

bool WhitespaceTokenStream::advance() {
  token_->text.clear();
  ++token_->position;
  while (cursor_ < text_.size() && is_separator(text_[cursor_])) ++cursor_;
  if (cursor_ == text_.size()) return false;
  const std::size_t start = cursor_;
  while (cursor_ < text_.size() && !is_separator(text_[cursor_])) ++cursor_;
  token_->offset_from = start;
  token_->offset_to = cursor_;
  token_->text.append(text_.substr(start, cursor_ - start));
  if (cursor_ < text_.size()) ++cursor_;  // the separator goes with the token
  return true;
}

}  // namespace wendrix::tokenizer
