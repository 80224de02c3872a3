#pragma once
// The aggregation request tree and its reader. A request is a JSON object from aggregation
// name to aggregation; each aggregation holds one kind key with its body and, beside it, an
// optional "aggs" object of nested aggregations computed per bucket:
//
//   {"by_tag": {"terms": {"field": "tag"}, "aggs": {"avg_price": {"avg": {"field": "price"}}}}}

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

#include "wendrix/aggregation/bucket/composite.h"
#include "wendrix/aggregation/bucket/filter.h"
#include "wendrix/aggregation/bucket/histogram.h"
#include "wendrix/aggregation/bucket/range.h"
#include "wendrix/aggregation/bucket/terms.h"
#include "wendrix/aggregation/error.h"
#include "wendrix/aggregation/metric/metric_requests.h"
#include "wendrix/aggregation/request_json.h"

namespace wendrix::aggregation {

// Nested "aggs" maps may go this many levels below the top level; every later stage recurses
// over the tree.
inline constexpr std::size_t kMaxAggregationDepth = 32;

// The kind of an aggregation with its parameters; alternatives in the order of their kind keys
// "range", "histogram", "date_histogram", "terms", "filter", "composite", "avg",
// "value_count", "max", "min", "stats", "extended_stats", "sum", "percentiles", "top_hits",
// "cardinality".
struct AggregationVariants {
  enum class Kind : std::uint8_t {
    kRange,
    kHistogram,
    kDateHistogram,
    kTerms,
    kFilter,
    kComposite,
    kAverage,
    kCount,
    kMax,
    kMin,
    kStats,
    kExtendedStats,
    kSum,
    kPercentiles,
    kTopHits,
    kCardinality,
  };
  std::variant<RangeAggregation, HistogramAggregation, DateHistogramAggregationReq,
               TermsAggregation, FilterAggregation, CompositeAggregation, AverageAggregation,
               CountAggregation, MaxAggregation, MinAggregation, StatsAggregation,
               ExtendedStatsAggregation, SumAggregation, PercentilesAggregationReq,
               TopHitsAggregationReq, CardinalityAggregationReq>
      value;

  Kind kind() const { return static_cast<Kind>(value.index()); }
  // The alternative's name and its parameters: Terms(TermsAggregation { field: "f", ... }).
  std::string debug_string() const;
  bool operator==(const AggregationVariants&) const = default;
};

// The variant name of a kind ("DateHistogram", "Average").
std::string_view variant_name(AggregationVariants::Kind kind);

struct Aggregation;
// Aggregation name to aggregation. Names come from the members of one object, so they are
// unique; any text is a name, the empty one included.
using Aggregations = std::unordered_map<std::string, Aggregation>;

struct Aggregation {
  AggregationVariants agg;
  Aggregations sub_aggregation;

  std::string debug_string() const;
  friend bool operator==(const Aggregation& a, const Aggregation& b);
};

// Why a request could not be read: the first malformed part of its JSON form, or a request
// beyond the nesting limit.
class RequestError {
 public:
  RequestError(JsonError error) : error_(std::move(error)) {}         // NOLINT: converts implicitly
  RequestError(AggregationError error) : error_(std::move(error)) {}  // NOLINT

  // The text callers show, without a position.
  std::string message() const;
  // The limit error, or nullptr for a form error.
  const AggregationError* aggregation_error() const {
    return std::get_if<AggregationError>(&error_);
  }

 private:
  std::variant<JsonError, AggregationError> error_;
};

// Reads a whole request. Aggregations are read in ascending byte order of their names, each
// completely (its nested aggregations first, then its kind) before the next; within a body the
// members go in ascending name order and the missing-key checks come last. The first error
// ends the reading.
base::Result<Aggregations, RequestError> aggregations_from_json(JsonValue request);

// The step that turns one aggregation object, split into its kind object (every member but
// "aggs") and its nested map, into an Aggregation: the kind object must hold exactly one
// member, whose name selects the kind.
struct AggregationForDeserialization {
  JsonValue agg;
  Aggregations sub_aggregation;
};
base::Result<Aggregation, JsonError> aggregation_from_deserialization(
    AggregationForDeserialization split);

}  // namespace wendrix::aggregation
