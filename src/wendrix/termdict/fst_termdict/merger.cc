/*
 * Wraps a union over several dictionary streams: the constructor moves each streamer's walk into
 * it, advance() copies out one term at a time with its ordinals, and status() tells a normal end
 * from damaged input.
 */
#include "wendrix/termdict/fst_termdict/merger.h"

#include <algorithm>

namespace wendrix::termdict::fst_termdict {

TermMerger::TermMerger(std::vector<TermStreamer> streamers) {
  std::vector<std::unique_ptr<wendrix_fst::raw::Streamer>> streams;
  streams.reserve(streamers.size());
  for (auto& s : streamers) {
    dicts_.push_back(s.dictionary());
    streams.push_back(std::move(s).into_stream());
  }
  union_.emplace(std::move(streams));
}

bool TermMerger::advance() {
  auto item = union_->next();
  if (!item) return false;
  current_term_.assign(item->first.begin(), item->first.end());
  current_ords_.clear();
  for (const auto& out : item->second) current_ords_.emplace_back(out.index, out.value);
  // Callers are promised increasing input indexes, so the order of the union's outputs is not
  // relied on.
  std::stable_sort(current_ords_.begin(), current_ords_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

wendrix_common::IoResult<void> TermMerger::status() const {
  if (const auto* e = union_->error()) {
    return std::unexpected(
        wendrix_common::IoError::invalid_data("Fst data is corrupted: " + e->debug_string()));
  }
  return {};
}

}  // namespace wendrix::termdict::fst_termdict
