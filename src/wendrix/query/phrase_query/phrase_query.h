#pragma once
// A sequence of terms of one field at given relative positions, exact (slop 0) or within a
// tolerance, scored with BM25: the number of occurrences stands in for the term frequency and
// the phrase's idf is the sum of its terms'.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "wendrix/query/bm25.h"
#include "wendrix/query/phrase_query/phrase_scorer.h"
#include "wendrix/query/query.h"
#include "wendrix/schema/schema.h"
#include "wendrix/schema/term.h"

namespace wendrix::query {

using PhraseTerms = std::vector<std::pair<std::uint64_t, schema::Term>>;

// SchemaError "Applied phrase query on field \"name\", which does not have positions indexed"
// unless the field is a text or JSON field indexed with positions.
Result<void> check_phrase_field(const schema::Schema& schema, schema::Field field);

// The field norms a phrase scores with: the segment's for the field when scoring and present,
// otherwise id 1 for every document.
Result<fieldnorm::FieldNormReader> phrase_field_norms(const index::SegmentReader& reader,
                                                      schema::Field field, bool scoring);

// Each term's postings with positions, in list order; none when a term is not in the segment.
Result<std::optional<std::vector<std::pair<std::uint64_t, postings::SegmentPostings>>>>
open_phrase_postings(const index::SegmentReader& reader, const PhraseTerms& terms);

// "(offset, term)" pairs as a debug list.
std::string phrase_terms_debug(const PhraseTerms& terms, bool alternate);

class PhraseQuery final : public Query {
 public:
  // At least two terms, all of one field; sorted by offset (stable). Fewer terms or a second
  // field is InvalidArgument.
  static Result<PhraseQuery> new_with_offset_and_slop(PhraseTerms terms, std::uint32_t slop);
  // Offsets 0, 1, 2, ...
  static Result<PhraseQuery> new_(std::vector<schema::Term> terms);

  std::vector<schema::Term> phrase_terms() const;
  schema::Field field() const { return field_; }
  std::uint32_t slop() const { return slop_; }

  std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override;

 private:
  PhraseQuery(schema::Field field, PhraseTerms terms, std::uint32_t slop)
      : field_(field), phrase_terms_(std::move(terms)), slop_(slop) {}

  schema::Field field_;
  PhraseTerms phrase_terms_;
  std::uint32_t slop_;
};

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(PhraseTerms terms, std::optional<Bm25Weight> bm25, std::uint32_t slop)
      : phrase_terms_(std::move(terms)), bm25_(std::move(bm25)), slop_(slop) {}

  // None when a term is not in the segment.
  Result<std::optional<PhraseScorer>> phrase_scorer(const index::SegmentReader& reader,
                                                    Score boost) const;

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override;
  // "Phrase Scorer" with the score and, when scoring, the BM25 detail of the phrase count.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override;
  Result<std::uint32_t> count(const index::SegmentReader& reader) const override;
  Result<void> for_each(const index::SegmentReader& reader,
                        const ScoredDocCallback& callback) const override;
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 const DocBatchCallback& callback) const override;
  Result<void> for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                const PruningCallback& callback) const override;

 private:
  PhraseTerms phrase_terms_;
  std::optional<Bm25Weight> bm25_;
  std::uint32_t slop_;
};

// The default weight loops over a scorer that can report damage, which fails the loop.
template <class S>
Result<std::uint32_t> count_checked(std::optional<S> scorer, const index::SegmentReader& reader) {
  if (!scorer) return 0u;
  const std::uint32_t n = count_scorer(*scorer, reader);
  KV_TRY(scorer->status());
  return n;
}
template <class S>
Result<void> for_each_checked(std::optional<S> scorer, const ScoredDocCallback& callback) {
  if (!scorer) return {};
  for_each_scorer(*scorer, callback);
  return scorer->status();
}
template <class S>
Result<void> for_each_no_score_checked(std::optional<S> scorer, const DocBatchCallback& callback) {
  if (!scorer) {
    callback({});
    return {};
  }
  DocBuffer block{};
  for (;;) {
    const std::size_t n = scorer->fill_buffer(block);
    KV_TRY(scorer->status());
    callback(std::span<const DocId>(block.data(), n));
    if (n != DOC_BUFFER_LEN) return {};
  }
}
template <class S>
Result<void> for_each_pruning_checked(std::optional<S> scorer, Score threshold,
                                      const PruningCallback& callback) {
  if (!scorer) return {};
  for_each_pruning_scorer(*scorer, threshold, callback);
  return scorer->status();
}

}  // namespace wendrix::query
