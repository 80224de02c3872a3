#pragma once
// The address of a document across the segments of a searcher: the segment's index in the
// searcher, then the document's id inside it; ordered in that order.

#include <compare>
#include <cstdint>

namespace wendrix {

struct DocAddress {
  std::uint32_t segment_ord = 0;
  std::uint32_t doc_id = 0;

  friend bool operator==(const DocAddress&, const DocAddress&) = default;
  friend auto operator<=>(const DocAddress&, const DocAddress&) = default;
};

}  // namespace wendrix
