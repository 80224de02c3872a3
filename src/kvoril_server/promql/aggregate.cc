/*
 * Computes PromQL aggregations over a series of evaluation steps. fold_agg first maps each input
 * label set to the rank of its group, then handles step after step: it counts the members of each
 * group, lays them out side by side in one buffer, and either folds each group to one number or
 * lets a heap pick k members. The mapping and the buffers are shared by all steps, so their state
 * has to be back in order before the next step starts. Counts for topk and bottomk can be checked
 * beforehand with check_selection_count.
 */
#include "kvoril_server/promql/aggregate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <unordered_map>

#include "kvoril_server/promql/binary.h"
#include "kvoril_server/promql/order.h"
#include "kvoril_server/promql/range_functions.h"

namespace kvoril_server::promql {

namespace {

// Folds one group to a number. `values` must not be empty, since min and max start from its first
// element; fold_agg calls this only for groups that have members in the step.
double fold(AggOp op, double param, std::span<double> values, std::vector<double>& scratch) {
  switch (op) {
    case AggOp::Sum: {
      // Negative zero is the neutral start: -0.0 + -0.0 stays -0.0, while starting at 0.0 would
      // turn a group of -0.0 into 0.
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
      // The copy goes into a buffer the caller reuses, so its capacity carries over from group to
      // group.
      scratch.assign(values.begin(), values.end());
      return quantile_of(param, scratch);
    // Reached for `group`, whose result is 1 whatever the values are; topk and bottomk go through
    // select instead.
    default:
      return 1.0;
  }
}

// The k members a bounded heap keeps while the group streams by, as Prometheus selects them:
// a min-heap (max-heap for bottomk) where NaN sits on top and a newcomer replaces the top only
// when it ranks strictly better, so among equal values the earlier ones stay.
std::vector<std::size_t> select(std::span<const Element> members, std::uint64_t k, bool top) {
  // Orders by "closer to the top of the heap": the worst kept member belongs there, because it is
  // the next to be replaced.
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
    // For topk 1 over NaN, 1 the head is NaN and both plain comparisons are false, so the NaN test
    // is what lets 1 in.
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
  // Written as a negation so that NaN also gives 0. Fractions are cut: 2.9 selects 2, 0.5 selects
  // none.
  if (!(param >= 1)) return 0;
  // The literal rounds to 2^64 as a double, and converting a value that large to uint64 would be
  // undefined.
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
  // Other operators pass whatever their parameter is; a quantile may well be NaN.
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

std::vector<StepVal> fold_agg(LabelTable& labels, std::vector<StepVal> steps, AggOp op,
                              double param, const LabelNames& by, const LabelNames& without) {
  bool selecting = op == AggOp::Topk || op == AggOp::Bottomk;
  std::uint64_t k = selection_count(param);
  // Each input label set's group, as a rank in the groups' key order, found once for all steps.
  std::vector<std::uint32_t> rank_of;
  std::vector<LabelId> keys;
  {
    LabelMemo key;
    std::vector<LabelId> inputs;
    for (const StepVal& step : steps) {
      if (step.is_scalar()) continue;
      for (const Element& e : step.vector) {
        // During this pass rank_of serves as a seen flag, 0 or 1, to collect each label id once;
        // the real ranks overwrite the flags at the end of the block.
        if (e.labels >= rank_of.size()) rank_of.resize(static_cast<std::size_t>(e.labels) + 1, 0);
        if (rank_of[e.labels] == 0) {
          rank_of[e.labels] = 1;
          inputs.push_back(e.labels);
        }
      }
    }
    std::vector<LabelId> key_of(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      key_of[i] = key.get(inputs[i],
                          [&] { return labels.intern(group_key(by, without, labels[inputs[i]])); });
      keys.push_back(key_of[i]);
    }
    // Sorting by id only brings duplicates together for unique; the sort by label set afterwards
    // fixes the order in which groups appear in the output.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    labels.sort(keys);
    std::unordered_map<LabelId, std::uint32_t> rank;
    for (std::size_t r = 0; r < keys.size(); ++r)
      rank.emplace(keys[r], static_cast<std::uint32_t>(r));
    for (std::size_t i = 0; i < inputs.size(); ++i) rank_of[inputs[i]] = rank[key_of[i]];
  }
  // Reused from step to step: the members of each group, laid out group after group.
  std::vector<std::uint32_t> count(keys.size(), 0), offset(keys.size() + 1, 0);
  std::vector<std::uint32_t> touched;
  std::vector<double> values, scratch;
  std::vector<Element> members;
  for (StepVal& step : steps) {
    Vector out;
    // `k` matters only when selecting, because for a plain fold it is derived from an unrelated
    // parameter.
    if (step.is_scalar() || (selecting && k == 0)) {
      step = StepVal::make_vector(std::move(out));
      continue;
    }
    const Vector& in = step.vector;
    touched.clear();
    for (const Element& e : in) {
      std::uint32_t r = rank_of[e.labels];
      // Groups are noted on their first member, so a step costs nothing for groups absent from it.
      if (count[r]++ == 0) touched.push_back(r);
    }
    std::sort(touched.begin(), touched.end());
    std::uint32_t at = 0;
    // Each group's start is the sum of the counts before it: counts 2 and 1 give offsets 0 and 2.
    for (std::uint32_t r : touched) {
      offset[r] = at;
      at += count[r];
    }
    if (selecting) {
      members.resize(in.size());
      for (const Element& e : in) members[offset[rank_of[e.labels]]++] = e;
    } else {
      values.resize(in.size());
      for (const Element& e : in) values[offset[rank_of[e.labels]]++] = e.value;
    }
    bool top = op == AggOp::Topk;
    out.reserve(selecting ? std::min<std::uint64_t>(in.size(), k * touched.size())
                          : touched.size());
    for (std::uint32_t r : touched) {
      const std::uint32_t n = count[r];
      // Filling moved offset[r] from the group's start to just past its end, so the start is found
      // by stepping back n. With counts 2 and 1 the offsets are now 2 and 3, and the starts 0 and
      // 2 again.
      const std::uint32_t first = offset[r] - n;
      // Counts must be zero again before the next step, which relies on that to detect a group's
      // first member.
      count[r] = 0;
      if (selecting) {
        std::span<const Element> group(members.data() + first, n);
        std::vector<std::size_t> kept = select(group, k, top);
        // Shown best first, NaN last, equal values in input order.
        std::sort(kept.begin(), kept.end());
        std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
          return nan_last_less(group[a].value, group[b].value, top);
        });
        for (std::size_t i : kept) out.push_back(group[i]);
      } else {
        out.push_back(
            {keys[r], fold(op, param, std::span<double>(values.data() + first, n), scratch)});
      }
    }
    step = StepVal::make_vector(std::move(out));
  }
  return steps;
}

}  // namespace kvoril_server::promql
