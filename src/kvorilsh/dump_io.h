#pragma once
// Export of tables into a dump directory and import of one back, through the shell's backend.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvorilsh/shell.h"

namespace kvorilsh::dump {

struct Target {
  std::string database;
  std::string table;
  std::vector<std::string> key_columns;
  std::string kind = "row";  // as SHOW TABLES lists it: row, timeseries or rollup
};

// (table, key columns) of one database; switches the session to it.
std::expected<std::vector<std::pair<std::string, std::vector<std::string>>>, std::string> list_tables(
    Backend& backend, const std::string& database);

// The number of tables written.
std::expected<std::uint64_t, std::string> export_dump(Backend& backend, const ExportArgs& args);

struct ImportCounts {
  std::uint64_t rows = 0;    // every row inserted, those of refused files included
  std::uint64_t tables = 0;  // files loaded whole
  // "<db>.<table>: <why>" of each file the server refused, in load order.
  std::vector<std::string> not_imported;
};
std::expected<ImportCounts, std::string> import_dump(Backend& backend, const ImportArgs& args);

// Pieces of the import exposed for their tests.
struct ImportRow {
  std::vector<std::string> columns;
  std::vector<Value> values;
};
std::expected<std::vector<ImportRow>, std::string> ndjson_rows(std::string_view text);
std::expected<std::vector<ImportRow>, std::string> csv_rows(std::string_view text);
Value csv_cell_value(std::string_view cell);
// INSERT statements of `batch` rows at most, runs of equal column lists only.
std::vector<std::pair<std::string, std::size_t>> insert_statements(std::string_view database, std::string_view table,
                                                                   const std::vector<ImportRow>& rows,
                                                                   std::uint64_t batch);
// A column name bare when it is a plain word, else double-quoted.
std::string column_name(std::string_view name);

}  // namespace kvorilsh::dump
