#pragma once
// Test support: prepares a query as the endpoints do and answers its fetches from series held
// in memory, reading each spec's window the way the store fetch does.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kvoril_server/promql/eval.h"

namespace kvoril_server::promql::testing {

struct MemorySeries {
  LabelSet labels;  // stored form: the metric name is `name`
  std::vector<kvoril_tsdb::Sample> samples;
};

inline std::vector<Fetched> memory_fetch(const std::vector<FetchSpec>& specs,
                                         const std::vector<MemorySeries>& store, std::int64_t start,
                                         std::int64_t end) {
  std::vector<Fetched> out;
  for (const FetchSpec& spec : specs) {
    std::int64_t first = spec.has_at ? spec.at_ms : start;
    std::int64_t last = spec.has_at ? spec.at_ms : end;
    std::int64_t from =
        first - spec.range_ms.value_or(kLookbackMs) - spec.offset_ms - spec.extra_ms;
    std::int64_t to = last - spec.offset_ms;
    Fetched fetched;
    for (const MemorySeries& s : store) {
      bool match = true;
      for (const Matcher& m : spec.matchers) match = match && m.matches(s.labels);
      if (!match) continue;
      FetchedSeries f{s.labels, {}};
      for (const auto& sample : s.samples) {
        if (sample.ts >= from && sample.ts <= to) {
          f.samples.push_back({sample.ts + spec.offset_ms, sample.value});
        }
      }
      if (!f.samples.empty()) fetched.push_back(std::move(f));
    }
    out.push_back(std::move(fetched));
  }
  return out;
}

// Parse, resolve, assign slots, fetch from `store` and evaluate at `times`.
inline std::expected<Evaluated, EvalError> evaluate(std::string_view query,
                                                    const std::vector<MemorySeries>& store,
                                                    std::span<const std::int64_t> times,
                                                    const EvalLimits& limits = {}) {
  auto parsed = P::parse(query);
  if (!parsed) return std::unexpected(EvalError{EvalError::Kind::BadData, parsed.error()});
  PExpr& e = **parsed;
  std::int64_t start = times.empty() ? 0 : times.front();
  std::int64_t end = times.empty() ? 0 : times.back();
  resolve_at(e, start, end);
  std::vector<FetchSpec> specs;
  assign_slots(e, specs);
  return eval_steps(e, memory_fetch(specs, store, start, end), times, limits);
}

// The same with the error as its text.
inline PResult<Evaluated> run_query(std::string_view query, const std::vector<MemorySeries>& store,
                                    std::span<const std::int64_t> times) {
  auto got = evaluate(query, store, times);
  if (!got) return std::unexpected(got.error().message);
  return std::move(*got);
}

// One step as text: "5" for a scalar, "{a=1,b=x} 2; {…} 3" for a vector; NaN is "nan".
inline std::string render(const LabelTable& labels, const StepVal& v) {
  auto num = [](double x) {
    if (std::isnan(x)) return std::string("nan");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", x);
    return std::string(buf);
  };
  if (v.is_scalar()) return num(v.scalar);
  std::string out;
  for (const Element& e : v.vector) {
    if (!out.empty()) out += "; ";
    out += '{';
    const LabelSet& set = labels[e.labels];
    for (std::size_t i = 0; i < set.size(); ++i) {
      if (i) out += ',';
      out += set[i].first + "=" + set[i].second;
    }
    out += "} " + num(e.value);
  }
  return out;
}

// Elements of the given label sets and values, interned in `labels`.
inline Vector elements(LabelTable& labels, std::vector<std::pair<LabelSet, double>> items) {
  Vector v;
  for (auto& [set, value] : items) v.push_back({labels.intern(std::move(set)), value});
  return v;
}

}  // namespace kvoril_server::promql::testing
