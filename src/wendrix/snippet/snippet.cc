/*
 * Renders a fragment as HTML with its matched ranges wrapped in tags. The ranges are first sorted
 * and merged, so one pass over the text can alternate between plain and tagged stretches without
 * nesting or repeating anything.
 */
#include "wendrix/snippet/snippet.h"

#include <algorithm>

namespace wendrix::snippet {

void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

std::vector<ByteRange> collapse_overlapped_ranges(const std::vector<ByteRange>& ranges) {
  std::vector<ByteRange> sorted = ranges;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<ByteRange> out;
  for (const ByteRange& r : sorted) {
    // The strict comparison keeps touching ranges apart: [0,3), [2,5), [5,6) gives [0,5), [5,6).
    if (!out.empty() && r.from < out.back().to) {
      // A range nested in the previous one may end earlier, so the larger end is kept.
      out.back().to = std::max(out.back().to, r.to);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::string Snippet::to_html() const {
  std::string out;
  std::string_view text = fragment;
  // End of the text already written; it never moves back.
  std::size_t p = 0;
  for (const ByteRange& r : collapse_overlapped_ranges(highlighted)) {
    // Ranges come from the tokenizer's offsets; clamp so a stray one cannot read past the text.
    const std::size_t from = std::clamp(r.from, p, text.size());
    const std::size_t to = std::clamp(r.to, from, text.size());
    append_html_escaped(out, text.substr(p, from - p));
    out += open_tag;
    append_html_escaped(out, text.substr(from, to - from));
    out += close_tag;
    p = to;
  }
  append_html_escaped(out, text.substr(p));
  return out;
}

}  // namespace wendrix::snippet
