// Users, roles and grants through the session entry: the statements' refusals, what the rebuilt
// role store allows, the listings, stamps, and that no secret reaches the disk in the clear.

#include "kvoril_engine/exec/ddl/users.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvoril_auth/scram.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/definitions.h"
#include "kvoril_sql/statement.h"

namespace kvoril_engine::exec {
namespace {

namespace rbac = kvoril_auth::rbac;
using testing::ScriptDriver;

// Drives user, role and grant statements through scripts on real data directories, then inspects
// the catalog, the role store and the files on disk. In a script, a "--" line holds the expected
// error or rows of the statement above it. Each test opens its own directory, so no state passes
// between tests. Statements that the parser would refuse are built as syntax trees, and replays
// are run with explicit stamps. The last test calls the role-state parser, the renderer and the
// store builder directly, without a database.
const std::string kSalesOrders = std::string("sales") + '\x1f' + "orders";

class UsersTest : public ::testing::Test {
 protected:
  // Each mismatch found in a script is a non-fatal failure, so one run reports them all and the
  // test goes on to its later checks.
  void run_script(ScriptDriver& driver, std::string_view script) {
    for (const auto& fault : driver.run(script)) ADD_FAILURE() << fault;
  }
  // A missing key is recorded as a failure and a default version is returned, so the end iterator
  // is never dereferenced.
  catalog::SchemaVersion version(ScriptDriver& d, const std::string& key) {
    auto it = d.db()->catalog().schema_versions.find(key);
    EXPECT_NE(it, d.db()->catalog().schema_versions.end()) << key;
    return it == d.db()->catalog().schema_versions.end() ? catalog::SchemaVersion{} : it->second;
  }
};

// The fixed salt makes the result repeatable: two calls with the same count give the same text.
// That lets a test compare a stored credential with the verifier it sent.
std::string verifier_with_iterations(std::uint32_t iterations) {
  std::vector<std::uint8_t> salt(kvoril_auth::scram::kSaltLen, 9);
  return kvoril_auth::scram::ScramCredential::derive("pw", salt, iterations).encode();
}

TEST_F(UsersTest, StatementsRefuseWithTheirMessages) {
  ScriptDriver d(testing::fresh_dir("users_refusals"), EngineOptions{});
  // 4096 is below the minimum of 15000, while the encoding itself is valid, so the statement gets
  // past the decoding step and fails on the count.
  const std::string weak = verifier_with_iterations(4096);
  run_script(d, R"(
    open
    CREATE USER u PASSWORD 'pw'
    CREATE ROLE r
    CREATE USER u PASSWORD 'other'
    -- error: constraint violation: user "u" already exists
    CREATE USER IF NOT EXISTS u PASSWORD 'other'
    ALTER USER nobody PASSWORD 'x'
    -- error: constraint violation: user "nobody" does not exist
    DROP USER nobody
    -- error: constraint violation: user "nobody" does not exist
    CREATE USER v VERIFIER 'not-a-verifier'
    -- error: constraint violation: invalid VERIFIER encoding
    CREATE ROLE r
    -- error: constraint violation: role "r" already exists
    CREATE ROLE IF NOT EXISTS r
    CREATE ROLE q GRANTS 'select'
    -- error: constraint violation: bad role state: select
    CREATE ROLE q GRANTS 'select@*;selects@t'
    -- error: constraint violation: bad role state: selects@t
    DROP ROLE u
    -- error: constraint violation: cannot drop a user's personal role; DROP USER instead
    DROP ROLE q
    -- error: constraint violation: role "q" does not exist
    GRANT SELECT ON * TO nobody
    -- error: constraint violation: role "nobody" does not exist
    REVOKE SELECT ON * FROM r
    -- error: constraint violation: role "r" holds no select on *
    REVOKE SELECT ON sales.orders FROM r
    -- error: constraint violation: role "r" holds no select on sales.orders
    GRANT ROLE nobody TO r
    -- error: constraint violation: role "nobody" does not exist
    GRANT ROLE r TO nobody
    -- error: constraint violation: role "nobody" does not exist
  )");
  // This statement stands outside the script above because its verifier is computed at run time
  // and has to be joined into the text.
  run_script(d, "CREATE USER w VERIFIER '" + weak +
                    "'\n-- error: constraint violation: VERIFIER iteration count 4096 is below "
                    "the minimum of 15000\n");
  // The refused statements must leave nothing behind: user w was turned down before the commit,
  // and both texts for role q failed to parse before a role was stored.
  EXPECT_FALSE(d.db()->catalog().users.contains("w"));
  EXPECT_FALSE(d.db()->catalog().auth_roles.contains("q"));

  // The parser refuses these itself, so the engine's own refusals are reached directly.
  using Statement = kvoril_sql::ast::Statement;
  // With no password, no verifier and GSSAPI not asked for, create_user reaches its last branch.
  kvoril_sql::ast::CreateUser bare;
  bare.name = "x";
  const std::pair<Statement, std::string> direct[] = {
      {Statement(bare), "CREATE USER requires PASSWORD, VERIFIER, or GSSAPI"},
      {Statement(Statement::Grant{"SELEC", kvoril_sql::ast::GrantObject::global(), "r"}),
       "unknown privilege \"SELEC\""},
      {Statement(Statement::Revoke{"role", kvoril_sql::ast::GrantObject::global(), "r"}),
       "unknown privilege \"role\""},
  };
  for (const auto& [statement, message] : direct) {
    auto out = d.db()->execute_statement(statement);
    // This must be fatal, because the next line reads the error, which exists only when the
    // statement failed.
    ASSERT_FALSE(out) << message;
    EXPECT_EQ(out.error().to_string(), "constraint violation: " + message);
  }
  EXPECT_FALSE(d.db()->catalog().users.contains("x"));
  // Role r exists, so the refused grant could have reached it. Its empty list shows that the
  // privilege name is checked before anything is stored.
  EXPECT_TRUE(d.db()->catalog().auth_roles.at("r").grants.empty());
}

// Each scenario runs its statements on a fresh directory, then asks the rebuilt store.
TEST_F(UsersTest, GrantScenarios) {
  // One question to the role store and the answer expected. Questions with the answer false matter
  // as much as the others, since they catch a grant that reaches too far.
  struct Ask {
    std::string role;
    rbac::Privilege privilege;
    rbac::Object object;
    bool allowed;
  };
  struct Scenario {
    // Also used in the directory name, so it has to be unique among the scenarios and usable as
    // part of a path.
    std::string name;
    std::string script;
    std::vector<Ask> asks;
  };
  using P = rbac::Privilege;
  using O = rbac::Object;
  // In revoke_matches_any_case the text stores "SELECT" as written and REVOKE looks for "select";
  // same_grant ignores case, so the global grant goes while "Insert" on the database stays. In the
  // two successor scenarios a name is dropped, created again and given admin. Role r must not gain
  // admin from it, which holds because the drop removed the name from r's inherited list.
  const std::vector<Scenario> scenarios = {
      {"global_select",
       "CREATE USER u PASSWORD 'pw'\nGRANT SELECT ON * TO u\n",
       {{"u", P::Select, O::table("anything"), true}, {"u", P::Insert, O::table("t"), false}}},
      {"database_grant_does_not_reach_tables",
       "CREATE DATABASE sales\nCREATE ROLE r\nGRANT SELECT ON DATABASE sales TO r\n",
       {{"r", P::Select, O::database("sales"), true},
        {"r", P::Select, O::table(kSalesOrders), false}}},
      {"table_grant_in_another_database_is_stored_by_its_stored_name",
       "CREATE ROLE r\nGRANT INSERT ON sales.orders TO r\nGRANT DELETE ON t TO r\n",
       {{"r", P::Insert, O::table(kSalesOrders), true},
        {"r", P::Insert, O::table("sales.orders"), false},
        {"r", P::Delete, O::table("t"), true}}},
      {"admin_on_global_passes_everything",
       "CREATE ROLE root\nGRANT ADMIN ON * TO root\n",
       {{"root", P::Publish, O::mqtt_topic("a/b"), true},
        {"root", P::Execute, O::procedure("p"), true},
        {"root", P::Drop, O::table(kSalesOrders), true}}},
      {"role_cycle_terminates",
       "CREATE ROLE a\nCREATE ROLE b\nGRANT UPDATE ON t TO b\nGRANT ROLE a TO b\n"
       "GRANT ROLE b TO a\n",
       {{"a", P::Update, O::table("t"), true},
        {"a", P::Select, O::table("t"), false},
        {"b", P::Select, O::global(), false}}},
      {"revoke_matches_any_case",
       "CREATE ROLE r GRANTS 'SELECT@*;Insert@db:sales'\nREVOKE select ON * FROM r\n",
       {{"r", P::Select, O::table("t"), false}, {"r", P::Insert, O::database("sales"), true}}},
      {"revoke_removes_a_granted_pair",
       "CREATE ROLE r\nGRANT SUBSCRIBE ON TOPIC 'a/#' TO r\nREVOKE SUBSCRIBE ON TOPIC 'a/#' FROM "
       "r\n",
       {{"r", P::Subscribe, O::mqtt_topic("a/#"), false}}},
      {"revoke_role_cuts_inheritance",
       "CREATE ROLE reader GRANTS 'select@*'\nCREATE USER u GSSAPI\nGRANT ROLE reader TO u\n"
       "REVOKE ROLE reader FROM u\n",
       {{"u", P::Select, O::table("t"), false}, {"reader", P::Select, O::table("t"), true}}},
      {"dropped_role_is_not_inherited_by_its_successor",
       "CREATE ROLE old GRANTS 'select@*'\nCREATE ROLE r\nGRANT ROLE old TO r\nDROP ROLE old\n"
       "CREATE ROLE old GRANTS 'admin@*'\n",
       {{"r", P::Select, O::table("t"), false}, {"r", P::Admin, O::global(), false}}},
      {"dropped_user_is_not_inherited_by_its_successor",
       "CREATE USER u PASSWORD 'pw'\nCREATE ROLE r\nGRANT ROLE u TO r\nDROP USER u\n"
       "CREATE USER u PASSWORD 'pw'\nGRANT ADMIN ON * TO u\n",
       {{"r", P::Admin, O::global(), false}, {"u", P::Admin, O::global(), true}}},
      {"dropped_user_takes_its_grants",
       "CREATE USER u PASSWORD 'pw'\nGRANT SELECT ON * TO u\nDROP USER u\n"
       "CREATE USER u PASSWORD 'pw'\n",
       {{"u", P::Select, O::table("t"), false}}},
      {"create_role_state_replaces_the_role",
       "CREATE ROLE r GRANTS 'select@*'\nCREATE ROLE r GRANTS 'insert@t'\n",
       {{"r", P::Select, O::table("t"), false}, {"r", P::Insert, O::table("t"), true}}},
      {"procedure_grant_uses_the_stored_name",
       "CREATE DATABASE sales\nUSE sales\nCREATE ROLE r\nGRANT EXECUTE ON PROCEDURE p TO r\n",
       {{"r", P::Execute, O::procedure(std::string("sales") + '\x1f' + "p"), true}}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ScriptDriver d(testing::fresh_dir("grants_" + s.name), EngineOptions{});
    run_script(d, "open\n" + s.script);
    // The first pass asks the store as rebuilt after each statement, the second asks the one built
    // when the database is opened again. A grant that was live in memory but not saved would fail
    // only in the second.
    for (int pass = 0; pass < 2; ++pass) {
      for (const Ask& a : s.asks) {
        EXPECT_EQ(d.db()->roles().has_privilege(a.role, a.privilege, a.object), a.allowed)
            << a.role << " " << rbac::privilege_name(a.privilege) << " " << a.object.debug_string()
            << (pass ? " after reopen" : "");
      }
      run_script(d, "reopen\n");  // the store is rebuilt from the saved catalog
    }
  }
}

TEST_F(UsersTest, GrantAndRoleStateKeepWhatTheyStore) {
  ScriptDriver d(testing::fresh_dir("users_store"), EngineOptions{});
  // Role e inherits "a", which does not exist here. A role-state text is accepted all the same,
  // and the edge stays in the catalog although the store leaves it out.
  run_script(d, R"(
    open
    CREATE ROLE r
    GRANT SELECT ON * TO r
    GRANT select ON * TO r
    CREATE ROLE s GRANTS 'SELECT@*;SELECT@*;;+r;select@;select@a@b'
    CREATE ROLE e GRANTS ';;+a;'
  )");
  const auto& roles = d.db()->catalog().auth_roles;
  using Grants = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The second GRANT differs only in case, so it is found as already held and the list keeps one
  // lower-case entry.
  EXPECT_EQ(roles.at("r").grants, (Grants{{"select", std::nullopt}}));
  // The text for s is read item by item: two equal "SELECT@*" items are both kept, the empty item
  // is skipped and "+r" goes to the inherited names. "select@" gives an empty key, which is not
  // the global object, and "select@a@b" is split at its first "@" into the key "a@b".
  EXPECT_EQ(
      roles.at("s").grants,
      (Grants{
          {"SELECT", std::nullopt}, {"SELECT", std::nullopt}, {"select", ""}, {"select", "a@b"}}));
  EXPECT_EQ(roles.at("s").inherits, std::vector<std::string>{"r"});
  EXPECT_TRUE(roles.at("e").grants.empty());
  EXPECT_EQ(roles.at("e").inherits, std::vector<std::string>{"a"});
  // The store folds the duplicate pairs.
  EXPECT_EQ(d.db()->roles().grants("s").size(), 4u);
}

TEST_F(UsersTest, ShowGrantsAndShowDatabases) {
  ScriptDriver d(testing::fresh_dir("users_show"), EngineOptions{});
  // The rows don't follow the order of the statements: insert on sales.orders is granted first but
  // listed after select. The procedure is named only "p", yet shows as sales.p because sales was
  // the current database at the time. Role r holds nothing and so has no row of its own.
  run_script(d, R"(
    open
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
    CREATE DATABASE sales
    CREATE ROLE r
    CREATE USER u PASSWORD 'pw'
    GRANT INSERT ON sales.orders TO u
    GRANT SELECT ON sales.orders TO u
    USE sales
    GRANT EXECUTE ON PROCEDURE p TO u
    USE default
    GRANT MONITOR ON * TO u
    GRANT SUBSCRIBE ON TOPIC 'a/+' TO u
    GRANT ROLE r TO u
    SHOW GRANTS FOR u
    -- columns: role, privilege, object
    -- ["u","monitor","*"]
    -- ["u","select","sales.orders"]
    -- ["u","insert","sales.orders"]
    -- ["u","subscribe","topic:a/+"]
    -- ["u","execute","proc:sales.p"]
    -- ["u","ROLE","r"]
    SHOW GRANTS FOR nobody
    -- columns: role, privilege, object
    SHOW GRANTS
    -- columns: role, privilege, object
    -- ["u","monitor","*"]
    -- ["u","select","sales.orders"]
    -- ["u","insert","sales.orders"]
    -- ["u","subscribe","topic:a/+"]
    -- ["u","execute","proc:sales.p"]
    -- ["u","ROLE","r"]
    CREATE DATABASE a
    USE sales
    SHOW DATABASES
    -- columns: database, current
    -- ["default",""]
    -- ["a",""]
    -- ["sales","*"]
  )");
  EXPECT_TRUE(d.db()->has_database("default"));
  EXPECT_TRUE(d.db()->has_database("sales"));
  // Database names are matched by exact case.
  EXPECT_FALSE(d.db()->has_database("Default"));
  EXPECT_FALSE(d.db()->has_database("b"));
  // The default database comes first although "a" sorts before it, and "a" stands before "sales"
  // although it was created later.
  EXPECT_EQ(d.db()->database_names(), (std::vector<std::string>{"default", "a", "sales"}));
  // The read-only entry answers SHOW GRANTS too.
  auto read = d.db()->execute_session_read_statement(
      "default", kvoril_sql::ast::Statement(kvoril_sql::ast::Statement::ShowGrants{"r"}));
  // Fatal, because the next line takes the value out of the result.
  ASSERT_TRUE(read) << read.error().to_string();
  const auto* rows = std::get<QueryOutput>(read->value).rows_value();
  ASSERT_NE(rows, nullptr);
  // Role r exists but has no grants, so the answer is an empty set of rows that still carries its
  // three columns.
  EXPECT_TRUE(rows->rows.empty());
  EXPECT_EQ(rows->columns.size(), 3u);
}

// Binary mode keeps the bytes as they are on disk, so the search also works on files that are not
// text.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(UsersTest, PasswordsNeverReachTheDiskAndVerifiersLogIn) {
  ScriptDriver d(testing::fresh_dir("users_secret"), EngineOptions{});
  // The table and its row give the data directory contents besides the catalog, so the search
  // below covers more than one kind of file.
  run_script(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id) VALUES (1)
    CREATE USER u PASSWORD 'sekret'
    ALTER USER u PASSWORD 'sekret2'
    CREATE USER g GSSAPI
  )");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d.data_dir())) {
    if (!e.is_regular_file()) continue;
    ++files;
    // "sekret" is also the start of "sekret2", so one search covers both the first password and
    // the altered one.
    EXPECT_EQ(file_text(e.path()).find("sekret"), std::string::npos) << e.path();
  }
  // Guards against an empty search: with no files found, the loop above would pass without having
  // checked anything.
  EXPECT_GT(files, 1u);
  struct stat st {};
  ASSERT_EQ(::stat((d.data_dir() / "catalog.json").c_str(), &st), 0);
  // The mask keeps only the permission bits. 0600 lets the owner read and write the catalog, which
  // holds the credentials, and gives group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The stored verifier is the altered password's, derived with the full iteration count.
  const auto& user = d.db()->catalog().users.at("u");
  EXPECT_EQ(user.auth_kind, catalog::AuthKind::Scram);
  auto cred = kvoril_auth::scram::ScramCredential::decode(user.credential);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->iterations, kvoril_auth::scram::kDefaultIterations);
  // The salt is random, so the credential can't be compared with a fixed text. Deriving again from
  // the new password with the stored salt and count must give the same value, which it would not
  // if the first password were still in force.
  EXPECT_EQ(*cred,
            kvoril_auth::scram::ScramCredential::derive("sekret2", cred->salt, cred->iterations));
  EXPECT_EQ(d.db()->catalog().users.at("g").credential, "");

  // Only g qualifies: u exists but logs in by password, and "G" differs from g in case.
  EXPECT_EQ(external_user_role(*d.db(), "g"), "g");
  EXPECT_EQ(external_user_role(*d.db(), "u"), std::nullopt);
  EXPECT_EQ(external_user_role(*d.db(), "G"), std::nullopt);
}

TEST_F(UsersTest, PasswordUserIsRefusedWhenTheSystemGivesNoRandomBytes) {
  ScriptDriver d(testing::fresh_dir("users_no_random"), EngineOptions{});
  run_script(d, "open\n");
  // Installed after the database is open, so the failing source affects only the CREATE USER that
  // follows.
  kvoril_auth::crypto::ScopedRandomSource broken(
      [](std::span<std::uint8_t>) -> std::expected<void, std::string> {
        return std::unexpected("no entropy");
      });
  auto got = d.exec("CREATE USER u PASSWORD 'pw'");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("error: constraint violation: OS entropy source read failed"))
      << got[0];
  EXPECT_TRUE(d.db()->catalog().users.empty());
  // No stamp may remain either. The credential is made before the commit, and a stamp left by a
  // failed creation could make a later replay of it look stale.
  EXPECT_TRUE(d.db()->catalog().schema_versions.empty());
}

TEST_F(UsersTest, VerifierReplacesAnExistingUserAndKeepsItsRole) {
  ScriptDriver d(testing::fresh_dir("users_verifier"), EngineOptions{});
  run_script(d, R"(
    open
    CREATE USER u GSSAPI
    GRANT SELECT ON * TO u
  )");
  // 15000 is exactly the minimum. Only smaller counts are refused, so this one is accepted.
  const std::string verifier = verifier_with_iterations(15000);
  const auto before = version(d, "usr:u");
  // User u exists and there is no IF NOT EXISTS, yet this succeeds because a verifier skips the
  // existence checks. It also turns the GSSAPI user into a password user.
  run_script(d, "CREATE USER u VERIFIER '" + verifier + "'\n");
  const auto& user = d.db()->catalog().users.at("u");
  EXPECT_EQ(user.credential, verifier);
  EXPECT_EQ(user.auth_kind, catalog::AuthKind::Scram);
  // The grant made before the replacement still counts, because an existing personal role is kept.
  EXPECT_TRUE(d.db()->roles().has_privilege("u", rbac::Privilege::Select, rbac::Object::global()));
  const auto after = version(d, "usr:u");
  EXPECT_GT(std::pair(after.physical, after.logical), std::pair(before.physical, before.logical));
  // The role was last stamped by the GRANT, earlier than this statement, so it moves up to the
  // same stamp as the user. A role stamp newer than the statement would have stayed.
  EXPECT_EQ(version(d, "rol:u"), after);
}

TEST_F(UsersTest, StampsFollowTheStaleRule) {
  ScriptDriver d(testing::fresh_dir("users_stamps"), EngineOptions{});
  run_script(d, R"(
    open
    CREATE USER u PASSWORD 'pw'
    CREATE ROLE r
  )");
  Database& db = *d.db();
  // Copies, not references, so they still hold the original stamps after the statements below have
  // run.
  const auto user_stamp = version(d, "usr:u");
  const auto role_stamp = version(d, "rol:r");

  // IF NOT EXISTS over an existing user changes nothing, not even the stamp.
  run_script(d, "CREATE USER IF NOT EXISTS u PASSWORD 'x'\n");
  EXPECT_EQ(version(d, "usr:u"), user_stamp);

  // A replay carrying the stored stamp is a no-op for CREATE/DROP USER and CREATE/DROP ROLE.
  const std::string credential = db.catalog().users.at("u").credential;
  for (std::string sql : {"DROP USER u", "DROP ROLE r", "CREATE ROLE r GRANTS 'admin@*'"}) {
    // Each replay carries the stamp stored for its own target: the user's for DROP USER, the
    // role's for the two role statements. A stamp equal to the stored one already counts as stale.
    const auto& v = sql.find("USER") != std::string::npos ? user_stamp : role_stamp;
    auto out = db.execute_session_with_hlc("default", sql, v.physical, v.logical);
    // A stale statement reports success, so the checks after the loop are what show that nothing
    // was changed.
    ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
  }
  EXPECT_EQ(db.catalog().users.at("u").credential, credential);
  EXPECT_TRUE(db.catalog().auth_roles.at("r").grants.empty());
  EXPECT_EQ(version(d, "rol:r"), role_stamp);

  // GRANT has no such rule: an old stamp still applies and re-stamps.
  ASSERT_TRUE(db.execute_session_with_hlc("default", "GRANT SELECT ON * TO r", 1, 0));
  // The role's stamp moves back to 1, since GRANT writes the stamp it was given without comparing
  // it with the stored one.
  EXPECT_EQ(version(d, "rol:r"), (catalog::SchemaVersion{1, 0, false}));
  EXPECT_TRUE(db.roles().has_privilege("r", rbac::Privilege::Select, rbac::Object::global()));

  // DROP … IF EXISTS of missing names still leaves tombstones.
  run_script(d, R"(
    CREATE ROLE ghost
    DROP USER IF EXISTS ghost
    DROP ROLE IF EXISTS nothing
  )");
  // ghost was created as a plain role and no user had that name. DROP USER IF EXISTS still erases
  // the role of the name and leaves tombstones for both keys.
  EXPECT_FALSE(db.catalog().auth_roles.contains("ghost"));
  EXPECT_TRUE(version(d, "usr:ghost").dropped);
  EXPECT_TRUE(version(d, "rol:ghost").dropped);
  EXPECT_TRUE(version(d, "rol:nothing").dropped);
  // A tombstone makes an older replayed creation a no-op.
  const auto tomb = version(d, "usr:ghost");
  // No user ghost exists, so the creation passes the existence check and is stopped only by the
  // tombstone, whose stamp equals its own.
  ASSERT_TRUE(db.execute_session_with_hlc("default", "CREATE USER ghost GSSAPI", tomb.physical,
                                          tomb.logical));
  EXPECT_FALSE(db.catalog().users.contains("ghost"));
}

// Texts as written → the role they parse to, and the rendered text reads back to the same role.
TEST(RoleStateText, ParsesRendersAndRoundTripsSeparators) {
  using Grants = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string text;
    Grants grants;
    std::vector<std::string> inherits;
  };
  // In these literals a doubled backslash is one character, so the escaped topic case reads
  // x\;admin\@\* and gives the single key "topic:x;admin@*". Without the escapes the ";" would end
  // the item and "admin@*" would become a global admin grant.
  const Case cases[] = {
      {"select@*;insert@db:sales;+reader",
       {{"select", std::nullopt}, {"insert", "db:sales"}},
       {"reader"}},
      {";;+a;", {}, {"a"}},
      {"select@", {{"select", ""}}, {}},
      {"select@a@b", {{"select", "a@b"}}, {}},
      {"subscribe@topic:x\\;admin\\@\\*", {{"subscribe", "topic:x;admin@*"}}, {}},
      {"select@\\*", {{"select", "*"}}, {}},
      {"+a\\;admin@*", {}, {"a;admin@*"}},
      // A backslash before an ordinary character is kept.
      {"select@a\\b", {{"select", "a\\b"}}, {}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_role_state(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().to_string();
    EXPECT_EQ(parsed->grants, c.grants) << c.text;
    EXPECT_EQ(parsed->inherits, c.inherits) << c.text;
  }
  // The text comes back unchanged because it already has the renderer's form: grants before
  // inherited names, no empty items and no needless escapes. A text such as ";;+a;" would come
  // back as "+a".
  EXPECT_EQ(render_role_state(*parse_role_state("select@*;insert@db:sales;+reader")),
            "select@*;insert@db:sales;+reader");

  // Whatever the names hold, the rendered text reads back as the same items.
  catalog::AuthRoleDef tricky;
  // The second and third entries differ only in the key: the table key "*" is written "select@\*"
  // and the global grant "select@*". The backslash in "a\b+c" is written doubled and the plus gets
  // its own backslash.
  tricky.grants = {{"subscribe", "topic:x;admin@*"},
                   {"select", "*"},
                   {"select", std::nullopt},
                   {"insert", "db:a\\b+c"},
                   {"select", ""}};
  // These are written with a leading "+" that marks the item, so "+r" becomes "+\+r" and the empty
  // name becomes a lone "+". The name ending in a backslash is followed by a separator, which must
  // not be taken for an escaped character.
  tricky.inherits = {"+r", "x;+admin", "back\\", ""};
  auto back = parse_role_state(render_role_state(tricky));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tricky);
  rbac::RoleStore store;
  catalog::Catalog c;
  c.auth_roles["t"] = tricky;
  store = build_role_store(c);
  // The text "admin@*" appears only inside a topic key and "+admin" only inside an inherited name,
  // so neither may give role t any admin right. The inherited names match no role in this catalog
  // and are left out of the store.
  EXPECT_FALSE(store.has_privilege("t", rbac::Privilege::Admin, rbac::Object::global()));
  EXPECT_TRUE(
      store.has_privilege("t", rbac::Privilege::Subscribe, rbac::Object::mqtt_topic("x;admin@*")));
}

}  // namespace
}  // namespace kvoril_engine::exec
