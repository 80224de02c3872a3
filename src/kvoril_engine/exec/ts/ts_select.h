#pragma once
// SELECT over a time-series table. Its rows are one per series and time: the series labels as
// strings, "ts", one float per field with a sample there, and the hidden "__series__". The
// statement is answered the cheapest way its shape allows: from label sets alone, from the
// table's time bounds, from partial aggregates, from a window that starts at one minute and grows
// fourfold while empty (newest or oldest rows under a LIMIT), or by gathering every matching
// sample.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_engine/ts_query/ts_plan.h"

namespace kvoril_engine::exec {

inline constexpr std::int64_t kTsFirstWindowMs = 60000;

// How the planner reads: the gather and partial reads it makes, the clock it starts a newest-first
// window from, and whether it may answer from metadata and partial states at all (raw-only
// answers every statement from gathered rows, the reference the cheap answers must equal).
class TsQueryLayer {
 public:
  TsQueryLayer() = default;
  explicit TsQueryLayer(bool raw_only) : raw_only_(raw_only) {}
  virtual ~TsQueryLayer() = default;
  virtual PipeResult<std::vector<Document>> gather_docs(
      const Select& select, Cluster& cluster, const std::optional<std::vector<std::string>>& needed,
      const std::vector<LabelMatcher>& matchers, std::int64_t lo, std::int64_t hi) const;
  virtual PipeResult<std::optional<ResultSet>> run_partials(
      const Select& select, const ts_query::PartialsPlan& plan,
      const std::vector<LabelMatcher>& matchers, std::int64_t lo, std::int64_t hi,
      Cluster& cluster) const;
  virtual std::int64_t wall_ms() const;
  bool raw_only() const { return raw_only_; }

 private:
  bool raw_only_ = false;
};

const TsQueryLayer& default_ts_layer();
const TsQueryLayer& raw_ts_layer();

PipeResult<ResultSet> run_ts_select(const Select& select, Cluster& cluster,
                                    const std::vector<std::string>& series_key,
                                    const TsQueryLayer& layer = default_ts_layer());

}  // namespace kvoril_engine::exec
