// The session entry, keyset paging, logins and privileges on a standalone server and on a
// cluster member: the same statements, side by side, with the answers each mode gives.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "kvoril_cluster/exec/coordinator.h"
#include "kvoril_cluster/node/node.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/keyset.h"
#include "kvoril_server/duties/lane_start.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/testing/context_testing.h"

namespace kvoril_server {
namespace {

namespace fs = std::filesystem;
using kvoril_auth::scram::ScramCredential;
using kvoril_cluster::node::Node;
using shared::Object;
using shared::Privilege;
using testing::TempDir;
using testing::text_of;

// CREATE USER sends this text, and the first test then looks for it in the captured log and in the
// files on disk, so it must be a string that nothing else would write there.
constexpr std::string_view kPassword = "Secr3t!";

// A one-member cluster context over `<dir>/data`, superuser "admin", authentication off.
std::shared_ptr<shared::Context> cluster_context(const fs::path& dir, std::shared_ptr<Node>& out) {
  // A failed open or create is recorded as a test failure and answered with null. Each test then
  // stops at its ASSERT on ctx instead of dereferencing it.
  auto db = kvoril_engine::exec::Database::open_with_options(dir / "data", {});
  if (!db) {
    ADD_FAILURE() << db.error().to_string();
    return nullptr;
  }
  (*db)->owned_by_cluster_node = true;
  // The database was marked as owned by a cluster node above, while it is still held here:
  // Node::create takes it by move. The node's own address is also the single entry in the member
  // list.
  auto config =
      kvoril_cluster::node::testing::config_for("127.0.0.1:1", {{"127.0.0.1:1", "127.0.0.1:1"}});
  config.start_services = false;
  auto node = Node::create(std::move(*db), std::move(config));
  if (!node) {
    ADD_FAILURE() << node.error();
    return nullptr;
  }
  // The caller's handle is set before the context is built, because Mode's destructor needs the
  // node itself to shut it down after the context is gone.
  out = *node;
  shared::ContextOptions options;
  options.config.server.data_dir = (dir / "data").string();
  return testing::context_over(shared::Backend::cluster(out), std::move(options));
}

// Searches the raw bytes of each regular file below root and stops at the first hit. A file is
// read whole in binary mode, so text next to binary data is found too, but text stored in an
// encoded form is not.
bool tree_holds(const fs::path& root, std::string_view text) {
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) return true;
  }
  return false;
}

// One server under test with one connection. The order of the members matters: ctx is initialized
// from dir.path, and cluster_context assigns node while doing so. If node were declared after ctx,
// its own initialization would run later and lose that handle. Members are destroyed in reverse,
// so dir goes last.
struct Mode {
  TempDir dir;
  std::shared_ptr<Node> node;
  std::shared_ptr<shared::Context> ctx;
  shared::ConnTxn conn;
  // The session's current database, used by each call of run. A test changes it by assignment, as
  // the job authorizer test does with "shop".
  std::string database = "default";

  explicit Mode(bool cluster)
      : ctx(cluster ? cluster_context(dir.path, node) : testing::make_context(dir.path)) {}
  // The context's backend refers to the node, so this reference to the context is dropped before
  // the node shuts down. node is null in standalone mode and when building the cluster context
  // failed.
  ~Mode() {
    ctx.reset();
    if (node) node->shutdown();
  }
  // Through the session entry as a driver connection of `user`.
  std::string run(std::string_view user, std::string_view sql) {
    // The parse result is handed over unchecked, so a syntax error would go to the session entry
    // along with the text. conn is shared by all calls whatever their user: that is how a ROLLBACK
    // finds the transaction an earlier BEGIN opened.
    return text_of(shared::execute_session_statement_via(
        *ctx, user, database, std::string(sql), kvoril_sql::parser::parse(sql),
        shared::kConsistencyUnset, "driver", &conn));
  }
};

TEST(ClusterSession, StandaloneAndClusterAnswerSideBySide) {
  Mode standalone(false);
  Mode cluster(true);
  ASSERT_TRUE(standalone.ctx && cluster.ctx);
  // This is the answer to a plain BEGIN on the cluster. The text is compared whole, so a change of
  // wording in the server has to be repeated here.
  const std::string no_txn =
      "error: unsupported: multi-statement transactions are not supported in cluster mode "
      "(writes are autocommitted per statement; for multi-row atomicity within one partition "
      "use BEGIN ATOMIC PARTITION on distribute_by tables)";
  const std::string denied = "error: permission denied: Select on Table(\"t\")";
  struct Step {
    std::string user;
    std::string sql;
    std::string standalone;
    std::string cluster;
  };
  // The steps build on each other and run in this order. ROLLBACK answers "ok" on the standalone
  // server because BEGIN opened a transaction there; the cluster refused BEGIN, so it has nothing
  // to roll back. User u is denied before the GRANT and reads v=a after it.
  const std::vector<Step> steps = {
      {"admin", "CREATE TABLE t (PRIMARY KEY (id))", "ok", "ok"},
      {"admin", "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b')", "affected 2", "affected 2"},
      {"admin", "SELECT v FROM t WHERE id = 2", "v=b", "v=b"},
      {"admin", "BEGIN", "ok", no_txn},
      {"admin", "ROLLBACK", "ok", "error: constraint violation: no transaction in progress"},
      {"admin", "CREATE USER u PASSWORD '" + std::string(kPassword) + "'", "ok", "ok"},
      {"u", "SELECT v FROM t WHERE id = 1", denied, denied},
      {"admin", "GRANT SELECT ON t TO u", "ok", "ok"},
      {"u", "SELECT v FROM t WHERE id = 1", "v=a", "v=a"},
  };
  ::testing::internal::CaptureStderr();
  // Stderr is being captured from here on, so that anything logged for CREATE USER is included.
  // The loop uses EXPECT and not ASSERT: an early return would leave the capture running.
  for (const auto& s : steps) {
    EXPECT_EQ(standalone.run(s.user, s.sql), s.standalone) << s.user << ": " << s.sql;
    EXPECT_EQ(cluster.run(s.user, s.sql), s.cluster) << s.user << ": " << s.sql;
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(kPassword), std::string::npos);

  // A surface without a connection: the cluster answers BEGIN ATOMIC PARTITION itself.
  for (Mode* m : {&standalone, &cluster}) {
    // This overload takes neither a parsed statement nor a ConnTxn, which is what makes the call
    // stateless. Both modes refuse, each in its own words.
    std::string db = "default";
    EXPECT_EQ(text_of(shared::execute_session_via(*m->ctx, "admin", db,
                                                  "BEGIN ATOMIC PARTITION (region = 'eu')",
                                                  shared::kConsistencyUnset, "rest")),
              m->node ? "error: unsupported: BEGIN ATOMIC PARTITION needs a driver connection "
                        "(stateless surfaces autocommit)"
                      : "error: transactions need a driver connection (stateless surfaces "
                        "autocommit)");
  }

  for (Mode* m : {&standalone, &cluster}) {
    SCOPED_TRACE(m->node ? "cluster" : "standalone");
    // The login finds the stored verifier, which checks the password.
    auto account = m->ctx->lookup_account("u");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->role, "u");
    // The password itself is not stored, so it is derived again with the stored salt and iteration
    // count. An equal credential shows that the verifier belongs to this password.
    EXPECT_EQ(ScramCredential::derive(kPassword, account->credential.salt,
                                      account->credential.iterations),
              account->credential);
    EXPECT_FALSE(m->ctx->lookup_account("nobody"));
    EXPECT_TRUE(m->ctx->allowed("u", Privilege::Select, Object::table("t")));
    // Only SELECT was granted, so DELETE on the same table stays refused.
    EXPECT_FALSE(m->ctx->allowed("u", Privilege::Delete, Object::table("t")));
    // The scan covers the test's whole directory, with the data files of the server that just ran
    // CREATE USER.
    EXPECT_FALSE(tree_holds(m->dir.path, kPassword));
  }

  // Keyset paging at ONE needs a member that holds the whole table; standalone has none.
  binary::ContextHost standalone_host(standalone.ctx);
  binary::ContextHost cluster_host(cluster.ctx);
  EXPECT_FALSE(standalone_host.holds_full_table("t", "default"));
  EXPECT_TRUE(cluster_host.holds_full_table("t", "default"));
}

TEST(ClusterSession, KeysetPagingNeedsOneOnAMemberHoldingTheTable) {
  Mode standalone(false);
  Mode cluster(true);
  ASSERT_TRUE(standalone.ctx && cluster.ctx);
  for (Mode* m : {&standalone, &cluster}) {
    ASSERT_EQ(m->run("admin", "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
    ASSERT_EQ(m->run("admin", "INSERT INTO t (id, v) VALUES (1, 'a'), (2, 'b'), (3, 'c')"),
              "affected 3");
  }
  auto parsed = kvoril_sql::parser::parse("SELECT id, v FROM t");
  ASSERT_TRUE(parsed);
  // select points into parsed, which therefore has to outlive the plans and the page statement
  // built from it.
  const auto& select = *parsed->get_if<kvoril_sql::ast::Select>();
  binary::ContextHost standalone_host(standalone.ctx);
  binary::ContextHost cluster_host(cluster.ctx);
  // The last argument is the consistency level, where 0 is ONE and 1 is QUORUM. The standalone
  // server gets a plan even at 1, while the cluster member gets one at 0 only.
  EXPECT_TRUE(binary::keyset_lane_plan(standalone_host, "admin", "default", select, 1));
  EXPECT_FALSE(binary::keyset_lane_plan(cluster_host, "admin", "default", select, 1));
  auto plan = binary::keyset_lane_plan(cluster_host, "admin", "default", select, 0);
  ASSERT_TRUE(plan);

  // One page after key 1: served at ONE, refused at QUORUM.
  const kvoril_sql::ast::Statement page(
      binary::keyset_page_stmt(select, *plan, kvoril_types::value::Value::from_int(1)));
  // The SQL text is just a label and would not parse as this query; what runs is the prebuilt page
  // statement. The lambda can therefore send a page at QUORUM although the planner above gave no
  // plan for it.
  const auto run_page = [&](std::uint8_t consistency) {
    std::string database = "default";
    return text_of(shared::execute_session_statement_via(*cluster.ctx, "admin", database,
                                                         "SELECT id, v FROM t (page)", page,
                                                         consistency, "driver", &cluster.conn));
  };
  // Paging starts strictly after the given key: with key 1, rows 2 and 3 come back and row 1 does
  // not.
  EXPECT_EQ(run_page(0), "id=2,v=b;id=3,v=c");
  // The executor refuses the page on its own, so a caller that skips the planner's check still
  // gets an error and not rows.
  EXPECT_EQ(run_page(1),
            "error: unsupported: " + std::string(kvoril_cluster::exec::kPkPageRefusal));
}

TEST(ClusterSession, APoisonedLocalLockClosesEveryDoor) {
  Mode cluster(true);
  ASSERT_TRUE(cluster.ctx);
  ASSERT_EQ(cluster.run("admin", "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(cluster.run("admin", "CREATE USER u PASSWORD 'pw'"), "ok");
  ASSERT_EQ(cluster.run("admin", "GRANT SELECT ON t TO u"), "ok");
  // The login works before the lock is poisoned, so the empty answer below comes from the poison
  // and not from a missing user.
  ASSERT_TRUE(cluster.ctx->lookup_account("u"));
  kvoril_cluster::node::testing::poison(cluster.node->db());
  // With the lock poisoned, the lookups fail closed: no account, no privilege and no topic
  // filters, although u and its grant exist. Only a statement reports the cause as an error.
  EXPECT_FALSE(cluster.ctx->lookup_account("u"));
  EXPECT_FALSE(cluster.ctx->allowed("u", Privilege::Select, Object::table("t")));
  EXPECT_TRUE(cluster.ctx->backend().mqtt_topic_filters("u", Privilege::Publish).empty());
  EXPECT_EQ(cluster.run("admin", "SHOW TABLES"), "error: cluster error: local lock poisoned");
}

// Start-up installs the authorizer before the scheduler runs: a definer's privilege on a stored
// table as the server's own checks answer it, and nothing for a privilege name it does not know.
TEST(ClusterSession, TheJobAuthorizerAnswersForTheDefinerAndKnowsOnlyRealPrivileges) {
  Mode cluster(true);
  ASSERT_TRUE(cluster.ctx);
  // These statements run while the session is still in "default", so the grant to u covers that
  // database's t.
  for (const char* sql : {"CREATE DATABASE shop", "CREATE TABLE t (PRIMARY KEY (id))",
                          "CREATE USER u PASSWORD 'pw'", "GRANT SELECT ON t TO u"}) {
    ASSERT_EQ(cluster.run("admin", sql), "ok") << sql;
  }
  // The second t is created in "shop" under the same name, which lets the cases below tell a grant
  // on one table from a grant on the other.
  cluster.database = "shop";
  ASSERT_EQ(cluster.run("admin", "CREATE TABLE t (PRIMARY KEY (id))"), "ok");
  // The node starts without an authorizer. Checking that first shows that spawn_cluster_scheduler
  // is what installs it.
  ASSERT_FALSE(cluster.node->job_authorizer());
  ASSERT_TRUE(jobs::spawn_cluster_scheduler(cluster.ctx));
  auto authorizer = cluster.node->job_authorizer();
  ASSERT_TRUE(authorizer);
  struct Case {
    std::string user, privilege, table;
    bool want;
  };
  // Privilege names match in either case, but "selectx" and the empty name match nothing. Even the
  // superuser admin gets false for "frobnicate", so the name is checked apart from the user's
  // rights. In "shop\x1ft" the byte 0x1f separates database and table; the escape ends there
  // because t is no hex digit. A table name starting with a to f or a digit would be swallowed by
  // it.
  const std::vector<Case> cases = {
      {"u", "select", "t", true},
      {"u", "Select", "t", true},
      {"u", "insert", "t", false},
      {"u", "select", "shop\x1ft", false},  // the grant is on the table of default only
      {"u", "selectx", "t", false},
      {"u", "", "t", false},
      {"nobody", "select", "t", false},
      {"admin", "delete", "shop\x1ft", true},
      {"admin", "frobnicate", "t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((*authorizer)(c.user, c.privilege, c.table), c.want)
        << c.user << " " << c.privilege << " " << c.table;
  }
}

// A job's DEFINER is the creating session's user whatever the text says, on any member.
TEST(ClusterSession, AJobRunsAsTheUserWhoCreatedIt) {
  Mode cluster(true);
  ASSERT_TRUE(cluster.ctx);
  for (const char* sql : {"CREATE USER u PASSWORD 'pw'", "GRANT CREATE ON DATABASE default TO u",
                          "CREATE PROCEDURE p() BEGIN RETURN; END"}) {
    ASSERT_EQ(cluster.run("admin", sql), "ok") << sql;
  }
  // The DEFINER clause naming another user is accepted, not refused, so the stored definer has to
  // be checked separately.
  ASSERT_EQ(cluster.run("u", "CREATE JOB j ON SCHEDULE EVERY '5m' CALL p() DEFINER 'admin'"), "ok");
  const std::string shown = cluster.run("admin", "SHOW JOBS");
  // Both checks are needed: the first shows that u was recorded, the second that the requested
  // "admin" was not kept beside it.
  EXPECT_NE(shown.find("definer=u"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("definer=admin"), std::string::npos) << shown;
}

// SELECT * on a member that holds the whole table pages by key over the columns of its rows.
TEST(ClusterSession, KeysetPagingExpandsTheWildcardFromTheMembersRows) {
  Mode cluster(true);
  ASSERT_TRUE(cluster.ctx);
  ASSERT_EQ(cluster.run("admin", "CREATE TABLE big (PRIMARY KEY (id))"), "ok");
  ASSERT_EQ(cluster.run("admin", "INSERT INTO big (id, v) VALUES (1, 'a'), (2, 'b')"),
            "affected 2");
  // This row has no v and brings a new column w. The wildcard must therefore cover the columns of
  // several rows, giving id, v and w, and not those of the first row alone.
  ASSERT_EQ(cluster.run("admin", "INSERT INTO big (id, w) VALUES (3, 'c')"), "affected 1");
  binary::ContextHost host(cluster.ctx);
  EXPECT_EQ(host.wildcard_columns("big", "default", std::nullopt),
            (std::vector<std::string>{"id", "v", "w"}));
  auto parsed = kvoril_sql::parser::parse("SELECT * FROM big");
  ASSERT_TRUE(parsed);
  const auto& select = *parsed->get_if<kvoril_sql::ast::Select>();
  auto plan = binary::keyset_lane_plan(host, "admin", "default", select, 0);
  ASSERT_TRUE(plan);
  // For a wildcard the plan carries its own rewritten SELECT. The page below is built from that
  // one, because the parsed original still holds the star.
  ASSERT_TRUE(plan->select);
  std::vector<std::string> columns;
  for (const auto& item : plan->select->items) {
    const auto* column = std::get_if<kvoril_sql::ast::Expr::Column>(&item.expr.node);
    ASSERT_NE(column, nullptr);
    columns.push_back(column->name);
  }
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "v", "w"}));
  // The key id is already among the expanded columns, so the plan did not have to add it for
  // paging.
  EXPECT_FALSE(plan->key_appended);
  const kvoril_sql::ast::Statement page(
      binary::keyset_page_stmt(*plan->select, *plan, kvoril_types::value::Value::from_int(1)));
  std::string database = "default";
  // Each row is filled up to the full column list: row 2 has no w and row 3 has no v, and both
  // show NULL there.
  EXPECT_EQ(text_of(shared::execute_session_statement_via(*cluster.ctx, "admin", database,
                                                          "SELECT * FROM big (page)", page, 0,
                                                          "driver", &cluster.conn)),
            "id=2,v=b,w=NULL;id=3,v=NULL,w=c");
  // A poisoned local lock lists no columns, so the query runs unpaged.
  kvoril_cluster::node::testing::poison(cluster.node->db());
  EXPECT_FALSE(host.wildcard_columns("big", "default", std::nullopt));
}

}  // namespace
}  // namespace kvoril_server
