#pragma once
// The bridge between the Cluster's time-series slots and the database's store reads.

#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_tsdb/matcher.h"

namespace kvoril_engine::exec {

// A pattern that does not compile is the store's own error.
std::expected<std::vector<kvoril_tsdb::store::Matcher>, EngineError> store_matchers(
    const std::vector<LabelMatcher>& matchers);

}  // namespace kvoril_engine::exec
