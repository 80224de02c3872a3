#pragma once
// The Prometheus query API: instant and range queries rendered as Prometheus JSON.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvoril_server/promql/fetch.h"

namespace kvoril_server::promql {

// /api/v1/query.
JsonReply query(shared::Context& ctx, const Scope& scope, const Params& params);
// /api/v1/query_range; plain *_over_time range queries are answered from storage-side partials.
JsonReply query_range(shared::Context& ctx, const Scope& scope, const Params& params);

// A range query's step values, before they are rendered, or its refusal.
struct Matrix {
  LabelTable labels;
  std::vector<StepVal> steps;
  std::vector<std::int64_t> times;
};
using RangeAnswer = std::variant<JsonReply, Matrix>;
RangeAnswer range_answer(shared::Context& ctx, const Scope& scope, const Params& params);

// An answer already written as JSON text: a matrix of many points skips the document tree.
struct TextReply {
  std::uint16_t status = 200;
  std::string body;
};
using Answer = std::variant<JsonReply, TextReply>;

// 200 and the matrix of the step values, one series per label set in label-set order.
JsonReply render_matrix(LabelTable& labels, const std::vector<StepVal>& steps,
                        std::span<const std::int64_t> times);
// The same document as compact JSON text, byte for byte.
std::string render_matrix_text(LabelTable& labels, const std::vector<StepVal>& steps,
                               std::span<const std::int64_t> times);
// An evaluation's failure: 400 bad_data, 422 execution for too many points, 503 timeout.
JsonReply eval_error_json(const EvalError& error);
base::json::Value labels_json(const LabelSet& labels);
// 400 {"error", "errorType": "bad_data", "status": "error"}.
JsonReply err_json(std::string_view message);

// The route's operation, or none for a route the API does not serve here.
std::optional<JsonReply> serve_route(shared::Context& ctx, const Scope& scope,
                                     std::string_view route, const Params& params);
// The same, with a range query's matrix as text.
std::optional<Answer> serve_route_answer(shared::Context& ctx, const Scope& scope,
                                         std::string_view route, const Params& params);

// A time parameter in milliseconds: seconds (the fraction rounded to the millisecond) or RFC 3339;
// absent or empty gives `fallback` when there is one, else the refusal's text.
std::expected<std::int64_t, std::string> time_param(const Params& params, std::string_view name,
                                                    std::optional<std::int64_t> fallback);

// A seconds parameter in milliseconds (truncated, saturated, NaN 0); none when not a number.
std::optional<std::int64_t> seconds_param_ms(std::string_view text);

}  // namespace kvoril_server::promql
