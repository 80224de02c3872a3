/*
 * Checks privilege names, objects and the role store through their public calls. The first tests
 * settle how a name or catalog key maps to a value and back and how objects sort, since the
 * store's questions and listings use both. The later tests build a fresh RoleStore, create roles
 * before granting to them, and then ask has_privilege, mqtt_filters or grants. Some roles inherit
 * in cycles, so a walk over inherited roles that did not remember where it had been would not end.
 */
#include "kvoril_auth/rbac.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvoril_auth::rbac {
namespace {

const std::string kSalesOrders = std::string("sales") + '\x1f' + "orders";

// The text must match whole: blanks are not trimmed and a longer word such as "selects" is
// refused. "ROLE" is what grants() prints for an inherited role, yet it is no privilege.
TEST(AuthRbac, PrivilegeNamesParseCaseInsensitivelyAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<Privilege> want;
  };
  const Case cases[] = {
      {"select", Privilege::Select},  {"SeLeCt", Privilege::Select},
      {"ADMIN", Privilege::Admin},    {"subscribe", Privilege::Subscribe},
      {"Execute", Privilege::Execute}, {"", std::nullopt},
      {" select", std::nullopt},      {"select ", std::nullopt},
      {"selects", std::nullopt},      {"ROLE", std::nullopt},
      // Only ASCII letters fold: a dotless capital I does not become "i".
      {"adm\xc4\xb0n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(privilege_from_name(c.text), c.want) << c.text;
  }
  // The cast works while the enumerators run from 0 to kPrivilegeCount - 1 without gaps. The round
  // trip catches a privilege whose name does not parse or is shared with another.
  for (std::size_t i = 0; i < kPrivilegeCount; ++i) {
    auto p = static_cast<Privilege>(i);
    EXPECT_EQ(privilege_from_name(privilege_name(p)), p);
  }
}

// The global object has no key and reads "*", while a table named "*" has the key "*" and the same
// text. The text alone cannot tell the two apart, but the key can.
TEST(AuthRbac, ObjectTextsCatalogKeysAndDebugForms) {
  struct Case {
    std::optional<std::string> key;
    Object want;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, Object::global(), "*"},
      {"db:sales", Object::database("sales"), "db:sales"},
      {"topic:a/+/b", Object::mqtt_topic("a/+/b"), "topic:a/+/b"},
      {"proc:p", Object::procedure("p"), "proc:p"},
      {"orders", Object::table("orders"), "orders"},
      // A stored "*" is a table, not the global object; short keys are tables too.
      {"*", Object::table("*"), "*"},
      {"db", Object::table("db"), "db"},
      {"db:", Object::database(""), "db:"},
  };
  for (const Case& c : cases) {
    Object got = Object::from_catalog_key(c.key);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(got.text(), c.text);
    EXPECT_EQ(got.catalog_key(), c.key);
  }
  EXPECT_EQ(Object::global().debug_string(), "Global");
  EXPECT_EQ(Object::table(kSalesOrders).debug_string(), "Table(\"sales\\u{1f}orders\")");
  EXPECT_EQ(Object::mqtt_topic("a\"b\\c\n").debug_string(), "MqttTopic(\"a\\\"b\\\\c\\n\")");
  EXPECT_EQ(Object::procedure("p").debug_string(), "Procedure(\"p\")");
  EXPECT_EQ(Object::database("d").debug_string(), "Database(\"d\")");
  EXPECT_EQ(privilege_debug(Privilege::Subscribe), "Subscribe");
}

TEST(AuthRbac, ObjectsOrderByKindThenName) {
  std::vector<Object> objects = {Object::procedure("a"), Object::table("b"),
                                 Object::database("a"), Object::global(),
                                 Object::table("a"),    Object::mqtt_topic("a")};
  // The name "a" occurs under four kinds, so sorting by name first would put table "b" last and
  // fail. The name decides only within a kind.
  std::sort(objects.begin(), objects.end());
  std::vector<Object> want = {Object::global(),       Object::table("a"),
                              Object::table("b"),     Object::database("a"),
                              Object::mqtt_topic("a"), Object::procedure("a")};
  EXPECT_EQ(objects, want);
}

TEST(AuthRbac, BuildingStepsReportUnknownAndExistingRoles) {
  RoleStore store;
  ASSERT_TRUE(store.create_role("a"));
  ASSERT_TRUE(store.grant("a", Privilege::Select, Object::table("t")));
  EXPECT_EQ(store.create_role("a").error(), (RbacError{RbacError::Kind::RoleExists, "a"}));
  // The existing role keeps its grants.
  EXPECT_TRUE(store.has_privilege("a", Privilege::Select, Object::table("t")));

  EXPECT_EQ(store.grant("x", Privilege::Select, Object::global()).error(),
            (RbacError{RbacError::Kind::UnknownRole, "x"}));
  // The inherited name is checked first, even when the receiver is missing too.
  EXPECT_EQ(store.grant_role("x", "y").error(), (RbacError{RbacError::Kind::UnknownRole, "y"}));
  EXPECT_EQ(store.grant_role("x", "a").error(), (RbacError{RbacError::Kind::UnknownRole, "x"}));
  EXPECT_TRUE(store.grant_role("a", "a"));
  EXPECT_TRUE(store.grant("a", Privilege::Select, Object::table("t")));  // twice is harmless
  // One privilege row for the table and one ROLE row for the self-grant. A second stored copy of
  // the repeated grant would make it three.
  EXPECT_EQ(store.grants("a").size(), 2u);
}

// One store, many questions: what each grant shape allows and refuses.
TEST(AuthRbac, PrivilegeScenarios) {
  RoleStore store;
  for (auto name : {"root", "reader", "dbsel", "tabadmin", "a", "b", "left", "right", "base"}) {
    ASSERT_TRUE(store.create_role(name));
  }
  ASSERT_TRUE(store.grant("root", Privilege::Admin, Object::global()));
  ASSERT_TRUE(store.grant("reader", Privilege::Select, Object::global()));
  ASSERT_TRUE(store.grant("dbsel", Privilege::Select, Object::database("sales")));
  ASSERT_TRUE(store.grant("tabadmin", Privilege::Admin, Object::table("t")));
  ASSERT_TRUE(store.grant("b", Privilege::Insert, Object::table("t")));
  // a and b inherit each other; further down, left and right both inherit base, so left gets
  // Delete on t without a grant of its own.
  ASSERT_TRUE(store.grant_role("a", "b"));
  ASSERT_TRUE(store.grant_role("b", "a"));
  ASSERT_TRUE(store.grant("base", Privilege::Delete, Object::table("t")));
  ASSERT_TRUE(store.grant_role("left", "base"));
  ASSERT_TRUE(store.grant_role("right", "base"));
  ASSERT_TRUE(store.grant_role("root", "left"));

  struct Case {
    std::string_view role;
    Privilege privilege;
    Object object;
    bool want;
  };
  // Admin covers other privileges but stays on its own object: on table t it allows Delete there,
  // not on table u, nor on a database also named t. On the global object it reaches the topic,
  // table and procedure asked for here. An unknown role gets false, not an error.
  const Case cases[] = {
      {"root", Privilege::Publish, Object::mqtt_topic("any/topic"), true},
      {"root", Privilege::Drop, Object::table(kSalesOrders), true},
      {"root", Privilege::Execute, Object::procedure("p"), true},
      {"reader", Privilege::Select, Object::table("anything"), true},
      {"reader", Privilege::Insert, Object::table("anything"), false},
      {"dbsel", Privilege::Select, Object::database("sales"), true},
      // The store compares objects whole: a database grant does not reach its tables.
      {"dbsel", Privilege::Select, Object::table(kSalesOrders), false},
      {"dbsel", Privilege::Select, Object::database("other"), false},
      {"tabadmin", Privilege::Delete, Object::table("t"), true},
      {"tabadmin", Privilege::Delete, Object::table("u"), false},
      {"tabadmin", Privilege::Delete, Object::database("t"), false},
      // A cycle: B's grant reaches A, and a privilege neither holds terminates false.
      {"a", Privilege::Insert, Object::table("t"), true},
      {"a", Privilege::Select, Object::table("t"), false},
      {"b", Privilege::Admin, Object::global(), false},
      {"left", Privilege::Delete, Object::table("t"), true},
      {"nobody", Privilege::Select, Object::global(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.has_privilege(c.role, c.privilege, c.object), c.want)
        << c.role << " " << privilege_name(c.privilege) << " " << c.object.debug_string();
  }
}

// Inheritance runs from u to x and y, from both to shared, and back to u. "z/#" is granted to u
// and to shared yet listed once, and "A/b" sorts ahead of it because upper-case letters come first
// in byte order.
TEST(AuthRbac, MqttFiltersAreSortedDeduplicatedAndOnlyFromTopicGrants) {
  RoleStore store;
  for (auto name : {"u", "x", "y", "shared", "root"}) ASSERT_TRUE(store.create_role(name));
  ASSERT_TRUE(store.grant("u", Privilege::Subscribe, Object::mqtt_topic("z/#")));
  ASSERT_TRUE(store.grant("u", Privilege::Publish, Object::mqtt_topic("pub/only")));
  ASSERT_TRUE(store.grant("shared", Privilege::Subscribe, Object::mqtt_topic("z/#")));
  ASSERT_TRUE(store.grant("shared", Privilege::Subscribe, Object::mqtt_topic("A/b")));
  ASSERT_TRUE(store.grant_role("x", "shared"));
  ASSERT_TRUE(store.grant_role("y", "shared"));
  ASSERT_TRUE(store.grant_role("u", "x"));
  ASSERT_TRUE(store.grant_role("u", "y"));
  ASSERT_TRUE(store.grant_role("shared", "u"));  // a cycle back to the start
  EXPECT_EQ(store.mqtt_filters("u", Privilege::Subscribe),
            (std::vector<std::string>{"A/b", "z/#"}));
  EXPECT_EQ(store.mqtt_filters("u", Privilege::Publish), (std::vector<std::string>{"pub/only"}));

  // Grants on the global object name no topic filter, so the list is empty although root is not
  // limited to certain topics. An empty list does not mean that access is refused.
  ASSERT_TRUE(store.grant("root", Privilege::Admin, Object::global()));
  ASSERT_TRUE(store.grant("root", Privilege::Subscribe, Object::global()));
  EXPECT_TRUE(store.mqtt_filters("root", Privilege::Subscribe).empty());
  EXPECT_TRUE(store.mqtt_filters("missing", Privilege::Subscribe).empty());
}

TEST(AuthRbac, GrantsListingOrder) {
  RoleStore store;
  for (auto name : {"u", "r", "a", "g"}) ASSERT_TRUE(store.create_role(name));
  ASSERT_TRUE(store.grant("u", Privilege::Insert, Object::table("t")));
  ASSERT_TRUE(store.grant("u", Privilege::Select, Object::table("t")));
  ASSERT_TRUE(store.grant("u", Privilege::Select, Object::database("d")));
  ASSERT_TRUE(store.grant_role("u", "r"));
  ASSERT_TRUE(store.grant_role("u", "a"));
  ASSERT_TRUE(store.grant("g", Privilege::Monitor, Object::global()));

  // The listing does not follow the order of granting. Privilege rows come first, by object and
  // then by privilege, so both rows of table t precede db:d, and select precedes insert. ROLE rows
  // follow by role name, a before r.
  std::vector<GrantRow> want = {
      {"u", "select", "t"},      {"u", "insert", "t"}, {"u", "select", "db:d"},
      {"u", "ROLE", "a"},        {"u", "ROLE", "r"},
  };
  EXPECT_EQ(store.grants("u"), want);
  EXPECT_EQ(store.grants("g"), (std::vector<GrantRow>{{"g", "monitor", "*"}}));
  EXPECT_TRUE(store.grants("nobody").empty());
  std::vector<GrantRow> all = store.grants();
  // Five rows of u and one of g; r and a hold nothing and add no row. The size is asserted first
  // because front() on an empty vector is undefined.
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all.front().role, "g");  // roles in name order
}

}  // namespace
}  // namespace kvoril_auth::rbac
