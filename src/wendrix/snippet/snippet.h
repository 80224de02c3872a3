#pragma once
// A highlighted fragment of a document's text and its HTML rendering.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendrix::snippet {

// A byte range [from, to).
struct ByteRange {
  std::size_t from = 0;
  std::size_t to = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
  friend auto operator<=>(const ByteRange&, const ByteRange&) = default;
};

struct Snippet {
  std::string fragment;
  // Matched tokens relative to the fragment, in token order; they may overlap.
  std::vector<ByteRange> highlighted;
  std::string open_tag;   // "<b>" for a found fragment, empty for the empty snippet
  std::string close_tag;  // "</b>" likewise

  static Snippet empty() { return {}; }
  // The fragment escaped, with the tags unescaped around every merged highlight.
  std::string to_html() const;
};

// Sorted, with overlapping ranges merged; ranges that only touch stay apart.
std::vector<ByteRange> collapse_overlapped_ranges(const std::vector<ByteRange>& ranges);

// Escapes the five characters " & ' < > and nothing else.
void append_html_escaped(std::string& out, std::string_view text);

}  // namespace wendrix::snippet
