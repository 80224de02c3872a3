#pragma once
// Catalog definitions rendered back into DDL text that the SQL front end reads into an equal
// definition.
//
// Names (databases, tables, indexes, each component of a column path) are written bare when
// they are plain words that are not reserved, else in double quotes with inner double quotes
// doubled; a path's "." separators and one trailing "[]" are written as they are. Texts in
// single quotes double their inner single quotes. Callers choose whether they pass stored or
// bare names; every function here writes the name it is given as one name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kvoril_engine/catalog/catalog.h"

namespace kvoril_engine::exec {

// One name as a single identifier.
std::string ddl_name(std::string_view name);
// A column path: each "."-separated component as a name, one trailing "[]" kept.
std::string ddl_path(std::string_view path);
// A text between single quotes.
std::string ddl_quoted(std::string_view text);

// Which CREATE TABLE text to write.
enum class TableDdlForm : std::uint8_t {
  // SHOW CREATE TABLE: no IF NOT EXISTS; every option that applies, in the order ttl, memory,
  // replication, nodes, witness, toast_threshold, distribute_by.
  kShow,
  // A re-runnable form for peers: IF NOT EXISTS; only ttl, memory, toast_threshold and
  // distribute_by (placement and witness stay each member's own).
  kReplay,
  // For a member being admitted, which has no placement of its own yet: IF NOT EXISTS and every
  // option of kShow, in its order.
  kAdmit,
};
std::string table_create_ddl(std::string_view name, const catalog::TableDef& def,
                             TableDdlForm form);

// CREATE TIMESERIES TABLE IF NOT EXISTS name (SERIES KEY (…)[, RETENTION Nms][, OOO Nms]).
std::string ts_create_ddl(std::string_view name, const catalog::TsTableDef& def);
// CREATE ROLLUP IF NOT EXISTS name ON parent BUCKET Nms[ RETENTION Nms].
std::string rollup_create_ddl(std::string_view name, std::string_view parent,
                              std::int64_t bucket_ms, std::optional<std::int64_t> retention_ms);

// CREATE [UNIQUE ]INDEX IF NOT EXISTS name ON table (paths) with " WITH (global = true)" for a
// global index still building and " WITH (global = true, ready = true)" once it is ready.
std::string index_create_ddl(std::string_view name, std::string_view table,
                             const catalog::IndexDef& def);
// The SHOW CREATE TABLE form: no IF NOT EXISTS, a global index always " WITH (global = true)".
std::string index_show_ddl(std::string_view name, std::string_view table,
                           const catalog::IndexDef& def);

// " WITH (key = 'value', …)" in the definition's order; empty without options.
std::string search_with_clause(const catalog::SearchIndexDef& def);
std::string search_index_create_ddl(std::string_view name, std::string_view table,
                                    const catalog::SearchIndexDef& def, bool if_not_exists = true);
std::string vector_index_create_ddl(std::string_view name, std::string_view table,
                                    const catalog::VectorIndexDef& def, bool if_not_exists);
std::string geo_index_create_ddl(std::string_view name, std::string_view table,
                                 const catalog::GeoIndexDef& def, bool if_not_exists);

}  // namespace kvoril_engine::exec
