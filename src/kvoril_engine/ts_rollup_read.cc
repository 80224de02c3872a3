// Rollup reads for partial-aggregate plans.

#include "kvoril_engine/ts_rollup_read.h"

namespace kvoril_engine::ts_query {

// Takes nothing from rollups: the whole inclusive span goes to `raw` as one range. An inverted
// span, such as lo 5 and hi 4, yields no range at all.
std::expected<RollupRead, EngineError> read_rollups(Cluster&, std::string_view,
                                                    const std::vector<std::string>&, std::int64_t,
                                                    bool, const std::vector<LabelMatcher>&,
                                                    std::int64_t lo, std::int64_t hi) {
  RollupRead out;
  if (lo <= hi) out.raw.push_back({lo, hi});
  return out;
}

}  // namespace kvoril_engine::ts_query
