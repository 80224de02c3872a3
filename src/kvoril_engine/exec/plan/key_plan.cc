/*
 * Splits a WHERE filter at its top-level ANDs and turns the pieces that compare a bare column with
 * a literal into primary key bytes: one point, a set of points, or a lower and upper key. The walk
 * over conjuncts feeds everything up to the column walkers; comparisons found there are folded per
 * column, and the prefix and bound helpers encode the result. An empty optional means that no plan
 * of that kind fits, which differs from a plan that holds no keys. The functions share no state,
 * so they can be called in any order, and those that take an output list append to it without
 * clearing it. The last functions answer yes-or-no questions about the shape of a filter or
 * SELECT.
 */
#include "kvoril_engine/exec/plan/key_plan.h"

#include <algorithm>
#include <limits>
#include <set>

#include "kvoril_sql/select.h"

namespace kvoril_engine::exec {
namespace {

using kvoril_sql::ast::UnaryOp;

bool is_comparison(BinaryOp op) {
  return op == BinaryOp::Eq || op == BinaryOp::Lt || op == BinaryOp::LtEq || op == BinaryOp::Gt ||
         op == BinaryOp::GtEq;
}

const std::string* column_of(const Expr& e) {
  const auto* c = e.get_if<Expr::Column>();
  return c != nullptr ? &c->name : nullptr;
}

// A NULL literal counts as no literal, so `id = NULL` yields no comparison at all. In `id = NULL
// AND id = 4` the plan is therefore built from 4 alone, and rejecting the rows is left to the
// reader's filter.
const Value* literal_of(const Expr& e) {
  const auto* l = e.get_if<Expr::Literal>();
  return l != nullptr && !l->value.is_null() ? &l->value : nullptr;
}

// Visits left before right, which is what gives "the last `=` counts" its meaning. An OR or a NOT
// reaches f whole, so nothing inside it can be mistaken for a condition that must hold. f is
// passed down as an lvalue, so one callable sees every conjunct.
template <class F>
void walk_conjuncts(const Expr& e, F&& f) {
  if (const auto* b = e.get_if<Expr::Binary>(); b != nullptr && b->op == BinaryOp::And) {
    walk_conjuncts(*b->left, f);
    walk_conjuncts(*b->right, f);
    return;
  }
  f(e);
}

// A column-literal comparison as borrowed pointers into the filter.
struct ComparisonRef {
  const std::string* column;
  BinaryOp op;
  const Value* value;
};

// (column, operator, literal) of a column-literal comparison, mirrored when the literal leads.
std::optional<ComparisonRef> comparison_ref(const Expr& e) {
  const auto* b = e.get_if<Expr::Binary>();
  if (b == nullptr || !is_comparison(b->op)) return std::nullopt;
  if (const auto* c = column_of(*b->left)) {
    if (const auto* v = literal_of(*b->right)) return ComparisonRef{c, b->op, v};
  }
  if (const auto* c = column_of(*b->right)) {
    // An Array before `=` holds the column's value rather than equals it: no bound on the
    // column as `column = [...]` would be.
    const Value* v = literal_of(*b->left);
    if (v != nullptr && b->op == BinaryOp::Eq && v->get_array() != nullptr) return std::nullopt;
    // Swapping the sides must turn the operator too: `9 > v` becomes `v < 9`, an exclusive upper
    // bound.
    if (v != nullptr) return ComparisonRef{c, mirrored(b->op), v};
  }
  return std::nullopt;
}

// Owning form of comparison_ref for callers that keep the result. It sees only binary comparisons,
// so a BETWEEN gives nothing here, while for_each_comparison splits it into bounds.
std::optional<Comparison> comparison_of(const Expr& e) {
  auto r = comparison_ref(e);
  if (!r) return std::nullopt;
  return Comparison{*r->column, r->op, *r->value};
}

// Calls f on every column-literal comparison of the conjuncts, a BETWEEN as its two bounds.
// Planning runs on every statement: the walk borrows and copies nothing.
template <class F>
void for_each_comparison(const Expr& filter, F&& f) {
  walk_conjuncts(filter, [&](const Expr& e) {
    if (auto c = comparison_ref(e)) {
      f(*c);
      return;
    }
    const auto* bt = e.get_if<Expr::Between>();
    // NOT BETWEEN accepts values on both sides of a gap, which one lower and one upper bound
    // cannot express, so it adds no constraint.
    if (bt == nullptr || bt->negated) return;
    const auto* c = column_of(*bt->expr);
    if (c == nullptr) return;
    // The bounds are reported independently. If one side is NULL or not a literal, the other still
    // narrows the plan, and the range is merely wider than the filter.
    if (const auto* lo = literal_of(*bt->lo)) f(ComparisonRef{c, BinaryOp::GtEq, lo});
    if (const auto* hi = literal_of(*bt->hi)) f(ComparisonRef{c, BinaryOp::LtEq, hi});
  });
}

// Encodes the first n values as one key, closing byte included. n must not exceed values.size().
Bytes encode_array(const std::vector<Value>& values, std::size_t n) {
  kvoril_types::value::Array a(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  return Value::from_array(std::move(a)).encode_key();
}

// Compares the keys byte by byte and requires lower to be strictly below upper. Equal keys fail as
// well, because the upper key is exclusive and such a range would hold nothing. A missing upper
// key passes.
bool range_ok(const KeyRange& r) {
  return !r.upper || std::lexicographical_compare(r.lower.begin(), r.lower.end(), r.upper->begin(),
                                                  r.upper->end());
}

// Value kinds that filter_is_conjunctive and split_one_negated_eq accept. Numbers are left out, so
// `n > 5` and `c <> 5 OR c IS NULL` are refused there.
bool is_exact_kind(const Value& v) {
  return v.get_bool() || v.get_string() || v.get_bytes() || v.get_uuid();
}

}  // namespace

void collect_comparisons(const Expr& filter, std::vector<Comparison>& out) {
  for_each_comparison(filter, [&](const ComparisonRef& c) {
    out.push_back(Comparison{*c.column, c.op, *c.value});
  });
}

ConstraintList column_constraints(const Expr* filter) {
  ConstraintList list;
  if (filter == nullptr) return list;
  for_each_comparison(*filter, [&](const ComparisonRef& cmp) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& entry) { return entry.first == *cmp.column; });
    if (it == list.end()) {
      list.emplace_back(*cmp.column, ColConstraint{});
      // Appending invalidates the old end iterator and may move the entries, so the position is
      // taken afresh before a reference to the entry is formed.
      it = list.end() - 1;
    }
    ColConstraint& cc = it->second;
    const Value& value = *cmp.value;
    switch (cmp.op) {
      case BinaryOp::Eq:
        // A later `=` replaces an earlier one: `a = 1 AND a = 2` leaves 2. No contradiction is
        // detected here, and the reader's filter rejects the rows.
        cc.eq = value;
        break;
      case BinaryOp::Gt:
      case BinaryOp::GtEq: {
        const bool inclusive = cmp.op == BinaryOp::GtEq;
        if (!cc.lower) {
          cc.lower = value;
          cc.lower_inclusive = inclusive;
        } else if (auto o = value.total_cmp(*cc.lower); o > 0) {
          cc.lower = value;
          cc.lower_inclusive = inclusive;
        } else if (o == 0) {
          cc.lower_inclusive = cc.lower_inclusive && inclusive;
        }
        break;
      }
      case BinaryOp::Lt:
      case BinaryOp::LtEq: {
        const bool inclusive = cmp.op == BinaryOp::LtEq;
        if (!cc.upper) {
          cc.upper = value;
          cc.upper_inclusive = inclusive;
        } else if (auto o = value.total_cmp(*cc.upper); o < 0) {
          cc.upper = value;
          cc.upper_inclusive = inclusive;
        } else if (o == 0) {
          cc.upper_inclusive = cc.upper_inclusive && inclusive;
        }
        break;
      }
      default:
        break;
    }
  });
  return list;
}

// The returned pointer points into the list, so it is good only while the list lives and is not
// changed. Null means the filter says nothing usable about the column.
const ColConstraint* find_constraint(const ConstraintList& list, std::string_view column) {
  for (const auto& [name, cc] : list)
    if (name == column) return &cc;
  return nullptr;
}

std::optional<Bytes> pk_point_key(const std::vector<std::string>& pk, const Expr* filter) {
  if (pk.empty() || filter == nullptr) return std::nullopt;
  // Each key column needs an `=` (the last one counts, as in column_constraints) and no bound.
  std::vector<const Value*> eqs(pk.size(), nullptr);
  bool bounded = false;
  for_each_comparison(*filter, [&](const ComparisonRef& cmp) {
    // The loop goes on after a match, so a key that names the same column twice gets both slots
    // filled by one `=`.
    for (std::size_t i = 0; i < pk.size(); ++i) {
      if (pk[i] != *cmp.column) continue;
      if (cmp.op == BinaryOp::Eq) {
        eqs[i] = cmp.value;
      } else {
        // Any bound on a key column drops the point, even one that agrees with the `=`, as in `id
        // = 5 AND id > 3`. pk_point_keys ignores bounds and still gives the key of 5 for that
        // filter.
        bounded = true;
      }
    }
  });
  if (bounded) return std::nullopt;
  kvoril_types::value::Array values;
  values.reserve(pk.size());
  for (const Value* v : eqs) {
    if (v == nullptr) return std::nullopt;
    values.push_back(*v);
  }
  return Value::from_array(std::move(values)).encode_key();
}

namespace pk_column_candidates {

// Each conjunct's list already covers every value the column may take, so one list is enough and
// the shortest costs least: `id IN (1, 2, 3) AND id = 2` keeps {2}. A tie keeps the earlier list.
void consider(std::optional<std::vector<Value>>& best, std::vector<Value> candidates) {
  if (!best || candidates.size() < best->size()) best = std::move(candidates);
}

// Leaves best unset when no conjunct limits the column to a finite list. That is not the same as
// an empty list, which says that no value can match.
void collect(const Expr& filter, std::string_view column, std::optional<std::vector<Value>>& best) {
  walk_conjuncts(filter, [&](const Expr& e) {
    if (const auto* b = e.get_if<Expr::Binary>(); b != nullptr && b->op == BinaryOp::Eq) {
      auto c = comparison_of(e);
      if (c && c->column == column) consider(best, {c->value});
      return;
    }
    const auto* in = e.get_if<Expr::InList>();
    if (in == nullptr || in->negated) return;
    const auto* c = column_of(*in->expr);
    if (c == nullptr || *c != column) return;
    std::vector<Value> list;
    for (const Expr& item : in->list) {
      const auto* lit = item.get_if<Expr::Literal>();
      // An item that is not a literal could be any value, so the whole IN list is given up, not
      // just that item. `id IN (1, id2)` offers no candidates.
      if (lit == nullptr) return;
      // NULL items match no row and are skipped. If every item is NULL the list stays empty, and
      // being the shortest possible it wins in consider.
      if (lit->value.is_null()) continue;
      // An Array item is opened one level and offers its non-NULL elements as candidates.
      if (const auto* arr = lit->value.get_array()) {
        for (const Value& v : *arr)
          if (!v.is_null()) list.push_back(v);
      } else {
        list.push_back(lit->value);
      }
    }
    consider(best, std::move(list));
  });
}

}  // namespace pk_column_candidates

std::optional<std::vector<Bytes>> pk_point_keys(const std::vector<std::string>& pk,
                                                const Expr* filter) {
  if (pk.empty() || filter == nullptr) return std::nullopt;
  std::vector<std::vector<Value>> lists;
  for (const auto& col : pk) {
    std::optional<std::vector<Value>> best;
    pk_column_candidates::collect(*filter, col, best);
    if (!best) return std::nullopt;
    lists.push_back(std::move(*best));
  }
  // Must run before the enumeration, which reads element 0 of every list. One empty list means no
  // combination exists, so the answer is an empty key set rather than no plan.
  for (const auto& l : lists)
    if (l.empty()) return std::vector<Bytes>{};
  std::uint64_t product = 1;
  for (const auto& l : lists) {
    // The overflow test comes first, so a wrapped product can never slip under the cap. Lists of
    // 40 and 25 give 1000 and pass; 41 and 25 give 1025 and are refused. Repeated values count
    // here, since duplicates are removed only later.
    if (__builtin_mul_overflow(product, l.size(), &product) || product > kMaxPointKeys) {
      return std::nullopt;
    }
  }
  // The set gives both promises of the result, ascending order and no repeats: `id IN (3, 1, 3)`
  // yields the key of 1, then the key of 3.
  std::set<Bytes> keys;
  std::vector<std::size_t> at(lists.size(), 0);
  std::vector<Value> combo(lists.size());
  // Counts like an odometer with the last key column turning fastest. With list sizes 2 and 3 the
  // positions run (0,0), (0,1), (0,2), (1,0), (1,1), (1,2). A column that reaches its end returns
  // to 0 and carries to the column before it; a carry out of column 0 ends the loop.
  for (;;) {
    for (std::size_t i = 0; i < lists.size(); ++i) combo[i] = lists[i][at[i]];
    keys.insert(encode_array(combo, combo.size()));
    std::size_t i = lists.size();
    while (i > 0) {
      --i;
      if (++at[i] < lists[i].size()) break;
      at[i] = 0;
      if (i == 0) return std::vector<Bytes>(keys.begin(), keys.end());
    }
  }
}

// Builds a new list from the first n values plus v, leaving the input untouched, so one pinned
// prefix can serve both the lower and the upper bound of a range.
std::vector<Value> push(const std::vector<Value>& values, std::size_t n, const Value& v) {
  std::vector<Value> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  out.push_back(v);
  return out;
}

Bytes index_prefix_n(const std::vector<Value>& values, std::size_t n) {
  Bytes key = encode_array(values, n);
  // Without the closing byte, the result is a prefix of every key whose first n values are these,
  // whatever columns follow.
  key.pop_back();
  return key;
}

std::optional<Bytes> prefix_upper_bound(Bytes prefix) {
  while (!prefix.empty() && prefix.back() == 0xFF) prefix.pop_back();
  if (prefix.empty()) return std::nullopt;
  // The last byte is below FF here, so the increment cannot wrap. For example 09 41 FF FF loses
  // its two trailing FF bytes and becomes 09 42.
  ++prefix.back();
  return prefix;
}

std::optional<Bytes> index_upper_bound_n(const std::vector<Value>& values, std::size_t n) {
  return prefix_upper_bound(index_prefix_n(values, n));
}

// Pins the leading key columns that have an `=`, then applies the bounds of the first column that
// has none. Conditions on later key columns or on other columns are ignored, which makes the range
// wider but never too narrow.
std::optional<KeyRange> pk_prefix_scan_range(const std::vector<std::string>& pk,
                                             const Expr* filter) {
  const ConstraintList list = column_constraints(filter);
  std::vector<Value> prefix;
  std::size_t f = 0;
  for (; f < pk.size(); ++f) {
    const ColConstraint* cc = find_constraint(list, pk[f]);
    if (cc == nullptr || !cc->eq) break;
    prefix.push_back(*cc->eq);
  }
  // With every column pinned the filter names a point, which pk_point_key handles. The check also
  // keeps pk[f] below in range, and it covers an empty pk.
  if (f == pk.size()) return std::nullopt;
  KeyRange r;
  const ColConstraint* next = find_constraint(list, pk[f]);
  if (next != nullptr && (next->lower || next->upper)) {
    // The inclusive flags are not used: `b > 10` starts at the prefix of 10, so rows equal to 10
    // are read and the filter drops them. A side without a bound falls back to the pinned prefix,
    // so `a = 1 AND b > 10` ends where a = 1 ends.
    r.lower = next->lower ? index_prefix_n(push(prefix, f, *next->lower), f + 1)
                          : index_prefix_n(prefix, f);
    r.upper = next->upper ? index_upper_bound_n(push(prefix, f, *next->upper), f + 1)
                          : index_upper_bound_n(prefix, f);
  } else if (f >= 1) {
    r.lower = index_prefix_n(prefix, f);
    r.upper = index_upper_bound_n(prefix, f);
  } else {
    return std::nullopt;
  }
  // Contradictory bounds such as `k <= 'a' AND k >= 'b'` end as no plan, not as an empty range.
  if (!range_ok(r)) return std::nullopt;
  return r;
}

std::optional<KeyRange> pk_prefix_scan_range_exact(const std::vector<std::string>& pk,
                                                   const Expr* filter) {
  if (filter == nullptr || pk.empty()) return std::nullopt;
  std::optional<std::string> lower, upper;
  bool ok = true;
  walk_conjuncts(*filter, [&](const Expr& e) {
    auto c = comparison_of(e);
    // One conjunct of any other form spoils exactness, because its condition would be lost. Strict
    // `<` and `>` are refused since the range built below includes the bound's own key, and a
    // BETWEEN is refused because comparison_of does not split it.
    if (!c || c->column != pk[0] || !c->value.get_string() ||
        (c->op != BinaryOp::GtEq && c->op != BinaryOp::LtEq)) {
      ok = false;
      return;
    }
    const std::string& s = *c->value.get_string();
    if (c->op == BinaryOp::GtEq) {
      if (!lower || s > *lower) lower = s;
    } else if (!upper || s < *upper) {
      upper = s;
    }
  });
  if (!ok || (!lower && !upper)) return std::nullopt;
  KeyRange r;
  // An absent side gets a fixed key in place of an encoded value, so `'m' <= k` ends at 09 06
  // rather than at the end of the key space.
  r.lower = lower ? index_prefix_n({Value::from_string(*lower)}, 1) : Bytes{0x09, 0x05};
  r.upper = upper ? index_upper_bound_n({Value::from_string(*upper)}, 1) : Bytes{0x09, 0x06};
  if (!range_ok(r)) return std::nullopt;
  return r;
}

std::optional<KeyRange> pk_int_range_exact(const std::vector<std::string>& pk, const Expr* filter) {
  if (filter == nullptr || pk.empty()) return std::nullopt;
  // Starting from the full Int range leaves a side the filter does not mention at the outermost
  // Int.
  std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  bool ok = true;
  bool empty = false;
  walk_conjuncts(*filter, [&](const Expr& e) {
    auto c = comparison_of(e);
    const std::int64_t* i = c ? c->value.get_int() : nullptr;
    if (i == nullptr || c->column != pk[0]) {
      ok = false;
      return;
    }
    // Strict bounds step one integer inward; a step past either end leaves no row.
    switch (c->op) {
      case BinaryOp::GtEq:
        lo = std::max(lo, *i);
        break;
      case BinaryOp::Gt:
        if (*i == std::numeric_limits<std::int64_t>::max())
          empty = true;
        else
          lo = std::max(lo, *i + 1);
        break;
      case BinaryOp::LtEq:
        hi = std::min(hi, *i);
        break;
      case BinaryOp::Lt:
        if (*i == std::numeric_limits<std::int64_t>::min())
          empty = true;
        else
          hi = std::min(hi, *i - 1);
        break;
      default:
        ok = false;
    }
  });
  // Bounds that leave no integer also give no plan: `id > 5 AND id < 6` folds to lo 6 and hi 5.
  if (!ok || empty || lo > hi) return std::nullopt;
  KeyRange r;
  // Both lo and hi belong to the range. `id > 5 AND id <= 9` runs from the prefix of 6 to just
  // above the prefix of 9.
  r.lower = index_prefix_n({Value::from_int(lo)}, 1);
  r.upper = index_upper_bound_n({Value::from_int(hi)}, 1);
  if (!range_ok(r)) return std::nullopt;
  return r;
}

namespace split_one_negated_eq {

std::optional<NegatedEq> as_neq(const Expr& e) {
  const auto* b = e.get_if<Expr::Binary>();
  if (b == nullptr || b->op != BinaryOp::NotEq) return std::nullopt;
  const std::string* c = column_of(*b->left);
  const Value* v = literal_of(*b->right);
  // Both parts are read again from swapped sides, so a column and a literal from different
  // attempts are never combined. `<>` is symmetric and needs no mirroring.
  if (c == nullptr || v == nullptr) {
    c = column_of(*b->right);
    v = literal_of(*b->left);
  }
  if (c == nullptr || v == nullptr || !is_exact_kind(*v)) return std::nullopt;
  return NegatedEq{*c, *v};
}

// Takes apart conjuncts of the form `c <> 'x' OR c IS NULL`, in either order, and copies every
// conjunct that is not an OR into rest. Any other OR makes the result false, but the walk goes on
// and both lists may already be partly filled, so they mean something only when it returns true.
bool collect(const Expr& filter, std::vector<Expr>& rest, std::vector<NegatedEq>& negated) {
  bool ok = true;
  walk_conjuncts(filter, [&](const Expr& e) {
    const auto* b = e.get_if<Expr::Binary>();
    if (b == nullptr || b->op != BinaryOp::Or) {
      rest.push_back(e);
      return;
    }
    auto try_pair = [&](const Expr& ne, const Expr& isnull) -> bool {
      auto n = as_neq(ne);
      const auto* in = isnull.get_if<Expr::IsNull>();
      if (!n || in == nullptr || in->negated) return false;
      const std::string* c = column_of(*in->expr);
      if (c == nullptr || *c != n->column) return false;
      // Reached only after both sides have matched on the same column, so a failed first attempt
      // adds nothing before the sides are tried the other way round.
      negated.push_back(std::move(*n));
      return true;
    };
    if (!try_pair(*b->left, *b->right) && !try_pair(*b->right, *b->left)) ok = false;
  });
  return ok;
}

}  // namespace split_one_negated_eq

// True when each conjunct compares a bare column with a literal of an exact kind. An OR, IN or
// BETWEEN anywhere among the conjuncts makes it false.
bool filter_is_conjunctive(const Expr& filter) {
  bool ok = true;
  walk_conjuncts(filter, [&](const Expr& e) {
    auto c = comparison_of(e);
    if (!c || !is_exact_kind(c->value)) ok = false;
  });
  return ok;
}

namespace {

// Reports column names depth first, left to right, repeats included. With stop_on_calls the first
// parameter, aggregate or call ends the walk with false, and names seen before it have already
// been reported. Without it the walk always returns true, which is why the calls on arguments
// below ignore the result.
template <class OnColumn>
bool walk_columns(const Expr& e, OnColumn& on_column, bool stop_on_calls) {
  using kvoril_sql::ast::AggArg;
  if (const auto* c = e.get_if<Expr::Column>()) {
    on_column(c->name);
    return true;
  }
  if (e.is<Expr::Literal>()) return true;
  if (e.is<Expr::Parameter>()) return !stop_on_calls;
  if (const auto* u = e.get_if<Expr::Unary>())
    return walk_columns(*u->expr, on_column, stop_on_calls);
  if (const auto* b = e.get_if<Expr::Binary>()) {
    return walk_columns(*b->left, on_column, stop_on_calls) &&
           walk_columns(*b->right, on_column, stop_on_calls);
  }
  if (const auto* n = e.get_if<Expr::IsNull>())
    return walk_columns(*n->expr, on_column, stop_on_calls);
  if (const auto* in = e.get_if<Expr::InList>()) {
    if (!walk_columns(*in->expr, on_column, stop_on_calls)) return false;
    for (const auto& item : in->list)
      if (!walk_columns(item, on_column, stop_on_calls)) return false;
    return true;
  }
  if (const auto* bt = e.get_if<Expr::Between>()) {
    return walk_columns(*bt->expr, on_column, stop_on_calls) &&
           walk_columns(*bt->lo, on_column, stop_on_calls) &&
           walk_columns(*bt->hi, on_column, stop_on_calls);
  }
  if (const auto* l = e.get_if<Expr::Like>()) {
    return walk_columns(*l->expr, on_column, stop_on_calls) &&
           walk_columns(*l->pattern, on_column, stop_on_calls);
  }
  if (const auto* a = e.get_if<Expr::Aggregate>()) {
    if (stop_on_calls) return false;
    if (a->arg.kind != AggArg::Kind::Star && a->arg.expr)
      walk_columns(*a->arg.expr, on_column, false);
    return true;
  }
  if (const auto* f = e.get_if<Expr::Func>()) {
    if (stop_on_calls) return false;
    for (const auto& arg : f->args) walk_columns(arg, on_column, false);
    return true;
  }
  return true;
}

void add_once(std::vector<std::string>& out, std::string name) {
  if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
}

}  // namespace

void collect_filter_columns(const Expr& e, std::vector<std::string>& out) {
  auto on = [&](const std::string& name) { add_once(out, name); };
  walk_columns(e, on, false);
}

bool filter_column_heads(const Expr& e, std::vector<std::string>& out) {
  // A name without a dot is kept whole, because find then returns npos and substr takes
  // everything. `a.b` and `a.d` both become `a`, listed once.
  auto on = [&](const std::string& name) { add_once(out, name.substr(0, name.find('.'))); };
  return walk_columns(e, on, true);
}

// Checks only the form of a keyset page: one literal after AFTER, one ascending plain column in
// ORDER BY, a LIMIT, and plain columns selected. The WHERE clause is not looked at, and neither is
// whether the order column belongs to the key, which pk_ordered_walk_serves answers.
bool plain_pk_page_shape(const kvoril_sql::ast::Select& s) {
  using kvoril_sql::ast::SelectItem;
  auto plain_column = [](const Expr& e) {
    const auto* c = e.get_if<Expr::Column>();
    return c != nullptr && c->name.find('.') == std::string::npos;
  };
  if (!s.after || s.after->size() != 1 || !(*s.after)[0].is<Expr::Literal>()) return false;
  if (s.order_by.size() != 1 || s.order_by[0].descending || !plain_column(s.order_by[0].expr)) {
    return false;
  }
  if (!s.limit || s.offset || s.distinct || s.items.empty()) return false;
  for (const auto& item : s.items)
    if (item.kind != SelectItem::Kind::Expr || !plain_column(item.expr)) return false;
  return s.joins.empty() && s.group_by.empty() && !s.having && s.set_ops.empty() && !s.group_top &&
         !s.nearest && !s.rerank;
}

// Rows in key order are already sorted by the first key column, so ordering by that column alone
// needs no sort. The direction is not checked here and stays with the caller.
bool pk_ordered_walk_serves(const std::vector<std::string>& pk,
                            const std::vector<kvoril_sql::ast::OrderKey>& order_by) {
  if (pk.empty() || order_by.size() != 1) return false;
  const auto* c = order_by[0].expr.get_if<Expr::Column>();
  return c != nullptr && c->name == pk[0];
}

}  // namespace kvoril_engine::exec
