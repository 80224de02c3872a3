#pragma once
// Users, roles and grants: the role store built from the catalog, the text form of a role's
// state, the object keys grants are stored under, and the statements over a Database.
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
#include "kvoril_engine/exec/db/database.h"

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

// ---- Users, roles and grants (users.cc) ----
// The user a GSSAPI principal logs in as: the principal itself when a GSSAPI user of exactly
// that name exists; nothing otherwise, also for a password user of that name.
std::optional<std::string> external_user_role(const Database& db, std::string_view principal);
// SHOW GRANTS [FOR role]: columns role, privilege, object; stored names in display form.
result::ResultSet show_grants(const Database& db, std::optional<std::string_view> role);
// CREATE USER (must_exist false) and ALTER USER … PASSWORD (must_exist true). A verifier
// replaces an existing user's credential whole.
EResult<void> create_user(Database& db, const std::string& name,
                          const std::optional<std::string>& password,
                          const std::optional<std::string>& verifier, bool gssapi,
                          bool if_not_exists, bool must_exist);
EResult<void> drop_user(Database& db, const std::string& name, bool if_exists);
// A role-state text replaces the whole role.
EResult<void> create_auth_role(Database& db, const std::string& name,
                               const std::optional<std::string>& state, bool if_not_exists);
EResult<void> drop_auth_role(Database& db, const std::string& name, bool if_exists);
EResult<void> grant(Database& db, const std::string& role, const std::string& privilege,
                    const std::optional<std::string>& object_key);
EResult<void> revoke(Database& db, const std::string& role, const std::string& privilege,
                     const std::optional<std::string>& object_key);
// GRANT ROLE granted TO grantee (add) and REVOKE ROLE granted FROM grantee.
EResult<void> grant_role_edge(Database& db, const std::string& grantee, const std::string& granted,
                              bool add);
// CREATE/ALTER/DROP USER, CREATE/DROP ROLE, GRANT and REVOKE (users.cc).
EResult<QueryOutput> run_auth_statement(Database& db, const kvoril_sql::ast::Statement& statement);

}  // namespace kvoril_engine::exec
