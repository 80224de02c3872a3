#pragma once
// The role store: named roles, each holding privileges on objects and a set of roles whose
// privileges it inherits. Built once from the catalog and never changed afterwards, so any
// number of readers may question it at once.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvoril_auth::rbac {

// The order of the values is the order of privilege sets and of the SHOW GRANTS listing.
enum class Privilege : std::uint8_t {
  Select = 0,
  Insert = 1,
  Update = 2,
  Delete = 3,
  Create = 4,
  Drop = 5,
  Grant = 6,
  Monitor = 7,
  Publish = 8,
  Subscribe = 9,
  Execute = 10,
  Admin = 11,
};

inline constexpr std::size_t kPrivilegeCount = 12;

// "select" … "admin".
std::string_view privilege_name(Privilege p);
// "Select" … "Admin".
std::string_view privilege_debug(Privilege p);
// ASCII case-insensitive; anything but one of the twelve names (blanks included) gives nothing.
std::optional<Privilege> privilege_from_name(std::string_view text);

enum class ObjectKind : std::uint8_t {
  Global = 0,
  Table = 1,
  Database = 2,
  MqttTopic = 3,
  Procedure = 4,
};

// What a privilege is granted on. Objects order by kind, then by name bytewise. Table and
// procedure names are stored names ("db\x1fname", bare in the database default); the store
// compares them whole.
struct Object {
  ObjectKind kind = ObjectKind::Global;
  std::string name;  // empty for Global

  static Object global() { return {}; }
  static Object table(std::string n) { return {ObjectKind::Table, std::move(n)}; }
  static Object database(std::string n) { return {ObjectKind::Database, std::move(n)}; }
  static Object mqtt_topic(std::string n) { return {ObjectKind::MqttTopic, std::move(n)}; }
  static Object procedure(std::string n) { return {ObjectKind::Procedure, std::move(n)}; }

  // "*", the stored name, "db:<name>", "topic:<filter>" or "proc:<name>".
  std::string text() const;
  // Global, Table("…"), Database("…"), MqttTopic("…"), Procedure("…").
  std::string debug_string() const;

  // The object a catalog key stands for: no key is Global; "db:", "topic:" and "proc:" prefixes
  // name their kinds; any other key, "*" included, is a table.
  static Object from_catalog_key(const std::optional<std::string>& key);
  // The inverse: Global has no key.
  std::optional<std::string> catalog_key() const;

  friend auto operator<=>(const Object&, const Object&) = default;
  friend bool operator==(const Object&, const Object&) = default;
};

struct Role {
  std::map<Object, std::set<Privilege>> grants;
  std::set<std::string> inherits;
};

struct RbacError {
  enum class Kind { UnknownRole, RoleExists };
  Kind kind;
  std::string role;
  friend bool operator==(const RbacError&, const RbacError&) = default;
};

struct GrantRow {
  std::string role;
  std::string privilege;  // the privilege's text form, or "ROLE"
  std::string object;     // the object's text form, or the inherited role's name
  friend bool operator==(const GrantRow&, const GrantRow&) = default;
};

class RoleStore {
 public:
  std::expected<void, RbacError> create_role(std::string_view name);
  std::expected<void, RbacError> grant(std::string_view role, Privilege privilege, Object object);
  // Adds `inherited` to `role`'s inherited set; self-reference and cycles are allowed.
  std::expected<void, RbacError> grant_role(std::string_view role, std::string_view inherited);

  // Terminates on cycles: each role is visited at most once per question.
  bool has_privilege(std::string_view role, Privilege privilege, const Object& object) const;
  // The topic filters on which the role holds exactly this privilege through MqttTopic grants,
  // directly or inherited; sorted bytewise, without duplicates. Admin and Global grants add none.
  std::vector<std::string> mqtt_filters(std::string_view role, Privilege privilege) const;
  // The SHOW GRANTS listing, for every role or for the one named.
  std::vector<GrantRow> grants(std::optional<std::string_view> role = std::nullopt) const;

  const std::map<std::string, Role, std::less<>>& roles() const { return roles_; }
  const Role* find(std::string_view name) const;

 private:
  bool check(std::string_view role, Privilege privilege, const Object& object,
             std::set<std::string, std::less<>>& visited) const;
  void collect_filters(std::string_view role, Privilege privilege,
                       std::set<std::string, std::less<>>& visited,
                       std::vector<std::string>& out) const;

  std::map<std::string, Role, std::less<>> roles_;
};

}  // namespace kvoril_auth::rbac
