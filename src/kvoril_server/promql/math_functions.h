#pragma once
// The math and date functions, applied to one value.

#include "kvoril_server/promql/ast.h"

namespace kvoril_server::promql {

// `fn` of x with the call's constant parameters (round's to_nearest in p1, the bounds of
// clamp in p1 and p2, the bound of clamp_min / clamp_max in p1). For the date functions x is
// seconds since the epoch, UTC.
double apply_math(MathFn fn, double p1, double p2, double x);

}  // namespace kvoril_server::promql
