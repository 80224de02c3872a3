/*
 * Gives a facet's ancestors by growing one token's text: empty for the root, then extended to each
 * 0x00 separator in turn, and last to the whole path.
 */
#include "wendrix/tokenizer/facet_tokenizer.h"

namespace wendrix::tokenizer {

bool FacetTokenStream::advance() {
  switch (state_) {
    case State::kRootPending:
      if (text_.empty()) {
        state_ = State::kFinished;
      } else {
        state_ = State::kDeliveredUpTo;
        delivered_ = 0;
      }
      return true;
    case State::kDeliveredUpTo: {
      // Searching from delivered_ + 1 steps over the separator that ended the last token; the
      // append then takes it along, so "a\0b" gives "", "a" and "a\0b".
      const std::size_t separator = text_.find('\0', delivered_ + 1);
      if (separator != std::string_view::npos) {
        token_->text.append(text_.substr(delivered_, separator - delivered_));
        delivered_ = separator;
      } else {
        token_->text.append(text_.substr(delivered_));
        state_ = State::kFinished;
      }
      return true;
    }
    case State::kFinished:
      return false;
  }
  return false;
}

}  // namespace wendrix::tokenizer
