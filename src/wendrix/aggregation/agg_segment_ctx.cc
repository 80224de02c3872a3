/*
 * Turns an aggregation request into a tree of nodes for one segment, plus the request data those
 * nodes need while collecting. build_nodes picks the work by aggregation kind, opens the columns,
 * builds the sub-aggregations through build_children, and appends the request data to a list in
 * the shared context. A node stores its kind and its index in that kind's list, so entries must
 * not be reordered or erased while nodes refer to them. Terms and cardinality requests can give
 * several nodes, as a field may have columns of several types. Bad requests come back as errors,
 * while broken internal assumptions stop the thread.
 */
#include "wendrix/aggregation/agg_segment_ctx.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/thread.h"
#include "wendrix/aggregation/metric/top_hits.h"
#include "wendrix/aggregation/segment_agg_collector.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/doc_set.h"
#include "wendrix/query/query_parser/query_parser.h"
#include "wendrix_fst/regex/regex.h"

namespace wendrix::aggregation {
namespace {

// Include and exclude patterns come from users: the DFA regex bounds both its build time and
// its memory.
constexpr std::size_t kIncludeRegexSizeLimit = 10 * 1024 * 1024;

using Variant = AggregationVariants::Kind;

// Boxed request data can be moved out of its slot, leaving a null pointer behind. Reading such a
// slot is a logic error, so it stops the thread and names the list. The returned reference lasts
// only as long as the slot's object.
template <class T>
const T& require_slot(const std::unique_ptr<T>& slot, const char* list) {
  if (!slot) base::stop_thread(std::string(list) + " slot is empty (taken)");
  return *slot;
}

// Returns the index of the new entry, which becomes the node's link to its data. Since the list
// holds pointers, the objects keep their addresses when the vector grows.
template <class T>
std::size_t push_boxed(std::vector<std::unique_ptr<T>>& list, std::unique_ptr<T> data) {
  list.push_back(std::move(data));
  return list.size() - 1;
}

wendrix::Result<void> io_status(const wendrix_common::IoResult<void>& status) {
  if (!status) return std::unexpected(WendrixError(status.error()));
  return {};
}

// Decodes each sequence and checks the code point as well as the byte pattern. For E2 82 AC the
// lead byte gives 2, the next byte makes it 0x82 and the last 0x20AC, which is above the
// three-byte minimum of 0x800. Empty input is valid.
bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      // A continuation byte in lead position, or a lead byte of F8 and above, can't start a
      // sequence.
      return false;
    }
    // Must come before the loop below, which reads len - 1 further bytes without a bounds check of
    // its own.
    if (i + len > bytes.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
    // below the two-byte minimum of 0x80, and ED A0 80 decodes to the surrogate 0xD800.
    const std::uint32_t min_cp = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Sets (or clears) the bit of every dictionary term the parameter selects.
wendrix::Result<bool> terms_filter_matches(const IncludeExcludeParam& param, const std::string& text) {
  // Answers for a single text whether the parameter selects it. A list needs an exact,
  // whole-string match; a pattern is compiled on each call.
  if (const auto* list = std::get_if<std::vector<std::string>>(&param.value)) {
    return std::find(list->begin(), list->end(), text) != list->end();
  }
  const std::string& pattern = std::get<IncludeExcludeParam::Regex>(param.value).pattern;
  auto regex = wendrix_fst::regex::Regex::with_size_limit(kIncludeRegexSizeLimit, pattern);
  if (!regex) {
    return std::unexpected(WendrixError::invalid_argument("Invalid regex `" + pattern +
                                                          "`: " + regex.error().to_string()));
  }
  return regex->matches(text);
}

// Applies the filters to the missing key's text form, with the same precedence as
// allowed_term_ids: exclude wins. With include [a] and exclude [a], the key a is refused.
wendrix::Result<bool> missing_key_passes_filter(const Key& key,
                                                 const std::optional<IncludeExcludeParam>& include,
                                                 const std::optional<IncludeExcludeParam>& exclude) {
  const std::string text = key.to_string();
  if (include && !KV_TRY(terms_filter_matches(*include, text))) return false;
  if (exclude && KV_TRY(terms_filter_matches(*exclude, text))) return false;
  return true;
}

wendrix::Result<void> apply_include_exclude(const wendrix_columnar::TermDictionary& dictionary,
                                            const IncludeExcludeParam& param,
                                            wendrix_common::BitSet& bits, bool set) {
  // The casts to 32 bits lose nothing, because allowed_term_ids refuses larger dictionaries before
  // it calls here.
  auto mark = [&](std::uint64_t ord) {
    if (set) {
      bits.insert(static_cast<std::uint32_t>(ord));
    } else {
      bits.remove(static_cast<std::uint32_t>(ord));
    }
  };
  if (const auto* list = std::get_if<std::vector<std::string>>(&param.value)) {
    // One pass over the whole dictionary with a hash lookup for each term, so the cost follows the
    // dictionary's size and not the list's. Listed values that aren't in the dictionary simply
    // mark nothing.
    const std::unordered_set<std::string> wanted(list->begin(), list->end());
    auto stream = dictionary.stream();
    if (!stream) return std::unexpected(WendrixError(std::move(stream.error())));
    while (stream->advance()) {
      const auto key = stream->current_key();
      // Term bytes that aren't valid UTF-8 are never selected by a list, even if an entry holds
      // the same bytes.
      if (!is_valid_utf8(key)) continue;
      if (wanted.contains(std::string(key.begin(), key.end()))) mark(stream->current_ordinal());
    }
    // The loop ends whenever advance returns false, so the status has to be read afterwards;
    // otherwise a failed read would pass for a complete but smaller selection.
    return io_status(stream->status());
  }
  const std::string& pattern = std::get<IncludeExcludeParam::Regex>(param.value).pattern;
  auto regex = wendrix_fst::regex::Regex::with_size_limit(kIncludeRegexSizeLimit, pattern);
  if (!regex) {
    return std::unexpected(WendrixError::invalid_argument("Invalid regex `" + pattern +
                                                          "`: " + regex.error().to_string()));
  }
  // The regex drives the stream itself, so each ordinal it yields is marked without a second
  // match.
  auto stream = dictionary.stream_builder(*regex).into_stream();
  if (!stream) return std::unexpected(WendrixError(std::move(stream.error())));
  while (stream->advance()) mark(stream->current_ordinal());
  return io_status(stream->status());
}

// A number key as a code of the column type; none for text keys and the unsupported types.
std::optional<std::uint64_t> number_key_code(const Key& key, ColumnType type) {
  // All number kinds pass through double, which represents integers exactly only up to 2^53 in
  // magnitude.
  double v = 0;
  switch (key.kind()) {
    case Key::Kind::kStr:
      return std::nullopt;
    case Key::Kind::kI64:
      v = static_cast<double>(std::get<std::int64_t>(key.value));
      break;
    case Key::Kind::kU64:
      v = static_cast<double>(std::get<std::uint64_t>(key.value));
      break;
    case Key::Kind::kF64:
      v = std::get<double>(key.value);
      break;
  }
  // Dates, booleans and other types have no code for a number key; the caller turns the empty
  // result into an invalid-argument error.
  if (type != ColumnType::kI64 && type != ColumnType::kU64 && type != ColumnType::kF64) {
    return std::nullopt;
  }
  return f64_to_fastfield_u64(v, type);
}

struct TermsOrCardinalityRequest {
  const TermsAggregation* terms = nullptr;  // null: cardinality
};

wendrix::Result<std::vector<AggRefNode>> build_terms_or_cardinality_nodes(
    const std::string& name, const std::string& field, const std::optional<Key>& missing,
    const index::SegmentReader& reader, std::uint32_t segment_ordinal, AggregationsSegmentCtx& ctx,
    const Aggregations& sub_aggregation, TermsOrCardinalityRequest request, bool is_top_level) {
  // Opened apart from the column list because terms and cardinality data on text need the
  // dictionary, while the columns themselves carry only u64 codes.
  std::optional<wendrix_columnar::StrColumn> str_dict_column =
      KV_TRY(reader.fast_fields().str(field));
  // Type given to the empty column when the segment has no column for the field. It follows the
  // missing key, so a key such as "none" meets a text column and needs no separate missing node.
  ColumnType fallback = ColumnType::kU64;
  if (missing) {
    switch (missing->kind()) {
      case Key::Kind::kStr:
        fallback = ColumnType::kStr;
        break;
      case Key::Kind::kI64:
        fallback = ColumnType::kI64;
        break;
      case Key::Kind::kU64:
        fallback = ColumnType::kU64;
        break;
      case Key::Kind::kF64:
        fallback = ColumnType::kF64;
        break;
    }
  }
  std::vector<TypedColumn> columns =
      KV_TRY(get_all_ff_reader_or_empty(reader, field, ALL_BUT_BYTES, fallback));
  const bool missing_is_text = missing && missing->kind() == Key::Kind::kStr;
  // A missing value is handled either by one extra node or by a code inside the sole column. With
  // two or more columns, a document without a value in one may have it in another, so no single
  // column can decide that the field is missing. A text key on a single number column needs the
  // extra node too, as it has no numeric code. One text column with the key "x" takes the code
  // path.
  const bool needs_missing_node =
      missing &&
      (columns.size() >= 2 ||
       (columns.size() == 1 && columns[0].second != ColumnType::kStr && missing_is_text));

  std::vector<AggRefNode> nodes;
  if (needs_missing_node) {
    // Opened again without a type filter, so the missing-value data also covers column types that
    // the list above leaves out.
    std::vector<TypedColumn> all =
        KV_TRY(get_all_ff_reader_or_empty(reader, field, std::nullopt, fallback));
    if (request.terms == nullptr) {
      return std::unexpected(WendrixError::invalid_argument(
          "Cardinality aggregation with missing on non-text/number field is not supported."));
    }
    // Each node needs child nodes with request data of their own, so the sub-aggregations are
    // built again for every node. A field with two columns and a missing node builds them three
    // times.
    std::vector<AggRefNode> children =
        KV_TRY(build_children(sub_aggregation, reader, segment_ordinal, ctx));
    const std::size_t idx = push_missing_term_req_data(
        ctx, MissingTermAggReqData{*request.terms, std::move(all), name});
    nodes.push_back(AggRefNode{AggKind{AggKind::Kind::kMissingTerm, {}}, std::move(children), idx});
  }

  for (TypedColumn& column : columns) {
    const ColumnType type = column.second;
    std::optional<std::uint64_t> missing_code;
    // The two ways of handling missing values exclude each other; using both would count a
    // document without a value twice.
    if (missing && !needs_missing_node) {
      if (type == ColumnType::kStr) {
        // Terms use the first code above the column's largest, so a maximum of 4 gives 5, which
        // keeps the code next to the real ordinals. Cardinality uses the largest u64 instead.
        missing_code = request.terms != nullptr ? column.first.values->max_value() + 1
                                                : std::numeric_limits<std::uint64_t>::max();
      } else {
        missing_code = number_key_code(*missing, type);
      }
      // A text key can't fail here, since on a number column it was given its own node above. What
      // fails is a number key on a type that number_key_code doesn't support, such as a date
      // column.
      if (!missing_code) {
        return std::unexpected(WendrixError::invalid_argument(
            "Missing value " + missing->debug_string() + " for field " + field +
            " is not supported for column type " + std::string(wendrix_columnar::name(type))));
      }
    }
    // Cardinality ignores the terms-only steps below and stores its data by value. The index is
    // taken right after the push, once the children have added their own entries.
    if (request.terms == nullptr) {
      std::vector<AggRefNode> children =
          KV_TRY(build_children(sub_aggregation, reader, segment_ordinal, ctx));
      ctx.per_request.cardinality_req_data.push_back(CardinalityAggReqData{
          std::move(column.first), type, str_dict_column, missing_code, name, missing});
      nodes.push_back(AggRefNode{AggKind{AggKind::Kind::kCardinality, {}}, std::move(children),
                                 ctx.per_request.cardinality_req_data.size() - 1});
      continue;
    }
    const TermsAggregation& terms = *request.terms;
    const bool filtered = terms.include || terms.exclude;
    // Include and exclude select dictionary terms, so columns without a dictionary give no node.
    // On a field with both i64 and text columns only the text one remains, and the result may be
    // empty. Skipping before the children are built avoids request data that no node refers to.
    if (filtered && type != ColumnType::kStr) continue;
    std::vector<AggRefNode> children =
        KV_TRY(build_children(sub_aggregation, reader, segment_ordinal, ctx));
    // Stays empty when there is no filter, which is different from a bit set with no bits: the
    // latter admits no term.
    std::optional<wendrix_common::BitSet> allowed;
    // The missing term id lies outside the dictionary's ordinals, so the filter is applied to
    // the missing key itself.
    if (filtered && missing_code &&
        !KV_TRY(missing_key_passes_filter(*missing, terms.include, terms.exclude))) {
      // The filters refused the missing key, so the request data carries no missing code, just as
      // when the request names no missing value.
      missing_code.reset();
    }
    if (filtered) {
      if (!str_dict_column) base::stop_thread("str_dict_column must exist for string column");
      allowed = KV_TRY(
          allowed_term_ids(*str_dict_column->bytes.dictionary, terms.include, terms.exclude));
    }
    // Built last because it moves the column away; the type and the largest code had to be read
    // before this point.
    auto data = std::make_unique<TermsAggReqData>(
        TermsAggReqData{std::move(column.first), type, str_dict_column, missing_code, name,
                        TermsAggregationInternal::from_req(terms), sub_aggregation,
                        std::move(allowed), is_top_level});
    const std::size_t idx = push_boxed(ctx.per_request.term_req_data, std::move(data));
    nodes.push_back(AggRefNode{AggKind{AggKind::Kind::kTerms, {}}, std::move(children), idx});
  }
  return nodes;
}

// The matching documents of a filter query in this segment, deleted ones included.
wendrix::Result<wendrix_common::BitSet> filter_doc_set(const FilterQuery& filter,
                                                       const index::SegmentReader& reader,
                                                       const AggregationsSegmentCtx& ctx) {
  query::QueryBox parsed;
  if (const auto* text = std::get_if<FilterQuery::Text>(&filter.value)) {
    const query::QueryParser parser =
        query::QueryParser::new_(reader.schema(), {}, ctx.context.tokenizers);
    auto from_text = parser.parse_query(text->query);
    // A query text that doesn't parse is the caller's mistake, so it is reported as an invalid
    // argument with the parser's message.
    if (!from_text) {
      return std::unexpected(WendrixError::invalid_argument(from_text.error().text()));
    }
    parsed = std::move(*from_text);
  } else {
    const auto& builder = std::get<std::shared_ptr<const QueryBuilder>>(filter.value);
    parsed = KV_TRY(builder->build(reader.schema(), ctx.context.tokenizers));
  }
  const std::uint32_t max_doc = reader.max_doc();
  // A query that matches everything needs no scorer: every bit below max_doc is set at once.
  if (dynamic_cast<const query::AllQuery*>(parsed.get()) != nullptr) {
    return wendrix_common::BitSet::with_max_value_and_full(max_doc);
  }
  // Only document ids are needed, so scoring is switched off.
  const query::WeightBox weight =
      KV_TRY(parsed->weight(query::ScoringMode::disabled(reader.schema(), nullptr)));
  query::ScorerBox scorer = KV_TRY(weight->scorer(reader, 1.0f));
  wendrix_common::BitSet bits = wendrix_common::BitSet::with_max_value(max_doc);
  // The scorer already stands on its first match, so doc is read before the first advance;
  // advancing first would lose that match. A query without matches starts at END_OF_DOCS and
  // leaves the set empty.
  for (query::DocId d = scorer->doc(); d != query::END_OF_DOCS; d = scorer->advance()) {
    bits.insert(d);
  }
  return bits;
}

// The default branch stands for percentiles, which holds only because build_nodes sends nothing
// but metric kinds here. A new metric kind needs its own case, or it would be collected as
// percentiles. Only extended stats carries a parameter, its sigma.
StatsType stats_type_of(const AggregationVariants& agg) {
  switch (agg.kind()) {
    case Variant::kAverage:
      return {StatsType::Kind::kAverage, std::nullopt};
    case Variant::kCount:
      return {StatsType::Kind::kCount, std::nullopt};
    case Variant::kMax:
      return {StatsType::Kind::kMax, std::nullopt};
    case Variant::kMin:
      return {StatsType::Kind::kMin, std::nullopt};
    case Variant::kStats:
      return {StatsType::Kind::kStats, std::nullopt};
    case Variant::kExtendedStats:
      return {StatsType::Kind::kExtendedStats, std::get<ExtendedStatsAggregation>(agg.value).sigma};
    case Variant::kSum:
      return {StatsType::Kind::kSum, std::nullopt};
    default:
      return {StatsType::Kind::kPercentiles, std::nullopt};
  }
}

// The exact type of missing matters: a terms request also has a field and a missing value, but its
// missing value is a Key, so it doesn't qualify.
template <class R>
concept MetricRequest = requires(const R& r) {
  { r.field } -> std::convertible_to<const std::string&>;
  { r.missing } -> std::same_as<const std::optional<double>&>;
};

// The field and missing value of the metric kinds.
std::pair<const std::string*, std::optional<double>> metric_field(const AggregationVariants& agg) {
  // The returned pointer refers to the string inside agg, so agg must outlive it.
  return std::visit(
      [](const auto& r) -> std::pair<const std::string*, std::optional<double>> {
        using R = std::decay_t<decltype(r)>;
        // The visitor has to compile for every request kind, so the others are sorted out at
        // compile time and stop the thread if one gets here.
        if constexpr (MetricRequest<R>) {
          return {&r.field, r.missing};
        } else {
          base::stop_thread("not a metric request");
        }
      },
      agg.value);
}

// Takes children that are already built, opens the metric's column and appends its data. A field
// absent from the segment gives an empty column, not an error.
wendrix::Result<AggRefNode> metric_node(const std::string& name, const AggregationVariants& agg,
                                        const index::SegmentReader& reader,
                                        AggregationsSegmentCtx& ctx,
                                        std::vector<AggRefNode> children) {
  const StatsType stats = stats_type_of(agg);
  const auto [field, missing] = metric_field(agg);
  // Counting needs only the presence of a value, so it accepts text, booleans and the like; the
  // other metrics compute with the value and need a numeric type.
  const std::span<const ColumnType> allowed = stats.kind == StatsType::Kind::kCount
                                                  ? std::span<const ColumnType>(ALL_BUT_BYTES)
                                                  : std::span<const ColumnType>(NUMERIC_TYPES);
  TypedColumn column = KV_TRY(get_ff_reader(reader, *field, allowed));
  const ColumnType type = column.second;
  MetricAggReqData data;
  data.is_number_or_date_type = type == ColumnType::kI64 || type == ColumnType::kU64 ||
                                type == ColumnType::kF64 || type == ColumnType::kDateTime;
  data.column_type = type;
  // Converted with the type of the column that was found, so it can be compared with the column's
  // own codes. The original double is kept as well.
  if (missing) data.missing_u64 = f64_to_fastfield_u64(*missing, type);
  data.accessor = std::move(column.first);
  data.collecting_for = stats;
  data.missing = missing;
  data.name = name;
  ctx.per_request.metric_req_data.push_back(std::move(data));
  return AggRefNode{AggKind{AggKind::Kind::kStatsKind, stats}, std::move(children),
                    ctx.per_request.metric_req_data.size() - 1};
}

}  // namespace

std::string StatsType::debug_string() const {
  switch (kind) {
    case Kind::kAverage:
      return "Average";
    case Kind::kCount:
      return "Count";
    case Kind::kMax:
      return "Max";
    case Kind::kMin:
      return "Min";
    case Kind::kStats:
      return "Stats";
    case Kind::kExtendedStats:
      return "ExtendedStats";
    case Kind::kSum:
      return "Sum";
    case Kind::kPercentiles:
      return "Percentiles";
  }
  return "";
}

// The node's kind selects the list and its index the entry; an index past the end throws through
// at. Boxed kinds also need a filled slot, so a name can't be read while its data is taken out.
const std::string& PerRequestAggSegCtx::get_name(const AggRefNode& node) const {
  const std::size_t i = node.idx_in_req_data;
  switch (node.kind.kind) {
    case AggKind::Kind::kTerms:
      return require_slot(term_req_data.at(i), "term_req_data").name;
    case AggKind::Kind::kCardinality:
      return cardinality_req_data.at(i).name;
    case AggKind::Kind::kStatsKind:
      return metric_req_data.at(i).name;
    case AggKind::Kind::kTopHits:
      return require_slot(top_hits_req_data.at(i), "top_hits_req_data").name;
    case AggKind::Kind::kMissingTerm:
      return missing_term_req_data.at(i).name;
    case AggKind::Kind::kHistogram:
    // Both histogram kinds keep their data in one list, so their indices count together.
    case AggKind::Kind::kDateHistogram:
      return require_slot(histogram_req_data.at(i), "histogram_req_data").name;
    case AggKind::Kind::kRange:
      return require_slot(range_req_data.at(i), "range_req_data").name;
    case AggKind::Kind::kFilter:
      return require_slot(filter_req_data.at(i), "filter_req_data").name;
    case AggKind::Kind::kComposite:
      return require_slot(composite_req_data.at(i), "composite_req_data").name;
  }
  base::stop_thread("unknown aggregation node kind");
}

std::size_t push_filter_req_data(AggregationsSegmentCtx& ctx,
                                 std::unique_ptr<FilterAggReqData> data) {
  return push_boxed(ctx.per_request.filter_req_data, std::move(data));
}
std::size_t push_histogram_req_data(AggregationsSegmentCtx& ctx,
                                    std::unique_ptr<HistogramAggReqData> data) {
  return push_boxed(ctx.per_request.histogram_req_data, std::move(data));
}
std::size_t push_top_hits_req_data(AggregationsSegmentCtx& ctx,
                                   std::unique_ptr<TopHitsAggReqData> data) {
  return push_boxed(ctx.per_request.top_hits_req_data, std::move(data));
}
std::size_t push_missing_term_req_data(AggregationsSegmentCtx& ctx, MissingTermAggReqData data) {
  ctx.per_request.missing_term_req_data.push_back(std::move(data));
  return ctx.per_request.missing_term_req_data.size() - 1;
}

// Returns one column of an allowed type, or an empty column as long as the segment when there is
// none. The empty column is always reported as kU64, even if the caller allowed only dates, so the
// returned type may lie outside the allowed set.
wendrix::Result<TypedColumn> get_ff_reader(const index::SegmentReader& reader,
                                           std::string_view field,
                                           std::span<const ColumnType> allowed) {
  auto found = KV_TRY(reader.fast_fields().u64_lenient_for_type(allowed, field));
  if (found) return std::move(*found);
  return TypedColumn{U64Column::build_empty_column(reader.max_doc()), ColumnType::kU64};
}

// Never returns an empty list, so a caller may read the first column without checking. No allowed
// set means that columns of every type are wanted.
wendrix::Result<std::vector<TypedColumn>> get_all_ff_reader_or_empty(
    const index::SegmentReader& reader, std::string_view field,
    std::optional<std::span<const ColumnType>> allowed, ColumnType fallback) {
  std::vector<TypedColumn> columns =
      KV_TRY(reader.fast_fields().u64_lenient_for_type_all(allowed, field));
  if (columns.empty()) {
    columns.emplace_back(U64Column::build_empty_column(reader.max_doc()), fallback);
  }
  return columns;
}

wendrix::Result<std::vector<wendrix_columnar::DynamicColumn>> get_dynamic_columns(
    const index::SegmentReader& reader, std::string_view field) {
  const std::vector<wendrix_columnar::DynamicColumnHandle> handles =
      KV_TRY(reader.fast_fields().dynamic_column_handles(field));
  // Unlike the column readers above, an absent field stops the thread. The top hits request
  // resolves its field names before they reach this point.
  if (handles.empty()) base::stop_thread("field " + std::string(field) + " not found");
  std::vector<wendrix_columnar::DynamicColumn> columns;
  columns.reserve(handles.size());
  for (const auto& handle : handles) {
    auto column = handle.open();
    if (!column) return std::unexpected(WendrixError(std::move(column.error())));
    columns.push_back(std::move(*column));
  }
  return columns;
}

// Gives one bit per term ordinal, set when the term may form a bucket. For the terms a, b, c with
// ordinals 0, 1, 2, exclude [b] alone leaves 0 and 2, while include [a, b] with exclude [b] leaves
// only 0.
wendrix::Result<wendrix_common::BitSet> allowed_term_ids(
    const wendrix_columnar::TermDictionary& dictionary,
    const std::optional<IncludeExcludeParam>& include,
    const std::optional<IncludeExcludeParam>& exclude) {
  const std::uint64_t n = dictionary.term_count();
  // The bit set takes 32-bit positions, so a larger dictionary is refused here before any ordinal
  // is narrowed.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(WendrixError::internal_error("term dictionary too large for a bit set"));
  }
  // With an include the set starts empty and gains terms; without one it starts full, so that an
  // exclude has something to remove.
  wendrix_common::BitSet bits =
      include ? wendrix_common::BitSet::with_max_value(static_cast<std::uint32_t>(n))
              : wendrix_common::BitSet::with_max_value_and_full(static_cast<std::uint32_t>(n));
  if (include) KV_TRY(apply_include_exclude(dictionary, *include, bits, true));
  // Has to follow the include step: in the other order, a term named by both would be removed
  // first and then added back.
  if (exclude) KV_TRY(apply_include_exclude(dictionary, *exclude, bits, false));
  return bits;
}

// Joins the nodes of all sub-aggregations into one flat list. One name may contribute several
// nodes or none, so positions in the list don't correspond to entries in the request.
wendrix::Result<std::vector<AggRefNode>> build_children(const Aggregations& sub_aggregation,
                                                        const index::SegmentReader& reader,
                                                        std::uint32_t segment_ordinal,
                                                        AggregationsSegmentCtx& ctx) {
  std::vector<AggRefNode> out;
  for (const auto& [name, agg] : sub_aggregation) {
    std::vector<AggRefNode> nodes =
        KV_TRY(build_nodes(name, agg, reader, segment_ordinal, ctx, false));
    for (AggRefNode& node : nodes) out.push_back(std::move(node));
  }
  return out;
}

wendrix::Result<std::vector<AggRefNode>> build_nodes(
    const std::string& name, const Aggregation& req, const index::SegmentReader& reader,
    std::uint32_t segment_ordinal, AggregationsSegmentCtx& ctx, bool is_top_level) {
  // Run inside each branch once the request's own checks and columns have succeeded, so most bad
  // requests fail before any child data is built.
  auto children = [&]() {
    return build_children(req.sub_aggregation, reader, segment_ordinal, ctx);
  };
  // A braced list would copy the node together with its whole subtree; push_back moves it.
  auto one = [](AggRefNode node) {
    std::vector<AggRefNode> out;
    out.push_back(std::move(node));
    return out;
  };
  const AggregationVariants& agg = req.agg;
  switch (agg.kind()) {
    case Variant::kRange: {
      const auto& range = std::get<RangeAggregation>(agg.value);
      TypedColumn column = KV_TRY(get_ff_reader(reader, range.field, NUMERIC_TYPES));
      std::vector<AggRefNode> kids = KV_TRY(children());
      auto data = std::make_unique<RangeAggReqData>(
          RangeAggReqData{std::move(column.first), column.second, name, range, is_top_level});
      const std::size_t idx = push_boxed(ctx.per_request.range_req_data, std::move(data));
      return one(AggRefNode{AggKind{AggKind::Kind::kRange, {}}, std::move(kids), idx});
    }
    case Variant::kHistogram: {
      const auto& histogram = std::get<HistogramAggregation>(agg.value);
      TypedColumn column = KV_TRY(get_ff_reader(reader, histogram.field, NUMERIC_TYPES));
      std::vector<AggRefNode> kids = KV_TRY(children());
      auto data = std::make_unique<HistogramAggReqData>();
      data->accessor = std::move(column.first);
      data->column_type = column.second;
      data->name = name;
      data->req = histogram;
      const std::size_t idx = push_histogram_req_data(ctx, std::move(data));
      return one(AggRefNode{AggKind{AggKind::Kind::kHistogram, {}}, std::move(kids), idx});
    }
    case Variant::kDateHistogram: {
      const auto& date = std::get<DateHistogramAggregationReq>(agg.value);
      static constexpr ColumnType kDateOnly[] = {ColumnType::kDateTime};
      TypedColumn column = KV_TRY(get_ff_reader(reader, date.field, kDateOnly));
      HistogramAggregation histogram = KV_TRY(to_histogram_req(date));
      // Date columns work in nanoseconds, so a request still in milliseconds has its interval,
      // offset and both bounds scaled by 1,000,000: an interval of 1000 becomes 1,000,000,000. All
      // of them must change together, or the buckets would no longer line up with the offset and
      // bounds.
      if (!histogram.is_normalized_to_ns) {
        constexpr double kNanosPerMilli = 1'000'000;
        histogram.interval *= kNanosPerMilli;
        if (histogram.offset) *histogram.offset *= kNanosPerMilli;
        // Goes through pointers so that the bounds are scaled in place and not in copies; an unset
        // bound is skipped.
        for (auto* bounds : {&histogram.hard_bounds, &histogram.extended_bounds}) {
          if (*bounds) {
            (*bounds)->min *= kNanosPerMilli;
            (*bounds)->max *= kNanosPerMilli;
          }
        }
        // Marks the values as scaled, so that later code doesn't multiply them a second time.
        histogram.is_normalized_to_ns = true;
      }
      std::vector<AggRefNode> kids = KV_TRY(children());
      auto data = std::make_unique<HistogramAggReqData>();
      data->accessor = std::move(column.first);
      data->column_type = column.second;
      data->name = name;
      data->req = std::move(histogram);
      // Plain and date histograms share a list and a data type, and this flag tells them apart
      // there.
      data->is_date_histogram = true;
      const std::size_t idx = push_histogram_req_data(ctx, std::move(data));
      return one(AggRefNode{AggKind{AggKind::Kind::kDateHistogram, {}}, std::move(kids), idx});
    }
    case Variant::kTerms: {
      const auto& terms = std::get<TermsAggregation>(agg.value);
      return build_terms_or_cardinality_nodes(name, terms.field, terms.missing, reader,
                                              segment_ordinal, ctx, req.sub_aggregation,
                                              TermsOrCardinalityRequest{&terms}, is_top_level);
    }
    case Variant::kFilter: {
      const auto& filter = std::get<FilterAggregation>(agg.value);
      // The filter is evaluated over the whole segment before collection starts, and the resulting
      // bit set travels with the request data.
      wendrix_common::BitSet docs = KV_TRY(filter_doc_set(filter.query, reader, ctx));
      std::vector<AggRefNode> kids = KV_TRY(children());
      std::vector<std::uint32_t> matching;
      // Reserves a small start size only: 10 documents reserve 10 slots, a million reserve 64.
      matching.reserve(std::min<std::uint32_t>(reader.max_doc(), 64));
      auto data = std::make_unique<FilterAggReqData>(FilterAggReqData{
          name, std::move(matching), filter.query, reader, std::move(docs), is_top_level});
      const std::size_t idx = push_filter_req_data(ctx, std::move(data));
      return one(AggRefNode{AggKind{AggKind::Kind::kFilter, {}}, std::move(kids), idx});
    }
    case Variant::kComposite: {
      const auto& composite = std::get<CompositeAggregation>(agg.value);
      std::vector<CompositeSourceAccessors> accessors;
      accessors.reserve(composite.sources.size());
      for (const auto& [source_name, source] : composite.sources) {
        // A source without an entry in the after keys gets none. The accessors are built in the
        // order of the sources, so both lists share their positions.
        const auto after = composite.after.find(source_name);
        accessors.push_back(KV_TRY(CompositeSourceAccessors::build_for_source(
            reader, source,
            after == composite.after.end() ? std::nullopt
                                           : std::optional<AfterKey>(after->second))));
      }
      std::vector<AggRefNode> kids = KV_TRY(children());
      const std::size_t idx = push_boxed(ctx.per_request.composite_req_data,
                                         std::make_unique<CompositeAggReqData>(CompositeAggReqData{
                                             name, composite, std::move(accessors)}));
      return one(AggRefNode{AggKind{AggKind::Kind::kComposite, {}}, std::move(kids), idx});
    }
    case Variant::kAverage:
    case Variant::kCount:
    case Variant::kMax:
    case Variant::kMin:
    case Variant::kStats:
    case Variant::kExtendedStats:
    case Variant::kSum: {
      std::vector<AggRefNode> kids = KV_TRY(children());
      return one(KV_TRY(metric_node(name, agg, reader, ctx, std::move(kids))));
    }
    case Variant::kPercentiles: {
      const auto& percentiles = std::get<PercentilesAggregationReq>(agg.value);
      if (percentiles.percents) {
        for (double p : *percentiles.percents) {
          // Written as a negated range test so that NaN fails too, since each comparison with it
          // is false. Exactly 0 and 100 are accepted.
          if (!(p >= 0.0 && p <= 100.0)) {
            return std::unexpected(WendrixError(AggregationError::invalid_request(
                "All percentiles have to be between 0.0 and 100.0")));
          }
        }
      }
      std::vector<AggRefNode> kids = KV_TRY(children());
      return one(KV_TRY(metric_node(name, agg, reader, ctx, std::move(kids))));
    }
    case Variant::kTopHits: {
      auto data = std::make_unique<TopHitsAggReqData>();
      // Comes first because the loops below must open the resolved field names, not the ones the
      // request was written with.
      data->req = KV_TRY(validate_and_resolve_field_names(std::get<TopHitsAggregationReq>(agg.value),
                                                          *reader.fast_fields().columnar()));
      // One accessor per sort key, in the same order, so position i in both lists means the same
      // key. A field absent here gives an empty column and keeps the positions aligned.
      for (const KeyOrder& key : data->req.sort) {
        data->sort_accessors.push_back(KV_TRY(get_ff_reader(reader, key.field, NUMERIC_TYPES)));
      }
      for (const std::string& field : data->req.docvalue_fields) {
        // A field may be listed more than once after resolution; its columns are opened only the
        // first time.
        if (data->value_accessors.contains(field)) continue;
        data->value_accessors.emplace(field, KV_TRY(get_dynamic_columns(reader, field)));
      }
      // The one place where the ordinal is stored; the other branches only pass it down so that
      // nested top hits receive it.
      data->segment_ordinal = segment_ordinal;
      data->name = name;
      std::vector<AggRefNode> kids = KV_TRY(children());
      const std::size_t idx = push_top_hits_req_data(ctx, std::move(data));
      return one(AggRefNode{AggKind{AggKind::Kind::kTopHits, {}}, std::move(kids), idx});
    }
    case Variant::kCardinality: {
      const auto& cardinality = std::get<CardinalityAggregationReq>(agg.value);
      return build_terms_or_cardinality_nodes(name, cardinality.field, cardinality.missing, reader,
                                              segment_ordinal, ctx, req.sub_aggregation,
                                              TermsOrCardinalityRequest{nullptr}, is_top_level);
    }
  }
  base::stop_thread("unknown aggregation kind");
}

}  // namespace wendrix::aggregation
