#pragma once
// SUGGEST '<input>' ON <index> [COLUMN <col>] [LIMIT <n>]: indexed terms within two edits of
// each analyzed input word, as rows (input, suggestion, distance, doc_freq).

#include <cstdint>
#include <optional>
#include <string>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::search {

// Under the read side: the index as of its last commit.
exec::EResult<exec::QueryOutput> suggest_cmd(const exec::Database& db, const std::string& index,
                                             const std::string& input,
                                             const std::optional<std::string>& column,
                                             std::uint64_t limit);
// Under the write side: a dirty index is committed first, so rows just written are suggested.
exec::EResult<exec::QueryOutput> suggest_cmd_mut(exec::Database& db, const std::string& index,
                                                 const std::string& input,
                                                 const std::optional<std::string>& column,
                                                 std::uint64_t limit);

}  // namespace kvoril_engine::search
