#pragma once
// The rows of a search aggregation from the JSON form of the library's final results: "g" holds
// the group buckets, "m{i}" metric i's result and "m{i}n" the value count beside sum i.

#include <cstdint>
#include <optional>
#include <vector>

#include "kvoril_fts/agg_request.h"
#include "kvoril_fts/index/search_index.h"

namespace base::json {
class Value;
}

namespace kvoril_fts::index {

// One value per metric from a result object whose group holds n documents; none when a
// distinct count overflowed its bucket bound.
std::optional<std::vector<Value>> agg_values_from_library(
    const base::json::Value& object, std::uint64_t n, const AggRequest& request,
    const SearchIndex::ColumnKind& column_kind);

// The rows of the whole answer over `total` matching documents; none when groups were cut off,
// a date bucket's key is not a number or the bucket counts do not add up to the total.
std::optional<std::vector<AggRow>> agg_rows_from_library(
    const base::json::Value& results, std::uint64_t total, const AggRequest& request,
    const SearchIndex::ColumnKind& column_kind);

}  // namespace kvoril_fts::index
