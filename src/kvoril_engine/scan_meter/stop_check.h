#pragma once
// The part of the scan meter a worker without the statement's thread state may ask: whether the
// statement a fork was taken from has passed its deadline or been killed.

#include "kvoril_engine/scan_meter/scan_meter.h"

namespace kvoril_engine::scan_meter {

// The statement-timeout or kill error the statement's own thread would get, or nothing; counts
// nothing and takes no scan slot, so any thread may call it any number of times.
Result check_stop(const ParallelMeter& meter);

}  // namespace kvoril_engine::scan_meter
