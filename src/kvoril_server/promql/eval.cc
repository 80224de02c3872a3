#include "kvoril_server/promql/eval.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "base/thread.h"
#include "kvoril_server/promql/aggregate.h"
#include "kvoril_server/promql/binary.h"
#include "kvoril_server/promql/labels.h"
#include "kvoril_server/promql/math_functions.h"
#include "kvoril_server/promql/range_functions.h"
#include "kvoril_server/promql/shaping.h"

namespace kvoril_server::promql {

namespace {

using kvoril_tsdb::Sample;
using Steps = std::vector<StepVal>;
using Times = std::span<const std::int64_t>;

// The inner times of all subqueries of one query together: their number is the client's
// choice, and each one holds a step value of every series the inner expression yields.
constexpr std::int64_t kMaxSubquerySteps = 1000000;

std::unexpected<std::string> fail(std::string_view message);

struct Ctx {
  const std::vector<Fetched>& fetched;
  LabelTable& labels;
  const EvalLimits& limits;
  std::int64_t subquery_steps_left = kMaxSubquerySteps;
  // The points held now and at most; the kind of the error (a limit, a refused call) that
  // ended the query, when it is not bad data.
  std::uint64_t held = 0;
  std::uint64_t peak = 0;
  std::optional<EvalError::Kind> stopped;
  // The part of `held` charged to the shared budget, given back when the evaluation ends.
  std::uint64_t shared_held = 0;

  Ctx(const std::vector<Fetched>& f, LabelTable& l, const EvalLimits& lim)
      : fetched(f), labels(l), limits(lim) {}
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() {
    if (limits.shared != nullptr) limits.shared->release(shared_held);
  }

  PResult<void> charge(std::uint64_t n) {
    held += n;
    peak = std::max(peak, held);
    if (held > limits.max_points) {
      stopped = EvalError::Kind::Execution;
      return fail(kTooManyPoints);
    }
    if (limits.shared != nullptr) {
      if (!limits.shared->try_charge(n)) {
        held -= n;
        stopped = EvalError::Kind::Execution;
        return fail(kTooManyPoints);
      }
      shared_held += n;
    }
    return {};
  }
  void release(std::uint64_t n) {
    n = std::min(n, held);
    held -= n;
    if (limits.shared != nullptr) {
      const std::uint64_t back = std::min(n, shared_held);
      limits.shared->release(back);
      shared_held -= back;
    }
  }
  // Called once per step of every node's loop.
  PResult<void> tick() {
    if (limits.expired && limits.expired()) {
      stopped = EvalError::Kind::Timeout;
      return fail(kTimedOut);
    }
    return {};
  }
};

// A scalar step holds one point, a vector one per element.
std::uint64_t points(const StepVal& v) { return v.is_scalar() ? 1 : v.vector.size(); }
std::uint64_t points(const std::vector<StepVal>& steps) {
  std::uint64_t n = 0;
  for (const StepVal& v : steps) n += points(v);
  return n;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

std::int64_t pinned(const AtModifier& at, std::int64_t t) {
  switch (at.kind) {
    case AtKind::AtTime:
      return at.at_ms;
    case AtKind::AtNone:
      return t;
    default:
      base::stop_thread("promql: @ start()/end() left unresolved before evaluation");
  }
}

const Fetched& slot_data(const Selector& s, const Ctx& ctx) {
  if (s.slot >= ctx.fetched.size()) {
    base::stop_thread("promql: selector slot outside fetched data");
  }
  return ctx.fetched[s.slot];
}

// The labels of each series as they are shown, computed once for all times.
std::vector<LabelId> cleaned(const Fetched& series, bool keep_name, LabelTable& table) {
  std::vector<LabelId> out;
  out.reserve(series.size());
  for (const FetchedSeries& f : series)
    out.push_back(table.intern(clean_labels(f.labels, keep_name)));
  return out;
}

// The samples of [from, to], both ends included.
std::span<const Sample> window_of(const std::vector<Sample>& samples, std::int64_t from,
                                  std::int64_t to) {
  auto lo = std::lower_bound(samples.begin(), samples.end(), from,
                             [](const Sample& s, std::int64_t t) { return s.ts < t; });
  auto hi = std::upper_bound(lo, samples.end(), to,
                             [](std::int64_t t, const Sample& s) { return t < s.ts; });
  return {lo, hi};
}

// The first index from `pos` on whose sample fails `before`, searched outward from `pos` in
// doubling strides: the cost follows the log of the distance moved, not the series' length.
template <class Before>
std::size_t gallop(const std::vector<Sample>& samples, std::size_t pos, Before before) {
  const std::size_t n = samples.size();
  if (pos >= n || !before(samples[pos])) return pos;
  std::size_t lo = pos, stride = 1;
  while (lo + stride < n && before(samples[lo + stride])) {
    lo += stride;
    stride <<= 1;
  }
  const auto first = samples.begin() + static_cast<std::ptrdiff_t>(lo + 1);
  const auto last = samples.begin() + static_cast<std::ptrdiff_t>(std::min(lo + stride, n));
  return static_cast<std::size_t>(std::partition_point(first, last, before) - samples.begin());
}

// window_of for a series whose windows move forward from one evaluation time to the next, as
// they do over a range query's times: each end moves on from where it was. A window that moves
// back is searched afresh.
class WindowCursor {
 public:
  std::span<const Sample> next(const std::vector<Sample>& samples, std::int64_t from,
                               std::int64_t to) {
    if (from < from_ || to < to_) {
      const auto w = window_of(samples, from, to);
      lo_ = static_cast<std::size_t>(w.data() - samples.data());
      hi_ = lo_ + w.size();
    } else {
      lo_ = gallop(samples, lo_, [from](const Sample& x) { return x.ts < from; });
      hi_ = gallop(samples, std::max(hi_, lo_), [to](const Sample& x) { return x.ts <= to; });
    }
    from_ = from;
    to_ = to;
    return {samples.data() + lo_, hi_ - lo_};
  }

 private:
  std::int64_t from_ = std::numeric_limits<std::int64_t>::min();
  std::int64_t to_ = std::numeric_limits<std::int64_t>::min();
  std::size_t lo_ = 0, hi_ = 0;
};

// Range windows never see stale markers: each series' samples without them, copied once for
// all times and only when the series holds a marker.
class MarkerFree {
 public:
  explicit MarkerFree(const Fetched& series) {
    samples_.reserve(series.size());
    for (const FetchedSeries& f : series) {
      auto is_marker = [](const Sample& smp) { return is_stale_marker(smp.value); };
      if (std::none_of(f.samples.begin(), f.samples.end(), is_marker)) {
        samples_.push_back(&f.samples);
        continue;
      }
      auto& copy = copies_.emplace_back();
      std::copy_if(f.samples.begin(), f.samples.end(), std::back_inserter(copy),
                   [&](const Sample& smp) { return !is_marker(smp); });
      samples_.push_back(&copy);
    }
  }
  const std::vector<Sample>& operator[](std::size_t i) const { return *samples_[i]; }

 private:
  std::deque<std::vector<Sample>> copies_;  // stable addresses
  std::vector<const std::vector<Sample>*> samples_;
};

PResult<Steps> eval(const PExpr& e, Ctx& ctx, Times times);

// The sample an instant selector reads at t: the newest in the look-back window, unless it
// is a stale marker.
const Sample* latest(const std::vector<Sample>& samples, std::int64_t t) {
  auto it = std::upper_bound(samples.begin(), samples.end(), t,
                             [](std::int64_t x, const Sample& smp) { return x < smp.ts; });
  if (it == samples.begin()) return nullptr;
  const Sample& last = *(it - 1);
  if (sat_sub(t, last.ts) > kLookbackMs || is_stale_marker(last.value)) return nullptr;
  return &last;
}

// An instant selector's elements, each valued by `value_of` its sample.
template <class ValueOf>
PResult<Steps> instant_selector(const Selector& s, Ctx& ctx, Times times, bool keep_name,
                                ValueOf value_of) {
  const Fetched& series = slot_data(s, ctx);
  std::vector<LabelId> labels = cleaned(series, keep_name, ctx.labels);
  Steps out;
  out.reserve(times.size());
  // Built in one reused vector and copied out at its size: a step's vector holds no slack.
  Vector scratch;
  for (std::int64_t time : times) {
    KV_TRY(ctx.tick());
    std::int64_t t = pinned(s.at, time);
    Vector& v = scratch;
    v.clear();
    for (std::size_t i = 0; i < series.size(); ++i) {
      if (const Sample* last = latest(series[i].samples, t)) {
        v.push_back({labels[i], value_of(*last)});
      }
    }
    KV_TRY(ctx.charge(v.size()));
    out.push_back(StepVal::make_vector(Vector(v.begin(), v.end())));
  }
  return out;
}

// Whether two of the series' label sets are equal. Only then can one step's vector hold a
// label set twice, so only then does each step need the duplicate check.
bool any_shared(std::vector<LabelId> labels) {
  std::sort(labels.begin(), labels.end());
  return std::adjacent_find(labels.begin(), labels.end()) != labels.end();
}

// Two series of a range function's result that share a label set fail the query, as in
// Prometheus, even when no one step holds both: the result is judged as a whole.
PResult<void> distinct_over_result(const std::vector<LabelId>& labels,
                                   const std::vector<bool>& produced) {
  std::vector<LabelId> kept;
  for (std::size_t i = 0; i < labels.size(); ++i)
    if (produced[i]) kept.push_back(labels[i]);
  if (any_shared(kept)) return fail(kDuplicateLabelset);
  return {};
}

PResult<Steps> range_over_selector(const RangeCall& c, const Selector& s, Ctx& ctx, Times times) {
  const Fetched& series = slot_data(s, ctx);
  std::vector<LabelId> labels = cleaned(series, c.func == RangeFn::LastOverTime, ctx.labels);
  MarkerFree samples(series);
  std::vector<WindowCursor> cursors(series.size());
  const bool check_labels = c.func != RangeFn::LastOverTime && any_shared(labels);
  std::vector<bool> produced(check_labels ? series.size() : 0, false);
  // For rate() and increase(): per series, the drops (a sample below the one before it) counted
  // up to each sample, so a window tells in one subtraction whether it holds a counter reset.
  // A series without any drop, as a counter mostly is, keeps no counts.
  const bool counter = c.func == RangeFn::Rate || c.func == RangeFn::Increase;
  std::vector<std::vector<std::uint32_t>> drops(counter ? series.size() : 0);
  for (std::size_t i = 0; i < drops.size(); ++i) {
    const std::vector<Sample>& smp = samples[i];
    const auto drop = std::adjacent_find(smp.begin(), smp.end(), [](const Sample& a, const Sample& b) {
      return b.value < a.value;
    });
    if (drop == smp.end()) continue;
    drops[i].resize(smp.size());
    std::uint32_t count = 0;
    for (std::size_t j = 0; j < smp.size(); ++j) {
      if (j > 0 && smp[j].value < smp[j - 1].value) ++count;
      drops[i][j] = count;
    }
  }
  Steps out;
  out.reserve(times.size());
  // Built in one reused vector and copied out at its size: a step's vector holds no slack.
  Vector scratch;
  for (std::int64_t time : times) {
    KV_TRY(ctx.tick());
    std::int64_t t = pinned(s.at, time);
    Vector& v = scratch;
    v.clear();
    for (std::size_t i = 0; i < series.size(); ++i) {
      auto window = cursors[i].next(samples[i], sat_sub(t, *s.range_ms), t);
      bool no_drop = false;
      if (counter && !window.empty()) {
        const auto lo = static_cast<std::size_t>(window.data() - samples[i].data());
        no_drop = drops[i].empty() || drops[i][lo] == drops[i][lo + window.size() - 1];
      }
      if (auto value = window_value(c.func, window, t, *s.range_ms, c.param, no_drop)) {
        v.push_back({labels[i], *value});
        if (check_labels) produced[i] = true;
      }
    }
    KV_TRY(ctx.charge(v.size()));
    out.push_back(StepVal::make_vector(Vector(v.begin(), v.end())));
  }
  if (check_labels) KV_TRY(distinct_over_result(labels, produced));
  return out;
}

PResult<Steps> range_over_subquery(const RangeCall& c, const Subquery& q, Ctx& ctx, Times times) {
  if (times.empty()) return Steps{};
  std::int64_t first = pinned(q.at, times.front());
  std::int64_t last = pinned(q.at, times.back());
  std::int64_t lo = sat_sub(sat_sub(first, q.offset_ms), q.range_ms);
  std::int64_t hi = sat_sub(last, q.offset_ms);
  // The smallest multiple of the step at or after lo, counted from the epoch.
  std::int64_t rem = lo % q.step_ms;
  if (rem < 0) rem += q.step_ms;
  std::int64_t start = rem == 0 ? lo : sat_add(lo, q.step_ms - rem);
  std::vector<std::int64_t> inner_times;
  if (start <= hi) {
    // Counted in unsigned arithmetic: hi - start can exceed the signed range.
    std::uint64_t steps = (static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(start)) /
                          static_cast<std::uint64_t>(q.step_ms);
    if (steps >= static_cast<std::uint64_t>(ctx.subquery_steps_left)) {
      return fail("subqueries need too many steps (more than 1000000 in one query)");
    }
    ctx.subquery_steps_left -= static_cast<std::int64_t>(steps) + 1;
    for (std::uint64_t i = 0; i <= steps; ++i) {
      inner_times.push_back(start + static_cast<std::int64_t>(i) * q.step_ms);
    }
  }
  Steps inner = KV_TRY(eval(*q.inner, ctx, inner_times));
  // Gathered into one sample list per label set, sized first, each step's vector freed once
  // read: its points move into the lists, so the points held do not double.
  std::vector<std::uint32_t> slot_of;  // label id -> gathered index + 1
  std::vector<LabelId> sets;
  std::vector<std::uint32_t> sizes;
  for (const StepVal& step : inner) {
    if (step.is_scalar()) return fail("a subquery needs a vector expression inside");
    for (const Element& el : step.vector) {
      if (el.labels >= slot_of.size()) slot_of.resize(static_cast<std::size_t>(el.labels) + 1, 0);
      if (slot_of[el.labels] == 0) {
        sets.push_back(el.labels);
        sizes.push_back(0);
        slot_of[el.labels] = static_cast<std::uint32_t>(sets.size());
      }
      ++sizes[slot_of[el.labels] - 1];
    }
  }
  std::vector<std::vector<Sample>> gathered(sets.size());
  for (std::size_t g = 0; g < sets.size(); ++g) gathered[g].reserve(sizes[g]);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    for (const Element& el : inner[i].vector) {
      gathered[slot_of[el.labels] - 1].push_back({inner_times[i], el.value});
    }
    Vector().swap(inner[i].vector);
  }
  // Held in label-set order.
  std::vector<std::uint32_t> order(sets.size());
  for (std::uint32_t g = 0; g < order.size(); ++g) order[g] = g;
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return ctx.labels.less(sets[a], sets[b]); });
  std::uint64_t gathered_points = 0;
  std::vector<LabelId> labels;
  labels.reserve(order.size());
  for (std::uint32_t g : order) {
    gathered_points += gathered[g].size();
    labels.push_back(c.func == RangeFn::LastOverTime
                         ? sets[g]
                         : ctx.labels.intern(match_key(ctx.labels[sets[g]])));
  }
  const bool check_labels = c.func != RangeFn::LastOverTime && any_shared(labels);
  std::vector<bool> produced(check_labels ? labels.size() : 0, false);
  Steps out;
  out.reserve(times.size());
  Vector scratch;
  for (std::int64_t time : times) {
    KV_TRY(ctx.tick());
    std::int64_t t = sat_sub(pinned(q.at, time), q.offset_ms);
    Vector& v = scratch;
    v.clear();
    for (std::size_t i = 0; i < order.size(); ++i) {
      auto window = window_of(gathered[order[i]], sat_sub(t, q.range_ms), t);
      if (auto value = window_value(c.func, window, t, q.range_ms, c.param)) {
        v.push_back({labels[i], *value});
        if (check_labels) produced[i] = true;
      }
    }
    KV_TRY(ctx.charge(v.size()));
    out.push_back(StepVal::make_vector(Vector(v.begin(), v.end())));
  }
  ctx.release(gathered_points);
  if (check_labels) KV_TRY(distinct_over_result(labels, produced));
  return out;
}

PResult<Steps> range_call(const RangeCall& c, Ctx& ctx, Times times) {
  if (const Selector* s = c.arg->get<Selector>(); s && s->range_ms) {
    return range_over_selector(c, *s, ctx, times);
  }
  if (const Subquery* q = c.arg->get<Subquery>()) return range_over_subquery(c, *q, ctx, times);
  return fail("rate()/increase()/delta()/*_over_time() need a range selector like m[5m]");
}

PResult<Steps> binary(const Binary& b, Ctx& ctx, Times times) {
  Steps lhs = KV_TRY(eval(*b.lhs, ctx, times));
  Steps rhs = KV_TRY(eval(*b.rhs, ctx, times));
  // A negation is judged over its whole result, as in Prometheus: two series that lose their
  // only difference with the metric name fail even when no one step holds both.
  if (b.negation) {
    LabelMemo without_name;
    std::unordered_map<LabelId, LabelId> shown;
    for (const StepVal& v : rhs) {
      if (v.is_scalar()) continue;
      for (const Element& el : v.vector) {
        LabelId key = without_name.get(
            el.labels, [&] { return ctx.labels.intern(match_key(ctx.labels[el.labels])); });
        auto [it, fresh] = shown.emplace(key, el.labels);
        if (!fresh && it->second != el.labels) return fail(kDuplicateLabelset);
      }
    }
  }
  BinaryEval op(ctx.labels, b.op, b.return_bool, b.matching);
  Steps out;
  out.reserve(times.size());
  for (std::size_t i = 0; i < lhs.size(); ++i) {
    KV_TRY(ctx.tick());
    const std::uint64_t used = points(lhs[i]) + points(rhs[i]);
    StepVal v = KV_TRY(op.step(std::move(lhs[i]), std::move(rhs[i])));
    KV_TRY(ctx.charge(points(v)));
    ctx.release(used);
    out.push_back(std::move(v));
  }
  return out;
}

PResult<Steps> absent_over_time(const AbsentOverTime& a, Ctx& ctx, Times times) {
  const Selector* sel = a.expr->get<Selector>();
  if (!sel || !sel->range_ms)
    base::stop_thread("promql: absent_over_time without a range selector");
  const Selector& s = *sel;
  const Fetched& series = slot_data(s, ctx);
  MarkerFree samples(series);
  const LabelId labels = ctx.labels.intern(a.labels);
  Steps out;
  for (std::int64_t time : times) {
    KV_TRY(ctx.tick());
    std::int64_t t = pinned(s.at, time);
    bool present = false;
    for (std::size_t i = 0; i < series.size() && !present; ++i) {
      present = !window_of(samples[i], sat_sub(t, *s.range_ms), t).empty();
    }
    Vector v;
    if (!present) v.push_back({labels, 1.0});
    KV_TRY(ctx.charge(v.size()));
    out.push_back(StepVal::make_vector(std::move(v)));
  }
  return out;
}

PResult<Steps> math_call(const MathCall& m, Ctx& ctx, Times times) {
  Steps steps;
  if (m.arg) {
    steps = KV_TRY(eval(*m.arg, ctx, times));
  } else {
    const LabelId none = ctx.labels.intern({});
    for (std::int64_t t : times) {
      KV_TRY(ctx.charge(1));
      steps.push_back(StepVal::make_vector({{none, static_cast<double>(t) / 1000}}));
    }
  }
  bool empty_range = m.func == MathFn::Clamp && m.p1 > m.p2;
  LabelMemo without_name;
  DistinctIds distinct;
  for (StepVal& v : steps) {
    KV_TRY(ctx.tick());
    if (v.is_scalar()) {
      v.scalar = empty_range ? std::numeric_limits<double>::quiet_NaN()
                             : apply_math(m.func, m.p1, m.p2, v.scalar);
      continue;
    }
    if (empty_range) {
      ctx.release(v.vector.size());
      v.vector.clear();
    }
    for (Element& el : v.vector) {
      el.labels = without_name.get(
          el.labels, [&] { return ctx.labels.intern(match_key(ctx.labels[el.labels])); });
      el.value = apply_math(m.func, m.p1, m.p2, el.value);
    }
    if (!distinct.check(v.vector)) return fail(kDuplicateLabelset);
  }
  return steps;
}

// Applies `fn` to the vector of every step; a scalar step fails with `scalar_error`, or gives
// an empty vector when there is none.
template <class Fn>
PResult<Steps> per_vector(const PExpr& child, Ctx& ctx, Times times, std::string_view scalar_error,
                          Fn fn) {
  Steps steps = KV_TRY(eval(child, ctx, times));
  for (StepVal& v : steps) {
    KV_TRY(ctx.tick());
    if (v.is_scalar() && !scalar_error.empty()) return fail(scalar_error);
    const std::uint64_t used = points(v);
    Vector in = v.is_scalar() ? Vector{} : std::move(v.vector);
    v = StepVal::make_vector(KV_TRY(fn(std::move(in))));
    KV_TRY(ctx.charge(points(v)));
    ctx.release(used);
  }
  return steps;
}

// Each label set of the steps replaced by `relabel` of it, worked out once per set; the result
// may hold no label set twice.
template <class Relabel>
PResult<Steps> relabel_call(const PExpr& child, Ctx& ctx, Times times,
                            std::string_view scalar_error, Relabel relabel) {
  LabelMemo memo;
  DistinctIds distinct;
  std::optional<std::string> error;
  return per_vector(child, ctx, times, scalar_error, [&](Vector v) -> PResult<Vector> {
    for (Element& e : v) {
      e.labels = memo.get(e.labels, [&]() -> LabelId {
        auto set = relabel(ctx.labels[e.labels]);
        if (!set) {
          error = set.error();
          return e.labels;
        }
        return ctx.labels.intern(std::move(*set));
      });
      if (error) return fail(*error);
    }
    if (!distinct.check(v)) return fail(kDuplicateLabelset);
    return v;
  });
}

PResult<Steps> label_replace_call(const LabelReplace& r, Ctx& ctx, Times times) {
  // Refused when the call runs, not when the query is read, so the query fails as executed.
  auto re = compile_anchored(r.regex);
  if (!re) {
    ctx.stopped = EvalError::Kind::Execution;
    return fail("invalid regular expression in label_replace(): " + r.regex);
  }
  if (!valid_label_name(r.dst)) {
    ctx.stopped = EvalError::Kind::Execution;
    return fail("invalid destination label name in label_replace(): " + r.dst);
  }
  return relabel_call(*r.expr, ctx, times, "label_replace() requires an instant vector",
                      [&](const LabelSet& set) { return label_replace(r, **re, set); });
}

PResult<Steps> eval(const PExpr& e, Ctx& ctx, Times times) {
  switch (e.kind()) {
    case Kind::Selector: {
      const Selector& s = e.as<Selector>();
      if (s.range_ms) return fail("range selectors need rate()/increase()/delta()");
      return instant_selector(s, ctx, times, true, [](const Sample& smp) { return smp.value; });
    }
    case Kind::Subquery:
      return fail("a subquery must feed a range function, e.g. max_over_time(rate(m[5m])[1h:1m])");
    case Kind::RangeCall:
      return range_call(e.as<RangeCall>(), ctx, times);
    case Kind::Binary:
      return binary(e.as<Binary>(), ctx, times);
    case Kind::Absent: {
      const Absent& a = e.as<Absent>();
      Steps inner = KV_TRY(eval(*a.expr, ctx, times));
      const LabelId labels = ctx.labels.intern(a.labels);
      for (StepVal& v : inner) {
        bool missing = !v.is_scalar() && v.vector.empty();
        ctx.release(points(v));
        v = StepVal::make_vector(missing ? Vector{{labels, 1.0}} : Vector{});
        KV_TRY(ctx.charge(points(v)));
      }
      return inner;
    }
    case Kind::AbsentOverTime:
      return absent_over_time(e.as<AbsentOverTime>(), ctx, times);
    case Kind::Time: {
      Steps out;
      KV_TRY(ctx.charge(times.size()));
      for (std::int64_t t : times)
        out.push_back(StepVal::make_scalar(static_cast<double>(t) / 1000));
      return out;
    }
    case Kind::Vector: {
      Steps inner = KV_TRY(eval(*e.as<VectorFn>().expr, ctx, times));
      const LabelId none = ctx.labels.intern({});
      for (StepVal& v : inner) {
        if (!v.is_scalar()) return fail("vector() expects a scalar, e.g. vector(1)");
        v = StepVal::make_vector(Vector{{none, v.scalar}});
      }
      return inner;
    }
    case Kind::Scalar: {
      Steps inner = KV_TRY(eval(*e.as<ScalarFn>().expr, ctx, times));
      for (StepVal& v : inner) {
        if (v.is_scalar()) continue;
        ctx.release(points(v));
        KV_TRY(ctx.charge(1));
        v = StepVal::make_scalar(v.vector.size() == 1 ? v.vector[0].value
                                                      : std::numeric_limits<double>::quiet_NaN());
      }
      return inner;
    }
    case Kind::Number: {
      KV_TRY(ctx.charge(times.size()));
      Steps out(times.size(), StepVal::make_scalar(e.as<Number>().value));
      return out;
    }
    case Kind::Aggregate: {
      const Aggregate& a = e.as<Aggregate>();
      KV_TRY(check_selection_count(a.op, a.param));
      Steps inner = KV_TRY(eval(*a.expr, ctx, times));
      KV_TRY(ctx.tick());
      const std::uint64_t used = points(inner);
      Steps out = fold_agg(ctx.labels, std::move(inner), a.op, a.param, a.by, a.without);
      KV_TRY(ctx.charge(points(out)));
      ctx.release(used);
      return out;
    }
    case Kind::MathCall:
      return math_call(e.as<MathCall>(), ctx, times);
    case Kind::HistogramQuantile: {
      const HistogramQuantile& h = e.as<HistogramQuantile>();
      BucketQuantiles quantiles(ctx.labels);
      return per_vector(*h.expr, ctx, times, "",
                        [&](Vector v) -> PResult<Vector> { return quantiles.step(h.phi, v); });
    }
    case Kind::Timestamp: {
      // Prometheus reports when the sample was stored, before the offset moved it.
      const Selector& s = e.as<Timestamp>().expr->as<Selector>();
      Steps out = KV_TRY(instant_selector(s, ctx, times, false, [&](const Sample& smp) {
        return static_cast<double>(sat_sub(smp.ts, s.offset_ms)) / 1000;
      }));
      DistinctIds distinct;
      for (const StepVal& v : out)
        if (!distinct.check(v.vector)) return fail(kDuplicateLabelset);
      return out;
    }
    case Kind::LabelReplace:
      return label_replace_call(e.as<LabelReplace>(), ctx, times);
    case Kind::LabelJoin: {
      const LabelJoin& j = e.as<LabelJoin>();
      return relabel_call(
          *j.expr, ctx, times, "label_join() requires an instant vector",
          [&](const LabelSet& set) -> PResult<LabelSet> { return label_join(j, set); });
    }
    case Kind::Sort: {
      const Sort& srt = e.as<Sort>();
      Steps steps = KV_TRY(eval(*srt.expr, ctx, times));
      for (StepVal& v : steps) {
        if (!v.is_scalar()) sort_by_value(v.vector, srt.descending);
      }
      return steps;
    }
    case Kind::CountValues: {
      const CountValues& c = e.as<CountValues>();
      return per_vector(*c.expr, ctx, times, "", [&](Vector v) -> PResult<Vector> {
        return count_values(ctx.labels, c.label, c.by, c.without, v);
      });
    }
  }
  base::stop_thread("promql: unknown node kind");
}

void resolve_modifier(AtModifier& at, std::int64_t start_ms, std::int64_t end_ms) {
  if (at.kind == AtKind::AtStart) at = {AtKind::AtTime, start_ms};
  if (at.kind == AtKind::AtEnd) at = {AtKind::AtTime, end_ms};
}

}  // namespace

void resolve_at(PExpr& e, std::int64_t start_ms, std::int64_t end_ms) {
  if (Selector* s = e.get<Selector>()) resolve_modifier(s->at, start_ms, end_ms);
  if (Subquery* q = e.get<Subquery>()) resolve_modifier(q->at, start_ms, end_ms);
  for (PExpr* child : children(e)) resolve_at(*child, start_ms, end_ms);
}

void assign_slots(PExpr& e, std::vector<FetchSpec>& specs, std::int64_t extra_ms,
                  std::optional<std::int64_t> inherited_at) {
  if (Selector* s = e.get<Selector>()) {
    s->slot = specs.size();
    std::optional<std::int64_t> at = inherited_at;
    if (s->at.kind == AtKind::AtTime) at = s->at.at_ms;
    specs.push_back(FetchSpec{s->range_ms, at.has_value(), at.value_or(0), s->matchers,
                              s->offset_ms, extra_ms});
    return;
  }
  if (Subquery* q = e.get<Subquery>()) {
    extra_ms = sat_add(sat_add(sat_add(extra_ms, q->range_ms), q->step_ms), q->offset_ms);
    if (q->at.kind == AtKind::AtTime) inherited_at = q->at.at_ms;
  }
  for (PExpr* child : children(e)) assign_slots(*child, specs, extra_ms, inherited_at);
}

bool PointBudget::try_charge(std::uint64_t n) {
  std::uint64_t now = held_.load(std::memory_order_relaxed);
  do {
    if (n > cap_ || now > cap_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n, std::memory_order_relaxed));
  return true;
}

void PointBudget::release(std::uint64_t n) {
  std::uint64_t now = held_.load(std::memory_order_relaxed);
  while (!held_.compare_exchange_weak(now, now - std::min(n, now), std::memory_order_relaxed)) {
  }
}

PointBudget& server_point_budget() {
  static PointBudget budget;
  return budget;
}

std::expected<Evaluated, EvalError> eval_steps(const PExpr& e, const std::vector<Fetched>& fetched,
                                               std::span<const std::int64_t> times,
                                               const EvalLimits& limits) {
  Evaluated out;
  Ctx ctx{fetched, out.labels, limits};
  std::uint64_t fetched_points = 0;
  for (const Fetched& slot : fetched)
    for (const FetchedSeries& f : slot) fetched_points += f.samples.size();
  auto charged = ctx.charge(fetched_points);
  auto steps = charged ? eval(e, ctx, times) : PResult<Steps>(std::unexpected(charged.error()));
  out.peak_points = ctx.peak;
  if (!steps) {
    EvalError::Kind kind = ctx.stopped.value_or(EvalError::Kind::BadData);
    if (steps.error() == kDuplicateLabelset) kind = EvalError::Kind::Execution;
    return std::unexpected(EvalError{kind, steps.error(), ctx.peak});
  }
  out.steps = std::move(*steps);
  return out;
}

}  // namespace kvoril_server::promql
