// A cluster member's maintenance as the server shows it: SHOW MAINTENANCE lists the backfill a
// CREATE INDEX left to the node's worker while it runs, and the index is complete after it.

#include <gtest/gtest.h>

#include "kvoril_cluster/node/maint_worker.h"
#include "kvoril_cluster/node/node_testing.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server {
namespace {

namespace cmsg = kvoril_proto::message;
using kvoril_cluster::node::Node;

// Flattens one reply to text so that it can be compared as a string. An error body becomes "error:
// " plus its message, a body that is neither an error nor rows becomes "done", and rows become one
// line each. A result with zero rows is therefore the empty string, distinct from "done", and the
// checks before and after the pass depend on that.
std::string maint_rows_text(shared::Context& ctx, const std::string& sql) {
  auto r = shared::execute_as(ctx, ctx.superuser(), sql);
  if (auto* e = std::get_if<cmsg::Error>(&r.body)) return "error: " + e->message;
  auto* rows = std::get_if<cmsg::Rows>(&r.body);
  if (rows == nullptr) return "done";
  std::string out;
  for (const auto& row : rows->rows) {
    // The bar follows each cell, so any cell after the first has one on both sides. That is why a
    // search for "|index backfill|ix|" matches whole neighbouring cells.
    for (const auto& v : row) out += v.to_string() + "|";
    out += "\n";
  }
  return out;
}

TEST(ClusterMaintenance, ShowMaintenanceListsTheBackfillACreateIndexLeftToTheWorker) {
  kvoril_cluster::node::testing::TempDir dir;
  auto db = kvoril_engine::exec::Database::open_with_options(dir.path, {});
  ASSERT_TRUE(db) << db.error().to_string();
  (*db)->owned_by_cluster_node = true;
  const std::string self = "127.1.3.1:7001";
  auto made =
      Node::create(std::move(*db), kvoril_cluster::node::testing::config_for(self, {{self, self}}));
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<Node> node = *made;
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  ASSERT_TRUE(auth);
  shared::ContextOptions options;
  options.config.auth.superuser = "admin";
  options.config.server.data_dir = dir.path.string();
  options.maintenance = std::make_shared<kvoril_cluster::maint::MaintRegistry>(nullptr);
  // The node and the context must hold the same registry, or SHOW MAINTENANCE could not see what
  // the worker records. The node takes it before the options are moved into the context.
  node->set_maintenance_registry(options.maintenance);
  auto ctx = std::make_shared<shared::Context>(shared::Backend::cluster(node), std::move(*auth),
                                               std::move(options));

  // Statements do not run on a member yet: the node's database takes them directly, as the
  // cluster's execution path will, leaving the backfill queued for the worker.
  auto run = [&](const std::string& text) {
    auto st = kvoril_sql::parser::parse(text);
    // An ASSERT inside this lambda leaves only the lambda; the test itself goes on to its next
    // line.
    ASSERT_TRUE(st) << text;
    auto guard = node->db().write();
    auto out = (*guard)->execute_statement(std::move(*st));
    ASSERT_TRUE(out) << text << ": " << out.error().to_string();
  };
  run("CREATE TABLE t (PRIMARY KEY (id))");
  // Six inserts of 500 rows give ids 0 to 2999, with v cycling through 0 to 4.
  for (int at = 0; at < 3000; at += 500) {
    std::string insert = "INSERT INTO t (id, v) VALUES ";
    for (int i = at; i < at + 500; ++i) {
      // For at = 500 the text starts "(500, 0), (501, 1)": only the first tuple goes without a
      // comma.
      insert += (i > at ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 5) + ")";
    }
    run(insert);
  }
  run("CREATE INDEX ix ON t (v)");
  {
    auto guard = node->db().read();
    EXPECT_EQ((*guard)->pending_index_backfills(), std::vector<std::string>{"ix"});
  }
  // The backfill is pending but no pass is running yet, and the listing shows only running work,
  // so it has no rows.
  EXPECT_EQ(maint_rows_text(*ctx, "SHOW MAINTENANCE"), "");

  std::vector<std::string> listed;
  std::vector<std::string> lines;
  kvoril_cluster::node::maint_worker::PassEnv env;
  env.log = [&](const std::string& line) { lines.push_back(line); };
  // The pass calls this between pages, which makes it the one point where the test can look at a
  // backfill in progress. It samples the listing and returns without sleeping.
  env.pause = [&](std::chrono::milliseconds) {
    listed.push_back(maint_rows_text(*ctx, "SHOW MAINTENANCE"));
  };
  ASSERT_EQ(kvoril_cluster::node::maint_worker::run_pass(*node, env),
            kvoril_cluster::node::maint_worker::PassEnd::Done);
  ASSERT_EQ(listed.size(), 1u);  // 3000 rows: two pages, one pause between them
  const auto cells = listed[0];
  EXPECT_NE(cells.find("|index backfill|ix|"), std::string::npos) << cells;
  EXPECT_EQ(lines, std::vector<std::string>{"kvoril: background index backfill complete: ix"});
  EXPECT_EQ(maint_rows_text(*ctx, "SHOW MAINTENANCE"), "");
  {
    auto guard = node->db().read();
    EXPECT_FALSE((*guard)->catalog().indexes.begin()->second.building);
    // Index entries are counted per row, not per distinct value: v has five values, yet 3000
    // entries must be there.
    EXPECT_EQ((*guard)->index_engines().begin()->second->scan()->size(), 3000u);
  }
  node->shutdown();
}

}  // namespace
}  // namespace kvoril_server
