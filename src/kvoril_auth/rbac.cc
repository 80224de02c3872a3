/*
 * Decides whether a role holds a privilege on an object, directly or through the roles it
 * inherits, and converts privileges and objects to and from text. The create and grant calls fill
 * one map of roles, and the queries read it without changing it. A role must exist before it can
 * receive a grant or be inherited. has_privilege and mqtt_filters each start with an empty visited
 * set and pass it down a recursive walk along the inherited names. grants does no such walk: it
 * lists what is stored on each role itself.
 */
#include "kvoril_auth/rbac.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kvoril_auth::rbac {
namespace {

// Indexed by the numeric value of Privilege, and privilege_from_name turns the index back into the
// value, so the order must follow the enum: Publish is 8 and "publish" stands at index 8. A
// swapped pair would still compile but change what a name grants.
constexpr std::array<std::string_view, kPrivilegeCount> kNames = {
    "select", "insert",  "update",    "delete",  "create", "drop",
    "grant",  "monitor", "publish", "subscribe", "execute", "admin"};
constexpr std::array<std::string_view, kPrivilegeCount> kDebugNames = {
    "Select", "Insert",  "Update",    "Delete",  "Create", "Drop",
    "Grant",  "Monitor", "Publish", "Subscribe", "Execute", "Admin"};

constexpr std::string_view kDbPrefix = "db:";
constexpr std::string_view kTopicPrefix = "topic:";
constexpr std::string_view kProcPrefix = "proc:";

// Looks up exactly this object. No topic wildcard is expanded here, so a grant on the filter "a/#"
// does not answer for "a/b", nor does a database grant answer for a table.
bool holds(const Role& role, Privilege p, const Object& object) {
  auto it = role.grants.find(object);
  return it != role.grants.end() && it->second.contains(p);
}

}  // namespace

std::string_view privilege_name(Privilege p) { return kNames[static_cast<std::size_t>(p)]; }
std::string_view privilege_debug(Privilege p) { return kDebugNames[static_cast<std::size_t>(p)]; }

std::optional<Privilege> privilege_from_name(std::string_view text) {
  std::string lower = base::ascii_lower(text);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) return static_cast<Privilege>(i);
  }
  return std::nullopt;
}

std::string Object::text() const {
  switch (kind) {
    case ObjectKind::Global:
      return "*";
    case ObjectKind::Table:
      return name;
    case ObjectKind::Database:
      return std::string(kDbPrefix) + name;
    case ObjectKind::MqttTopic:
      return std::string(kTopicPrefix) + name;
    case ObjectKind::Procedure:
      return std::string(kProcPrefix) + name;
  }
  // Reached only if kind holds a value outside the enum; each named kind has returned above.
  return name;
}

std::string Object::debug_string() const {
  std::string_view variant;
  switch (kind) {
    case ObjectKind::Global:
      return "Global";
    case ObjectKind::Table:
      variant = "Table";
      break;
    case ObjectKind::Database:
      variant = "Database";
      break;
    case ObjectKind::MqttTopic:
      variant = "MqttTopic";
      break;
    case ObjectKind::Procedure:
      variant = "Procedure";
      break;
  }
  std::string out(variant);
  out += '(';
  base::append_debug_quoted(out, name);
  out += ')';
  return out;
}

// The prefix is cut off and the rest becomes the name: "topic:a/b" gives the topic "a/b", and
// "db:" alone gives a database with an empty name. The match is case-sensitive, so "DB:x" is a
// table.
Object Object::from_catalog_key(const std::optional<std::string>& key) {
  if (!key) return global();
  std::string_view k = *key;
  if (k.starts_with(kDbPrefix)) return database(std::string(k.substr(kDbPrefix.size())));
  if (k.starts_with(kTopicPrefix)) return mqtt_topic(std::string(k.substr(kTopicPrefix.size())));
  if (k.starts_with(kProcPrefix)) return procedure(std::string(k.substr(kProcPrefix.size())));
  return table(*key);
}

std::optional<std::string> Object::catalog_key() const {
  // Global must leave before text(), whose "*" would be read back by from_catalog_key as a table
  // of that name.
  if (kind == ObjectKind::Global) return std::nullopt;
  return text();
}

std::expected<void, RbacError> RoleStore::create_role(std::string_view name) {
  // An existing role is reported and keeps its grants; it is not reset.
  if (roles_.contains(name)) {
    return std::unexpected(RbacError{RbacError::Kind::RoleExists, std::string(name)});
  }
  roles_.emplace(std::string(name), Role{});
  return {};
}

std::expected<void, RbacError> RoleStore::grant(std::string_view role, Privilege privilege,
                                                Object object) {
  auto it = roles_.find(role);
  if (it == roles_.end()) {
    return std::unexpected(RbacError{RbacError::Kind::UnknownRole, std::string(role)});
  }
  // The first grant on an object creates its privilege set, and repeating a grant changes nothing
  // and still succeeds.
  it->second.grants[std::move(object)].insert(privilege);
  return {};
}

std::expected<void, RbacError> RoleStore::grant_role(std::string_view role,
                                                     std::string_view inherited) {
  // The inherited role is checked first, so if both names are unknown the error carries that one.
  // Nothing is stored until both are found.
  if (!roles_.contains(inherited)) {
    return std::unexpected(RbacError{RbacError::Kind::UnknownRole, std::string(inherited)});
  }
  auto it = roles_.find(role);
  if (it == roles_.end()) {
    return std::unexpected(RbacError{RbacError::Kind::UnknownRole, std::string(role)});
  }
  it->second.inherits.emplace(inherited);
  return {};
}

// The pointer leads into the store's map and stays valid while further roles are added, because
// std::map does not move its elements.
const Role* RoleStore::find(std::string_view name) const {
  auto it = roles_.find(name);
  return it == roles_.end() ? nullptr : &it->second;
}

bool RoleStore::has_privilege(std::string_view role, Privilege privilege,
                              const Object& object) const {
  std::set<std::string, std::less<>> visited;
  return check(role, privilege, object, visited);
}

bool RoleStore::check(std::string_view role, Privilege privilege, const Object& object,
                      std::set<std::string, std::less<>>& visited) const {
  // Marking the role before looking further is what ends a cycle such as a to b to a. False is
  // also right when two paths lead to one role: its first visit found nothing, or the search would
  // have stopped there.
  if (!visited.emplace(role).second) return false;
  const Role* r = find(role);
  // An unknown role is refused like one without grants, with no separate error.
  if (r == nullptr) return false;
  static const Object kGlobal = Object::global();
  // Admin stands in for each other privilege, but only within its object: Admin on table t allows
  // Select on t and not on u, while Admin on Global allows both.
  if (holds(*r, Privilege::Admin, kGlobal) || holds(*r, privilege, object) ||
      holds(*r, privilege, kGlobal) || holds(*r, Privilege::Admin, object)) {
    return true;
  }
  for (const std::string& inherited : r->inherits) {
    if (check(inherited, privilege, object, visited)) return true;
  }
  return false;
}

std::vector<std::string> RoleStore::mqtt_filters(std::string_view role,
                                                 Privilege privilege) const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> visited;
  collect_filters(role, privilege, visited, out);
  // unique drops only neighbouring duplicates, so the sort has to come first: "b", "a", "b"
  // becomes "a", "b", "b" and then "a", "b".
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void RoleStore::collect_filters(std::string_view role, Privilege privilege,
                                std::set<std::string, std::less<>>& visited,
                                std::vector<std::string>& out) const {
  if (!visited.emplace(role).second) return;
  const Role* r = find(role);
  if (r == nullptr) return;
  for (const auto& [object, privileges] : r->grants) {
    if (object.kind == ObjectKind::MqttTopic && privileges.contains(privilege)) {
      out.push_back(object.name);
    }
  }
  for (const std::string& inherited : r->inherits) {
    collect_filters(inherited, privilege, visited, out);
  }
}

std::vector<GrantRow> RoleStore::grants(std::optional<std::string_view> role) const {
  std::vector<GrantRow> out;
  for (const auto& [name, r] : roles_) {
    // An unknown name matches no role and gives an empty list, not an error.
    if (role && name != *role) continue;
    for (const auto& [object, privileges] : r.grants) {
      std::string text = object.text();
      for (Privilege p : privileges) {
        out.push_back({name, std::string(privilege_name(p)), text});
      }
    }
    // Inherited roles follow the role's own privileges. With Insert and Select on table t and the
    // inherited role base, role r lists select on t, insert on t, then ROLE base.
    for (const std::string& inherited : r.inherits) {
      out.push_back({name, "ROLE", inherited});
    }
  }
  return out;
}

}  // namespace kvoril_auth::rbac
