#include "kvoril_cluster/jobs/job_host.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kvoril_cluster/exec/executor_testing.h"
#include "kvoril_cluster/jobs/proc_hosts.h"
#include "kvoril_cluster/txn/txn_coordinator.h"
#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/write/repair.h"
#include "kvoril_engine/job/job_ddl.h"
#include "kvoril_engine/job/tick.h"
#include "kvoril_engine/stream/stream_names.h"

namespace kvoril_cluster::jobs {
namespace {

using exec::ClusterTxn;
using exec::testing::exec_text;
using exec::testing::Ring;
using kvoril_types::value::Document;
using kvoril_types::value::Value;
using Kind = kvoril_engine::job::Outcome::Kind;

constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr std::uint8_t kAll = 2;

void setup(node::Node& n, const std::vector<std::string>& statements,
           const std::string& database = "default") {
  for (const auto& sql : statements) ASSERT_EQ(exec_text(n, sql, database), "ok") << sql;
}

// The rows member `n` stores of a table, decoded.
std::vector<Document> stored(node::Node& n, const std::string& table) {
  auto guard = n.db().read();
  auto rows =
      kvoril_engine::exec::repair::local_scan_versioned_page(**guard, table, std::nullopt, 10'000);
  EXPECT_TRUE(rows) << table;
  std::vector<Document> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    if (r.live) out.push_back(Value::decode(r.value)->as_document());
  }
  return out;
}

std::string text_field(const Document& doc, std::string_view name) {
  const Value* v = doc.get(name);
  if (v == nullptr) return "<none>";
  if (const std::string* s = v->get_string()) return *s;
  if (const std::int64_t* t = v->get_timestamp()) return std::to_string(*t);
  if (const std::int64_t* i = v->get_int()) return std::to_string(*i);
  return "<value>";
}

// The job's next_run as a quorum of the ring reads it.
std::int64_t next_run(node::Node& n, std::string_view job) {
  auto rows = n.point_get("_job_state", kvoril_engine::job::state_row_key(job), kAll);
  EXPECT_TRUE(rows && !rows->empty());
  if (!rows || rows->empty()) return 0;
  return std::stoll(text_field(rows->front().second, "next_run"));
}

kvoril_engine::catalog::JobDef def_of(node::Node& n, std::string_view stored_name) {
  auto guard = n.db().read();
  auto def = kvoril_engine::exec::job_def(**guard, stored_name);
  EXPECT_TRUE(def) << stored_name;
  return def.value_or(kvoril_engine::catalog::JobDef{});
}

const kvoril_engine::job::Outcome* outcome_of(const node::Node::JobOutcomes& outcomes,
                                              std::string_view job) {
  for (const auto& [name, outcome] : outcomes) {
    if (name == job) return &outcome;
  }
  return nullptr;
}

void no_log(const std::string&) {}

// Three members tick the job every pass, the preferred one last; only it runs the slots. Once it
// stops ticking (its process gone) the others leave the due slot alone for the run's lease, then
// one of them takes it over; no slot is run twice.
TEST(ClusterJobs, ThePreferredMemberRunsEachSlotAndAnotherTakesOverOnceTheLeaseHasRunOut) {
  Ring ring(3, 3, 3);
  setup(ring.node(0), {"CREATE TABLE hits (PRIMARY KEY (id))",
                       "CREATE PROCEDURE p() BEGIN INSERT INTO hits (id) VALUES (1); END",
                       "CREATE JOB j ON SCHEDULE EVERY '10s' CALL p() WITH (timeout = '1s')"});
  std::vector<node::Node*> others;
  node::Node* primary = nullptr;
  for (node::Node* n : ring.live()) {
    if (n->is_primary_for_job("j")) {
      ASSERT_EQ(primary, nullptr) << "two members prefer the job";
      primary = n;
    } else {
      others.push_back(n);
    }
  }
  ASSERT_NE(primary, nullptr);
  ASSERT_EQ(others.size(), 2u);

  std::vector<node::Node*> order = others;
  order.push_back(primary);
  for (node::Node* n : order) (void)n->job_tick_at(kT0, no_log);
  std::int64_t due = next_run(*primary, "j");
  ASSERT_GT(due, kT0);
  for (int slot = 0; slot < 4; ++slot) {
    const std::int64_t now = due + 2'000;
    for (node::Node* n : order) {
      const auto outcomes = n->job_tick_at(now, no_log);
      const auto* got = outcome_of(outcomes, "j");
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->kind, n == primary ? Kind::Ran : Kind::Skipped) << "slot " << slot;
    }
    const std::int64_t next = next_run(*primary, "j");
    ASSERT_GT(next, due);
    due = next;
  }
  EXPECT_EQ(primary->counters.jobs_ok.load(), 4u);

  // The preferred member is gone: within the lease (31 s) nobody else runs the slot.
  const std::int64_t missed_since = due;
  const std::int64_t lease = kvoril_engine::job::run_lease_ms(def_of(*primary, "j"));
  EXPECT_EQ(lease, 31'000);
  for (std::int64_t now : {due + 1'000, due + lease - 1}) {
    for (node::Node* n : others) {
      const auto outcomes = n->job_tick_at(now, no_log);
      const auto* got = outcome_of(outcomes, "j");
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->kind, Kind::Skipped) << now - due;
    }
  }
  node::Node* taker = nullptr;
  for (node::Node* n : others) {
    const auto outcomes = n->job_tick_at(missed_since + lease, no_log);
    const auto* got = outcome_of(outcomes, "j");
    ASSERT_NE(got, nullptr);
    if (got->kind == Kind::Ran) {
      EXPECT_EQ(taker, nullptr) << "two members took the slot";
      taker = n;
    }
  }
  ASSERT_NE(taker, nullptr);
  // The member that took the job over keeps it, slot by slot, without waiting out a lease.
  node::Node* bystander = others[0] == taker ? others[1] : others[0];
  due = next_run(*taker, "j");
  const std::int64_t now = due + 2'000;
  EXPECT_EQ(outcome_of(bystander->job_tick_at(now, no_log), "j")->kind, Kind::Skipped);
  EXPECT_EQ(outcome_of(taker->job_tick_at(now, no_log), "j")->kind, Kind::Ran);

  // Every run is on a quorum; the runs table lists each slot once, by the member that ran it.
  std::map<std::string, std::set<std::string>> runs;  // scheduled_at -> nodes
  for (node::Node* n : ring.live()) {
    for (const Document& run : stored(*n, "_job_runs")) {
      runs[text_field(run, "scheduled_at")].insert(text_field(run, "node"));
    }
  }
  ASSERT_EQ(runs.size(), 6u);
  std::size_t by_primary = 0;
  for (const auto& [at, nodes] : runs) {
    EXPECT_EQ(nodes.size(), 1u) << "slot " << at << " ran on more than one member";
    if (nodes.contains(primary->id())) ++by_primary;
  }
  EXPECT_EQ(by_primary, 4u);
}

TEST(ClusterJobs, PreferenceOnAOneMemberRing) {
  Ring ring(1, 1, 1);
  for (const char* job : {"a", "b", "nightly", "x y"}) {
    EXPECT_TRUE(ring.node(0).is_primary_for_job(job)) << job;
  }
}

// The definer's privileges are checked against every table the procedure touches before any of
// its statements runs; the authorizer is the server's, here a table of refusals.
TEST(ClusterJobs, TheAuthorizerStopsAJobBeforeItsFirstStatement) {
  Ring ring(1, 1, 1);
  node::Node& n = ring.node(0);
  setup(n, {"CREATE DATABASE shop"});
  setup(n,
        {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE w (PRIMARY KEY (id))",
         "CREATE PROCEDURE p() BEGIN INSERT INTO w (id) VALUES (1); SELECT id FROM t; END",
         "CREATE JOB j ON SCHEDULE EVERY '10s' CALL p() DEFINER 'u'"},
        "shop");
  const auto def = def_of(n, kvoril_engine::names::qualify("shop", "j"));
  struct Case {
    std::string name;
    bool install;
    std::set<std::pair<std::string, std::string>> refused;  // (privilege, bare table)
    std::string want;                                       // "" for a run that succeeds
  };
  const std::vector<Case> cases = {
      {"no authorizer installed", false, {}, ""},
      {"every privilege held", true, {}, ""},
      {"no Select on the read table",
       true,
       {{"select", "t"}},
       "constraint violation: job runs as 'u', which lacks select on t"},
      {"no Insert on the written table",
       true,
       {{"insert", "w"}, {"select", "t"}},
       "constraint violation: job runs as 'u', which lacks insert on w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exec_text(n, "DELETE FROM w WHERE id = 1", "shop"), "affected 0")
        << "a previous case left its row";
    std::vector<std::string> asked;
    if (c.install) {
      n.set_job_authorizer([&, refused = c.refused](std::string_view user,
                                                    std::string_view privilege,
                                                    std::string_view table) {
        asked.push_back(std::string(user) + ":" + std::string(privilege) + ":" +
                        std::string(table));
        return !refused.contains(
            {std::string(privilege), std::string(kvoril_engine::names::split(table).second)});
      });
    }
    NodeJobHost host("shop", n.shared_from_this());
    kvoril_engine::job::RunContext context;
    context.job = kvoril_engine::names::qualify("shop", "j");
    auto ran = host.call(def, context);
    if (c.want.empty()) {
      EXPECT_TRUE(ran) << (ran ? "" : ran.error().to_string());
      EXPECT_EQ(exec_text(n, "SELECT id FROM w", "shop"), "1");
      exec_text(n, "DELETE FROM w WHERE id = 1", "shop");
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().to_string(), c.want);
      EXPECT_EQ(exec_text(n, "SELECT id FROM w", "shop"), "");
    }
    if (c.install) {
      ASSERT_FALSE(asked.empty());
      // Asked with the stored table name, as the definer.
      EXPECT_EQ(asked.front().rfind("u:", 0), 0u);
      EXPECT_NE(asked.front().find("shop\x1f"), std::string::npos);
    }
  }
  // The authorizer slot replaced and read back; a poisoned local lock stops the check.
  ASSERT_TRUE(n.job_authorizer());
  node::testing::poison(n.db());
  NodeJobHost host("shop", n.shared_from_this());
  kvoril_engine::job::RunContext context;
  context.job = kvoril_engine::names::qualify("shop", "j");
  auto ran = host.call(def, context);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().to_string(), "cluster error: local lock poisoned");
}

// Beyond the job's definer: every procedure a run reaches is held to its own stored definer,
// however deep the call, and a trigger's job to Select on the trigger's table, so that neither
// a procedure written by a user with less rights nor a revoked read runs on this member.
TEST(ClusterJobs, EachProcedureKeepsToItsDefinerAndATriggerToItsTable) {
  Ring ring(1, 1, 1);
  node::Node& n = ring.node(0);
  setup(n, {"CREATE DATABASE shop"});
  setup(n,
        {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE TABLE vault (PRIMARY KEY (id))",
         "CREATE TABLE w (PRIMARY KEY (id))",
         "CREATE PROCEDURE q() DEFINER 'dave' BEGIN INSERT INTO vault (id) VALUES (1); END",
         "CREATE PROCEDURE p() DEFINER 'u' BEGIN CALL q(); END",
         "CREATE PROCEDURE copy(d ANY) DEFINER 'u' BEGIN INSERT INTO w (id) VALUES (d.id); END",
         "CREATE JOB jq ON SCHEDULE EVERY '10s' CALL q() DEFINER 'u'",
         "CREATE JOB jp ON SCHEDULE EVERY '10s' CALL p() DEFINER 'u'",
         "CREATE TRIGGER tr ON t WHEN (id > 0) CALL copy(NEW) DEFINER 'u'"},
        "shop");
  struct Case {
    std::string name;
    std::string job;
    std::set<std::tuple<std::string, std::string, std::string>> refused;  // user, privilege, table
    std::string want;  // "" for a run that writes its row
  };
  const std::vector<Case> cases = {
      {"both definers hold everything", "jq", {}, ""},
      {"the procedure's definer may not write",
       "jq",
       {{"dave", "insert", "vault"}},
       "constraint violation: procedure q runs as 'dave', which lacks insert on vault"},
      {"the procedure reached through another",
       "jp",
       {{"dave", "insert", "vault"}},
       "constraint violation: procedure q runs as 'dave', which lacks insert on vault"},
      {"the job's definer may not write what the procedure writes",
       "jq",
       {{"u", "insert", "vault"}},
       "constraint violation: job runs as 'u', which lacks insert on vault"},
      {"the trigger's definer may not read its table",
       "tr",
       {{"u", "select", "t"}},
       "constraint violation: job runs as 'u', which lacks select on t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    n.set_job_authorizer([refused = c.refused](std::string_view user, std::string_view privilege,
                                               std::string_view table) {
      return !refused.contains({std::string(user), std::string(privilege),
                                std::string(kvoril_engine::names::split(table).second)});
    });
    const auto def = def_of(n, kvoril_engine::names::qualify("shop", c.job));
    NodeJobHost host("shop", n.shared_from_this());
    kvoril_engine::job::RunContext context;
    context.job = kvoril_engine::names::qualify("shop", c.job);
    auto ran = host.call(def, context);
    if (c.want.empty()) {
      EXPECT_TRUE(ran) << (ran ? "" : ran.error().to_string());
      EXPECT_EQ(exec_text(n, "SELECT id FROM vault", "shop"), "1");
      ASSERT_EQ(exec_text(n, "DELETE FROM vault WHERE id = 1", "shop"), "affected 1");
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().to_string(), c.want);
      EXPECT_EQ(exec_text(n, "SELECT id FROM vault", "shop"), "");
      EXPECT_EQ(exec_text(n, "SELECT id FROM w", "shop"), "");
    }
  }
}

TEST(ClusterJobs, DueRunsAreDeferredWhileTheMemberShedsOrBlocksWrites) {
  Ring ring(1, 1, 1);
  node::Node& n = ring.node(0);
  setup(n, {"CREATE TABLE hits (PRIMARY KEY (id))",
            "CREATE PROCEDURE p() BEGIN INSERT INTO hits (id) VALUES (1); END",
            "CREATE JOB j ON SCHEDULE EVERY '10s' CALL p()"});
  (void)n.job_tick_at(kT0, no_log);
  const std::int64_t due = next_run(n, "j");
  // Not yet due: nothing to hold back.
  n.memory_guard.over = true;
  EXPECT_EQ(outcome_of(n.job_tick_at(due - 1, no_log), "j")->kind, Kind::Idle);
  EXPECT_EQ(n.counters.jobs_deferred.load(), 0u);
  for (int pass = 1; pass <= 2; ++pass) {
    EXPECT_EQ(outcome_of(n.job_tick_at(due + pass, no_log), "j")->kind, Kind::Held);
    EXPECT_EQ(n.counters.jobs_deferred.load(), static_cast<std::uint64_t>(pass));
  }
  n.memory_guard.over = false;
  n.disk_guard.blocked = true;
  EXPECT_EQ(outcome_of(n.job_tick_at(due + 3, no_log), "j")->kind, Kind::Held);
  EXPECT_EQ(n.counters.jobs_deferred.load(), 3u);
  EXPECT_TRUE(stored(n, "_job_runs").empty());
  n.disk_guard.blocked = false;
  EXPECT_EQ(outcome_of(n.job_tick_at(due + 4, no_log), "j")->kind, Kind::Ran);
  EXPECT_EQ(n.counters.jobs_ok.load(), 1u);
  EXPECT_EQ(stored(n, "_job_runs").size(), 1u);
}

// A pass tells the scheduler when its earliest job is due next; a job it had to leave due (held
// back) tells nothing, so the scheduler does not come straight back for it.
TEST(ClusterJobs, APassGivesTheEarliestNextRunAheadOfIt) {
  Ring ring(1, 1, 1);
  node::Node& n = ring.node(0);
  setup(n, {"CREATE TABLE hits (PRIMARY KEY (id))",
            "CREATE PROCEDURE p() BEGIN INSERT INTO hits (id) VALUES (1); END",
            "CREATE JOB slow ON SCHEDULE EVERY '3s' CALL p()",
            "CREATE JOB fast ON SCHEDULE EVERY '2s' CALL p()"});
  std::optional<std::int64_t> due;
  (void)n.job_tick_at(kT0, no_log, due);
  EXPECT_EQ(due, kT0 + 2000);
  EXPECT_EQ(outcome_of(n.job_tick_at(kT0 + 2000, no_log, due), "fast")->kind, Kind::Ran);
  EXPECT_EQ(due, kT0 + 3000) << "slow is next";
  EXPECT_EQ(next_run(n, "fast"), kT0 + 4000);
  n.memory_guard.over = true;
  EXPECT_EQ(outcome_of(n.job_tick_at(kT0 + 4000, no_log, due), "fast")->kind, Kind::Held);
  EXPECT_EQ(due, std::nullopt);
  n.memory_guard.over = false;
}

TEST(ClusterJobs, PassesLogLateRunsUnusableSchedulesAndFailedTicks) {
  struct Case {
    std::string every;
    std::int64_t late_ms;
    std::string want;  // "" for no late-run line
  };
  const std::vector<Case> cases = {
      {"45s", 90'000, "kvoril: job j ran 90s late after skipping 2 tick(s); it is not keeping up"},
      {"30s", 60'000, ""},   // three ticks, but not more than 60 s late
      {"200s", 90'000, ""},  // late, but a single tick
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every);
    Ring ring(1, 1, 1);
    node::Node& n = ring.node(0);
    setup(n, {"CREATE TABLE hits (PRIMARY KEY (id))",
              "CREATE PROCEDURE p() BEGIN INSERT INTO hits (id) VALUES (1); END",
              "CREATE JOB j ON SCHEDULE EVERY '" + c.every + "' CALL p() WITH (catchup = 'true')"});
    (void)n.job_tick_at(kT0, no_log);
    const std::int64_t due = next_run(n, "j");
    std::vector<std::string> lines;
    const auto outcomes =
        n.job_tick_at(due + c.late_ms, [&](const std::string& line) { lines.push_back(line); });
    ASSERT_EQ(outcome_of(outcomes, "j")->kind, Kind::Ran);
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.want});
    }
  }
}

TEST(ClusterJobs, StreamEventsAreReadFromLogsWhoseNamesNeedQuoting) {
  Ring ring(1, 1, 1);
  node::Node& n = ring.node(0);
  setup(n, {"CREATE DATABASE shop"});
  setup(n, {"CREATE TABLE t (PRIMARY KEY (id))", "CREATE STREAM \"a b'c\" ON t WHEN (id > 0)"},
        "shop");
  for (int id = 1; id <= 3; ++id) {
    ASSERT_EQ(exec_text(n, "INSERT INTO t (id) VALUES (" + std::to_string(id) + ")", "shop"),
              "affected 1");
  }
  const std::string log =
      kvoril_engine::names::qualify("shop", kvoril_engine::stream::stream_log_table("a b'c"));
  auto first = n.stream_events_after(log, std::nullopt, 2);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->size(), 2u);
  const std::string a = text_field((*first)[0], "id");
  const std::string b = text_field((*first)[1], "id");
  EXPECT_LT(a, b);
  EXPECT_EQ(text_field((*first)[0], "op"), "put");
  auto rest = n.stream_events_after(log, b, 256);
  ASSERT_TRUE(rest) << rest.error().to_string();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_LT(b, text_field((*rest)[0], "id"));
  // A name that no log has is the read's own error, not SQL made of the name.
  auto missing = n.stream_events_after("shop\x1f_stream_x\"; DROP TABLE t; --", std::nullopt, 1);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("does not exist"), std::string::npos)
      << missing.error().to_string();
  EXPECT_EQ(exec_text(n, "SELECT COUNT(*) FROM t", "shop"), "3");
}

TEST(ClusterJobs, WildcardColumnsComeFromThisMembersRows) {
  Ring ring(1, 1, 1);
  node::Node& n = ring.node(0);
  setup(n, {"CREATE TABLE t (PRIMARY KEY (id))"});
  ASSERT_EQ(exec_text(n, "INSERT INTO t (id, b) VALUES (1, 'x')"), "affected 1");
  ASSERT_EQ(exec_text(n, "INSERT INTO t (id, a, c) VALUES (2, 1, 2)"), "affected 1");
  auto all = n.wildcard_stream_columns("t", nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b", "c", "id"}));
  node::testing::poison(n.db());
  auto poisoned = n.wildcard_stream_columns("t", nullptr);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().to_string(), "cluster error: local lock poisoned");
}

// Inside an atomic partition transaction a procedure's writes stay in the transaction's buffer,
// its own reads see them, and no member stores them before COMMIT.
TEST(ClusterProcHosts, ProceduresInsideAnAtomicPartitionWriteOnlyAtCommit) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  setup(a, {"CREATE TABLE t (PRIMARY KEY (region, id)) WITH (distribute_by = 'region')",
            "CREATE TIMESERIES TABLE m (SERIES KEY (host))",
            "CREATE PROCEDURE add_read(i INT) BEGIN INSERT INTO t (region, id, v) VALUES "
            "('eu', i, 7); SELECT v FROM t WHERE region = 'eu' AND id = i; END",
            "CREATE PROCEDURE sample() BEGIN INSERT INTO m (host, ts, cpu) VALUES ('a', 5, 1.0); "
            "END"});
  ClusterTxn slot;
  ASSERT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (region = 'eu')", "default", &slot), "ok");
  EXPECT_EQ(exec_text(a, "CALL add_read(5)", "default", &slot), "7");
  for (node::Node* n : ring.live()) EXPECT_TRUE(stored(*n, "t").empty()) << n->id();
  EXPECT_EQ(exec_text(a, "SELECT v FROM t WHERE region = 'eu' AND id = 5"), "");
  ASSERT_EQ(exec_text(a, "COMMIT", "default", &slot), "ok");
  // Applied at the session's level, QUORUM: at least two of the three replicas hold it now.
  std::size_t holders = 0;
  for (node::Node* n : ring.live()) holders += stored(*n, "t").size();
  EXPECT_GE(holders, 2u);
  EXPECT_EQ(exec_text(ring.node(2), "SELECT v FROM t WHERE region = 'eu' AND id = 5"), "7");

  // A time-series write: the executor refuses the procedure for the table it writes; a body
  // statement that reaches the transaction's coordinator is refused there.
  ASSERT_EQ(exec_text(a, "BEGIN ATOMIC PARTITION (region = 'eu')", "default", &slot), "ok");
  EXPECT_EQ(exec_text(a, "CALL sample()", "default", &slot),
            "error: unsupported: 'm' is not a row table — only rows of distribute_by tables can "
            "be written in an ATOMIC PARTITION transaction");
  ASSERT_TRUE(slot.is_open());
  txn::TxnCoordinator coordinator(a.shared_from_this(), 3, *slot.buf);
  TxnProcHost host(a, coordinator);
  auto insert = kvoril_sql::parser::parse("INSERT INTO m (host, ts, cpu) VALUES ('a', 5, 1.0)");
  ASSERT_TRUE(insert);
  auto refused = host.step(std::move(*insert));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "unsupported: " + std::string(txn::kNoTsWritesInTxn));
  auto pk = host.primary_key("t");
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, (std::vector<std::string>{"region", "id"}));
  ASSERT_EQ(exec_text(a, "ROLLBACK", "default", &slot), "ok");
}

// Outside a transaction each write of the body replicates as its statement runs, acknowledged
// by as many members as the session's level asks for before the CALL returns.
TEST(ClusterProcHosts, ACallOutsideATransactionWritesAtTheSessionsLevel) {
  Ring ring(3, 3, 3);
  node::Node& a = ring.node(0);
  setup(a, {"CREATE TABLE u (PRIMARY KEY (id))",
            "CREATE PROCEDURE two(i INT) BEGIN INSERT INTO u (id) VALUES (i); INSERT INTO u (id) "
            "VALUES (i + 100); END"});
  struct Case {
    std::uint8_t level;
    std::size_t at_least;  // members holding each row when the CALL returns
  };
  const std::vector<Case> cases = {{0, 1}, {1, 2}, {2, 3}};
  for (const auto& c : cases) {
    const std::int64_t id = c.level + 1;
    ASSERT_EQ(exec_text(a, "CALL two(" + std::to_string(id) + ")", "default", nullptr, c.level)
                  .rfind("error", 0),
              std::string::npos);
    for (const std::int64_t key : {id, id + 100}) {
      std::size_t holders = 0;
      for (node::Node* n : ring.live()) {
        auto db = n->db().read();
        auto row =
            (*db)->committed_doc("u", Value::from_array({Value::from_int(key)}).encode_key());
        ASSERT_TRUE(row);
        if (row->has_value()) ++holders;
      }
      EXPECT_GE(holders, c.at_least) << "level " << int(c.level) << " key " << key;
    }
  }
}

}  // namespace
}  // namespace kvoril_cluster::jobs
