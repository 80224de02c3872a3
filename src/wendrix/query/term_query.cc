/*
 * Turns a single term into matching, scored documents. The query checks the term against the
 * schema and yields either a column range or a term weight. The weight looks the term up in a
 * segment through specialized_scorer, whose answer is no documents, all documents, or a BM25
 * scorer over the postings; the scorer, explain and for_each methods build on that answer. Damaged
 * postings show in the scorer's status and not in its documents, so the loops ask for it before
 * reporting success. Block bounds must not fall below a real score, or pruning would lose hits.
 */
#include "wendrix/query/term_query.h"

#include <cmath>
#include <optional>

#include "base/result.h"
#include "base/text.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/query/range_query/range_query.h"
#include "wendrix/query/work_check.h"

namespace wendrix::query {

namespace {

constexpr const char* kInvalidTypeCode = "The term has an invalid type code";

// A few ulps above value, so that f32 rounding of a real score never lands above the bound.
float round_up(float value) {
  for (int i = 0; i < 4; ++i) value = std::nextafter(value, INFINITY);
  return value;
}

}  // namespace

bool is_indexed(const schema::FieldType& field_type) {
  using Kind = schema::FieldType::Kind;
  switch (field_type.kind()) {
    case Kind::kStr:
      return field_type.text_options()->indexing.has_value();
    case Kind::kJsonObject:
      return field_type.json_object_options()->indexing.has_value();
    // Facet fields have no option to consult and count as indexed in all cases.
    case Kind::kFacet:
      return true;
    case Kind::kIpAddr:
      return field_type.ip_addr_options()->indexed;
    case Kind::kDate:
      return field_type.date_options()->indexed;
    case Kind::kBytes:
      return field_type.bytes_options()->indexed;
    // Kinds without a case of their own are read through the numeric options, so a kind that keeps
    // its options elsewhere needs its own case.
    default:
      return field_type.numeric_options()->indexed;
  }
}

std::string TermQuery::fmt(bool) const { return "TermQuery(" + term_.debug_string() + ")"; }

Result<WeightBox> TermQuery::weight(const ScoringMode& mode) const {
  // The dictionary lookup later strips the first byte of these bytes, so a term without a
  // recognised type code is refused before anything relies on that layout.
  if (!schema::detail::value_type_of(term_.serialized_value_bytes())) {
    return std::unexpected(WendrixError::invalid_argument(kInvalidTypeCode));
  }
  const schema::FieldType& type = mode.schema().get_field_entry(term_.field()).field_type();
  // The column can say which documents match but supplies no BM25 score. With scoring on, an
  // unindexed field therefore goes on to specialized_weight and gets its schema error.
  if (!is_indexed(type) && type.is_fast() && !mode.is_scoring_enabled() &&
      term_.typ() != schema::Type::kFacet) {
    // The exact-value range answers from the column.
    RangeQuery range({schema::Bound<schema::Term>::included(term_),
                      schema::Bound<schema::Term>::included(term_)});
    return range.weight(mode);
  }
  std::unique_ptr<TermWeight> w = KV_TRY(specialized_weight(mode));
  return WeightBox(std::move(w));
}

Result<std::unique_ptr<TermWeight>> TermQuery::specialized_weight(const ScoringMode& mode) const {
  // Checked here as well, because callers may come straight to this method without going through
  // weight.
  if (!schema::detail::value_type_of(term_.serialized_value_bytes())) {
    return std::unexpected(WendrixError::invalid_argument(kInvalidTypeCode));
  }
  const schema::FieldEntry& entry = mode.schema().get_field_entry(term_.field());
  if (!is_indexed(entry.field_type())) {
    return std::unexpected(WendrixError::schema_error("Field " + base::debug_quoted(entry.name()) +
                                                      " is not indexed."));
  }
  if (mode.is_scoring_enabled()) {
    Bm25Weight weight = KV_TRY(Bm25Weight::for_terms(*mode.statistics_provider(),
                                                     std::span<const schema::Term>(&term_, 1)));
    return std::make_unique<TermWeight>(term_, record_option_, std::move(weight), true);
  }
  // Built once: its norms and explanation are shared read-only, and every delete by term of an
  // index writer asks for one.
  static const Bm25Weight kNoScore = Bm25Weight::new_(Explanation("<no score>", 1.0f), 1.0f);
  // Nothing will read term frequencies, so the requested record option gives way to document ids
  // alone.
  return std::make_unique<TermWeight>(term_, schema::IndexRecordOption::kBasic, kNoScore, false);
}

TermScorer::TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorms,
                       Bm25Weight weight, std::optional<std::array<float, 256>> segment_norms,
                       float segment_average)
    : postings_(std::move(postings)),
      fieldnorms_(std::move(fieldnorms)),
      weight_(std::move(weight)),
      segment_norms_(std::move(segment_norms)) {
  const float query_average = weight_.average_fieldnorm();
  // BM25 length norms shrink as the average grows, so a query average above the segment's lets
  // real scores exceed the stored maxima. With averages of 5 and 10 the scale is 0.5, and no query
  // norm is below half the segment's. When the segment average is the larger one, the query norms
  // are no smaller and the scale stays 1.
  if (segment_norms_ && query_average > 0.0f && segment_average < query_average) {
    norm_scale_ = segment_average / query_average;
  }
}

// The scorer must stand on a member, as TermWeight::explain ensures by seeking first.
Explanation TermScorer::explain() const {
  const DocId d = postings_.doc();
  return weight_.explain(fieldnorm_id(d), postings_.term_freq());
}

Score TermScorer::block_max_score() {
  postings::BlockSegmentPostings& block = postings_.block_cursor();
  const postings::SkipReader& skip = block.skip_reader();
  // A block that is not packed is bounded by the block cursor itself, using the query's own norms
  // and weight.
  if (!skip.is_packed()) return block.block_max_score(fieldnorms_, weight_);
  const std::uint32_t tf = skip.block_max_tf();
  // Without a stored pair (no fieldnorms, no frequencies) tf / (tf + norm) still never
  // exceeds 1.
  if (!segment_norms_ || tf == 0) return round_up(weight_.score_multiplier());
  const float tff = static_cast<float>(tf);
  // Scaling every norm by one factor keeps the order of tf / norm, so the stored pair still marks
  // the block's best document. With tf 3, norm 2 and scale 0.5 the fraction rises from 3/5 to 3/4,
  // which covers the query's smaller norms.
  const float norm = norm_scale_ * (*segment_norms_)[skip.block_max_fieldnorm_id()];
  return round_up(tff / (tff + norm) * weight_.score_multiplier());
}

Result<TermScorerChoice> TermWeight::specialized_scorer(const index::SegmentReader& reader,
                                                        Score boost) const {
  auto inverted = KV_TRY(reader.inverted_index(term_.field()));
  auto info = inverted->terms().get(term_.serialized_value_bytes().subspan(1));
  if (!info) return std::unexpected(WendrixError(std::move(info.error())));
  if (!info->has_value()) return TermScorerChoice{TermScorerChoice::Empty{}};
  // A term held by as many documents as the segment has is in all of them, so its postings need
  // not be read. With scoring on they are still needed, since scores differ by document.
  if (!scoring_enabled_ && (*info)->doc_freq == reader.max_doc()) {
    return TermScorerChoice{TermScorerChoice::AllMatch{reader.max_doc()}};
  }
  postings::SegmentPostings postings =
      KV_TRY(inverted->read_postings_from_terminfo(**info, record_option_));
  std::optional<fieldnorm::FieldNormReader> norms;
  std::optional<std::array<float, 256>> segment_norms;
  float segment_average = 0.0f;
  if (scoring_enabled_) {
    std::optional<fieldnorm::FieldNormReader> found =
        KV_TRY(reader.fieldnorms_readers().reader_for_field(term_.field()));
    // A field without fieldnorms is no error; it falls back to the uniform norms below.
    if (found) {
      // The checked reader: a sub-file of another length than the segment is damage.
      norms.emplace(KV_TRY(reader.get_fieldnorms_reader(term_.field())));
      // The average the postings serializer chose the stored block maxima under.
      segment_average =
          static_cast<float>(inverted->total_num_tokens()) / static_cast<float>(reader.max_doc());
      // An empty segment divides by zero and a field without tokens averages 0. Either way no
      // segment norms are kept, and packed blocks use the looser bound of the score multiplier.
      if (std::isfinite(segment_average) && segment_average > 0.0f) {
        segment_norms = Bm25Weight::new_(Explanation("", 1.0f), segment_average).length_norms();
      }
    }
  }
  if (!norms) norms.emplace(fieldnorm::FieldNormReader::uniform(reader.max_doc(), 1));
  // The boost goes into the weight, so scores and block bounds carry it alike and stay comparable.
  return TermScorerChoice{std::make_unique<TermScorer>(std::move(postings), std::move(*norms),
                                                       weight_.boost_by(boost),
                                                       std::move(segment_norms), segment_average)};
}

Result<ScorerBox> TermWeight::scorer(const index::SegmentReader& reader, Score boost) const {
  TermScorerChoice c = KV_TRY(specialized_scorer(reader, boost));
  if (auto* s = std::get_if<std::unique_ptr<TermScorer>>(&c.choice))
    return ScorerBox(std::move(*s));
  if (auto* all = std::get_if<TermScorerChoice::AllMatch>(&c.choice)) {
    return ScorerBox(std::make_unique<AllScorer>(all->max_doc));
  }
  return ScorerBox(std::make_unique<EmptyScorer>());
}

Result<Explanation> TermWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  TermScorerChoice c = KV_TRY(specialized_scorer(reader, 1.0f));
  if (auto* s = std::get_if<std::unique_ptr<TermScorer>>(&c.choice)) {
    // Seeking to END_OF_DOCS would answer END_OF_DOCS and look like a match, hence the check
    // before the seek.
    if (doc < END_OF_DOCS && (*s)->seek(doc) == doc) {
      Explanation e = (*s)->explain();
      e.add_context("Term=" + term_.debug_string());
      return e;
    }
  } else if (auto* all = std::get_if<TermScorerChoice::AllMatch>(&c.choice)) {
    if (doc < all->max_doc) return Explanation("AllQuery", 1.0f);
  }
  return std::unexpected(does_not_match(doc));
}

Result<std::uint32_t> TermWeight::count(const index::SegmentReader& reader) const {
  // Without deletes the dictionary's document frequency is already the count, and no postings are
  // opened. With deletes the documents must be walked against the alive set.
  if (!reader.alive_bitset()) {
    auto inverted = KV_TRY(reader.inverted_index(term_.field()));
    auto info = inverted->terms().get(term_.serialized_value_bytes().subspan(1));
    if (!info) return std::unexpected(WendrixError(std::move(info.error())));
    return info->has_value() ? (*info)->doc_freq : 0u;
  }
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  const std::uint32_t n = s->count(*reader.alive_bitset());
  // A walk cut short by damage would leave too small a count, so the status is checked before the
  // number is returned.
  if (auto* term = dynamic_cast<TermScorer*>(s.get())) KV_TRY(term->status());
  return n;
}

Result<void> TermWeight::for_each(const index::SegmentReader& reader,
                                  const ScoredDocCallback& callback) const {
  TermScorerChoice c = KV_TRY(specialized_scorer(reader, 1.0f));
  if (auto* all = std::get_if<TermScorerChoice::AllMatch>(&c.choice)) {
    for (DocId d = 0; d < all->max_doc; ++d) callback(d, 1.0f);
    return {};
  }
  auto* s = std::get_if<std::unique_ptr<TermScorer>>(&c.choice);
  if (s == nullptr) return {};
  TermScorer& scorer = **s;
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.advance()) callback(d, scorer.score());
  return scorer.status();
}

Result<void> TermWeight::for_each_no_score(const index::SegmentReader& reader,
                                           const DocBatchCallback& callback) const {
  TermScorerChoice c = KV_TRY(specialized_scorer(reader, 1.0f));
  std::unique_ptr<DocSet> set;
  if (auto* all = std::get_if<TermScorerChoice::AllMatch>(&c.choice)) {
    set = std::make_unique<AllScorer>(all->max_doc);
  } else if (auto* s = std::get_if<std::unique_ptr<TermScorer>>(&c.choice)) {
    set = std::move(*s);
  } else {
    return {};
  }
  // Null for the all-documents scorer, which reads no postings and has no status to ask for.
  auto* term = dynamic_cast<TermScorer*>(set.get());
  DocBuffer block;
  for (;;) {
    const std::size_t n = set->fill_buffer(block);
    // Damage found while filling the block: none of it is handed over.
    if (term != nullptr) KV_TRY(term->status());
    callback(std::span<const DocId>(block.data(), n));
    // A short block marks the end. When the total is a multiple of 64 the last call carries an
    // empty span: 128 documents arrive as 64, 64 and 0, so the callback has to accept none.
    if (n != DOC_BUFFER_LEN) return {};
  }
}

Result<void> for_each_pruning_term_scorer(TermScorer& scorer, Score threshold,
                                          const PruningCallback& callback) {
  DocId target = scorer.doc();
  for (;;) {
    // Only skip data is touched while blocks are passed over. With threshold 2.0, a block bounded
    // by 1.8 and ending at document 300 is dropped and the next one is judged from 301.
    if (threshold > scorer.block_max_score()) {
      const DocId last = scorer.last_doc_in_block();
      if (last == END_OF_DOCS) break;
      target = last + 1;
      scorer.shallow_seek(target);
      continue;
    }
    // The shallow seeks moved the skip data but left the postings behind, so a real seek is needed
    // before documents and scores are read.
    DocId doc = scorer.seek(target);
    bool block_done = false;
    while (!block_done) {
      if (doc == END_OF_DOCS) return scorer.status();
      work_step();
      const Score score = scorer.score();
      // A raised threshold applies to the next document at once, but the block bound is tested
      // again only at the next block.
      if (score > threshold) threshold = callback(doc, score);
      // Leaving on the last document, before advancing, lets the next block be tested against its
      // bound before it is decoded.
      if (doc == scorer.last_doc_in_block()) {
        target = doc + 1;
        scorer.shallow_seek(target);
        block_done = true;
      } else {
        doc = scorer.advance();
      }
    }
  }
  return scorer.status();
}

Result<void> TermWeight::for_each_pruning(const index::SegmentReader& reader, Score threshold,
                                          const PruningCallback& callback) const {
  TermScorerChoice c = KV_TRY(specialized_scorer(reader, 1.0f));
  // This answer arises only with scoring disabled, where there are no scores to prune by. A term
  // absent from the segment is no error and just produces no calls.
  if (std::holds_alternative<TermScorerChoice::AllMatch>(c.choice)) {
    return std::unexpected(WendrixError::invalid_argument(
        "for each pruning should only be called if scoring is enabled"));
  }
  auto* s = std::get_if<std::unique_ptr<TermScorer>>(&c.choice);
  if (s == nullptr) return {};
  return for_each_pruning_term_scorer(**s, threshold, callback);
}

}  // namespace wendrix::query
