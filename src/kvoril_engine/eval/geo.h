#pragma once
// Geographic helpers shared by the evaluator and the geo planner.

#include <optional>
#include <string_view>

namespace kvoril_engine::geo {

// A distance text such as "500m", "5km", " 2.5 MI ", "3NM" or a bare number of metres, in
// metres. Nothing for an unknown unit, a malformed number or a negative or non-finite result.
std::optional<double> parse_distance_m(std::string_view text);

}  // namespace kvoril_engine::geo
