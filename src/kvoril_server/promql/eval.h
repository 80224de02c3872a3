#pragma once
// The PromQL evaluator: a prepared tree evaluated node by node over every evaluation time at
// once, from series fetched beforehand, one fetch per selector.

#include <cstdint>
#include <optional>
#include <span>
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

// One StepVal per evaluation time, or the first error.
PResult<std::vector<StepVal>> eval_steps(const PExpr& e, const std::vector<Fetched>& fetched,
                                         std::span<const std::int64_t> times);

}  // namespace kvoril_server::promql
