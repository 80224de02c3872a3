#include "kvoril_server/promql/binary.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "base/result.h"

namespace kvoril_server::promql {

namespace {

constexpr std::string_view kManyToMany =
    "many-to-many matching not allowed: use group_left/group_right";

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::string* find_label(const LabelSet& labels, std::string_view name) {
  for (const auto& [n, v] : labels) {
    if (n == name) return &v;
  }
  return nullptr;
}

// A comparison that filters one-to-one keeps the left element's labels, name included, cut to
// the `on` labels or without the `ignoring` ones.
LabelSet filtered_labels(const LabelSet& labels, const std::optional<Matching>& matching) {
  if (!matching) return labels;
  LabelSet out;
  for (const auto& pair : labels) {
    if (listed(matching->labels, pair.first) == matching->on) out.push_back(pair);
  }
  return out;
}

PResult<Vector> one_to_one(BinOp op, bool return_bool, const std::optional<Matching>& matching,
                           Vector lhs, Vector rhs) {
  std::map<LabelSet, double> right;
  for (const Element& e : rhs) {
    if (!right.emplace(matching_key(e.labels, matching), e.value).second) {
      return std::unexpected(std::string(kManyToMany));
    }
  }
  std::set<LabelSet> matched;
  Vector out;
  for (Element& e : lhs) {
    LabelSet key = matching_key(e.labels, matching);
    auto it = right.find(key);
    if (it == right.end()) continue;
    double x = e.value;
    double y = it->second;
    Element result;
    if (is_arithmetic(op)) {
      result = {match_key(key), arithmetic(op, x, y)};
    } else if (return_bool) {
      result = {match_key(key), compare(op, x, y) ? 1.0 : 0.0};
    } else if (compare(op, x, y)) {
      result = {filtered_labels(e.labels, matching), x};
    } else {
      // A filtered-out element is not a match, so it cannot collide with a later one.
      continue;
    }
    if (!matched.insert(std::move(key)).second) return std::unexpected(std::string(kManyToMany));
    out.push_back(std::move(result));
  }
  return out;
}

PResult<Vector> grouped(BinOp op, bool return_bool, const Matching& matching, Vector lhs,
                        Vector rhs) {
  bool left = matching.group == MatchGroup::GroupLeft;
  const Vector& one = left ? rhs : lhs;
  Vector& many = left ? lhs : rhs;
  std::map<LabelSet, const Element*> ones;
  for (const Element& e : one) {
    if (!ones.emplace(matching_key(e.labels, matching), &e).second) {
      return std::unexpected(std::string("found duplicate series on the \"one\" side of group_") +
                             (left ? "left" : "right"));
    }
  }
  bool filter = is_comparison(op) && !return_bool;
  Vector out;
  for (Element& e : many) {
    auto it = ones.find(matching_key(e.labels, matching));
    if (it == ones.end()) continue;
    const Element& match = *it->second;
    double x = left ? e.value : match.value;
    double y = left ? match.value : e.value;
    if (filter && !compare(op, x, y)) continue;
    LabelSet labels = filter ? e.labels : match_key(e.labels);
    for (const std::string& extra : matching.extra) {
      std::erase_if(labels, [&](const auto& pair) { return pair.first == extra; });
      if (const std::string* v = find_label(match.labels, extra)) labels.emplace_back(extra, *v);
    }
    std::sort(labels.begin(), labels.end());
    double value = is_arithmetic(op) ? arithmetic(op, x, y)
                   : return_bool     ? (compare(op, x, y) ? 1.0 : 0.0)
                                     : x;
    out.push_back({std::move(labels), value});
  }
  if (!filter && !check_distinct_labels(out)) {
    return std::unexpected(
        std::string("multiple matches for labels: grouping labels must ensure unique matches"));
  }
  return out;
}

Vector set_operation(BinOp op, const std::optional<Matching>& matching, Vector lhs, Vector rhs) {
  if (op == BinOp::Or) {
    std::set<LabelSet> left_keys;
    for (const Element& e : lhs) left_keys.insert(matching_key(e.labels, matching));
    for (Element& e : rhs) {
      if (!left_keys.contains(matching_key(e.labels, matching))) lhs.push_back(std::move(e));
    }
    return lhs;
  }
  std::set<LabelSet> right_keys;
  for (const Element& e : rhs) right_keys.insert(matching_key(e.labels, matching));
  bool keep_present = op == BinOp::And;
  std::erase_if(lhs, [&](const Element& e) {
    return right_keys.contains(matching_key(e.labels, matching)) != keep_present;
  });
  return lhs;
}

}  // namespace

PResult<void> check_distinct_labels(const Vector& v) {
  std::vector<const LabelSet*> sets;
  sets.reserve(v.size());
  for (const Element& e : v) sets.push_back(&e.labels);
  std::sort(sets.begin(), sets.end(), [](const LabelSet* a, const LabelSet* b) { return *a < *b; });
  for (std::size_t i = 1; i < sets.size(); ++i) {
    if (*sets[i] == *sets[i - 1]) {
      return std::unexpected(std::string("vector cannot contain metrics with the same labelset"));
    }
  }
  return {};
}

LabelSet match_key(const LabelSet& labels) {
  LabelSet out;
  out.reserve(labels.size());
  for (const auto& pair : labels) {
    if (pair.first != "__name__") out.push_back(pair);
  }
  return out;
}

LabelSet cut_labels(const LabelSet& labels, const std::vector<std::string>& names, bool keep) {
  LabelSet out;
  for (const auto& pair : labels) {
    bool in_list = listed(names, pair.first);
    if (keep ? in_list : (!in_list && pair.first != "__name__")) out.push_back(pair);
  }
  return out;
}

LabelSet matching_key(const LabelSet& labels, const std::optional<Matching>& matching) {
  if (!matching) return match_key(labels);
  return cut_labels(labels, matching->labels, matching->on);
}

LabelSet set_label(LabelSet labels, std::string_view name, std::string_view value) {
  std::erase_if(labels, [&](const auto& pair) { return pair.first == name; });
  if (!value.empty()) {
    labels.emplace_back(std::string(name), std::string(value));
    std::sort(labels.begin(), labels.end());
  }
  return labels;
}

double arithmetic(BinOp op, double x, double y) {
  switch (op) {
    case BinOp::Add:
      return x + y;
    case BinOp::Sub:
      return x - y;
    case BinOp::Mul:
      return x * y;
    case BinOp::Div:
      return x / y;
    case BinOp::Mod:
      return std::fmod(x, y);
    default:
      return std::pow(x, y);
  }
}

bool compare(BinOp op, double x, double y) {
  switch (op) {
    case BinOp::Gt:
      return x > y;
    case BinOp::Lt:
      return x < y;
    case BinOp::Ge:
      return x >= y;
    case BinOp::Le:
      return x <= y;
    case BinOp::Eq:
      return x == y;
    default:
      return x != y;
  }
}

PResult<StepVal> combine_step(BinOp op, bool return_bool, const std::optional<Matching>& matching,
                              StepVal lhs, StepVal rhs) {
  bool any_scalar = lhs.is_scalar() || rhs.is_scalar();
  if (matching && any_scalar) {
    return std::unexpected(std::string("on/ignoring require vector operands on both sides"));
  }
  if (is_set_op(op) && any_scalar) {
    return std::unexpected(std::string("and/or/unless require vector operands on both sides"));
  }
  if (lhs.is_scalar() && rhs.is_scalar()) {
    if (is_arithmetic(op)) return StepVal::make_scalar(arithmetic(op, lhs.scalar, rhs.scalar));
    if (!return_bool) {
      return std::unexpected(std::string("comparisons between scalars must use BOOL modifier"));
    }
    return StepVal::make_scalar(compare(op, lhs.scalar, rhs.scalar) ? 1.0 : 0.0);
  }
  if (any_scalar) {
    bool scalar_left = lhs.is_scalar();
    Vector elements = std::move(scalar_left ? rhs.vector : lhs.vector);
    double s = scalar_left ? lhs.scalar : rhs.scalar;
    auto result_of = [&](double v) { return scalar_left ? std::pair{s, v} : std::pair{v, s}; };
    if (is_comparison(op) && !return_bool) {
      std::erase_if(elements, [&](const Element& e) {
        auto [x, y] = result_of(e.value);
        return !compare(op, x, y);
      });
    } else {
      for (Element& e : elements) {
        auto [x, y] = result_of(e.value);
        e.labels = match_key(e.labels);
        e.value = is_arithmetic(op) ? arithmetic(op, x, y) : (compare(op, x, y) ? 1.0 : 0.0);
      }
      KV_TRY(check_distinct_labels(elements));
    }
    return StepVal::make_vector(std::move(elements));
  }
  if (is_set_op(op)) {
    return StepVal::make_vector(
        set_operation(op, matching, std::move(lhs.vector), std::move(rhs.vector)));
  }
  Vector out = KV_TRY(
      vector_binary(op, return_bool, matching, std::move(lhs.vector), std::move(rhs.vector)));
  return StepVal::make_vector(std::move(out));
}

PResult<Vector> vector_binary(BinOp op, bool return_bool, const std::optional<Matching>& matching,
                              Vector lhs, Vector rhs) {
  // Nothing can match, so neither side's duplicates are looked for.
  if (lhs.empty() || rhs.empty()) return Vector{};
  if (matching && matching->group != MatchGroup::OneToOne) {
    return grouped(op, return_bool, *matching, std::move(lhs), std::move(rhs));
  }
  return one_to_one(op, return_bool, matching, std::move(lhs), std::move(rhs));
}

}  // namespace kvoril_server::promql
