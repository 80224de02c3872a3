#include "kvoril_server/promql/aggregate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "kvoril_server/promql/binary.h"
#include "kvoril_server/promql/order.h"
#include "kvoril_server/promql/range_functions.h"

namespace kvoril_server::promql {

namespace {

double fold(AggOp op, double param, std::vector<double>& values) {
  switch (op) {
    case AggOp::Sum: {
      double sum = -0.0;
      for (double v : values) sum += v;
      return sum;
    }
    case AggOp::Avg: {
      RunningMean mean(false);
      for (double v : values) mean.add(v);
      return mean.value();
    }
    case AggOp::Min:
    case AggOp::Max: {
      // NaN gives way to any number, so only a group of NaN alone yields NaN.
      bool max = op == AggOp::Max;
      double m = values.front();
      for (double v : values) {
        if (std::isnan(m) || (max ? v > m : v < m)) m = v;
      }
      return m;
    }
    case AggOp::Count:
      return static_cast<double>(values.size());
    case AggOp::Stddev:
    case AggOp::Stdvar: {
      RunningVariance var(false);
      for (double v : values) var.add(v);
      return op == AggOp::Stddev ? std::sqrt(var.variance()) : var.variance();
    }
    case AggOp::Quantile:
      return quantile_of(param, values);
    default:
      return 1.0;
  }
}

// The k members a bounded heap keeps while the group streams by, as Prometheus selects them:
// a min-heap (max-heap for bottomk) where NaN sits on top and a newcomer replaces the top only
// when it ranks strictly better, so among equal values the earlier ones stay.
std::vector<std::size_t> select(const Vector& members, std::uint64_t k, bool top) {
  auto less = [&](std::size_t a, std::size_t b) {
    double x = members[a].value, y = members[b].value;
    if (std::isnan(x)) return true;
    return top ? x < y : x > y;
  };
  std::vector<std::size_t> heap;
  auto up = [&](std::size_t j) {
    while (j > 0) {
      std::size_t parent = (j - 1) / 2;
      if (!less(heap[j], heap[parent])) break;
      std::swap(heap[j], heap[parent]);
      j = parent;
    }
  };
  auto down = [&](std::size_t i) {
    std::size_t n = heap.size();
    for (;;) {
      std::size_t j = 2 * i + 1;
      if (j >= n) break;
      if (j + 1 < n && less(heap[j + 1], heap[j])) ++j;
      if (!less(heap[j], heap[i])) break;
      std::swap(heap[i], heap[j]);
      i = j;
    }
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (heap.size() < k) {
      heap.push_back(i);
      up(heap.size() - 1);
      continue;
    }
    double head = members[heap[0]].value, v = members[i].value;
    bool better = top ? head < v : head > v;
    if (better || (std::isnan(head) && !std::isnan(v))) {
      heap[0] = i;
      down(0);
    }
  }
  return heap;
}

std::uint64_t selection_count(double param) {
  if (!(param >= 1)) return 0;
  if (param >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(param);
}

}  // namespace

LabelSet group_key(const LabelNames& by, const LabelNames& without, const LabelSet& labels) {
  if (by) return cut_labels(labels, *by, true);
  if (without) return cut_labels(labels, *without, false);
  return {};
}

PResult<void> check_selection_count(AggOp op, double param) {
  if (op != AggOp::Topk && op != AggOp::Bottomk) return {};
  if (param >= -9223372036854775808.0 && param <= 9223372036854775807.0) return {};
  std::string text;
  if (std::isnan(param)) {
    text = "NaN";
  } else if (std::isinf(param)) {
    text = param > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, param);
    text.assign(buf, res.ptr);
  }
  return std::unexpected("Scalar value " + text + " overflows int64");
}

std::vector<StepVal> fold_agg(std::vector<StepVal> steps, AggOp op, double param,
                              const LabelNames& by, const LabelNames& without) {
  bool selecting = op == AggOp::Topk || op == AggOp::Bottomk;
  std::uint64_t k = selection_count(param);
  for (StepVal& step : steps) {
    Vector out;
    if (step.is_scalar() || (selecting && k == 0)) {
      step = StepVal::make_vector(std::move(out));
      continue;
    }
    if (selecting) {
      std::map<LabelSet, Vector> groups;
      for (Element& e : step.vector) {
        groups[group_key(by, without, e.labels)].push_back(std::move(e));
      }
      bool top = op == AggOp::Topk;
      for (auto& [key, members] : groups) {
        std::vector<std::size_t> kept = select(members, k, top);
        // Shown best first, NaN last, equal values in input order.
        std::sort(kept.begin(), kept.end());
        std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
          return nan_last_less(members[a].value, members[b].value, top);
        });
        for (std::size_t i : kept) out.push_back(std::move(members[i]));
      }
    } else {
      std::map<LabelSet, std::vector<double>> groups;
      for (const Element& e : step.vector) {
        groups[group_key(by, without, e.labels)].push_back(e.value);
      }
      for (auto& [key, values] : groups) {
        double v = fold(op, param, values);
        out.push_back({key, v});
      }
    }
    step = StepVal::make_vector(std::move(out));
  }
  return steps;
}

}  // namespace kvoril_server::promql
