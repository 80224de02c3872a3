// Users, roles and grants: the role store, the role-state text, and the statements that change
// users, roles and grants.

#include "kvoril_engine/exec/ddl/users.h"

#include <algorithm>

#include "base/result.h"
#include "base/text.h"
#include "kvoril_auth/role_changes.h"
#include "kvoril_auth/scram.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_sql/definitions.h"

namespace kvoril_engine::exec {

namespace rbac = kvoril_auth::rbac;
using kvoril_types::value::Value;

namespace {

// Turns user, role and grant statements into catalog changes and keeps the role store used for
// privilege checks in step with them. Statements enter at run_auth_statement, which picks a
// function that validates the request, takes a DDL stamp and hands a change to commit_auth_change.
// That commits the catalog, rebuilds the store from it and then bumps a shared change counter.
// Users and roles carry separate version stamps, and dropped names keep a tombstone, so a replayed
// older statement can be recognised as stale. Role-state text is parsed and rendered here with one
// shared set of escaped characters.
constexpr char kEscape = '\\';
constexpr char kItemSeparator = ';';
constexpr char kObjectSeparator = '@';
constexpr char kInheritMark = '+';
constexpr char kGlobalMark = '*';

// Writer and reader share this set: append_escaped puts a backslash before these characters and
// is_escape_at recognises a backslash only before them. A character given meaning in the
// role-state text has to be added here, or names holding it would no longer read back whole.
bool needs_escape(char c) {
  return c == kEscape || c == kItemSeparator || c == kObjectSeparator || c == kInheritMark ||
         c == kGlobalMark;
}

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (needs_escape(c)) out += kEscape;
    out += c;
  }
}

// Only a backslash before one of the marked characters escapes it; any other backslash stands
// for itself, so texts written before escapes existed keep their meaning.
bool is_escape_at(std::string_view text, std::size_t i) {
  // The length test makes a backslash at the very end of the text an ordinary character and keeps
  // text[i + 1] in range.
  return text[i] == kEscape && i + 1 < text.size() && needs_escape(text[i + 1]);
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stepping over the backslash makes the next line copy the escaped character itself. For a
    // doubled backslash the second one is copied and not looked at again, so it can't start
    // another escape.
    if (is_escape_at(text, i)) ++i;
    out += text[i];
  }
  return out;
}

// The position of the first `c` that is not escaped, or npos.
std::size_t find_plain(std::string_view text, char c) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_escape_at(text, i)) {
      // Skips the backslash here and the escaped character through the loop's own increment. In a
      // name that ends in a backslash, written doubled before ";", the pair is passed as one unit
      // and the ";" after it still counts as a separator.
      ++i;
      continue;
    }
    if (text[i] == c) return i;
  }
  return std::string_view::npos;
}

}  // namespace

rbac::RoleStore build_role_store(const catalog::Catalog& catalog) {
  rbac::RoleStore store;
  // All roles are created before any edge is added. In a single pass, a role visited before the
  // one it inherits would lose that edge, because the inherited role would not exist in the store
  // yet.
  for (const auto& [name, role] : catalog.auth_roles) (void)store.create_role(name);
  for (const auto& [name, role] : catalog.auth_roles) {
    for (const auto& [privilege, key] : role.grants) {
      auto p = rbac::privilege_from_name(privilege);
      if (!p) continue;
      (void)store.grant(name, *p, rbac::Object::from_catalog_key(key));
    }
    for (const std::string& inherited : role.inherits) (void)store.grant_role(name, inherited);
  }
  return store;
}

// GRANT and REVOKE both build their key here, and same_grant compares keys exactly, so a change in
// this mapping would leave grants already in the catalog out of reach of REVOKE.
std::optional<std::string> grant_object_key(const kvoril_sql::ast::GrantObject& object) {
  using Kind = kvoril_sql::ast::GrantObject::Kind;
  switch (object.kind) {
    case Kind::Global:
      return std::nullopt;
    case Kind::Table:
      return rbac::Object::table(object.name).catalog_key();
    case Kind::Database:
      return rbac::Object::database(object.name).catalog_key();
    case Kind::MqttTopic:
      return rbac::Object::mqtt_topic(object.name).catalog_key();
    case Kind::Procedure:
      return rbac::Object::procedure(object.name).catalog_key();
  }
  return std::nullopt;
}

// Cuts the text at each unescaped ";" and sorts the items into grants and inherited names, in the
// order written. Duplicates are kept. An empty text gives an empty role, and the first bad item
// fails the whole parse, so no partial role is returned.
std::expected<catalog::AuthRoleDef, EngineError> parse_role_state(std::string_view text) {
  catalog::AuthRoleDef role;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::string_view rest = text.substr(start);
    std::size_t end = find_plain(rest, kItemSeparator);
    std::string_view item = rest.substr(0, end);
    // Setting start one past the size ends the loop after the last item. For "select@*;+reader"
    // (16 characters) the first pass finds end 8 and moves start to 9, and the second finds no
    // separator and moves start to 17. A trailing ";" leaves start equal to the size, which gives
    // one more pass with an empty item.
    start = end == std::string_view::npos ? text.size() + 1 : start + end + 1;
    if (item.empty()) continue;
    // The mark is tested on the raw item, before unescaping. An item that begins with an escaped
    // "+" starts with a backslash and so is read as a grant.
    if (item.front() == kInheritMark) {
      role.inherits.push_back(unescape(item.substr(1)));
      continue;
    }
    auto bad = [&] {
      return std::unexpected(EngineError::constraint("bad role state: " + std::string(item)));
    };
    std::size_t at = find_plain(item, kObjectSeparator);
    if (at == std::string_view::npos) return bad();
    std::string privilege = unescape(item.substr(0, at));
    if (!rbac::privilege_from_name(privilege)) return bad();
    std::string_view object = item.substr(at + 1);
    std::optional<std::string> key;
    // The comparison has to come before unescaping: a bare "*" leaves the key unset, meaning
    // global, while "\*" becomes the key "*". Unescaping first would turn a grant on one table
    // into a global one.
    if (object != std::string_view(&kGlobalMark, 1)) key = unescape(object);
    role.grants.emplace_back(std::move(privilege), std::move(key));
  }
  return role;
}

// Writes the grants first and the inherited names after them, so a text that mixed the two comes
// back regrouped. The empty items and needless escapes of an earlier text are not reproduced.
std::string render_role_state(const catalog::AuthRoleDef& role) {
  std::string out;
  auto separate = [&] {
    // An empty buffer can stand for "no item yet" because each item writes at least its "@" or
    // "+", even when the name or key is empty.
    if (!out.empty()) out += kItemSeparator;
  };
  for (const auto& [privilege, key] : role.grants) {
    separate();
    append_escaped(out, privilege);
    out += kObjectSeparator;
    if (key) {
      append_escaped(out, *key);
    } else {
      // Written without a backslash, unlike a "*" inside a key. That difference is what lets
      // parse_role_state tell the global object from a table key.
      out += kGlobalMark;
    }
  }
  for (const std::string& inherited : role.inherits) {
    separate();
    out += kInheritMark;
    append_escaped(out, inherited);
  }
  return out;
}

std::optional<std::string> external_user_role(const Database& db, std::string_view principal) {
  return db.catalog().gssapi_user(principal);
}

result::ResultSet show_grants(const Database& db, std::optional<std::string_view> role) {
  result::ResultSet rs;
  rs.columns = {"role", "privilege", "object"};
  for (auto& row : db.roles().grants(role)) {
    // Stored names show as database.name against the default database.
    std::string object = row.object.find(names::kSeparator) == std::string::npos
                             ? std::move(row.object)
                             : names::display_name(row.object, names::kDefaultDatabase);
    rs.rows.push_back({Value::from_string(std::move(row.role)),
                       Value::from_string(std::move(row.privilege)),
                       Value::from_string(std::move(object))});
  }
  return rs;
}

namespace {

using catalog::SchemaVersion;

// The prefixes keep the stamp of a user apart from that of the role with the same name, so a grant
// re-stamps the role and leaves the user's stamp alone.
std::string user_key(std::string_view name) { return std::string(catalog::kVersionUser) += name; }
std::string role_key(std::string_view name) { return std::string(catalog::kVersionRole) += name; }

// With dropped set, the entry is a tombstone: it stays in schema_versions after the user or role
// is erased, so that a later replay still has a stamp to be compared with.
SchemaVersion version_of(Hlc stamp, bool dropped) {
  return SchemaVersion{stamp.physical, stamp.logical, dropped};
}

EngineError role_missing(std::string_view name) {
  return EngineError::constraint("role " + error::quote_name(name) + " does not exist");
}

// Case is ignored because role-state text keeps a privilege as written, such as "SELECT", while
// grant stores lower case. Keys must match exactly, and an unset key equals only another unset
// key, never the string "*".
bool same_grant(const std::pair<std::string, std::optional<std::string>>& held,
                std::string_view privilege, const std::optional<std::string>& key) {
  return base::equals_ignore_ascii_case(held.first, privilege) && held.second == key;
}

// Drops `name` from every role's inherited list and re-stamps the roles that changed, so a later
// role of that name is inherited by nobody and the change travels with their stamps.
void forget_inherited(catalog::Catalog& c, const std::string& name, Hlc stamp) {
  for (auto& [other, role] : c.auth_roles) {
    // The erase removes every occurrence and returns how many there were. A role that did not
    // inherit the name keeps its stamp.
    if (std::erase(role.inherits, name) > 0)
      c.schema_versions[role_key(other)] = version_of(stamp, false);
  }
}

}  // namespace

// Applies one change to the catalog and makes it visible to privilege checks. The callback can't
// report an error, so callers validate before they call. If the commit fails, the function returns
// before the rebuild, leaving the role store and the counter as they were.
EResult<void> Database::commit_auth_change(const std::function<void(catalog::Catalog&)>& change) {
  KV_TRY(catalog::commit_change(catalog_mut(), data_dir_, fs(), [&](catalog::Catalog& c) {
    change(c);
    return EResult<void>{};
  }));
  roles_ = build_role_store(catalog_);
  // After the new store is in place: whoever sees the new count reads the new grants.
  rbac::role_store_changes().fetch_add(1);
  return {};
}

// Serves CREATE USER, ALTER USER and replacement by verifier. It settles the existence rules,
// builds the credential, and only then takes a stamp and commits, so a refused statement writes
// neither a user nor a stamp.
EResult<void> create_user(Database& db, const std::string& name,
                          const std::optional<std::string>& password,
                          const std::optional<std::string>& verifier, bool gssapi,
                          bool if_not_exists, bool must_exist) {
  const bool exists = db.catalog_mut().users.contains(name);
  // With a verifier the existence checks are skipped, so neither if_not_exists nor must_exist has
  // an effect and an existing user is overwritten.
  if (!verifier) {
    if (must_exist && !exists) {
      return std::unexpected(
          EngineError::constraint("user " + error::quote_name(name) + " does not exist"));
    }
    if (!must_exist && exists) {
      if (if_not_exists) return {};
      return std::unexpected(
          EngineError::constraint("user " + error::quote_name(name) + " already exists"));
    }
  }
  std::string credential;
  // The order of the branches decides when several are given: GSSAPI wins over a password, and a
  // password over a verifier. A GSSAPI user is stored with an empty credential.
  if (gssapi) {
    // no credential: the GSSAPI layer authenticates
  } else if (password) {
    auto made = kvoril_auth::scram::ScramCredential::from_password(*password);
    // Deriving from a password can fail, for example when the system gives no random bytes. The
    // error is returned before anything is committed.
    if (!made) return std::unexpected(EngineError::constraint(made.error().to_string()));
    credential = made->encode();
  } else if (verifier) {
    auto decoded = kvoril_auth::scram::ScramCredential::decode(*verifier);
    if (!decoded) return std::unexpected(EngineError::constraint("invalid VERIFIER encoding"));
    // A verifier cheaper to attack than the ones &db server derives is not accepted.
    if (decoded->iterations < kvoril_auth::scram::kDefaultIterations) {
      return std::unexpected(EngineError::constraint(
          "VERIFIER iteration count " + std::to_string(decoded->iterations) +
          " is below the minimum of " + std::to_string(kvoril_auth::scram::kDefaultIterations)));
    }
    credential = *verifier;
  } else {
    return std::unexpected(
        EngineError::constraint("CREATE USER requires PASSWORD, VERIFIER, or GSSAPI"));
  }
  const Hlc stamp = db.ddl_stamp();
  // A stale stamp is reported as success without a change, so a replay of something already
  // applied does not fail.
  if (db.is_stale(user_key(name), stamp)) return {};
  return db.commit_auth_change([&](catalog::Catalog& c) {
    // The credential is moved out, so this callback can be run only once.
    c.users[name] = catalog::UserDef{std::move(credential),
                                     gssapi ? catalog::AuthKind::Gssapi : catalog::AuthKind::Scram};
    // An existing role is left as it is: changing a password or replacing a credential keeps the
    // user's grants and inherited roles.
    c.auth_roles.try_emplace(name);
    c.schema_versions[user_key(name)] = version_of(stamp, false);
    // The personal role may already carry a newer change (a replayed snapshot sends roles
    // first); its stamp never moves back, or an older role text could later replace it.
    SchemaVersion& role_version = c.schema_versions[role_key(name)];
    // With a statement stamped 15, a role stamp of 10 becomes 15 and a role stamp of 20 stays 20.
    // Either way the dropped flag is cleared, since the role exists again.
    role_version = Hlc{role_version.physical, role_version.logical} < stamp
                       ? version_of(stamp, false)
                       : SchemaVersion{role_version.physical, role_version.logical, false};
  });
}

// Staleness is checked before existence, so a replayed drop of a user that is already gone
// succeeds instead of reporting a missing user. With if_exists, a missing user still gets
// tombstones for its user and role keys.
EResult<void> drop_user(Database& db, const std::string& name, bool if_exists) {
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(user_key(name), stamp)) return {};
  if (!db.catalog_mut().users.contains(name) && !if_exists) {
    return std::unexpected(
        EngineError::constraint("user " + error::quote_name(name) + " does not exist"));
  }
  return db.commit_auth_change([&](catalog::Catalog& c) {
    c.users.erase(name);
    c.auth_roles.erase(name);
    // The personal role is gone, so no role keeps inheriting it for a later user of that name.
    forget_inherited(c, name, stamp);
    c.schema_versions[user_key(name)] = version_of(stamp, true);
    c.schema_versions[role_key(name)] = version_of(stamp, true);
  });
}

// A state text replaces any role of that name, an existing role without a text is an error unless
// if_not_exists is set, and a new name starts with an empty role.
EResult<void> create_auth_role(Database& db, const std::string& name,
                               const std::optional<std::string>& state, bool if_not_exists) {
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(role_key(name), stamp)) return {};
  auto existing = db.catalog_mut().auth_roles.find(name);
  if (existing != db.catalog_mut().auth_roles.end() && !state && !if_not_exists) {
    return std::unexpected(
        EngineError::constraint("role " + error::quote_name(name) + " already exists"));
  }
  catalog::AuthRoleDef role;
  if (state) {
    // Parsing happens before the commit, so a bad text leaves the catalog untouched.
    role = KV_TRY(parse_role_state(*state));
  } else if (existing != db.catalog_mut().auth_roles.end()) {
    // IF NOT EXISTS on an existing role writes back a copy of what it holds. The contents stay the
    // same, but the role gets the new stamp.
    role = existing->second;
  }
  return db.commit_auth_change([&](catalog::Catalog& c) {
    c.auth_roles[name] = std::move(role);
    c.schema_versions[role_key(name)] = version_of(stamp, false);
  });
}

EResult<void> drop_auth_role(Database& db, const std::string& name, bool if_exists) {
  // A user draws its privileges from the role of its own name, so that role may go only together
  // with the user, through drop_user.
  if (db.catalog_mut().users.contains(name)) {
    return std::unexpected(
        EngineError::constraint("cannot drop a user's personal role; DROP USER instead"));
  }
  const Hlc stamp = db.ddl_stamp();
  if (db.is_stale(role_key(name), stamp)) return {};
  if (!db.catalog_mut().auth_roles.contains(name) && !if_exists)
    return std::unexpected(role_missing(name));
  return db.commit_auth_change([&](catalog::Catalog& c) {
    c.auth_roles.erase(name);
    forget_inherited(c, name, stamp);
    c.schema_versions[role_key(name)] = version_of(stamp, true);
  });
}

EResult<void> grant(Database& db, const std::string& role, const std::string& privilege,
                    const std::optional<std::string>& object_key) {
  if (!rbac::privilege_from_name(privilege)) {
    return std::unexpected(
        EngineError::constraint("unknown privilege " + error::quote_name(privilege)));
  }
  const Hlc stamp = db.ddl_stamp();
  if (!db.catalog_mut().auth_roles.contains(role)) return std::unexpected(role_missing(role));
  const std::string lower = base::ascii_lower(privilege);
  return db.commit_auth_change([&](catalog::Catalog& c) {
    auto& grants = c.auth_roles[role].grants;
    const bool held = std::any_of(grants.begin(), grants.end(),
                                  [&](const auto& g) { return same_grant(g, lower, object_key); });
    // A pair already held, in whatever case, is not added twice. The role is re-stamped even so.
    if (!held) grants.emplace_back(lower, object_key);
    c.schema_versions[role_key(role)] = version_of(stamp, false);
  });
}

EResult<void> revoke(Database& db, const std::string& role, const std::string& privilege,
                     const std::optional<std::string>& object_key) {
  if (!rbac::privilege_from_name(privilege)) {
    return std::unexpected(
        EngineError::constraint("unknown privilege " + error::quote_name(privilege)));
  }
  const Hlc stamp = db.ddl_stamp();
  auto it = db.catalog_mut().auth_roles.find(role);
  if (it == db.catalog_mut().auth_roles.end()) return std::unexpected(role_missing(role));
  const std::string lower = base::ascii_lower(privilege);
  const auto& grants = it->second.grants;
  // Only the exact pair counts. A role that holds select on "*" but not on one table gets this
  // error when select on that table is revoked, and the global grant stays.
  if (std::none_of(grants.begin(), grants.end(),
                   [&](const auto& g) { return same_grant(g, lower, object_key); })) {
    return std::unexpected(EngineError::constraint(
        "role " + error::quote_name(role) + " holds no " + lower + " on " +
        names::display_name(rbac::Object::from_catalog_key(object_key).text(),
                            names::kDefaultDatabase)));
  }
  return db.commit_auth_change([&](catalog::Catalog& c) {
    // Removes every match, so duplicates and other spellings brought in by a role-state text go as
    // well. The role is looked up again because the change must be made in the catalog passed to
    // the callback.
    std::erase_if(c.auth_roles[role].grants,
                  [&](const auto& g) { return same_grant(g, lower, object_key); });
    c.schema_versions[role_key(role)] = version_of(stamp, false);
  });
}

EResult<void> grant_role_edge(Database& db, const std::string& grantee, const std::string& granted,
                              bool add) {
  // Only adding requires the inherited role to exist. Removal skips the test, so an edge to a
  // missing role, which a role-state text can create, can still be taken away.
  if (add && !db.catalog_mut().auth_roles.contains(granted))
    return std::unexpected(role_missing(granted));
  const Hlc stamp = db.ddl_stamp();
  if (!db.catalog_mut().auth_roles.contains(grantee)) return std::unexpected(role_missing(grantee));
  return db.commit_auth_change([&](catalog::Catalog& c) {
    auto& inherits = c.auth_roles[grantee].inherits;
    if (add) {
      if (std::find(inherits.begin(), inherits.end(), granted) == inherits.end()) {
        inherits.push_back(granted);
      }
    } else {
      // Removing an edge that is not there is no error, unlike revoking a privilege that is not
      // held, and it still re-stamps the grantee.
      std::erase(inherits, granted);
    }
    c.schema_versions[role_key(grantee)] = version_of(stamp, false);
  });
}

EResult<QueryOutput> run_auth_statement(Database& db, const kvoril_sql::ast::Statement& st) {
  using Statement = kvoril_sql::ast::Statement;
  auto done = [](EResult<void> r) -> EResult<QueryOutput> {
    if (!r) return std::unexpected(std::move(r.error()));
    return QueryOutput::done();
  };
  if (const auto* s = st.get_if<kvoril_sql::ast::CreateUser>()) {
    return done(create_user(db, s->name, s->password, s->verifier, s->gssapi, s->if_not_exists,
                            /*must_exist=*/false));
  }
  // ALTER USER can only set a password: no verifier is passed and GSSAPI is off, so a GSSAPI user
  // altered this way becomes a password user.
  if (const auto* s = st.get_if<Statement::AlterUser>()) {
    return done(create_user(db, s->name, s->password, std::nullopt, /*gssapi=*/false,
                            /*if_not_exists=*/false, /*must_exist=*/true));
  }
  if (const auto* s = st.get_if<Statement::DropUser>())
    return done(drop_user(db, s->name, s->if_exists));
  if (const auto* s = st.get_if<Statement::CreateRole>()) {
    return done(create_auth_role(db, s->name, s->state, s->if_not_exists));
  }
  if (const auto* s = st.get_if<Statement::DropRole>()) {
    return done(drop_auth_role(db, s->name, s->if_exists));
  }
  if (const auto* s = st.get_if<Statement::Grant>()) {
    return done(grant(db, s->to, s->privilege, grant_object_key(s->object)));
  }
  if (const auto* s = st.get_if<Statement::Revoke>()) {
    return done(revoke(db, s->from, s->privilege, grant_object_key(s->object)));
  }
  if (const auto* s = st.get_if<Statement::GrantRole>()) {
    return done(grant_role_edge(db, s->to, s->role, /*add=*/true));
  }
  if (const auto* s = st.get_if<Statement::RevokeRole>()) {
    return done(grant_role_edge(db, s->from, s->role, /*add=*/false));
  }
  return std::unexpected(missing_handler(st.kind()));
}

}  // namespace kvoril_engine::exec
