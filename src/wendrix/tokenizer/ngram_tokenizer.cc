/*
 * Produces n-grams lazily: the stream's constructor loads the first boundaries, and advance() then
 * reads at most one more for each new start. The tokenizer owns the single token that the stream
 * fills through a pointer, so it must stay in place while a stream is in use. So must the text,
 * which is only viewed.
 */
#include "wendrix/tokenizer/ngram_tokenizer.h"

#include <limits>

#include "base/thread.h"

namespace wendrix::tokenizer {

namespace {

// The width of a UTF-8 character from its first byte.
inline std::size_t utf8_width(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

}  // namespace

Result<NgramTokenizer> NgramTokenizer::new_(std::uint64_t min_gram, std::uint64_t max_gram,
                                            bool prefix_only) {
  if (min_gram == 0) {
    return std::unexpected(WendrixError::invalid_argument("min_gram must be greater than 0"));
  }
  if (min_gram > max_gram) {
    return std::unexpected(
        WendrixError::invalid_argument("min_gram must not be greater than max_gram"));
  }
  return NgramTokenizer(min_gram, max_gram, prefix_only);
}

NgramTokenStream NgramTokenizer::token_stream(std::string_view text) {
  if (min_gram_ == 0) base::stop_thread("assertion failed: min_gram > 0");
  token_.reset();
  return NgramTokenStream(text, min_gram_, max_gram_, prefix_only_, &token_);
}

NgramTokenStream::NgramTokenStream(std::string_view text, std::uint64_t min_gram,
                                   std::uint64_t max_gram, bool prefix_only, Token* token)
    : text_(text), prefix_only_(prefix_only), token_(token) {
  // max_gram + 1 boundaries, saturating; the ring never holds more than the text has.
  const std::uint64_t wanted =
      max_gram == std::numeric_limits<std::uint64_t>::max() ? max_gram : max_gram + 1;
  // For "abc" with grams of 1 to 2 characters this loads 0, 1 and 2.
  std::size_t boundary = 0;
  while (ring_.size() < wanted && next_boundary(boundary)) ring_.push_back(boundary);
  // A gram of min_gram characters needs min_gram + 1 boundaries. With fewer, min_ above max_ makes
  // the first advance() finish, and length_ 0 keeps it from touching the ring before that.
  if (ring_.size() <= min_gram) {
    min_ = 1;
    max_ = 0;
    length_ = 0;
  } else {
    min_ = min_gram;
    max_ = ring_.size() - 1;
    length_ = min_gram;
  }
}

bool NgramTokenStream::next_boundary(std::size_t& boundary) {
  if (read_end_) return false;
  if (next_char_ == 0 && ring_.empty()) {
    boundary = 0;
    if (text_.empty()) read_end_ = true;
    return true;
  }
  next_char_ += utf8_width(static_cast<unsigned char>(text_[next_char_]));
  // A last character cut short would otherwise put the boundary past the end of the text.
  if (next_char_ >= text_.size()) {
    next_char_ = text_.size();
    read_end_ = true;
  }
  boundary = next_char_;
  return true;
}

bool NgramTokenStream::advance() {
  if (finished_) return false;
  // The grams of this start are used up. The old start's slot takes the next boundary and becomes
  // the farthest end: for "abc", 3 replaces 0 in [0, 1, 2] and the start moves to 1. Once the text
  // has no more boundaries, the longest gram shrinks by one instead.
  if (length_ > max_) {
    length_ = min_;
    std::size_t boundary = 0;
    if (next_boundary(boundary)) {
      ring_[cursor_] = boundary;
    } else {
      --max_;
    }
    cursor_ = (cursor_ + 1) % ring_.size();
  }
  if (max_ < min_) {
    finished_ = true;
    return false;
  }
  const std::size_t size = ring_.size();
  const std::size_t start = ring_[cursor_ % size];
  const std::size_t end = ring_[(cursor_ + length_) % size];
  ++length_;
  // Starts only grow, so the first one past 0 ends a prefix stream for good.
  if (prefix_only_ && start != 0) {
    finished_ = true;
    return false;
  }
  token_->position = 0;
  token_->offset_from = start;
  token_->offset_to = end;
  token_->text.assign(text_.substr(start, end - start));
  return true;
}

}  // namespace wendrix::tokenizer
