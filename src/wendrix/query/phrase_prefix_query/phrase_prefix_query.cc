/*
 * Splits a list of terms into fixed terms and a final prefix, then finds the documents of a
 * segment where the two stand together. weight() answers a lone prefix with a range over the
 * dictionary; otherwise phrase_scorer() opens postings for the fixed terms and for each term the
 * prefix expands to. The fixed part leads the scorer: it moves to a document, then
 * matches_prefix() brings the expansions up to it and compares positions. Postings move forward
 * only, so documents have to be visited in ascending order.
 */
#include "wendrix/query/phrase_prefix_query/phrase_prefix_query.h"

#include <algorithm>

#include "base/thread.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/range_query/range_query.h"

namespace wendrix::query {

namespace {

// Shared by weight(), for a lone prefix, and by phrase_scorer(), for a prefix after fixed terms.
constexpr const char* kInvalidTypeCode = "The term has an invalid type code";

using Fixed = PhraseKind::SingleTerm;

}  // namespace

// The empty check comes first because back() needs an element. After sorting, the last term is
// moved out and popped, so phrase_terms_ holds just the fixed ones: (2, "ro"), (0, "big"), (1,
// "red") gives the prefix (2, "ro") and the fixed terms "big" and "red".
Result<PhrasePrefixQuery> PhrasePrefixQuery::new_with_offset(PhraseTerms terms) {
  if (terms.empty()) {
    return std::unexpected(WendrixError::invalid_argument(
        "A phrase prefix query is required to have at least one term."));
  }
  const schema::Field field = KV_TRY(sort_phrase_terms(terms));
  auto prefix = std::move(terms.back());
  terms.pop_back();
  return PhrasePrefixQuery(field, std::move(terms), std::move(prefix));
}

// Offsets are the list indexes, so the terms must stand directly one after another and the last in
// the list is the prefix.
Result<PhrasePrefixQuery> PhrasePrefixQuery::new_(std::vector<schema::Term> terms) {
  PhraseTerms with_offsets;
  for (std::size_t i = 0; i < terms.size(); ++i) with_offsets.emplace_back(i, std::move(terms[i]));
  return new_with_offset(std::move(with_offsets));
}

std::vector<schema::Term> PhrasePrefixQuery::phrase_terms() const {
  std::vector<schema::Term> out;
  for (const auto& [offset, term] : phrase_terms_) out.push_back(term);
  return out;
}

std::string PhrasePrefixQuery::fmt(bool alternate) const {
  return DebugStruct("PhrasePrefixQuery", alternate)
      .field("field", field_.debug_string())
      .field("phrase_terms", phrase_terms_debug(phrase_terms_, alternate))
      .field("prefix",
             debug_pair(std::to_string(prefix_.first), prefix_.second.debug_string(), alternate))
      .field("max_expansions", std::to_string(max_expansions_))
      .finish();
}

Result<WeightBox> PhrasePrefixQuery::weight(const ScoringMode& mode) const {
  const schema::ByteSpan bytes = prefix_.second.serialized_value_bytes();
  // This branch returns before the phrase field check and builds no BM25 weight, since there are
  // no fixed terms to take statistics from.
  if (phrase_terms_.empty()) {
    // Must precede the subspan below, which drops the leading type code and needs at least one
    // byte.
    if (!schema::detail::value_type_of(bytes)) {
      return std::unexpected(WendrixError::invalid_argument(kInvalidTypeCode));
    }
    const std::span<const std::uint8_t> value = bytes.subspan(1);
    using B = schema::Bound<std::vector<std::uint8_t>>;
    std::optional<std::vector<std::uint8_t>> end = prefix_end(value);
    // The range includes the prefix itself and excludes its end: "ro" covers everything from "ro"
    // up to but not including "rp". Without an end it runs to the last term of the dictionary.
    schema::BoundsRange<std::vector<std::uint8_t>> bounds{B::included({value.begin(), value.end()}),
                                                          end ? B::excluded(*end) : B::unbounded()};
    return WeightBox(
        std::make_unique<InvertedIndexRangeWeight>(field_, std::move(bounds), max_expansions_));
  }
  KV_TRY(check_phrase_field(mode.schema(), field_));
  std::optional<Bm25Weight> bm25;
  // Statistics come from the fixed terms alone. Without scoring bm25 stays empty, and
  // phrase_scorer() then also asks for no field norms.
  if (mode.is_scoring_enabled()) {
    const std::vector<schema::Term> terms = phrase_terms();
    bm25.emplace(KV_TRY(Bm25Weight::for_terms(*mode.statistics_provider(), terms)));
  }
  return WeightBox(std::make_unique<PhrasePrefixWeight>(phrase_terms_, prefix_, std::move(bm25),
                                                        max_expansions_));
}

void PhrasePrefixQuery::query_terms(const TermVisitor& visitor) const {
  for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
}

// Picks the walking method by the number of fixed terms, then moves to the first document that
// also matches the prefix, so a new scorer already stands on a match or at the end. With a single
// fixed term, bm25 and field_norms are not used.
PhrasePrefixScorer::PhrasePrefixScorer(
    std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> fixed,
    std::optional<Bm25Weight> bm25, fieldnorm::FieldNormReader field_norms,
    std::vector<postings::SegmentPostings> expansions, std::uint64_t prefix_offset)
    : expansion_postings_(std::move(expansions)), phrase_([&]() -> PhraseKind {
        if (fixed.empty())
          throw base::ThreadStop("PhrasePrefixScorer must have at least two terms");
        if (fixed.size() == 1) {
          // The shift is the distance from the fixed term to the prefix. With offsets 0 and 1 it
          // is 1, so a fixed term at position 7 is stored as 8, the place where the prefix word
          // must stand.
          Fixed single{{},
                       std::move(fixed[0].second),
                       static_cast<std::uint32_t>(prefix_offset - fixed[0].first)};
          single.fixed_positions.reserve(100);
          return PhraseKind{std::move(single)};
        }
        return PhraseKind{
            PhraseScorer(std::move(fixed), std::move(bm25), std::move(field_norms), 0, 1)};
      }()) {
  // The query puts the prefix last, so it is the largest offset and expanded positions stay.
  expansion_offset_ = 0;
  expansion_positions_.reserve(100);
  // The end is tested first because matches_prefix() reads positions and needs a current document.
  if (doc() != END_OF_DOCS && !matches_prefix()) advance();
}

DocId PhrasePrefixScorer::doc() const {
  if (const auto* single = std::get_if<Fixed>(&phrase_.value)) return single->fixed_postings.doc();
  return std::get<PhraseScorer>(phrase_.value).doc();
}

// Needs a current document. Finds the positions where the prefix word would have to stand, then
// counts the expansions found there.
bool PhrasePrefixScorer::matches_prefix() {
  const DocId d = doc();
  std::vector<std::uint32_t>* candidates;
  if (auto* single = std::get_if<Fixed>(&phrase_.value)) {
    // Positions are appended, so this guard keeps a second call on the same document from adding
    // them twice. move_fixed() empties the list for the next document.
    if (single->fixed_positions.empty()) {
      single->fixed_postings.append_positions_with_offset(single->fixed_offset,
                                                          single->fixed_positions);
    }
    candidates = &single->fixed_positions;
  } else {
    PhraseScorer& phrase = std::get<PhraseScorer>(phrase_.value);
    // Narrows the candidates in place to the positions also found in next_positions, so only
    // complete fixed phrases are left to compare with the expansions.
    intersect_in_place(phrase.candidate_positions(), phrase.next_positions());
    candidates = &phrase.candidate_positions();
  }
  if (candidates->empty()) {
    phrase_freq_ = 0;
    return false;
  }
  std::uint32_t total = 0;
  for (postings::SegmentPostings& expansion : expansion_postings_) {
    // An expansion already past the document is left where it is, as it may serve a later one. For
    // document 10, one at 12 is skipped, while one at 7 is moved and counts only if it lands on
    // 10.
    if (expansion.doc() > d || expansion.seek(d) > d) continue;
    expansion_positions_.clear();
    expansion.append_positions_with_offset(expansion_offset_, expansion_positions_);
    // The loop does not stop at the first hit, because phrase_freq_ is the sum over the
    // expansions. Candidates 3 and 8 against expansion positions 8 and 9 add 1.
    total += exact_match_count(*candidates, expansion_positions_);
  }
  phrase_freq_ = total;
  return total > 0;
}

// The target is ignored when seek is false. The caller has to run matches_prefix() afterwards,
// since the new document is known to fit only the fixed part.
DocId PhrasePrefixScorer::move_fixed(bool seek, DocId target) {
  if (auto* single = std::get_if<Fixed>(&phrase_.value)) {
    // Without this the positions of the previous document would be taken for those of the new one.
    single->fixed_positions.clear();
    return seek ? single->fixed_postings.seek(target) : single->fixed_postings.advance();
  }
  PhraseScorer& phrase = std::get<PhraseScorer>(phrase_.value);
  return seek ? phrase.seek(target) : phrase.advance();
}

DocId PhrasePrefixScorer::advance() {
  for (;;) {
    const DocId d = move_fixed(false, 0);
    if (d == END_OF_DOCS || matches_prefix()) return d;
  }
}

// If the fixed part lands on a document without a fitting expansion, advance() goes on to the next
// one that has it.
DocId PhrasePrefixScorer::seek(DocId target) {
  const DocId d = move_fixed(true, target);
  if (d != END_OF_DOCS && !matches_prefix()) return advance();
  return d;
}

// Tests a single document and does not search on for the next match. For target 20, a fixed part
// landing on 23 gives the lower bound 23, and one landing on 20 without the prefix gives 21.
// Unless the outcome is found, doc() may be a document that does not match.
SeekDangerOutcome PhrasePrefixScorer::seek_danger(DocId target) {
  if (target > END_OF_DOCS - 1) return SeekDangerOutcome::lower_bound(target);
  DocId d = doc();
  // Moves only when behind, as the postings cannot go back.
  if (d < target) d = move_fixed(true, target);
  if (d != target) return SeekDangerOutcome::lower_bound(d);
  return matches_prefix() ? SeekDangerOutcome::found() : SeekDangerOutcome::lower_bound(target + 1);
}

// Taken from the fixed part alone; the prefix test can only remove documents from it.
std::uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<Fixed>(&phrase_.value)) {
    return single->fixed_postings.size_hint();
  }
  return std::get<PhraseScorer>(phrase_.value).size_hint();
}

// A single fixed term gives a constant 1 once its positions are read. With more, the score is that
// of the fixed phrase, and phrase_freq_ does not enter into it.
Score PhrasePrefixScorer::score() {
  if (auto* single = std::get_if<Fixed>(&phrase_.value)) {
    return single->fixed_positions.empty() ? 0.0f : 1.0f;
  }
  return std::get<PhraseScorer>(phrase_.value).score();
}

// Moving returns only a document id, so a failed read has to be asked for here. Expansions are
// included because one that broke off would lose matches unnoticed.
Result<void> PhrasePrefixScorer::status() const {
  if (const auto* single = std::get_if<Fixed>(&phrase_.value)) {
    KV_TRY(single->fixed_postings.status());
  } else {
    KV_TRY(std::get<PhraseScorer>(phrase_.value).status());
  }
  for (const postings::SegmentPostings& e : expansion_postings_) KV_TRY(e.status());
  return {};
}

Result<std::optional<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(
    const index::SegmentReader& reader, Score boost) const {
  std::optional<Bm25Weight> bm25;
  if (bm25_) bm25.emplace(boost == 1.0f ? *bm25_ : bm25_->boost_by(boost));
  fieldnorm::FieldNormReader norms =
      KV_TRY(phrase_field_norms(reader, phrase_terms_[0].second.field(), bm25.has_value()));
  auto fixed = KV_TRY(open_phrase_postings(reader, phrase_terms_));
  // Ends before the dictionary is walked, so no expansion is opened for a segment that cannot
  // match.
  if (!fixed) return std::nullopt;

  const schema::Term& prefix = prefix_.second;
  // weight() checks the type code only for a lone prefix, so it is checked here before the first
  // byte is cut off.
  if (!schema::detail::value_type_of(prefix.serialized_value_bytes())) {
    return std::unexpected(WendrixError::invalid_argument(kInvalidTypeCode));
  }
  auto inverted = KV_TRY(reader.inverted_index(prefix.field()));
  const std::span<const std::uint8_t> value = prefix.serialized_value_bytes().subspan(1);
  auto builder = inverted->terms().range();
  builder.ge(value);
  const std::optional<std::vector<std::uint8_t>> end = prefix_end(value);
  if (end) builder.lt(*end);
  termdict::TermStreamer stream = builder.into_stream();
  std::vector<postings::SegmentPostings> expansions;
  expansions.reserve(max_expansions_);
  // The limit is tested before the stream moves. It counts dictionary terms, not matches: if 200
  // terms start with the prefix, the default takes the first 50 in byte order and the rest are not
  // looked for.
  while (expansions.size() < max_expansions_ && stream.advance()) {
    auto info = stream.value();
    if (!info) return std::unexpected(WendrixError(std::move(info.error())));
    // Positions are required because matches_prefix() compares them with those of the fixed part.
    expansions.push_back(KV_TRY(inverted->read_postings_from_terminfo(
        *info, schema::IndexRecordOption::kWithFreqsAndPositions)));
  }
  // The loop also ends when the stream fails, so the status tells a finished walk from a broken
  // one. Otherwise a partial expansion would pass as complete.
  if (auto status = stream.status(); !status) {
    return std::unexpected(WendrixError(std::move(status.error())));
  }
  // The expansions may be empty, in which case the scorer runs to the end without a match. The
  // fixed list has at least one entry, because weight() handles a lone prefix separately.
  return std::optional<PhrasePrefixScorer>(std::in_place, std::move(*fixed), std::move(bm25),
                                           std::move(norms), std::move(expansions), prefix_.first);
}

}  // namespace wendrix::query
