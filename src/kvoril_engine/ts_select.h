#pragma once
// SELECT over a time-series table. Its rows are samples: the series labels as string fields,
// "ts" and the sample's value under its field name, plus the hidden "__series__". The statement
// is answered the cheapest way its shape allows: from label sets alone, from the table's time
// bounds, from partial aggregates, from a window that starts at one minute and grows fourfold
// while empty (newest or oldest samples under a LIMIT), or by gathering every matching sample.
//
// The predicate analysis, partial aggregates and sample gathering belong to the time-series query
// layer, reached through TsQueryLayer; its defaults push nothing down and gather samples through
// the cluster's ts_query.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_engine/cluster.h"
#include "kvoril_engine/pipeline.h"

namespace kvoril_engine::exec {

inline constexpr std::int64_t kTsFirstWindowMs = 60000;

// What a partial-aggregate answer needs: the grouping labels, the optional time bucket, and
// whether the layer can compute every expression from partials.
struct TsPartialPlan {
  std::vector<std::string> label_keys;
  std::optional<std::int64_t> bucket_ms;
  bool usable = true;
};

class TsQueryLayer {
 public:
  virtual ~TsQueryLayer() = default;
  // Narrows [lower, upper] and collects label matchers from the WHERE.
  virtual void extract_pushdown(const Expr& where, std::int64_t& lower, std::int64_t& upper,
                                std::vector<LabelMatcher>& matchers) const;
  // The WHERE is entirely expressed by time bounds and label matchers.
  virtual bool fully_pushable(const Expr& where) const;
  // The expression can be computed from partial aggregates (recorded in the plan).
  virtual bool plan_expr_ok(const Expr& expr, TsPartialPlan& plan) const;
  virtual PipeResult<std::optional<ResultSet>> run_partials(
      const Select& select, const TsPartialPlan& plan, const std::vector<LabelMatcher>& matchers,
      std::int64_t lower, std::int64_t upper, Cluster& cluster) const;
  // The samples of [lower, upper] as documents, filtered by the WHERE.
  virtual PipeResult<std::vector<Document>> gather_docs(
      const Select& select, Cluster& cluster, const std::optional<std::vector<std::string>>& fields,
      const std::vector<LabelMatcher>& matchers, std::int64_t lower, std::int64_t upper) const;
  virtual std::int64_t wall_ms() const;
};

const TsQueryLayer& default_ts_layer();

// The statement with COUNT(*) replaced by COUNT(field).
Expr count_star_substitute(const Expr& expr, const std::string& field);

PipeResult<ResultSet> run_ts_select(const Select& select, Cluster& cluster,
                                    const std::vector<std::string>& series_key,
                                    const TsQueryLayer& layer = default_ts_layer());

}  // namespace kvoril_engine::exec
