#pragma once
// PromQL label sets and the label helpers the parser and the evaluator share.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_server/promql/ast.h"
#include "kvoril_tsdb/labels.h"

namespace re2 {
class RE2;
}

namespace kvoril_server::promql {

// Ordered (name, value) pairs; sets compare pair by pair, name bytes then value bytes, a prefix
// first, which is the standard order of the vector.
using LabelSet = kvoril_tsdb::Labels;

// Non-empty, first byte an ASCII letter or '_', the rest letters, digits or '_'.
bool valid_label_name(std::string_view name);

// The pattern wrapped as ^(?:pattern)$ under RE2's default options (its 8 MiB budget); a
// failure is "bad regex: " and RE2's explanation.
std::expected<std::shared_ptr<const re2::RE2>, std::string> compile_anchored(
    std::string_view pattern);

// A stored label set as PromQL shows it: store-internal `__` labels dropped, `exported_name`
// shown as `name`, the stored metric name `name` shown as `__name__` (or dropped), sorted.
LabelSet clean_labels(const LabelSet& stored, bool keep_name);

// The labels absent() reports for a selector: its equality matchers other than the metric name
// and empty values, sorted, without a label that is asked for with two different values.
LabelPairs absent_labels(const std::vector<Matcher>& matchers);

}  // namespace kvoril_server::promql
