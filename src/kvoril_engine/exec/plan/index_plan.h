#pragma once
// Secondary-index planning: at most one local secondary index and the key range to read in it
// for a table and a filter, COUNT(*) answered from index keys alone, and the key scan of a named
// index. An index entry key is key([t1, ..., tn, Bytes(pk)]); its value is the primary key.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/plan/key_plan.h"

namespace kvoril_engine::exec {

class Database;

struct IndexPlan {
  std::string index_name;
  std::optional<Bytes> lower_key;  // inclusive; none: from the first key
  std::optional<Bytes> upper_key;  // exclusive; none: to the last key
  bool serves_order = false;
  bool descending = false;
  bool operator==(const IndexPlan&) const = default;
};

struct OrderPreference {
  std::string column;
  bool descending = false;
};

// Live keys above which a selective index loses to one that serves ORDER BY … LIMIT.
inline constexpr std::uint64_t kSelectiveIndexKeys = 256;

std::optional<IndexPlan> plan_index(const Database& db, std::string_view table, const Expr* filter,
                                    const std::optional<OrderPreference>& order, bool has_limit);
std::optional<IndexPlan> plan_index_scan(const Database& db, std::string_view table,
                                         const Expr* filter);

enum class NumericKind : std::uint8_t { kInt, kTimestamp, kFloat, kDecimal };
std::pair<Bytes, std::optional<Bytes>> numeric_bounds_of(double lower, double upper,
                                                         NumericKind kind, bool has_lower,
                                                         bool has_upper,
                                                         const std::vector<Value>& prefix);

// The values to look up in a multikey index (one entry per array element) for an equality with
// `eq`: an array equals only an array, whose every element has an entry, so any of its elements
// finds it; the non-NULL elements of an Array, `eq` itself otherwise. Empty when no entry can
// lead to a matching row (an empty array or only NULLs): the index cannot answer.
std::vector<Value> multikey_probe_values(const Value& eq);

bool building_index(const Database& db, std::string_view name);
// Whether rows of the index's table were written with their index upkeep left for later (a
// replica's deferred maintenance) and it has not run yet: the index may lack the newest rows.
bool index_upkeep_owed(const Database& db, std::string_view name);
std::expected<std::vector<Bytes>, EngineError> index_scan_keys(const Database& db,
                                                               std::string_view name,
                                                               const std::optional<Bytes>& start,
                                                               const std::optional<Bytes>& end);
// COUNT(*) of a conjunction of comparisons with Bool, String, Bytes or Uuid literals from the
// keys of an index that covers every constrained column; none when no index can answer.
std::expected<std::optional<std::uint64_t>, EngineError> covering_count(const Database& db,
                                                                        std::string_view table,
                                                                        const Expr& filter);
// COUNT(*) of `column <> value OR column IS NULL` (a Bool, String, Bytes or Uuid value) from the
// keys of an index led by the column: the NULL and missing values, and the other values of the
// literal's kind; none when no index can answer.
std::expected<std::optional<std::uint64_t>, EngineError> negated_eq_count(const Database& db,
                                                                          std::string_view table,
                                                                          std::string_view column,
                                                                          const Value& value);
std::pair<Bytes, std::optional<Bytes>> gidx_probe_bounds(const std::vector<Value>& values,
                                                         std::size_t n);

}  // namespace kvoril_engine::exec
