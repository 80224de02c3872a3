#pragma once
// COUNT and DISTINCT answered on one node's own data without materialising result rows: the
// live-key count of a table, a filtered count from index keys alone, an exact count of matching
// rows, and the distinct values of one column.
//
// Counts of matching rows and distinct values include the open session transaction's writes;
// the two that read only storage (whole-table and index-only counts) decline inside one. Every
// walk ticks the scan meter per entry, so deadlines and kills reach it, but retains nothing, so
// the row budget does not apply. A stored row that does not decode is an error.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/read/gather.h"

namespace kvoril_engine::exec {

// Keys whose newest version is a value not past the table's TTL; none inside a transaction.
GResult<std::optional<std::uint64_t>> local_count_rows(const Database& db, std::string_view table);

// A filtered COUNT from index keys alone, or none when they cannot answer it.
GResult<std::optional<std::uint64_t>> local_count_filtered(const Database& db,
                                                           std::string_view table,
                                                           const Expr* filter);

// The exact number of matching rows, by a primary-key range, a single-column numeric index
// range or the whole table, whichever applies first.
GResult<std::uint64_t> local_count_matching(const Database& db, std::string_view table,
                                            const Expr* filter);

// The distinct values of the column among matching rows, in key-encoding order, each in its
// first-seen form; rows where the column is missing or NULL add one NULL.
GResult<std::vector<Value>> local_distinct_values(const Database& db, std::string_view table,
                                                  std::string_view column_path, const Expr* filter);

}  // namespace kvoril_engine::exec
