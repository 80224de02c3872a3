#include "wendrix/query/term_query.h"

#include <array>
#include <optional>

#include "base/result.h"
#include "base/text.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/const_scorer.h"
#include "wendrix/query/empty_scorer.h"

namespace wendrix::query {

bool is_indexed(const schema::FieldType& field_type) {
  using Kind = schema::FieldType::Kind;
  switch (field_type.kind()) {
    case Kind::kStr:
      return field_type.text_options()->indexing.has_value();
    case Kind::kJsonObject:
      return field_type.json_object_options()->indexing.has_value();
    case Kind::kFacet:
      return true;
    case Kind::kIpAddr:
      return field_type.ip_addr_options()->indexed;
    case Kind::kDate:
      return field_type.date_options()->indexed;
    case Kind::kBytes:
      return field_type.bytes_options()->indexed;
    default:
      return field_type.numeric_options()->indexed;
  }
}

Result<std::unique_ptr<Weight>> TermQuery::weight_without_scoring(
    const schema::Schema& schema) const {
  const schema::FieldEntry& entry = schema.get_field_entry(term_.field());
  if (!is_indexed(entry.field_type())) {
    return std::unexpected(WendrixError::schema_error("Field " + base::debug_quoted(entry.name()) +
                                                      " is not indexed."));
  }
  return std::unique_ptr<Weight>(std::make_unique<TermWeight>(term_));
}

namespace {

// What one segment holds of a term.
struct SegmentTerm {
  enum class Kind : std::uint8_t { kAbsent, kEveryDoc, kPostings };
  Kind kind = Kind::kAbsent;
  std::optional<postings::SegmentPostings> postings;
};

Result<SegmentTerm> open_term(const schema::Term& term, const index::SegmentReader& reader) {
  auto inverted = KV_TRY(reader.inverted_index(term.field()));
  auto info = inverted->terms().get(term.serialized_value_bytes().subspan(1));
  if (!info) return std::unexpected(WendrixError(std::move(info.error())));
  if (!info->has_value()) return SegmentTerm{};
  // Every document holds the term: no postings need decoding.
  if ((*info)->doc_freq == reader.max_doc()) return SegmentTerm{SegmentTerm::Kind::kEveryDoc, {}};
  auto postings =
      KV_TRY(inverted->read_postings_from_terminfo(**info, schema::IndexRecordOption::kBasic));
  return SegmentTerm{SegmentTerm::Kind::kPostings, std::move(postings)};
}

}  // namespace

Result<ScorerBox> TermWeight::scorer(const index::SegmentReader& reader, Score boost) const {
  SegmentTerm term = KV_TRY(open_term(term_, reader));
  switch (term.kind) {
    case SegmentTerm::Kind::kAbsent:
      return ScorerBox(std::make_unique<EmptyScorer>());
    case SegmentTerm::Kind::kEveryDoc:
      return AllWeight().scorer(reader, boost);
    case SegmentTerm::Kind::kPostings:
      break;
  }
  return ScorerBox(
      std::make_unique<ConstScorer<postings::SegmentPostings>>(std::move(*term.postings), boost));
}

Result<Explanation> TermWeight::explain(const index::SegmentReader& reader, DocId doc) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  if (s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("TermQuery", s->score());
}

Result<std::uint32_t> TermWeight::count(const index::SegmentReader& reader) const {
  SegmentTerm term = KV_TRY(open_term(term_, reader));
  switch (term.kind) {
    case SegmentTerm::Kind::kAbsent:
      return 0;
    case SegmentTerm::Kind::kEveryDoc:
      return reader.num_docs();
    case SegmentTerm::Kind::kPostings:
      break;
  }
  postings::SegmentPostings& postings = *term.postings;
  const std::uint32_t n = reader.alive_bitset() ? postings.count(*reader.alive_bitset())
                                                : postings.count_including_deleted();
  KV_TRY(postings.status());
  return n;
}

Result<void> TermWeight::for_each_no_score(const index::SegmentReader& reader,
                                           const DocBatchCallback& callback) const {
  SegmentTerm term = KV_TRY(open_term(term_, reader));
  switch (term.kind) {
    case SegmentTerm::Kind::kAbsent:
      return {};
    case SegmentTerm::Kind::kEveryDoc: {
      AllScorer all(reader.max_doc());
      for_each_docset_buffered(all, callback);
      return {};
    }
    case SegmentTerm::Kind::kPostings:
      break;
  }
  postings::SegmentPostings& postings = *term.postings;
  DocBuffer block;
  for (;;) {
    const std::size_t n = postings.fill_buffer(block);
    // Damage found while filling the block: none of it is handed over.
    KV_TRY(postings.status());
    callback(std::span<const DocId>(block.data(), n));
    if (n != DOC_BUFFER_LEN) return {};
  }
}

}  // namespace wendrix::query
