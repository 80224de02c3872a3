// Statements from SQL text through the session entry: the data statements, transactions,
// databases, the dispatcher's refusals and the durability of what was acknowledged.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "kvoril_engine/catalog/catalog_file.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/exec/db/local_cluster.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/exec/write/row_keys.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;
using kvoril_types::value::Array;
using testing::ScriptDriver;

// Runs SQL text as scripts in which the "--" lines hold the expected answer, and calls the
// Database behind the same ScriptDriver where a test needs an entry point or argument that a
// script line does not give. Scripts run on one driver continue from the state the last one left.
// States that no statement produces are made by writing the catalog, a row or store files
// directly, followed by an open or reopen where these must be loaded. Since a reopen may replace
// the Database, a reference from driver.db() is taken after it and not used past the next one.
class SessionTest : public ::testing::Test {
 protected:
  // Each mismatch is a nonfatal failure, so one run reports them all, but the steps after a
  // mismatch may start from a state the script did not intend.
  void run_script(ScriptDriver& driver, std::string_view script) {
    for (const auto& fault : driver.run(script)) ADD_FAILURE() << fault;
  }
  // The driver lives only for this call. A test that needs the Database afterwards, or a second
  // script on the same data, has to hold its own driver and use the other overload.
  void run_script(std::string_view name, std::string_view script) {
    ScriptDriver driver(testing::fresh_dir(name), EngineOptions{});
    run_script(driver, script);
  }
};

// Affected counts are rows matched, not rows altered: setting v = v on ids 1 and 2 reports 2. With
// ON CONFLICT DO NOTHING the skipped row is left out, so inserting ids 1 and 7 reports 1.
TEST_F(SessionTest, DataStatementsRoundTripAndSurviveAReopen) {
  // The second transaction updates row 5, which exists only in its own buffer, and deletes
  // committed row 1. After the reopen ids 2, 5 and 7 remain; id 4 went with the rollback. The
  // closing "rows t" checks the stored documents as well as what SELECT returns.
  run_script("round_trip", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')
    -- affected 3
    SELECT id, v FROM t WHERE id >= 2
    -- columns: id, v
    -- [2,"b"]
    -- [3,"c"]
    UPDATE t SET v = 'B' WHERE id = 2
    -- affected 1
    UPDATE t SET v = v WHERE id <= 2
    -- affected 2
    UPDATE t SET v = 'z' WHERE id > 100
    -- affected 0
    DELETE FROM t WHERE id = 3
    -- affected 1
    DELETE FROM t WHERE id = 3
    -- affected 0
    INSERT INTO t (id, v) VALUES (1, 'x') ON CONFLICT DO NOTHING
    -- affected 0
    INSERT INTO t (id, v) VALUES (1, 'x'), (7, 'g') ON CONFLICT DO NOTHING
    -- affected 1
    BEGIN
    INSERT INTO t (id, v) VALUES (4, 'd')
    SELECT id, v FROM t
    -- columns: id, v
    -- [1,"a"]
    -- [2,"B"]
    -- [4,"d"]
    -- [7,"g"]
    ROLLBACK
    BEGIN
    INSERT INTO t (id, v) VALUES (5, 'e')
    DELETE FROM t WHERE id = 1
    -- affected 1
    UPDATE t SET v = 'E' WHERE id = 5
    -- affected 1
    COMMIT
    reopen
    SELECT id, v FROM t
    -- columns: id, v
    -- [2,"B"]
    -- [5,"E"]
    -- [7,"g"]
    rows t
    -- {"id":2,"v":"B"}
    -- {"id":5,"v":"E"}
    -- {"id":7,"v":"g"}
  )");
}

// The index is filled before BEGIN, so it knows nothing of the buffered insert of 'c' and delete
// of 'a'. Both the total (3) and the count of rows other than 'b' (1) are the same inside the
// transaction and after the rollback, so the DISTINCT lists, b and c against a and b, are what
// tell the two states apart.
TEST_F(SessionTest, CountsAndDistinctValuesInsideATransactionSeeItsWrites) {
  run_script("txn_counts", R"(
    open
    CREATE TABLE c (PRIMARY KEY (id))
    INSERT INTO c (id, g) VALUES (1, 'a'), (2, 'b'), (4, 'b')
    plant-index c_g c g
    index-fill c_g
    BEGIN
    INSERT INTO c (id, g) VALUES (3, 'c')
    DELETE FROM c WHERE id = 1
    SELECT COUNT(*) FROM c
    -- columns: count
    -- [3]
    SELECT COUNT(*) FROM c WHERE g = 'b'
    -- columns: count
    -- [2]
    SELECT COUNT(*) FROM c WHERE g <> 'b' OR g IS NULL
    -- columns: count
    -- [1]
    SELECT DISTINCT g FROM c
    -- columns: g
    -- ["b"]
    -- ["c"]
    ROLLBACK
    SELECT COUNT(*) FROM c
    -- columns: count
    -- [3]
    SELECT COUNT(*) FROM c WHERE g <> 'b' OR g IS NULL
    -- columns: count
    -- [1]
    SELECT DISTINCT g FROM c
    -- columns: g
    -- ["a"]
    -- ["b"]
  )");
}

// Each entry point has its own refusal: the session, the session's read path, the calls that take
// no session name, and the data-plane run() beneath them. The exact texts are compared, so
// rewording a message means changing it here too.
TEST_F(SessionTest, DispatcherAndReadEntryRefuseWhatTheyCannotRun) {
  ScriptDriver driver(testing::fresh_dir("refusals"), EngineOptions{});
  run_script(driver, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    BEGIN ATOMIC PARTITION (id = 1)
    -- error: unsupported: BEGIN ATOMIC PARTITION is a cluster statement; the embedded engine's plain BEGIN is already atomic across tables
    SHOW STREAMS
    -- columns: name, table, predicate, consumers, lag
    SET CONFIG a = 'b'
    -- error: unsupported: non-data statement reached the data-plane executor
    INSERT INTO _job_state (id) VALUES (1)
    -- error: constraint violation: table '_job_state' belongs to the job system and is read-only to clients — a hand-written row would be indistinguishable from a real one
  )");
  Database& db = *driver.db();
  // The parse result is dereferenced without a check, so pass only SQL that is known to parse.
  auto parse = [](std::string_view sql) { return *kvoril_sql::parser::parse(sql); };
  auto read = db.execute_session_read_statement("default", parse("INSERT INTO t (id) VALUES (1)"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(),
            "unsupported: statement is not read-only; use the exclusive execution path");
  // The INSERT refused by the read entry must have been turned away before it stored anything.
  run_script(driver, "rows t\n-- (empty)");
  auto direct = db.execute_statement(parse("CREATE DATABASE x"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().to_string(),
            "unsupported: database statements require a multi-database session");
  // The same SHOW DATABASES succeeds further down through the session read entry. What decides is
  // whether the call carries a session's database name, not whether the statement reads.
  auto shown = db.execute_read_statement(parse("SHOW DATABASES"));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().to_string(),
            "unsupported: database statements require a multi-database session");
  // Calling run() on a LocalCluster skips the dispatcher, so SHOW TABLES reaches the executor,
  // which gives the same answer that SET CONFIG gets in the script above.
  LocalCluster lc(db);
  auto show = run(parse("SHOW TABLES"), lc);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().to_string(),
            "unsupported: non-data statement reached the data-plane executor");
  auto shown_read = db.execute_session_read_statement("default", parse("SHOW DATABASES"));
  ASSERT_TRUE(shown_read);
  auto selected = db.execute_session_read_statement("default", parse("SELECT id FROM t"));
  ASSERT_TRUE(selected) << selected.error().to_string();
  const auto* rows = std::get<QueryOutput>(selected->value).rows_value();
  ASSERT_TRUE(rows != nullptr);
  // An empty table still yields a row result with its column names, so a client can tell "no rows"
  // from a statement that returns none by nature.
  EXPECT_EQ(rows->columns, std::vector<std::string>{"id"});
  EXPECT_TRUE(rows->rows.empty());
}

// Database names are case-sensitive: Sales and sales exist side by side, and dropping one leaves
// the other. The default database is listed first and cannot be dropped.
TEST_F(SessionTest, DatabasesAreCreatedListedSwitchedAndDropped) {
  // Both databases own a table t, so the drop of sales must remove only the one stored under the
  // prefixed directory name. An error names a table as the statement wrote it: "nope" from within
  // sales, "sales.nope" from default. The script is a raw string, so \x1f reaches the driver as
  // written, not as a control byte.
  run_script("databases", R"(
    open
    CREATE DATABASE Sales
    CREATE DATABASE sales
    CREATE DATABASE sales
    -- error: database "sales" already exists
    CREATE DATABASE IF NOT EXISTS sales
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
    -- ["Sales",""]
    -- ["sales",""]
    DROP DATABASE default
    -- error: constraint violation: cannot drop the default database
    USE nope
    -- error: database "nope" does not exist
    USE sales
    SHOW DATABASES
    -- columns: database, current
    -- ["default",""]
    -- ["Sales",""]
    -- ["sales","*"]
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 's')
    INSERT INTO nope (id) VALUES (1)
    -- error: table "nope" does not exist
    USE default
    SELECT id, v FROM sales.t
    -- columns: id, v
    -- [1,"s"]
    INSERT INTO sales.nope (id) VALUES (1)
    -- error: table "sales.nope" does not exist
    SELECT id FROM t
    -- error: table "t" does not exist
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 'd')
    exists tables/sales\x1ft
    -- yes
    DROP DATABASE sales
    SELECT id FROM sales.t
    -- error: table "sales.t" does not exist
    exists tables/sales\x1ft
    -- no
    SELECT id, v FROM t
    -- columns: id, v
    -- [1,"d"]
    DROP DATABASE sales
    -- error: database "sales" does not exist
    DROP DATABASE IF EXISTS sales
    USE default
    reopen
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
    -- ["Sales",""]
  )");
}

// Adds catalog records the handlers of this build cannot make, and reopens.
void plant(ScriptDriver& driver, const std::function<void(catalog::Catalog&)>& change) {
  auto cat = catalog::load_catalog(driver.data_dir());
  // A failing ASSERT leaves only this helper, and the calling test carries on with its next line.
  ASSERT_TRUE(cat);
  change(*cat);
  ASSERT_TRUE(catalog::save_catalog(*cat, driver.data_dir()));
  // The open Database still works from the catalog it loaded earlier; the reopen makes it read the
  // one just saved, so no statement should run in between.
  ASSERT_EQ(driver.exec("reopen"), std::vector<std::string>{"ok"});
}

TEST_F(SessionTest, DropDatabaseTakesEveryObjectOrNothing) {
  ScriptDriver driver(testing::fresh_dir("drop_database"), EngineOptions{});
  // The stream's log table is created while no stream s exists. Once the stream record is planted,
  // clients can no longer drop or write a table of that name.
  run_script(driver, R"(
    open
    CREATE DATABASE d
    USE d
    CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 100)
    CREATE TABLE _stream_s (PRIMARY KEY (id))
    INSERT INTO t (id) VALUES (1)
  )");
  // Catalog keys of objects in database d start with this prefix. It is kept apart from the names
  // because a hex escape in a C++ literal swallows every hex digit after it: "\x1fa" would not be
  // the separator followed by an a.
  const std::string q = "d\x1f";
  plant(driver, [&](catalog::Catalog& c) {
    c.streams[q + "s"] = catalog::StreamDef{q + "t", "", {}, std::nullopt, std::nullopt, false};
    c.procedures[q + "p"] = catalog::ProcDef{};
  });
  // DROP TABLE refuses the stream's table on its own, yet DROP DATABASE takes it along with its
  // stream. The side table __toast__t, which comes with t's toast_threshold, must go too.
  run_script(driver, R"(
    exists tables/d\x1ft
    -- yes
    USE d
    DROP TABLE _stream_s
    -- error: constraint violation: table '_stream_s' belongs to stream 's' — use DROP STREAM s
    DROP TABLE _job_state
    -- error: constraint violation: table '_job_state' belongs to the job system — DROP JOB removes a job; these tables keep its state and run history
    INSERT INTO _stream_s (id) VALUES (1)
    -- error: constraint violation: table '_stream_s' belongs to stream 's' and is read-only to clients — a hand-written row would be indistinguishable from a real one
    USE default
    DROP DATABASE d
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
    exists tables/d\x1ft
    -- no
    exists tables/d\x1f__toast__t
    -- no
  )");
  const auto& cat = driver.db()->catalog();
  EXPECT_TRUE(cat.tables.empty());
  EXPECT_TRUE(cat.streams.empty());
  EXPECT_TRUE(cat.procedures.empty());
  // A dropped object leaves its record but keeps an entry in schema_versions marked as dropped.
  // The key starts with the kind of object, so a database, stream, procedure and table cannot
  // collide there.
  for (const std::string& key :
       std::vector<std::string>{"d:d", "str:" + q + "s", "prc:" + q + "p", "t:" + q + "t",
                                "t:" + q + "_stream_s",
                                "t:" + q + "__toast__t"}) {
    SCOPED_TRACE(key);
    auto v = cat.schema_versions.find(key);
    // This has to be an ASSERT, as the next line dereferences the iterator.
    ASSERT_NE(v, cat.schema_versions.end());
    EXPECT_TRUE(v->second.dropped);
  }
}

TEST_F(SessionTest, FailingBackfillLeavesTheStatementsResultAndTheQueue) {
  EngineOptions options;
  options.defer_startup_work = true;  // open leaves the backfill queued
  ScriptDriver driver(testing::fresh_dir("backfill"), options);
  run_script(driver, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a) VALUES (1, 1)
  )");
  {
    // A row that does not decode stops every walk over it.
    Engine* e = *driver.db()->table_engine_mut("t");
    // The undecodable byte replaces the stored row with id 1, going past the statement path that
    // would have encoded it. put_deferred returns with its sync still pending, so the test syncs
    // it before the index is planted.
    auto bad = e->put_deferred(testing::pk_key({Value::from_int(1)}), Bytes{0xee});
    ASSERT_TRUE(bad && bad->pending.sync());
  }
  run_script(driver, "plant-index ix t a building");
  Database& db = *driver.db();
  // Checks the starting point: the backfill is queued and has not yet been tried and logged before
  // the capture of stderr begins.
  EXPECT_EQ(db.pending_index_backfills(), std::vector<std::string>{"ix"});
  ::testing::internal::CaptureStderr();
  // These statements touch only u, whose rows are sound. A failing backfill of another table's
  // index must not turn their results into errors.
  run_script(driver, R"(
    CREATE TABLE u (PRIMARY KEY (id))
    INSERT INTO u (id) VALUES (1)
    -- affected 1
    DELETE FROM u
    -- affected 1
  )");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "kvoril: backfill of index 'ix' failed: constraint violation: corrupt row";
  EXPECT_NE(log.find(line), std::string::npos) << log;
  // Logged when it changes, not after every statement.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  // The failure does not take the index off the queue, so a later attempt remains possible.
  EXPECT_EQ(db.pending_index_backfills(), std::vector<std::string>{"ix"});
}

TEST_F(SessionTest, CreateDefaultDatabaseOnlyIfMissingIsANoOp) {
  ScriptDriver driver(testing::fresh_dir("create_default"), EngineOptions{});
  run_script(driver, "open");
  Database& db = *driver.db();
  // This is a copy, not a reference; comparing the live map with itself would prove nothing.
  const auto versions = db.catalog().schema_versions;
  auto create = [&](bool if_not_exists) {
    return db.execute_session_statement(
        "default", ast::Statement(ast::Statement::CreateDatabase{"default", if_not_exists}));
  };
  EXPECT_TRUE(create(true));
  // A recorded version would show that the statement did something. IF NOT EXISTS on the default
  // database must succeed without leaving one.
  EXPECT_EQ(db.catalog().schema_versions, versions);
  // SHOW DATABASES lists default although the catalog holds no record of it, so code that walks
  // the databases map has to treat it separately.
  EXPECT_FALSE(db.catalog().databases.contains("default"));
  // Without IF NOT EXISTS the refusal is the invalid-name error, not the "already exists" that a
  // second CREATE DATABASE sales gets.
  auto plain = create(false);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().to_string(),
            "constraint violation: invalid database name \"default\": use letters, digits, '_' "
            "or '-' (max 64 chars)");
}

// An object in a database the catalog lacks would be listed by no SHOW DATABASES and dropped
// by no DROP DATABASE: the statement is refused, whether the database is the session's or
// written before the name.
TEST_F(SessionTest, NothingIsCreatedInADatabaseTheCatalogLacks) {
  ScriptDriver driver(testing::fresh_dir("missing_database"), EngineOptions{});
  run_script(driver, "open\nCREATE DATABASE sales\nCREATE TABLE t (PRIMARY KEY (id))");
  Database& db = *driver.db();
  // The session's database is checked even if the statement names another one: CREATE INDEX on
  // default.t fails because the session is in "gone". IF NOT EXISTS does not soften the refusal
  // either, as the nosuchdb case shows.
  struct Case {
    const char* session;
    const char* sql;
    const char* error;  // empty: done
  } cases[] = {
      {"default", "CREATE TABLE nosuchdb5.t2 (PRIMARY KEY (id))",
       "database \"nosuchdb5\" does not exist"},
      {"nosuchdb4", "CREATE TABLE t2 (PRIMARY KEY (id))", "database \"nosuchdb4\" does not exist"},
      {"nosuchdb", "CREATE TIMESERIES TABLE IF NOT EXISTS metrics (SERIES KEY (name), OOO 1h)",
       "database \"nosuchdb\" does not exist"},
      {"gone", "CREATE INDEX t_v ON default.t (v)", "database \"gone\" does not exist"},
      {"sales", "CREATE TABLE t2 (PRIMARY KEY (id))", ""},
      {"default", "CREATE TABLE sales.t3 (PRIMARY KEY (id))", ""},
      {"default", "CREATE TIMESERIES TABLE metrics (SERIES KEY (name))", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = kvoril_sql::parser::parse(c.sql);
    ASSERT_TRUE(parsed);
    // USE refuses a database that does not exist, so the session's name is handed to the call
    // directly.
    auto got = db.execute_session_statement(c.session, std::move(*parsed));
    if (*c.error == '\0') {
      EXPECT_TRUE(got) << got.error().to_string();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  // Plain and timeseries tables live in separate maps, and both are gathered so that a refused
  // statement cannot have left its table in either. Sorting makes the list independent of which
  // map a name came from.
  std::vector<std::string> tables;
  for (const auto& [name, def] : db.catalog().tables) tables.push_back(name);
  for (const auto& [name, def] : db.catalog().timeseries) tables.push_back(name);
  std::sort(tables.begin(), tables.end());
  // Just the three accepted statements add to the original t. The names in sales carry the prefix,
  // whether the database came from the session or was written before the name.
  EXPECT_EQ(tables, (std::vector<std::string>{"metrics", "sales\x1ft2", "sales\x1ft3", "t"}));
  EXPECT_TRUE(db.catalog().indexes.empty());
  run_script(driver, R"(
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
    -- ["sales",""]
  )");
}

TEST_F(SessionTest, InvalidAndStaleDatabaseStatementsChangeNothing) {
  ScriptDriver driver(testing::fresh_dir("stale"), EngineOptions{});
  // Creating and dropping "later" leaves a version marked as dropped, which the stamps below are
  // measured against.
  run_script(driver, "open\nCREATE DATABASE later\nDROP DATABASE later");
  Database& db = *driver.db();
  auto invalid = db.execute_session_statement(
      "default", ast::Statement(ast::Statement::CreateDatabase{"bad name", false}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(),
            "constraint violation: invalid database name \"bad name\": use letters, digits, '_' "
            "or '-' (max 64 chars)");
  // Both stamps are older than the drop just recorded.
  EXPECT_TRUE(db.execute_session_with_hlc("default", "CREATE DATABASE later", 1, 0));
  EXPECT_TRUE(db.execute_session_with_hlc("default", "CREATE DATABASE other", 5, 0));
  // The stamp is set for the length of one statement and must be empty again afterwards.
  EXPECT_FALSE(db.forced_ddl_stamp);
  auto version = db.catalog().schema_versions.at("d:later");
  EXPECT_TRUE(version.dropped);
  // Starting from the recorded drop puts the following stamps after it, whatever the clock said.
  const std::uint64_t t = version.physical + 1000;
  // The drop is applied twice with one stamp, and the repeat succeeds although the plain statement
  // has no IF EXISTS. Delivering the same stamped statement again is therefore harmless.
  EXPECT_TRUE(db.execute_session_with_hlc("default", "DROP DATABASE other", t, 3));
  EXPECT_TRUE(db.execute_session_with_hlc("default", "DROP DATABASE other", t, 3));
  // With equal physical parts the second number decides: (t, 2) is older than the drop at (t, 3),
  // so the create reports success but changes nothing. The create at (t, 4) further down is newer
  // and takes effect.
  EXPECT_TRUE(db.execute_session_with_hlc("default", "CREATE DATABASE other", t, 2));
  run_script(driver, R"(
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
  )");
  EXPECT_TRUE(db.execute_session_with_hlc("default", "CREATE DATABASE other", t, 4));
  auto parse_error = db.execute_session_with_hlc("default", "CREATE DATABAS x", t + 1, 0);
  ASSERT_FALSE(parse_error);
  EXPECT_EQ(parse_error.error().kind(), EngineError::Kind::Parse);
  // The stamp must be gone after a statement that fails too, even one that does not parse.
  EXPECT_FALSE(db.forced_ddl_stamp);
  run_script(driver, R"(
    reopen
    SHOW DATABASES
    -- columns: database, current
    -- ["default","*"]
    -- ["other",""]
  )");
}

TEST_F(SessionTest, QuarantinedTableAnswersWithTheDamage) {
  const std::string damage = "WAL corruption at offset 0: file shorter than footer";
  // The expected message holds two runs of 26 spaces and is compared character for character.
  const std::string blanks(26, ' ');
  const std::string text =
      "error: constraint violation: table 't' is quarantined (files damaged "
      "at startup:" +
      blanks + damage + ") — restore its directory from a backup or" + blanks +
      "wipe-resync this node, or DROP TABLE to discard it";
  // The files are changed while the database is closed. The manifest must name the planted file,
  // or the open would have no reason to read it. The damage stays with table t: the open succeeds,
  // and a query on u gets its ordinary error. DROP TABLE is still accepted, and the recreated t
  // starts empty.
  run_script("quarantined", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id) VALUES (1)
    close
    plant tables/t/sst/00000000000000000001.sst not a table at all
    append tables/t/sst/MANIFEST 0 00000000000000000001.sst\n
    open
    SELECT id FROM t
    -- )" + text + R"(
    INSERT INTO t (id) VALUES (2)
    -- )" + text + R"(
    SELECT id FROM u
    -- error: table "u" does not exist
    DROP TABLE t
    CREATE TABLE t (PRIMARY KEY (id))
    SELECT id FROM t
    -- columns: id
  )");
}

// NOW() has one value for a whole statement, across columns and across rows: three uses in two
// rows must agree.
TEST_F(SessionTest, OneStatementSeesOneNow) {
  ScriptDriver driver(testing::fresh_dir("now"), EngineOptions{});
  run_script(driver, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, a, b) VALUES (1, NOW(), NOW()), (2, NOW(), 0)
  )");
  auto rows = testing::visible_rows(*driver.db(), "t", nullptr);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const Value* a = (*rows)[0].second.get("a");
  ASSERT_TRUE(a != nullptr);
  EXPECT_EQ(a->type(), kvoril_types::value::ValueType::Timestamp);
  // Depends on the row with id 1 coming first, because the other row holds 0 in b.
  EXPECT_EQ(*a, *(*rows)[0].second.get("b"));
  EXPECT_EQ(*a, *(*rows)[1].second.get("a"));
}

// AFTER excludes the given key: past 1 with LIMIT 2 come rows 2 and 3. Inside a transaction that
// refusal wins over the one about the ordering, so p gets the transaction message there and the
// primary-key message outside.
TEST_F(SessionTest, KeySetPagingNamesWhatItNeeds) {
  run_script("after", R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
    INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')
    SELECT id, v FROM t ORDER BY id LIMIT 2 AFTER (1)
    -- columns: id, v
    -- [2,"b"]
    -- [3,"c"]
    CREATE TABLE p (PRIMARY KEY (a, b))
    SELECT a, b FROM p ORDER BY a LIMIT 2 AFTER (1)
    -- error: unsupported: AFTER on a plain SELECT requires ORDER BY the table's single-column primary key ASC
    BEGIN
    SELECT a, b FROM p ORDER BY a LIMIT 2 AFTER (1)
    -- error: unsupported: keyset paging (AFTER) is not available inside an open transaction
    SELECT id FROM t ORDER BY id LIMIT 2 AFTER (1)
    -- error: unsupported: keyset paging (AFTER) is not available inside an open transaction
    ROLLBACK
    SELECT id FROM t ORDER BY v LIMIT 2 AFTER (1)
    -- error: unsupported: AFTER on a plain SELECT requires ORDER BY the table's single-column primary key ASC
  )");
}

// The global index's entries of the rows stored now, as the write path keys them.
std::vector<Bytes> global_entries(Database& db, const std::string& side) {
  // Keys are returned in scan order and the caller compares them with a sorted list, so this
  // relies on the engine scanning in key order.
  std::vector<Bytes> keys;
  auto engine = db.table_engine_mut(side);
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(engine);
  auto entries = (*engine)->scan();
  EXPECT_TRUE(entries);
  for (const auto& p : *entries) keys.push_back(p.key);
  return keys;
}

TEST_F(SessionTest, UpdateOfKeysMovesRowsAndTheirIndexEntries) {
  ScriptDriver driver(testing::fresh_dir("key_update"), EngineOptions{});
  run_script(driver, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
  )");
  // A global index on v and the side table that holds its entries.
  {
    auto cat = catalog::load_catalog(driver.data_dir());
    ASSERT_TRUE(cat);
    // The index is added while t is still empty, so there are no rows to fill it from; every entry
    // it holds later comes from the statements under test.
    cat->indexes["g"] = catalog::IndexDef{"t", {"v"}, false, true, false};
    catalog::TableDef side;
    side.primary_key = {"k"};
    cat->tables[gidx_table("g")] = side;
    ASSERT_TRUE(catalog::save_catalog(*cat, driver.data_dir()));
  }
  // Key collisions are judged on the result of the whole statement. Adding 1 to ids 1 and 2 moves
  // row 1 onto key 2, which is allowed because row 2 leaves it for 3. Moving 3 onto 5 fails, as
  // row 5 stays, and setting every id to 9 fails because the moved rows meet each other.
  // Multiplying by 10 gives 20, 30 and 50, and the transaction turns the last two into 31 and 51.
  run_script(driver, R"(
    open
    INSERT INTO t (id, v) VALUES (1, 'A'), (2, 'B'), (5, 'E')
    UPDATE t SET id = id + 1 WHERE id < 5
    -- affected 2
    rows t
    -- {"id":2,"v":"A"}
    -- {"id":3,"v":"B"}
    -- {"id":5,"v":"E"}
    UPDATE t SET id = 5 WHERE id = 3
    -- error: constraint violation: UPDATE would move a row onto primary key 5, which another row holds; nothing was changed
    UPDATE t SET id = 9
    -- error: constraint violation: UPDATE would move a row onto primary key 9, which another row holds; nothing was changed
    UPDATE t SET id = id * 10
    -- affected 3
    BEGIN
    UPDATE t SET id = id + 1, v = 'moved' WHERE id > 20
    -- affected 2
    COMMIT
    rows t
    -- {"id":20,"v":"A"}
    -- {"id":31,"v":"moved"}
    -- {"id":51,"v":"moved"}
  )");
  std::vector<Bytes> want;
  auto rows = testing::visible_rows(*driver.db(), "t", nullptr);
  ASSERT_TRUE(rows);
  for (const auto& [pk, doc] : *rows) {
    // The expected entries are computed from the rows as they now stand. An entry left behind
    // under a former key or value would make the lists differ. The two rows with v 'moved' are
    // told apart by the primary key in the entry.
    want.push_back(*gidx_entry_key({*doc.get("v")}, pk));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(global_entries(*driver.db(), gidx_table("g")), want);
}

TEST_F(SessionTest, InsertWhoseLogSyncFailsSaysItsDurabilityIsUnknown) {
  auto fault_fs = std::make_shared<kvoril_storage::posfile::FaultFs>();
  EngineOptions options;
  options.fs = fault_fs;
  ScriptDriver driver("/data", options);
  run_script(driver, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id))
  )");
  namespace op = kvoril_storage::posfile::op;
  // Added after the table exists, so the setup is unaffected, and limited to the files of t. Both
  // kinds of sync are covered, so it does not matter which one the log uses.
  fault_fs->add_fault(kvoril_storage::posfile::Fault{.ops = op::kSyncData | op::kSyncAll,
                                                     .path_contains = "tables/t/"});
  // The cause in the middle of the message comes from the file system, so this checks the two ends
  // instead of comparing a script line.
  auto got = driver.exec("INSERT INTO t (id) VALUES (1)");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("error: storage error: ")) << got[0];
  EXPECT_TRUE(
      got[0].ends_with("; the statement's changes are applied and visible, but whether "
                       "they are durable is unknown"))
      << got[0];
  // The statement returned an error, yet its row is visible. A caller must not read this error as
  // "nothing was inserted".
  run_script(driver, R"(
    rows t
    -- {"id":1}
  )");
}

}  // namespace
}  // namespace kvoril_engine::exec
