/*
 * Builds a weight table from a query's terms and uses it to choose the best-scoring piece of a
 * text. Creation asks the searcher for document frequencies and takes the field's tokenizer; after
 * that a snippet needs only the text. Tokens are grouped greedily into fragments in one pass, and
 * the winner's highlights are rebased onto the fragment.
 */
#include "wendrix/snippet/snippet_generator.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/text.h"
#include "wendrix/tokenizer/lower_caser.h"

namespace wendrix::snippet {

namespace {

struct FragmentCandidate {
  float score = 0.0f;
  std::size_t start_offset = 0;
  std::size_t stop_offset = 0;
  std::vector<ByteRange> highlighted;
};

}  // namespace

Result<SnippetGenerator> SnippetGenerator::create(const core::Searcher& searcher,
                                                  const query::Query& query, schema::Field field) {
  // The set drops repeated terms, so each frequency is looked up once.
  std::set<schema::Term> terms;
  query.query_terms([&](const schema::Term& term, bool) {
    if (term.field() == field) terms.insert(term);
  });
  std::map<std::string, float, std::less<>> scores;
  for (const schema::Term& term : terms) {
    auto text = term.value().as_str();
    if (!text || !base::is_valid_utf8(*text)) continue;
    auto df = searcher.doc_freq(term);
    if (!df) return std::unexpected(std::move(df.error()));
    if (*df == 0) continue;
    // Rarer terms weigh more: a frequency of 1 gives 0.5 and 9 gives 0.1.
    scores[std::string(*text)] = 1.0f / (static_cast<float>(*df) + 1.0f);
  }
  auto analyzer = searcher.index().tokenizer_for_field(field);
  if (!analyzer) return std::unexpected(std::move(analyzer.error()));
  return SnippetGenerator(std::move(scores), std::move(*analyzer), field);
}

Snippet SnippetGenerator::snippet(std::string_view text) const {
  // Works on a copy, so the shared tokenizer is left alone in this const method.
  tokenizer::TextAnalyzer analyzer = tokenizer_;
  auto stream = analyzer.token_stream(text);
  std::vector<FragmentCandidate> candidates;
  FragmentCandidate fragment;
  std::string lower;
  while (stream.advance()) {
    const auto& token = stream.token();
    const auto from = static_cast<std::size_t>(token.offset_from);
    const auto to = static_cast<std::size_t>(token.offset_to);
    // The first test keeps the unsigned subtraction from wrapping. With a limit of 10, a token
    // [8,13) closes a fragment begun at 0 and opens one at 8. A single token longer than the limit
    // still gets a fragment, which then exceeds it.
    if (to > fragment.start_offset && to - fragment.start_offset > max_num_chars_) {
      if (fragment.score > 0.0f) candidates.push_back(std::move(fragment));
      fragment = FragmentCandidate{0.0f, from, from, {}};
    }
    fragment.stop_offset = to;
    tokenizer::to_lowercase_unicode(token.text, lower);
    if (auto it = term_scores_.find(lower); it != term_scores_.end()) {
      fragment.score += it->second;
      fragment.highlighted.push_back({from, to});
    }
  }
  // No later token closes the last fragment, so it is collected here.
  if (fragment.score > 0.0f) candidates.push_back(std::move(fragment));
  if (candidates.empty()) return Snippet::empty();

  const FragmentCandidate* best = &candidates.front();
  for (const auto& c : candidates) {
    // On equal scores the earlier fragment wins, then the shorter one.
    if (c.score > best->score ||
        (c.score == best->score &&
         (c.start_offset < best->start_offset ||
          (c.start_offset == best->start_offset && c.stop_offset < best->stop_offset)))) {
      best = &c;
    }
  }
  const std::size_t start = std::min(best->start_offset, text.size());
  const std::size_t stop = std::clamp(best->stop_offset, start, text.size());
  Snippet out;
  out.fragment.assign(text.substr(start, stop - start));
  for (const ByteRange& r : best->highlighted) {
    const std::size_t from = std::clamp(r.from, start, stop);
    // Offsets become relative to the fragment: with start 100, [104,109) becomes [4,9).
    out.highlighted.push_back({from - start, std::clamp(r.to, from, stop) - start});
  }
  out.open_tag = "<b>";
  out.close_tag = "</b>";
  return out;
}

}  // namespace wendrix::snippet
