// The interpreter against hosts of the tests' own: pages of cursors, measurements of a run,
// errors no handler catches, definitions the parser cannot produce, and random bodies of
// DECLARE/SET/IF/WHILE against a reference evaluator.

#include "kvoril_engine/proc/interpreter.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "kvoril_engine/proc/embedded_host.h"
#include "kvoril_engine/proc/proc_ddl.h"
#include "kvoril_engine/testing/script_test_util.h"
#include "kvoril_sql/parser.h"
#include "kvoril_storage/fault_fs.h"

namespace kvoril_engine::proc {
namespace {

using exec::testing::run_ok;
using exec::testing::ScriptDriver;
using kvoril_sql::ast::Statement;

// The embedded host, with every statement it is handed recorded and an optional stand-in.
class RecordingHost final : public ProcHost {
 public:
  explicit RecordingHost(exec::Database& db) : inner_(db) {}
  std::optional<catalog::ProcDef> lookup(std::string_view name) override {
    return inner_.lookup(name);
  }
  EResult<QueryOutput> step(Statement st) override {
    stepped.push_back(st);
    if (stand_in) return stand_in(st);
    auto out = inner_.step(std::move(st));
    if (out && out->rows_value() != nullptr) page_rows.push_back(out->rows_value()->rows.size());
    return out;
  }
  EResult<std::vector<std::string>> primary_key(std::string_view table) override {
    return inner_.primary_key(table);
  }

  std::vector<Statement> stepped;
  std::vector<std::size_t> page_rows;  // rows of each SELECT answered
  std::function<EResult<QueryOutput>(const Statement&)> stand_in;

 private:
  exec::EmbeddedProcHost inner_;
};

class InterpreterTest : public ::testing::Test {
 protected:
  InterpreterTest() : d_(exec::testing::fresh_dir("interpreter"), exec::EngineOptions{}) {
    run_ok(d_, R"(
      open
      CREATE TABLE t (PRIMARY KEY (id))
      CREATE TABLE u (PRIMARY KEY (id))
      CREATE PROCEDURE fill(n INT) BEGIN DECLARE i INT DEFAULT 0; WHILE i < n DO INSERT INTO t (id, v) VALUES (i, i * 2); SET i = i + 1; END WHILE; END
      CREATE PROCEDURE walk() BEGIN DECLARE c CURSOR FOR SELECT v FROM t WHERE v >= 0; DECLARE x INT; DECLARE n INT DEFAULT 0; DECLARE last INT; OPEN c; FETCH c INTO x; WHILE FOUND DO SET n = n + 1; SET last = x; FETCH c INTO x; END WHILE; RETURN {n: n, last: last, x: x, found: FOUND}; END
    )");
  }
  EResult<std::pair<QueryOutput, RunEffects>> call(RecordingHost& host, std::string_view name,
                                                   std::vector<Value> args = {}) {
    return call_measured(name, std::move(args), host, {});
  }
  ScriptDriver d_;
};

std::string first_row(const QueryOutput& out) {
  const auto* rs = out.rows_value();
  if (rs == nullptr || rs->rows.empty()) return "no rows";
  std::string s;
  for (const auto& v : rs->rows[0]) s += (s.empty() ? "" : " ") + v.to_string();
  return s;
}

TEST_F(InterpreterTest, CursorsFetchPagesOfTheKeyOnDemand) {
  struct Case {
    std::int64_t rows;
    std::vector<std::size_t> pages;
    std::string outcome;
  } cases[] = {
      {600, {256, 256, 88}, "600 1198 NULL false"},
      {256, {256, 0}, "256 510 NULL false"},
      {0, {0}, "0 NULL NULL false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    run_ok(d_, "DELETE FROM t");
    RecordingHost host(*d_.db());
    ASSERT_TRUE(call(host, "fill", {Value::from_int(c.rows)}));
    RecordingHost reader(*d_.db());
    auto out = call(reader, "walk");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ(reader.page_rows, c.pages);
    EXPECT_EQ(first_row(out->first), c.outcome);
    // Each page after the first continues after the last key handed out, in key order.
    for (std::size_t i = 0; i < reader.stepped.size(); ++i) {
      const auto& page = *reader.stepped[i].get_if<kvoril_sql::ast::Select>();
      EXPECT_EQ(page.limit, std::optional<std::uint64_t>(kCursorPage));
      EXPECT_EQ(page.after.has_value(), i > 0);
      EXPECT_EQ(page.items.size(), 2u);  // v, then the key column
    }
  }
}

// Keys inserted between FETCHes, against a model of the pages: a row is handed out when its key
// lies after the last page fetched, never when it falls inside or before it.
TEST_F(InterpreterTest, CursorPagingMatchesASortedModel) {
  std::mt19937_64 rng(20261219);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    run_ok(d_, "DELETE FROM t\nDELETE FROM u");
    std::set<std::int64_t> keys;
    std::string body =
        "DECLARE c CURSOR FOR SELECT id FROM t; DECLARE x INT; DECLARE k INT DEFAULT 0; OPEN c; ";
    std::vector<std::string> ops;
    std::uniform_int_distribution<std::int64_t> key(0, 2000);
    const int initial = 200 + static_cast<int>(rng() % 200);
    while (static_cast<int>(keys.size()) < initial) keys.insert(key(rng));
    std::string seed = "INSERT INTO t (id) VALUES ";
    bool first = true;
    for (auto k : keys) {
      seed += (first ? "(" : ", (") + std::to_string(k) + ")";
      first = false;
    }
    run_ok(d_, seed);
    // The model: the pages a keyset scan fetches, with the inserts applied as they happen.
    std::set<std::int64_t> live = keys;
    std::deque<std::int64_t> buffer;
    std::optional<std::int64_t> last;
    bool exhausted = false;
    std::vector<std::int64_t> expected;
    for (int i = 0; i < 500; ++i) {
      if (rng() % 3 == 0) {
        const std::int64_t k = key(rng) + 3000 * static_cast<std::int64_t>(rng() % 2);
        body += "INSERT INTO t (id) VALUES (" + std::to_string(k) + ") ON CONFLICT DO NOTHING; ";
        live.insert(k);
        continue;
      }
      body +=
          "FETCH c INTO x; IF FOUND THEN SET k = k + 1; INSERT INTO u (id, x) VALUES (k, x); "
          "END IF; ";
      if (buffer.empty() && !exhausted) {
        auto it = last ? live.upper_bound(*last) : live.begin();
        std::size_t n = 0;
        for (; it != live.end() && n < kCursorPage; ++it, ++n) buffer.push_back(*it);
        if (n < kCursorPage) exhausted = true;
      }
      if (buffer.empty()) continue;
      last = buffer.front();
      expected.push_back(buffer.front());
      buffer.pop_front();
    }
    run_ok(d_, "CREATE PROCEDURE IF NOT EXISTS scan() BEGIN " + body + "END");
    RecordingHost host(*d_.db());
    auto out = call(host, "scan");
    ASSERT_TRUE(out) << out.error().to_string();
    RecordingHost reader(*d_.db());
    auto fetched =
        reader.step(*kvoril_sql::parser::parse("SELECT x FROM u ORDER BY id LIMIT 100000"));
    ASSERT_TRUE(fetched);
    std::vector<std::int64_t> got;
    for (const auto& row : fetched->rows_value()->rows) got.push_back(*row[0].get_int());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(InterpreterTest, EffectsMeasureEachStatementOfTheBody) {
  run_ok(d_, R"(
    INSERT INTO t (id) VALUES (1), (2), (3)
    CREATE PROCEDURE three() BEGIN DECLARE i INT DEFAULT 0; WHILE i < 2 DO INSERT INTO u (id) VALUES (i); UPDATE t SET w = i WHERE id = 1; SELECT id FROM t; SET i = i + 1; END WHILE; UPDATE t SET w = 0 WHERE id = 99; END
  )");
  RecordingHost host(*d_.db());
  auto out = call(host, "three");
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& fx = out->second;
  ASSERT_EQ(fx.statements.size(), 4u);
  const std::uint64_t want[4][3] = {{1, 2, 2}, {2, 2, 2}, {3, 2, 6}, {4, 1, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fx.statements[i].ordinal, want[i][0]);
    EXPECT_EQ(fx.statements[i].calls, want[i][1]);
    EXPECT_EQ(fx.statements[i].rows, want[i][2]);
  }
  EXPECT_EQ(fx.tables_written, (std::vector<std::string>{"u", "t"}));
  EXPECT_TRUE(out->first.is_affected());
}

// A nested call's statements take entries of their own, after those of its caller.
TEST_F(InterpreterTest, NestedCallsMeasureIntoEntriesOfTheirOwn) {
  run_ok(d_, R"(
    INSERT INTO t (id) VALUES (1), (2)
    CREATE PROCEDURE inner_q() BEGIN SELECT id FROM t; END
    CREATE PROCEDURE outer_p() BEGIN CALL inner_q(); UPDATE t SET w = 1 WHERE id = 1; CALL inner_q(); END
  )");
  RecordingHost host(*d_.db());
  auto out = call(host, "outer_p");
  ASSERT_TRUE(out) << out.error().to_string();
  std::vector<std::vector<std::uint64_t>> got;
  for (const auto& s : out->second.statements) got.push_back({s.ordinal, s.calls, s.rows});
  EXPECT_EQ(got, (std::vector<std::vector<std::uint64_t>>{
                     {1, 1, 2}, {2, 1, 1}, {3, 1, 2}, {4, 1, 2}, {5, 1, 2}}));
}

TEST_F(InterpreterTest, ErrorsWithoutAConditionAreNeverHandled) {
  struct DiskGone {
    std::string to_string() const { return "disk gone"; }
  };
  run_ok(d_, R"(
    CREATE PROCEDURE guarded() BEGIN SELECT id FROM t; EXCEPTION WHEN others THEN RETURN 'caught'; END
    CREATE PROCEDURE loop() BEGIN FOR r IN (SELECT id FROM t) DO LEAVE; END FOR; END
  )");
  struct Case {
    std::function<EngineError()> error;
    std::string want;
  } cases[] = {
      {[] { return EngineError::storage(DiskGone{}); },
       "constraint violation: procedure guarded, statement 1: storage error: disk gone"},
      {[] { return EngineError::cluster("server lock poisoned"); },
       "constraint violation: procedure guarded, statement 1: cluster error: server lock "
       "poisoned"},
      {[] { return EngineError::resource_limit("terminated by KILL QUERY"); },
       "resource limit: terminated by KILL QUERY"},
      {[] { return EngineError::table_not_found("t"); }, "caught"},
  };
  for (const Case& c : cases) {
    RecordingHost host(*d_.db());
    host.stand_in = [&](const Statement&) -> EResult<QueryOutput> {
      return std::unexpected(c.error());
    };
    auto out = call(host, "guarded");
    EXPECT_EQ(out ? first_row(out->first) : out.error().to_string(), c.want);
  }
  RecordingHost host(*d_.db());
  host.stand_in = [](const Statement&) -> EResult<QueryOutput> { return QueryOutput::affected(1); };
  auto out = call(host, "loop");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(),
            "constraint violation: procedure loop, statement 1: type error: FOR \xE2\x80\xA6 IN "
            "needs a query that returns rows");
}

// Bodies the parser refuses can still reach CREATE (a definition built elsewhere): each is
// refused wherever it sits.
TEST_F(InterpreterTest, CreateRefusesStatementsABodyCannotHold) {
  const std::string data_only =
      "unsupported: procedure p: a procedure body takes SELECT, INSERT, UPDATE and DELETE only (no "
      "DDL, no session control)";
  const std::string transaction =
      "unsupported: procedure p: a procedure body cannot open or end a transaction \xE2\x80\x94 "
      "run the CALL inside BEGIN ATOMIC PARTITION instead";
  struct Case {
    std::string body;
    std::string replacement;
    std::string want;
  } cases[] = {
      {"WHILE 1 = 0 DO SELECT 1; END WHILE;", "CREATE TABLE z (PRIMARY KEY (id))", data_only},
      {"FOR r IN (SELECT 1) DO SELECT 1; END FOR;", "SET CONSISTENCY ONE", data_only},
      {"IF 1 = 1 THEN SELECT 1; END IF;", "COMMIT", transaction},
      {"SET x = 1; EXCEPTION WHEN others THEN SELECT 1;", "DROP TABLE t", data_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = kvoril_sql::parser::parse("CREATE PROCEDURE p() BEGIN " + c.body + " END");
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    auto create = *parsed->get_if<kvoril_sql::ast::CreateProcedure>();
    auto replacement = kvoril_sql::parser::parse(c.replacement);
    ASSERT_TRUE(replacement);
    // The one SELECT 1 of the body becomes the replacement.
    std::function<void(std::vector<kvoril_sql::ast::ProcStmt>&)> swap =
        [&](std::vector<kvoril_sql::ast::ProcStmt>& steps) {
          for (auto& s : steps) {
            if (auto* sql = s.get_if<kvoril_sql::ast::ProcStmt::Sql>())
              sql->statement = *replacement;
            if (auto* w = s.get_if<kvoril_sql::ast::ProcStmt::While>()) swap(w->body);
            if (auto* f = s.get_if<kvoril_sql::ast::ProcStmt::ForIn>()) swap(f->body);
            if (auto* i = s.get_if<kvoril_sql::ast::ProcStmt::If>()) swap(i->branches[0].second);
          }
        };
    swap(create.body);
    for (auto& h : create.handlers) swap(h.body);
    auto out = exec::create_procedure(*d_.db(), create);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), c.want);
    EXPECT_FALSE(d_.db()->catalog().procedures.contains("p"));
  }
}

TEST(EmbeddedProcHostTest, AStepWhoseLogSyncFailsReportsTheFlushError) {
  auto fault_fs = std::make_shared<kvoril_storage::posfile::FaultFs>();
  exec::EngineOptions options;
  options.fs = fault_fs;
  ScriptDriver d("/data", options);
  run_ok(d, R"(
    open
    CREATE TABLE t (PRIMARY KEY (id, k))
    CREATE PROCEDURE put() BEGIN INSERT INTO t (id, k) VALUES (1, 1); END
  )");
  exec::EmbeddedProcHost host(*d.db());
  auto key = host.primary_key("t");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (std::vector<std::string>{"id", "k"}));
  EXPECT_EQ(host.primary_key("nope").error().to_string(), "table \"nope\" does not exist");
  namespace op = kvoril_storage::posfile::op;
  fault_fs->add_fault(kvoril_storage::posfile::Fault{.ops = op::kSyncData | op::kSyncAll,
                                                     .path_contains = "tables/t/"});
  auto out = call_with_context("put", {}, host, {});
  ASSERT_FALSE(out);
  const std::string text = out.error().to_string();
  EXPECT_TRUE(text.starts_with("constraint violation: procedure put, statement 1: storage error: "))
      << text;
  EXPECT_TRUE(text.ends_with("whether they are durable is unknown")) << text;
}

// ---- Random bodies against a reference evaluator ----

// A tiny program: SET, IF, WHILE with a bounded counter, LEAVE, and nested blocks that shadow.
struct Op {
  enum Kind { Set, If, While, Leave, Block } kind;
  int var = 0, src = 0, k = 0;
  bool add = true;
  std::vector<Op> then, otherwise;
};

constexpr const char* kVars[] = {"a", "b", "c"};

std::vector<Op> gen(std::mt19937_64& rng, int depth, bool in_loop) {
  std::vector<Op> out;
  const int n = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < n; ++i) {
    Op op;
    const int pick = static_cast<int>(rng() % (depth < 2 ? 10 : 6));
    op.var = static_cast<int>(rng() % 3);
    op.src = static_cast<int>(rng() % 3);
    op.k = static_cast<int>(rng() % 7) - 3;
    op.add = rng() % 2 == 0;
    if (pick < 5) {
      op.kind = Op::Set;
    } else if (pick == 5) {
      op.kind = in_loop ? Op::Leave : Op::Set;
    } else if (pick < 8) {
      op.kind = Op::If;
      op.then = gen(rng, depth + 1, in_loop);
      if (rng() % 2 == 0) op.otherwise = gen(rng, depth + 1, in_loop);
    } else if (pick == 8) {
      op.kind = Op::While;
      op.k = 1 + static_cast<int>(rng() % 4);
      op.then = gen(rng, depth + 1, true);
    } else {
      op.kind = Op::Block;
      op.then = gen(rng, depth + 1, in_loop);
    }
    out.push_back(std::move(op));
  }
  return out;
}

std::string render(const std::vector<Op>& ops, int depth) {
  std::string s;
  for (const Op& op : ops) {
    const std::string w = "w" + std::to_string(depth);
    switch (op.kind) {
      case Op::Set:
        s += std::string("SET ") + kVars[op.var] + " = " + kVars[op.src] +
             (op.add ? " + " : " - ") + "(" + std::to_string(op.k) + "); ";
        break;
      case Op::If:
        s += std::string("IF ") + kVars[op.var] + " < " + std::to_string(op.k) + " THEN " +
             render(op.then, depth + 1) +
             (op.otherwise.empty() ? "" : "ELSE " + render(op.otherwise, depth + 1)) + "END IF; ";
        break;
      case Op::While:
        s += "SET " + w + " = 0; WHILE " + w + " < " + std::to_string(op.k) + " DO SET " + w +
             " = " + w + " + 1; " + render(op.then, depth + 1) + "END WHILE; ";
        break;
      case Op::Leave:
        s += "LEAVE; ";
        break;
      case Op::Block:
        s += std::string("BEGIN DECLARE ") + kVars[op.var] + " INT DEFAULT " + kVars[op.src] +
             " * 2; " + render(op.then, depth + 1) + "END; ";
        break;
    }
  }
  return s;
}

// The reference: scopes of maps, innermost last. Returns true when a LEAVE is under way.
struct Model {
  std::vector<std::map<std::string, std::int64_t>> scopes;
  std::int64_t& at(const std::string& name) {
    for (auto s = scopes.rbegin(); s != scopes.rend(); ++s) {
      if (auto it = s->find(name); it != s->end()) return it->second;
    }
    throw std::logic_error("undeclared " + name);
  }
  bool run(const std::vector<Op>& ops, int depth) {
    for (const Op& op : ops) {
      const std::string w = "w" + std::to_string(depth);
      switch (op.kind) {
        case Op::Set: {
          const std::int64_t v = at(kVars[op.src]);
          at(kVars[op.var]) = op.add ? v + op.k : v - op.k;
          break;
        }
        case Op::If: {
          scopes.emplace_back();
          const bool left = run(at(kVars[op.var]) < op.k ? op.then : op.otherwise, depth + 1);
          scopes.pop_back();
          if (left) return true;
          break;
        }
        case Op::While:
          at(w) = 0;
          while (at(w) < op.k) {
            at(w) += 1;
            scopes.emplace_back();
            const bool left = run(op.then, depth + 1);
            scopes.pop_back();
            if (left) break;
          }
          break;
        case Op::Leave:
          return true;
        case Op::Block: {
          const std::int64_t init = at(kVars[op.src]) * 2;
          scopes.emplace_back();
          scopes.back()[kVars[op.var]] = init;
          const bool left = run(op.then, depth + 1);
          scopes.pop_back();
          if (left) return true;
          break;
        }
      }
    }
    return false;
  }
};

class ModelHost final : public ProcHost {
 public:
  std::optional<catalog::ProcDef> lookup(std::string_view) override { return def; }
  EResult<QueryOutput> step(Statement) override {
    return std::unexpected(EngineError::unsupported("no SQL in these bodies"));
  }
  EResult<std::vector<std::string>> primary_key(std::string_view) override {
    return std::vector<std::string>{"id"};
  }
  catalog::ProcDef def;
};

TEST(InterpreterModel, RandomBodiesMatchTheReferenceEvaluator) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    const auto ops = gen(rng, 0, false);
    std::string prologue =
        "DECLARE a INT DEFAULT 1; DECLARE b INT DEFAULT 2; DECLARE c INT "
        "DEFAULT 3; DECLARE w0 INT; DECLARE w1 INT; DECLARE w2 INT; DECLARE w3 "
        "INT; ";
    ModelHost host;
    host.def.body = prologue + render(ops, 0) + "RETURN {a: a, b: b, c: c};";
    SCOPED_TRACE(host.def.body);
    Model model;
    model.scopes.push_back(
        {{"a", 1}, {"b", 2}, {"c", 3}, {"w0", 0}, {"w1", 0}, {"w2", 0}, {"w3", 0}});
    const bool left = model.run(ops, 0);
    auto out = call_with_context("p", {}, host, {});
    ASSERT_TRUE(out) << out.error().to_string();
    // A LEAVE outside any loop ends the body before its RETURN: the outcome is the last output.
    const std::string want = left ? "no rows"
                                  : std::to_string(model.at("a")) + " " +
                                        std::to_string(model.at("b")) + " " +
                                        std::to_string(model.at("c"));
    EXPECT_EQ(first_row(*out), want);
  }
}

}  // namespace
}  // namespace kvoril_engine::proc
