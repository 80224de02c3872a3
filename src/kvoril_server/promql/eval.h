#pragma once
// The PromQL evaluator: a prepared tree evaluated node by node over every evaluation time at
// once, from series fetched beforehand, one fetch per selector.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_server/promql/ast.h"
#include "kvoril_server/promql/parser.h"
#include "kvoril_server/promql/value.h"
#include "kvoril_tsdb/chunk.h"

namespace kvoril_server::promql {

// How far back an instant selector looks for a sample, inclusive.
inline constexpr std::int64_t kLookbackMs = 300000;

// What one selector needs read.
struct FetchSpec {
  std::optional<std::int64_t> range_ms;
  bool has_at = false;
  std::int64_t at_ms = 0;
  std::vector<Matcher> matchers;
  std::int64_t offset_ms = 0;
  // The further look-back of the subqueries around the selector.
  std::int64_t extra_ms = 0;
};

struct FetchedSeries {
  LabelSet labels;  // as stored: the metric name is `name`
  // Ascending by time, already moved forward by the selector's offset.
  std::vector<kvoril_tsdb::Sample> samples;
};
using Fetched = std::vector<FetchedSeries>;

// `@ start()` and `@ end()` become the query's start and end.
void resolve_at(PExpr& e, std::int64_t start_ms, std::int64_t end_ms);

// Numbers the selectors in textual order and appends one spec per selector.
void assign_slots(PExpr& e, std::vector<FetchSpec>& specs, std::int64_t extra_ms = 0,
                  std::optional<std::int64_t> inherited_at = std::nullopt);

// The points one query may hold at once, as Prometheus's --query.max-samples: the fetched
// samples and the elements of the step values alive.
inline constexpr std::uint64_t kMaxQueryPoints = 50000000;
inline constexpr std::string_view kTooManyPoints =
    "query processing would load too many samples into memory in query execution";
inline constexpr std::string_view kTimedOut = "query timed out in expression evaluation";

// The points all running queries hold together, against one cap: each query alone under
// kMaxQueryPoints is no bound on the server once several run at the same time.
class PointBudget {
 public:
  explicit PointBudget(std::uint64_t cap = kMaxQueryPoints) : cap_(cap) {}
  PointBudget(const PointBudget&) = delete;
  PointBudget& operator=(const PointBudget&) = delete;

  // Adds `n` unless that would pass the cap; false then, and nothing is added.
  bool try_charge(std::uint64_t n);
  void release(std::uint64_t n);
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  std::uint64_t cap_;
  std::atomic<std::uint64_t> held_{0};
};

// The server's one budget, shared by every query it evaluates.
PointBudget& server_point_budget();

struct EvalLimits {
  std::uint64_t max_points = kMaxQueryPoints;
  // Charged beside the query's own count, when set; what the query holds is given back when
  // its evaluation ends.
  PointBudget* shared = nullptr;
  // Asked between steps of work; true ends the query as timed out. Empty: no deadline.
  std::function<bool()> expired;
};

struct EvalError {
  enum class Kind : std::uint8_t { BadData, Execution, Timeout };
  Kind kind = Kind::BadData;
  std::string message;
  std::uint64_t peak_points = 0;  // the most points held at once before it
};

struct Evaluated {
  LabelTable labels;  // every label set the steps name
  std::vector<StepVal> steps;
  // The most points held at once.
  std::uint64_t peak_points = 0;
};

// One StepVal per evaluation time, or the first error.
std::expected<Evaluated, EvalError> eval_steps(const PExpr& e, const std::vector<Fetched>& fetched,
                                               std::span<const std::int64_t> times,
                                               const EvalLimits& limits = {});

}  // namespace kvoril_server::promql
