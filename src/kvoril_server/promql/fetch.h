#pragma once
// The reads behind PromQL: the series each selector needs, the stored labels turned into PromQL
// labels, and the label and series listings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "kvoril_server/promql/eval.h"
#include "kvoril_server/rest/prom.h"

namespace kvoril_server::shared {
class Context;
}

namespace kvoril_server::promql {

using Scope = rest::PromScope;
using Params = rest::PromParams;
using JsonReply = std::pair<std::uint16_t, base::json::Value>;

// One Fetched per FetchSpec, in the order given; a missing table reads as no series.
std::expected<std::vector<Fetched>, std::string> fetch_all(shared::Context& ctx, const Scope& scope,
                                                           const std::vector<FetchSpec>& specs,
                                                           std::int64_t start_ms,
                                                           std::int64_t end_ms);

// A custom table keeps its metric name in `__field__`; shown as `name`, each set re-sorted.
void normalize_series(std::vector<FetchedSeries>& series, bool custom_table);
// One custom-table set: `__field__` renamed `name`, sorted.
void normalize_labels(LabelSet& set);

// Matchers on the metric name moved to `__field__` for a custom table.
std::vector<Matcher> scoped_matchers(const std::vector<Matcher>& matchers, bool custom_table);

// /api/v1/labels without a name, /api/v1/label/<name>/values with the raw name; both, like
// /api/v1/series, look only at the series every `match[]` selects and, given `start` or `end`,
// only at series with a sample between them.
JsonReply labels(shared::Context& ctx, const Scope& scope, std::optional<std::string_view> name,
                 const Params& params);
// /api/v1/series.
JsonReply series(shared::Context& ctx, const Scope& scope, const Params& params);

}  // namespace kvoril_server::promql
