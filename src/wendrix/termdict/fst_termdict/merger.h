#pragma once
// Walks the union of several term dictionaries in term order: each distinct term once, with the
// (input index, term ordinal) pairs of the inputs that hold it, in increasing input index.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "wendrix/termdict/fst_termdict/streamer.h"
#include "wendrix_fst/raw/union.h"

namespace wendrix::termdict::fst_termdict {

class TermMerger {
 public:
  using SegmentOrdinal = std::pair<std::size_t, std::uint64_t>;

  // The position of a streamer in the list is the index reported with its ordinals.
  explicit TermMerger(std::vector<TermStreamer> streamers);

  // False once every input is exhausted, or a damaged input ended the walk: check status().
  bool advance();
  std::span<const std::uint8_t> current_term() const { return current_term_; }
  std::span<const SegmentOrdinal> current_segment_ordinals() const { return current_ords_; }
  // The dictionary of input i, to turn its ordinals into term infos.
  const TermDictionary& dictionary(std::size_t i) const { return *dicts_[i]; }
  wendrix_common::IoResult<void> status() const;

 private:
  std::vector<std::shared_ptr<const TermDictionary>> dicts_;
  std::optional<wendrix_fst::raw::Union> union_;
  std::vector<std::uint8_t> current_term_;
  std::vector<SegmentOrdinal> current_ords_;
};

}  // namespace wendrix::termdict::fst_termdict
