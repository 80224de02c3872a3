#pragma once
// Histogram, label and vector-shaping functions, one evaluation time at a time.

#include <string>
#include <string_view>
#include <vector>

#include "kvoril_server/promql/aggregate.h"
#include "kvoril_server/promql/ast.h"
#include "kvoril_server/promql/parser.h"
#include "kvoril_server/promql/value.h"

namespace re2 {
class RE2;
}

namespace kvoril_server::promql {

// The quantile phi of each group of `le` buckets (elements alike but for `le` and the name).
Vector histogram_quantile(double phi, const Vector& v);

// A value as count_values writes it: shortest round-trip decimal, never in exponent form;
// "NaN", "+Inf", "-Inf".
std::string value_text(double v);

// How many elements carry each value, per group, the value under the label `label`.
Vector count_values(const std::string& label, const LabelNames& by, const LabelNames& without,
                    const Vector& v);

// `replacement` with `$n`, `${n}`, `$name`, `${name}` and `$$` expanded from the groups of a
// whole-string match of `re` on `text`; none when `re` does not match.
PResult<std::optional<std::string>> expand_match(const re2::RE2& re, std::string_view text,
                                                 std::string_view replacement);

PResult<Vector> label_replace(const LabelReplace& node, const re2::RE2& re, Vector v);
Vector label_join(const LabelJoin& node, Vector v);

// Stable sort by value, NaN last either way.
void sort_by_value(Vector& v, bool descending);

}  // namespace kvoril_server::promql
