/*
 * Answers the Prometheus-style HTTP query routes. A request's parameters are checked and turned
 * into evaluation times, the expression is parsed, its `@` modifiers resolved and its selectors
 * given slots, then the data is fetched and evaluated at those times. A range query that is just
 * one suitable *_over_time call first tries partial aggregates from storage and goes on to the
 * full evaluation when they cannot answer. Results become a JSON tree or, for range answers served
 * by route, text written directly; failures become error documents with a matching HTTP status.
 */
#include "kvoril_server/promql/api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "kvoril_engine/ts_query/ts_query.h"
#include "base/text.h"
#include "kvoril_server/context.h"
#include "kvoril_server/promql/shaping.h"

namespace kvoril_server::promql {
namespace {

using base::json::Value;

// Used when a range request has no `step`: one hour then gives 61 points.
constexpr std::int64_t kDefaultStepMs = 60000;
// Points per series of a range answer, past which the step is too fine.
constexpr std::int64_t kMaxSteps = 11000;

Value error_doc(std::string_view message, std::string_view type) {
  Value v = Value::object();
  v.add_member("error", Value(message));
  v.add_member("errorType", Value(type));
  v.add_member("status", Value("error"));
  return v;
}

// The point cap, and the statement timeout counted from the request's arrival here.
EvalLimits query_limits(shared::Context& ctx) {
  EvalLimits limits;
  limits.shared = &server_point_budget();
  std::uint64_t secs = 0;
  // When the setting is 0 or the lock is not obtained, limits.expired stays empty, so it has to be
  // tested before it is called.
  if (auto guard = ctx.config_lock().try_read()) secs = (*guard)->storage.statement_timeout_secs;
  if (secs > 0) {
    // The cap of 2^32 seconds keeps the addition in range: in nanoseconds it is about 4.3e18,
    // below the int64 limit of 9.2e18.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(std::min<std::uint64_t>(secs, std::uint64_t{1} << 32));
    limits.expired = [deadline] { return std::chrono::steady_clock::now() > deadline; };
  }
  return limits;
}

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

// A scalar answer's value is always positional; vector and matrix values take the exponent
// form at the extremes.
Value point(std::int64_t t_ms, double v, bool is_scalar = false) {
  Value::Array p;
  p.reserve(2);
  // Times go out in seconds: 1700000001500 ms becomes 1700000001.5.
  p.emplace_back(static_cast<double>(t_ms) / 1000.0);
  p.emplace_back(is_scalar ? plain_value_text(v) : value_text(v));
  return Value(std::move(p));
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds since the epoch of an RFC 3339 time ("2024-05-01T12:00:00.5Z", any offset), or
// none.
std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
  // Reads exactly `len` digits at a fixed position, or none if the text ends early or holds
  // something else, so short input fails here rather than being read past its end.
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto sep = [&](std::size_t at, char c) { return at < s.size() && s[at] == c; };
  auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2),
       minute = num(14, 2), second = num(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !sep(4, '-') || !sep(7, '-') ||
      !sep(10, 'T') || !sep(13, ':') || !sep(16, ':'))
    return std::nullopt;
  // A leap second written as 60 is refused. The month has to be checked before it is used as an
  // index into kDays.
  if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
  // The length of "2024-05-01T12:00:00", where a fraction or the zone must follow.
  std::size_t at = 19;
  std::int64_t frac_ms = 0;
  // One to nine digits are accepted but only three count: ".5" becomes 5, then 500 after padding,
  // and ".1239" is cut to 123.
  if (sep(at, '.')) {
    std::size_t digits = 0;
    for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++digits)
      if (digits < 3) frac_ms = frac_ms * 10 + (s[at] - '0');
    if (digits == 0 || digits > 9) return std::nullopt;
    for (std::size_t d = digits; d < 3; ++d) frac_ms *= 10;
  }
  std::int64_t offset_s = 0;
  if (sep(at, 'Z')) {
    ++at;
  } else if (sep(at, '+') || sep(at, '-')) {
    auto oh = num(at + 1, 2), om = num(at + 4, 2);
    if (!oh || !om || !sep(at + 3, ':') || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted at the end, since a local time at +02:00 is 7200 seconds ahead of
    // UTC.
    offset_s = (*oh * 3600 + *om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone makes the whole text invalid.
  if (at != s.size()) return std::nullopt;
  // Days from the civil date (proleptic Gregorian).
  int y = *year - (*month <= 2 ? 1 : 0);
  // January and February count towards the year before, so the year starts in March and the leap
  // day falls at its end. The adjustment for negative years makes the division round down, which
  // keeps yoe within 0 to 399.
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (*month + 9) % 12;
  // Days since 1 March: for 1 May mp is 2, (306 + 2) / 5 is 61 and the day adds 0, which is
  // March's 31 plus April's 30.
  int doy = (153 * mp + 2) / 5 + *day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 1 March of year 0 to 1 January
  // 1970. For that date era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
  return secs * 1000 + frac_ms;
}

std::string cannot_parse(std::string_view name, std::string_view text, std::string_view what) {
  return "invalid parameter \"" + std::string(name) + "\": cannot parse " +
         base::debug_quoted(text) + " to a valid " + std::string(what);
}

// The plain *_over_time call over a range selector that storage-side partials can answer.
const RangeCall* windowed_call(const PExpr& e) {
  // Only the outermost expression is looked at, so the same call inside an aggregation or a sum
  // goes through the full evaluation.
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
  // The partials are requested by evaluation times, step and window alone, which leaves no place
  // for an offset or an `@` time.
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
    // present_over_time is 1 wherever a partial exists; windowed_call lets no other function get
    // here.
    default:
      return 1;
  }
}

// The answer from partials, or none when the full evaluation has to run.
std::optional<RangeAnswer> windowed_fast_path(shared::Context& ctx, const Scope& scope,
                                              const RangeCall& call,
                                              std::span<const std::int64_t> times,
                                              std::int64_t step, const EvalLimits& limits) {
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
    // A table that does not exist leaves `partials` empty and the answer comes out as steps
    // without elements; other errors are logged and handed to the full evaluation.
    if (text.find("does not exist") == std::string::npos) {
      std::string line = "kvoril: windowed-partials fast path fell back: " + text + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
      return std::nullopt;
    }
  }
  // Each partial is a point of the answer, held with the others: the cap and the deadline of
  // the full path apply.
  std::uint64_t held = 0;
  for (const auto& [set, parts] : partials) held += parts.size();
  if (held > limits.max_points)
    return eval_error_json({EvalError::Kind::Execution, std::string(kTooManyPoints), held});
  // Gives the charged points back on whichever return is taken. `budget` is set only after a
  // successful charge, so a refused charge releases nothing.
  struct SharedCharge {
    PointBudget* budget = nullptr;
    std::uint64_t n = 0;
    ~SharedCharge() {
      if (budget != nullptr) budget->release(n);
    }
  } charged;
  if (limits.shared != nullptr) {
    if (!limits.shared->try_charge(held))
      return eval_error_json({EvalError::Kind::Execution, std::string(kTooManyPoints), held});
    charged.budget = limits.shared;
    charged.n = held;
  }
  // Checked once the storage call is over, as that call is not given the deadline.
  if (limits.expired && limits.expired())
    return eval_error_json({EvalError::Kind::Timeout, std::string(kTimedOut), held});
  // A NaN among the samples (stale markers among them, which the full path skips) or a sum
  // that overflowed where a running mean does not: the full path answers those.
  for (const auto& [set, parts] : partials)
    for (const auto& p : parts)
      if (std::isnan(p.sum) || std::isnan(p.min) || std::isnan(p.max) || std::isnan(p.last) ||
          (std::isinf(p.sum) && std::isfinite(p.min) && std::isfinite(p.max)))
        return std::nullopt;
  LabelTable table;
  std::vector<LabelId> labels;
  labels.reserve(partials.size());
  for (auto& [set, parts] : partials) {
    if (scope.custom_table) normalize_labels(set);
    // last_over_time passes samples on unchanged and so keeps the metric name; the other functions
    // drop it.
    labels.push_back(table.intern(clean_labels(set, call.func == RangeFn::LastOverTime)));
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
      // A series with no partial at this time adds no element, leaving a gap. With buckets at
      // 60000 and 180000, time 120000 finds the cursor already at 180000, which waits there for
      // its own step.
      if (cursor[i] < parts.size() && parts[cursor[i]].bucket == t)
        v.push_back(Element{labels[i], partial_value(call.func, parts[cursor[i]])});
    }
    steps.push_back(StepVal::make_vector(std::move(v)));
  }
  // As on the full path, two series that share their labels once the name is gone fail.
  if (call.func != RangeFn::LastOverTime) {
    // Interned label sets are equal exactly when their ids are, so sorting ids brings duplicates
    // together. Series without partials are left out because they add nothing to the answer.
    std::vector<LabelId> answered;
    for (std::size_t i = 0; i < partials.size(); ++i)
      if (!partials[i].second.empty()) answered.push_back(labels[i]);
    std::sort(answered.begin(), answered.end());
    if (std::adjacent_find(answered.begin(), answered.end()) != answered.end())
      return eval_error_json({EvalError::Kind::Execution, std::string(kDuplicateLabelset), held});
  }
  return Matrix{std::move(table), std::move(steps), {times.begin(), times.end()}};
}

}  // namespace

namespace {

// Seconds as a double (a leading '+' allowed, as Go reads floats), or none.
std::optional<double> seconds_of(std::string_view text) {
  std::string_view body = text;
  // std::from_chars takes no leading plus, so it is removed here; a second sign, as in "+-5", is
  // refused.
  if (body.starts_with('+')) {
    body.remove_prefix(1);
    if (body.starts_with('-') || body.starts_with('+')) return std::nullopt;
  }
  double secs = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), secs, std::chars_format::general);
  // The number must fill the whole text. "5m" or a date stops part of the way and gives none,
  // which lets callers try their other formats.
  if (body.empty() || end != body.data() + body.size()) return std::nullopt;
  // A number too large or too small for a double still saturates below.
  if (ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves `secs` untouched, so the result is rebuilt from the text:
    // "1e-999" has a negative exponent and becomes 0, "-1e999" becomes minus infinity.
    bool neg = body.starts_with('-');
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body.substr(body.find_first_of("eE") + 1).starts_with('-');
    secs = tiny ? 0.0 : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return secs;
}

// Converts to int64 without leaving its range, where a plain cast would be undefined. The upper
// literal rounds to 2^63 as a double, so the comparison has to include equality.
std::int64_t saturate_ms(double ms) {
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

}  // namespace

std::optional<std::int64_t> seconds_param_ms(std::string_view text) {
  auto secs = seconds_of(text);
  if (!secs) return std::nullopt;
  // Infinity must leave here: below, infinity minus its whole part would be NaN. It saturates to
  // the int64 limits, and NaN becomes 0.
  if (!std::isfinite(*secs)) return saturate_ms(*secs * 1000.0);
  // Whole seconds, then the fraction rounded to the millisecond: 1.001 is 1001 ms although
  // 1.001 * 1000 falls just below it.
  double whole = std::trunc(*secs);
  // Both parts carry the sign of the input, so -1.5 gives -1000 - 500 = -1500.
  return saturate_ms(whole * 1000.0 + std::round((*secs - whole) * 1000.0));
}

// A time parameter: seconds (the fraction rounded to the millisecond) or RFC 3339; absent or
// empty gives `fallback`, when there is one.
std::expected<std::int64_t, std::string> time_param(const Params& params, std::string_view name,
                                                    std::optional<std::int64_t> fallback) {
  auto it = params.find(std::string(name));
  std::string_view text = it == params.end() ? std::string_view{} : std::string_view(it->second);
  // Without a fallback an empty text goes on, matches neither format and is refused with the
  // wording for required times.
  if (text.empty() && fallback) return *fallback;
  // Seconds are tried first; an RFC 3339 text cannot pass as a number because of what follows the
  // year.
  if (auto ms = seconds_param_ms(text)) return *ms;
  if (auto ms = rfc3339_ms(text)) return *ms;
  // Prometheus words an optional time's refusal with one more clause than a required one's.
  if (!fallback) return std::unexpected(cannot_parse(name, text, "timestamp"));
  std::string shown(name);
  return std::unexpected("invalid parameter \"" + shown + "\": Invalid time value for '" + shown +
                         "': cannot parse " + base::debug_quoted(text) + " to a valid timestamp");
}

JsonReply err_json(std::string_view message) { return {400, error_doc(message, "bad_data")}; }

Value labels_json(const LabelSet& labels) {
  // The map puts the names in order for the output. It holds views into `labels`, which stay valid
  // since the object is built before returning.
  std::map<std::string_view, std::string_view> sorted;
  for (const auto& [name, value] : labels) sorted[name] = value;
  Value v = Value::object();
  for (const auto& [name, value] : sorted) v.add_member(std::string(name), Value(value));
  return v;
}

namespace {

// The series of a matrix in label-set order, each with its points as (time index, value).
struct MatrixSeries {
  LabelId labels;
  std::vector<std::pair<std::uint32_t, double>> points;
};

std::vector<MatrixSeries> matrix_series(LabelTable& labels, const std::vector<StepVal>& steps,
                                        std::span<const std::int64_t> times) {
  // One point list per label set, found by id; the sets are compared only to order the series.
  std::vector<std::uint32_t> slot_of;  // label id -> series index + 1
  std::vector<MatrixSeries> series;
  auto add = [&](LabelId id, std::uint32_t t, double v) {
    // Slot 0 means "not seen yet", hence the stored index is one higher: the first series gets
    // slot 1 and lives at series[0].
    if (id >= slot_of.size()) slot_of.resize(static_cast<std::size_t>(id) + 1, 0);
    if (slot_of[id] == 0) {
      series.push_back({id, {}});
      slot_of[id] = static_cast<std::uint32_t>(series.size());
    }
    series[slot_of[id] - 1].points.emplace_back(t, v);
  };
  for (std::size_t i = 0; i < steps.size() && i < times.size(); ++i) {
    const auto t = static_cast<std::uint32_t>(i);
    // Scalar steps are gathered into one series without labels, so a range query over a plain
    // number still answers as a matrix.
    if (steps[i].is_scalar()) {
      add(labels.intern({}), t, steps[i].scalar);
      continue;
    }
    for (const auto& el : steps[i].vector) add(el.labels, t, el.value);
  }
  // Only the series are reordered; points within each are already in time order because the steps
  // were walked that way.
  std::sort(series.begin(), series.end(), [&](const MatrixSeries& a, const MatrixSeries& b) {
    return labels.less(a.labels, b.labels);
  });
  return series;
}

}  // namespace

// Builds the answer as a JSON tree. render_matrix_text writes the same document by hand, so a
// change of shape here has to be made there too.
JsonReply render_matrix(LabelTable& labels, const std::vector<StepVal>& steps,
                        std::span<const std::int64_t> times) {
  Value result = Value::array();
  std::vector<MatrixSeries> series = matrix_series(labels, steps, times);
  result.as_array()->reserve(series.size());
  for (const MatrixSeries& s : series) {
    Value values = Value::array();
    values.as_array()->reserve(s.points.size());
    for (const auto& [t, v] : s.points) values.push_back(point(times[t], v));
    Value one = Value::object();
    one.add_member("metric", labels_json(labels[s.labels]));
    one.add_member("values", std::move(values));
    result.push_back(std::move(one));
  }
  return {200, result_doc("matrix", std::move(result))};
}

std::string render_matrix_text(LabelTable& labels, const std::vector<StepVal>& steps,
                               std::span<const std::int64_t> times) {
  std::vector<MatrixSeries> series = matrix_series(labels, steps, times);
  // Every series shares the evaluation times, so each time's text is made once.
  std::vector<std::string> time_text(times.size());
  std::size_t points = 0;
  // Counting the points first allows one reservation for the whole text; the sizes are estimates,
  // and the string still grows if they fall short.
  for (const MatrixSeries& s : series) points += s.points.size();
  std::string out;
  out.reserve(64 + series.size() * 64 + points * 32);
  // Members follow the order result_doc and success use: data with result before resultType, then
  // status.
  out += R"({"data":{"result":[)";
  for (std::size_t k = 0; k < series.size(); ++k) {
    if (k) out += ',';
    out += R"({"metric":)";
    out += base::json::to_string_compact(labels_json(labels[series[k].labels]));
    out += R"(,"values":[)";
    bool first = true;
    for (const auto& [t, v] : series[k].points) {
      // An empty text marks a time not yet formatted, so times without any point are never
      // formatted.
      if (time_text[t].empty())
        time_text[t] = base::json::float_text(static_cast<double>(times[t]) / 1000.0);
      out += first ? "[" : ",[";
      first = false;
      out += time_text[t];
      // Sample values are digits, a point, signs, NaN or Inf: nothing to escape.
      out += ",\"";
      out += value_text(v);
      out += "\"]";
    }
    out += "]}";
  }
  out += R"(],"resultType":"matrix"},"status":"success"})";
  return out;
}

// Maps the kind of failure to a status: 422 for a query that cannot be carried out, 503 for one
// out of time, 400 for bad input.
JsonReply eval_error_json(const EvalError& error) {
  switch (error.kind) {
    case EvalError::Kind::Execution:
      return {422, error_doc(error.message, "execution")};
    case EvalError::Kind::Timeout:
      return {503, error_doc(error.message, "timeout")};
    case EvalError::Kind::BadData:
      break;
  }
  return err_json(error.message);
}

// Evaluates at a single time and answers with a string, a scalar or a vector, depending on the
// expression.
JsonReply query(shared::Context& ctx, const Scope& scope, const Params& params) {
  // Taken first so that parsing and fetching also count against the deadline.
  const EvalLimits limits = query_limits(ctx);
  auto q = params.find("query");
  if (q == params.end()) return err_json("missing query parameter");
  auto time = time_param(params, "time", now_ms());
  if (!time) return err_json(time.error());
  std::int64_t t = *time;
  // A string expression needs no data: it is answered at once as a pair of time and text, or
  // refused if the literal itself is faulty.
  if (auto text = P::string_query(q->second)) {
    if (!*text) return err_json(text->error());
    Value::Array result;
    result.emplace_back(static_cast<double>(t) / 1000.0);
    result.emplace_back(std::move(**text));
    return {200, result_doc("string", Value(std::move(result)))};
  }
  auto tree = P::parse(q->second);
  if (!tree) return err_json(tree.error());
  // An instant query has the same start and end, so `@ start()` and `@ end()` both mean `t`.
  resolve_at(**tree, t, t);
  std::vector<FetchSpec> specs;
  // Has to run before the fetch, which works from the specs collected here, and before the
  // evaluation, which uses the fetched result.
  assign_slots(**tree, specs);
  auto fetched = fetch_all(ctx, scope, specs, t, t);
  if (!fetched) return err_json(fetched.error());
  std::int64_t times[] = {t};
  auto steps = eval_steps(**tree, *fetched, times, limits);
  if (!steps) return eval_error_json(steps.error());
  // One evaluation time was passed in, so the first step is the whole answer.
  const StepVal& step = steps->steps.front();
  if (step.is_scalar()) return {200, result_doc("scalar", point(t, step.scalar, true))};
  Value result = Value::array();
  for (const auto& el : step.vector) {
    Value e = Value::object();
    e.add_member("metric", labels_json(steps->labels[el.labels]));
    e.add_member("value", point(t, el.value));
    result.push_back(std::move(e));
  }
  return {200, result_doc("vector", std::move(result))};
}

// Does the work shared by both forms of the range route and leaves rendering to the caller: the
// result is either a matrix or a finished error reply.
RangeAnswer range_answer(shared::Context& ctx, const Scope& scope, const Params& params) {
  const EvalLimits limits = query_limits(ctx);
  auto q = params.find("query");
  if (q == params.end()) return err_json("missing query parameter");
  auto start = time_param(params, "start", std::nullopt);
  if (!start) return err_json(start.error());
  auto end = time_param(params, "end", std::nullopt);
  if (!end) return err_json(end.error());
  // Also a precondition for the unsigned subtraction below, which would wrap to a huge span if the
  // end came first.
  if (*end < *start)
    return err_json("invalid parameter \"end\": end timestamp must not be before start time");
  std::int64_t step = kDefaultStepMs;
  if (auto it = params.find("step"); it != params.end()) {
    // A plain number is taken as seconds, so "30" is 30000 ms; only text that is no number is
    // tried as a duration.
    if (auto secs = seconds_of(it->second)) {
      step = saturate_ms(*secs * 1000.0);
      // Tests the seconds rather than the milliseconds, because 0.0005 is a valid positive step
      // although it has just been cut to 0 ms.
      if (std::isnan(*secs) || *secs <= 0)
        return err_json(
            "invalid parameter \"step\": zero or negative query resolution step widths are not "
            "accepted. Try a positive integer");
    } else if (auto d = P::duration(it->second)) {
      step = *d;
      if (step <= 0)
        return err_json(
            "invalid parameter \"step\": zero or negative query resolution step widths are not "
            "accepted. Try a positive integer");
    } else {
      return err_json(cannot_parse("step", it->second, "duration"));
    }
  }
  // Lifts such a cut step to one millisecond; a step of 0 would divide by zero two lines below.
  if (step < 1) step = 1;
  // Unsigned, because the distance between saturated ends, int64 minimum to maximum, does not fit
  // a signed value.
  std::uint64_t span = static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start);
  // Whole steps after the start: 0 to 150000 by 60000 gives 2, and so the three times 0, 60000 and
  // 120000. The end itself is a point only when the step divides the span.
  std::uint64_t count = span / static_cast<std::uint64_t>(step);
  // Tested before any time is stored, so a tiny step over a long span is refused without a large
  // allocation.
  if (count > static_cast<std::uint64_t>(kMaxSteps))
    return err_json(
        "exceeded maximum resolution of 11,000 points per timeseries. Try decreasing the query "
        "resolution (?step=XX)");
  std::vector<std::int64_t> times;
  times.reserve(count + 1);
  for (std::uint64_t k = 0; k <= count; ++k)
    times.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(*start) +
                                              k * static_cast<std::uint64_t>(step)));
  if (auto text = P::string_query(q->second)) {
    if (!*text) return err_json(text->error());
    return err_json(
        "invalid expression type \"string\" for range query, must be Scalar or instant Vector");
  }
  auto tree = P::parse(q->second);
  if (!tree) return err_json(tree.error());
  resolve_at(**tree, *start, *end);
  // An error reply from the fast path, such as too many points, is final as well; only an empty
  // optional leads on to the full evaluation.
  if (const RangeCall* call = windowed_call(**tree))
    if (auto answer = windowed_fast_path(ctx, scope, *call, times, step, limits))
      return std::move(*answer);
  std::vector<FetchSpec> specs;
  assign_slots(**tree, specs);
  // Receives the bounds of the query, not those of each selector.
  auto fetched = fetch_all(ctx, scope, specs, *start, *end);
  if (!fetched) return err_json(fetched.error());
  auto steps = eval_steps(**tree, *fetched, times, limits);
  if (!steps) return eval_error_json(steps.error());
  // `times` can be given away only now, since the evaluation has finished reading it.
  return Matrix{std::move(steps->labels), std::move(steps->steps), std::move(times)};
}

JsonReply query_range(shared::Context& ctx, const Scope& scope, const Params& params) {
  RangeAnswer answer = range_answer(ctx, scope, params);
  if (auto* m = std::get_if<Matrix>(&answer)) return render_matrix(m->labels, m->steps, m->times);
  return std::move(std::get<JsonReply>(answer));
}

// Serves range queries as ready text, which avoids building a JSON value for every point, and
// passes the other routes to serve_route. An unknown route gives none, not an error reply.
std::optional<Answer> serve_route_answer(shared::Context& ctx, const Scope& scope,
                                         std::string_view route, const Params& params) {
  if (route == "/api/v1/query_range") {
    RangeAnswer answer = range_answer(ctx, scope, params);
    if (auto* m = std::get_if<Matrix>(&answer))
      return TextReply{200, render_matrix_text(m->labels, m->steps, m->times)};
    return std::move(std::get<JsonReply>(answer));
  }
  auto reply = serve_route(ctx, scope, route, params);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// Matches the route exactly, apart from the label name in the middle of
// "/api/v1/label/job/values", which is cut out and passed on as "job".
std::optional<JsonReply> serve_route(shared::Context& ctx, const Scope& scope,
                                     std::string_view route, const Params& params) {
  constexpr std::string_view kLabel = "/api/v1/label/", kValues = "/values";
  if (route == "/api/v1/query") return query(ctx, scope, params);
  if (route == "/api/v1/query_range") return query_range(ctx, scope, params);
  if (route == "/api/v1/labels") return labels(ctx, scope, std::nullopt, params);
  if (route == "/api/v1/series") return series(ctx, scope, params);
  // The size test keeps the prefix and the suffix from sharing a slash: "/api/v1/label/values"
  // meets both conditions with 20 characters where 21 are needed, and the length passed to substr
  // would wrap below zero.
  if (route.starts_with(kLabel) && route.ends_with(kValues) &&
      route.size() >= kLabel.size() + kValues.size())
    return labels(ctx, scope,
                  route.substr(kLabel.size(), route.size() - kLabel.size() - kValues.size()),
                  params);
  return std::nullopt;
}

}  // namespace kvoril_server::promql
