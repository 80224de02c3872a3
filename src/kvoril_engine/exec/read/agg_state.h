#pragma once
// Aggregate states: COUNT, SUM, AVG, MIN and MAX folded one row at a time, so a grouped SELECT
// keeps per group only its key, one state per distinct aggregate call and one representative row.
//
// A fold gives exactly what evaluating the aggregate over the group's gathered rows gives
// (aggregate.h), whatever the order of the rows and however they were split between workers:
// integer sums are exact and an out-of-range total is a type error, floating sums are correctly
// rounded (ExactSum), MIN and MAX choose by aggregate_order, a total order.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "base/exact_sum.h"
#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_fts/agg_request.h"
#include "kvoril_sql/select.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

using kvoril_sql::ast::Expr;
using kvoril_sql::ast::Select;
using kvoril_types::value::Value;

// The sum of doubles rounded once at the end, as if added in infinite precision, so it does not
// depend on the order of the addends. An empty sum is -0.0, as IEEE addition starting from -0.0
// gives; infinities and NaN behave as in plain addition. A finite running sum that leaves the
// double range gives that infinity.
using ExactSum = base::ExactSum;

// What a numeric value adds to a floating sum (Decimal as mantissa / 10^scale); nothing for
// other kinds.
std::optional<double> float_addend(const Value& v);

// The Int of an exact integer total, or the type error of an overflowing SUM.
std::expected<Value, EngineError> checked_int_total(__int128 total);
// The average of `count` integers summing to `total`, as a correctly rounded Float when the
// total is within 2^53.
Value exact_average(__int128 total, std::uint64_t count);

class AggState {
 public:
  enum class Kind : std::uint8_t { CountStar, Count, Sum, Avg, Min, Max };

  explicit AggState(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }

  // Folds one value; nullptr stands for the `*` of COUNT(*).
  void fold(const Value* value);
  // Adds another state of the same aggregate; a state of another kind stops the thread.
  void merge(AggState&& other);
  // The aggregate's value; the overflow error of an Int SUM.
  std::expected<Value, EngineError> finish() const;

 private:
  // Keeps a small Int out of the floating sum, which takes their total when it is read.
  bool defer(std::int64_t i);
  double float_total() const;

  Kind kind_;
  std::uint64_t count_ = 0;
  bool all_ints_ = true;      // SUM: every value an Int
  bool has_inexact_ = false;  // AVG: a Float or Decimal was seen
  __int128 int_total_ = 0;    // SUM: the Ints; AVG: the Ints and Timestamps
  ExactSum float_sum_;        // the addends but the deferred Ints
  __int128 deferred_ = 0;     // SUM, AVG: the Ints within 2^53 left out of float_sum_
  bool has_deferred_ = false;
  std::optional<Value> best_;
};

// (aggregate call, initial state) pairs, one per distinct call.
using AggTemplate = std::vector<std::pair<Expr, AggState>>;

// Appends to the template every aggregate call of the expression it lacks; false when one of them
// cannot be folded (DISTINCT, approximate, RATE and the other series aggregates, PERCENTILE, or
// SUM/AVG/MIN/MAX of `*`).
bool collect_foldable_aggregates(const Expr& expr, AggTemplate& out);

// A copy of the expression with each template call replaced by a literal of its state's value.
std::expected<Expr, EngineError> lower_aggregates_from_states(const Expr& expr,
                                                              const AggTemplate& calls,
                                                              const std::vector<AggState>& states);

// One group a search index computed for a pushed-down aggregate (its document count is not
// used here), and where each select item takes its value from: the group key, or the metric at
// an index of the request.
using kvoril_fts::AggRow;
struct AggTarget {
  bool is_group = false;
  std::size_t metric = 0;

  static AggTarget group() { return AggTarget{true, 0}; }
  static AggTarget of_metric(std::size_t index) { return AggTarget{false, index}; }
  friend bool operator==(const AggTarget&, const AggTarget&) = default;
};
// The rows of the groups in key order (aggregate_order), at most LIMIT of them.
result::ResultSet finish_agg_pushdown(const Select& select, std::vector<AggRow> rows,
                                      const std::vector<AggTarget>& targets);

}  // namespace kvoril_engine::exec
