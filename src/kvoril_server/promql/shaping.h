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

// The quantile phi of each group of `le` buckets (elements alike but for `le` and the name),
// step after step; each label set's group and bound are read once.
class BucketQuantiles {
 public:
  explicit BucketQuantiles(LabelTable& labels) : labels_(labels) {}
  Vector step(double phi, const Vector& v);

 private:
  struct Bucketed {
    LabelId group = kNoLabels;  // kNoLabels: not a bucket
    double bound = 0;
  };
  LabelTable& labels_;
  std::vector<Bucketed> of_;
  std::vector<bool> known_;
};
Vector histogram_quantile(LabelTable& labels, double phi, const Vector& v);

// A value as count_values writes it: shortest round-trip decimal, never in exponent form;
// "NaN", "+Inf", "-Inf".
std::string plain_value_text(double v);
// A sample value of an answer: as above for 1e-6 <= |v| < 1e21 and zero, else the shortest
// digits in exponent form (1e-07, 1.5e+21).
std::string value_text(double v);

// How many elements carry each value, per group, the value under the label `label`.
Vector count_values(LabelTable& labels, const std::string& label, const LabelNames& by,
                    const LabelNames& without, const Vector& v);

// `replacement` with `$n`, `${n}`, `$name`, `${name}` and `$$` expanded from the groups of a
// whole-string match of `re` on `text`; none when `re` does not match.
PResult<std::optional<std::string>> expand_match(const re2::RE2& re, std::string_view text,
                                                 std::string_view replacement);

// The labels of one element after label_replace / label_join.
PResult<LabelSet> label_replace(const LabelReplace& node, const re2::RE2& re, LabelSet labels);
LabelSet label_join(const LabelJoin& node, LabelSet labels);

// Stable sort by value, NaN last either way.
void sort_by_value(Vector& v, bool descending);

}  // namespace kvoril_server::promql
