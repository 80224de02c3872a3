/*
 * Writes the definition records in their debug form and builds the table alterations. Most
 * append_debug methods create a temporary Fields over out: its constructor writes the name and
 * opening brace, each chained call adds one field, and its destructor writes the closing brace
 * when the statement ends. The order of the calls is therefore the order of the output, and text
 * already in out is kept.
 */
#include "kvoril_sql/definitions.h"

#include "kvoril_sql/debug_writer.h"

namespace kvoril_sql::ast {

using debug::Fields;

// Unset optionals are printed too, as None, while a set ttl_ms shows as Some(60000). witness
// appears even when it holds its default of true.
void CreateTable::append_debug(std::string& out) const {
  Fields(out, "CreateTable")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("primary_key", primary_key)
      .f("ttl_ms", ttl_ms)
      .f("memory", memory)
      .f("replication", replication)
      .f("nodes", nodes)
      .f("witness", witness)
      .f("toast_threshold", toast_threshold)
      .f("distribute_by", distribute_by);
}

void CreateTimeseriesTable::append_debug(std::string& out) const {
  Fields(out, "CreateTimeseriesTable")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("series_key", series_key)
      .f("retention_ms", retention_ms)
      .f("ooo_ms", ooo_ms);
}

void CreateRollup::append_debug(std::string& out) const {
  Fields(out, "CreateRollup")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("bucket_ms", bucket_ms)
      .f("retention_ms", retention_ms);
}

void CreateIndex::append_debug(std::string& out) const {
  Fields(out, "CreateIndex")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("paths", paths)
      .f("unique", unique)
      .f("global", global)
      .f("ready", ready);
}

void CreateVectorIndex::append_debug(std::string& out) const {
  Fields(out, "CreateVectorIndex")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("path", path)
      .f("dim", dim)
      .f("metric", metric)
      .f("embed", embed)
      .f("quantized", quantized);
}

void CreateGeoIndex::append_debug(std::string& out) const {
  Fields(out, "CreateGeoIndex")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("path", path);
}

// Options print as a list of pairs, [("key", "value")], in their stored order; a repeated key
// would show twice.
void CreateSearchIndex::append_debug(std::string& out) const {
  Fields(out, "CreateSearchIndex")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("paths", paths)
      .f("options", options);
}

// The predicate appears twice, first as an expression tree and then as quoted, escaped SQL text.
void CreateStream::append_debug(std::string& out) const {
  Fields(out, "CreateStream")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("predicate", predicate)
      .f("predicate_sql", predicate_sql)
      .f("options", options);
}

// call prints as a nested record and call_sql as quoted text, so both forms of the action can be
// compared in one output.
void CreateTrigger::append_debug(std::string& out) const {
  Fields(out, "CreateTrigger")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("table", table)
      .f("predicate", predicate)
      .f("predicate_sql", predicate_sql)
      .f("call_sql", call_sql)
      .f("call", call)
      .f("definer", definer)
      .f("options", options);
}

void CreateJob::append_debug(std::string& out) const {
  Fields(out, "CreateJob")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .f("schedule_kind", schedule_kind)
      .f("schedule", schedule)
      .f("call_sql", call_sql)
      .f("call", call)
      .f("definer", definer)
      .f("options", options);
}

void ProcParam::append_debug(std::string& out) const {
  Fields(out, "ProcParam").f("name", name).f("ty", ty);
}

// password and verifier have to go through secret(), because f() would print their text. A set
// value shows as Some(<redacted>) and an unset one as None.
void CreateUser::append_debug(std::string& out) const {
  Fields(out, "CreateUser")
      .f("name", name)
      .f("if_not_exists", if_not_exists)
      .secret("password", password)
      .secret("verifier", verifier)
      .f("gssapi", gssapi);
}

// Like the other two factories, fills only the fields of its own kind and leaves the rest empty.
AlterAction AlterAction::rename_table(std::string new_name) {
  AlterAction a;
  a.kind = Kind::RenameTable;
  a.new_name = std::move(new_name);
  return a;
}

AlterAction AlterAction::rename_column(std::string from, std::string to) {
  AlterAction a;
  a.kind = Kind::RenameColumn;
  a.from = std::move(from);
  a.to = std::move(to);
  return a;
}

AlterAction AlterAction::set_options(OptionList options) {
  AlterAction a;
  a.kind = Kind::SetOptions;
  a.options = std::move(options);
  return a;
}

// Prints only the fields that belong to the current kind. Each temporary Fields is destroyed
// before the return after it, so the closing brace is in place when an enclosing record goes on
// writing.
void AlterAction::append_debug(std::string& out) const {
  switch (kind) {
    case Kind::RenameTable:
      Fields(out, "RenameTable").f("new_name", new_name);
      return;
    case Kind::RenameColumn:
      Fields(out, "RenameColumn").f("from", from).f("to", to);
      return;
    case Kind::SetOptions:
      Fields(out, "SetOptions").f("options", options);
      return;
  }
}

// The action nests inside this record: AlterTable { name: "t", action: RenameTable { new_name: "u"
// } }.
void AlterTable::append_debug(std::string& out) const {
  Fields(out, "AlterTable").f("name", name).f("action", action);
}

// Global ignores name, so a name stored with that kind does not show; the other kinds print it
// quoted in parentheses.
void GrantObject::append_debug(std::string& out) const {
  switch (kind) {
    case Kind::Global: out += "Global"; return;
    case Kind::Table: debug::tuple(out, "Table", name); return;
    case Kind::Database: debug::tuple(out, "Database", name); return;
    case Kind::MqttTopic: debug::tuple(out, "MqttTopic", name); return;
    case Kind::Procedure: debug::tuple(out, "Procedure", name); return;
  }
}

}  // namespace kvoril_sql::ast
