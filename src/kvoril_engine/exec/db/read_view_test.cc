// Reads through a view: taken under the read side, run with no lock while writers go on, and
// answering the state of the moment the view was taken.

#include "kvoril_engine/exec/db/read_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "kvoril_engine/exec/db/dispatch.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/compaction.h"

namespace kvoril_engine::result {
// Rows as text in failure messages.
void PrintTo(const ResultSet& rs, std::ostream* os) {
  for (const auto& row : rs.rows) {
    *os << "[";
    for (const auto& v : row) *os << v.debug_string() << " ";
    *os << "]";
  }
}
}  // namespace kvoril_engine::result

namespace kvoril_engine::exec {
namespace {

namespace ast = kvoril_sql::ast;
using kvoril_engine::result::ResultSet;

// Events between the paused read and the test; every wait is bounded.
class Events {
 public:
  void signal(const std::string& what) {
    std::lock_guard lock(mu_);
    seen_.push_back(what);
    cv_.notify_all();
  }
  // Whether one of `whats` was signalled within the bound.
  bool wait_any(const std::vector<std::string>& whats) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& w : whats)
        if (std::find(seen_.begin(), seen_.end(), w) != seen_.end()) return true;
      return false;
    });
  }
  bool seen(const std::string& what) {
    std::lock_guard lock(mu_);
    return std::find(seen_.begin(), seen_.end(), what) != seen_.end();
  }
  std::size_t position(const std::string& what) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::find(seen_.begin(), seen_.end(), what) - seen_.begin());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// Members are public so that the table-driven cases can change the database through the fixture.
class ReadViewTest : public ::testing::Test {
 public:
  void open(const std::string& name) {
    auto db = Database::open_with_options(testing::fresh_dir(name), EngineOptions{});
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    owner_.emplace("test database lock", db_.get());
  }
  // A statement as the owner runs a writer: under the write side, which must be free now (a
  // paused view read holds no lock).
  void write(const std::string& sql) {
    auto guard = owner_->write_now();
    ASSERT_TRUE(guard && *guard) << "the write side is held: " << sql;
    auto parsed = kvoril_sql::parser::parse(sql);
    ASSERT_TRUE(parsed) << sql;
    auto out = db_->execute_session_statement("default", std::move(*parsed));
    ASSERT_TRUE(out) << sql << ": " << out.error().to_string();
  }
  // The engine work of the background duties, under the write side as they do it.
  void with_engine(const std::string& table, const std::function<void(Engine&)>& f) {
    auto guard = owner_->write_now();
    ASSERT_TRUE(guard && *guard) << "the write side is held";
    f(*db_->tables_mut().at(table));
  }
  // A read on the path the server takes today for a statement no view holds.
  ResultSet read_locked(const std::string& sql) {
    auto guard = owner_->read();
    auto parsed = kvoril_sql::parser::parse(sql);
    EXPECT_TRUE(parsed) << sql;
    if (!parsed) return {};
    auto out = db_->execute_session_read_statement("default", std::move(*parsed));
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().to_string());
    if (!out) return {};
    return *std::get<QueryOutput>(out->value).rows_value();
  }
  // A read through its view, its run paused once it has the view and no lock; `during` runs
  // then, on this thread.
  ResultSet read_paused(const std::string& sql, const std::function<void()>& during) {
    Events events;
    db_->view_read_probe = [&] {
      events.signal("paused");
      if (!events.wait_any({"resume"})) ADD_FAILURE() << "never resumed";
    };
    ResultSet got;
    std::thread reader([&] {
      std::optional<ViewRead> view;
      {
        auto guard = owner_->read();
        auto parsed = kvoril_sql::parser::parse(sql);
        if (!parsed) return events.signal("paused");
        if (auto v = prepare_view_read(**guard, "default", *parsed)) view.emplace(std::move(*v));
      }
      if (!view) return events.signal("paused");
      auto out = run_view_read(std::move(*view));
      if (!out) {
        ADD_FAILURE() << sql << ": " << out.error().to_string();
      } else {
        got = *std::get<QueryOutput>(out->value).rows_value();
        events.signal("answered");
      }
    });
    EXPECT_TRUE(events.wait_any({"paused"})) << sql;
    during();
    events.signal("resume");
    reader.join();
    EXPECT_TRUE(events.seen("answered")) << sql << " took no view";
    db_->view_read_probe = nullptr;
    return got;
  }

  // Rows in tables and in the memtable, an index, and a table to join with.
  void fill() {
    write("CREATE TABLE t (PRIMARY KEY (id))");
    write("CREATE INDEX t_g ON t (g)");
    write("CREATE TABLE o (PRIMARY KEY (id))");
    std::string rows;
    for (int i = 1; i <= 200; ++i) {
      rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
              std::to_string(i) + ", " + std::to_string(i % 5) + ")";
    }
    write("INSERT INTO t (id, v, g) VALUES " + rows);
    with_engine("t", [](Engine& e) { ASSERT_TRUE(e.flush()); });
    write("INSERT INTO t (id, v, g) VALUES (201, 201, 1), (202, 202, 2), (203, 203, 3)");
    std::string joined;
    for (int i = 1; i <= 60; i += 2) {
      joined += (joined.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", " +
                std::to_string(i * 10) + ")";
    }
    write("INSERT INTO o (id, w) VALUES " + joined);
  }

  std::unique_ptr<Database> db_;
  std::optional<base::RwLock<Database*>> owner_;
};

TEST_F(ReadViewTest, ReadAnswersItsStartWhileWritersGoOn) {
  struct Read {
    const char* name;
    std::string sql;
  };
  const std::vector<Read> reads = {
      {"count", "SELECT count(*) FROM t"},
      {"sum", "SELECT sum(v) FROM t"},
      {"range scan", "SELECT id, v FROM t WHERE id >= 90 AND id < 120"},
      {"index lookup", "SELECT id, v FROM t WHERE g = 3"},
      {"join", "SELECT t.id, o.w FROM t JOIN o ON t.id = o.id WHERE t.id < 40"},
  };
  struct Change {
    const char* name;
    // What a read after the change answers differently.
    std::string witness;
    std::function<void(ReadViewTest&)> apply;
  };
  auto update = [](ReadViewTest& t) { t.write("UPDATE t SET v = v + 1000, g = 3 WHERE id < 100"); };
  const std::vector<Change> changes = {
      {"insert", "SELECT count(*), sum(v) FROM t",
       [](ReadViewTest& t) {
         t.write("INSERT INTO t (id, v, g) VALUES (95, 1, 3), (5000, 7, 3)");
         t.write("INSERT INTO t (id, v, g) VALUES (1, 0, 3) ON CONFLICT DO NOTHING");
       }},
      {"update", "SELECT count(*), sum(v) FROM t WHERE g = 3", update},
      {"delete", "SELECT count(*), sum(v) FROM t",
       [](ReadViewTest& t) { t.write("DELETE FROM t WHERE id < 150 AND id > 2"); }},
      {"insert elsewhere", "SELECT count(*) FROM o",
       [](ReadViewTest& t) {
         t.write("INSERT INTO o (id, w) VALUES (2, 20), (4, 40), (6, 60), (100, 1)");
       }},
      {"flush", "SELECT count(*), sum(v) FROM t WHERE g = 3",
       [update](ReadViewTest& t) {
         update(t);
         t.with_engine("t", [](Engine& e) { ASSERT_TRUE(e.flush()); });
       }},
      {"compaction", "SELECT count(*), sum(v) FROM t WHERE g = 3",
       [update](ReadViewTest& t) {
         std::uint64_t before = 0;
         t.with_engine("t", [&](Engine& e) { before = e.compactions(); });
         update(t);
         // Flushes compact level 0 by themselves once it is full; a job takes what is left.
         for (int round = 0; round < 4; ++round) {
           t.write("UPDATE t SET v = v + 1 WHERE id < " + std::to_string(50 + round * 40));
           t.with_engine("t", [](Engine& e) { ASSERT_TRUE(e.flush()); });
         }
         t.with_engine("t", [&](Engine& e) {
           for (int i = 0; i < 8; ++i) {
             auto job = e.take_compact_job();
             if (!job) break;
             auto built = Engine::build_compact(*job);
             ASSERT_TRUE(built) << built.error().to_string();
             std::uint64_t dropped = built->dropped;
             ASSERT_TRUE(e.install_compact(std::move(*job), std::move(built->tables), dropped));
           }
           EXPECT_GT(e.compactions(), before);
         });
       }},
  };
  int n = 0;
  for (const Change& change : changes) {
    for (const Read& read : reads) {
      SCOPED_TRACE(std::string(change.name) + " during " + read.name);
      open("read_view_" + std::to_string(n++));
      fill();
      ASSERT_FALSE(HasFailure());
      const ResultSet before = read_locked(read.sql);
      const ResultSet witness = read_locked(change.witness);
      ASSERT_FALSE(before.rows.empty());
      const ResultSet during = read_paused(read.sql, [&] { change.apply(*this); });
      EXPECT_EQ(during, before);
      EXPECT_NE(read_locked(change.witness), witness) << "the change changed nothing";
      ASSERT_FALSE(HasFailure());
      db_.reset();
    }
  }
}

// Statements that drop or rename a table wait for a running view read, and then go ahead.
TEST_F(ReadViewTest, DropAndRenameWaitForARunningRead) {
  const std::vector<std::string> ddls = {"DROP TABLE t", "ALTER TABLE t RENAME TO t2"};
  int n = 0;
  for (const std::string& ddl : ddls) {
    SCOPED_TRACE(ddl);
    open("read_view_gate_" + std::to_string(n++));
    fill();
    ASSERT_FALSE(HasFailure());
    const ResultSet before = read_locked("SELECT count(*) FROM t");
    Events ddl_events;
    std::thread ddl_thread;
    const ResultSet during = read_paused("SELECT count(*) FROM t", [&] {
      db_->gate_wait_probe = [&] { ddl_events.signal("waiting"); };
      ddl_thread = std::thread([&] {
        auto guard = owner_->write();
        auto parsed = kvoril_sql::parser::parse(ddl);
        auto out = (*guard)->execute_session_statement("default", std::move(*parsed));
        EXPECT_TRUE(out) << (out ? "" : out.error().to_string());
        ddl_events.signal("done");
      });
      ASSERT_TRUE(ddl_events.wait_any({"waiting", "done"}));
      EXPECT_FALSE(ddl_events.seen("done")) << "the statement ran beside the read";
    });
    ddl_thread.join();
    EXPECT_EQ(during, before);
    EXPECT_TRUE(ddl_events.seen("done"));
    db_->gate_wait_probe = nullptr;
    db_.reset();
  }
}

// Statements a view does not hold keep today's path and leave the statement untouched.
TEST_F(ReadViewTest, OnlyPlainSelectsOfTablesTakeAView) {
  open("read_view_kinds");
  fill();
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::string sql;
    bool viewed;
  };
  const std::vector<Case> cases = {
      {"SELECT count(*) FROM t", true},
      {"SELECT t.id FROM t JOIN o ON t.id = o.id", true},
      {"SELECT 1", false},
      {"SELECT count(*) FROM nowhere", false},
      {"SHOW TABLES", false},
      {"DESCRIBE t", false},
      {"EXPLAIN SELECT count(*) FROM t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = kvoril_sql::parser::parse(c.sql);
    ASSERT_TRUE(parsed);
    const std::string shape = parsed->debug_string();
    auto guard = owner_->read();
    auto view = prepare_view_read(**guard, "default", *parsed);
    EXPECT_EQ(view.has_value(), c.viewed);
    if (!view) EXPECT_EQ(parsed->debug_string(), shape);
  }
}

// The limits a statement is armed with stop a read through a view as they stop a locked one.
TEST_F(ReadViewTest, ScanBudgetStopsAViewRead) {
  open("read_view_budget");
  fill();
  ASSERT_FALSE(HasFailure());
  db_->scan_row_budget = 20;
  const std::string sql = "SELECT id, v FROM t WHERE v > 0";
  auto locked = [&] {
    auto guard = owner_->read();
    return db_->execute_session_read_statement("default", *kvoril_sql::parser::parse(sql));
  }();
  ASSERT_FALSE(locked) << "the budget stopped nothing";
  std::optional<ViewRead> view;
  {
    auto guard = owner_->read();
    auto parsed = kvoril_sql::parser::parse(sql);
    ASSERT_TRUE(parsed);
    if (auto v = prepare_view_read(**guard, "default", *parsed)) view.emplace(std::move(*v));
  }
  ASSERT_TRUE(view);
  // Raised after the view was taken: the run keeps the limits of its start.
  db_->scan_row_budget = 0;
  auto viewed = run_view_read(std::move(*view));
  ASSERT_FALSE(viewed);
  EXPECT_EQ(viewed.error().to_string(), locked.error().to_string());
}

}  // namespace
}  // namespace kvoril_engine::exec
