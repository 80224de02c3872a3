// Definition statements: CREATE, ALTER, DROP, GRANT and REVOKE, text to record or error.

#include <gtest/gtest.h>

#include "kvoril_sql/parser.h"

namespace kvoril_sql::parser {
namespace {

// Folds success and failure into one string so that a table row can expect either. parse has to
// use up the whole text: tokens left after a complete statement come back as an error expecting
// end of input, so a row also proves that its form stops where it should.
std::string outcome(std::string_view sql) {
  auto r = parse(sql);
  if (r) return r->debug_string();
  return "error: " + r.error().to_string();
}

// expected owns its text because some rows build it from shared pieces, such as table_record or a
// common message prefix; sql points at string literals.
struct Case {
  const char* sql;
  std::string expected;  // the statement's debug form, or "error: " and the display text
};

// EXPECT, not ASSERT, so one failing row does not hide the rows after it. Since the rows all fail
// at this same line, the statement is printed to tell them apart.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(c.sql), c.expected) << c.sql;
}

// The name stands twice because the outer one is the statement kind and the inner one the record
// it holds. Fields have to be listed in the record's debug order, and a row must spell out all of
// them, defaults included.
std::string table_record(std::string_view fields) {
  return "CreateTable(CreateTable { " + std::string(fields) + " })";
}

// Covers how apply_table_option reads values and which message a bad value gets. Errors are
// compared as full text, so changing a message in the parser means changing it here.
TEST(SqlDdlCreate, TablesAndTheirOptions) {
  // The option fields of a table without WITH: witness is on, memory is off, and the optional
  // numbers are None. Rows that set an option write the fields out again with their own values.
  const std::string defaults =
      "ttl_ms: None, memory: false, replication: None, nodes: [], witness: true, "
      "toast_threshold: None, distribute_by: []";
  // 30d is 30 * 86400000 = 2592000000 ms. A repeated option keeps its last value, so ttl = 5, ttl
  // = 9 gives 9, and toast_threshold = 0 gives None while 4096 is stored. 4294967296 is one above
  // the largest unsigned 32-bit value and fails as a number, whereas 0 parses and fails the range
  // check with another message. The list (x, y) reaches the option code as "x,y" and is split
  // again. A ttl of '30d' is no number, while '-5' is one but lies below 1, hence the two
  // messages.
  check({
      {"CREATE TABLE t (PRIMARY KEY (id))",
       table_record("name: \"t\", if_not_exists: false, primary_key: [\"id\"], " + defaults)},
      {"CREATE TABLE db1.t (PRIMARY KEY (a, b)) WITH (ttl = 30d, memory = TRUE)",
       table_record("name: \"db1.t\", if_not_exists: false, primary_key: [\"a\", \"b\"], "
                    "ttl_ms: Some(2592000000), memory: true, replication: None, nodes: [], "
                    "witness: true, toast_threshold: None, distribute_by: []")},
      {"CREATE TABLE IF NOT EXISTS t (PRIMARY KEY (id)) WITH (memory = 1, witness = 'false', "
       "toast_threshold = 0, ttl = 5, ttl = 9)",
       table_record("name: \"t\", if_not_exists: true, primary_key: [\"id\"], ttl_ms: Some(9), "
                    "memory: true, replication: None, nodes: [], witness: false, "
                    "toast_threshold: None, distribute_by: []")},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 1, toast_threshold = 4096)",
       table_record("name: \"t\", if_not_exists: false, primary_key: [\"id\"], ttl_ms: None, "
                    "memory: false, replication: Some(1), nodes: [], witness: true, "
                    "toast_threshold: Some(4096), distribute_by: []")},
      // Members are split at commas, trimmed of blanks, and empty ones dropped.
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (nodes = 'a,,b', distribute_by = (x, y))",
       table_record("name: \"t\", if_not_exists: false, primary_key: [\"id\"], ttl_ms: None, "
                    "memory: false, replication: None, nodes: [\"a\", \"b\"], witness: true, "
                    "toast_threshold: None, distribute_by: [\"x\", \"y\"]")},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (nodes = ' a, b ')",
       table_record("name: \"t\", if_not_exists: false, primary_key: [\"id\"], ttl_ms: None, "
                    "memory: false, replication: None, nodes: [\"a\", \"b\"], witness: true, "
                    "toast_threshold: None, distribute_by: []")},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = '30d')",
       "error: ttl must be a duration or integer ms, got '30d'"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = 0)", "error: ttl must be positive"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (ttl = '-5')", "error: ttl must be positive"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (memory = 'yes')",
       "error: memory must be true or false, got 'yes'"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (witness = TRUE, witness = 'True')",
       "error: witness must be true or false, got 'True'"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 0)",
       "error: replication must be >= 1"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 1.5)",
       "error: replication must be a positive integer, got '1.5'"},
      // Float values are their shortest digits, never the double's exact binary expansion.
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 1e23)",
       "error: replication must be a positive integer, got '100000000000000000000000'"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 4294967296)",
       "error: replication must be a positive integer, got '4294967296'"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (replication = 2, nodes = 'alpha')",
       "error: replication and nodes are mutually exclusive (pinned placement IS the replica "
       "count)"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (nodes = ',')",
       "error: nodes needs at least one member"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (distribute_by = ' , ')",
       "error: distribute_by needs at least one column"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (toast_threshold = 'big')",
       "error: toast_threshold must be a byte count, got 'big'"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH (shards = 4)",
       "error: unknown table option 'shards' (supported: ttl, memory, replication, nodes, "
       "witness, toast_threshold, distribute_by)"},
      {"CREATE TABLE t (PRIMARY KEY (id)) WITH x",
       "error: unexpected token \"Ident(\\\"x\\\")\", expected LParen"},
      {"CREATE TABLE t (id, PRIMARY KEY (id))",
       "error: unexpected token \"Ident(\\\"id\\\")\", expected Primary"},
      {"CREATE TABLE IF EXISTS t (PRIMARY KEY (a))",
       "error: unexpected token \"Keyword(Exists)\", expected Not"},
  });
}

// Search indexes serve here because CREATE SEARCH INDEX hands its options on without checking
// names or values, so the record shows exactly what the option list produced.
TEST(SqlDdlCreate, OptionListValues) {
  // Values end up as text: 7d is 604800000 ms, 5m is 300000 ms, 0.50 loses its trailing zero, 2.0
  // becomes "2" and TRUE becomes "true". Keys are folded to lower case, also in errors, as N = -1
  // shows. Parenthesised names and bracketed strings are both joined with commas, so a member
  // keeps inner blanks ('b c') and an empty list gives empty text. Duplicates stay in order, and
  // the reader of the pairs has to pick one. A minus sign is its own token, so a negative number
  // has to be quoted.
  check({
      {"CREATE SEARCH INDEX s ON t (title) WITH (retention = 7d, ratio = 0.50, ooo = 5m, "
       "Storage.Codec = 'lz4', columns = (a, 'b c'), stopwords = ['x', 'y'], tags = [], "
       "enabled = TRUE, x = 1, x = 2, w = 2.0)",
       "CreateSearchIndex(CreateSearchIndex { name: \"s\", if_not_exists: false, table: \"t\", "
       "paths: [\"title\"], options: [(\"retention\", \"604800000\"), (\"ratio\", \"0.5\"), "
       "(\"ooo\", \"300000\"), (\"storage.codec\", \"lz4\"), (\"columns\", \"a,b c\"), "
       "(\"stopwords\", \"x,y\"), (\"tags\", \"\"), (\"enabled\", \"true\"), (\"x\", \"1\"), "
       "(\"x\", \"2\"), (\"w\", \"2\")] })"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (mode = fast)",
       "error: expected a literal value for option mode, found Ident(\"fast\")"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (N = -1)",
       "error: expected a literal value for option n, found Minus"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (n = NULL)",
       "error: expected a literal value for option n, found Keyword(Null)"},
      {"CREATE SEARCH INDEX s ON t (title) WITH ()",
       "error: unexpected token \"RParen\", expected identifier"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (a = 1,)",
       "error: unexpected token \"RParen\", expected identifier"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (dim = 3)",
       "error: unexpected token \"Keyword(Dim)\", expected identifier"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (a 3)",
       "error: unexpected token \"Int(3)\", expected Eq"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (c = (a, 1))",
       "error: expected a column name in c list, found Int(1)"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (c = ['a', b])",
       "error: expected a quoted string in c list, found Ident(\"b\")"},
      {"CREATE SEARCH INDEX s ON t (title) WITH (c = 1",
       "error: unexpected end of input, expected RParen"},
      // Without "with (" nothing is consumed; the caller reports the leftover word.
      {"CREATE SEARCH INDEX s ON t (title, body) with x",
       "error: unexpected token \"Ident(\\\"with\\\")\", expected end of input"},
  });
}

// Index, rollup, time-series and database forms, with the kind written in mixed or lower case in
// several rows: neither keywords nor contextual words depend on case.
TEST(SqlDdlCreate, IndexesRollupsAndDatabases) {
  // 90d is 90 * 86400000 = 7776000000 ms, 1h is 3600000 and 5m is 300000. The vector rows show
  // that clauses are free in order, that the last DIM wins and that DIM 0 counts as given. Index
  // flags take true and false but not 1. UNIQUE with global = false is accepted, since the clash
  // depends on the final value and not on the option being named. A bare number is no duration:
  // BUCKET 5 is an Int token. CREATE SEQUENCE and a lone CREATE expect the same words, one naming
  // the token and the other the end of input.
  check({
      {"CREATE VECTOR INDEX v ON t (emb) USING l2 DIM 3 DIM 4 EMBED quantized",
       "CreateVectorIndex(CreateVectorIndex { name: \"v\", if_not_exists: false, table: \"t\", "
       "path: \"emb\", dim: 4, metric: \"l2\", embed: true, quantized: true })"},
      {"CREATE VECTOR INDEX IF NOT EXISTS v ON db.t (a.emb) DIM 0",
       "CreateVectorIndex(CreateVectorIndex { name: \"v\", if_not_exists: true, table: \"db.t\", "
       "path: \"a.emb\", dim: 0, metric: \"cosine\", embed: false, quantized: false })"},
      {"CREATE VECTOR INDEX v ON t (emb) EMBED", "error: CREATE VECTOR INDEX requires DIM <n>"},
      {"CREATE INDEX i ON t (tags[], a.b)",
       "CreateIndex(CreateIndex { name: \"i\", if_not_exists: false, table: \"t\", paths: "
       "[\"tags[]\", \"a.b\"], unique: false, global: false, ready: false })"},
      {"create Unique index if not exists i ON t (a) WITH (ready = true, global = false)",
       "CreateIndex(CreateIndex { name: \"i\", if_not_exists: true, table: \"t\", paths: "
       "[\"a\"], unique: true, global: false, ready: true })"},
      {"CREATE UNIQUE INDEX i ON t (tags[]) WITH (global = true)",
       "error: UNIQUE and global indexes cannot be combined"},
      {"CREATE INDEX i ON t (a) WITH (global = 1)", "error: global must be true or false, got '1'"},
      {"CREATE INDEX i ON t (a) WITH (shards = 2)",
       "error: unknown CREATE INDEX option 'shards' (supported: global)"},
      {"CREATE GEO INDEX g ON t (loc.point)",
       "CreateGeoIndex(CreateGeoIndex { name: \"g\", if_not_exists: false, table: \"t\", path: "
       "\"loc.point\" })"},
      {"CREATE TIMESERIES TABLE m (SERIES KEY (host), RETENTION 90d, OOO 5m)",
       "CreateTimeseriesTable(CreateTimeseriesTable { name: \"m\", if_not_exists: false, "
       "series_key: [\"host\"], retention_ms: Some(7776000000), ooo_ms: Some(300000) })"},
      {"CREATE TIMESERIES TABLE m (SERIES KEY (host), RETENTION '90d')",
       "error: expected a duration like 30d or 12h, found Str(\"90d\")"},
      {"CREATE TIMESERIES TABLE m (SERIES KEY (host), TTL 5m)",
       "error: unexpected token \"Ident(\\\"TTL\\\")\", expected RETENTION or OOO"},
      {"CREATE ROLLUP r ON m BUCKET 5m",
       "CreateRollup(CreateRollup { name: \"r\", if_not_exists: false, table: \"m\", bucket_ms: "
       "300000, retention_ms: None })"},
      {"CREATE ROLLUP IF NOT EXISTS db.r ON db.m BUCKET 1h RETENTION 90d",
       "CreateRollup(CreateRollup { name: \"db.r\", if_not_exists: true, table: \"db.m\", "
       "bucket_ms: 3600000, retention_ms: Some(7776000000) })"},
      {"CREATE ROLLUP r ON m BUCKET 5", "error: BUCKET expects a duration like 5m, found Int(5)"},
      {"CREATE ROLLUP r ON m BUCKET 5m RETENTION 'x'",
       "error: RETENTION expects a duration like 90d, found Str(\"x\")"},
      {"create database IF NOT EXISTS shop",
       "CreateDatabase { name: \"shop\", if_not_exists: true }"},
      {"CREATE Database shop", "CreateDatabase { name: \"shop\", if_not_exists: false }"},
      {"CREATE SEQUENCE s",
       "error: unexpected token \"Ident(\\\"SEQUENCE\\\")\", expected TABLE, INDEX, or DATABASE"},
      {"CREATE", "error: unexpected end of input, expected TABLE, INDEX, or DATABASE"},
  });
}

// The captured text of predicates and calls is compared here along with the tree, so a change in
// either the token renderer or the order of capture and parse shows up in these rows.
TEST(SqlDdlCreate, StreamsTriggersJobsUsersAndRoles) {
  // The outer parentheses of WHEN are not part of predicate_sql, but inner ones are. The call text
  // starts with CALL in the case written and gains a blank before its parenthesis. 'a''b' holds
  // a'b in the tree and is doubled again in the text. A bare 5m is stored as "300000ms" for EVERY
  // and refused for CRON, while quoted schedules stay as they are, double blanks included. DEFINER
  // needs a quoted string, so admin fails. A verifier shows as Some(<redacted>), which still tells
  // that one was given.
  check({
      {"CREATE STREAM s ON orders WHEN (status = 'paid')",
       "CreateStream(CreateStream { name: \"s\", if_not_exists: false, table: \"orders\", "
       "predicate: Binary { op: Eq, left: Column(\"status\"), right: Literal(String(\"paid\")) }, "
       "predicate_sql: \"status = 'paid'\", options: [] })"},
      {"CREATE STREAM IF NOT EXISTS s ON db.orders WHEN ((a = 1) OR (b = 2)) WITH (retention = 7d)",
       "CreateStream(CreateStream { name: \"s\", if_not_exists: true, table: \"db.orders\", "
       "predicate: Binary { op: Or, left: Binary { op: Eq, left: Column(\"a\"), right: "
       "Literal(Int(1)) }, right: Binary { op: Eq, left: Column(\"b\"), right: Literal(Int(2)) } "
       "}, predicate_sql: \"(a = 1) OR (b = 2)\", options: [(\"retention\", \"604800000\")] })"},
      {"CREATE STREAM s ON orders",
       "error: unexpected end of input, expected WHEN (<predicate>) after the stream's table"},
      {"CREATE TRIGGER t ON orders WHEN (x > 1) CALL audit(x, 'a''b') DEFINER 'O''Brien' WITH "
       "(k = 'a')",
       "CreateTrigger(CreateTrigger { name: \"t\", if_not_exists: false, table: \"orders\", "
       "predicate: Binary { op: Gt, left: Column(\"x\"), right: Literal(Int(1)) }, "
       "predicate_sql: \"x > 1\", call_sql: \"CALL audit (x, 'a''b')\", call: Call { name: "
       "\"audit\", args: [Column(\"x\"), Literal(String(\"a'b\"))] }, definer: "
       "Some(\"O'Brien\"), options: [(\"k\", \"a\")] })"},
      {"CREATE TRIGGER t orders WHEN (x > 1) CALL p()", "error: trigger t needs ON <table>"},
      {"CREATE TRIGGER t ON orders (x > 1) CALL p()",
       "error: unexpected token \"LParen\", expected WHEN (<predicate>) after trigger t's table"},
      {"CREATE TRIGGER t ON orders WHEN (x > 1) p()",
       "error: unexpected token \"Ident(\\\"p\\\")\", expected CALL <procedure>(\xE2\x80\xA6) in "
       "trigger t"},
      {"CREATE TRIGGER t ON orders WHEN (x > 1) CALL p() DEFINER admin",
       "error: expected a quoted string, found Keyword(Admin)"},
      {"CREATE JOB j ON SCHEDULE EVERY 5m CALL p()",
       "CreateJob(CreateJob { name: \"j\", if_not_exists: false, schedule_kind: \"every\", "
       "schedule: \"300000ms\", call_sql: \"CALL p ()\", call: Call { name: \"p\", args: [] }, "
       "definer: None, options: [] })"},
      {"CREATE JOB IF NOT EXISTS j ON SCHEDULE EVERY '10s' CALL p() DEFINER 'ops' WITH "
       "(retries = 3)",
       "CreateJob(CreateJob { name: \"j\", if_not_exists: true, schedule_kind: \"every\", "
       "schedule: \"10s\", call_sql: \"CALL p ()\", call: Call { name: \"p\", args: [] }, "
       "definer: Some(\"ops\"), options: [(\"retries\", \"3\")] })"},
      {"create job j on schedule Cron '0  3 * * *' call p(1)",
       "CreateJob(CreateJob { name: \"j\", if_not_exists: false, schedule_kind: \"cron\", "
       "schedule: \"0  3 * * *\", call_sql: \"call p (1)\", call: Call { name: \"p\", args: "
       "[Literal(Int(1))] }, definer: None, options: [] })"},
      {"CREATE JOB j ON SCHEDULE CRON 5m CALL p()",
       "error: job j: CRON takes a quoted value, found Duration(300000)"},
      {"CREATE JOB j ON SCHEDULE EVERY 5 CALL p()",
       "error: job j: EVERY takes a quoted value, found Int(5)"},
      {"CREATE JOB j ON EVERY 5m CALL p()",
       "error: unexpected token \"Ident(\\\"EVERY\\\")\", expected SCHEDULE after ON"},
      {"CREATE JOB j SCHEDULE EVERY 5m CALL p()", "error: job j needs ON SCHEDULE \xE2\x80\xA6"},
      {"CREATE JOB j ON SCHEDULE DAILY CALL p()",
       "error: unexpected token \"Ident(\\\"DAILY\\\")\", expected EVERY '<duration>' or CRON "
       "'<expr>'"},
      {"CREATE JOB j ON SCHEDULE EVERY 5m SELECT 1",
       "error: unexpected token \"Keyword(Select)\", expected CALL <procedure>(\xE2\x80\xA6) in "
       "job j"},
      {"CREATE USER IF NOT EXISTS u GSSAPI",
       "CreateUser(CreateUser { name: \"u\", if_not_exists: true, password: None, verifier: "
       "None, gssapi: true })"},
      {"CREATE USER u VERIFIER 'SCRAM-SHA-256$4096:abc'",
       "CreateUser(CreateUser { name: \"u\", if_not_exists: false, password: None, verifier: "
       "Some(<redacted>), gssapi: false })"},
      {"CREATE USER u", "error: unexpected end of input, expected PASSWORD, VERIFIER, or GSSAPI"},
      {"CREATE ROLE r", "CreateRole { name: \"r\", if_not_exists: false, state: None }"},
      {"CREATE ROLE r GRANTS '{\"a\":  1}'",
       "CreateRole { name: \"r\", if_not_exists: false, state: Some(\"{\\\"a\\\":  1}\") }"},
  });
}

// Accepted forms next to near misses that leave out or replace one required word.
TEST(SqlDdlAlterDrop, Forms) {
  // Failures differ in what they name. A missing quoted string gives the form's own message
  // without the token, as in ALTER NODE alpha. A wrong word gives the token and the words
  // expected, as with LABEL. ALTER INDEX falls through to the last branch and so expects Table.
  // Options are stored as text, 1h as 3600000. RENAME COLUMN takes paths and RENAME TO a qualified
  // name. IF EXISTS stands after the object kind: before it, IF is taken for a wrong kind, and IF
  // without EXISTS is an error at the next word.
  check({
      {"ALTER NODE 'alpha' SET NAME 'east'", "AlterNodeName { node: \"alpha\", name: \"east\" }"},
      {"ALTER NODE alpha SET NAME 'x'",
       "error: ALTER NODE takes a quoted alias / dotted name / id"},
      {"ALTER NODE 'a' SET LABEL 'x'",
       "error: unexpected token \"Ident(\\\"LABEL\\\")\", expected NAME after ALTER NODE ... SET"},
      {"ALTER NODE 'a' SET NAME x", "error: ALTER NODE ... SET NAME takes a quoted name"},
      {"ALTER CLUSTER ADD NODE 'delta'", "AlterCluster { add: true, node: \"delta\" }"},
      {"alter cluster remove node 'gamma'", "AlterCluster { add: false, node: \"gamma\" }"},
      {"ALTER CLUSTER DROP NODE 'x'",
       "error: unexpected token \"Keyword(Drop)\", expected ADD, REMOVE, or SET after ALTER "
       "CLUSTER"},
      {"ALTER CLUSTER ADD 'x'",
       "error: unexpected token \"Str(\\\"x\\\")\", expected NODE after ALTER CLUSTER ADD/REMOVE"},
      {"ALTER CLUSTER ADD NODE x",
       "error: ALTER CLUSTER ADD/REMOVE NODE takes a quoted 'host:port' / id"},
      {"ALTER CLUSTER SET NAME 'prod'", "AlterClusterName { name: \"prod\" }"},
      {"ALTER CLUSTER SET NAME prod", "error: ALTER CLUSTER SET NAME takes a quoted name"},
      {"ALTER CLUSTER SET LABEL 'x'",
       "error: unexpected token \"Ident(\\\"LABEL\\\")\", expected NAME after ALTER CLUSTER SET"},
      {"ALTER TABLE db1.t SET (ttl = 1h)",
       "AlterTable(AlterTable { name: \"db1.t\", action: SetOptions { options: [(\"ttl\", "
       "\"3600000\")] } })"},
      {"ALTER TABLE t RENAME COLUMN a.b TO a.c",
       "AlterTable(AlterTable { name: \"t\", action: RenameColumn { from: \"a.b\", to: \"a.c\" } "
       "})"},
      {"ALTER TABLE t RENAME TO db.u",
       "AlterTable(AlterTable { name: \"t\", action: RenameTable { new_name: \"db.u\" } })"},
      {"ALTER TABLE t RENAME a", "error: unexpected token \"Ident(\\\"a\\\")\", expected To"},
      {"ALTER TABLE t DROP a", "error: unexpected token \"Keyword(Drop)\", expected Rename"},
      {"ALTER INDEX i SET (x = 1)", "error: unexpected token \"Keyword(Index)\", expected Table"},
      {"ALTER SEARCH INDEX s SET (analyzer = 'english')",
       "AlterSearchIndex { name: \"s\", options: [(\"analyzer\", \"english\")] }"},
      {"ALTER VECTOR INDEX v SET (ef = 64)",
       "AlterVectorIndex { name: \"v\", options: [(\"ef\", \"64\")] }"},
      {"ALTER USER u", "error: unexpected end of input, expected Password"},
      {"DROP TABLE IF EXISTS db1.t", "DropTable { name: \"db1.t\", if_exists: true }"},
      {"DROP Stream s", "DropStream { name: \"s\", if_exists: false }"},
      {"DROP STREAM IF EXISTS s", "DropStream { name: \"s\", if_exists: true }"},
      {"DROP VECTOR INDEX IF EXISTS v", "DropVectorIndex { name: \"v\", if_exists: true }"},
      {"DROP SEARCH INDEX s", "DropSearchIndex { name: \"s\", if_exists: false }"},
      {"drop geo index g", "DropGeoIndex { name: \"g\", if_exists: false }"},
      {"DROP INDEX i", "DropIndex { name: \"i\", if_exists: false }"},
      {"DROP JOB j", "DropJob { name: \"j\", if_exists: false }"},
      {"DROP TRIGGER IF EXISTS t", "DropTrigger { name: \"t\", if_exists: true }"},
      {"DROP PROCEDURE p", "DropProcedure { name: \"p\", if_exists: false }"},
      {"DROP DATABASE IF EXISTS shop", "DropDatabase { name: \"shop\", if_exists: true }"},
      {"DROP USER u", "DropUser { name: \"u\", if_exists: false }"},
      {"DROP ROLE IF EXISTS r", "DropRole { name: \"r\", if_exists: true }"},
      {"DROP IF EXISTS TABLE t",
       "error: unexpected token \"Keyword(If)\", expected TABLE, INDEX, VECTOR INDEX, SEARCH "
       "INDEX, or DATABASE"},
      {"DROP VIEW v",
       "error: unexpected token \"Ident(\\\"VIEW\\\")\", expected TABLE, INDEX, VECTOR INDEX, "
       "SEARCH INDEX, or DATABASE"},
      {"DROP TABLE IF t", "error: unexpected token \"Ident(\\\"t\\\")\", expected Exists"},
      // Only DROP TABLE takes a qualified name.
      {"DROP INDEX db.i", "error: unexpected token \"Dot\", expected end of input"},
  });
}

// The privilege is recorded in lower case whatever the input, and the object is resolved to a
// kind: table, topic, procedure, database or global. ROLE after GRANT or REVOKE gives separate
// records that hold no privilege.
TEST(SqlDdlGrant, PrivilegesAndTargets) {
  // Ends in a blank so that a row can append the token found.
  const std::string privilege_message =
      "error: expected a privilege (SELECT/INSERT/UPDATE/DELETE/CREATE/DROP/GRANT/EXECUTE/"
      "MONITOR/ADMIN), found ";
  // Some object words are special just in context. topic followed by a quoted string is an MQTT
  // topic, and procedure followed by a name is a procedure, but directly before TO each is read as
  // a table of that name. database does not fall back in this way: TO is then taken for the
  // missing name and fails. The star stands for Global. One statement takes one privilege and one
  // receiver, so the comma fails in both places, and REVOKE wants FROM where GRANT wants TO.
  check({
      {"GRANT SELECT ON orders TO alice",
       "Grant { privilege: \"select\", object: Table(\"orders\"), to: \"alice\" }"},
      {"GRANT select ON db1.orders TO alice",
       "Grant { privilege: \"select\", object: Table(\"db1.orders\"), to: \"alice\" }"},
      {"GRANT Subscribe ON topic 'sensors/#' TO dev",
       "Grant { privilege: \"subscribe\", object: MqttTopic(\"sensors/#\"), to: \"dev\" }"},
      {"GRANT PUBLISH ON topic TO dev",
       "Grant { privilege: \"publish\", object: Table(\"topic\"), to: \"dev\" }"},
      {"GRANT EXECUTE ON PROCEDURE p TO bob",
       "Grant { privilege: \"execute\", object: Procedure(\"p\"), to: \"bob\" }"},
      {"GRANT monitor ON procedure TO bob",
       "Grant { privilege: \"monitor\", object: Table(\"procedure\"), to: \"bob\" }"},
      {"GRANT ADMIN ON * TO ops", "Grant { privilege: \"admin\", object: Global, to: \"ops\" }"},
      {"GRANT CREATE ON DATABASE shop TO bob",
       "Grant { privilege: \"create\", object: Database(\"shop\"), to: \"bob\" }"},
      {"GRANT GRANT ON t TO a", "Grant { privilege: \"grant\", object: Table(\"t\"), to: \"a\" }"},
      {"REVOKE INSERT ON orders FROM alice",
       "Revoke { privilege: \"insert\", object: Table(\"orders\"), from: \"alice\" }"},
      {"REVOKE drop ON * FROM a", "Revoke { privilege: \"drop\", object: Global, from: \"a\" }"},
      {"GRANT ROLE analyst TO alice", "GrantRole { role: \"analyst\", to: \"alice\" }"},
      {"REVOKE ROLE analyst FROM alice", "RevokeRole { role: \"analyst\", from: \"alice\" }"},
      {"GRANT DROP ON database TO bob",
       "error: unexpected token \"Keyword(To)\", expected identifier"},
      {"GRANT analyst TO alice", privilege_message + "Ident(\"analyst\")"},
      {"GRANT ALL ON t TO a", privilege_message + "Keyword(All)"},
      {"GRANT SELECT, INSERT ON t TO a", "error: unexpected token \"Comma\", expected On"},
      {"REVOKE UPDATE ON t TO a", "error: unexpected token \"Keyword(To)\", expected From"},
      {"GRANT SELECT ON t TO a, b", "error: unexpected token \"Comma\", expected end of input"},
  });
}

// Passwords and verifiers never reach a debug form or an error text, even written unquoted.
TEST(SqlDdlSecrets, NeverShown) {
  // Three groups: the secret quoted where it belongs, unquoted after its keyword, and quoted with
  // the keyword left out. The first group parses, so its debug form is searched; the others fail,
  // so their error text is.
  for (const char* sql : {
           "CREATE USER u PASSWORD 'hunter2'",
           "CREATE USER u VERIFIER 'hunter2'",
           "ALTER USER u PASSWORD 'hunter2'",
           "CREATE USER u PASSWORD hunter2",
           "CREATE USER u VERIFIER hunter2",
           "ALTER USER u PASSWORD hunter2",
           "CREATE USER u 'hunter2'",
           "ALTER USER u 'hunter2'",
       }) {
    std::string out = outcome(sql);
    // Searches for the secret and does not compare a full text, so the rule is tested whatever the
    // wording becomes; the statement is printed because the loop has one failure line.
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << sql << " -> " << out;
  }
  // The exact texts show what is left of the token: its kind, Str or Ident, and not its content.
  EXPECT_EQ(outcome("ALTER USER u 'hunter2'"),
            "error: unexpected token \"Str\", expected Password");
  EXPECT_EQ(outcome("CREATE USER u PASSWORD hunter2"),
            "error: expected a quoted string, found Ident");
  // Hiding applies to printing alone: the parsed record must still hold the password as it was
  // written.
  auto r = parse("CREATE USER u PASSWORD 'hunter2'");
  // ASSERT ends the test here on failure, since the next line reads through the result.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_if<ast::CreateUser>()->password, "hunter2");
}

// From a secret on (a password, a verifier, the value of a secret setting, or where one would
// stand), errors name a token by its kind and a lexical error without its payload. Every piece
// of the secret below holds "ter2".
TEST(SqlDdlSecrets, ErrorsAfterASecretNameTokenKindsOnly) {
  // The secret is often broken in two so that its second half stands after the value; the error
  // about that leftover must still be masked. Masking lasts past the secret, even beyond a
  // semicolon. For SET CONFIG it depends on the setting: the names used here count as secret, in
  // upper or lower case, and also when the = or the value is wrong. In the procedure row the body
  // is refused with a message that holds no token. Lexical errors lose the character or the digits
  // they would otherwise quote.
  const Case cases[] = {
      {"SET CONFIG auth.superuser_password = hunter2",
       "error: SET CONFIG expects a literal value, found Ident"},
      {"SET CONFIG auth.superuser_password = 'hun' 'ter2'",
       "error: unexpected token \"Str\", expected end of input"},
      {"SET CONFIG auth.superuser_password hunter2",
       "error: unexpected token \"Ident\", expected Eq"},
      {"SET CONFIG auth.superuser_password.'hunter2' = 1",
       "error: unexpected token \"Str\", expected identifier"},
      {"SET CONFIG Auth.Superuser_Password = hunter2",
       "error: SET CONFIG expects a literal value, found Ident"},
      {"SET CONFIG inference.api_key = 'hun' ter2",
       "error: unexpected token \"Ident\", expected end of input"},
      {"SET CONFIG auth.internode_token = 'hun'; ter2",
       "error: unexpected token \"Ident\", expected end of input"},
      {"CREATE USER u PASSWORD 'hun' 'ter2'",
       "error: unexpected token \"Str\", expected end of input"},
      {"CREATE USER u PASSWORD 'hun'ter2",
       "error: unexpected token \"Ident\", expected end of input"},
      {"CREATE USER u VERIFIER 'hun' 'ter2'",
       "error: unexpected token \"Str\", expected end of input"},
      {"ALTER USER u PASSWORD 'hun' 'ter2'",
       "error: unexpected token \"Str\", expected end of input"},
      {"ALTER USER u PASSWORD 'hun' ter2 'x'",
       "error: unexpected token \"Ident\", expected end of input"},
      {"CREATE USER u hunter2",
       "error: unexpected token \"Ident\", expected PASSWORD, VERIFIER, or GSSAPI"},
      {"ALTER USER u hunter2", "error: unexpected token \"Ident\", expected Password"},
      {"CREATE USER u 1234ter2",
       "error: unexpected token \"Int\", expected PASSWORD, VERIFIER, or GSSAPI"},
      {"EXPLAIN CREATE USER u PASSWORD 'hun' 'ter2'",
       "error: unexpected token \"Str\", expected end of input"},
      {"CREATE PROCEDURE p() BEGIN CREATE USER u PASSWORD 'hun' 'ter2'; END",
       "error: p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no DDL, no "
       "session control)"},
      // Lexical errors inside or after the secret.
      {"CREATE USER u PASSWORD hun%ter2", "error: lex error: unexpected character"},
      {"CREATE USER u PASSWORD 'hun'ter2!", "error: lex error: unexpected character"},
      {"CREATE USER u 98765432109876543210ter2", "error: lex error: invalid number literal"},
      {"ALTER USER u PASSWORD 99999999999999999999ter2",
       "error: lex error: invalid number literal"},
      {"SET CONFIG auth.superuser_password = hun%ter2", "error: lex error: unexpected character"},
      {"SET CONFIG auth.superuser_password = 'hun' 'ter2",
       "error: lex error: unterminated string literal"},
  };
  for (const Case& c : cases) {
    std::string out = outcome(c.sql);
    EXPECT_EQ(out, c.expected) << c.sql;
    // The expected texts are free of the secret as well, so these two checks guard the table
    // itself: a row edited to match a leaking message would still fail.
    EXPECT_EQ(out.find("ter2"), std::string::npos) << c.sql;
    EXPECT_EQ(out.find("hun"), std::string::npos) << c.sql;
  }
  // to_string and debug_string are separate renderings, and for errors the tables cover just the
  // first. The debug form of the lexical error must lack the character too.
  auto lex = parse("CREATE USER u PASSWORD hun%ter2");
  ASSERT_FALSE(lex);
  EXPECT_EQ(lex.error().debug_string(), "Lex(UnexpectedChar)");

  // Statements that hold no secret keep the tokens in their errors.
  const Case plain[] = {
      {"SET CONFIG server.rest_port = abc",
       "error: SET CONFIG expects a literal value, found Ident(\"abc\")"},
      {"SET CONFIG server.rest_port = 1 2",
       "error: unexpected token \"Int(2)\", expected end of input"},
      {"CREATE ROLE r GRANTS 'a' 'b'",
       "error: unexpected token \"Str(\\\"b\\\")\", expected end of input"},
      {"SELECT 5 % 2", "error: lex error: unexpected character: '%'"},
      {"SELECT 99999999999999999999",
       "error: lex error: invalid number literal: 99999999999999999999"},
      {"DROP USER u 'x'", "error: unexpected token \"Str(\\\"x\\\")\", expected end of input"},
  };
  // The counterpart: masking must not spread. Ordinary settings, role grants, queries and DROP
  // USER keep the token or the lexical payload in their errors, which helps a user find the
  // mistake.
  for (const Case& c : plain) EXPECT_EQ(outcome(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace kvoril_sql::parser
