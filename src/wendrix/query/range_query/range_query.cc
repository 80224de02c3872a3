/*
 * Turns a range over terms into a weight, and for fields answered from the term dictionary also
 * does the matching. The query validates its first bound against the schema, then picks either the
 * column-based weight or the dictionary-based one. The latter walks the terms between its bounds,
 * gathers their documents in a bit set and wraps that in a constant scorer. All postings are read
 * before the scorer is returned, so read errors surface when it is created and not during
 * iteration.
 */
#include "wendrix/query/range_query/range_query.h"

#include "base/result.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/bitset_doc_set.h"
#include "wendrix/query/const_scorer.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/range_query/bound_decoders.h"
#include "wendrix/query/range_query/fast_field_range_weight.h"
#include "wendrix/query/term_docs.h"

namespace wendrix::query {

namespace {

using schema::Bound;
using schema::Term;

// The value is dereferenced only for the two kinds that carry one; an unbounded side leaves the
// switch and gets the plain word.
std::string bound_text(const Bound<Term>& bound, bool alternate) {
  switch (bound.kind) {
    case Bound<Term>::Kind::kIncluded:
      return debug_tuple("Included", {bound.value->debug_string()}, alternate);
    case Bound<Term>::Kind::kExcluded:
      return debug_tuple("Excluded", {bound.value->debug_string()}, alternate);
    case Bound<Term>::Kind::kUnbounded:
      break;
  }
  return "Unbounded";
}

}  // namespace

std::string RangeQuery::fmt(bool alternate) const {
  const std::string bounds = DebugStruct("BoundsRange", alternate)
                                 .field("lower_bound", bound_text(bounds_.lower_bound, alternate))
                                 .field("upper_bound", bound_text(bounds_.upper_bound, alternate))
                                 .finish();
  return DebugStruct("RangeQuery", alternate).field("bounds", bounds).finish();
}

Result<WeightBox> RangeQuery::weight(const ScoringMode& mode) const {
  // Null when both sides are unbounded. The field and the type check below rest on this one bound;
  // the other is not compared with it here.
  const Term* first = bounds_.get_first_bound();
  if (first == nullptr) {
    return std::unexpected(WendrixError::invalid_argument("RangeQuery needs at least one bound"));
  }
  const schema::FieldType& field_type = mode.schema().get_field_entry(first->field()).field_type();
  // The first byte of the serialized value is the type code. An unknown code gives an empty
  // optional, reported below as "invalid".
  const auto term_type = schema::type_from_code(first->serialized_value_bytes()[0]);
  if (!term_type || *term_type != field_type.value_type()) {
    return std::unexpected(WendrixError::invalid_argument(
        "Field is of type " + field_type.debug_string() + ", but got term of type " +
        (term_type ? schema::type_name(*term_type) : "invalid")));
  }
  // Must come before the JSON refusal, so that a fast JSON field still gets its column-based
  // weight. Facets go to the dictionary even when their field is fast.
  if (field_type.is_fast() && *term_type != schema::Type::kFacet) {
    return WeightBox(std::make_unique<FastFieldRangeWeight>(bounds_));
  }
  if (field_type.kind() == schema::FieldType::Kind::kJsonObject) {
    return std::unexpected(WendrixError::invalid_argument(
        "RangeQuery on JSON is only supported for fast fields currently"));
  }
  // The dictionary is keyed by value bytes alone, so each bound sheds the rest of its term. No
  // limit is set: a query reads every postings list in its range.
  return WeightBox(std::make_unique<InvertedIndexRangeWeight>(
      first->field(), bounds_.map_bound([](const Term& t) { return term_value_bytes(t); }),
      std::nullopt));
}

Result<ScorerBox> InvertedIndexRangeWeight::scorer(const index::SegmentReader& reader,
                                                   Score boost) const {
  auto docs = wendrix_common::BitSet::with_max_value(reader.max_doc());
  auto inverted = KV_TRY(reader.inverted_index(field_));
  auto builder = inverted->terms().range();
  using Kind = Bound<std::vector<std::uint8_t>>::Kind;
  // Included and excluded bounds map to different comparisons; an unbounded side adds none and
  // leaves the walk open there.
  if (bounds_.lower_bound.kind == Kind::kIncluded) builder.ge(*bounds_.lower_bound.value);
  if (bounds_.lower_bound.kind == Kind::kExcluded) builder.gt(*bounds_.lower_bound.value);
  if (bounds_.upper_bound.kind == Kind::kIncluded) builder.le(*bounds_.upper_bound.value);
  if (bounds_.upper_bound.kind == Kind::kExcluded) builder.lt(*bounds_.upper_bound.value);
  termdict::TermStreamer stream = builder.into_stream();
  std::uint64_t processed = 0;
  while (stream.advance()) {
    auto info = stream.value();
    if (!info) return std::unexpected(WendrixError(std::move(info.error())));
    // Checked before the postings are read. With a limit of 3, the fourth term ends the loop and
    // its list stays unread; a limit of 0 gives an empty set.
    if (term_limit_ && processed >= *term_limit_) break;
    ++processed;
    KV_TRY(insert_term_docs(*inverted, *info, docs));
  }
  // The loop also ends when the stream fails, so without this check a damaged dictionary would
  // pass for a short range.
  if (auto status = stream.status(); !status) {
    return std::unexpected(WendrixError(std::move(status.error())));
  }
  // A document found through several terms occupies one bit, so it is yielded once and scores the
  // boost, however many terms matched.
  return ScorerBox(
      std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
}

Result<Explanation> InvertedIndexRangeWeight::explain(const index::SegmentReader& reader,
                                                      DocId doc) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  // A seek lands on the target or on the next match after it, so any other result means the
  // document is not in the range.
  if (s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  return Explanation("RangeQuery", 1.0f);
}

}  // namespace wendrix::query
