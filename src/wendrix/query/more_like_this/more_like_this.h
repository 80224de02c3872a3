#pragma once
// Documents resembling a source document: the source's terms are counted per field, the most
// characteristic by tf-idf are kept, and a boolean query of optional term clauses (boosted by
// score relative to the best) is searched. Needs scoring, for the searcher's counts.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "wendrix/doc_address.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/query.h"
#include "wendrix/schema/document/owned_value.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

struct ScoreTerm {
  schema::Term term;
  Score score = 0.0f;
};

// Term counts of one request, in term order.
using TermFrequencies = std::map<schema::Term, std::uint64_t>;

class MoreLikeThis {
 public:
  std::optional<std::uint64_t> min_doc_frequency;
  std::optional<std::uint64_t> max_doc_frequency;
  std::optional<std::uint64_t> min_term_frequency;
  std::optional<std::uint64_t> max_query_terms;
  std::optional<std::uint64_t> min_word_length;
  std::optional<std::uint64_t> max_word_length;
  std::optional<float> boost_factor;
  std::vector<std::string> stop_words;

  // Adds the terms of one field's values. A value of another kind in a numeric or date field
  // is InvalidArgument "invalid value", in a facet field "invalid field value".
  Result<void> add_term_frequencies(const core::Searcher& searcher, schema::Field field,
                                    const std::vector<schema::document::OwnedValue>& values,
                                    TermFrequencies& frequencies) const;
  // The kept terms (at most max_query_terms + 1), best first; equal scores keep the smaller
  // term, so every request selects the same terms.
  Result<std::vector<ScoreTerm>> create_score_term(const core::Searcher& searcher,
                                                   const TermFrequencies& frequencies) const;
  BooleanQuery create_query(std::vector<ScoreTerm> terms) const;

  bool is_noise_word(std::string_view word) const;
  std::string fmt(bool alternate) const;
};

struct MoreLikeThisTarget {
  using Fields = std::vector<std::pair<schema::Field, std::vector<schema::document::OwnedValue>>>;
  std::variant<DocAddress, Fields> value;

  static MoreLikeThisTarget document_address(DocAddress address) { return {address}; }
  static MoreLikeThisTarget document_fields(Fields fields) { return {std::move(fields)}; }
};

class MoreLikeThisQuery final : public Query {
 public:
  MoreLikeThisQuery(MoreLikeThis mlt, MoreLikeThisTarget target)
      : mlt_(std::move(mlt)), target_(std::move(target)) {}

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<MoreLikeThisQuery>(*this);
  }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;

 private:
  MoreLikeThis mlt_;
  MoreLikeThisTarget target_;
};

// The shortest decimal text that reads back as the value, without exponent: 2.0 is "2",
// negative zero "-0", NaN "NaN", the infinities "inf" and "-inf".
std::string f64_word(double value);

}  // namespace wendrix::query
