/*
 * Evaluates one aggregate call over the gathered rows of a group, and defines the order by which
 * MIN and MAX choose. eval_aggregate first settles distinct counts and `*`, then evaluates the
 * argument once per row. The functions that need `ts` read that list with its NULLs, so that
 * position i still matches rows[i]; the others get the non-null values only. Sums, averages and
 * the order use the same helpers as the folded states in agg_state.cc, so a change to rounding,
 * overflow or ordering on one side has to hold for the other.
 */
#include "kvoril_engine/exec/read/aggregate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvoril_engine/eval/eval.h"
#include "kvoril_engine/eval/eval_convert.h"
#include "kvoril_engine/exec/read/agg_state.h"

namespace kvoril_engine::exec {
namespace {

using Kind = AggFunc::Kind;
using AResult = std::expected<Value, EngineError>;

std::unexpected<EngineError> type_error(const char* message) {
  return std::unexpected(EngineError::type(message));
}

std::weak_ordering to_weak(std::strong_ordering o) {
  if (o < 0) return std::weak_ordering::less;
  if (o > 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// MIN and MAX rank kinds as the key order does, except that every number (Timestamps too) sits
// with the Ints: compare orders numbers of all kinds with each other, so ranking a Timestamp by
// its own kind would let an Int, a String and a Timestamp form a cycle, and the answer would
// depend on row order.
constexpr int kNumbers = static_cast<int>(kvoril_types::value::ValueType::Int);

int family(const Value& v) {
  using kvoril_types::value::ValueType;
  switch (v.type()) {
    case ValueType::Int:
    case ValueType::Float:
    case ValueType::Decimal:
    case ValueType::Timestamp:
      return kNumbers;
    default:
      // Other kinds rank by their ValueType number, so renumbering that enum would change MIN and
      // MAX over mixed kinds.
      return static_cast<int>(v.type());
  }
}

bool is_nan(const Value& v) {
  const double* f = v.get_float();
  return f != nullptr && std::isnan(*f);
}

// The correctly rounded sum, so that a fold split across workers gives the same total.
double float_sum(const std::vector<Value>& values) {
  ExactSum sum;
  for (const Value& v : values) {
    if (auto x = float_addend(v)) sum.add(*x);
  }
  return sum.value();
}

AResult sum_of(const std::vector<Value>& values) {
  // NULLs are already removed, so a group holding only NULLs sums to NULL, not 0.
  if (values.empty()) return Value();
  const bool all_ints =
      std::all_of(values.begin(), values.end(), [](const Value& v) { return v.get_int(); });
  // One value that is not an Int makes the whole sum a Float: 3 and 0.25 give 3.25, and a lone
  // Timestamp also gives a Float.
  if (!all_ints) return Value::from_float(float_sum(values));
  // Fewer than 2^63 addends of magnitude at most 2^63 cannot leave 128 bits.
  __int128 total = 0;
  for (const Value& v : values) total += v.as_int();
  return checked_int_total(total);
}

AResult avg_of(const std::vector<Value>& values) {
  if (values.empty()) return Value();
  const bool exact = std::none_of(values.begin(), values.end(), [](const Value& v) {
    return v.get_float() != nullptr || v.get_decimal() != nullptr;
  });
  // The divisor is the number of non-null values of any kind, matching count_ in AggState.
  if (!exact) return Value::from_float(float_sum(values) / static_cast<double>(values.size()));
  // Only Ints and Timestamps add to this total, so it stays exact until the single division in
  // exact_average.
  __int128 total = 0;
  for (const Value& v : values) {
    if (const auto* i = v.get_int()) total += *i;
    if (const auto* t = v.get_timestamp()) total += *t;
  }
  return exact_average(total, values.size());
}

AResult min_max_of(const std::vector<Value>& values, bool is_min) {
  if (values.empty()) return Value();
  const Value* best = &values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    auto o = aggregate_order(values[i], *best);
    // Strict, so the first of equal values stays. `best` points into `values`, and only the winner
    // is copied.
    if (is_min ? o < 0 : o > 0) best = &values[i];
  }
  return *best;
}

AResult percentile_of(const std::vector<Value>& values, std::uint16_t fraction) {
  std::vector<double> numbers;
  numbers.reserve(values.size());
  for (const Value& v : values) {
    auto x = eval::as_f64(v);
    // Values without a number are dropped, and so are infinities and NaN; a NaN would break the
    // ordering std::sort requires.
    if (x && std::isfinite(*x)) numbers.push_back(*x);
  }
  if (numbers.empty()) return Value();
  std::sort(numbers.begin(), numbers.end());
  // The fraction counts ten-thousandths: 5000 is 0.5. For 10, 20, 30, 40 the rank is 3 * 0.5 =
  // 1.5, so lo is 1, hi is 2 and the result is 20 + (30 - 20) * 0.5 = 25.
  const double p = static_cast<double>(fraction) / 10000.0;
  const double rank = static_cast<double>(numbers.size() - 1) * p;
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  const auto hi = std::min(static_cast<std::size_t>(std::ceil(rank)), numbers.size() - 1);
  return Value::from_float(numbers[lo] +
                           (numbers[hi] - numbers[lo]) * (rank - static_cast<double>(lo)));
}

// Gives nothing both for a missing `ts` and for one that does not convert to milliseconds; the
// callers turn either into a type error.
std::optional<std::int64_t> row_time(const Document& row) {
  const Value* ts = row.get("ts");
  if (ts == nullptr) return std::nullopt;
  return eval::as_int_ms(*ts);
}

// `per_row` holds the argument's value for every row, NULLs included.
AResult first_last_of(std::span<const Document> rows, const std::vector<Value>& per_row,
                      bool is_first) {
  const Value* kept = nullptr;
  std::int64_t kept_time = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto t = row_time(rows[i]);
    // Tested before the NULL check, so a row needs a `ts` even when its argument is NULL.
    if (!t) return type_error("first()/last() require a `ts` column on every row");
    if (per_row[i].is_null()) continue;
    // Strict on both sides: among rows with the same time the earliest in row order is kept, for
    // last() as well as first().
    if (kept == nullptr || (is_first ? *t < kept_time : *t > kept_time)) {
      kept = &per_row[i];
      kept_time = *t;
    }
  }
  return kept != nullptr ? *kept : Value();
}

AResult counter_of(Kind kind, std::span<const Document> rows, const std::vector<Value>& per_row) {
  struct Series {
    std::vector<std::pair<std::int64_t, double>> samples;
  };
  std::vector<Series> series;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto t = row_time(rows[i]);
    if (!t) return type_error("rate()/increase()/delta() require a `ts` column on every row");
    auto x = float_addend(per_row[i]);
    // A row whose argument is NULL or not numeric adds no sample, though its `ts` was still
    // required.
    if (!x) continue;
    std::string key;
    // Rows without a string `__series__` all fall under the empty key and form one series
    // together.
    if (const Value* s = rows[i].get("__series__"); s != nullptr && s->get_string()) {
      key = s->as_string();
    }
    // A new key maps to the index its series is about to get, so the emplace_back must follow at
    // once. Keeping the series in a vector also adds the contributions in order of first
    // appearance, not in hash order.
    auto [it, fresh] = index.try_emplace(std::move(key), series.size());
    if (fresh) series.emplace_back();
    series[it->second].samples.emplace_back(*t, *x);
  }
  std::optional<double> total;
  for (Series& s : series) {
    // One sample shows no change, so the series is skipped; if every series is skipped the result
    // is NULL, not 0.
    if (s.samples.size() < 2) continue;
    // Growth is measured between neighbours in time, and rows may come in any order. The stable
    // sort keeps row order among samples of equal time.
    std::stable_sort(s.samples.begin(), s.samples.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& first = s.samples.front();
    const auto& last = s.samples.back();
    double contribution = 0;
    if (kind == Kind::Delta) {
      // Uses only the end points and can be negative: samples 5, 8, 2 give -3, while the
      // reset-aware increase below gives 3 + 2 = 5.
      contribution = last.second - first.second;
    } else {
      double increase = 0;
      for (std::size_t i = 1; i < s.samples.size(); ++i) {
        const double prev = s.samples[i - 1].second, cur = s.samples[i].second;
        // A drop means the counter restarted from zero: the whole new value is growth.
        increase += prev <= cur ? cur - prev : cur;
      }
      contribution = increase;
      if (kind == Kind::Rate) {
        const std::int64_t span_ms = last.first - first.first;
        // Samples that all share one time give no span to divide by, so the series adds nothing to
        // the rate.
        if (span_ms <= 0) continue;
        contribution = increase / (static_cast<double>(span_ms) / 1000.0);
      }
    }
    // Each series is turned into its own rate over its own span before adding, so series sampled
    // over different periods combine as per-second values.
    total = total.value_or(0.0) + contribution;
  }
  return total ? Value::from_float(*total) : Value();
}

}  // namespace

std::weak_ordering aggregate_order(const Value& a, const Value& b) {
  const int fa = family(a), fb = family(b);
  if (fa != fb) return fa < fb ? std::weak_ordering::less : std::weak_ordering::greater;
  if (fa == kNumbers) {
    const bool na = is_nan(a), nb = is_nan(b);
    // Settled before compare: NaN ranks above every other number, so among numbers MAX returns a
    // NaN if there is one and MIN only if there is nothing else.
    if (na != nb) return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  // Numeric value decides first; when compare finds equality or gives no answer, total_cmp breaks
  // the tie, so the result does not hang on row order.
  if (auto c = eval::compare(a, b); c && *c != 0) return *c;
  return to_weak(a.total_cmp(b));
}

std::expected<Value, EngineError> eval_aggregate(const AggFunc& func, const AggArg& arg,
                                                 std::span<const Document> rows) {
  const bool distinct =
      arg.kind == AggArg::Kind::Distinct || arg.kind == AggArg::Kind::ApproxDistinct;
  if (distinct && func.kind != Kind::Count) {
    return std::unexpected(
        EngineError::unsupported("DISTINCT aggregate arguments are supported for COUNT only"));
  }
  if (distinct) {
    // The value codec keeps the kind, so Int 1 and Float 1.0 count as two.
    std::unordered_set<std::string> seen;
    std::vector<std::uint8_t> bytes;
    for (const Document& row : rows) {
      auto v = eval::eval(*arg.expr, row);
      if (!v) return std::unexpected(std::move(v).error());
      if (v->is_null()) continue;
      // The buffer is reused between rows; without clearing, each encoding would carry the bytes
      // of the ones before it.
      bytes.clear();
      v->encode_value(bytes);
      seen.emplace(bytes.begin(), bytes.end());
    }
    return Value::from_int(static_cast<std::int64_t>(seen.size()));
  }

  if (arg.kind == AggArg::Kind::Star) {
    switch (func.kind) {
      case Kind::Count:
        // Counts rows without evaluating anything, so rows full of NULLs count too.
        return Value::from_int(static_cast<std::int64_t>(rows.size()));
      case Kind::Sum:
      case Kind::Avg:
      case Kind::Min:
      case Kind::Max:
        return Value();
      case Kind::First:
      case Kind::Last:
        return type_error("first()/last() take a field argument, not *");
      case Kind::Rate:
      case Kind::Increase:
      case Kind::Delta:
        return type_error("rate()/increase()/delta() take a field argument, not *");
      case Kind::Percentile:
        return type_error("percentile() takes a field argument, not * or DISTINCT");
    }
    return Value();
  }

  std::vector<Value> per_row;
  per_row.reserve(rows.size());
  for (const Document& row : rows) {
    auto v = eval::eval(*arg.expr, row);
    // The first failing row ends the aggregate with its error; no partial result is given.
    if (!v) return std::unexpected(std::move(v).error());
    per_row.push_back(std::move(*v));
  }
  switch (func.kind) {
    case Kind::First:
    case Kind::Last:
      return first_last_of(rows, per_row, func.kind == Kind::First);
    case Kind::Rate:
    case Kind::Increase:
    case Kind::Delta:
      return counter_of(func.kind, rows, per_row);
    default:
      break;
  }

  std::vector<Value> values;
  values.reserve(per_row.size());
  for (Value& v : per_row) {
    // Moves the values out of per_row, which is fine only because the functions that read per_row
    // have returned by now.
    if (!v.is_null()) values.push_back(std::move(v));
  }
  switch (func.kind) {
    case Kind::Count:
      return Value::from_int(static_cast<std::int64_t>(values.size()));
    case Kind::Sum:
      return sum_of(values);
    case Kind::Avg:
      return avg_of(values);
    case Kind::Min:
      return min_max_of(values, true);
    case Kind::Max:
      return min_max_of(values, false);
    case Kind::Percentile:
      return percentile_of(values, func.fraction);
    default:
      return Value();
  }
}

}  // namespace kvoril_engine::exec
