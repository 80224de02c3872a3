/*
 * Pulls one item per advance() from the underlying stream into the streamer's own key buffer and
 * ordinal. After a false return, status() turns an error held by the stream into an I/O error.
 */
#include "wendrix/termdict/fst_termdict/streamer.h"

namespace wendrix::termdict::fst_termdict {

bool TermStreamer::advance() {
  if (!stream_) return false;
  auto item = stream_->next();
  if (!item) return false;
  key_.assign(item->first.begin(), item->first.end());
  term_ord_ = item->second;
  return true;
}

wendrix_common::IoResult<void> TermStreamer::status() const {
  if (stream_ && stream_->error()) {
    return std::unexpected(wendrix_common::IoError::invalid_data(
        "Fst data is corrupted: " + stream_->error()->debug_string()));
  }
  return {};
}

}  // namespace wendrix::termdict::fst_termdict
