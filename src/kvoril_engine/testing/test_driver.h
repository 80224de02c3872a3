#pragma once
// The engine's script driver for tests: opens a data directory and runs a script of statements
// and directives, checking each one's output.
//
// A script is lines. Blank lines and lines starting with "#" are skipped. Every other line is a
// command; the lines "-- <text>" after it are its expected output, line by line ("-- (empty)":
// no output at all). A command with no expected lines must not fail.
//
// Commands and their output:
//   <SQL statement>            "ok", "affected N" or "error: <display text>"; a SELECT gives
//                              "columns: a, b" then one JSON array per row
//   open | reopen | close      (re)opens or closes the database: "ok" or "error: <text>"
//   log                        the server-log lines of the last open, without time stamps
//   crash [journaled|applied|synced]
//   ... end                    runs the lines up to "end" in a forked child that is SIGKILLed at
//                              that COMMIT point, or after the last line; the database is closed
//                              afterwards (use "open")
//   plant <path> <text>        writes a file below the data directory (\n, \xHH escapes)
//   plant-hex <path> <hex>     the same from hex bytes
//   flip <path> <byte offset>  flips the lowest bit of one byte
//   remove <path>              removes a file
//   hex <path> | size <path> | exists <path> | mode <path>
//                              (paths take the \xHH escapes too)
//   put <table> <key> <doc>    a raw row write below SQL (key: JSON array, doc: JSON object)
//   del <table> <key>          a raw delete of the row under the key
//   get <table> <key>          the stored document as JSON, or "none"
//   scan <table>               every stored entry: "<key hex> <document JSON>"
//   rows <table>               the rows a statement sees, in key order, one JSON per line
//   syncs <table>              the flushes of the table's write-ahead log so far
//   plant-index <name> <table> <path,path...> [building]
//   plant-geo-index <name> <table> <path> [building]
//                              plants an index record in catalog.json and reopens
//   index-fill <name>          writes the index entries of every stored row of its table
// Statements run as one session through the session entry, in the session's current database
// (USE switches it): BEGIN … COMMIT holds its buffer between statements, and the log commits a
// statement hands back are synced after the call, as a server does once it has released the
// database lock.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvoril_engine/exec/db/database.h"
#include "kvoril_sql/expr.h"
#include "kvoril_types/value.h"

namespace kvoril_engine::exec::testing {

class ScriptDriver {
 public:
  ScriptDriver(std::filesystem::path data_dir, EngineOptions options);
  ~ScriptDriver();

  // Every mismatch, as "line N: <command>: expected … got …".
  std::vector<std::string> run(std::string_view script);
  // One command's output lines.
  std::vector<std::string> exec(const std::string& command);

  Database* db() { return db_.get(); }
  std::optional<TxnBuffer>& session() { return session_; }
  const std::filesystem::path& data_dir() const { return dir_; }

 private:
  std::vector<std::string> exec_sql(const std::string& sql);
  std::vector<std::string> open();
  std::vector<std::string> crash(const std::string& point, const std::vector<std::string>& lines);

  std::filesystem::path dir_;
  EngineOptions options_;
  std::unique_ptr<Database> db_;
  std::optional<TxnBuffer> session_;
  std::string session_db_ = "default";
  std::vector<std::string> log_;
};

// The rows of a table as a statement sees them: stored rows with their large values put back,
// overlaid with the open transaction's writes, in key order.
EResult<std::vector<std::pair<Bytes, Document>>> visible_rows(Database& db, std::string_view table,
                                                              const TxnBuffer* txn);

// The filter of "SELECT * FROM t WHERE <text>"; a text that does not parse fails the calling test.
kvoril_sql::ast::Expr where(const std::string& text);

// The stored key of the row whose primary-key values are `values`.
Bytes pk_key(std::vector<kvoril_types::value::Value> values);

// `sql` parsed and run as one statement outside any session.
EResult<QueryOutput> run_sql(Database& db, const std::string& sql);

// id -> v of a table's visible rows, both integers; a read failure fails the calling test.
std::map<std::int64_t, std::int64_t> id_to_v(Database& db, std::string_view table);

// A fresh directory under the test's temporary root (tmpfs when there is one).
std::filesystem::path fresh_dir(std::string_view name);

}  // namespace kvoril_engine::exec::testing
