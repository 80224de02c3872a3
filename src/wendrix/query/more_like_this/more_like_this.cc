/*
 * Turns a stored document, or field values given directly, into a boolean query over its highest
 * scoring terms. MoreLikeThisQuery::weight collects the values by field, add_term_frequencies
 * counts their terms into one map shared by all fields, create_score_term filters and ranks them,
 * and create_query makes one Should clause per term. Each step feeds the next, and the first error
 * ends the chain. Document counts come from the searcher, so the query cannot be weighed with
 * scoring disabled.
 */
#include "wendrix/query/more_like_this/more_like_this.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <queue>

#include "base/result.h"
#include "base/text.h"
#include "wendrix/core/searcher.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/term_query.h"
#include "wendrix/tokenizer/facet_tokenizer.h"
#include "wendrix/tokenizer/tokenizer_manager.h"

namespace wendrix::query {

namespace {

using schema::FieldType;
using schema::Term;
using schema::document::OwnedValue;

// Higher scores first; scores that do not compare count as equal, and equal scores put the
// smaller term first, so the order is total and the same in every request.
bool is_better(const ScoreTerm& a, const ScoreTerm& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  return a.term < b.term;
}

std::string optional_debug(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace

std::string f64_word(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can be long: 5e-324 needs 326 characters, so a buffer sized for exponent form
  // would be too small.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Both length limits are inclusive and count bytes, not characters: with limits 3 and 5, words of
// 3, 4 and 5 bytes stay. An unset limit does not apply, and an empty word is noise under any
// settings.
bool MoreLikeThis::is_noise_word(std::string_view word) const {
  if (word.empty()) return true;
  if (min_word_length && word.size() < *min_word_length) return true;
  if (max_word_length && word.size() > *max_word_length) return true;
  return std::find(stop_words.begin(), stop_words.end(), word) != stop_words.end();
}

// Adds to the counts already in the map, so calls for several fields build on one another. After
// an error the map may hold the counts of values seen before the bad one.
Result<void> MoreLikeThis::add_term_frequencies(const core::Searcher& searcher, schema::Field field,
                                                const std::vector<OwnedValue>& values,
                                                TermFrequencies& frequencies) const {
  const schema::Schema& schema = searcher.schema();
  // Guards the entry lookup below, because the caller may have supplied the field itself.
  if (field.id >= schema.num_fields()) {
    return std::unexpected(
        WendrixError::schema_error("Field " + field.debug_string() + " is not in the schema."));
  }
  const FieldType& type = schema.get_field_entry(field).field_type();
  // A field that is not indexed adds no terms and is not an error, so stored-only fields of a
  // document do no harm.
  if (!is_indexed(type)) return {};
  auto count = [&](Term term) { ++frequencies[std::move(term)]; };
  auto count_word = [&](std::string_view word) {
    if (!is_noise_word(word)) count(Term::from_field_text(field, word));
  };
  const auto invalid_value = [] {
    return std::unexpected(WendrixError::invalid_argument("invalid value"));
  };
  switch (type.kind()) {
    case FieldType::Kind::kStr: {
      // May be empty when no tokenizer has the configured name; plain strings are then skipped,
      // while pre-tokenized values still count.
      std::optional<tokenizer::TextAnalyzer> analyzer =
          searcher.index().tokenizers().get(type.text_options()->indexing->tokenizer);
      for (const OwnedValue& v : values) {
        if (const auto* text = std::get_if<std::string>(&v.storage())) {
          if (!analyzer) continue;
          auto stream = analyzer->token_stream(*text);
          while (stream.advance()) count_word(stream.token().text);
        } else if (const auto* pre = std::get_if<tokenizer::PreTokenizedString>(&v.storage())) {
          // These tokens are counted as they stand, without passing through the field's analyzer.
          for (const auto& token : pre->tokens) count_word(token.text);
        }
      }
      return {};
    }
    case FieldType::Kind::kU64:
      for (const OwnedValue& v : values) {
        const auto* n = std::get_if<std::uint64_t>(&v.storage());
        if (n == nullptr) return invalid_value();
        // Numbers go through the word filter as decimal text: with a minimum word length of 3, the
        // value 42 is dropped.
        if (!is_noise_word(std::to_string(*n))) count(Term::from_field_u64(field, *n));
      }
      return {};
    case FieldType::Kind::kI64:
      for (const OwnedValue& v : values) {
        const auto* n = std::get_if<std::int64_t>(&v.storage());
        if (n == nullptr) return invalid_value();
        if (!is_noise_word(std::to_string(*n))) count(Term::from_field_i64(field, *n));
      }
      return {};
    case FieldType::Kind::kF64:
      for (const OwnedValue& v : values) {
        const auto* n = std::get_if<double>(&v.storage());
        if (n == nullptr) return invalid_value();
        if (!is_noise_word(f64_word(*n))) count(Term::from_field_f64(field, *n));
      }
      return {};
    case FieldType::Kind::kDate:
      for (const OwnedValue& v : values) {
        const auto* d = std::get_if<wendrix_common::DateTime>(&v.storage());
        if (d == nullptr) return invalid_value();
        // Whole seconds, truncated toward zero.
        const std::int64_t secs = d->into_timestamp_nanos() / 1'000'000'000;
        // Dates skip the noise filter. Cutting to seconds makes values within one second count as
        // one term: 1.2 s and 1.9 s both become 1 s.
        count(Term::from_field_date(field, wendrix_common::DateTime::from_timestamp_secs(secs)));
      }
      return {};
    case FieldType::Kind::kFacet: {
      // All values are checked before any is counted, so the std::get below cannot meet another
      // type.
      for (const OwnedValue& v : values) {
        if (!std::holds_alternative<schema::Facet>(v.storage())) {
          return std::unexpected(WendrixError::invalid_argument("invalid field value"));
        }
      }
      tokenizer::FacetTokenizer facets;
      for (const OwnedValue& v : values) {
        auto stream = facets.token_stream(std::get<schema::Facet>(v.storage()).encoded_str());
        while (stream.advance()) count_word(stream.token().text);
      }
      return {};
    }
    default:
      return {};
  }
}

// Ranks the counted terms by frequency times rarity and returns them best first.
Result<std::vector<ScoreTerm>> MoreLikeThis::create_score_term(
    const core::Searcher& searcher, const TermFrequencies& frequencies) const {
  std::uint64_t num_docs = 0;
  for (const index::SegmentReader& r : searcher.segment_readers()) num_docs += r.num_docs();
  // The queue puts the element that orders last on top; with better terms ordered first, that is
  // the weakest one kept.
  auto worse_on_top = [](const ScoreTerm& a, const ScoreTerm& b) { return is_better(a, b); };
  std::priority_queue<ScoreTerm, std::vector<ScoreTerm>, decltype(worse_on_top)> queue(
      worse_on_top);
  for (const auto& [term, tf] : frequencies) {
    // Tested before the document frequency is looked up, which spares the index a lookup for terms
    // dropped anyway.
    if (min_term_frequency && tf < *min_term_frequency) continue;
    const std::uint64_t df = KV_TRY(searcher.doc_freq(term));
    if (min_doc_frequency && df < *min_doc_frequency) continue;
    // Applies even without a minimum: a term found in no document could not match anything.
    if (df == 0) continue;
    if (max_doc_frequency && df > *max_doc_frequency) continue;
    // Deleted documents count in df but not in N: the difference saturates at 0.
    const std::uint64_t rest = num_docs > df ? num_docs - df : 0;
    // Rare terms weigh more. With 10 documents and df 2 this is ln(1 + 8.5 / 2.5), about 1.48, so
    // a term seen 3 times scores about 4.45. The 1 inside the logarithm keeps the result above
    // zero even when rest is 0.
    const float idf =
        std::log(1.0f + (static_cast<float>(rest) + 0.5f) / (static_cast<float>(df) + 0.5f));
    ScoreTerm candidate{term, static_cast<float>(tf) * idf};
    if (!max_query_terms || queue.size() <= *max_query_terms) {
      queue.push(std::move(candidate));
    } else if (is_better(candidate, queue.top())) {
      queue.pop();
      queue.push(std::move(candidate));
    }
  }
  std::vector<ScoreTerm> out;
  out.reserve(queue.size());
  while (!queue.empty()) {
    out.push_back(queue.top());
    queue.pop();
  }
  // The queue empties weakest first, so the list is turned round.
  std::reverse(out.begin(), out.end());
  return out;
}

BooleanQuery MoreLikeThis::create_query(std::vector<ScoreTerm> terms) const {
  // The divisor below is read from the front, so the terms are sorted here whatever order the
  // caller used.
  std::stable_sort(terms.begin(), terms.end(), is_better);
  // The 1.0 only avoids reading the front of an empty list; the loop that divides by it does not
  // run then.
  const float best = terms.empty() ? 1.0f : terms.front().score;
  std::vector<BooleanQuery::Clause> clauses;
  clauses.reserve(terms.size());
  for (ScoreTerm& t : terms) {
    QueryBox q = std::make_unique<TermQuery>(std::move(t.term), schema::IndexRecordOption::kBasic);
    // Boosts are relative to the best term: with factor 1.5 and scores 4 and 2 they are 1.5 and
    // 0.75. Without a factor the term queries stay unboosted.
    if (boost_factor)
      q = std::make_unique<BoostQuery>(std::move(q), (t.score * *boost_factor) / best);
    clauses.emplace_back(Occur::Should, std::move(q));
  }
  // One matching term is enough for a document; with no clauses the minimum drops to 0, since none
  // could be met.
  const std::size_t minimum = clauses.empty() ? 0 : 1;
  return BooleanQuery(std::move(clauses), minimum);
}

std::string MoreLikeThis::fmt(bool alternate) const {
  std::vector<std::string> stops;
  for (const std::string& s : stop_words) stops.push_back(base::debug_quoted(s));
  return DebugStruct("MoreLikeThis", alternate)
      .field("min_doc_frequency", optional_debug(min_doc_frequency))
      .field("max_doc_frequency", optional_debug(max_doc_frequency))
      .field("min_term_frequency", optional_debug(min_term_frequency))
      .field("max_query_terms", optional_debug(max_query_terms))
      .field("min_word_length", optional_debug(min_word_length))
      .field("max_word_length", optional_debug(max_word_length))
      .field("boost_factor",
             boost_factor ? "Some(" + float_debug_text(*boost_factor) + ")" : std::string("None"))
      .field("stop_words", debug_list(stops, alternate))
      .finish();
}

std::string MoreLikeThisQuery::fmt(bool alternate) const {
  std::string target;
  if (const auto* a = std::get_if<DocAddress>(&target_.value)) {
    target = debug_tuple("DocumentAddress",
                         {DebugStruct("DocAddress", alternate)
                              .field("segment_ord", std::to_string(a->segment_ord))
                              .field("doc_id", std::to_string(a->doc_id))
                              .finish()},
                         alternate);
  } else {
    // Shows only how many values a field has, not the values themselves.
    std::vector<std::string> pairs;
    for (const auto& [field, values] : std::get<MoreLikeThisTarget::Fields>(target_.value)) {
      pairs.push_back(
          debug_pair(field.debug_string(), std::to_string(values.size()) + " values", alternate));
    }
    target = debug_tuple("DocumentFields", {debug_list(pairs, alternate)}, alternate);
  }
  return DebugStruct("MoreLikeThisQuery", alternate)
      .field("mlt", mlt_.fmt(alternate))
      .field("target", target)
      .finish();
}

// Loads the target's values, picks the terms and hands over to the weight of the boolean query
// built from them. The work is done anew on each call, as nothing is kept in the query.
Result<WeightBox> MoreLikeThisQuery::weight(const ScoringMode& mode) const {
  if (!mode.is_scoring_enabled()) {
    return std::unexpected(
        WendrixError::invalid_argument("MoreLikeThisQuery requires to enable scoring."));
  }
  const core::Searcher& searcher = *mode.searcher();
  // Owns the values read from a stored document. It is declared out here because pairs may point
  // to it until the terms are counted.
  MoreLikeThisTarget::Fields stored;
  const MoreLikeThisTarget::Fields* pairs = nullptr;
  if (const auto* address = std::get_if<DocAddress>(&target_.value)) {
    schema::document::CompactDoc doc = KV_TRY(searcher.doc(*address));
    auto fields = doc.iter_fields();
    // The grouping below compares only with the last field added, so equal ids must be adjacent. A
    // stable sort also keeps the values of one field in document order.
    std::stable_sort(fields.begin(), fields.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, value] : fields) {
      if (stored.empty() || stored.back().first.id != id)
        stored.emplace_back(schema::Field(id), std::vector<OwnedValue>{});
      stored.back().second.push_back(value.to_owned());
    }
    pairs = &stored;
  } else {
    pairs = &std::get<MoreLikeThisTarget::Fields>(target_.value);
  }
  // Covers both kinds of target: a document that yields no stored fields and an empty list given
  // by the caller.
  if (pairs->empty()) {
    return std::unexpected(WendrixError::invalid_argument(
        "Cannot create more like this query on empty field values. The document may not have "
        "stored fields"));
  }
  TermFrequencies frequencies;
  // Terms are built with their field, so the same word in two fields is counted as two terms.
  for (const auto& [field, values] : *pairs) {
    KV_TRY(mlt_.add_term_frequencies(searcher, field, values, frequencies));
  }
  std::vector<ScoreTerm> terms = KV_TRY(mlt_.create_score_term(searcher, frequencies));
  const BooleanQuery query = mlt_.create_query(std::move(terms));
  return query.weight(mode);
}

}  // namespace wendrix::query
