#pragma once
// Keyset paging of a search (AFTER): the LIMIT rows that follow a cursor of (last sort value,
// last primary-key value) in a total order, by score (ORDER BY score() DESC) or by one column,
// the primary key's bytes always breaking ties ascending. Each pass fetches a prefix of that
// order from the index, doubling from max(64, 2 × LIMIT) up to 65,536 hits, and cuts the page
// out of it; no state survives between pages.

#include <cstdint>

#include "kvoril_engine/exec/search/search_select.h"

namespace kvoril_engine::search {

inline constexpr std::uint64_t kAfterMinFetch = 64;
inline constexpr std::uint64_t kAfterMaxFetch = 65536;

// The evaluated cursor: the last sort value and the last row's key as rows are stored.
struct AfterCursor {
  exec::Value sort_value;
  exec::Bytes key;
};

exec::PipeResult<result::QueryOutput> run_search_after(const exec::SearchSqlLayer& layer,
                                                       const exec::Select& select,
                                                       exec::Cluster& cluster,
                                                       const exec::SearchQuery& query,
                                                       const exec::Expr* residual);

}  // namespace kvoril_engine::search
