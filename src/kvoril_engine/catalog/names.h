#pragma once
// Stored names: how one data directory holds several logical databases.
//
// An object of database D with bare name N is stored as N when D is "default", otherwise as D,
// the unit separator U+001F (one byte, 0x1F) and N. The first U+001F separates the two parts, so
// a name without one belongs to "default". Everything below the session entry works on stored
// names; errors are turned back into the user's view by humanize_error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kvoril_engine/error.h"

namespace kvoril_sql::ast {
struct Statement;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::names {

inline constexpr char kSeparator = '\x1f';
inline constexpr std::string_view kDefaultDatabase = "default";

// (database, bare name); ("default", whole name) when there is no separator.
std::pair<std::string_view, std::string_view> split(std::string_view stored);

// Rule Q: the bare name unchanged in "default", else database + U+001F + name.
std::string qualify(std::string_view database, std::string_view name);

// Rule T: "db.name" is split at the first full stop and qualified with the database written
// before it; a reference without a full stop is qualified with the session's database. A
// reference holding the parser's U+001F separator is split there instead (nothing before it:
// the session's database), so a quoted name that holds a point stays one name.
std::string resolve_table_ref(std::string_view reference, std::string_view session_database);

// The bare name when the object lives in the session's database, else "db.name".
std::string display_name(std::string_view stored, std::string_view session_database);

// Rewrites the names of TableNotFound, TableExists, IndexNotFound and IndexExists into their
// display names; every other error is returned untouched.
EngineError humanize_error(EngineError err, std::string_view session_database);

// Rewrites, in place, every name the statement refers to into its stored form: table references
// by rule T, the object names of indexes, streams, procedures, jobs and triggers (and the
// procedure a job, trigger or CALL calls) by rule Q, grant targets by the kind of object.
void resolve_statement(kvoril_sql::ast::Statement& statement, std::string_view session_database);

// The stored name of the object a resolved statement creates (a table, rollup, index, stream,
// trigger, job or procedure, or a table's new name), or nothing.
std::optional<std::string_view> created_name(const kvoril_sql::ast::Statement& statement);

// 1 to 64 ASCII letters, digits, '_' or '-', and not "default".
bool valid_database_name(std::string_view name);

// Names become file and directory names, so an object name must be non-empty, not "." or "..",
// and hold no '/' and no control character (U+0000 to U+001F, U+007F). A name the user gives may
// also not start with "db:", "topic:" or "proc:", which grants read as other kinds of object.
// Refusals are Constraint errors naming the name; `what` says which kind of object it names
// ("table", "index", ...).
std::expected<void, EngineError> check_object_name(std::string_view bare, std::string_view what);

// The same check for a stored name read back (from the catalog): its database part and its bare
// part are each checked.
std::expected<void, EngineError> check_stored_name(std::string_view stored, std::string_view what);

}  // namespace kvoril_engine::names
