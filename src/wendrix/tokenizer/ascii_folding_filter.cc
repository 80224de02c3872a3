/*
 * Folds text one code point at a time through a sorted table: to_ascii decodes a character, asks
 * fold_non_ascii_char for its replacement and keeps the character's own bytes when there is none.
 */
#include "wendrix/tokenizer/ascii_folding_filter.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace wendrix::tokenizer {

namespace {

struct FoldingEntry {
  std::uint32_t code_point;
  const char* folded;
};

// Sorted by code point, for binary search.
constexpr FoldingEntry kFoldingTable[] = {
#include "wendrix/tokenizer/ascii_folding_table.inc"
};

}  // namespace

std::optional<std::string_view> fold_non_ascii_char(char32_t c) {
  const auto* end = std::end(kFoldingTable);
  const auto* it =
      std::lower_bound(std::begin(kFoldingTable), end, static_cast<std::uint32_t>(c),
                       [](const FoldingEntry& e, std::uint32_t cp) { return e.code_point < cp; });
  // lower_bound gives the first entry not below c, which may belong to a larger code point: 'A'
  // lands on the entry for U+00AB and is no match.
  if (it == end || it->code_point != c) return std::nullopt;
  return std::string_view(it->folded);
}

void to_ascii(std::string_view text, std::string& out) {
  // The old contents go before text is read, so text must not view out's own buffer.
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = base::next_code_point(text, i);
    if (auto folded = fold_non_ascii_char(c)) {
      out.append(*folded);
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

}  // namespace wendrix::tokenizer
