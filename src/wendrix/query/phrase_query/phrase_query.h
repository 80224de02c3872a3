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
#include "wendrix/query/empty_scorer.h"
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

// Sorts the terms by offset (stable) and returns their one field; a second field is
// InvalidArgument. The list is not empty.
Result<schema::Field> sort_phrase_terms(PhraseTerms& terms);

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

// The weight operations shared by the phrase and phrase-prefix weights, over the scorer that
// Derived::phrase_scorer builds (none when a term is missing from the segment). The loops fail
// when the scorer met damaged postings.
template <class Derived, class S>
class PositionsWeight : public Weight {
 public:
  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override {
    std::optional<S> s = KV_TRY(self().phrase_scorer(reader, boost));
    if (!s) return ScorerBox(std::make_unique<EmptyScorer>());
    return ScorerBox(std::make_unique<S>(std::move(*s)));
  }
  // Derived::kDescription with the score and, when scoring, the BM25 detail of the count.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override {
    std::optional<S> s = KV_TRY(self().phrase_scorer(reader, 1.0f));
    if (!s || doc >= END_OF_DOCS || s->seek(doc) != doc) {
      return std::unexpected(does_not_match(doc));
    }
    const std::optional<Bm25Weight>& bm25 = self().bm25();
    std::uint8_t id = 1;
    if (bm25) {
      fieldnorm::FieldNormReader norms =
          KV_TRY(phrase_field_norms(reader, self().norms_field(), true));
      id = doc < norms.num_docs() ? norms.id_of_doc(doc) : 0;
    }
    Explanation e(Derived::kDescription, s->score());
    if (bm25) e.add_detail(bm25->explain(id, s->phrase_freq()));
    return e;
  }
  Result<std::uint32_t> count(const index::SegmentReader& reader) const override {
    std::optional<S> s = KV_TRY(self().phrase_scorer(reader, 1.0f));
    if (!s) return 0u;
    const std::uint32_t n = count_scorer(*s, reader);
    KV_TRY(s->status());
    return n;
  }
  Result<void> for_each(const index::SegmentReader& reader,
                        const ScoredDocCallback& callback) const override {
    std::optional<S> s = KV_TRY(self().phrase_scorer(reader, 1.0f));
    if (!s) return {};
    for_each_scorer(*s, callback);
    return s->status();
  }
  Result<void> for_each_no_score(const index::SegmentReader& reader,
                                 const DocBatchCallback& callback) const override {
    std::optional<S> s = KV_TRY(self().phrase_scorer(reader, 1.0f));
    if (!s) {
      callback({});
      return {};
    }
    DocBuffer block{};
    for (;;) {
      const std::size_t n = s->fill_buffer(block);
      KV_TRY(s->status());
      callback(std::span<const DocId>(block.data(), n));
      if (n != DOC_BUFFER_LEN) return {};
    }
  }
  Result<void> for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                const PruningCallback& callback) const override {
    std::optional<S> s = KV_TRY(self().phrase_scorer(reader, 1.0f));
    if (!s) return {};
    if constexpr (std::is_same_v<S, PhraseScorer>) {
      for_each_pruning_phrase(*s, threshold, callback);
    } else {
      for_each_pruning_scorer(*s, threshold, callback);
    }
    return s->status();
  }

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

class PhraseWeight final : public PositionsWeight<PhraseWeight, PhraseScorer> {
 public:
  static constexpr const char* kDescription = "Phrase Scorer";

  PhraseWeight(PhraseTerms terms, std::optional<Bm25Weight> bm25, std::uint32_t slop)
      : phrase_terms_(std::move(terms)), bm25_(std::move(bm25)), slop_(slop) {}

  // None when a term is not in the segment.
  Result<std::optional<PhraseScorer>> phrase_scorer(const index::SegmentReader& reader,
                                                    Score boost) const;
  const std::optional<Bm25Weight>& bm25() const { return bm25_; }
  schema::Field norms_field() const { return phrase_terms_[0].second.field(); }

 private:
  PhraseTerms phrase_terms_;
  std::optional<Bm25Weight> bm25_;
  std::uint32_t slop_;
};

}  // namespace wendrix::query
