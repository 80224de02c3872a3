#pragma once
// The options of HIGHLIGHT for one column of one statement.

#include <cstddef>
#include <string>

namespace kvoril_fts::index {

struct HighlightOpts {
  std::string pre_tag = "<b>";
  std::string post_tag = "</b>";
  std::size_t max_chars = 150;  // one fragment's length, or each fragment's size for several
  std::size_t no_match_size = 0;
  std::size_t fragments = 1;  // 1 to 10
  friend bool operator==(const HighlightOpts&, const HighlightOpts&) = default;
};

}  // namespace kvoril_fts::index
