/*
 * Compiles a pattern once, then cuts tokens out of a text by repeated unanchored searches. Each
 * advance searches what the previous match left over and writes the result into the Token owned by
 * the tokenizer. rest_ and consumed_ move together, which keeps the offsets relative to the whole
 * text.
 */
#include "wendrix/tokenizer/regex_tokenizer.h"

#include <re2/re2.h>

#include <string>

namespace wendrix::tokenizer {

namespace {

// Compiled programs are bounded in memory; a pattern that needs more fails to compile.
constexpr std::int64_t kMaxProgramMemory = 8 << 20;

}  // namespace

Result<RegexTokenizer> RegexTokenizer::new_(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(kMaxProgramMemory);
  auto regex =
      std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!regex->ok()) {
    return std::unexpected(WendrixError::invalid_argument(std::string(pattern)));
  }
  return RegexTokenizer(std::move(regex));
}

bool RegexTokenStream::advance() {
  re2::StringPiece match;
  const re2::StringPiece rest(rest_.data(), rest_.size());
  if (!regex_->Match(rest, 0, rest.size(), RE2::UNANCHORED, &match, 1)) return false;
  // An empty match gives no way forward: the next search would find it again and the stream would
  // not end.
  if (match.empty()) return false;
  const std::size_t start = static_cast<std::size_t>(match.data() - rest_.data());
  const std::size_t end = start + match.size();
  token_->text.assign(match.data(), match.size());
  // With pattern `[a-z]+` and text "ab cd", the second search runs on " cd" with consumed_ 2 and
  // matches 1..3, giving offsets 3..5.
  token_->offset_from = consumed_ + start;
  token_->offset_to = consumed_ + end;
  ++token_->position;
  consumed_ += end;
  rest_.remove_prefix(end);
  return true;
}

}  // namespace wendrix::tokenizer
