#pragma once
// Highlighter: the matching parts of one column's text under one search query, the matched words
// wrapped in tags and everything else HTML-escaped. Built once per statement and column from the
// searcher current at that moment, then asked once per fetched row.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kvoril_fts/index/highlight_opts.h"
#include "kvoril_types/value.h"
#include "wendrix/snippet/snippet_generator.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace kvoril_fts::index {

// The query's distinct term texts on the column and the column's indexing analyzer.
struct MultiFragmenter {
  std::set<std::string, std::less<>> terms;
  wendrix::tokenizer::TextAnalyzer analyzer;
};

class Highlighter {
 public:
  static constexpr std::size_t kMinFragmentSize = 8;

  Highlighter(wendrix::snippet::SnippetGenerator generator, std::optional<MultiFragmenter> multi,
              const HighlightOpts& options);

  // A String with one fragment, an Array of Strings (possibly empty) with several.
  kvoril_types::value::Value snippet_doc(const kvoril_types::value::Document& row,
                                         std::string_view column_path) const;
  std::string snippet(std::string_view text) const;

 private:
  kvoril_types::value::Value fragments_of(std::string_view text) const;
  kvoril_types::value::Value fallback_array(std::string_view text) const;

  wendrix::snippet::SnippetGenerator generator_;
  std::optional<MultiFragmenter> multi_;
  std::string pre_tag_;
  std::string post_tag_;
  std::size_t fragment_size_;
  std::size_t fragment_count_;
  std::size_t no_match_size_;
};

// Escapes & < > " and ' so that the text is safe in HTML text and attributes alike.
std::string html_escape(std::string_view text);
// The first n characters of the text, escaped; empty when n is 0 or the text is empty.
std::string no_match_snippet(std::string_view text, std::size_t n);
// The column's strings in order, arrays flattened, joined by one blank; others are skipped.
std::string column_text(const kvoril_types::value::Document& row, std::string_view column_path);

}  // namespace kvoril_fts::index
