#pragma once
// What a WHERE filter says about columns, and the primary-key points and ranges derived from it.
// Pure functions of the expression: nothing here reads storage or fails; a shape that cannot be
// used gives no plan and the caller takes a wider path. Every plan but an exact range may hold
// rows the filter rejects, so readers filter what they read.
//
// Key layouts: a primary key is key([v1, ..., vn]) = 09 key(v1) ... key(vn) 00; the key prefix of
// n values is that encoding without its final 00 (the prefix of no values is 09).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kvoril_sql/expr.h"
#include "kvoril_types/value.h"

namespace kvoril_sql::ast {
struct Select;
struct OrderKey;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::exec {

using kvoril_sql::ast::BinaryOp;
using kvoril_sql::ast::Expr;
using kvoril_types::value::Value;
using Bytes = std::vector<std::uint8_t>;

struct Comparison {
  std::string column;
  BinaryOp op;
  Value value;
};

struct ColConstraint {
  std::optional<Value> eq;
  std::optional<Value> lower;
  std::optional<Value> upper;
  bool lower_inclusive = true;
  bool upper_inclusive = true;
};

// One entry per distinct column name, in order of first appearance in the conjunct walk.
using ConstraintList = std::vector<std::pair<std::string, ColConstraint>>;

// Lower key inclusive, upper key exclusive; no upper key: to the end of the key space.
struct KeyRange {
  Bytes lower;
  std::optional<Bytes> upper;
  bool operator==(const KeyRange&) const = default;
};

struct NegatedEq {
  std::string column;
  Value value;
};

// Appends the column-literal comparisons of the filter's conjuncts, column first.
void collect_comparisons(const Expr& filter, std::vector<Comparison>& out);
ConstraintList column_constraints(const Expr* filter);
const ColConstraint* find_constraint(const ConstraintList& list, std::string_view column);

std::optional<Bytes> pk_point_key(const std::vector<std::string>& pk, const Expr* filter);

namespace pk_column_candidates {
void collect(const Expr& filter, std::string_view column, std::optional<std::vector<Value>>& best);
void consider(std::optional<std::vector<Value>>& best, std::vector<Value> candidates);
}  // namespace pk_column_candidates

// Most combinations the key-set path enumerates.
inline constexpr std::uint64_t kMaxPointKeys = 1000;
// The distinct keys of every candidate combination, ascending; empty when no row can match.
std::optional<std::vector<Bytes>> pk_point_keys(const std::vector<std::string>& pk,
                                                const Expr* filter);

std::vector<Value> push(const std::vector<Value>& values, std::size_t n, const Value& v);
Bytes index_prefix_n(const std::vector<Value>& values, std::size_t n);
std::optional<Bytes> index_upper_bound_n(const std::vector<Value>& values, std::size_t n);
// The smallest key above every key that starts with `prefix`; none for an all-0xFF prefix.
std::optional<Bytes> prefix_upper_bound(Bytes prefix);

std::optional<KeyRange> pk_prefix_scan_range(const std::vector<std::string>& pk,
                                             const Expr* filter);
// A range whose keys are exactly the rows the filter accepts (string bounds on the first key
// column and nothing else).
std::optional<KeyRange> pk_prefix_scan_range_exact(const std::vector<std::string>& pk,
                                                   const Expr* filter);

// The same for Int bounds (<, <=, >, >=) on the first key column and nothing else: exact only
// while that column holds nothing but Ints, which the caller checks.
std::optional<KeyRange> pk_int_range_exact(const std::vector<std::string>& pk, const Expr* filter);

namespace split_one_negated_eq {
std::optional<NegatedEq> as_neq(const Expr& e);
bool collect(const Expr& filter, std::vector<Expr>& rest, std::vector<NegatedEq>& negated);
}  // namespace split_one_negated_eq

bool filter_is_conjunctive(const Expr& filter);
void collect_filter_columns(const Expr& e, std::vector<std::string>& out);
// The top-level heads of every column the expression reads; false (list incomplete) on a
// parameter, an aggregate or a function call.
bool filter_column_heads(const Expr& e, std::vector<std::string>& out);
bool plain_pk_page_shape(const kvoril_sql::ast::Select& select);
bool pk_ordered_walk_serves(const std::vector<std::string>& pk,
                            const std::vector<kvoril_sql::ast::OrderKey>& order_by);

}  // namespace kvoril_engine::exec
