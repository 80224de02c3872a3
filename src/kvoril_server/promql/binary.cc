/*
 * Applies one PromQL binary operator to a pair of operands, each a scalar or a vector of labelled
 * values. `step` rejects invalid combinations, handles scalars itself and sends two vectors to the
 * one-to-one, grouped or set routine. Those routines turn each element's labels into a key id and
 * pair the sides through arrays indexed by that id. The arrays outlive a call and are invalidated
 * by a round number, so `next_round` has to run before any of them is read and `fit` before a key
 * is used as an index. Label rewriting is looked up by id, so the same series does not need new
 * label sets at each step.
 */
#include "kvoril_server/promql/binary.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/result.h"

namespace kvoril_server::promql {

namespace {

constexpr std::string_view kManyToMany =
    "many-to-many matching not allowed: use group_left/group_right";

// A linear scan, suited to the short label lists of a matching clause.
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
    // One comparison covers both modes: with `on`, listed labels stay; with `ignoring`, unlisted
    // ones do. Unlike `cut_labels`, this leaves `__name__` in place under `ignoring` unless it is
    // listed.
    if (listed(matching->labels, pair.first) == matching->on) out.push_back(pair);
  }
  return out;
}

}  // namespace

// Compares interned ids rather than label text. Sorting a copy brings equal ids together and
// leaves the order of `v` unchanged.
PResult<void> check_distinct_labels(const Vector& v) {
  std::vector<LabelId> ids;
  ids.reserve(v.size());
  for (const Element& e : v) ids.push_back(e.labels);
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
    return std::unexpected(std::string(kDuplicateLabelset));
  return {};
}

// The label set without the metric name, so that two differently named metrics can pair up. Also
// used to strip the name from results.
LabelSet match_key(const LabelSet& labels) {
  LabelSet out;
  out.reserve(labels.size());
  for (const auto& pair : labels) {
    if (pair.first != "__name__") out.push_back(pair);
  }
  return out;
}

// The two modes treat the name differently. From `{__name__="m", env="p", job="a"}` and the list
// (job), `keep` gives `{job="a"}` and its opposite gives `{env="p"}`. The name survives only if
// `keep` is set and `__name__` is listed.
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

// An empty value removes the label, since PromQL treats an empty label as absent. The old pair is
// erased first so that a name never occurs twice, and sorting afterwards puts the new pair in its
// place by name.
LabelSet set_label(LabelSet labels, std::string_view name, std::string_view value) {
  std::erase_if(labels, [&](const auto& pair) { return pair.first == name; });
  if (!value.empty()) {
    labels.emplace_back(std::string(name), std::string(value));
    std::sort(labels.begin(), labels.end());
  }
  return labels;
}

// Callers check `is_arithmetic` first: anything not listed, not just `Pow`, ends up in the power
// branch. `fmod` takes the sign of `x`, so -5 % 3 is -2.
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

// The default branch is `Ne`, so callers must pass a comparison. When either value is NaN, `!=`
// holds and the other five do not.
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

BinaryEval::BinaryEval(LabelTable& labels, BinOp op, bool return_bool,
                       const std::optional<Matching>& matching)
    : labels_(labels), op_(op), return_bool_(return_bool), matching_(matching) {}

// The id under which an element is paired. It depends on `id` alone, because the matching clause
// is fixed when the evaluator is constructed.
LabelId BinaryEval::key_of(LabelId id) {
  return key_.get(id, [&] { return labels_.intern(matching_key(labels_[id], matching_)); });
}
LabelId BinaryEval::without_name(LabelId id) {
  return without_name_.get(id, [&] { return labels_.intern(match_key(labels_[id])); });
}
// Differs from the key itself only if `on` lists `__name__`, the one case in which a key still
// carries the name.
LabelId BinaryEval::key_without_name(LabelId key) {
  return key_without_name_.get(key, [&] { return labels_.intern(match_key(labels_[key])); });
}
LabelId BinaryEval::filtered(LabelId id) {
  return filtered_.get(id, [&] { return labels_.intern(filtered_labels(labels_[id], matching_)); });
}

LabelId BinaryEval::grouped_labels(LabelId many, LabelId one, bool filter) {
  // Packs both ids into one 64-bit key: many 3 and one 7 become (3 << 32) | 7. `filter` need not
  // be part of it, as it follows from the operator and the bool modifier, which do not change
  // within an evaluator.
  const std::uint64_t pair = (static_cast<std::uint64_t>(many) << 32) | one;
  if (auto it = grouped_.find(pair); it != grouped_.end()) return it->second;
  LabelSet labels = filter ? labels_[many] : match_key(labels_[many]);
  // Each extra label takes its value from the "one" side. With (env), `{env="x", job="a"}` and a
  // match holding `env="prod"` give `{env="prod", job="a"}`. If the match has no `env`, the result
  // has none either, because the old pair is erased first.
  for (const std::string& extra : matching_->extra) {
    std::erase_if(labels, [&](const auto& p) { return p.first == extra; });
    if (const std::string* v = find_label(labels_[one], extra)) labels.emplace_back(extra, *v);
  }
  // The loop appends at the end, so order has to be restored before interning.
  std::sort(labels.begin(), labels.end());
  const LabelId id = labels_.intern(std::move(labels));
  grouped_.emplace(pair, id);
  return id;
}

// A slot counts as marked only while it equals `round_`, so one increment clears both arrays. When
// the counter wraps to 0, old marks could look current again; the arrays are then zeroed and
// counting restarts at 1, since 0 means never marked.
void BinaryEval::next_round() {
  if (++round_ == 0) {
    std::fill(seen_.begin(), seen_.end(), 0);
    std::fill(matched_.begin(), matched_.end(), 0);
    round_ = 1;
  }
}

// All three arrays are resized together, so checking one size is enough. Growing to the size of
// the label table avoids a resize for each new key. New slots are 0 and thus unmarked.
void BinaryEval::fit(LabelId key) {
  if (key < seen_.size()) return;
  const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(key) + 1, labels_.size());
  seen_.resize(n, 0);
  matched_.resize(n, 0);
  at_.resize(n, 0);
}

// Indexes the right side by key, then probes with the left. A key that occurs twice on the right
// is an error even if no left element uses it.
PResult<Vector> BinaryEval::one_to_one(Vector lhs, Vector rhs) {
  next_round();
  for (std::size_t i = 0; i < rhs.size(); ++i) {
    const LabelId k = key_of(rhs[i].labels);
    fit(k);
    if (seen_[k] == round_) return std::unexpected(std::string(kManyToMany));
    seen_[k] = round_;
    at_[k] = static_cast<std::uint32_t>(i);
  }
  Vector out;
  out.reserve(std::min(lhs.size(), rhs.size()));
  for (const Element& e : lhs) {
    const LabelId k = key_of(e.labels);
    fit(k);
    if (seen_[k] != round_) continue;
    double x = e.value;
    // `at_` is not cleared between rounds; the `seen_` check above is what makes this index valid
    // for the current `rhs`.
    double y = rhs[at_[k]].value;
    Element result;
    // Arithmetic and `bool` results carry just the matching key without the name, so `on(job)`
    // leaves `{job=...}`. A filtering comparison keeps the left value and labels.
    if (is_arithmetic(op_)) {
      result = {key_without_name(k), arithmetic(op_, x, y)};
    } else if (return_bool_) {
      result = {key_without_name(k), compare(op_, x, y) ? 1.0 : 0.0};
    } else if (compare(op_, x, y)) {
      result = {filtered(e.labels), x};
    } else {
      // A filtered-out element is not a match, so it cannot collide with a later one.
      continue;
    }
    // Two left elements on one key are an error only if both yield a result. With 5 on the right
    // and `>`, left values 3 and 7 give 7, while 6 and 7 fail.
    if (matched_[k] == round_) return std::unexpected(std::string(kManyToMany));
    matched_[k] = round_;
    out.push_back(result);
  }
  return out;
}

// Requires a set `matching_` with a grouped mode. Unlike one-to-one, several elements of the
// "many" side may share a key; the "one" side may not repeat any.
PResult<Vector> BinaryEval::grouped(Vector lhs, Vector rhs) {
  bool left = matching_->group == MatchGroup::GroupLeft;
  const Vector& one = left ? rhs : lhs;
  const Vector& many = left ? lhs : rhs;
  next_round();
  for (std::size_t i = 0; i < one.size(); ++i) {
    const LabelId k = key_of(one[i].labels);
    fit(k);
    if (seen_[k] == round_) {
      return std::unexpected(std::string("found duplicate series on the \"one\" side of group_") +
                             (left ? "left" : "right"));
    }
    seen_[k] = round_;
    at_[k] = static_cast<std::uint32_t>(i);
  }
  bool filter = is_comparison(op_) && !return_bool_;
  Vector out;
  out.reserve(many.size());
  for (const Element& e : many) {
    const LabelId k = key_of(e.labels);
    fit(k);
    if (seen_[k] != round_) continue;
    const Element& match = one[at_[k]];
    // Puts the operands back in written order, since under `group_right` the "many" element is the
    // right one. For 10 / 2 with 10 on the left, `x` is 10 in both modes. A filtering comparison
    // therefore returns the left operand's value too.
    double x = left ? e.value : match.value;
    double y = left ? match.value : e.value;
    if (filter && !compare(op_, x, y)) continue;
    double value = is_arithmetic(op_) ? arithmetic(op_, x, y)
                   : return_bool_     ? (compare(op_, x, y) ? 1.0 : 0.0)
                                      : x;
    out.push_back({grouped_labels(e.labels, match.labels, filter), value});
  }
  // Dropping the name and overwriting the extra labels can make two series equal: `a{job="x"}` and
  // `b{job="x"}` both become `{job="x"}`.
  if (!filter && !distinct_.check(out)) {
    return std::unexpected(
        std::string("multiple matches for labels: grouping labels must ensure unique matches"));
  }
  return out;
}

// Works on keys alone; values and labels pass through unchanged, and repeated keys are no error.
// If the left has keys a and b and the right b and c, `and` keeps b, `unless` keeps a, and `or`
// gives a, b and c.
Vector BinaryEval::set_operation(Vector lhs, Vector rhs) {
  next_round();
  if (op_ == BinOp::Or) {
    for (const Element& e : lhs) {
      const LabelId k = key_of(e.labels);
      fit(k);
      seen_[k] = round_;
    }
    for (const Element& e : rhs) {
      const LabelId k = key_of(e.labels);
      fit(k);
      // Only left keys are marked, so right elements sharing a key among themselves are all added.
      if (seen_[k] != round_) lhs.push_back(e);
    }
    return lhs;
  }
  for (const Element& e : rhs) {
    const LabelId k = key_of(e.labels);
    fit(k);
    seen_[k] = round_;
  }
  bool keep_present = op_ == BinOp::And;
  std::erase_if(lhs, [&](const Element& e) {
    const LabelId k = key_of(e.labels);
    fit(k);
    return (seen_[k] == round_) != keep_present;
  });
  return lhs;
}

// The order of the checks matters: once the scalar cases have returned, both operands are known to
// be vectors.
PResult<StepVal> BinaryEval::step(StepVal lhs, StepVal rhs) {
  bool any_scalar = lhs.is_scalar() || rhs.is_scalar();
  if (matching_ && any_scalar) {
    return std::unexpected(std::string("on/ignoring require vector operands on both sides"));
  }
  if (is_set_op(op_) && any_scalar) {
    return std::unexpected(std::string("and/or/unless require vector operands on both sides"));
  }
  if (lhs.is_scalar() && rhs.is_scalar()) {
    if (is_arithmetic(op_)) return StepVal::make_scalar(arithmetic(op_, lhs.scalar, rhs.scalar));
    if (!return_bool_) {
      return std::unexpected(std::string("comparisons between scalars must use BOOL modifier"));
    }
    return StepVal::make_scalar(compare(op_, lhs.scalar, rhs.scalar) ? 1.0 : 0.0);
  }
  if (any_scalar) {
    bool scalar_left = lhs.is_scalar();
    Vector elements = std::move(scalar_left ? rhs.vector : lhs.vector);
    double s = scalar_left ? lhs.scalar : rhs.scalar;
    // Restores the written operand order, which matters for `-`, `/` and the comparisons: `2 > v`
    // is tested as (2, v), not (v, 2).
    auto result_of = [&](double v) { return scalar_left ? std::pair{s, v} : std::pair{v, s}; };
    if (is_comparison(op_) && !return_bool_) {
      // Survivors keep the vector's own value and full labels, even with the scalar on the left:
      // `2 < v` returns v.
      std::erase_if(elements, [&](const Element& e) {
        auto [x, y] = result_of(e.value);
        return !compare(op_, x, y);
      });
    } else {
      for (Element& e : elements) {
        auto [x, y] = result_of(e.value);
        e.labels = without_name(e.labels);
        e.value = is_arithmetic(op_) ? arithmetic(op_, x, y) : (compare(op_, x, y) ? 1.0 : 0.0);
      }
      // Removing the name may leave two elements with the same labels, for example after a
      // selector that matched several metrics.
      if (!distinct_.check(elements)) return std::unexpected(std::string(kDuplicateLabelset));
    }
    return StepVal::make_vector(std::move(elements));
  }
  // Has to come before `vector_binary`, whose shortcut for an empty side would lose the other
  // operand of an `or` or the left one of an `unless`.
  if (is_set_op(op_)) {
    return StepVal::make_vector(set_operation(std::move(lhs.vector), std::move(rhs.vector)));
  }
  Vector out = KV_TRY(vector_binary(std::move(lhs.vector), std::move(rhs.vector)));
  return StepVal::make_vector(std::move(out));
}

PResult<Vector> BinaryEval::vector_binary(Vector lhs, Vector rhs) {
  // Nothing can match, so neither side's duplicates are looked for.
  if (lhs.empty() || rhs.empty()) return Vector{};
  if (matching_ && matching_->group != MatchGroup::OneToOne) {
    return grouped(std::move(lhs), std::move(rhs));
  }
  return one_to_one(std::move(lhs), std::move(rhs));
}

}  // namespace kvoril_server::promql
