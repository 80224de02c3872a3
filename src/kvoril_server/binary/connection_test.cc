#include "kvoril_server/binary/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <chrono>
#include <thread>

#include "base/thread.h"
#include "kvoril_net/testing.h"
#include "kvoril_proto/handshake.h"
#include "kvoril_server/binary/context_host.h"
#include "kvoril_server/binary/login.h"
#include "kvoril_server/binary/testing_host.h"
#include "kvoril_server/binary/testing_peer.h"
#include "kvoril_server/testing/testing_rows.h"

namespace kvoril_server::binary {
namespace {

using testing::EngineHost;
using testing::error_of;
using testing::RawSession;
namespace msg = kvoril_proto::message;
using Value = kvoril_types::value::Value;

class BinaryServerTest : public ::testing::Test {
 protected:
  void start(const std::string& password = "") {
    host_ = std::make_shared<EngineHost>(
        testing::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()),
        password);
    port_ = testing::start_server(host_);
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The fixture and the listener hold the host; connection threads hold it until they end.
  void TearDown() override {
    if (host_) testing::wait_for_connections_to_end(host_, 2);
  }

  std::shared_ptr<EngineHost> host_;
  std::uint16_t port_ = 0;
};

msg::Response mutation(std::uint64_t n) { return {msg::Mutation{n}}; }
msg::Response ddl() { return {msg::Ddl{}}; }

TEST_F(BinaryServerTest, LoginWithPasswordAndFailedLoginGate) {
  start("s3cret");
  host_->update_config([](auto& c) { c.auth.failed_login_rate_limit = 2; });
  {
    auto client = kvoril_driver::Client::connect_inner({endpoint()}, "admin", "s3cret",
                                                       std::nullopt, std::nullopt);
    ASSERT_TRUE(client.has_value()) << client.error().to_string();
    auto rows = client->execute_with("SELECT 1", 1);
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_TRUE(std::holds_alternative<msg::Rows>(rows->body));
  }
  std::uint64_t refused_before = host_->metrics().get(kAuthRefusedRateLimited);
  // Limit 2 allows a burst of four failures; the fifth is cut at the gate before any handshake.
  for (int i = 1; i <= 5; ++i) {
    auto s = kvoril_driver::dial(endpoint(), i == 3 ? "nobody" : "admin", "wrong", std::nullopt,
                                 std::nullopt);
    ASSERT_FALSE(s.has_value());
    if (i <= 4) {
      EXPECT_EQ(s.error().to_string(), "authentication failed: authentication failed") << i;
    } else {
      EXPECT_EQ(s.error().kind, kvoril_driver::DriverError::Kind::Connection)
          << s.error().to_string();
    }
  }
  EXPECT_EQ(host_->metrics().get(kAuthRefusedRateLimited), refused_before + 1);
  EXPECT_EQ(host_->metrics().hot().login_failures().value(), 4u);
  EXPECT_EQ(host_->metrics().hot().logins().value(), 1u);
  auto log = host_->logins();
  // Connection threads write their records in any order.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"admin failed", "admin failed", "admin failed",
                                           "admin ok admin", "nobody failed"}));
}

// Parallel wrong passwords each take their token as they start, so the proofs checked stay
// within the gate's burst plus what it refilled while they ran.
TEST_F(BinaryServerTest, ParallelWrongLoginsGetOnlyTheGatesChecks) {
  start("s3cret");
  host_->update_config([](auto& c) { c.auth.failed_login_rate_limit = 10; });
  std::uint64_t checks = host_->auth().password_checks();
  auto started = std::chrono::steady_clock::now();
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i)
    clients.push_back(base::spawn("wrong-login", [&] {
      auto s = kvoril_driver::dial(endpoint(), "admin", "wrong", std::nullopt, std::nullopt);
      if (!s) ++failed;
    }));
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(failed.load(), 200);
  std::uint64_t made = host_->auth().password_checks() - checks;
  EXPECT_GE(made, 1u);
  EXPECT_LE(static_cast<double>(made), 20 + 10 * seconds + 1) << seconds << " s";
}

// Once an account has failed ten times in a row and spent its burst, from any addresses, the
// right password from a new address is refused unchecked, with the gate's text.
TEST_F(BinaryServerTest, SpentAccountBudgetRefusesTheLoginUnchecked) {
  start("s3cret");
  host_->freeze_account_clock();
  for (std::uint8_t i = 1; i <= 20; ++i)  // ten free failures, then the burst
    ASSERT_TRUE(host_->account_gate().begin("admin", admission::IpAddr::v4(10, 0, 0, i), 5)) << +i;
  const std::uint64_t checks = host_->auth().password_checks();
  const std::uint64_t refused = host_->metrics().get(kAuthRefusedRateLimited);
  auto s = kvoril_driver::dial(endpoint(), "admin", "s3cret", std::nullopt, std::nullopt);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().to_string().find("too many failed authentication attempts; retry shortly"),
            std::string::npos)
      << s.error().to_string();
  EXPECT_EQ(host_->auth().password_checks(), checks);
  EXPECT_EQ(host_->metrics().get(kAuthRefusedRateLimited), refused + 1);
  // Another account is not held back.
  EXPECT_TRUE(host_->account_gate().begin("bob", admission::IpAddr::v4(10, 0, 0, 1), 5));
}

// Raw login exchanges: frames sent in order, then what the server answers before it closes.
TEST_F(BinaryServerTest, LoginHandshakeTable) {
  start("pw");
  namespace hs = kvoril_proto::handshake;
  auto outcome_failure = [](std::string text) {
    return hs::AuthOutcome{hs::AuthOutcome::Failure{std::move(text)}}.encode();
  };
  std::vector<std::uint8_t> token = hs::AuthToken{{1, 2, 3}}.encode();
  std::vector<std::uint8_t> short_finish(32, 0);
  short_finish[0] = hs::kTagAuthFinish;
  struct Case {
    const char* label;
    bool gssapi_enabled;
    std::vector<std::vector<std::uint8_t>> send;
    std::vector<std::uint8_t> outcome;  // empty: closed without an outcome
  } cases[] = {
      {"GSSAPI off",
       false,
       {hs::AuthStart{"g", "n", hs::kMechGssapi}.encode()},
       outcome_failure("GSSAPI authentication is not enabled")},
      {"GSSAPI without a token",
       true,
       {hs::AuthStart{"g", "n", hs::kMechGssapi}.encode(), {hs::kTagAuthFinish}},
       outcome_failure("expected an initial GSSAPI token")},
      {"GSSAPI without service keys",
       true,
       {hs::AuthStart{"g", "n", hs::kMechGssapi}.encode(), token},
       outcome_failure("GSSAPI unavailable: kerberos: ")},
      {"short AuthFinish", false, {hs::AuthStart{"admin", "n"}.encode(), short_finish}, {}},
      {"undecodable AuthStart", false, {{hs::kTagAuthChallenge}}, {}},
  };
  // No keytab: the acceptor cannot be had; the Kerberos library's own text follows the prefix.
  ::setenv("KRB5_KTNAME", "FILE:/nonexistent/kvoril.keytab", 1);
  for (const auto& c : cases) {
    host_->update_config([&](auto& cfg) { cfg.auth.gssapi_enabled = c.gssapi_enabled; });
    auto stream = kvoril_net::Stream::plain(kvoril_net::testing::connect_loopback(port_));
    std::vector<std::vector<std::uint8_t>> got;
    for (const auto& f : c.send) {
      ASSERT_TRUE(kvoril_proto::frame::write_frame(stream, f)) << c.label;
      // A SCRAM start is answered with a challenge first.
      if (f[0] == hs::kTagAuthStart && f.back() == hs::kMechScram) {
        auto challenge = kvoril_proto::frame::read_frame(stream);
        ASSERT_TRUE(challenge && hs::AuthChallenge::decode(*challenge)) << c.label;
      }
    }
    auto answer = kvoril_proto::frame::read_frame(stream);
    if (c.outcome.empty()) {
      EXPECT_FALSE(answer.has_value()) << c.label;
    } else {
      ASSERT_TRUE(answer.has_value()) << c.label;
      // An outcome ending in ": " stands for every text that begins with it.
      const bool is_prefix = c.outcome.size() > 2 && c.outcome.back() == ' ';
      if (is_prefix) {
        auto sent = hs::AuthOutcome::decode(*answer);
        auto want = hs::AuthOutcome::decode(c.outcome);
        ASSERT_TRUE(sent && want) << c.label;
        const auto* got_text = std::get_if<hs::AuthOutcome::Failure>(&sent->result);
        const auto* want_text = std::get_if<hs::AuthOutcome::Failure>(&want->result);
        ASSERT_TRUE(got_text && want_text) << c.label;
        EXPECT_TRUE(got_text->message.starts_with(want_text->message))
            << c.label << ": " << got_text->message;
      } else {
        EXPECT_EQ(*answer, c.outcome) << c.label;
      }
      EXPECT_FALSE(kvoril_proto::frame::read_frame(stream).has_value()) << c.label << ": closed";
    }
  }
  ::unsetenv("KRB5_KTNAME");
  EXPECT_EQ(host_->metrics().hot().login_failures().value(), 3u);
}

TEST_F(BinaryServerTest, PreparedStatementSlots) {
  start();
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (id))"), ddl());
  for (std::uint32_t i = 0; i < 256; ++i) {
    auto r = s.call({msg::Prepare{"SELECT id FROM t WHERE id = ?"}});
    ASSERT_EQ(r, (msg::Response{msg::Prepared{i, 1}})) << r.debug_string();
  }
  EXPECT_EQ(error_of(s.call({msg::Prepare{"SELECT 1"}})), kTooManyPrepared);
  EXPECT_EQ(s.call({msg::Close{7}}), ddl());
  EXPECT_EQ(error_of(s.call({msg::Close{7}})), "unknown prepared statement id 7");
  EXPECT_EQ(s.call({msg::Prepare{"INSERT INTO t (id, v) VALUES (?, ?)"}}),
            (msg::Response{msg::Prepared{7, 2}}));
  EXPECT_EQ(s.call({msg::Execute{0, 7, {Value::from_int(1), Value::from_string("a")}}}),
            mutation(1));
  EXPECT_EQ(error_of(s.call({msg::Execute{0, 300, {}}})), "unknown prepared statement id 300");
  EXPECT_EQ(error_of(s.call({msg::Close{300}})), "unknown prepared statement id 300");
  EXPECT_EQ(error_of(s.call({msg::Execute{0, 7, {Value::from_int(2)}}})),
            "statement expects 2 parameters, got 1");
  EXPECT_EQ(error_of(s.call({msg::Prepare{"CREATE TABLE u (PRIMARY KEY (id))"}})), kNotPreparable);
  EXPECT_TRUE(error_of(s.call({msg::Prepare{"SELEC 1"}})).find("parse error") == std::string::npos);
}

TEST_F(BinaryServerTest, ProtocolSessionTable) {
  start();
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (id))"), ddl());
  std::uint64_t statements = host_->statements_.load();
  struct Case {
    const char* label;
    std::vector<std::uint8_t> frame;
    std::vector<testing::Answer> answers;
  };
  auto tagged = [](std::uint32_t tag, const msg::ClientRequest& r) {
    std::vector<std::uint8_t> out{msg::kOpTagged};
    kvoril_proto::wire::put_u32(out, tag);
    (void)r.encode_into(out);
    return out;
  };
  auto plain = [](const msg::ClientRequest& r) {
    std::vector<std::uint8_t> out;
    (void)r.encode_into(out);
    return out;
  };
  auto err = [](std::string t) { return testing::Answer{std::nullopt, {msg::Error{t}}}; };
  std::vector<Case> cases = {
      {"unknown opcode", {9, 0, 0}, {err("protocol error: malformed message: unknown opcode")}},
      {"empty frame", {}, {err("protocol error: malformed message: unexpected end")}},
      {"undecodable tagged request is answered untagged",
       {6, 9, 0, 0, 0, 6},
       {err("protocol error: malformed message: nested tagged request")}},
      {"set consistency answers itself",
       plain({msg::Query{0, "  set consistency all"}}),
       {{std::nullopt, ddl()}}},
      {"tagged insert",
       tagged(9, {msg::Query{0, "INSERT INTO t (id) VALUES (1), (2)"}}),
       {{9, mutation(2)}}},
      {"tagged stream: every frame carries the tag",
       tagged(9, {msg::Stream{0, "SELECT 5 AS x"}}),
       {{9, {msg::RowsHeader{{"x"}}}},
        {9, {msg::RowsChunk{{{Value::from_int(5)}}}}},
        {9, {msg::RowsEnd{}}}}},
      {"stream of a non-query is one frame",
       plain({msg::Stream{0, "INSERT INTO t (id) VALUES (3)"}}),
       {{std::nullopt, mutation(1)}}},
      {"the session goes on",
       plain({msg::Query{0, "SELECT id FROM t"}}),
       {{std::nullopt,
         {msg::Rows{{"id"}, {{Value::from_int(1)}, {Value::from_int(2)}, {Value::from_int(3)}}}}}}},
  };
  for (const auto& c : cases) {
    s.send_raw(c.frame);
    for (const auto& want : c.answers) {
      testing::Answer got = s.recv();
      EXPECT_EQ(got.tag, want.tag) << c.label;
      EXPECT_EQ(got.response, want.response) << c.label << ": " << got.response.debug_string();
    }
  }
  // SET CONSISTENCY and the protocol errors never reached the statement entry.
  EXPECT_EQ(host_->statements_.load() - statements, 4u);
}

TEST_F(BinaryServerTest, KeysetStreamPagesAndDropsTheAppendedKey) {
  start();
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (id))"), ddl());
  ASSERT_EQ(s.call({msg::Prepare{"INSERT INTO t (id, name) VALUES (?, ?)"}}),
            (msg::Response{msg::Prepared{0, 2}}));
  msg::ExecuteBatch batch{0, 0, {}};
  for (int i = 0; i < 2500; ++i)
    batch.rows.push_back({Value::from_int(i), Value::from_string("n" + std::to_string(i))});
  ASSERT_EQ(s.call({batch}), mutation(2500));

  std::uint64_t statements = host_->statements_.load();
  s.send({msg::Stream{0, "SELECT name FROM t"}});
  testing::Answer header = s.recv();
  ASSERT_EQ(header.response, (msg::Response{msg::RowsHeader{{"name"}}}));
  std::vector<msg::Row> rows;
  for (;;) {
    testing::Answer a = s.recv();
    if (std::holds_alternative<msg::RowsEnd>(a.response.body)) break;
    auto* chunk = std::get_if<msg::RowsChunk>(&a.response.body);
    ASSERT_NE(chunk, nullptr) << a.response.debug_string();
    for (auto& r : chunk->rows) rows.push_back(std::move(r));
  }
  ASSERT_EQ(rows.size(), 2500u);
  for (int i = 0; i < 2500; ++i) {
    ASSERT_EQ(rows[i].size(), 1u);
    ASSERT_EQ(rows[i][0], Value::from_string("n" + std::to_string(i))) << i;
  }
  // Pages of 1,024, 1,024 and 452 rows.
  EXPECT_EQ(host_->statements_.load() - statements, 3u);

  // A shape that does not page runs once, buffered.
  s.send({msg::Stream{0, "SELECT name FROM t ORDER BY name LIMIT 3"}});
  EXPECT_EQ(s.recv().response, (msg::Response{msg::RowsHeader{{"name"}}}));
  EXPECT_EQ(
      s.recv().response,
      (msg::Response{msg::RowsChunk{
          {{Value::from_string("n0")}, {Value::from_string("n1")}, {Value::from_string("n10")}}}}));
  EXPECT_EQ(s.recv().response, (msg::Response{msg::RowsEnd{}}));
  // Counted once each stream has finished, before the next request is read.
  EXPECT_EQ(host_->metrics().get(kStreamBuffered), 1u);
  EXPECT_EQ(host_->metrics().get(kStreamKeyset), 1u);
}

TEST_F(BinaryServerTest, BatchesSpliceIntoAtomicChunks) {
  start();
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (id))"), ddl());
  ASSERT_EQ(s.call({msg::Prepare{"INSERT INTO t (id, v) VALUES (?, ?)"}}),
            (msg::Response{msg::Prepared{0, 2}}));
  auto rows_of = [](int from, int to) {
    std::vector<msg::Row> rows;
    for (int i = from; i < to; ++i) rows.push_back({Value::from_int(i), Value::from_int(i * 2)});
    return rows;
  };
  std::uint64_t statements = host_->statements_.load();
  ASSERT_EQ(s.call({msg::ExecuteBatch{0, 0, rows_of(0, 1200)}}), mutation(1200));
  EXPECT_EQ(host_->statements_.load() - statements, 3u);  // 500 + 500 + 200 tuples
  EXPECT_EQ(host_->metrics().get(kSplicedRows), 1200u);
  EXPECT_EQ(s.call({msg::ExecuteBatch{0, 0, {}}}), mutation(0));

  // Row 550 has no key: the second chunk fails as a whole and its rows rerun one by one, so rows
  // 500..549 are applied once and the batch stops at row 550.
  auto batch = rows_of(2000, 2600);
  batch[550][0] = Value::null();
  std::string text = error_of(s.call({msg::ExecuteBatch{0, 0, batch}}));
  EXPECT_TRUE(text.starts_with("batch row 550: ")) << text;
  EXPECT_TRUE(text.ends_with(" (550 rows applied before it)")) << text;
  auto count = s.query("SELECT COUNT(*) AS n FROM t WHERE id >= 2000");
  EXPECT_EQ(count, (msg::Response{msg::Rows{{"n"}, {{Value::from_int(550)}}}}));

  // A row that does not bind ends the batch as the row-by-row path would: the chunks before it
  // are applied, then its error with the count.
  auto short_row = rows_of(3000, 3700);
  short_row[620].pop_back();
  EXPECT_EQ(error_of(s.call({msg::ExecuteBatch{0, 0, short_row}})),
            "batch row 620: statement expects 2 parameters, got 1 (620 rows applied before it)");
  EXPECT_EQ(s.query("SELECT COUNT(*) AS n FROM t WHERE id >= 3000"),
            (msg::Response{msg::Rows{{"n"}, {{Value::from_int(620)}}}}));

  // Statements other than a plain INSERT run row by row with the same report.
  ASSERT_EQ(s.call({msg::Prepare{"UPDATE t SET v = ? WHERE id = ?"}}),
            (msg::Response{msg::Prepared{1, 2}}));
  std::vector<msg::Row> updates = {{Value::from_int(1), Value::from_int(0)},
                                   {Value::from_int(1), Value::from_int(1)},
                                   {Value::from_int(1), Value::from_int(99999)},
                                   {Value::from_int(1)}};
  EXPECT_EQ(error_of(s.call({msg::ExecuteBatch{0, 1, updates}})),
            "batch row 3: statement expects 2 parameters, got 1 (2 rows applied before it)");
}

// A host that takes spliced INSERTs without storing them and notes the heap in use as each
// chunk arrives, so what the batch itself holds shows apart from the engine's own growth.
class SamplingHost : public EngineHost {
 public:
  using EngineHost::EngineHost;
  Response execute(std::string_view user, std::string& database, std::string_view sql,
                   ParsedStatement statement, std::uint8_t consistency,
                   ConnTxnSlot* txn) override {
    if (statement) {
      if (const auto* insert = std::get_if<kvoril_sql::ast::Insert>(&statement->node)) {
        struct mallinfo2 m = ::mallinfo2();
        std::lock_guard lock(mu);
        heap.push_back(m.uordblks + m.hblkhd);
        return msg::Response{msg::Mutation{insert->rows.size()}};
      }
    }
    return EngineHost::execute(user, database, sql, std::move(statement), consistency, txn);
  }
  std::mutex mu;
  std::vector<std::size_t> heap;
};

// A large batch binds a chunk at a time: while its chunks run, the heap holds no more than a
// fraction of the frame beyond what it held for the last one, instead of every row's tree.
TEST_F(BinaryServerTest, LargeBatchBindsChunkByChunk) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  auto host = std::make_shared<SamplingHost>(
      testing::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  host_ = host;
  port_ = testing::start_server(host_);
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (id))"), ddl());
  ASSERT_EQ(s.call({msg::Prepare{"INSERT INTO t (id, v, w) VALUES (?, ?, ?)"}}),
            (msg::Response{msg::Prepared{0, 3}}));
  constexpr int kRows = 200000;
  msg::ExecuteBatch batch{0, 0, {}};
  for (int i = 0; i < kRows; ++i)
    batch.rows.push_back({Value::from_int(i), Value::from_int(i * 2), Value::from_string("x")});
  std::vector<std::uint8_t> frame;
  (void)msg::ClientRequest{batch}.encode_into(frame);
  ASSERT_EQ(s.call({std::move(batch)}), mutation(kRows));
  std::lock_guard lock(host->mu);
  ASSERT_EQ(host->heap.size(), static_cast<std::size_t>(kRows / kSpliceTuples));
  std::size_t peak = *std::max_element(host->heap.begin(), host->heap.end());
  std::size_t last = host->heap.back();
  EXPECT_LT(peak - std::min(peak, last), frame.size() / 4)
      << "frame " << frame.size() << " peak " << peak << " last " << last;
#endif
}

// A host that notes the heap in use when a batch's first row runs, then fails that row, so
// what the batch decoded before running anything shows apart from the rest of its run.
class FirstRowHost : public EngineHost {
 public:
  using EngineHost::EngineHost;
  Response execute(std::string_view user, std::string& database, std::string_view sql,
                   ParsedStatement statement, std::uint8_t consistency, ConnTxnSlot* txn) override {
    if (statement && std::holds_alternative<kvoril_sql::ast::Update>(statement->node)) {
      struct mallinfo2 m = ::mallinfo2();
      heap_at_first_row.store(m.uordblks + m.hblkhd);
      return msg::Response{msg::Error{"stop here"}};
    }
    return EngineHost::execute(user, database, sql, std::move(statement), consistency, txn);
  }
  std::atomic<std::size_t> heap_at_first_row{0};
};

// A 16 MB batch of 8M parameterless rows is decoded a chunk at a time: when its first row runs
// the heap holds the frame and one chunk, not a list of eight million rows.
TEST_F(BinaryServerTest, LargeBatchDecodesChunkByChunk) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  auto host = std::make_shared<FirstRowHost>(
      testing::temp_dir(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  host_ = host;
  port_ = testing::start_server(host_);
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE bt (PRIMARY KEY (id))"), ddl());
  ASSERT_EQ(s.call({msg::Prepare{"UPDATE bt SET v = 'y' WHERE id = -5"}}),
            (msg::Response{msg::Prepared{0, 0}}));
  constexpr std::uint32_t kRows = 8u << 20;
  std::vector<std::uint8_t> payload = {msg::kOpExecuteBatch, 1};
  kvoril_proto::wire::put_u32(payload, 0);
  kvoril_proto::wire::put_u32(payload, kRows);
  payload.resize(payload.size() + 2 * std::size_t{kRows}, 0);
  struct mallinfo2 before = ::mallinfo2();
  s.send_raw(payload);
  EXPECT_EQ(error_of(s.recv().response), "batch row 0: stop here (0 rows applied before it)");
  std::size_t grew = host->heap_at_first_row.load() - (before.uordblks + before.hblkhd);
  // The frame's buffer, which doubles as the bytes arrive and so may reserve up to twice the
  // frame, then one chunk of rows and the session's small change; every row at once would add
  // eight million row lists (192 MB).
  EXPECT_LT(grew, 2 * payload.size() + (1u << 20)) << "frame " << payload.size();
#endif
}

// An ExecuteBatch is one query: SHOW QUERIES lists it under one id while its rows run, KILL
// QUERY of that id stops it between rows, and so do its client going away and the statement
// timeout counted from the batch's start.
TEST(ContextServerTest, BatchIsOneQueryThatKillAndAGoneClientStop) {
  auto dir = testing::temp_dir("batch_one_query");
  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  ASSERT_TRUE(db) << db.error().to_string();
  auto auth = authn::AuthState::disabled(authn::DecoyKey{});
  ASSERT_TRUE(auth);
  shared::ContextOptions options;
  options.config.auth.superuser = "admin";
  options.config.storage.statement_timeout_secs = 30;
  // The server's clock, which the test moves on.
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  options.clock = [ahead] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load());
  };
  auto ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                               std::move(*auth), std::move(options));
  std::uint16_t port = testing::start_server(std::make_shared<ContextHost>(ctx));
  auto& updates = ctx->metrics().hot().queries(metrics::StatementType::Update);
  constexpr std::uint32_t kRows = 2u << 20;
  std::vector<std::uint8_t> payload = {msg::kOpExecuteBatch, 1};
  kvoril_proto::wire::put_u32(payload, 0);
  kvoril_proto::wire::put_u32(payload, kRows);
  payload.resize(payload.size() + 2 * std::size_t{kRows}, 0);
  // The batch's entry, once the batch has run a few rows: one id however many rows ran.
  auto listed_batch = [&]() -> std::optional<std::uint64_t> {
    for (int i = 0; i < 2000; ++i) {
      for (const auto& r : ctx->queries().list())
        if (r.sql.starts_with("UPDATE bt") && updates.value() > 0) return r.id;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  };
  {
    auto admin = RawSession::dial(port);
    ASSERT_EQ(admin.query("CREATE TABLE bt (PRIMARY KEY (id))"), ddl());
    auto s = RawSession::dial(port);
    ASSERT_EQ(s.call({msg::Prepare{"UPDATE bt SET v = 'y' WHERE id = -5"}}),
              (msg::Response{msg::Prepared{0, 0}}));
    const std::uint64_t rows_before = updates.value();
    s.send_raw(payload);
    auto id = listed_batch();
    ASSERT_TRUE(id);
    // Rows later, still the one id.
    const std::uint64_t ran = updates.value();
    for (int i = 0; i < 2000 && updates.value() < ran + 20; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(updates.value(), ran + 20);
    EXPECT_EQ(listed_batch(), id);
    auto killed = admin.query("KILL QUERY " + std::to_string(*id));
    EXPECT_FALSE(std::holds_alternative<msg::Error>(killed.body)) << killed.debug_string();
    std::string text = error_of(s.recv().response);
    EXPECT_TRUE(text.starts_with("batch row ")) << text;
    EXPECT_NE(text.find(": resource limit: terminated by KILL QUERY ("), std::string::npos) << text;
    EXPECT_LT(updates.value() - rows_before, kRows);
  }
  {
    auto s = RawSession::dial(port);
    ASSERT_EQ(s.call({msg::Prepare{"UPDATE bt SET v = 'y' WHERE id = -5"}}),
              (msg::Response{msg::Prepared{0, 0}}));
    const std::uint64_t rows_before = updates.value();
    s.send_raw(payload);
    auto id = listed_batch();
    ASSERT_TRUE(id);
    ::shutdown(s.stream().fd(), SHUT_RDWR);
    // The reaper's pass, as the sentinel runs it, finds the one entry and its gone client.
    std::vector<queries::Running> reaped;
    for (int i = 0; i < 200 && reaped.empty(); ++i) {
      reaped = ctx->queries().reap_disconnected(std::chrono::milliseconds(0));
      if (reaped.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].id, *id);
    for (int i = 0; i < 2000 && !ctx->queries().list().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ctx->queries().list().empty());
    EXPECT_LT(updates.value() - rows_before, kRows);
  }
  {
    // The client sends part of its next frame, which waits unread behind the batch, then
    // leaves: the bytes it left behind do not make it look present.
    auto s = RawSession::dial(port);
    ASSERT_EQ(s.call({msg::Prepare{"UPDATE bt SET v = 'y' WHERE id = -5"}}),
              (msg::Response{msg::Prepared{0, 0}}));
    s.send_raw(payload);
    auto id = listed_batch();
    ASSERT_TRUE(id);
    const std::uint8_t next_frame_part[] = {0, 0, 0, 9, msg::kOpExecuteBatch, 1};
    ASSERT_EQ(::send(s.stream().fd(), next_frame_part, sizeof next_frame_part, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof next_frame_part));
    ::shutdown(s.stream().fd(), SHUT_WR);
    std::vector<queries::Running> reaped;
    for (int i = 0; i < 200 && reaped.empty(); ++i) {
      reaped = ctx->queries().reap_disconnected(std::chrono::milliseconds(0));
      if (reaped.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].id, *id);
    for (int i = 0; i < 2000 && !ctx->queries().list().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ctx->queries().list().empty());
  }
  {
    auto s = RawSession::dial(port);
    ASSERT_EQ(s.call({msg::Prepare{"UPDATE bt SET v = 'y' WHERE id = -5"}}),
              (msg::Response{msg::Prepared{0, 0}}));
    s.send_raw(payload);
    ASSERT_TRUE(listed_batch());
    ahead->store(31);
    std::string text = error_of(s.recv().response);
    EXPECT_TRUE(text.starts_with("batch row ")) << text;
    EXPECT_NE(text.find(": resource limit: statement timeout: exceeded "
                        "storage.statement_timeout_secs ("),
              std::string::npos)
        << text;
  }
  for (int i = 0; i < 500 && ctx->binary_connections().load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST_F(BinaryServerTest, OversizedResultIsRefusedButStreams) {
  start();
  auto s = RawSession::dial(port_);
  ASSERT_EQ(s.query("CREATE TABLE big (PRIMARY KEY (id))"), ddl());
  ASSERT_EQ(s.call({msg::Prepare{"INSERT INTO big (id, blob) VALUES (?, ?)"}}),
            (msg::Response{msg::Prepared{0, 2}}));
  std::string mib(1 << 20, 'x');
  for (int i = 0; i < 66; ++i)
    ASSERT_EQ(s.call({msg::Execute{0, 0, {Value::from_int(i), Value::from_string(mib)}}}),
              mutation(1));
  EXPECT_EQ(error_of(s.query("SELECT blob FROM big")), kResultTooLarge);
  s.send({msg::Stream{0, "SELECT blob FROM big"}});
  EXPECT_EQ(s.recv().response, (msg::Response{msg::RowsHeader{{"blob"}}}));
  std::size_t rows = 0;
  for (;;) {
    auto a = s.recv();
    if (std::holds_alternative<msg::RowsEnd>(a.response.body)) break;
    rows += std::get<msg::RowsChunk>(a.response.body).rows.size();
  }
  EXPECT_EQ(rows, 66u);
}

TEST_F(BinaryServerTest, ConnectionCapClosesTheThirdClient) {
  start();
  host_->update_config([](auto& c) { c.server.max_connections = 2; });
  auto a = RawSession::dial(port_);
  // The second client's thread is held right after its login has answered: a client that holds
  // its success is no longer one the full listener may close for a newcomer.
  host_->hold_successful_logins(true);
  auto b = RawSession::dial(port_);
  auto third = kvoril_driver::dial(endpoint(), "admin", "", std::nullopt, std::nullopt);
  host_->hold_successful_logins(false);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().kind, kvoril_driver::DriverError::Kind::Connection);
  EXPECT_EQ(host_->metrics().get(kRefusedOverCapacity), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::Rows>(b.query("SELECT 1").body));
  { RawSession gone = std::move(a); }
  // The slot comes back once the first client's thread has ended.
  for (int i = 0; i < 200 && host_->binary_connections().load() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto again = RawSession::dial(port_);
  EXPECT_TRUE(std::holds_alternative<msg::Rows>(again.query("SELECT 1").body));
  EXPECT_EQ(host_->metrics().get(kRefusedOverCapacity), 1u);
}

// 1,100 connections that never log in, from one address or from 1,100: the one address holds
// at most ten, the many fill the listener but each newcomer closes the oldest of them, so a
// client with the right password gets in at every probe.
TEST_F(BinaryServerTest, PreLoginFloodsLeaveRoomForALogin) {
  start("pw");
  auto& total = host_->metrics().hot().connections_total(metrics::Endpoint::Binary);
  // Connections taken, or turned away at once.
  auto decided = [&] {
    return total.value() + host_->metrics().get(kRefusedPerAddress) +
           host_->metrics().get(kRefusedOverCapacity);
  };
  constexpr std::size_t kFlood = 1100;
  for (bool many : {false, true}) {
    const std::uint64_t before = decided();
    const std::uint64_t displaced = host_->metrics().get(kClosedDisplaced);
    std::vector<kvoril_net::Socket> idle;
    for (std::size_t i = 0; i < kFlood; ++i) {
      std::uint32_t from = many ? kvoril_net::testing::flood_peer(i) : (127u << 24 | 2);
      idle.push_back(kvoril_net::testing::connect_loopback_from(from, port_));
    }
    for (int i = 0; i < 2000 && decided() - before < kFlood; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(decided() - before, kFlood) << many;
    EXPECT_EQ(host_->metrics().get(kRefusedOverCapacity), 0u) << many;
    if (many) {
      EXPECT_GE(host_->metrics().get(kClosedDisplaced) - displaced, kFlood - 1024);
    } else {
      EXPECT_EQ(host_->metrics().get(kRefusedPerAddress), kFlood - kPreLoginPerAddress);
    }
    for (int probe = 0; probe < 3; ++probe) {
      auto s = RawSession::dial(port_, "admin", "pw");
      EXPECT_EQ(s.query("SELECT 1"), (msg::Response{msg::Rows{{"expr"}, {{Value::from_int(1)}}}}))
          << many;
    }
  }
}

TEST_F(BinaryServerTest, SilentPeerLosesItsSlotAndCountsAsAFailedLogin) {
  start();
  host_->update_config([](auto& c) {
    c.server.handshake_timeout_secs = 1;
    c.auth.failed_login_rate_limit = 1;
  });
  // Two silent peers at once: both time out together, having spent the burst of a limit of 1.
  kvoril_net::Socket silent[2] = {kvoril_net::testing::connect_loopback(port_),
                                  kvoril_net::testing::connect_loopback(port_)};
  auto t0 = std::chrono::steady_clock::now();
  for (auto& s : silent) {
    std::uint8_t byte;
    EXPECT_EQ(::recv(s.fd(), &byte, 1, 0), 0);  // closed by the server
  }
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(5));
  // Their tokens were taken when they came and stay spent: the gate remembers the peer, and
  // less than the full burst of two has come back in the second since.
  auto peer = *admission::IpAddr::parse("127.0.0.1");
  EXPECT_EQ(host_->login_gate().tracked_peers(), 1u);
  int admitted = int(host_->login_gate().begin(peer, 1)) + int(host_->login_gate().begin(peer, 1));
  EXPECT_LE(admitted, 1);
  for (int i = 0; i < 200 && host_->binary_connections().load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host_->binary_connections().load(), 0u);
  EXPECT_EQ(host_->metrics().hot().connections_active(metrics::Endpoint::Binary).value(), 0u);
}

// The same server over the real server context: privilege checks and connection transactions
// come from the session statement entry.
TEST(ContextServerTest, SessionsRunThroughTheStatementEntry) {
  auto dir = testing::temp_dir("context_server");
  auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
  ASSERT_TRUE(db) << db.error().to_string();
  authn::DecoyKey key{};
  auto auth = authn::AuthState::required(key);
  ASSERT_TRUE(auth && auth->add_user("admin", "pw", "admin"));
  shared::ContextOptions options;
  options.config.auth.superuser = "admin";
  auto ctx = std::make_shared<shared::Context>(shared::Backend::local(std::move(*db)),
                                               std::move(*auth), std::move(options));
  std::uint16_t port = testing::start_server(std::make_shared<ContextHost>(ctx));
  {
    auto admin = RawSession::dial(port, "admin", "pw");
    ASSERT_EQ(admin.query("CREATE TABLE t (PRIMARY KEY (id))"), ddl());
    ASSERT_EQ(admin.query("CREATE USER bob PASSWORD 'bobpw'"), ddl());
    ASSERT_EQ(admin.query("BEGIN"), ddl());
    ASSERT_EQ(admin.query("INSERT INTO t (id) VALUES (1)"), mutation(1));

    auto bob = RawSession::dial(port, "bob", "bobpw");
    EXPECT_EQ(error_of(bob.query("INSERT INTO t (id) VALUES (2)")),
              "permission denied: Insert on Table(\"t\")");
    // Not committed yet: invisible to another session.
    ASSERT_EQ(admin.query("GRANT SELECT ON t TO bob"), ddl());
    EXPECT_EQ(bob.query("SELECT id FROM t"), (msg::Response{msg::Rows{{"id"}, {}}}));
    ASSERT_EQ(admin.query("COMMIT"), ddl());
    EXPECT_EQ(bob.query("SELECT id FROM t"),
              (msg::Response{msg::Rows{{"id"}, {{Value::from_int(1)}}}}));

    // A read-only node takes no change from the superuser either, statement or batch, whether
    // the batch is spliced (INSERT) or runs row by row (UPDATE).
    ASSERT_EQ(admin.call({msg::Prepare{"INSERT INTO t (id) VALUES (?)"}}),
              (msg::Response{msg::Prepared{0, 1}}));
    ASSERT_EQ(admin.call({msg::Prepare{"UPDATE t SET v = ? WHERE id = 1"}}),
              (msg::Response{msg::Prepared{1, 1}}));
    ctx->config_lock().write()->server.read_only = true;
    const std::string ro = "read-only node: mutations are disabled (server.read_only = true)";
    EXPECT_EQ(error_of(admin.query("INSERT INTO t (id) VALUES (3)")), ro);
    EXPECT_EQ(error_of(admin.query("DELETE FROM t WHERE id = 1")), ro);
    EXPECT_EQ(error_of(admin.query("CREATE TABLE u (PRIMARY KEY (id))")), ro);
    for (std::uint32_t id : {0u, 1u}) {
      EXPECT_EQ(error_of(admin.call({msg::ExecuteBatch{
                    0, id, {{Value::from_int(4)}, {Value::from_int(5)}}}})),
                "batch row 0: " + ro + " (0 rows applied before it)")
          << "statement " << id;
    }
    EXPECT_EQ(admin.query("SELECT id FROM t"),
              (msg::Response{msg::Rows{{"id"}, {{Value::from_int(1)}}}}));
    ctx->config_lock().write()->server.read_only = false;
  }
  // The server's connection threads are detached: let them end their sessions before the test
  // process runs its exit-time destructors under them.
  for (int i = 0; i < 500 && ctx->binary_connections().load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A logged-in session on the second end of a local socket pair, and the client on the first.
struct LocalSession {
  std::optional<RawSession> peer;
  std::thread task;
  LocalSession(Host& host, bool records, int send_buffer = 0) {
    auto [mine, theirs] = kvoril_net::testing::local_pair(records, send_buffer);
    peer.emplace(kvoril_net::Stream::plain(std::move(mine)));
    task = std::thread([&host, s = std::move(theirs)]() mutable {
      kvoril_net::Conn conn(kvoril_net::Stream::plain(std::move(s)), kConnReadBuffer);
      serve_session(conn, host, "admin");
    });
  }
  ~LocalSession() {
    ::shutdown(peer->stream().fd(), SHUT_RDWR);
    task.join();
  }
};

// Over a socket that keeps every send of the server apart, the frames of each answer arrive
// together in one record.
TEST(BinarySession, EachAnswerLeavesInOneSend) {
  EngineHost host(testing::temp_dir("EachAnswerLeavesInOneSend"));
  LocalSession session(host, true);
  int fd = session.peer->stream().fd();
  auto answer_to = [&](const std::vector<std::uint8_t>& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::vector<std::uint8_t> frame{
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), payload.begin(), payload.end());
    EXPECT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    std::string record = kvoril_net::testing::read_record(fd);
    std::vector<msg::Response> frames;
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(record.data()),
                                       record.size());
    while (rest.size() >= 4) {
      std::size_t len = (std::size_t{rest[0]} << 24) | (std::size_t{rest[1]} << 16) |
                        (std::size_t{rest[2]} << 8) | rest[3];
      if (rest.size() < 4 + len) break;
      auto decoded = msg::Response::decode(rest.subspan(4, len));
      if (!decoded) break;
      frames.push_back(std::move(*decoded));
      rest = rest.subspan(4 + len);
    }
    EXPECT_TRUE(rest.empty()) << "a record ends inside a frame";
    return frames;
  };
  auto request = [](msg::ClientRequest r) {
    std::vector<std::uint8_t> out;
    (void)r.encode_into(out);
    return out;
  };
  const msg::Row one{Value::from_int(1)};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::vector<msg::Response> frames;
  };
  const Case cases[] = {
      {"a query", request({msg::Query{0, "SELECT 1"}}), {{msg::Rows{{"expr"}, {one}}}}},
      {"a streamed query",
       request({msg::Stream{0, "SELECT 1"}}),
       {{msg::RowsHeader{{"expr"}}}, {msg::RowsChunk{{one}}}, {msg::RowsEnd{}}}},
      {"a statement",
       request({msg::Query{0, "CREATE TABLE e (PRIMARY KEY (id))"}}),
       {{msg::Ddl{}}}},
      {"a paged stream of an empty table",
       request({msg::Stream{0, "SELECT id FROM e"}}),
       {{msg::RowsHeader{{"id"}}}, {msg::RowsEnd{}}}},
      {"an undecodable frame",
       {9},
       {{msg::Error{"protocol error: malformed message: unknown opcode"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_to(c.payload), c.frames) << c.name;
}

// A 100,000-row stream: while the client reads nothing, the session runs only the few pages that
// fill the socket, and once the client reads it gets every row.
TEST(BinarySession, LargeAnswerStreamsWithBoundedMemory) {
  EngineHost host(testing::temp_dir("LargeAnswerStreamsWithBoundedMemory"));
  LocalSession session(host, false, 32 << 10);
  RawSession& s = *session.peer;
  ASSERT_EQ(s.query("CREATE TABLE t (PRIMARY KEY (k))"), ddl());
  constexpr int kRows = 100000;
  const std::string pad(40, 'p');
  for (const std::string& insert : kvoril_server::testing::numbered_inserts("t", kRows, pad))
    ASSERT_EQ(s.query(insert), mutation(1000));
  const std::uint64_t before = host.statements_.load();
  s.send({msg::Stream{0, "SELECT v FROM t"}});
  std::uint64_t stalled =
      kvoril_net::testing::settled([&] { return host.statements_.load() - before; });
  // The whole answer is 98 pages of about 50 KB.
  EXPECT_GE(stalled, 1u);
  EXPECT_LE(stalled, 12u);
  ASSERT_EQ(s.recv().response, (msg::Response{msg::RowsHeader{{"v"}}}));
  // Every row in key order, then the end.
  std::size_t next = 0;
  for (msg::Response r = s.recv().response; !std::holds_alternative<msg::RowsEnd>(r.body);
       r = s.recv().response) {
    const auto* chunk = std::get_if<msg::RowsChunk>(&r.body);
    ASSERT_NE(chunk, nullptr) << r.debug_string();
    for (const msg::Row& row : chunk->rows)
      ASSERT_EQ(row, (msg::Row{Value::from_string(pad + std::to_string(next++))}));
  }
  EXPECT_EQ(next, static_cast<std::size_t>(kRows));
  EXPECT_EQ(host.statements_.load() - before, 98u);
}

}  // namespace
}  // namespace kvoril_server::binary
