#pragma once
// What the time-series SELECT planner knows about a statement: the time bounds and label matchers
// its WHERE hands to the store, how samples become rows, and the partial-aggregate plan that
// answers an aggregate from one small row per series, field and bucket instead of every sample.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/pipeline.h"

namespace kvoril_engine::ts_query {

using exec::Cluster;
using exec::LabelMatcher;
using exec::PipeResult;
using exec::Select;
using exec::TsLabels;
using kvoril_sql::ast::Expr;
using kvoril_types::value::Document;
using result::ResultSet;

inline constexpr std::int64_t kTsMin = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kTsMax = std::numeric_limits<std::int64_t>::max();

// Pre-order over the tree: unary and IS NULL operands, both sides of a binary operator, the tested
// expression then the list of IN, the three parts of BETWEEN, both sides of LIKE, function
// arguments, and the argument of an aggregate unless it is `*`.
void walk(const Expr& expr, const std::function<void(const Expr&)>& visit);

bool has_column(const Expr& expr);
// Every column the tree reads is one of the series key labels.
bool only_key_labels(const Expr& expr, const std::vector<std::string>& series_key);
bool has_count_star(const Expr& expr);
// Appends, once each, the columns that may name fields: not `ts`, not qualified, not internal,
// not a key label.
void collect_extra_columns(const Expr& expr, const std::vector<std::string>& series_key,
                           std::vector<std::string>& out);

// The value of a column-free expression as epoch milliseconds (numbers, timestamps, ISO texts).
std::optional<std::int64_t> const_ms(const Expr& expr);
// Now, in milliseconds; 0 before the epoch.
std::int64_t wall_ms();

// Name, 0x00, value, 0x00 for each label: the rows of all fields of one series share it.
std::string series_id(const TsLabels& labels);

// Narrows [lo, hi] and appends label matchers from the AND-conjuncts of the WHERE. The bounds
// never exclude a row the WHERE keeps.
void extract_pushdown(const Expr& where, std::int64_t& lo, std::int64_t& hi,
                      std::vector<LabelMatcher>& matchers);
// The bounds and matchers alone decide the WHERE exactly.
bool fully_pushable(const Expr& where);

// The rows of the samples in [lo, hi] of the matching series, one per (series, time), filtered by
// the WHERE. `needed` absent reads every field. Each row is charged to the byte budget.
PipeResult<std::vector<Document>> gather_docs(const Select& select, Cluster& cluster,
                                              const std::optional<std::vector<std::string>>& needed,
                                              const std::vector<LabelMatcher>& matchers,
                                              std::int64_t lo, std::int64_t hi);

struct PartialsPlan {
  std::optional<Expr> bucket_expr;  // GROUP BY time_bucket(w, ts)
  std::int64_t bucket_ms = 0;
  std::vector<std::string> group_labels;
  std::vector<std::string> fields;  // aggregated columns, in order of first appearance
  bool uses_last = false;
  bool uses_counter = false;  // RATE, INCREASE or DELTA
};

// COUNT(*) as COUNT(field), outside IN, BETWEEN, LIKE and other aggregates.
void substitute(Expr& expr, const std::string& field);
// The statement counting `field` where it counted rows, its column names unchanged.
Select count_star_rewrite(const Select& select, const std::string& field);

std::optional<PartialsPlan> plan_partials(const Select& select);
bool plan_expr_ok(const Expr& expr, PartialsPlan& plan);
// Every aggregate onto the partial columns.
PipeResult<void> rewrite_aggs(Expr& expr);

// The answer from partial states; nothing when the statement must be answered from raw rows.
PipeResult<std::optional<ResultSet>> run_partials(const Select& select, const PartialsPlan& plan,
                                                  const std::vector<LabelMatcher>& matchers,
                                                  std::int64_t lo, std::int64_t hi,
                                                  Cluster& cluster);

}  // namespace kvoril_engine::ts_query
