#pragma once
// The metrics registry as Prometheus text exposition (version 0.0.4).
#include <string>

#include "kvoril_server/observe/metrics.h"

namespace kvoril_server::metrics {

// Integers below 10^15 without a fraction; else six decimals with trailing zeros cut.
std::string fmt_f64(double v);

// Families in byte order of their names; a family without series writes nothing.
std::string render(const Metrics& metrics);

}  // namespace kvoril_server::metrics
