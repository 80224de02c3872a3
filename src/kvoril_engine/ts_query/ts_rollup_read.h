#pragma once
// Answering the older part of a partial-aggregate read from a table's rollups: which rollup
// serves, where its coverage ends, and the partial states its records turn back into.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/cluster.h"

namespace kvoril_engine::ts_query {

using exec::Cluster;
using exec::LabelMatcher;
using exec::TsPartialSeries;
using exec::TsRange;

struct RollupRead {
  std::vector<TsPartialSeries> partials;  // rollup partial states, labels with __field__, form of ts_partials
  std::vector<TsRange> raw;               // inclusive ranges still to read raw, ascending; {[lo,hi]} when no rollup
};

// Does nothing (partials empty, raw = {[lo, hi]} or {} when lo > hi) when uses_counter or fields
// is empty. Only whole buckets of the chosen rollup are read from it, and none before the rollup
// existed (its from_ms); `raw` covers every other part of [lo, hi], so no sample is read by both
// paths or by neither. Errors: of ts_rollup_info and of the rollup reads.
std::expected<RollupRead, EngineError> read_rollups(Cluster& cluster, std::string_view table,
                                                    const std::vector<std::string>& fields,
                                                    std::int64_t bucket_ms, bool uses_counter,
                                                    const std::vector<LabelMatcher>& matchers,
                                                    std::int64_t lo, std::int64_t hi);

}  // namespace kvoril_engine::ts_query
