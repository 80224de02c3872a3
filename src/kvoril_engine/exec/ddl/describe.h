#pragma once
// DESCRIBE and DESCRIBE FULL: the catalog's view of a table's columns, and the value kinds its rows
// hold.

#include <string_view>

#include "kvoril_engine/exec/db/database.h"

namespace kvoril_engine::exec {

// ---- DESCRIBE and DESCRIBE FULL (describe.cc) ----
EResult<CatalogDescription> describe_catalog(const Database& db, std::string_view table);
std::string describe_key_cell(const std::vector<std::string>& key_columns, std::string_view column);
EResult<result::ResultSet> describe(const Database& db, std::string_view table);
EResult<result::ResultSet> describe_full(const Database& db, std::string_view table,
                                         std::optional<std::uint64_t> sample, bool exact);
// At most `limit` rows of `engine` in key order; an undecodable row is a "corrupt row" error.
EResult<FieldTypeMap> scan_field_types(const Engine& engine, std::uint64_t limit);
// Forgets the EXACT description cached for the table.
void forget_field_types(Database& db, std::string_view table);

}  // namespace kvoril_engine::exec
