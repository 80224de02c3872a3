/*
 * Exercises the registry on a server context over a temporary database, both through network
 * sessions and by constructing guards directly. The fixture opens the database, adds an admin
 * account and starts a server on that same context, so rows from either route land in one table
 * that the tests read back with SELECT. The tests cover rows that follow their connections,
 * embedding work left to client statements, an existing table that must be kept, and statement
 * counters under concurrent use.
 */
#include "kvoril_server/session/drivers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "kvoril_engine/exec/db/embed.h"
#include "kvoril_engine/vector/embed_queue.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/context.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::drivers {
namespace {

namespace msg = kvoril_proto::message;
using binary::testing::RawSession;

// The text columns of one registry row. A field stays empty when its cell held no text.
struct Row {
  std::string conn_id, node, endpoint, remote_addr, auth_user;
};

class Registry : public ::testing::Test {
 protected:
  std::filesystem::path dir = binary::testing::temp_dir("drivers");
  std::shared_ptr<shared::Context> ctx;
  std::uint16_t port = 0;

  void SetUp() override {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::required(authn::DecoyKey{});
    // This account is the one the sessions log in with and, through the superuser option below,
    // the one the registry writes its rows as.
    ASSERT_TRUE(auth && auth->add_user("admin", "pw", "admin"));
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    options.config.observability.query_log_enabled = false;
    ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                            std::move(*auth), std::move(options));
    port = binary::testing::start_server(std::make_shared<binary::ContextHost>(ctx));
  }
  // The wait is bounded: 500 rounds of 10 ms, about five seconds, after which the directory is
  // removed whether or not the connection count reached zero.
  void TearDown() override {
    // Connection threads are detached: let them end (and drop their rows) first.
    for (int i = 0; i < 500 && ctx->binary_connections().load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::filesystem::remove_all(dir);
  }

  // A failed query records a test failure and returns no rows, so the caller goes on and its own
  // expectations then fail too.
  static std::vector<Row> rows(RawSession& s) {
    auto r = s.query(
        "SELECT conn_id, node, endpoint, remote_addr, auth_user FROM drivers ORDER BY conn_id");
    const auto* set = std::get_if<msg::Rows>(&r.body);
    if (set == nullptr) {
      ADD_FAILURE() << r.debug_string();
      return {};
    }
    std::vector<Row> out;
    for (const auto& row : set->rows) {
      Row x;
      // Pointers in the order of the SELECT's columns, so cell i lands in field i. A change to one
      // list needs the same change in the other, and in the bound of 5 below.
      std::string* fields[] = {&x.conn_id, &x.node, &x.endpoint, &x.remote_addr, &x.auth_user};
      for (std::size_t i = 0; i < 5 && i < row.size(); ++i)
        if (const std::string* s = row[i].get_string()) *fields[i] = *s;
      out.push_back(std::move(x));
    }
    return out;
  }
  // A set drops duplicates: two connections of one user would count once, so the number of rows
  // has to be checked separately.
  static std::set<std::string> users(const std::vector<Row>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.auth_user);
    return out;
  }
};

TEST_F(Registry, ConnectionsAreListedWhileTheyLast) {
  auto admin = RawSession::dial(port, "admin", "pw");
  // The quote in the first name would end a string literal early if the registry pasted user names
  // into its SQL, so this row shows that the values are bound.
  const std::vector<std::string> names = {"o'brien", "c1", "c2", "c3"};
  for (const auto& n : names) {
    auto r = admin.query("CREATE USER \"" + n + "\" PASSWORD 'pw'");
    ASSERT_TRUE(std::holds_alternative<msg::Ddl>(r.body)) << n << ": " << r.debug_string();
  }

  // Four clients log in at the same moment.
  std::vector<std::optional<RawSession>> clients(names.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < names.size(); ++i)
      threads.emplace_back([&, i] {
        // Each thread fills only its own slot, and the vector was sized beforehand, so the threads
        // need no lock between them.
        clients[i].emplace(RawSession::dial(port, names[i], "pw"));
        // Answered only once the server has listed the connection.
        (void)clients[i]->query("SELECT 1");
      });
    for (auto& t : threads) t.join();
  }
  auto listed = rows(admin);
  // Four clients plus the admin session that is asking.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(users(listed), (std::set<std::string>{"admin", "o'brien", "c1", "c2", "c3"}));
  std::set<std::string> ids;
  for (const auto& r : listed) {
    ids.insert(r.conn_id);
    EXPECT_TRUE(r.conn_id.starts_with("local-")) << r.conn_id;
    EXPECT_EQ(r.node, "local");
    EXPECT_EQ(r.endpoint, "binary");
    EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:")) << r.remote_addr;
  }
  EXPECT_EQ(ids.size(), 5u) << "every connection has its own id";

  // Closing two connections removes exactly their rows.
  clients[0].reset();
  // Slots 0 and 2 are o'brien and c2, which leaves c1, c3 and admin.
  clients[2].reset();
  std::vector<Row> after;
  // The row goes when the server has handled the close, which the client cannot observe directly,
  // hence up to 200 polls 10 ms apart. If they run out, the last listing is what the comparison
  // below sees.
  for (int i = 0; i < 200; ++i) {
    after = rows(admin);
    if (after.size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(users(after), (std::set<std::string>{"admin", "c1", "c3"}));
}

// Counts its calls; every text gets the same vector.
class CountingEmbedder final : public kvoril_engine::embed::Embedder {
 public:
  std::string debug_string() const override { return "CountingEmbedder"; }
  std::expected<std::vector<std::vector<float>>, kvoril_engine::error::EngineError> embed(
      const std::vector<std::string>& texts) const override {
    // Counts calls, not texts: one call with three texts adds one. The counter is mutable because
    // embed is const.
    ++calls;
    // Four floats per text, which agrees with dim() and with the DIM 4 of the index the test
    // creates.
    return std::vector<std::vector<float>>(texts.size(), std::vector<float>{1, 0, 0, 0});
  }
  std::size_t dim() const override { return 4; }
  mutable std::atomic<int> calls{0};
};

// A client that connects while rows wait for their embedding must not wait on the provider: its
// row in the registry runs no embedding drain, opening or closing. A client's statement does.
TEST_F(Registry, AConnectionsRowLeavesTheEmbeddingQueuesToTheClientsStatements) {
  auto embedder = std::make_shared<CountingEmbedder>();
  auto pending = [&] {
    // If the lock gives no guard, the returned name matches neither the expected index nor an
    // empty list, so the comparisons fail instead of passing by accident.
    auto guard = ctx->backend().as_local()->lock().try_read();
    return guard ? kvoril_engine::vector::pending_embed_indexes(***guard)
                 : std::vector<std::string>{"poisoned"};
  };
  {
    // Straight on the database: the row is queued and no drain runs.
    auto guard = ctx->backend().as_local()->lock().try_write();
    // The write guard lives only to the end of this block. It has to be released before pending()
    // asks for the same lock and before the registry runs its statements.
    ASSERT_TRUE(guard);
    kvoril_engine::exec::Database& db = ***guard;
    db.set_embedder(embedder);
    for (const char* sql : {"CREATE TABLE docs (PRIMARY KEY (id))",
                            "CREATE VECTOR INDEX e ON docs (body) DIM 4 USING l2 EMBED",
                            "INSERT INTO docs (id, body) VALUES (1, 'one')"}) {
      auto st = kvoril_sql::parser::parse(sql);
      ASSERT_TRUE(st) << sql;
      ASSERT_TRUE(db.execute_statement(std::move(*st))) << sql;
    }
  }
  // The starting point the later checks depend on: work is waiting and the provider has not been
  // called. With an empty queue, a count of zero after the guard would prove nothing.
  ASSERT_EQ(pending(), std::vector<std::string>{"e"});
  ASSERT_EQ(embedder->calls, 0);
  {
    // Construction inserts the row and the closing brace deletes it, so both statements have run
    // before the count is checked.
    ConnGuard conn(*ctx, "local", "binary", "127.0.0.1:9", "admin");
    EXPECT_TRUE(conn.conn_id());
  }
  EXPECT_EQ(embedder->calls, 0) << "opening or closing a connection called the provider";
  EXPECT_EQ(pending(), std::vector<std::string>{"e"});

  // The contrast: an ordinary SELECT does drain the queue, with one provider call for the single
  // waiting text.
  auto read = shared::execute_as(*ctx, "admin", "SELECT id FROM docs");
  ASSERT_TRUE(std::holds_alternative<msg::Rows>(read.body)) << read.debug_string();
  EXPECT_EQ(embedder->calls, 1);
  EXPECT_TRUE(pending().empty());
}

TEST_F(Registry, AForeignTableOfThatNameIsLeftAlone) {
  std::string database = "default";
  // Made before any guard exists and without the memory option, so the registry meets a foreign
  // table the first time it looks.
  auto made = shared::execute_as(*ctx, "admin", "CREATE TABLE drivers (PRIMARY KEY (id))");
  ASSERT_TRUE(std::holds_alternative<msg::Ddl>(made.body)) << made.debug_string();
  auto put = shared::execute_as(*ctx, "admin", "INSERT INTO drivers (id, v) VALUES (1, 'keep')");
  ASSERT_TRUE(std::holds_alternative<msg::Mutation>(put.body)) << put.debug_string();

  ::testing::internal::CaptureStderr();
  {
    // The first guard finds the foreign table, stores Off and logs. The second sees Off and
    // returns at once, which is why one line is expected for two guards.
    ConnGuard first(*ctx, "local", "binary", "127.0.0.1:1", "admin");
    ConnGuard second(*ctx, "local", "binary", "127.0.0.1:2", "admin");
    EXPECT_FALSE(first.conn_id());
    EXPECT_FALSE(second.conn_id());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "kvoril: table default.drivers exists and is not the connected-client registry; the "
      "registry is off";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  // Searches again from one character past the first hit, so finding nothing means the line was
  // written once.
  EXPECT_EQ(err.find(line, err.find(line) + 1), std::string::npos) << "said once: " << err;

  auto kept = shared::execute_as(*ctx, "admin", "SELECT v FROM drivers");
  const auto* set = std::get_if<msg::Rows>(&kept.body);
  ASSERT_NE(set, nullptr) << kept.debug_string();
  ASSERT_EQ(set->rows.size(), 1u);
  EXPECT_EQ(set->rows[0][0].as_string(), "keep");
}

// Connections opening and closing from many threads at once: each one's row is there while it
// lives and gone once it ended, and every row is written by a statement that is counted as one.
TEST_F(Registry, RowsOfConcurrentConnectionsComeAndGoAsStatements) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  auto count = [&](const std::string& where) -> std::size_t {
    auto r = shared::execute_as(*ctx, "admin", "SELECT conn_id FROM drivers WHERE " + where);
    const auto* set = std::get_if<msg::Rows>(&r.body);
    if (set == nullptr) {
      ADD_FAILURE() << r.debug_string();
      return 0;
    }
    return set->rows.size();
  };
  // The table is made by the first connection, before the counters are read.
  { ConnGuard first(*ctx, "local", "test", "127.0.0.1:1", "admin"); }
  auto& hot = ctx->metrics().hot();
  // Baselines are needed because the guard above has already added an insert and a delete. The
  // checks at the end compare differences only.
  const std::uint64_t inserts = hot.queries(metrics::StatementType::Insert).value();
  const std::uint64_t deletes = hot.queries(metrics::StatementType::Delete).value();
  const std::uint64_t written = hot.rows_written().value();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string id;
        {
          ConnGuard conn(*ctx, "local", "test", "127.0.0.1:" + std::to_string(t), "admin");
          // Inside a thread this assertion returns from the lambda only: the failing thread stops
          // its rounds while the others go on to the join.
          ASSERT_TRUE(conn.conn_id());
          // Copied out because the guard, and the id it holds, are gone when the second count
          // runs.
          id = *conn.conn_id();
          EXPECT_EQ(count("conn_id = '" + id + "'"), 1u) << id << " while connected";
        }
        // No polling is needed here, unlike with network clients: the destructor runs the DELETE
        // itself before the block is left.
        EXPECT_EQ(count("conn_id = '" + id + "'"), 0u) << id << " after its close";
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count("endpoint = 'test'"), 0u);
  // 8 threads with 25 rounds each make 200 connections.
  constexpr std::uint64_t kConns = kThreads * kEach;
  EXPECT_EQ(hot.queries(metrics::StatementType::Insert).value() - inserts, kConns);
  EXPECT_EQ(hot.queries(metrics::StatementType::Delete).value() - deletes, kConns);
  // Each connection writes two rows, one inserted and one deleted, so 200 connections add 400. The
  // SELECTs in between add none.
  EXPECT_EQ(hot.rows_written().value() - written, 2 * kConns);
}

}  // namespace
}  // namespace kvoril_server::drivers
