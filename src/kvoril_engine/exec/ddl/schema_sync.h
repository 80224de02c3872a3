#pragma once
// Schema snapshots: the local catalog as DDL statements a peer replays to catch up.
//
// A snapshot is a list of (database, DDL text, stamp) entries, in this order: databases, tables,
// time-series tables each followed by its rollups, secondary indexes, vector indexes, search
// indexes, change streams, geo indexes, procedures, jobs and triggers, roles, users, and last one
// DROP … IF EXISTS per tombstone. The stamp is the object's version stamp ((0, 0) when it has
// none). The receiver runs each statement as replicated DDL under the entry's stamp, so only what
// is newer on the sender changes anything; a table entry also carries the table's incarnation,
// and a receiver holding an older incarnation drops its rows of it whatever the stamps say.

#include <string>
#include <vector>

#include "kvoril_engine/error.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/ddl/ddl_render.h"
#include "kvoril_storage/hlc.h"

namespace kvoril_engine::exec {

class Database;

struct SchemaEntry {
  std::string database;  // the namespace the statement runs in
  std::string ddl;
  kvoril_storage::Hlc stamp;
  // For a table, the stamp of the CREATE that made it (its stamp above may be a later refresh);
  // (0, 0) for every other object and from a member that sends none.
  kvoril_storage::Hlc incarnation;

  friend bool operator==(const SchemaEntry&, const SchemaEntry&) = default;
};
using SchemaSnapshot = std::vector<SchemaEntry>;

// Runs one entry on the receiver: under the entry's stamp, in the entry's database, through the
// session entry. The caller holds the write side of the database lock for the call.
std::expected<void, EngineError> apply_schema_entry(Database& db, const SchemaEntry& entry);

// Applies every entry in order; a failing entry (a text that does not parse, a refused
// statement) is skipped and the next one follows. Returns the failures, in entry order, as
// (entry index, error text).
std::vector<std::pair<std::size_t, std::string>> apply_schema_snapshot(
    Database& db, const SchemaSnapshot& snapshot);

// ---- Schema sync (schema_sync.cc) ----
// The catalog as DDL a peer replays; reads only. `tables` chooses the CREATE TABLE form: a
// member being admitted takes every table's placement and witness flag too (kAdmit).
SchemaSnapshot schema_sync(const Database& db, TableDdlForm tables = TableDdlForm::kReplay);

}  // namespace kvoril_engine::exec
