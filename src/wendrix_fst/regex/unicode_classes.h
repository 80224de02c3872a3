#pragma once
// Unicode character classes, taken from ICU's property data on first use.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace wendrix_fst::regex {

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// \p{name} (general categories, scripts, binary properties, name=value); nothing when unknown.
std::optional<Ranges> unicode_property(std::string_view name);
const Ranges& unicode_digit();
const Ranges& unicode_space();
const Ranges& unicode_word();
// Adds every simple case variant of the ranges' members.
Ranges case_fold(const Ranges& ranges);

// Range-set algebra over sorted, non-overlapping ranges of scalar values.
Ranges canonical(Ranges ranges);
Ranges negate(const Ranges& ranges);
Ranges intersect(const Ranges& a, const Ranges& b);
Ranges subtract(const Ranges& a, const Ranges& b);

}  // namespace wendrix_fst::regex
