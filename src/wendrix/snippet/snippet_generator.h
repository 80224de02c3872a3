#pragma once
// Picks the fragment of a document's text that best matches a query's terms of one field:
// fragments of consecutive tokens up to max_num_chars bytes, scored by the summed weights of the
// matched tokens, a term weighing 1 / (document frequency + 1).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "wendrix/core/searcher.h"
#include "wendrix/error.h"
#include "wendrix/query/query.h"
#include "wendrix/schema/schema.h"
#include "wendrix/snippet/snippet.h"
#include "wendrix/tokenizer/text_analyzer.h"

namespace wendrix::snippet {

class SnippetGenerator {
 public:
  static constexpr std::size_t kDefaultMaxNumChars = 150;

  static Result<SnippetGenerator> create(const core::Searcher& searcher, const query::Query& query,
                                         schema::Field field);
  // From known weights, as create computes them.
  SnippetGenerator(std::map<std::string, float, std::less<>> term_scores,
                   tokenizer::TextAnalyzer tokenizer, schema::Field field)
      : term_scores_(std::move(term_scores)), tokenizer_(std::move(tokenizer)), field_(field) {}

  // Reads the generator only, so one generator may serve several threads.
  Snippet snippet(std::string_view text) const;

  const std::map<std::string, float, std::less<>>& term_scores() const { return term_scores_; }
  schema::Field field() const { return field_; }
  std::size_t max_num_chars() const { return max_num_chars_; }
  void set_max_num_chars(std::size_t n) { max_num_chars_ = n; }

 private:
  std::map<std::string, float, std::less<>> term_scores_;
  tokenizer::TextAnalyzer tokenizer_;
  schema::Field field_;
  std::size_t max_num_chars_ = kDefaultMaxNumChars;
};

}  // namespace wendrix::snippet
