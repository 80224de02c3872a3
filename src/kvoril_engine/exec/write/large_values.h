/*
 * Moves large fields out of a row on write, leaving a manifest of their names, and puts the values
 * back on read by following that manifest. The split and the index guard share one set of
 * protected fields, so keys and indexed fields stay in the row, while ensure_toast_table provides
 * the side table that holds the blobs.
 */
#pragma once
// Large values: fields at least the table's toast_threshold bytes long, stored out of line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- Large values (large_values.cc) ----
std::optional<ToastSplit> toast_split(const Database& db, std::string_view table,
                                      const Document& doc);
EResult<std::vector<std::string>> toast_manifest_of(const Database& db, std::string_view table,
                                                    const Bytes& key);
EResult<void> toast_resolve(const Database& db, std::string_view table, const Bytes& key,
                            Document& doc, const std::set<std::string>* wanted);
std::set<std::string> toast_protected_fields(const Database& db, std::string_view table);
EResult<void> toast_index_guard(const Database& db, std::string_view table,
                                const std::vector<std::string>& names,
                                std::string_view table_display);
EResult<void> ensure_toast_table(Database& db, std::string_view table);

}  // namespace kvoril_engine::exec
