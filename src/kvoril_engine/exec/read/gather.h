#pragma once
// The planned local read behind the row-reading Cluster operations: one access path chosen in
// a fixed order (one key, a key set, a key-ordered walk, a key range, a full scan), rows read
// from this node's engines, decoded, filtered, resolved and handed to a RowSink; and the merge
// of stored rows with the open session transaction.
//
// A plan never changes a result. The key encoding keeps value kinds apart (an Int key never sorts
// among Float keys) while the filter compares numbers of every kind, and strings with instants,
// and matches arrays by containment. So key paths look up which kinds the key column holds and
// read, for each of them, the keys or key ranges a matching value of that kind can have; a path
// that cannot be made to cover every matching row is not taken.
//
// Everything runs on the caller's thread under the caller's hold of the Database lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/plan/key_plan.h"
#include "kvoril_engine/exec/read/row_sink.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_engine::exec {

template <class T>
using GResult = std::expected<T, EngineError>;

// The first ORDER BY key when it is a plain column.
struct OrderRequest {
  std::string column;
  bool descending = false;
  bool sole_key = false;  // the ORDER BY has exactly this key
};

enum class AccessPath : std::uint8_t {
  kPoint,     // one primary key
  kKeySet,    // a list of primary keys (and key ranges where a kind needs one)
  kWalk,      // the primary key in order, ascending
  kWalkDesc,  // the primary key in order, descending, in pages
  kRange,     // primary-key ranges
  kGeo,       // geo index cells, then the rows they name
  kIndex,     // a secondary index range, then the rows it names
  kTopK,      // full scan keeping the first k rows of one ORDER BY column
  kFullScan,  // full scan
};

std::string_view access_path_name(AccessPath path);

// A key or a key range to read; a point has no upper key and reads exactly `lower`.
struct KeyTarget {
  Bytes lower;
  std::optional<Bytes> upper;
  bool point = false;
  bool operator==(const KeyTarget&) const = default;
};

struct AccessPlan {
  AccessPath path = AccessPath::kFullScan;
  std::vector<KeyTarget> targets;  // ascending, disjoint; key paths only
  bool exact = false;              // the range holds exactly the matching rows
  std::size_t page_size = 0;       // descending walk only
  std::string index_name;          // geo and index reads
  bool index_ordered = false;      // the index delivers rows in the requested order
};

// The path a read with these hints takes, and its keys; reads only the key kinds stored.
GResult<AccessPlan> plan_access(const Database& db, std::string_view table, const Expr* filter,
                                const std::optional<OrderRequest>& order,
                                std::optional<std::uint64_t> limit);

// The primary keys and key ranges (ascending, disjoint) that hold every row the filter accepts,
// read over the key kinds stored, when a key path answers it; none when only a scan or an index
// can.
GResult<std::optional<std::vector<KeyTarget>>> key_targets(const Database& db,
                                                           std::string_view table,
                                                           const Expr* filter);

// The path the last plan_access on this thread chose (tests hold EXPLAIN against it).
std::optional<AccessPath>& last_planned_path();

// Page size of the descending key walk for a limit n: 64 below 16, else 4n capped at 4096.
std::size_t desc_page_size(std::uint64_t n);

// Reads the table's matching rows into the sink; true when they came in the requested order.
GResult<bool> gather_rows_planned_sink(const Database& db, std::string_view table,
                                       const Expr* filter, const std::optional<OrderRequest>& order,
                                       std::optional<std::uint64_t> limit,
                                       const Projection* projection, RowSink& sink);
// The same along a plan that plan_access made for this filter and these hints.
GResult<bool> gather_rows_along(const Database& db, std::string_view table, const AccessPlan& plan,
                                const Expr* filter, const std::optional<OrderRequest>& order,
                                std::optional<std::uint64_t> limit, const Projection* projection,
                                RowSink& sink);
GResult<std::pair<std::vector<Row>, bool>> gather_rows_planned(
    const Database& db, std::string_view table, const Expr* filter,
    const std::optional<OrderRequest>& order, std::optional<std::uint64_t> limit,
    const Projection* projection);
// The stored matching rows merged with the open transaction's writes, ascending by key. Needs an
// open transaction.
GResult<std::vector<Row>> gather_with_overlay(const Database& db, std::string_view table,
                                              const Expr* filter, const Projection* projection);

GResult<std::pair<std::vector<Row>, bool>> local_matching_rows_ordered(
    const Database& db, std::string_view table, const Expr* filter,
    const std::optional<OrderRequest>& order, std::optional<std::uint64_t> limit);
GResult<bool> local_collect_rows_raw(const Database& db, std::string_view table, const Expr* filter,
                                     const std::optional<OrderRequest>& order,
                                     std::optional<std::uint64_t> limit,
                                     const Projection* projection, const RawCallback& callback);
GResult<void> local_fold_rows(const Database& db, std::string_view table, const Expr* filter,
                              const Projection* projection, const DocCallback& callback);
GResult<void> local_fold_rows_raw(const Database& db, std::string_view table, const Expr* filter,
                                  const Projection* projection, const RawCallback& callback);

struct VersionedRow {
  Bytes value;  // empty for a deletion
  kvoril_storage::Hlc stamp;
  bool live = false;
};
// The newest stored version of a key, deletions included; no overlay, filter or metering.
GResult<std::optional<VersionedRow>> local_get_versioned(const Database& db, std::string_view table,
                                                         const Bytes& key);
bool local_is_pk_point_lookup(const Database& db, std::string_view table, const Expr* filter);

}  // namespace kvoril_engine::exec
