#include "kvoril_server/promql/api.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "kvoril_engine/ts_query/ts_query.h"
#include "kvoril_server/context.h"
#include "kvoril_server/promql/shaping.h"

namespace kvoril_server::promql {
namespace {

using base::json::Value;

constexpr std::int64_t kDefaultStepMs = 60000;
constexpr std::int64_t kMaxSteps = 50000;

Value success(Value data) {
  Value v = Value::object();
  v.add_member("data", std::move(data));
  v.add_member("status", Value("success"));
  return v;
}

Value result_doc(std::string_view type, Value result) {
  Value data = Value::object();
  data.add_member("result", std::move(result));
  data.add_member("resultType", Value(type));
  return success(std::move(data));
}

Value point(std::int64_t t_ms, double v) {
  Value p = Value::array();
  p.push_back(Value(static_cast<double>(t_ms) / 1000.0));
  p.push_back(Value(value_text(v)));
  return p;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::int64_t> param_ms(const Params& params, std::string_view name) {
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return seconds_param_ms(it->second);
}

// The plain *_over_time call over a range selector that storage-side partials can answer.
const RangeCall* windowed_call(const PExpr& e) {
  const auto* call = e.get<RangeCall>();
  if (call == nullptr) return nullptr;
  switch (call->func) {
    case RangeFn::AvgOverTime:
    case RangeFn::MinOverTime:
    case RangeFn::MaxOverTime:
    case RangeFn::SumOverTime:
    case RangeFn::CountOverTime:
    case RangeFn::LastOverTime:
    case RangeFn::PresentOverTime:
      break;
    default:
      return nullptr;
  }
  const auto* sel = call->arg ? call->arg->get<Selector>() : nullptr;
  if (sel == nullptr || !sel->range_ms || sel->offset_ms != 0 || sel->at.kind != AtKind::AtNone)
    return nullptr;
  return call;
}

double partial_value(RangeFn fn, const kvoril_engine::ts_query::TsPartial& p) {
  switch (fn) {
    case RangeFn::AvgOverTime:
      return p.sum / static_cast<double>(p.count);
    case RangeFn::MinOverTime:
      return p.min;
    case RangeFn::MaxOverTime:
      return p.max;
    case RangeFn::SumOverTime:
      return p.sum;
    case RangeFn::CountOverTime:
      return static_cast<double>(p.count);
    case RangeFn::LastOverTime:
      return p.last;
    default:
      return 1;
  }
}

// The answer from partials, or none when the full evaluation has to run.
std::optional<JsonReply> windowed_fast_path(shared::Context& ctx, const Scope& scope,
                                            const RangeCall& call,
                                            std::span<const std::int64_t> times,
                                            std::int64_t step) {
  const auto& sel = call.arg->as<Selector>();
  auto matchers = scoped_matchers(sel.matchers, scope.custom_table);
  auto got = ctx.backend().ts_windowed_partials(scope.qualified, matchers, times.front(),
                                                times.back(), step, *sel.range_ms);
  kvoril_engine::exec::Database::TsPartials partials;
  if (got) {
    ctx.metrics().add("kvoril_promql_windowed_partials_total", 1);
    partials = std::move(*got);
  } else {
    std::string text = got.error().to_string();
    if (text.find("does not exist") == std::string::npos) {
      std::string line = "kvoril: windowed-partials fast path fell back: " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return std::nullopt;
    }
  }
  std::vector<LabelSet> labels;
  labels.reserve(partials.size());
  for (auto& [set, parts] : partials) {
    if (scope.custom_table) normalize_labels(set);
    labels.push_back(clean_labels(set, call.func == RangeFn::LastOverTime));
  }
  // Each series' partials ascend by time, so one cursor per series walks them in step.
  std::vector<std::size_t> cursor(partials.size(), 0);
  std::vector<StepVal> steps;
  steps.reserve(times.size());
  for (std::int64_t t : times) {
    Vector v;
    for (std::size_t i = 0; i < partials.size(); ++i) {
      const auto& parts = partials[i].second;
      while (cursor[i] < parts.size() && parts[cursor[i]].bucket < t) ++cursor[i];
      if (cursor[i] < parts.size() && parts[cursor[i]].bucket == t)
        v.push_back(Element{labels[i], partial_value(call.func, parts[cursor[i]])});
    }
    steps.push_back(StepVal::make_vector(std::move(v)));
  }
  return render_matrix(steps, times);
}

}  // namespace

std::optional<std::int64_t> seconds_param_ms(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('-') || body.starts_with('+')) return std::nullopt;
  }
  double secs = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), secs, std::chars_format::general);
  if (body.empty() || end != body.data() + body.size()) return std::nullopt;
  // A number too large or too small for a double still saturates below.
  if (ec == std::errc::result_out_of_range) {
    bool neg = body.starts_with('-');
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body.substr(body.find_first_of("eE") + 1).starts_with('-');
    secs = tiny ? 0.0 : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  double ms = secs * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

JsonReply err_json(std::string_view message) {
  Value v = Value::object();
  v.add_member("error", Value(message));
  v.add_member("errorType", Value("bad_data"));
  v.add_member("status", Value("error"));
  return {400, std::move(v)};
}

Value labels_json(const LabelSet& labels) {
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& [name, value] : labels) sorted[name] = value;
  Value v = Value::object();
  for (const auto& [name, value] : sorted) v.add_member(std::string(name), Value(value));
  return v;
}

JsonReply render_matrix(const std::vector<StepVal>& steps, std::span<const std::int64_t> times) {
  std::map<LabelSet, std::vector<std::pair<std::int64_t, double>>> series;
  for (std::size_t i = 0; i < steps.size() && i < times.size(); ++i) {
    if (steps[i].is_scalar()) {
      series[LabelSet{}].emplace_back(times[i], steps[i].scalar);
      continue;
    }
    for (const auto& el : steps[i].vector) series[el.labels].emplace_back(times[i], el.value);
  }
  Value result = Value::array();
  for (const auto& [labels, points] : series) {
    Value values = Value::array();
    for (const auto& [t, v] : points) values.push_back(point(t, v));
    Value s = Value::object();
    s.add_member("metric", labels_json(labels));
    s.add_member("values", std::move(values));
    result.push_back(std::move(s));
  }
  return {200, result_doc("matrix", std::move(result))};
}

JsonReply query(shared::Context& ctx, const Scope& scope, const Params& params) {
  auto q = params.find("query");
  if (q == params.end()) return err_json("missing query parameter");
  std::int64_t t = param_ms(params, "time").value_or(now_ms());
  auto tree = P::parse(q->second);
  if (!tree) return err_json(tree.error());
  resolve_at(**tree, t, t);
  std::vector<FetchSpec> specs;
  assign_slots(**tree, specs);
  auto fetched = fetch_all(ctx, scope, specs, t, t);
  if (!fetched) return err_json(fetched.error());
  std::int64_t times[] = {t};
  auto steps = eval_steps(**tree, *fetched, times);
  if (!steps) return err_json(steps.error());
  const StepVal& step = steps->front();
  if (step.is_scalar()) return {200, result_doc("scalar", point(t, step.scalar))};
  Value result = Value::array();
  for (const auto& el : step.vector) {
    Value e = Value::object();
    e.add_member("metric", labels_json(el.labels));
    e.add_member("value", point(t, el.value));
    result.push_back(std::move(e));
  }
  return {200, result_doc("vector", std::move(result))};
}

JsonReply query_range(shared::Context& ctx, const Scope& scope, const Params& params) {
  auto q = params.find("query");
  if (q == params.end()) return err_json("missing query parameter");
  auto start = param_ms(params, "start");
  auto end = param_ms(params, "end");
  if (!start || !end) return err_json("missing start/end");
  std::int64_t step = kDefaultStepMs;
  if (auto it = params.find("step"); it != params.end()) {
    if (auto ms = seconds_param_ms(it->second))
      step = *ms;
    else if (auto d = P::duration(it->second))
      step = *d;
  }
  if (step < 1) step = 1;
  if (*end < *start) return err_json("bad or too-wide range");
  std::uint64_t span = static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start);
  std::uint64_t count = span / static_cast<std::uint64_t>(step);
  if (count > static_cast<std::uint64_t>(kMaxSteps)) return err_json("bad or too-wide range");
  std::vector<std::int64_t> times;
  times.reserve(count + 1);
  for (std::uint64_t k = 0; k <= count; ++k)
    times.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(*start) +
                                              k * static_cast<std::uint64_t>(step)));
  auto tree = P::parse(q->second);
  if (!tree) return err_json(tree.error());
  resolve_at(**tree, *start, *end);
  if (const RangeCall* call = windowed_call(**tree))
    if (auto answer = windowed_fast_path(ctx, scope, *call, times, step)) return *answer;
  std::vector<FetchSpec> specs;
  assign_slots(**tree, specs);
  auto fetched = fetch_all(ctx, scope, specs, *start, *end);
  if (!fetched) return err_json(fetched.error());
  auto steps = eval_steps(**tree, *fetched, times);
  if (!steps) return err_json(steps.error());
  return render_matrix(*steps, times);
}

std::optional<JsonReply> serve_route(shared::Context& ctx, const Scope& scope,
                                     std::string_view route, const Params& params) {
  constexpr std::string_view kLabel = "/api/v1/label/", kValues = "/values";
  if (route == "/api/v1/query") return query(ctx, scope, params);
  if (route == "/api/v1/query_range") return query_range(ctx, scope, params);
  if (route == "/api/v1/labels") return labels(ctx, scope, std::nullopt);
  if (route == "/api/v1/series") return series(ctx, scope, params);
  if (route.starts_with(kLabel) && route.ends_with(kValues) &&
      route.size() >= kLabel.size() + kValues.size())
    return labels(ctx, scope,
                  route.substr(kLabel.size(), route.size() - kLabel.size() - kValues.size()));
  return std::nullopt;
}

}  // namespace kvoril_server::promql
