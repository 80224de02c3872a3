/*
 * Turns a parsed JSON request into a tree of Aggregation values and writes such values out as
 * debug text. Keys are sorted first; then read_aggregations and read_aggregation call each other
 * down the tree, carrying the nesting depth. An aggregation object is split into its nested map,
 * read at once, and its kind object, which aggregation_from_deserialization looks up in kKindKeys.
 * The index found there also selects the variant alternative, the reader and the names, so the
 * tables and the variant must keep one order.
 */
#include "wendrix/aggregation/agg_req.h"

#include <algorithm>
#include <array>
#include <vector>

namespace wendrix::aggregation {
namespace {

using Kind = AggregationVariants::Kind;

// In Kind order.
constexpr std::array<std::string_view, 16> kKindKeys = {
    "range",      "histogram",   "date_histogram",
    "terms",      "filter",      "composite",
    "avg",        "value_count", "max",
    "min",        "stats",       "extended_stats",
    "sum",        "percentiles", "top_hits",
    "cardinality"};
// These differ from the request keys in places: "avg" is Average and "value_count" is Count.
constexpr std::array<std::string_view, 16> kVariantNames = {
    "Range",   "Histogram",   "DateHistogram", "Terms",      "Filter", "Composite",
    "Average", "Count",       "Max",           "Min",        "Stats",  "ExtendedStats",
    "Sum",     "Percentiles", "TopHits",       "Cardinality"};
// The request type named in messages, in Kind order.
constexpr std::array<std::string_view, 16> kRequestTypes = {
    "RangeAggregation",
    "HistogramAggregation",
    "DateHistogramAggregationReq",
    "TermsAggregation",
    "FilterAggregation",
    "CompositeAggregationForDeserialization",
    "AverageAggregation",
    "CountAggregation",
    "MaxAggregation",
    "MinAggregation",
    "StatsAggregation",
    "ExtendedStatsAggregation",
    "SumAggregation",
    "PercentilesAggregationReq",
    "TopHitsAggregationReq",
    "CardinalityAggregationReq"};

template <std::size_t I>
base::Result<AggregationVariants, JsonError> read_kind(JsonValue& body) {
  std::variant_alternative_t<I, decltype(AggregationVariants::value)> req;
  // Chosen at compile time: some read_request overloads need no type name, the others are handed
  // the one for their messages.
  if constexpr (requires { read_request(body, req); }) {
    KV_TRY(read_request(body, req));
  } else {
    KV_TRY(read_request(body, kRequestTypes[I], req));
  }
  AggregationVariants out;
  out.value.template emplace<I>(std::move(req));
  return out;
}

template <std::size_t... I>
base::Result<AggregationVariants, JsonError> read_kind_at(std::size_t index, JsonValue& body,
                                                          std::index_sequence<I...>) {
  using Reader = base::Result<AggregationVariants, JsonError> (*)(JsonValue&);
  // One function pointer per index lets a run-time index reach a template: 6 calls read_kind<6>,
  // which reads an AverageAggregation. The index must lie within the table; the caller takes it
  // from a successful search of kKindKeys.
  static constexpr Reader kReaders[] = {&read_kind<I>...};
  return kReaders[index](body);
}

// Declared ahead because the two readers call each other.
base::Result<Aggregations, RequestError> read_aggregations(JsonValue& v, std::size_t depth);

base::Result<Aggregation, RequestError> read_aggregation(JsonValue& v, std::size_t depth) {
  JsonValue::Object* object = v.as_object();
  if (!object) {
    return std::unexpected(type_error(v, "struct AggregationForDeserialization"));
  }
  AggregationForDeserialization split{JsonValue::object(), {}};
  for (JsonValue::Member& m : *object) {
    if (m.key == "aggs") {
      // Checked before descending, which bounds the recursion. The top level has depth 0, so
      // "aggs" is accepted at depths 0 to 31 and refused at 32, even if its map is empty.
      if (depth == kMaxAggregationDepth) {
        return std::unexpected(
            AggregationError::invalid_request("nested aggregations go deeper than the limit of " +
                                              std::to_string(kMaxAggregationDepth) + " levels"));
      }
      // An error in the nested map returns from here, before this object's own kind is looked at.
      split.sub_aggregation = KV_TRY(read_aggregations(m.value, depth + 1));
    } else {
      // Other members are passed on unjudged. A misspelt "agg" beside "avg" thus counts as a
      // second kind key and fails the single-key check.
      split.agg.add_member(std::move(m.key), std::move(m.value));
    }
  }
  return KV_TRY(aggregation_from_deserialization(std::move(split)));
}

base::Result<Aggregations, RequestError> read_aggregations(JsonValue& v, std::size_t depth) {
  JsonValue::Object* object = v.as_object();
  if (!object) return std::unexpected(type_error(v, "a map"));
  Aggregations out;
  out.reserve(object->size());
  for (JsonValue::Member& m : *object) {
    Aggregation agg = KV_TRY(read_aggregation(m.value, depth));
    out.insert_or_assign(std::move(m.key), std::move(agg));
  }
  return out;
}

}  // namespace

std::string_view variant_name(AggregationVariants::Kind kind) {
  return kVariantNames[static_cast<std::size_t>(kind)];
}

std::string AggregationVariants::debug_string() const {
  const std::string params = std::visit(
      [&](const auto& req) -> std::string {
        if constexpr (requires { debug_of(req); }) {
          return debug_of(req);
        } else {
          return debug_of(req, kRequestTypes[value.index()]);
        }
      },
      value);
  return std::string(variant_name(kind())) + "(" + params + ")";
}

std::string Aggregation::debug_string() const {
  // Nested names sorted, so the form does not depend on the hash map's order.
  std::vector<const Aggregations::value_type*> nested;
  for (const auto& entry : sub_aggregation) nested.push_back(&entry);
  // Sorts pointers, so no subtree is copied.
  std::sort(nested.begin(), nested.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string subs = "{";
  for (std::size_t i = 0; i < nested.size(); ++i) {
    if (i > 0) subs += ", ";
    subs += debug_of(nested[i]->first) + ": " + nested[i]->second.debug_string();
  }
  subs += "}";
  return DebugStruct("Aggregation")
      .field("agg", agg.debug_string())
      .field("sub_aggregation", subs)
      .finish();
}

bool operator==(const Aggregation& a, const Aggregation& b) {
  return a.agg == b.agg && a.sub_aggregation == b.sub_aggregation;
}

std::string RequestError::message() const {
  if (const auto* json = std::get_if<JsonError>(&error_)) return json->message();
  return std::get<AggregationError>(error_).to_string();
}

base::Result<Aggregation, JsonError> aggregation_from_deserialization(
    AggregationForDeserialization split) {
  JsonValue::Object* object = split.agg.as_object();
  // {"aggs":{}} leaves no member here and {"avg":..,"sum":..} leaves two; both give the same
  // message.
  if (!object || object->size() != 1) {
    return std::unexpected(
        JsonError::invalid_value(base::json::Unexpected::map(), "map with a single key"));
  }
  JsonValue::Member& member = object->front();
  const auto key = std::find(kKindKeys.begin(), kKindKeys.end(), member.key);
  if (key == kKindKeys.end()) {
    return std::unexpected(JsonError::unknown_variant(member.key, kKindKeys));
  }
  // The position is the Kind value: "terms" is found at 3, which is kTerms.
  const auto index = static_cast<std::size_t>(key - kKindKeys.begin());
  Aggregation out;
  out.agg = KV_TRY(read_kind_at(index, member.value, std::make_index_sequence<16>{}));
  out.sub_aggregation = std::move(split.sub_aggregation);
  return out;
}

base::Result<Aggregations, RequestError> aggregations_from_json(JsonValue request) {
  // Sorting up front settles which of several errors is met first, whatever order the request was
  // written in.
  request.sort_keys();
  return read_aggregations(request, 0);
}

}  // namespace wendrix::aggregation
