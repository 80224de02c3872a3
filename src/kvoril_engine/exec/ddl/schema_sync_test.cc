// Schema snapshots: what the catalog renders to, and what replaying a peer's snapshot changes.

#include "kvoril_engine/exec/ddl/schema_sync.h"

#include <gtest/gtest.h>

#include "kvoril_auth/scram.h"
#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"

namespace kvoril_engine::exec {
namespace {

namespace rbac = kvoril_auth::rbac;
using testing::ScriptDriver;

// Checks the rendered snapshot text and the effect of replaying it, using databases opened in
// fresh directories. The fixture's helpers run scripts, issue statements under chosen stamps, and
// carry a snapshot from one database to another; the tests then compare catalogs, privileges,
// engines or stored rows. The fixture holds no databases itself, so each test opens its own. This
// constant is the byte between database and object name in a stored name, as in "sales" + kSep +
// "orders".
const std::string kSep(1, '\x1f');

class SchemaSyncTest : public ::testing::Test {
 protected:
  // A fault is recorded without ending the test, so the lines after a failed script still run.
  void run_script(ScriptDriver& d, std::string_view script) {
    for (const auto& fault : d.run(script)) ADD_FAILURE() << fault;
  }
  // Runs a statement as replicated DDL under a chosen stamp, so the two databases' stamps are
  // ordered by the test rather than by their clocks.
  void at(ScriptDriver& d, std::uint64_t physical, std::string_view sql,
          std::string_view database = "default") {
    // The logical part is fixed at 0, so the physical number alone orders two statements. No
    // incarnation is passed.
    auto out = d.db()->execute_session_with_hlc(database, sql, physical, 0);
    // ASSERT returns from this helper only; the calling test goes on after the recorded failure.
    ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
  }
  // The returned failures are dropped, so a refused entry shows up only through the comparisons
  // that follow.
  void apply(ScriptDriver& from, ScriptDriver& to) {
    apply_schema_snapshot(*to.db(), schema_sync(*from.db()));
  }
  // Rewrites the saved catalog and reopens, for objects whose statements this build lacks.
  void plant(ScriptDriver& d, const std::function<void(catalog::Catalog&)>& change) {
    // Works on a copy, since the driver's catalog goes away with the close below.
    catalog::Catalog c = d.db()->catalog();
    change(c);
    // The database is closed before its catalog file is replaced, and the open afterwards loads
    // the changed file.
    run_script(d, "close\n");
    ASSERT_TRUE(catalog::save_catalog(c, d.data_dir()));
    run_script(d, "open\n");
  }
};

TEST_F(SchemaSyncTest, EmptyCatalogGivesAnEmptySnapshot) {
  ScriptDriver d(testing::fresh_dir("sync_empty"), EngineOptions{});
  run_script(d, "open\n");
  // Databases are rendered without a filter, so this also shows that "default" is not listed among
  // them.
  EXPECT_TRUE(schema_sync(*d.db()).empty());
}

TEST_F(SchemaSyncTest, SnapshotRendersEachObjectWithItsStamp) {
  ScriptDriver d(testing::fresh_dir("sync_render"), EngineOptions{});
  run_script(d, "open\n");
  // The stamps 100 to 112 are used once each, so a stamp in the expected list points back to the
  // statement that set it.
  at(d, 100, "CREATE DATABASE sales");
  at(d, 101, "CREATE TABLE orders (PRIMARY KEY (id)) WITH (ttl = 60000)", "sales");
  at(d, 102,
     "CREATE TABLE big (PRIMARY KEY (a, b)) WITH (memory = true, toast_threshold = 512, "
     "distribute_by = (a))");
  // The name holds a double quote and the key column is a keyword, so both must come out quoted
  // again.
  at(d, 103, "CREATE TABLE \"odd\"\"name\" (PRIMARY KEY (\"select\"))");
  // Creating a user also creates a role of the same name under the same stamp, hence the "CREATE
  // ROLE alice" entry at 104.
  at(d, 104, "CREATE USER alice GSSAPI");
  at(d, 105, "CREATE ROLE reader");
  at(d, 106, "CREATE ROLE r GRANTS 'select@*;insert@db:sales;+reader'");
  at(d, 107, "GRANT SUBSCRIBE ON TOPIC 'it''s;admin@*' TO reader");
  // The topic holds a quote and the characters that separate grants, so the expected text doubles
  // the quote and puts backslashes before the others. The grant also moves the role's stamp from
  // 105 to 107.
  at(d, 108, "CREATE USER gone PASSWORD 'pw'");
  // Dropping the user drops its personal role as well, which leaves two tombstones stamped 109.
  at(d, 109, "DROP USER gone");
  at(d, 110, "CREATE TABLE tmp (PRIMARY KEY (id))", "sales");
  at(d, 111, "DROP TABLE tmp", "sales");
  at(d, 112, "CREATE INDEX by_v ON orders (v, tags[])", "sales");
  // Planted objects get no version record, so they are expected with stamp (0, 0), apart from the
  // one given a record below.
  plant(d, [](catalog::Catalog& c) {
    c.streams["s" + kSep + "chg"] = {
        .table = "s" + kSep + "t", .predicate = "v > 1", .options = {{"k", "it's"}}};
    // Expected to give no entry because of its name prefix.
    c.streams["s" + kSep + "__trg_x"] = {.table = "s" + kSep + "t", .predicate = "true"};
    c.geo_indexes["g1"] = {.table = "places", .path = "loc.point"};
    c.vector_indexes["v1"] = {
        .table = "docs", .path = "emb", .metric = "cosine", .dim = 3, .quantized = true};
    // Names a stream that does not exist, so no trigger can be rendered and no entry is expected.
    c.jobs["orphan"] = {.stream = "missing", .call = "CALL p()", .definer = "admin"};
    // The rollups are listed with m_b first. The snapshot must keep this order and not sort them
    // by name.
    c.timeseries["m"] = {.series_key = {"host"}, .rollups = {{"m_b", 60000}, {"m_a", 3600000}}};
    c.timeseries["m_a"] = {.series_key = {"host"}, .retention_ms = 5, .rollup_of = "m"};
    c.timeseries["m_b"] = {.series_key = {"host"}, .rollup_of = "m"};
    // A non-zero logical part shows that both halves of the stamp reach the entry.
    c.schema_versions["t:m_a"] = {7, 1, false};
    // This table and the next are side tables, which must stay out of the snapshot.
    c.tables["__txnlog__"] = {.primary_key = {"k"}};
    c.tables["__uniq__u"] = {.primary_key = {"k"}};
  });

  const SchemaSnapshot snap = schema_sync(*d.db());
  // Positions matter. Kinds come in snapshot order and names in stored order within a kind, so
  // "orders" follows the tables of "default" because its stored name begins with "sales".
  // Tombstones are ordered by version key: "rol:", "t:", "usr:".
  std::vector<SchemaEntry> want = {
      {"default", "CREATE DATABASE IF NOT EXISTS sales", {100, 0}},
      {"default",
       "CREATE TABLE IF NOT EXISTS big (PRIMARY KEY (a, b)) WITH (memory = true, "
       "toast_threshold = 512, distribute_by = (a))",
       {102, 0}},
      {"default",
       "CREATE TABLE IF NOT EXISTS \"odd\"\"name\" (PRIMARY KEY (\"select\"))",
       {103, 0}},
      {"sales",
       "CREATE TABLE IF NOT EXISTS orders (PRIMARY KEY (id)) WITH (ttl = 60000)",
       {101, 0}},
      {"default", "CREATE TIMESERIES TABLE IF NOT EXISTS m (SERIES KEY (host))", {0, 0}},
      {"default", "CREATE ROLLUP IF NOT EXISTS m_b ON m BUCKET 60000ms", {0, 0}},
      {"default", "CREATE ROLLUP IF NOT EXISTS m_a ON m BUCKET 3600000ms RETENTION 5ms", {7, 1}},
      {"sales", "CREATE INDEX IF NOT EXISTS by_v ON orders (v, tags[])", {112, 0}},
      {"default",
       "CREATE VECTOR INDEX IF NOT EXISTS v1 ON docs (emb) DIM 3 USING cosine QUANTIZED",
       {0, 0}},
      {"s", "CREATE STREAM IF NOT EXISTS chg ON t WHEN (v > 1) WITH (k = 'it''s')", {0, 0}},
      {"default", "CREATE GEO INDEX IF NOT EXISTS g1 ON places (loc.point)", {0, 0}},
      {"default", "CREATE ROLE alice GRANTS ''", {104, 0}},
      {"default", "CREATE ROLE r GRANTS 'select@*;insert@db:sales;+reader'", {106, 0}},
      {"default", "CREATE ROLE reader GRANTS 'subscribe@topic:it''s\\;admin\\@\\*'", {107, 0}},
      {"default", "CREATE USER alice GSSAPI", {104, 0}},
      {"default", "DROP ROLE IF EXISTS gone", {109, 0}},
      {"sales", "DROP TABLE IF EXISTS tmp", {111, 0}},
      {"default", "DROP USER IF EXISTS gone", {109, 0}},
  };
  // Ends the test on a size mismatch, as the loop indexes both lists up to want.size().
  ASSERT_EQ(snap.size(), want.size());
  // Compares field by field so that a failure names the part that differs. The incarnation is not
  // compared here.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(snap[i].database, want[i].database) << i;
    EXPECT_EQ(snap[i].ddl, want[i].ddl) << i;
    EXPECT_EQ(snap[i].stamp, want[i].stamp) << i << " " << snap[i].ddl;
  }
}

TEST_F(SchemaSyncTest, ScramUsersTravelWithTheirVerifier) {
  ScriptDriver a(testing::fresh_dir("sync_scram_a"), EngineOptions{});
  ScriptDriver b(testing::fresh_dir("sync_scram_b"), EngineOptions{});
  // The grant lands on the user's personal role, so it travels in a CREATE ROLE entry and not with
  // the user.
  run_script(a, "open\nCREATE USER u PASSWORD 'pw'\nGRANT SELECT ON * TO u\n");
  run_script(b, "open\n");
  const std::string credential = a.db()->catalog().users.at("u").credential;
  // Guards the loop: without it the test would pass on a snapshot that holds no user at all.
  bool seen = false;
  for (const auto& e : schema_sync(*a.db())) {
    if (e.ddl.starts_with("CREATE USER")) {
      EXPECT_EQ(e.ddl, "CREATE USER u VERIFIER '" + credential + "'");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  apply(a, b);
  // Equal maps mean that the peer stored the same verifier and did not derive a new one.
  EXPECT_EQ(b.db()->catalog().users, a.db()->catalog().users);
  // The role arrives before the user, so this fails if creating the user on the peer resets the
  // grants.
  EXPECT_TRUE(b.db()->roles().has_privilege("u", rbac::Privilege::Select, rbac::Object::global()));
}

TEST_F(SchemaSyncTest, FreshPeerConvergesOnTheSendersCatalog) {
  ScriptDriver a(testing::fresh_dir("sync_fresh_a"), EngineOptions{});
  ScriptDriver b(testing::fresh_dir("sync_fresh_b"), EngineOptions{});
  // Covers live objects and dropped ones. The peer never had "gone", "gone_ix" or "bob", so their
  // drops run against absent names.
  run_script(a, R"(
    open
    CREATE DATABASE sales
    CREATE DATABASE gone
    DROP DATABASE gone
    USE sales
    CREATE TABLE orders (PRIMARY KEY (id)) WITH (ttl = 60000, toast_threshold = 1024)
    USE default
    CREATE TABLE t (PRIMARY KEY (id))
    CREATE UNIQUE INDEX ix ON t (v)
    CREATE INDEX gone_ix ON t (w)
    DROP INDEX gone_ix
    CREATE ROLE "we""ird"
    CREATE ROLE r GRANTS 'select@*;+we"ird'
    GRANT SUBSCRIBE ON TOPIC 'x;admin@*' TO r
    GRANT INSERT ON sales.orders TO r
    CREATE USER alice GSSAPI
    GRANT ROLE r TO alice
    CREATE USER bob PASSWORD 'pw'
    DROP USER bob
  )");
  run_script(b, "open\n");
  apply(a, b);
  // Both are references into the live catalogs, so cb shows the state after each later replay. The
  // idempotence check at the end therefore needs a real copy.
  const auto& ca = a.db()->catalog();
  const auto& cb = b.db()->catalog();
  EXPECT_EQ(cb.databases, ca.databases);
  EXPECT_EQ(cb.tables, ca.tables);
  EXPECT_EQ(cb.indexes, ca.indexes);
  EXPECT_EQ(cb.users, ca.users);
  // Role r sorts before we"ird, which it inherits, so equality also requires the peer to accept a
  // role whose parent has not arrived yet.
  EXPECT_EQ(cb.auth_roles, ca.auth_roles);
  // Includes the tombstones: the peer must record a drop even for a name it never held.
  EXPECT_EQ(cb.schema_versions, ca.schema_versions);
  // The replay must open an engine for the table as well as list it in the catalog.
  EXPECT_TRUE(b.db()->table_engines().contains("sales" + kSep + "orders"));
  // A topic filter holding separators stays one topic grant on the peer.
  EXPECT_FALSE(
      b.db()->roles().has_privilege("alice", rbac::Privilege::Admin, rbac::Object::global()));
  EXPECT_EQ(b.db()->roles().mqtt_filters("alice", rbac::Privilege::Subscribe),
            std::vector<std::string>{"x;admin@*"});
  EXPECT_TRUE(b.db()->roles().has_privilege("alice", rbac::Privilege::Insert,
                                            rbac::Object::table("sales" + kSep + "orders")));
  // Replaying the same snapshot again changes nothing.
  const catalog::Catalog before = cb;
  apply(a, b);
  EXPECT_EQ(b.db()->catalog(), before);
}

// A user made over an existing role keeps that role's grants, and so does its copy on a peer.
TEST_F(SchemaSyncTest, UserOverAnExistingRoleKeepsItsGrantsOnThePeer) {
  ScriptDriver a(testing::fresh_dir("sync_user_role_a"), EngineOptions{});
  ScriptDriver b(testing::fresh_dir("sync_user_role_b"), EngineOptions{});
  run_script(a, "open\n");
  run_script(b, "open\n");
  at(a, 1, "CREATE ROLE u GRANTS 'monitor@*'");
  at(a, 2, "CREATE USER u GSSAPI");
  // The role v is stamped 3 but its user, made next, is stamped 1. The older user statement must
  // neither pull the role's stamp back nor clear its grants.
  at(a, 3, "CREATE ROLE v GRANTS 'drop@*'");
  at(a, 1, "CREATE USER v GSSAPI");
  // Checks the sender first, so a wrong stamp there is not mistaken for a replay error.
  EXPECT_EQ(a.db()->catalog().schema_versions.at("rol:v"), (catalog::SchemaVersion{3, 0, false}));
  apply(a, b);
  EXPECT_EQ(b.db()->catalog().auth_roles, a.db()->catalog().auth_roles);
  // Role and user versions must match too, or a later exchange could treat one side as newer.
  EXPECT_EQ(b.db()->catalog().schema_versions, a.db()->catalog().schema_versions);
  EXPECT_TRUE(b.db()->roles().has_privilege("u", rbac::Privilege::Monitor, rbac::Object::global()));
}

TEST_F(SchemaSyncTest, OnlyNewerStampsChangeTheReceiver) {
  ScriptDriver a(testing::fresh_dir("sync_newer_a"), EngineOptions{});
  ScriptDriver b(testing::fresh_dir("sync_newer_b"), EngineOptions{});
  run_script(a, "open\n");
  run_script(b, "open\n");
  // Older on the sender: its versions of t, r and u lose against the receiver's.
  at(a, 10, "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 5000)");
  at(a, 11, "CREATE ROLE r GRANTS 'admin@*'");
  at(a, 12, "CREATE USER u GSSAPI");
  at(a, 13, "CREATE TABLE gone (PRIMARY KEY (id))");
  // The receiver's stamps 20 to 23 beat the sender's 10 to 13 for the same four names.
  at(b, 20, "CREATE TABLE t (PRIMARY KEY (id))");
  at(b, 21, "CREATE ROLE r GRANTS 'select@t'");
  at(b, 22, "CREATE USER u PASSWORD 'pw'");
  at(b, 23, "CREATE TABLE gone (PRIMARY KEY (id))");
  // Newer on the sender: a table tombstone and a role's grants.
  at(b, 30, "CREATE TABLE dropped (PRIMARY KEY (id))");
  at(b, 31, "CREATE ROLE q GRANTS 'select@*'");
  // The sender creates and drops the table, so its snapshot holds just the tombstone at 41, which
  // beats the receiver's CREATE at 30.
  at(a, 40, "CREATE TABLE dropped (PRIMARY KEY (id))");
  at(a, 41, "DROP TABLE dropped");
  at(a, 42, "CREATE ROLE q GRANTS 'insert@t;+r'");

  apply(a, b);
  const auto& cb = b.db()->catalog();
  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(cb.tables.contains("t"));
  // The sender's ttl of 5000 is stamped 10, so it must not reach the receiver's definition stamped
  // 20.
  EXPECT_EQ(cb.tables.at("t").ttl_ms, std::nullopt);
  EXPECT_EQ(cb.schema_versions.at("t:t"), (catalog::SchemaVersion{20, 0, false}));
  EXPECT_TRUE(cb.tables.contains("gone"));
  // The receiver's password user is kept; the sender's GSSAPI version is older.
  EXPECT_EQ(cb.users.at("u").auth_kind, catalog::AuthKind::Scram);
  EXPECT_FALSE(b.db()->roles().has_privilege("r", rbac::Privilege::Admin, rbac::Object::global()));

  EXPECT_FALSE(cb.tables.contains("dropped"));
  // The engine must be gone too, not just the catalog entry.
  EXPECT_FALSE(b.db()->table_engines().contains("dropped"));
  EXPECT_EQ(cb.schema_versions.at("t:dropped"), (catalog::SchemaVersion{41, 0, true}));
  using Grants = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The newer role state replaces the old one instead of merging with it: the receiver's
  // 'select@*' is gone.
  EXPECT_EQ(cb.auth_roles.at("q").grants, (Grants{{"insert", "t"}}));
  EXPECT_EQ(cb.auth_roles.at("q").inherits, std::vector<std::string>{"r"});
  // Role q inherits r, and the receiver kept its own r with 'select@t'. So q may select from t but
  // not globally.
  EXPECT_FALSE(b.db()->roles().has_privilege("q", rbac::Privilege::Select, rbac::Object::global()));
  EXPECT_TRUE(
      b.db()->roles().has_privilege("q", rbac::Privilege::Select, rbac::Object::table("t")));
}

TEST_F(SchemaSyncTest, NewerTableDefinitionBringsItsTtl) {
  ScriptDriver a(testing::fresh_dir("sync_ttl_a"), EngineOptions{});
  ScriptDriver b(testing::fresh_dir("sync_ttl_b"), EngineOptions{});
  run_script(a, "open\n");
  run_script(b, "open\n");
  // Both sides start from the same definition at stamp 10; the statement at 20 below is what makes
  // the sender newer.
  at(b, 10, "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 9000, toast_threshold = 100)");
  at(a, 10, "CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 9000, toast_threshold = 100)");
  at(a, 20, "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id)) WITH (ttl = 5000)");
  // A local re-run of the statement is not a newer definition.
  run_script(a, "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id)) WITH (ttl = 1)\n");
  ASSERT_EQ(a.db()->catalog().tables.at("t").ttl_ms, 5000);

  apply(a, b);
  const auto& tables = b.db()->catalog().tables;
  EXPECT_EQ(tables.at("t").ttl_ms, 5000);
  // The side table is not in the snapshot, so its new ttl can only come from replaying the
  // statement of t.
  EXPECT_EQ(tables.at("__toast__t").ttl_ms, 5000);
  // The running engines must take the new value as well, without a reopen.
  EXPECT_EQ(b.db()->table_engines().at("t")->ttl_ms(), 5000u);
  EXPECT_EQ(b.db()->table_engines().at("__toast__t")->ttl_ms(), 5000u);
}

// A newer definition brings every option the entry renders, set or cleared; an older one
// changes nothing.
TEST_F(SchemaSyncTest, NewerTableDefinitionBringsEveryOptionItRenders) {
  // The two option strings are the input; the fields after them are what the receiver must hold
  // once the newer definition has been applied.
  struct Case {
    const char* name;
    const char* receiver;  // WITH options of the receiver's older definition ("" for none)
    const char* sender;    // WITH options of the sender's newer one
    std::optional<std::int64_t> ttl;
    bool memory;
    std::optional<std::uint32_t> toast;
    std::vector<std::string> distribute_by;
  };
  const std::vector<Case> cases = {
      {"ttl set", "", "ttl = 5000", 5000, false, std::nullopt, {}},
      {"ttl cleared", "ttl = 5000", "", std::nullopt, false, std::nullopt, {}},
      {"memory set", "", "memory = true", std::nullopt, true, std::nullopt, {}},
      {"memory cleared", "memory = true", "", std::nullopt, false, std::nullopt, {}},
      {"toast threshold set", "", "toast_threshold = 256", std::nullopt, false, 256, {}},
      {"toast threshold changed", "toast_threshold = 64", "toast_threshold = 256", std::nullopt,
       false, 256, {}},
      {"distribute_by set", "", "distribute_by = (a)", std::nullopt, false, std::nullopt, {"a"}},
      {"distribute_by cleared", "distribute_by = (a)", "", std::nullopt, false, std::nullopt, {}},
      {"all at once", "ttl = 1",
       "ttl = 7000, memory = true, toast_threshold = 128, distribute_by = (a)", 7000, true, 128,
       {"a"}},
  };
  // Numbers the directories, so no case opens the files of an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptDriver a(testing::fresh_dir("sync_opts_a" + std::to_string(n)), EngineOptions{});
    ScriptDriver b(testing::fresh_dir("sync_opts_b" + std::to_string(n)), EngineOptions{});
    ++n;
    run_script(a, "open\n");
    run_script(b, "open\n");
    auto create = [](const char* with) {
      // The key has two columns so that distribute_by = (a) names a part of it.
      std::string sql = "CREATE TABLE t (PRIMARY KEY (a, b))";
      // An empty option string leaves out the WITH clause entirely, which is how an option is
      // cleared.
      if (*with != 0) sql += std::string(" WITH (") + with + ")";
      return sql;
    };
    // Stamp 10 against 20 makes the sender's definition the newer one in every case.
    at(b, 10, create(c.receiver));
    at(a, 20, create(c.sender));
    apply(a, b);
    const catalog::TableDef& got = b.db()->catalog().tables.at("t");
    EXPECT_EQ(got.ttl_ms, c.ttl);
    EXPECT_EQ(got.memory, c.memory);
    EXPECT_EQ(got.toast_threshold, c.toast);
    EXPECT_EQ(got.distribute_by, c.distribute_by);
    // The engine must switch kind along with the catalog flag.
    EXPECT_EQ(b.db()->table_engines().at("t")->is_ephemeral(), c.memory);
    // A threshold needs a side table for large values, so one must exist after the replay.
    if (c.toast) {
      EXPECT_TRUE(b.db()->table_engines().contains("__toast__t"));
    }
    EXPECT_EQ(b.db()->catalog().schema_versions.at("t:t"), (catalog::SchemaVersion{20, 0, false}));
    // Back the other way the receiver's definition is older: the sender keeps its own.
    apply(b, a);
    // Entries compare by database, text, stamp and incarnation, so equal snapshots show that both
    // sides hold the same definition under the same version.
    EXPECT_EQ(schema_sync(*a.db()), schema_sync(*b.db()));
  }
}

// A newer definition that turns a table memory-only, and another that turns it durable again,
// keep every stored version (deletions included, under their stamps) and the large values and
// unique claims kept beside the rows; the durable one keeps them all across a reopen.
TEST_F(SchemaSyncTest, MemoryFlipsOfANewerDefinitionKeepTheStoredRows) {
  // This one receives and holds the rows. The other two databases only supply newer definitions of
  // t and never store a row.
  ScriptDriver b(testing::fresh_dir("sync_flip_b"), EngineOptions{});
  ScriptDriver to_memory(testing::fresh_dir("sync_flip_m"), EngineOptions{});
  ScriptDriver to_disk(testing::fresh_dir("sync_flip_d"), EngineOptions{});
  for (ScriptDriver* d : {&b, &to_memory, &to_disk}) run_script(*d, "open\n");
  // Left without its closing parenthesis so that each use below can end it or add the memory
  // option first.
  const std::string table = "CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 64";
  at(b, 10, table + ")");
  at(b, 11, "CREATE UNIQUE INDEX by_v ON t (v)");
  // 300 bytes is above the threshold of 64, so this value goes to the side table.
  const std::string big(300, 'x');
  run_script(b,
             "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')\n"
             "DELETE FROM t WHERE id = 2\n"
             "INSERT INTO t (id, v, body) VALUES (5, 'e', '" + big + "')\n");
  // Part of the table on disk tables, part in the log.
  ASSERT_TRUE(b.db()->tables_mut().at("t")->flush());
  run_script(b, "INSERT INTO t (id, v) VALUES (4, 'd')\n");
  // Reads stored versions including deletions, while visible() below returns live rows. On an
  // error both give an empty list and do not touch the missing result.
  auto stored = [&] {
    auto rows = repair::local_scan_versioned_with_tombstones(*b.db(), "t");
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<repair::VersionedRow>{};
  };
  auto visible = [&] {
    auto rows = testing::visible_rows(*b.db(), "t", nullptr);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<std::pair<Bytes, Document>>{};
  };
  const auto before = stored();
  const auto seen = visible();
  // Five keys are stored: 1, 3, 4, 5 and the deletion of 2. Four of them are visible.
  ASSERT_EQ(before.size(), 5u);
  ASSERT_EQ(seen.size(), 4u);
  // Checks the table and both side tables, in engine and catalog, since large values and unique
  // claims must change kind together with the rows.
  auto kinds_are = [&](bool memory) {
    for (const std::string& name : {std::string("t"), toast_table("t"), uniq_table("by_v")}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(b.db()->table_engines().contains(name));
      EXPECT_EQ(b.db()->table_engines().at(name)->is_ephemeral(), memory) << name;
      EXPECT_EQ(b.db()->catalog().tables.at(name).memory, memory) << name;
    }
  };

  // Stamp 20 is above the receiver's 10, and the 30 used below is above both, so each definition
  // counts as newer in turn.
  at(to_memory, 20, table + ", memory = true)");
  apply(to_memory, b);
  kinds_are(true);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(visible(), seen);

  at(to_disk, 30, table + ")");
  apply(to_disk, b);
  kinds_are(false);
  EXPECT_EQ(stored(), before);
  // Reopening shows that the rows moved back from memory really reached the disk.
  run_script(b, "close\nopen\n");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(visible(), seen);
  // The unique claim of 'a' came through as well.
  const auto refused = b.exec("INSERT INTO t (id, v) VALUES (9, 'a')");
  // Id 9 is unused, so the refusal must come from the claim that row 1 holds on 'a'.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("error: ")) << refused[0];
  EXPECT_EQ(visible(), seen);
}

// A member that missed a DROP TABLE and the CREATE of the same name after it holds the dropped
// table's rows. Told the newer incarnation, it drops them, keeping what it took after that
// CREATE; told the same incarnation again (ALTER, IF NOT EXISTS, a replay) it keeps everything.
TEST_F(SchemaSyncTest, ANewerIncarnationDropsTheRowsOfTheEarlierTableOnly) {
  // This member misses the DROP and the second CREATE, while the other one plays the majority that
  // ran them.
  ScriptDriver cut(testing::fresh_dir("sync_inc_cut"), EngineOptions{});
  ScriptDriver rest(testing::fresh_dir("sync_inc_rest"), EngineOptions{});
  run_script(cut,
             "open\nCREATE TABLE t (PRIMARY KEY (id))\n"
             "INSERT INTO t (id, v) VALUES (1, 'old'), (2, 'old'), (3, 'old')\n"
             "DELETE FROM t WHERE id = 3\n");
  // Puts rows 1 and 2 and the deletion of 3 on disk. Row 4 follows in the log, so the later
  // removal has to cover both places.
  ASSERT_TRUE(cut.db()->tables_mut().at("t")->flush());
  run_script(cut, "INSERT INTO t (id, v) VALUES (4, 'old')\n");
  run_script(rest, "open\n");
  // Carries the definition but no rows; the other member's table starts out empty.
  apply(cut, rest);
  // A name used for the first time has no earlier table to tell apart.
  const Hlc first = cut.db()->catalog().tables.at("t").incarnation;
  EXPECT_EQ(first, Hlc{});
  EXPECT_EQ(rest.db()->catalog().tables.at("t").incarnation, first);

  // The majority saw the rows before the cut (the two clocks are apart only in the test).
  // Held in a local: the loop over a temporary's contents would outlive it.
  const auto seen = repair::local_scan_versioned_with_tombstones(*cut.db(), "t");
  ASSERT_TRUE(seen);
  // Moves the clock past each old row, so the second CREATE is stamped later than all of them.
  // Otherwise an old row could count as written after it.
  for (const auto& r : *seen) rest.db()->clock().observe(r.stamp);
  run_script(rest,
             "DROP TABLE t\nCREATE TABLE t (PRIMARY KEY (id))\n"
             "INSERT INTO t (id, v) VALUES (2, 'new')\n");
  const Hlc second = rest.db()->catalog().tables.at("t").incarnation;
  // The rest of the test depends on this order, so it stops here if the second incarnation is not
  // the later one.
  ASSERT_LT(first, second);
  // A write the cut-off member took after the new CREATE (its clock past that stamp).
  cut.db()->clock().observe(second);
  // The table keeps a clock of its own, which is advanced together with the database's so that row
  // 9 is stamped after the new CREATE.
  cut.db()->tables_mut().at("t")->clock().observe(second);
  run_script(cut, "INSERT INTO t (id, v) VALUES (9, 'after')\n");

  // Lists each stored key with its live flag, so a leftover deletion is noticed too.
  auto stored_keys = [&] {
    std::vector<std::pair<Bytes, bool>> out;
    auto rows = repair::local_scan_versioned_with_tombstones(*cut.db(), "t");
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r.key, r.live);
    }
    return out;
  };
  auto visible_ids = [&] {
    std::vector<std::int64_t> out;
    auto rows = testing::visible_rows(*cut.db(), "t", nullptr);
    EXPECT_TRUE(rows) << rows.error().to_string();
    if (rows) {
      for (const auto& [key, doc] : *rows) {
        const Value* id = doc.get_path("id");
        if (id != nullptr && id->get_int() != nullptr) out.push_back(*id->get_int());
      }
    }
    return out;
  };
  // Keys 1, 2, 4 and 9 plus the deletion of 3.
  ASSERT_EQ(stored_keys().size(), 5u);

  // An older member's push of the new CREATE: no incarnation, but the new version stamp, which
  // the stale stamp rule would then hold against the renewal.
  const auto& v = rest.db()->catalog().schema_versions.at("t:t");
  ASSERT_TRUE(cut.db()->execute_session_with_hlc(
      "default", "CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))", v.physical, v.logical));
  // Both members now hold the same version stamp, so the stamp alone no longer marks the sender's
  // table as newer.
  ASSERT_EQ(cut.db()->catalog().schema_versions.at("t:t"), v);
  // Without an incarnation the statement must leave the old rows in place.
  ASSERT_EQ(stored_keys().size(), 5u);

  // The sender's snapshot has no tombstone for t, because the second CREATE replaced the version
  // record of the drop. The incarnation is the only sign that the table was made anew.
  apply(rest, cut);
  EXPECT_EQ(cut.db()->catalog().tables.at("t").incarnation, second);
  const auto kept = stored_keys();
  // Row 9 alone remains; rows 1, 2 and 4 and the deletion of 3 are gone.
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(visible_ids(), std::vector<std::int64_t>{9});
  run_script(cut, "close\nopen\n");
  // The dropped rows must not return from disk or log when the table is opened again.
  EXPECT_EQ(stored_keys(), kept);
  EXPECT_EQ(cut.db()->catalog().tables.at("t").incarnation, second);

  // The same incarnation again, after changes that keep it, drops nothing.
  run_script(cut, "INSERT INTO t (id, v) VALUES (10, 'later')\n");
  // Both statements reach an existing table. They may renew its version stamp but must keep its
  // incarnation.
  run_script(
      rest,
      "ALTER TABLE t SET (ttl = 86400000)\nCREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id))\n");
  EXPECT_EQ(rest.db()->catalog().tables.at("t").incarnation, second);
  // Replays in both directions, so each member is told an incarnation that it already has.
  apply(rest, cut);
  apply(cut, rest);
  // Row 10 was written after the incarnation was adopted and must survive along with row 9.
  EXPECT_EQ(visible_ids(), (std::vector<std::int64_t>{9, 10}));
  EXPECT_EQ(cut.db()->catalog().tables.at("t").incarnation, second);
  EXPECT_EQ(rest.db()->catalog().tables.at("t").incarnation, second);
  // The earlier incarnation never travels back: the majority's rows stay as they are.
  auto rest_rows = repair::local_scan_versioned_with_tombstones(*rest.db(), "t");
  ASSERT_TRUE(rest_rows);
  // Just the row with id 2 written after the second CREATE.
  EXPECT_EQ(rest_rows->size(), 1u);
}

TEST_F(SchemaSyncTest, BadEntriesAreSkippedAndTheRestApplies) {
  ScriptDriver b(testing::fresh_dir("sync_bad"), EngineOptions{});
  run_script(b, "open\n");
  // The first statement does not parse, and the second parses but its grant lacks the "@" part.
  // The third is valid and must still run.
  SchemaSnapshot snap = {
      {"default", "CREATE TABLE (", {5, 0}},
      {"default", "CREATE ROLE r GRANTS 'select'", {6, 0}},
      {"default", "CREATE ROLE ok GRANTS 'select@*'", {7, 0}},
  };
  auto failures = apply_schema_snapshot(*b.db(), snap);
  // Ends the test on a wrong count, because the next checks index into the list.
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].first, 0u);
  EXPECT_EQ(failures[1].first, 1u);
  EXPECT_EQ(failures[1].second, "constraint violation: bad role state: select");
  EXPECT_TRUE(b.db()->roles().has_privilege("ok", rbac::Privilege::Select, rbac::Object::global()));
  // The refused role must leave nothing behind in the catalog.
  EXPECT_FALSE(b.db()->catalog().auth_roles.contains("r"));
  // No stamp may stay forced on the database after the replay, even when entries failed.
  EXPECT_EQ(b.db()->forced_ddl_stamp, std::nullopt);
}

}  // namespace
}  // namespace kvoril_engine::exec
