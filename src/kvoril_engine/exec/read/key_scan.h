#pragma once
// Key-level reads of one node's own rows: the primary keys that match a filter, the first k keys
// in a column order, one key-set page after a primary-key value, and the probe ranges a filter
// pins in a global index.
//
// A global-index probe range is [L | P, successor of L | P) where P = 09 key(v1) ... key(vn) is
// the key prefix of one candidate combination and L its 16-bit big-endian length.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/read/gather.h"

namespace kvoril_engine::exec {

// Most candidate combinations a global-index probe enumerates.
inline constexpr std::uint64_t kMaxGlobalProbes = 100;

struct GlobalProbePlan {
  std::string index_name;
  // (inclusive start, exclusive end), ascending, without duplicates; empty: no row can match.
  std::vector<std::pair<Bytes, Bytes>> ranges;
  bool operator==(const GlobalProbePlan&) const = default;
};

// A stored row decoded whole: none when it holds a value other than a document; a row that does
// not decode, or leaves bytes over, is a "corrupt row: …" Constraint error.
GResult<std::optional<Document>> decode_stored_document(std::span<const std::uint8_t> bytes);

// Whether a decoded row matches the filter, with its out-of-line values put back first so the
// filter sees the row as written.
GResult<bool> stored_row_matches(const Database& db, std::string_view table, const Bytes& key,
                                 Document& doc, const Expr* filter);

// Primary keys of the matching rows in key order. A stored row that does not decode is an error.
GResult<std::vector<Bytes>> local_scan_filtered_keys(const Database& db, std::string_view table,
                                                     const Expr* filter);

// The keys of the first k matching rows in the order asked for; none when the planned read
// cannot deliver that order, or inside a session transaction.
GResult<std::optional<std::vector<Bytes>>> local_sorted_candidates(const Database& db,
                                                                   std::string_view table,
                                                                   const Expr* filter,
                                                                   const OrderRequest& order,
                                                                   std::uint64_t k);

// The next page of matching rows after `after` on the table's single primary-key column, in
// key order.
GResult<std::vector<Document>> local_pk_page_rows(const Database& db, std::string_view table,
                                                  const Expr* filter, const Value& after,
                                                  std::uint64_t page_size);

// The first ready global index of the table whose every key column the filter pins to a few
// candidate values, with its probe ranges.
std::optional<GlobalProbePlan> plan_global_probe(const Database& db, std::string_view table,
                                                 const Expr* filter);

}  // namespace kvoril_engine::exec
