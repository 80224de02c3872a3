/*
 * Turns a row's text into highlighted HTML for the terms of a query. SearchIndex::highlighter
 * checks the column, builds the query and makes a Highlighter, which then serves row after row.
 * For a single fragment the library's generator picks the passage; for two or more, fragments_of
 * tokenizes the text again, matches the tokens against the query's terms and cuts the fragments
 * itself. Both ways fall back to the escaped beginning of the text when nothing matches.
 */
#include "kvoril_fts/index/highlighter.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/query/build_query.h"
#include "wendrix/core/searcher.h"
#include "wendrix/schema/term.h"
#include "wendrix/snippet/snippet.h"

namespace kvoril_fts::index {

namespace {

using kvoril_types::value::Array;

// True for the bytes 10xxxxxx that follow a UTF-8 lead byte: in C3 A9, one character, it holds for
// A9 only.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Walks nested arrays depth first and ignores values of other kinds. The views borrow from value,
// which has to outlive them.
void append_strings(const Value& value, std::vector<std::string_view>& out) {
  if (const std::string* s = value.get_string()) {
    out.push_back(*s);
  } else if (const Array* a = value.get_array()) {
    for (const Value& v : *a) append_strings(v, out);
  }
}

struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
};

// A run of merged ranges [first, last] that one fragment shows.
struct Group {
  std::size_t count = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  wendrix::snippet::append_html_escaped(out, text);
  return out;
}

// Counts characters by their lead bytes and stops at the start of character n + 1, so none is
// split: for the bytes 6E C3 A9 21 and n = 2 it keeps the first three. Escaping comes after the
// cut, so no entity is split either.
std::string no_match_snippet(std::string_view text, std::size_t n) {
  if (n == 0 || text.empty()) return {};
  std::size_t end = 0;
  std::size_t chars = 0;
  while (end < text.size()) {
    if (!is_continuation(static_cast<unsigned char>(text[end]))) {
      if (chars == n) break;
      ++chars;
    }
    ++end;
  }
  return html_escape(text.substr(0, end));
}

std::string column_text(const Document& row, std::string_view column_path) {
  const Value* value = row.get_path(column_path);
  if (value == nullptr) return {};
  std::vector<std::string_view> parts;
  append_strings(*value, parts);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

Highlighter::Highlighter(wendrix::snippet::SnippetGenerator generator,
                         std::optional<MultiFragmenter> multi, const HighlightOpts& options)
    : generator_(std::move(generator)),
      multi_(std::move(multi)),
      pre_tag_(options.pre_tag),
      post_tag_(options.post_tag),
      fragment_size_(std::max(options.max_chars, kMinFragmentSize)),
      fragment_count_(options.fragments),
      no_match_size_(options.no_match_size) {
  generator_.set_max_num_chars(options.max_chars == 0 ? 1 : options.max_chars);
}

std::string Highlighter::snippet(std::string_view text) const {
  wendrix::snippet::Snippet found = generator_.snippet(text);
  if (found.highlighted.empty()) return no_match_snippet(text, no_match_size_);
  // The tags go in as given: swapping them into the rendered text afterwards would also rewrite
  // a pre tag that itself holds the default post tag.
  found.open_tag = pre_tag_;
  found.close_tag = post_tag_;
  return found.to_html();
}

// The mode fixes the result's type: with several fragments requested it is an array, even for one
// match or none, and otherwise a string.
Value Highlighter::snippet_doc(const Document& row, std::string_view column_path) const {
  const std::string text = column_text(row, column_path);
  if (multi_) return fragments_of(text);
  return Value::from_string(snippet(text));
}

Value Highlighter::fallback_array(std::string_view text) const {
  std::string fallback = no_match_snippet(text, no_match_size_);
  Array out;
  if (!fallback.empty()) out.push_back(Value::from_string(std::move(fallback)));
  return Value::from_array(std::move(out));
}

Value Highlighter::fragments_of(std::string_view text) const {
  if (text.empty() || multi_->terms.empty()) return fallback_array(text);
  std::vector<Range> ranges;
  wendrix::tokenizer::TextAnalyzer analyzer = multi_->analyzer;
  auto stream = analyzer.token_stream(text);
  while (stream.advance()) {
    const auto& token = stream.token();
    // Offsets are clamped because substr throws on a start past the end of the text; tokens left
    // empty by this are dropped.
    const auto from =
        static_cast<std::size_t>(std::min<std::uint64_t>(token.offset_from, text.size()));
    const auto to = static_cast<std::size_t>(std::min<std::uint64_t>(token.offset_to, text.size()));
    if (from < to && multi_->terms.contains(token.text)) ranges.push_back({from, to});
  }
  // The merge below compares each range with the last merged one only, so it needs them ordered by
  // start.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  // Overlapping and touching ranges (an n-gram analyzer's) become one, so one tag pair wraps them.
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  if (merged.empty()) return fallback_array(text);

  const std::size_t size = fragment_size_;
  std::vector<Group> groups;
  // Each group greedily takes ranges while the span from its first start fits the size. With size
  // 100, ranges [0,5), [90,98) and [120,125) give two groups, as 98 fits and 125 does not. A
  // single range longer than the size still forms a group.
  for (std::size_t i = 0; i < merged.size();) {
    Group g{1, i, i};
    while (g.last + 1 < merged.size() && merged[g.last + 1].end - merged[i].start <= size) {
      ++g.last;
      ++g.count;
    }
    groups.push_back(g);
    i = g.last + 1;
  }
  // The groups with the most matches win, and the stable sort lets the earlier one win a tie; the
  // second sort puts the survivors back in text order.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Group& a, const Group& b) { return a.count > b.count; });
  if (groups.size() > fragment_count_) groups.resize(fragment_count_);
  std::sort(groups.begin(), groups.end(),
            [](const Group& a, const Group& b) { return a.first < b.first; });

  Array out;
  for (const Group& g : groups) {
    const std::size_t first_start = merged[g.first].start;
    const std::size_t last_end = merged[g.last].end;
    const std::size_t span = last_end - first_start;
    // The comparison keeps the unsigned subtraction from wrapping. Size 100 and a span of 40
    // starting at byte 200 leave 60 to share, 30 on each side: [170,270). Both ends then move
    // outward to whole characters, so a fragment can exceed the size by a few bytes.
    const std::size_t pad = span > size ? 0 : size - span;
    std::size_t start = first_start - std::min(first_start, pad / 2);
    std::size_t end = std::min(text.size(), last_end + (pad + 1) / 2);
    while (start > 0 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    std::string fragment;
    std::size_t p = start;
    for (std::size_t i = g.first; i <= g.last; ++i) {
      // Each piece is escaped on its own and the tags are added raw; escaping the finished
      // fragment would also escape the tags.
      fragment += html_escape(text.substr(p, merged[i].start - p));
      fragment += pre_tag_;
      fragment += html_escape(text.substr(merged[i].start, merged[i].end - merged[i].start));
      fragment += post_tag_;
      p = merged[i].end;
    }
    fragment += html_escape(text.substr(p, end - p));
    out.push_back(Value::from_string(std::move(fragment)));
  }
  return Value::from_array(std::move(out));
}

Result<Highlighter> SearchIndex::highlighter(const query::SearchQuery& search_query,
                                             std::string_view column,
                                             const HighlightOpts& options) const {
  const auto runtime = std::find_if(runtimes_.begin(), runtimes_.end(),
                                    [&](const FieldRuntime& r) { return r.name == column; });
  if (runtime == runtimes_.end()) {
    return std::unexpected(FtsError::invalid("column '" + std::string(column) +
                                             "' is not covered by the search index"));
  }
  if (!runtime->field_type.is_text_kind()) {
    return std::unexpected(FtsError::invalid("HIGHLIGHT needs a text or keyword column, '" +
                                             std::string(column) + "' is declared " +
                                             std::string(runtime->field_type.name())));
  }
  auto built = KV_TRY(query::build_query(index_, query::QueryFields::of(*this), search_query));
  const wendrix::core::Searcher searcher = reader_->searcher();
  auto generator = wendrix::snippet::SnippetGenerator::create(searcher, *built, runtime->field);
  if (!generator) return std::unexpected(FtsError::from_engine(generator.error()));
  std::optional<MultiFragmenter> multi;
  if (options.fragments >= 2) {
    // The column's index analyzer cuts the text as it was cut for indexing, so tokens can equal
    // the query's terms. Terms of other fields are skipped, or a word searched in another column
    // would be marked here.
    MultiFragmenter m{{}, runtime->index_analyzer.build(runtime->fold_final_sigma)};
    built->query_terms([&](const wendrix::schema::Term& term, bool) {
      if (term.field() != runtime->field) return;
      if (auto text = term.value().as_str()) m.terms.emplace(*text);
    });
    multi.emplace(std::move(m));
  }
  return Highlighter(std::move(*generator), std::move(multi), options);
}

}  // namespace kvoril_fts::index
