#pragma once
// What a term dictionary maps each term to: how many documents hold the term and where its
// postings and positions lie within the field's postings and positions data.

#include <cstdint>
#include <string>

#include "wendrix_common/file_handle.h"

namespace wendrix::postings {

struct TermInfo {
  std::uint32_t doc_freq = 0;
  wendrix_common::ByteRange postings_range;
  // Empty at 0 for fields that record no positions.
  wendrix_common::ByteRange positions_range;

  friend bool operator==(const TermInfo&, const TermInfo&) = default;
  std::string debug_string() const {
    return "TermInfo { doc_freq: " + std::to_string(doc_freq) +
           ", postings_range: " + postings_range.debug_string() +
           ", positions_range: " + positions_range.debug_string() + " }";
  }
};

}  // namespace wendrix::postings
