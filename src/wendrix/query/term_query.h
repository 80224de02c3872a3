#pragma once
// The query of one term: the documents whose field holds the term.

#include <memory>

#include "wendrix/error.h"
#include "wendrix/query/weight.h"
#include "wendrix/schema/field_type.h"
#include "wendrix/schema/schema.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

// Whether a field of this type has an inverted index to look terms up in.
bool is_indexed(const schema::FieldType& field_type);

class TermQuery {
 public:
  TermQuery(schema::Term term, schema::IndexRecordOption record_option)
      : term_(std::move(term)), record_option_(record_option) {}

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption record_option() const { return record_option_; }

  // The weight with scoring disabled. A field without an inverted index is the schema error
  // "Field \"name\" is not indexed.".
  Result<std::unique_ptr<Weight>> weight_without_scoring(const schema::Schema& schema) const;

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
};

// Scores every match with the boost alone; damaged postings are reported where an error can be.
class TermWeight final : public Weight {
 public:
  explicit TermWeight(schema::Term term) : term_(std::move(term)) {}

  // EmptyScorer for an absent term, AllScorer when every document holds it, else the postings.
  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // A document without the term does not match; one with it is explained by its constant score.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const index::SegmentReader& reader) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 const DocBatchCallback& callback) const override;

  const schema::Term& term() const { return term_; }

 private:
  schema::Term term_;
};

}  // namespace wendrix::query
