// Spelling suggestions from an index's vocabulary: every segment's term dictionary streamed
// through a Levenshtein automaton of each input word, so only branches within two edits are
// walked.

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "kvoril_fts/index/search_index.h"
#include "wendrix/core/searcher.h"
#include "wendrix_fst/levenshtein/levenshtein.h"

namespace kvoril_fts::index {

namespace {

constexpr std::uint8_t kMaxSuggestDistance = 2;
// The automaton of a word takes some 50 kB per character, so a longer word (a whole keyword
// value pasted as input) gets no suggestions rather than gigabytes of states.
constexpr std::size_t kMaxSuggestChars = 255;
// Each word costs an automaton and a pass over every segment's dictionary under the read lock:
// a pasted document is refused rather than scanned for minutes.
constexpr std::size_t kMaxSuggestWords = 256;

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

struct Candidate {
  std::uint8_t distance = 0;
  std::uint64_t doc_freq = 0;
};

FtsError term_dictionary_error(const wendrix_common::IoError& error) {
  return FtsError::engine("term dictionary: " + error.to_string());
}

}  // namespace

Result<std::vector<Suggestion>> SearchIndex::suggest(std::string_view column,
                                                     std::string_view input,
                                                     std::size_t limit) const {
  std::size_t at = 0;
  while (at < runtimes_.size() &&
         !(runtimes_[at].name == column && runtimes_[at].field_type.is_text_kind())) {
    ++at;
  }
  if (at == runtimes_.size()) {
    return std::unexpected(FtsError::invalid(
        "SUGGEST needs a text column covered by the index, got '" + std::string(column) + "'"));
  }
  const Field field = runtimes_[at].field;
  std::vector<std::string> tokens;
  {
    wendrix::tokenizer::TextAnalyzer analyzer = search_analyzers_[at];
    auto stream = analyzer.token_stream(input);
    while (stream.advance()) {
      if (tokens.size() == kMaxSuggestWords) {
        return std::unexpected(FtsError::invalid("SUGGEST takes at most " +
                                                 std::to_string(kMaxSuggestWords) +
                                                 " words of input"));
      }
      tokens.push_back(stream.token().text);
    }
  }
  const wendrix::core::Searcher searcher = reader_->searcher();
  const wendrix_fst::levenshtein::LevenshteinAutomatonBuilder builder(kMaxSuggestDistance, true);
  std::vector<Suggestion> out;
  for (const std::string& token : tokens) {
    if (char_count(token) > kMaxSuggestChars) continue;
    const wendrix_fst::levenshtein::Dfa dfa = builder.build_dfa(token);
    std::unordered_map<std::string, Candidate> candidates;
    for (const auto& segment : searcher.segment_readers()) {
      auto inverted = segment.inverted_index(field);
      if (!inverted) return std::unexpected(FtsError::from_engine(inverted.error()));
      auto terms = (*inverted)->terms().search(dfa).into_stream();
      while (terms.advance()) {
        auto info = terms.value();
        if (!info) return std::unexpected(term_dictionary_error(info.error()));
        const auto key = terms.key();
        std::string text(reinterpret_cast<const char*>(key.data()), key.size());
        if (!base::is_valid_utf8(text)) continue;
        const auto distance = dfa.distance(dfa.eval(text));
        if (!distance.is_exact()) continue;
        auto [it, fresh] = candidates.try_emplace(std::move(text), Candidate{distance.value, 0});
        it->second.doc_freq += info->doc_freq;
      }
      if (auto status = terms.status(); !status) {
        return std::unexpected(term_dictionary_error(status.error()));
      }
    }
    candidates.erase(token);
    std::vector<std::pair<std::string, Candidate>> ranked(candidates.begin(), candidates.end());
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.second.distance != b.second.distance) return a.second.distance < b.second.distance;
      if (a.second.doc_freq != b.second.doc_freq) return a.second.doc_freq > b.second.doc_freq;
      return a.first < b.first;
    });
    if (ranked.size() > limit) ranked.resize(limit);
    for (auto& [text, c] : ranked) {
      out.push_back(Suggestion{token, std::move(text), c.doc_freq, c.distance});
    }
  }
  return out;
}

}  // namespace kvoril_fts::index
