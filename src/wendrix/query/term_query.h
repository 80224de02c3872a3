#pragma once
// The query of one term: the documents whose field holds the term, scored with BM25. Its weight
// also drives three loops of its own over a segment: scored, unscored in blocks of 64, and the
// single-term block-max loop that skips postings blocks unable to beat a threshold.

#include <array>
#include <memory>
#include <optional>
#include <variant>

#include "wendrix/error.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/query/bm25.h"
#include "wendrix/query/query.h"
#include "wendrix/schema/field_type.h"
#include "wendrix/schema/schema.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

// Whether a field of this type has an inverted index to look terms up in.
bool is_indexed(const schema::FieldType& field_type);

class TermWeight;

class TermQuery final : public Query {
 public:
  TermQuery(schema::Term term, schema::IndexRecordOption record_option)
      : term_(std::move(term)), record_option_(record_option) {}

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption record_option() const { return record_option_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  // "TermQuery(" + the term's debug text + ")".
  std::string fmt(bool alternate) const override;
  // A fast field without an inverted index matches through the exact-value range when scoring
  // is disabled; otherwise the term weight.
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override { visitor(term_, false); }

  // A field without an inverted index is the schema error "Field \"name\" is not indexed.".
  Result<std::unique_ptr<TermWeight>> specialized_weight(const ScoringMode& mode) const;

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
};

// One segment's postings of a term, scored with BM25.
class TermScorer final : public Scorer {
 public:
  // segment_norms: the length norms under the segment's own field average, when the segment
  // has fieldnorms for the field; they tighten the stored block maxima into true bounds.
  TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorms,
             Bm25Weight weight, std::optional<std::array<float, 256>> segment_norms,
             float segment_average);

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }
  Score score() override {
    return weight_.score(fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  Explanation explain() const;

  // An upper bound of the score of every document of the current block.
  Score block_max_score();
  DocId last_doc_in_block() const {
    return postings_.block_cursor().skip_reader().last_doc_in_block();
  }
  // Moves the skip data to the first block whose last document is at least target, without
  // decoding it.
  void shallow_seek(DocId target) { postings_.block_cursor().seek_block(target); }

  postings::SegmentPostings& postings() { return postings_; }
  const Bm25Weight& bm25_weight() const { return weight_; }
  Result<void> status() const { return postings_.status(); }

 private:
  std::uint8_t fieldnorm_id(DocId doc) const {
    return doc < fieldnorms_.num_docs() ? fieldnorms_.id_of_doc(doc) : 0;
  }

  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorms_;
  Bm25Weight weight_;
  std::optional<std::array<float, 256>> segment_norms_;
  // min(1, segment average / query average): how far the query's norms may undercut the
  // segment's.
  float norm_scale_ = 1.0f;
};

// What a segment holds of a term.
struct TermScorerChoice {
  struct Empty {};
  struct AllMatch {
    std::uint32_t max_doc;
  };
  std::variant<Empty, AllMatch, std::unique_ptr<TermScorer>> choice;
};

class TermWeight final : public Weight {
 public:
  TermWeight(schema::Term term, schema::IndexRecordOption record_option, Bm25Weight weight,
             bool scoring_enabled)
      : term_(std::move(term)),
        record_option_(record_option),
        weight_(std::move(weight)),
        scoring_enabled_(scoring_enabled) {}

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const index::SegmentReader& reader) const override;
  Result<void> for_each(const index::SegmentReader& reader,
                        const ScoredDocCallback& callback) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 const DocBatchCallback& callback) const override;
  Result<void> for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                const PruningCallback& callback) const override;

  Result<TermScorerChoice> specialized_scorer(const index::SegmentReader& reader,
                                              Score boost) const;

  const schema::Term& term() const { return term_; }
  schema::IndexRecordOption record_option() const { return record_option_; }
  bool is_scoring_enabled() const { return scoring_enabled_; }

 private:
  schema::Term term_;
  schema::IndexRecordOption record_option_;
  Bm25Weight weight_;
  bool scoring_enabled_;
};

}  // namespace wendrix::query

namespace wendrix::query {
// The single-term block-max loop: only documents scoring strictly above the threshold reach the
// callback, whose result becomes the threshold; blocks whose bound cannot beat it are skipped
// without decoding.
Result<void> for_each_pruning_term_scorer(TermScorer& scorer, Score threshold,
                                          const PruningCallback& callback);
}  // namespace wendrix::query
