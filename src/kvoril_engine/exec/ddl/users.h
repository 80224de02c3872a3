#pragma once
// Users, roles and grants: the role store built from the catalog, the text form of a role's
// state, and the object keys grants are stored under. The statements themselves are methods of
// Database (users.cc).
//
// Role-state text: items separated by ";", empty items skipped. "+name" inherits the role name;
// any other item is "<privilege>@<object key>", split at the first "@", where an object part of
// a lone "*" is the global object. A backslash before ";", "@", "+", "*" or another backslash
// makes that character plain (any other backslash is itself), so a name or key holding them is
// written escaped and reads back as one item of the same kind ("\*" is the table key "*", not
// the global object).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kvoril_auth/rbac.h"
#include "kvoril_engine/catalog/catalog.h"
#include "kvoril_engine/error.h"

namespace kvoril_sql::ast {
struct GrantObject;
}  // namespace kvoril_sql::ast

namespace kvoril_engine::exec {

// A new store holding every role of the catalog with its grants (unknown privilege names
// skipped) and inherited roles (missing ones skipped). Users are not read: a user's privileges
// are those of the role of its name.
kvoril_auth::rbac::RoleStore build_role_store(const catalog::Catalog& catalog);

// No key for the global object, "db:", "topic:" or "proc:" before the name for those kinds, and
// the (stored) table name itself.
std::optional<std::string> grant_object_key(const kvoril_sql::ast::GrantObject& object);

// Parses a role-state text; a grant item without "@" or naming an unknown privilege fails with
// "bad role state: <item as written>". Privileges are kept as written.
std::expected<catalog::AuthRoleDef, EngineError> parse_role_state(std::string_view text);
// The text that parse_role_state reads back to the same grants and inherited roles.
std::string render_role_state(const catalog::AuthRoleDef& role);

}  // namespace kvoril_engine::exec
