/*
 * Builds phrase queries over one field and turns them into scorers for single segments.
 * Construction checks the number of terms, sorts them by offset and insists on one field; weight
 * then checks that field against the schema and, when scoring, computes one BM25 weight from the
 * mode's statistics. phrase_scorer uses that weight for each segment it is given, opening the
 * segment's norms and postings. A term the segment lacks ends this path with no scorer, which is a
 * normal outcome and not an error.
 */
#include "wendrix/query/phrase_query/phrase_query.h"

#include <algorithm>

#include "base/text.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/debug_text.h"

namespace wendrix::query {

Result<void> check_phrase_field(const schema::Schema& schema, schema::Field field) {
  const schema::FieldEntry& entry = schema.get_field_entry(field);
  const schema::FieldType& type = entry.field_type();
  // Stays null for other field types and for a text or JSON field without indexing options, so
  // these fail the same test as a field that records less than positions.
  const schema::TextFieldIndexing* indexing = nullptr;
  if (type.kind() == schema::FieldType::Kind::kStr && type.text_options()->indexing) {
    indexing = &*type.text_options()->indexing;
  } else if (type.kind() == schema::FieldType::Kind::kJsonObject &&
             type.json_object_options()->indexing) {
    indexing = &*type.json_object_options()->indexing;
  }
  if (indexing == nullptr ||
      indexing->record != schema::IndexRecordOption::kWithFreqsAndPositions) {
    return std::unexpected(WendrixError::schema_error("Applied phrase query on field " +
                                                      base::debug_quoted(entry.name()) +
                                                      ", which does not have positions indexed"));
  }
  return {};
}

Result<fieldnorm::FieldNormReader> phrase_field_norms(const index::SegmentReader& reader,
                                                      schema::Field field, bool scoring) {
  // Norms are looked up only when scoring. The uniform reader covers both other cases, so the
  // caller has no absent norms to handle.
  if (scoring) {
    std::optional<fieldnorm::FieldNormReader> found =
        KV_TRY(reader.fieldnorms_readers().reader_for_field(field));
    if (found) return reader.get_fieldnorms_reader(field);
  }
  return fieldnorm::FieldNormReader::uniform(reader.max_doc(), 1);
}

Result<std::optional<std::vector<std::pair<std::uint64_t, postings::SegmentPostings>>>>
open_phrase_postings(const index::SegmentReader& reader, const PhraseTerms& terms) {
  std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> out;
  out.reserve(terms.size());
  for (const auto& [offset, term] : terms) {
    auto inverted = KV_TRY(reader.inverted_index(term.field()));
    // The lookup leaves out the first byte of the serialized value, so that value must not be
    // empty. A failed read is passed on as an error, while a term that is not found ends the whole
    // phrase with none, since a phrase needs each of its terms.
    auto info = inverted->terms().get(term.serialized_value_bytes().subspan(1));
    if (!info) return std::unexpected(WendrixError(std::move(info.error())));
    if (!info->has_value()) return std::nullopt;
    postings::SegmentPostings postings = KV_TRY(inverted->read_postings_from_terminfo(
        **info, schema::IndexRecordOption::kWithFreqsAndPositions));
    out.emplace_back(offset, std::move(postings));
  }
  return out;
}

std::string phrase_terms_debug(const PhraseTerms& terms, bool alternate) {
  std::vector<std::string> items;
  for (const auto& [offset, term] : terms) {
    items.push_back(debug_pair(std::to_string(offset), term.debug_string(), alternate));
  }
  return debug_list(items, alternate);
}

Result<schema::Field> sort_phrase_terms(PhraseTerms& terms) {
  // Stability matters for terms that share an offset: offsets 2, 0, 2 become 0, 2, 2 with the two
  // at 2 in the order the caller gave.
  std::stable_sort(terms.begin(), terms.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const schema::Field field = terms[0].second.field();
  for (const auto& [offset, term] : terms) {
    if (term.field() != field) {
      return std::unexpected(WendrixError::invalid_argument(
          "All terms from a phrase query must belong to the same field"));
    }
  }
  return field;
}

Result<PhraseQuery> PhraseQuery::new_with_offset_and_slop(PhraseTerms terms, std::uint32_t slop) {
  // Must come before the sort, because sort_phrase_terms reads the first term without checking
  // that there is one.
  if (terms.size() < 2) {
    return std::unexpected(WendrixError::invalid_argument(
        "A phrase query is required to have strictly more than one term."));
  }
  const schema::Field field = KV_TRY(sort_phrase_terms(terms));
  return PhraseQuery(field, std::move(terms), slop);
}

Result<PhraseQuery> PhraseQuery::new_(std::vector<schema::Term> terms) {
  PhraseTerms with_offsets;
  for (std::size_t i = 0; i < terms.size(); ++i) with_offsets.emplace_back(i, std::move(terms[i]));
  return new_with_offset_and_slop(std::move(with_offsets), 0);
}

std::vector<schema::Term> PhraseQuery::phrase_terms() const {
  std::vector<schema::Term> out;
  for (const auto& [offset, term] : phrase_terms_) out.push_back(term);
  return out;
}

std::string PhraseQuery::fmt(bool alternate) const {
  return DebugStruct("PhraseQuery", alternate)
      .field("field", field_.debug_string())
      .field("phrase_terms", phrase_terms_debug(phrase_terms_, alternate))
      .field("slop", std::to_string(slop_))
      .finish();
}

Result<WeightBox> PhraseQuery::weight(const ScoringMode& mode) const {
  // The query was built without a schema, so a field without positions is first refused here.
  // open_phrase_postings asks for positions without checking again.
  KV_TRY(check_phrase_field(mode.schema(), field_));
  std::optional<Bm25Weight> bm25;
  if (mode.is_scoring_enabled()) {
    const std::vector<schema::Term> terms = phrase_terms();
    bm25.emplace(KV_TRY(Bm25Weight::for_terms(*mode.statistics_provider(), terms)));
  }
  // The terms are copied, so the weight does not depend on the query staying alive.
  return WeightBox(std::make_unique<PhraseWeight>(phrase_terms_, std::move(bm25), slop_));
}

void PhraseQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
}

Result<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(const index::SegmentReader& reader,
                                                                Score boost) const {
  std::optional<Bm25Weight> bm25;
  // The weight's own BM25 stays unchanged, so one weight can serve several segments and boosts. An
  // empty value means unscored, and has_value must be read for the norms before the value is moved
  // into the scorer.
  if (bm25_) bm25.emplace(boost == 1.0f ? *bm25_ : bm25_->boost_by(boost));
  fieldnorm::FieldNormReader norms =
      KV_TRY(phrase_field_norms(reader, phrase_terms_[0].second.field(), bm25.has_value()));
  auto postings = KV_TRY(open_phrase_postings(reader, phrase_terms_));
  if (!postings) return std::nullopt;
  return std::optional<PhraseScorer>(std::in_place, std::move(*postings), std::move(bm25),
                                     std::move(norms), slop_, 0);
}

}  // namespace wendrix::query
