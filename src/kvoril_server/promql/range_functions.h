#pragma once
// Range-vector functions over the samples of one window.

#include <cstdint>
#include <optional>
#include <span>

#include "kvoril_server/promql/ast.h"
#include "kvoril_tsdb/chunk.h"

namespace kvoril_server::promql {

// Whether window_value computes `fn` yet; the others answer "unsupported function".
bool window_fn_available(RangeFn fn);

// The value of `fn` over a window of ascending samples at time t, or none.
std::optional<double> window_value(RangeFn fn, std::span<const kvoril_tsdb::Sample> window,
                                   std::int64_t t, std::int64_t range_ms, double param);

}  // namespace kvoril_server::promql
