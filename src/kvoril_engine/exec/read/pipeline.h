#pragma once
// The row pipeline: what turns gathered documents into a SELECT's result. It orders them by
// ORDER BY, cuts them by OFFSET and LIMIT, projects the select list (aliases, `*`) and removes
// duplicate rows for DISTINCT. Every reader of documents ends here: the single-table path, UNION
// branches, joins, searches and the grouped paths.
//
// Result order everywhere: key by key; NULL after every other value in an ascending key and
// before them in a descending one; two non-NULL values by eval::compare, and by
// Value::total_cmp where compare gives no order; rows equal on every key keep their input order.
// compare is not transitive across every mix of kinds (a NaN against Ints and Decimals, strings
// read as instants), so the sorts here never rely on transitivity: they stay in bounds and give
// one deterministic answer for any input.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/result.h"
#include "kvoril_engine/exec/read/row_sink.h"
#include "kvoril_sql/select.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec {

template <class T>
using PipeResult = std::expected<T, EngineError>;

using kvoril_sql::ast::OrderKey;
using kvoril_sql::ast::Select;
using kvoril_sql::ast::SelectItem;
using kvoril_types::value::Value;
using result::ResultSet;
using ValueRow = std::vector<Value>;
// Columns `*` must not show (the key columns a join adds to its documents).
using HiddenColumns = std::unordered_set<std::string>;

// Projects, orders, de-duplicates and cuts the documents, which it consumes. `already_ordered`
// says the documents come in ORDER BY order; `apply` off leaves ORDER BY, OFFSET and LIMIT to
// the caller (UNION branches). WHERE, GROUP BY and HAVING are not consulted.
PipeResult<ResultSet> select_rows(const Select& select, std::vector<Document> docs,
                                  bool already_ordered, const HiddenColumns& hidden, bool apply);

// select_aggregate for an aggregating statement, else select_rows with ordering and limits on;
// for readers that gathered the documents themselves (joins, searches).
PipeResult<ResultSet> project(const Select& select, std::vector<Document> docs,
                              const HiddenColumns& hidden);

// Orders the documents by the keys. Bounded with k below the number of documents keeps only the
// k first in that order, and only those are sorted. On an evaluation error the documents are
// left as they were.
PipeResult<void> sort_docs(std::vector<Document>& docs, std::span<const OrderKey> keys,
                           bool bounded, std::uint64_t k);

// Keeps the first occurrence of each distinct row (rows compared by the key encoding of their
// values), in order.
void dedup_rows(std::vector<ValueRow>& rows);

void apply_offset_limit(std::vector<ValueRow>& rows, std::optional<std::uint64_t> offset,
                        std::optional<std::uint64_t> limit);

// "type error: unbound parameter (`?`) in LIMIT/OFFSET" while either is still a parameter.
PipeResult<void> check_bound_counts(std::optional<std::uint16_t> limit_param,
                                    std::optional<std::uint16_t> offset_param);

// The output name of an unaliased expression: a column's path as written, a function's name, an
// aggregate's lower-case name, else "expr". Names are not made unique.
std::string expr_name(const kvoril_sql::ast::Expr& expr);

// The rows whose document satisfies the filter (NULL counts as false), in order.
PipeResult<std::vector<Row>> filter_rows(const kvoril_sql::ast::Expr* filter,
                                         std::vector<Row> rows);

// LIMIT + OFFSET, saturating at 2^64 - 1; LIMIT alone without OFFSET.
std::uint64_t limit_plus_offset(std::uint64_t limit, std::optional<std::uint64_t> offset);

// The result order of two values of one ORDER BY key.
std::weak_ordering order_values(const Value& a, const Value& b, bool descending);

// Compares two lists of key values, key by key, under the keys' directions.
std::weak_ordering order_key_lists(std::span<const Value> a, std::span<const Value> b,
                                   std::span<const OrderKey> keys);

// Positions of `keys` (one list of key values per row) in result order, ties by position; with
// `k` only the first k of that order are returned, and only they are sorted.
std::vector<std::size_t> order_positions(const std::vector<ValueRow>& keys,
                                         std::span<const OrderKey> order,
                                         std::optional<std::uint64_t> k = std::nullopt);

}  // namespace kvoril_engine::exec
