#include "kvoril_server/rest/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "base/test_peers.h"
#include "base/test_temp_dir.h"
#include "base/thread.h"
#include "kvoril_net/testing.h"
#include "kvoril_server/promwrite/testing.h"
#include "kvoril_server/rest/answers.h"
#include "kvoril_server/rest/insert.h"
#include "kvoril_server/rest/prom.h"
#include "kvoril_server/rest/test_routes.h"
#include "kvoril_server/rest/testing_chunked.h"
#include "kvoril_server/rest/testing_exchange.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/testing/testing_peer.h"
#include "kvoril_server/testing/testing_rows.h"

namespace kvoril_server::rest {
namespace {

using shared::Backend;
using shared::ContextOptions;
using namespace std::chrono_literals;

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kv_rest_XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  base::testing::remove_at_exit(pattern);
  return std::filesystem::path(pattern) / "data";
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

using rest::testing::raw_exchange;

struct RestServer : ::testing::Test {
  std::filesystem::path dir = temp_dir();
  std::shared_ptr<Context> ctx;
  std::uint16_t port = 0;
  std::function<void(ContextOptions&)> tweak;

  void start(bool auth_required, bool redirect = false) {
    auto db = kvoril_engine::exec::Database::open_with_options(dir, {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = auth_required ? authn::AuthState::required(authn::DecoyKey{})
                              : authn::AuthState::disabled(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    if (auth_required) {
      ASSERT_TRUE(auth->add_user("alice", "s3cret:x", "alice"));
    }
    ContextOptions options;
    options.config.auth.superuser = "admin";
    options.config.auth.failed_login_rate_limit = 1;
    if (tweak) tweak(options);
    ctx = std::make_shared<Context>(Backend::local(std::move(*db)), std::move(*auth),
                                    std::move(options));
    auto listening = spawn("127.0.0.1:0", ctx, redirect, 7443);
    ASSERT_TRUE(listening) << listening.error().message;
    port = listening->local.port;
    slots = listening->slots;
    listening->thread.detach();
  }
  std::shared_ptr<admission::ConnectionSlots> slots;
  void TearDown() override { std::filesystem::remove_all(dir.parent_path()); }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  // The rows of a statement run as the superuser, one "a,b" line per row.
  std::string sql(std::string_view text) {
    std::string db = "default";
    auto r = shared::execute_session_via(*ctx, "admin", db, text, shared::kConsistencyUnset, "test");
    if (auto* e = std::get_if<kvoril_proto::message::Error>(&r.body)) return "error: " + e->message;
    std::string out;
    if (auto* rows = std::get_if<kvoril_proto::message::Rows>(&r.body)) {
      for (const auto& row : rows->rows) {
        for (std::size_t i = 0; i < row.size(); ++i)
          out += (i ? "," : "") + row[i].to_json().dump();
        out += "\n";
      }
    }
    return out;
  }
  std::string post(std::string_view path, std::string_view body, std::string_view extra = "") {
    return run("curl -sS -D - " + std::string(extra) + " -XPOST " + url(path) + " --data-binary '" +
               std::string(body) + "'");
  }
};

TEST(Router, RouteClasses) {
  struct Case {
    std::string_view method, path;
    RouteClass cls;
  } cases[] = {
      {"POST", "/query", RouteClass::Query},      {"GET", "/queryx", RouteClass::Query},
      {"POST", "/insert", RouteClass::Insert},    {"GET", "/api/v1/query", RouteClass::Prom},
      {"GET", "/db/x/api/v1/q", RouteClass::Prom}, {"GET", "/ui", RouteClass::Ui},
      {"GET", "/ui/app.js", RouteClass::Ui},      {"GET", "/uix", RouteClass::Other},
      {"GET", "/healthz", RouteClass::Ops},       {"GET", "/metrics", RouteClass::Ops},
      {"GET", "/healthz/", RouteClass::Other},    {"POST", "/admin/status", RouteClass::Admin},
      {"GET", "/admin/status", RouteClass::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(route_class(c.method, c.path), c.cls) << c.method << " " << c.path;
}

TEST(Router, ExtractSqlAndRedirectHost) {
  struct Sql {
    std::string_view body, sql;
    std::optional<std::string> db;
  } sqls[] = {
      {"  SELECT 1 \n", "SELECT 1", std::nullopt},
      {R"({"sql":"SELECT 2","db":"x"})", "SELECT 2", "x"},
      {R"({"sql":"SELECT 3","db":""})", "SELECT 3", std::nullopt},
      {R"({"db":"x"})", R"({"db":"x"})", std::nullopt},
      {"{not json", "{not json", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : sqls) {
    auto [sql, db] = extract_sql(c.body);
    EXPECT_EQ(sql, c.sql);
    EXPECT_EQ(db, c.db);
  }
  struct Host {
    std::string_view in;
    std::optional<std::string> out;
  } hosts[] = {{"h:1", "h"},         {"h", "h"},           {":80", std::nullopt},
               {"a b:1", std::nullopt}, {"u@h:1", std::nullopt}, {"h/x:1", std::nullopt},
               {"[::1]:8", "[::1]"},  {"h\x01:1", std::nullopt}};
  for (const auto& c : hosts) EXPECT_EQ(redirect_host(c.in), c.out) << c.in;
}

TEST(Router, QueryBodyIsReadOnce) {
  struct Case {
    std::string_view body, sql;
    std::optional<std::string> db;
    std::expected<std::uint8_t, std::string> consistency;
  } cases[] = {
      {R"({"sql":"SELECT 1"})", "SELECT 1", std::nullopt, shared::kConsistencyUnset},
      {R"({"sql":"SELECT 1","consistency":"ONE"})", "SELECT 1", std::nullopt, 0},
      {R"( {"consistency":"quorum","sql":"SELECT 1","db":"d"} )", "SELECT 1", "d", 1},
      {"\t{\"sql\":\"SELECT 1\",\"consistency\":\"All\"}\n", "SELECT 1", std::nullopt, 2},
      {R"({"sql":"SELECT 1","consistency":7})", "SELECT 1", std::nullopt,
       shared::kConsistencyUnset},
      {R"({"sql":"SELECT 1","consistency":"Two"})", "SELECT 1", std::nullopt,
       std::unexpected(std::string(R"(bad consistency "two")"))},
      // An object without SQL is run as the text it is, and its level is still checked.
      {R"({"consistency":"two"})", R"({"consistency":"two"})", std::nullopt,
       std::unexpected(std::string(R"(bad consistency "two")"))},
      {R"(SELECT '{"consistency":"two"}')", R"(SELECT '{"consistency":"two"}')", std::nullopt,
       shared::kConsistencyUnset},
      {R"({"sql":"SELECT 1","consistency":"two")", R"({"sql":"SELECT 1","consistency":"two")",
       std::nullopt, shared::kConsistencyUnset},
      // Bodies in the compact one-member shape whose SQL only the decoder reads right.
      {R"({"sql":"SELECT 'a\"b'"})", R"(SELECT 'a"b')", std::nullopt, shared::kConsistencyUnset},
      {R"({"sql":"SELECT \u0031"})", "SELECT 1", std::nullopt, shared::kConsistencyUnset},
      {R"({"sql":"SELECT 1","db":"d"})", "SELECT 1", "d", shared::kConsistencyUnset},
      {R"({"sql":"SELECT 1","consistency":"all"})", "SELECT 1", std::nullopt, 2},
      {"{\"sql\":\"SELECT\t1\"}", "{\"sql\":\"SELECT\t1\"}", std::nullopt,
       shared::kConsistencyUnset},
      {"{\"sql\":\"SELECT '\xff'\"}", "{\"sql\":\"SELECT '\xff'\"}", std::nullopt,
       shared::kConsistencyUnset},
      {"{\"sql\":\"SELECT '\xc3\xa9'\"}", "SELECT '\xc3\xa9'", std::nullopt,
       shared::kConsistencyUnset},
      {R"({"sql":""})", "", std::nullopt, shared::kConsistencyUnset},
      {R"({"sql":"})", R"({"sql":"})", std::nullopt, shared::kConsistencyUnset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    QueryBody got = read_query_body(c.body);
    EXPECT_EQ(got.sql, c.sql);
    EXPECT_EQ(got.db, c.db);
    EXPECT_EQ(got.consistency, c.consistency);
  }
}

TEST_F(RestServer, CurlQueryAndOpsRoutes) {
  start(false);
  std::string q = run("curl -sS -D - -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(q.find("Transfer-Encoding: chunked"), std::string::npos) << q;
  EXPECT_NE(q.find(R"("rows":[[1]]})"), std::string::npos) << q;
  std::string j = run("curl -sS -XPOST " + url("/query") + " -d '{\"sql\":\"SELECT 1\",\"db\":\"\"}'");
  EXPECT_NE(j.find(R"("rows":[[1]]})"), std::string::npos) << j;
  std::string bad = run("curl -sS -D - -XPOST " + url("/query") +
                        " -d '{\"sql\":\"SELECT 1\",\"consistency\":\"Two\"}'");
  EXPECT_NE(bad.find("HTTP/1.1 400 Bad Request"), std::string::npos) << bad;
  EXPECT_NE(bad.find(R"({"error":"bad consistency \"two\""})"), std::string::npos) << bad;
  std::string put = run("curl -sS -D - -XPUT " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(put.find("404 Not Found"), std::string::npos);
  EXPECT_NE(put.find("use POST /query with a SQL body"), std::string::npos) << put;
  EXPECT_EQ(run("curl -sS " + url("/healthz")), "ok\n");
  EXPECT_EQ(run("curl -sS " + url("/readyz")), "ready\n");
  for (std::string_view p : {"/ui/../../etc/passwd", "/ui/%2e%2e/x", "/ui/app.js/.."}) {
    std::string ui = run("curl -sS --path-as-is -D - " + url(p));
    EXPECT_NE(ui.find("404 Not Found"), std::string::npos) << p;
    EXPECT_NE(ui.find(R"({"error": "not found"})"), std::string::npos) << p;
  }
  // Two requests on one connection: the chunked answer leaves it open.
  std::string two = run("curl -sS -v -XPOST " + url("/query") + " -d 'SELECT 1' --next -XPOST " +
                        url("/query") + " -d 'SELECT 2' 2>&1");
  EXPECT_NE(two.find("Re-using existing connection"), std::string::npos) << two;
  EXPECT_NE(two.find(R"("rows":[[2]]})"), std::string::npos) << two;
}

TEST_F(RestServer, UnreadableRequestsAreAnsweredAndClosed) {
  start(false);
  struct Case {
    std::string in, head, body;
  } cases[] = {
      {"BROKEN\xff\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"malformed request"})"},
      {"POST /query HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       std::string(R"({"error":")") + kBodyOverLimit + "\"}"},
      {"POST /query HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", R"({"error":"malformed request"})"},
      {"GET /" + std::string(66000, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 ",
       R"({"error":"request head too large"})"},
      {"GET /" + std::string(64000, 'a') + " HTTP/1.1\r\nX: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 ", R"({"error":"request head too large"})"},
      // A length with a blank before its colon would leave the body to be read as a request.
      {"POST /query HTTP/1.1\r\nContent-Length : 25\r\n\r\nGET /healthz HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", R"({"error":"malformed request"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    std::string out = raw_exchange(port, c.in);
    EXPECT_EQ(out.substr(0, c.head.size()), c.head) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(c.body)) << out;
    // The smuggled second request is never answered.
    EXPECT_EQ(out.find("ok\n"), std::string::npos) << out;
  }
  // A chunked request body is decoded.
  std::string chunked = raw_exchange(
      port, "POST /query HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "4\r\nSELE\r\n4\r\nCT 7\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find(R"("rows":[[7]]})"), std::string::npos) << chunked;
}

TEST_F(RestServer, BasicLoginGateAndChallenge) {
  start(true);
  std::string none = run("curl -sS -D - -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(none.find("HTTP/1.1 401 Unauthorized"), std::string::npos) << none;
  EXPECT_NE(none.find("Content-Length: 35\r\n"), std::string::npos) << none;
  EXPECT_NE(none.find("WWW-Authenticate: Basic realm=\"kvoril\""), std::string::npos);
  std::string good = run("curl -sS -u 'alice:s3cret:x' -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(good.find(R"("rows":[[1]]})"), std::string::npos) << good;
  // "Basic" in capitals is not the scheme.
  std::string caps = run("curl -sS -D - -H 'Authorization: BASIC YWxpY2U6czNjcmV0Ong=' -XPOST " +
                         url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(caps.find("401 Unauthorized"), std::string::npos) << caps;
  std::string lower = run("curl -sS -H 'Authorization: basic YWxpY2U6czNjcmV0Ong=' -XPOST " +
                          url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(lower.find(R"("rows":[[1]]})"), std::string::npos) << lower;
  // A burst of two failures (twice the per-second limit): the capitals attempt spent one, a
  // wrong password spends the other, so the right password is then turned away.
  std::string wrong = run("curl -sS -D - -u alice:nope -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(wrong.find("401 Unauthorized"), std::string::npos) << wrong;
  EXPECT_EQ(ctx->login_gate().tracked_peers(), 1u);
  std::string refused = run("curl -sS -D - -u 'alice:s3cret:x' -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(refused.find("HTTP/1.1 429 Too Many Requests"), std::string::npos) << refused;
  EXPECT_NE(refused.find("too many failed authentication attempts; retry shortly"),
            std::string::npos);
  // Health answers need nobody.
  EXPECT_EQ(run("curl -sS " + url("/healthz")), "ok\n");
}

TEST_F(RestServer, RedirectPortAnswersOnlyPlainHosts) {
  start(false, true);
  std::string ok = raw_exchange(port, "GET /x?y HTTP/1.1\r\nHost: h:1\r\n\r\n");
  EXPECT_EQ(ok,
            "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://h:7443/x?y\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  for (std::string_view host : {"Host: :1\r\n", "", "Host: evil.com/x@h:1\r\n"}) {
    std::string out = raw_exchange(port, "GET /x HTTP/1.1\r\n" + std::string(host) + "\r\n");
    EXPECT_EQ(out, "") << host;
  }
  EXPECT_EQ(raw_exchange(port, "POST /x HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n"), "");
}

TEST(Answers, ChunkedRowsAndOutcomes) {
  struct Sink : Writer {
    std::string out{};
    IoResult<std::size_t> write_some(std::span<const std::uint8_t> d) override {
      out.append(reinterpret_cast<const char*>(d.data()), d.size());
      return d.size();
    }
    IoResult<void> flush() override { return {}; }
  };
  using kvoril_types::value::Value;
  {
    Sink s;
    auto n = write_rows_chunked(s, true, {"a"}, {});
    ASSERT_TRUE(n);
    std::string body = R"({"columns":["a"],"rows":[]})";
    EXPECT_EQ(*n, body.size());
    EXPECT_TRUE(s.out.ends_with("\r\n\r\n1b\r\n" + body + "\r\n0\r\n\r\n")) << s.out;
  }
  {
    Sink s;
    ASSERT_TRUE(write_rows_chunked(s, false, {}, {Row{}, Row{}}));
    EXPECT_NE(s.out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(s.out.find(R"({"columns":[],"rows":[[],[]]})"), std::string::npos) << s.out;
  }
  // Many rows leave in chunks of at least 64 KiB whose payloads add up to the whole body.
  {
    Sink s;
    std::vector<Row> rows(20000, Row{Value::from_int(123456789)});
    auto n = write_rows_chunked(s, true, {"n"}, rows);
    ASSERT_TRUE(n);
    std::string_view rest = s.out;
    rest.remove_prefix(rest.find("\r\n\r\n") + 4);
    std::string body;
    int chunks = 0;
    for (;;) {
      std::size_t eol = rest.find("\r\n");
      std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
      rest.remove_prefix(eol + 2);
      if (size == 0) break;
      // Every chunk but the last data chunk is full.
      if (rest.size() > size + 7) {
        EXPECT_GE(size, kChunkThreshold);
      }
      body.append(rest.substr(0, size));
      rest.remove_prefix(size + 2);
      ++chunks;
    }
    EXPECT_EQ(rest, "\r\n");
    EXPECT_GT(chunks, 1);
    EXPECT_EQ(body.size(), *n);
    EXPECT_TRUE(body.starts_with(R"({"columns":["n"],"rows":[[123456789],[123456789],)"));
    EXPECT_TRUE(body.ends_with(R"([123456789]]})"));
  }
  {
    Sink s;
    ChunkedBody b(s);
    b.begin({"k"});
    ASSERT_TRUE(b.row(Row{Value::from_int(1)}));
    ASSERT_TRUE(b.fail("streaming cursor did not advance"));
    EXPECT_TRUE(s.out.ends_with(R"([1]],"error":"streaming cursor did not advance"})"
                                "\r\n"))
        << s.out;
  }
  // Every kind of value and column name is written as the JSON writer dumps it, escapes and
  // repairs of bad UTF-8 included.
  {
    const std::string texts[] = {"",           "plain text", "a\"b",        "back\\slash",
                                 "line\nfeed", "\x01\x1f",   "del\x7f",     "caf\xc3\xa9 \xe2\x98\x83",
                                 "bad\xff",    "cut\xc3",    "tab\there"};
    std::vector<Value> values = {Value::null(),
                                 Value::from_bool(true),
                                 Value::from_bool(false),
                                 Value::from_int(0),
                                 Value::from_int(-1),
                                 Value::from_int(std::numeric_limits<std::int64_t>::min()),
                                 Value::from_int(std::numeric_limits<std::int64_t>::max()),
                                 Value::from_timestamp(-86400000),
                                 Value::from_timestamp(1772368496789),
                                 Value::from_float(2.5),
                                 Value::from_float(-0.1),
                                 Value::from_float(1e300),
                                 Value::from_float(std::nan("")),
                                 Value::from_decimal(12345, 2),
                                 Value::from_bytes({0, 255}),
                                 Value::from_uuid({}),
                                 Value::from_array({Value::from_int(1), Value::from_string("x\"")})};
    for (const auto& t : texts) values.push_back(Value::from_string(t));
    std::vector<std::string> columns(std::begin(texts), std::end(texts));
    const auto dump = [](const nlohmann::json& j) {
      return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    nlohmann::json want_columns = nlohmann::json::array();
    for (const auto& c : columns) want_columns.push_back(c);
    std::string want = "{\"columns\":" + dump(want_columns) + ",\"rows\":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      SCOPED_TRACE(i);
      Sink one;
      ChunkedBody b(one);
      b.begin({});
      ASSERT_TRUE(b.row(Row{values[i]}));
      ASSERT_TRUE(b.finish());
      const std::string row = dump(nlohmann::json::array({values[i].to_json()}));
      EXPECT_TRUE(one.out.find("\r\n{\"columns\":[],\"rows\":[" + row + "]}\r\n") !=
                  std::string::npos)
          << one.out << "\nwant " << row;
      want += (i == 0 ? "" : ",") + row;
    }
    want += "]}";
    Sink s;
    std::vector<Row> rows;
    for (const auto& v : values) rows.push_back(Row{v});
    auto n = write_rows_chunked(s, true, columns, rows);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, want.size());
    EXPECT_TRUE(s.out.ends_with("\r\n" + want + "\r\n0\r\n\r\n")) << s.out << "\nwant " << want;
  }
  namespace msg = kvoril_proto::message;
  struct Case {
    Response r;
    std::uint16_t status;
    std::string body;
  } cases[] = {
      {Response{msg::Mutation{4}}, 200, R"({"affected":4})"},
      {Response{msg::Ddl{}}, 200, R"({"ok":true})"},
      {Response{msg::Prepared{7, 2}}, 200, R"({"params":2,"prepared":7})"},
      {Response{msg::Error{"boom"}}, 400, R"({"error":"boom"})"},
      {Response{msg::RowsEnd{}}, 500, R"({"error":"streamed response on REST path"})"},
  };
  for (const auto& c : cases) {
    auto [status, body] = response_to_json(c.r);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(base::json::to_string_compact(body), c.body);
  }
  Sink s;
  ASSERT_TRUE(write_unauthorized(s, true, true));
  EXPECT_EQ(s.out,
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nWWW-Authenticate: Basic "
            "realm=\"kvoril\"\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
            "Connection: keep-alive\r\n\r\n{\"error\":\"authentication required\"}");
}

}  // namespace
}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
namespace {

TEST_F(RestServer, InsertGroupsRowsAndReportsWhatWasWritten) {
  start(false);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (a))"), "");
  auto& inserts = ctx->metrics().hot().queries(metrics::StatementType::Insert);
  std::uint64_t before = inserts.value();
  std::string ok = post("/insert", R"({"table":"t","rows":[{"a":1,"b":2},{"b":3,"a":4},{"a":5}]})");
  EXPECT_EQ(inserts.value() - before, 2u);  // one statement per set of member names
  EXPECT_NE(ok.find("HTTP/1.1 200 OK"), std::string::npos) << ok;
  EXPECT_TRUE(ok.ends_with(R"({"inserted":3})")) << ok;
  EXPECT_EQ(sql("SELECT a, b FROM t ORDER BY a"), "1,2\n4,3\n5,null\n");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"table":"t","rows":[{"a":7},5]})", 400, R"({"error":"row 1 is not a JSON object"})"},
      {R"({"table":"t","rows":[{"a":7}],"consistency":"Two"})", 400,
       R"({"error":"bad consistency \"two\""})"},
      {R"({"table":"t","rows":[],"consistency":"Two"})", 200, R"({"inserted":0})"},
      {R"([1])", 400, R"({"error":"body must be a JSON object"})"},
      {R"({"table":"","rows":[]})", 400, R"({"error":"missing \"table\""})"},
      {R"({"table":"t","rows":{}})", 400, R"({"error":"missing \"rows\" array"})"},
      // Nesting that would exhaust the stack while converting is refused before parsing.
      {R"({"table":"t","rows":[{"a":)" + std::string(200, '[') + std::string(200, ']') + "}]}",
       400, R"({"error":"invalid JSON body: recursion limit exceeded"})"},
      // The second group lacks the key and fails; the first stays written and is counted.
      {R"({"table":"t","rows":[{"a":8},{"b":9},{"a":10}],"consistency":"QUORUM","db":""})", 400,
       R"({"error":"constraint violation: primary key column \"a\" must not be null or missing","inserted":2})"},
  };
  for (const auto& c : cases) {
    std::string out = post("/insert", c.body);
    EXPECT_NE(out.find("HTTP/1.1 " + std::to_string(c.status) + " "), std::string::npos) << out;
    if (!c.answer.empty()) EXPECT_TRUE(out.ends_with(c.answer)) << c.body << "\n" << out;
  }
  EXPECT_EQ(sql("SELECT a FROM t ORDER BY a"), "1\n4\n5\n8\n10\n");
  std::string garbage = post("/insert", "{nope");
  EXPECT_NE(garbage.find(R"({"error":"invalid JSON body: )"), std::string::npos) << garbage;

  // A read-only node takes no rows, not even from the superuser every client is without logins.
  ctx->config_lock().write()->server.read_only = true;
  std::string read_only = post("/insert", R"({"table":"t","rows":[{"a":11}]})");
  EXPECT_NE(read_only.find("HTTP/1.1 400 "), std::string::npos) << read_only;
  EXPECT_TRUE(read_only.ends_with(
      R"j({"error":"read-only node: mutations are disabled (server.read_only = true)","inserted":0})j"))
      << read_only;
  EXPECT_EQ(sql("SELECT a FROM t ORDER BY a"), "1\n4\n5\n8\n10\n");
}

TEST_F(RestServer, InsertNeedsTheInsertRight) {
  start(true);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (a))"), "");
  std::string none = post("/insert", R"({"table":"t","rows":[{"a":1}]})");
  EXPECT_NE(none.find("401 Unauthorized"), std::string::npos) << none;
  std::string refused =
      post("/insert", R"({"table":"t","rows":[{"a":1}]})", "-u 'alice:s3cret:x'");
  EXPECT_NE(refused.find("HTTP/1.1 403 Forbidden"), std::string::npos) << refused;
  EXPECT_NE(refused.find(R"({"error":"permission denied: )"), std::string::npos) << refused;
  EXPECT_TRUE(refused.ends_with(R"(,"inserted":0})")) << refused;
  // The right is checked before any row is decoded: rows that would not decode do not matter.
  std::string early =
      post("/insert", R"({"rows":[5,{"a":1}],"table":"t"})", "-u 'alice:s3cret:x'");
  EXPECT_NE(early.find("HTTP/1.1 403 Forbidden"), std::string::npos) << early;
  EXPECT_NE(early.find(R"({"error":"permission denied: )"), std::string::npos) << early;
  EXPECT_EQ(sql("SELECT a FROM t"), "");
}

// Rows whose member names all differ are grouped by a hash of their name lists, and past the cap
// on groups the body is refused before any INSERT runs.
TEST_F(RestServer, InsertGroupsAreFoundByHashAndCapped) {
  start(false);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (a))"), "");
  auto body = [](std::size_t rows) {
    std::string b = R"({"table":"t","rows":[)";
    for (std::size_t i = 0; i < rows; ++i)
      b += (i ? "," : "") + ("{\"a\":" + std::to_string(i) + ",\"c" + std::to_string(i) + "\":1}");
    return b + "]}";
  };
  auto& inserts = ctx->metrics().hot().queries(metrics::StatementType::Insert);
  std::uint64_t before = inserts.value();
  std::string big = body(100000);
  auto over = handle_insert(*ctx, "admin",
                            {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()});
  EXPECT_EQ(over.first, 400);
  EXPECT_EQ(base::json::to_string_compact(over.second),
            std::string(R"({"error":")") + kTooManyGroups + "\"}");
  EXPECT_EQ(inserts.value(), before);
  // At the cap every group is its own statement, in first-seen order.
  std::string at_cap = body(kMaxInsertGroups);
  auto plan = plan_insert({reinterpret_cast<const std::uint8_t*>(at_cap.data()), at_cap.size()});
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->groups.size(), kMaxInsertGroups);
  EXPECT_EQ(plan->groups[7].columns, (std::vector<std::string>{"a", "c7"}));
  // Names that would join to the same text stay apart.
  std::string tricky = R"({"table":"t","rows":[{"ab":1,"c":2},{"a":1,"bc":2},{"c":3,"ab":4}]})";
  auto split = plan_insert({reinterpret_cast<const std::uint8_t*>(tricky.data()), tricky.size()});
  ASSERT_TRUE(split);
  ASSERT_EQ(split->groups.size(), 2u);
  EXPECT_EQ(split->groups[0].rows.size(), 2u);
  EXPECT_EQ(insert_target({reinterpret_cast<const std::uint8_t*>(tricky.data()), tricky.size()}),
            (std::pair<std::string, std::string>{"t", "default"}));
}

TEST(Router, PrometheusScope) {
  struct Case {
    std::string_view path;
    std::string db, table, remaining, error;
    bool custom = false;
  } cases[] = {
      {"/api/v1/query", "default", "metrics", "/api/v1/query", ""},
      {"/db/sales/api/v1/query", "sales", "metrics", "/api/v1/query", ""},
      {"/db/sales/table/cpu/api/v1/query", "sales", "cpu", "/api/v1/query", "", true},
      {"/db/sales/table/metrics/api/v1/write", "sales", "metrics", "/api/v1/write", ""},
      {"/db/sales", "", "", "", "expected /db/<database>/api/v1/\u2026"},
      {"/db//api/v1/query", "", "", "", "bad database name in /db/ prefix"},
      {"/db/sa.les/api/v1/query", "", "", "", "bad database name in /db/ prefix"},
      {"/db/sales/table/cpu", "", "", "", "expected /table/<table>/api/v1/\u2026"},
      {"/db/sales/table//api/v1/query", "", "", "", "bad table name in /table/ prefix"},
      {"/db/sales/query", "", "", "",
       "the /db/ prefix scopes only the Prometheus /api/v1/* endpoints"},
      {"/query", "default", "metrics", "/query", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_scope(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(got->first.database, c.db) << c.path;
    EXPECT_EQ(got->first.table, c.table) << c.path;
    EXPECT_EQ(got->first.custom_table, c.custom) << c.path;
    EXPECT_EQ(got->second, c.remaining) << c.path;
  }
  auto params = parse_params("query=up%7Bjob%3D%22a%22%7D&x&bad=%zz&query=last&&b=%41%2&s=a+b"
                             "&e=%C3%A9&ff=%FF&t=%4");
  EXPECT_EQ(params["query"], "last");
  EXPECT_EQ(params["x"], "");
  EXPECT_EQ(params["bad"], "%zz");
  EXPECT_EQ(params["b"], "A%2");
  EXPECT_EQ(params["s"], "a b");
  EXPECT_EQ(params["e"], "\u00e9");
  EXPECT_EQ(params["ff"], "\ufffd");
  EXPECT_EQ(params["t"], "%4");
  // The query API keeps every match[], body ones too; other names keep one value, the body's.
  auto api = prom_params("match[]=up&query=a&match[]=go", std::string_view("query=b&match[]=m"));
  std::vector<std::string> matches;
  for (auto [it, end] = api.equal_range("match[]"); it != end; ++it) matches.push_back(it->second);
  EXPECT_EQ(matches, (std::vector<std::string>{"up", "go", "m"}));
  EXPECT_EQ(api.count("query"), 1u);
  EXPECT_EQ(api.find("query")->second, "b");
  EXPECT_EQ(parse_scope("/db/sales/api/v1/query")->first.qualified, "sales\x1fmetrics");
  EXPECT_EQ(parse_scope("/db/default/table/cpu/api/v1/query")->first.qualified, "cpu");
}

// Keeps what the query log was handed, one line per record.
class RecordingAudit final : public audit::StatementAudit {
 public:
  std::uint64_t slow_query_ms() const override { return 0; }
  void record(std::string_view sql, std::uint64_t, std::optional<std::string_view> error,
              std::string_view user, std::string_view db, std::string_view via) const override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(sql) + "|" + std::string(error.value_or("")) + "|" +
                     std::string(user) + "|" + std::string(db) + "|" + std::string(via));
  }
  void log_auth_ddl(std::string_view, std::string_view, bool) const override {}
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

TEST_F(RestServer, PrometheusRoutes) {
  start(true);
  auto get = [&](std::string_view path, std::string_view extra = "-u admin:") {
    return run("curl -sS -D - " + std::string(extra) + " '" + url(path) + "'");
  };
  ASSERT_TRUE(ctx->auth().add_user("admin", "pw", "admin"));
  struct Case {
    std::string path, method, status, body;
  } cases[] = {
      {"/db/sales", "GET", "400",
       R"({"error":"expected /db/<database>/api/v1/…","status":"error"})"},
      {"/db/sales/query", "POST", "400",
       R"({"error":"the /db/ prefix scopes only the Prometheus /api/v1/* endpoints","status":"error"})"},
      {"/db/sales/table/cpu/api/v1/write", "POST", "400",
       R"({"error":"remote_write ingests into the metrics table; a /table/ scope cannot receive writes","status":"error"})"},
      {"/api/v1/write", "GET", "404",
       R"("use POST /query with a SQL body, POST /insert with JSON rows, or GET /metrics"})"},
      {"/api/v1/metadata", "GET", "200", R"({"data":{},"status":"success"})"},
      {"/api/v1/status/buildinfo", "GET", "200",
       R"({"data":{"application":"kvoril","version":"0.196.8"},"status":"success"})"},
      {"/api/v1/query/?query=up", "GET", "404",
       R"({"error":"unknown api route","status":"error"})"},
      {"/api/v1/Query?query=up", "GET", "404", R"({"error":"unknown api route","status":"error"})"},
      {"/api/v1/query?query=1&time=1700000000", "GET", "200",
       R"({"data":{"result":[1700000000.0,"1"],"resultType":"scalar"},"status":"success"})"},
      {"/api/v1/query?query=1+%2B+%32&time=1", "GET", "200",
       R"({"data":{"result":[1.0,"3"],"resultType":"scalar"},"status":"success"})"},
      // A long query string is bounded by the whole head only.
      {"/api/v1/query?query=1&time=1&pad=" + std::string(40000, 'a'), "GET", "200",
       R"({"data":{"result":[1.0,"1"],"resultType":"scalar"},"status":"success"})"},
      {"/api/v1/query_range?query=1", "GET", "400",
       R"({"error":"invalid parameter \"start\": cannot parse \"\" to a valid timestamp","errorType":"bad_data","status":"error"})"},
      {"/api/v1/label//values", "GET", "200", R"({"data":[],"status":"success"})"},
      {"/api/v1/series", "GET", "200", R"({"data":[],"status":"success"})"},
  };
  for (const auto& c : cases) {
    std::string out = run("curl -sS -D - -u 'admin:pw' -X" + c.method + " '" + url(c.path) + "'");
    EXPECT_NE(out.find("HTTP/1.1 " + c.status + " "), std::string::npos) << c.path << "\n" << out;
    EXPECT_TRUE(out.ends_with(c.body)) << c.path << "\n" << out;
  }
  // Remote write: the samples land in the scoped database's metrics table.
  std::string file = (dir.parent_path() / "write.bin").string();
  auto post_write = [&](const std::string& path, const std::vector<std::uint8_t>& body,
                        const std::string& login = "admin:pw") {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
    return run("curl -sS -D - -u '" + login + "' -H 'Expect:' -XPOST --data-binary @" + file +
               " '" + url(path) + "'");
  };
  auto& written = ctx->metrics().hot().rows_written();
  std::uint64_t before = written.value();
  std::string plain = promwrite::testing::encode_request(
      {{{{"__name__", "up"}, {"job", "a"}}, {{1000, 1}, {2000, 1}}}});
  // Into a database that does not exist: 400 (no retry makes it), and nothing is created.
  std::string missing =
      post_write("/db/sales/api/v1/write", promwrite::testing::compress(plain));
  EXPECT_NE(missing.find("HTTP/1.1 400 "), std::string::npos) << missing;
  EXPECT_TRUE(missing.ends_with(
      R"({"error":"auto-creating metrics: database \"sales\" does not exist","status":"error"})"))
      << missing;
  EXPECT_EQ(written.value(), before);
  std::string made =
      run("curl -sS -u 'admin:pw' -XPOST " + url("/query") + " -d 'CREATE DATABASE sales'");
  EXPECT_EQ(made.find("error"), std::string::npos) << made;
  std::string ok = post_write("/db/sales/api/v1/write", promwrite::testing::compress(plain));
  EXPECT_TRUE(ok.ends_with(R"({"accepted":2})")) << ok;
  EXPECT_EQ(written.value() - before, 2u);
  EXPECT_TRUE(get("/db/sales/api/v1/series", "-u 'admin:pw'")
                  .ends_with(R"({"data":[{"__name__":"up","job":"a"}],"status":"success"})"));
  std::string cut = post_write("/api/v1/write",
                               promwrite::testing::compress(plain.substr(0, plain.size() - 3)));
  EXPECT_NE(cut.find("HTTP/1.1 400 "), std::string::npos) << cut;
  EXPECT_TRUE(cut.ends_with(R"({"error":"truncated bytes","status":"error"})")) << cut;
  ctx->pressure().shedding_writes = true;
  std::string shed = post_write("/api/v1/write", promwrite::testing::compress(plain));
  ctx->pressure().shedding_writes = false;
  EXPECT_NE(shed.find("HTTP/1.1 503 "), std::string::npos) << shed;
  EXPECT_TRUE(shed.ends_with(
      R"({"error":"memory pressure: node is shedding writes, retry","status":"error"})"));
  // A writer without Insert is forbidden, as a reader without Select is.
  std::string unwritable =
      post_write("/db/sales/api/v1/write", promwrite::testing::compress(plain), "alice:s3cret:x");
  EXPECT_NE(unwritable.find("HTTP/1.1 403 Forbidden"), std::string::npos) << unwritable;
  EXPECT_TRUE(unwritable.ends_with(
      R"j({"error":"permission denied: Insert on metrics (database sales)","status":"error"})j"))
      << unwritable;
  std::string anonymous = get("/api/v1/metadata", "");
  EXPECT_NE(anonymous.find("401 Unauthorized"), std::string::npos) << anonymous;
  std::string denied = get("/db/sales/api/v1/metadata", "-u 'alice:s3cret:x'");
  EXPECT_NE(denied.find("HTTP/1.1 403 Forbidden"), std::string::npos) << denied;
  EXPECT_TRUE(denied.ends_with(
      R"j({"error":"permission denied: Select on metrics (database sales)","status":"error"})j"))
      << denied;
  // PromQL requests reach the query log with their text, outcome, user and scope.
  auto recorder = std::make_shared<RecordingAudit>();
  ctx->replace_audit(recorder);
  run("curl -sS -u 'admin:pw' '" + url("/db/sales/api/v1/query_range?query=rate%28x%29") + "'");
  run("curl -sS -u 'admin:pw' -XPOST '" + url("/api/v1/query?query=a") + "' -d 'query=b'");
  run("curl -sS -u 'admin:pw' '" + url("/api/v1/labels") + "'");
  EXPECT_EQ(recorder->lines(),
            (std::vector<std::string>{
                "promql query_range rate(x)|invalid parameter \"start\": cannot parse \"\" to a valid "
                "timestamp|admin|sales|prom",
                "promql query b||admin|default|prom"}));
  // Hiding the version hides it here too.
  ctx->config_lock().write()->server.version_disclosure = false;
  EXPECT_TRUE(get("/api/v1/status/buildinfo", "-u 'admin:pw'")
                  .ends_with(R"({"data":{"application":"kvoril","version":""},"status":"success"})"));
}

}  // namespace
}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
namespace {

TEST_F(RestServer, PageableSelectStreamsPageByPage) {
  start(false);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (k))"), "");
  std::string rows;
  for (int k = 0; k < 2500; ++k)
    rows += (k ? "," : "") + std::string("{\"k\":") + std::to_string(k) + ",\"v\":" +
            std::to_string(k * 2) + "}";
  std::string file = (dir.parent_path() / "rows.json").string();
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string body = R"({"table":"t","rows":[)" + rows + "]}";
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  std::string ins = run("curl -sS -XPOST -H 'Expect:' " + url("/insert") + " --data-binary @" + file);
  ASSERT_EQ(ins, R"({"inserted":2500})");
  auto& selects = ctx->metrics().hot().queries(metrics::StatementType::Select);
  std::uint64_t before = selects.value();
  std::string out = run("curl -sS -XPOST " + url("/query") + " -d 'SELECT v FROM t WHERE k >= 1'");
  // Three pages (1024, 1024, 451) ran, each its own statement; the key column stays hidden.
  EXPECT_EQ(selects.value() - before, 3u);
  ASSERT_TRUE(out.starts_with(R"({"columns":["v"],"rows":[[2],[4],)")) << out.substr(0, 80);
  EXPECT_TRUE(out.ends_with(",[4996],[4998]]}")) << out.substr(out.size() - 80);
  std::size_t count = 0;
  for (std::size_t i = out.find("],["); i != std::string::npos; i = out.find("],[", i + 1)) ++count;
  EXPECT_EQ(count + 1, 2499u);
  // A query the pager does not take runs whole, as one statement.
  before = selects.value();
  std::string whole = run("curl -sS -XPOST " + url("/query") + " -d 'SELECT count(*) FROM t'");
  EXPECT_EQ(selects.value() - before, 1u);
  EXPECT_NE(whole.find("[[2500]]"), std::string::npos) << whole;
}

}  // namespace
}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
namespace {

TEST_F(RestServer, ConnectionRateHalvesUnderMemoryPressure) {
  // A stopped clock: the gate never refills, so its burst is all it admits.
  auto frozen = std::chrono::steady_clock::now();
  tweak = [frozen](ContextOptions& o) {
    o.clock = [frozen] { return frozen; };
    o.config.iwm.conn_rate = 4;
    o.config.iwm.conn_burst = 4;
  };
  start(false);
  ctx->pressure().shedding_writes = true;
  std::vector<std::string> answers;
  for (int i = 0; i < 3; ++i)
    answers.push_back(raw_exchange(port, "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(answers[0].ends_with("ok\n")) << answers[0];
  EXPECT_TRUE(answers[1].ends_with("ok\n")) << answers[1];
  EXPECT_EQ(answers[2], "");  // a burst of 2, not 4
  EXPECT_EQ(ctx->metrics().get(
                "kvoril_connections_refused_total{endpoint=\"rest\",reason=\"rate_limited\"}"),
            1u);
}

}  // namespace
}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
namespace {

TEST_F(RestServer, StatusNeedsMonitorWhenAsked) {
  tweak = [](ContextOptions& o) { o.config.server.status_auth_required = true; };
  start(true);
  ASSERT_EQ(sql("CREATE USER mon PASSWORD 'pw'"), "");
  ASSERT_EQ(sql("CREATE USER bob PASSWORD 'pw'"), "");
  ASSERT_EQ(sql("GRANT MONITOR ON * TO mon"), "");
  struct Case {
    std::string creds, head, body;
  } cases[] = {
      {"", "HTTP/1.1 401", "authentication required"},
      {"-u bob:pw", "HTTP/1.1 403", R"({"error":"MONITOR on * required for /status"})"},
      {"-u mon:pw", "HTTP/1.1 200", R"({"at_rest":"off","client_tls":"off","clustered":false,"iwm":)"},
  };
  for (const auto& c : cases) {
    std::string out = run("curl -sS -D - " + c.creds + " " + url("/status?verbose=1"));
    EXPECT_EQ(out.rfind(c.head, 0), 0u) << c.creds << "\n" << out;
    EXPECT_NE(out.find(c.body), std::string::npos) << c.creds << "\n" << out;
  }
}

TEST_F(RestServer, UiFilesAndDataRoutes) {
  start(true);
  std::string head = run("curl -sS -I " + url("/ui/"));
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
  for (std::string_view h :
       {"Content-Type: text/html; charset=utf-8\r\n",
        "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' "
        "data:; connect-src 'self'\r\n",
        "X-Content-Type-Options: nosniff\r\n"})
    EXPECT_NE(head.find(h), std::string::npos) << h << "\n" << head;
  EXPECT_NE(run("curl -sS -I " + url("/ui/app.js?v=2")).find("text/javascript; charset=utf-8"), std::string::npos);
  EXPECT_NE(run("curl -sS -I " + url("/ui/app.css")).find("text/css; charset=utf-8"), std::string::npos);
  std::string html = run("curl -sS " + url("/ui"));
  EXPECT_NE(html.find("app.js"), std::string::npos) << html;
  std::string missing = run("curl -sS -D - " + url("/ui/index.html"));
  EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
  EXPECT_NE(missing.find("\r\n\r\n{\"error\": \"not found\"}"), std::string::npos) << missing;
  EXPECT_NE(missing.find("Content-Security-Policy"), std::string::npos) << missing;

  std::string meta = run("curl -sS " + url("/ui/meta"));
  EXPECT_EQ(meta.rfind(R"({"auth_required":true,"clustered":false,"display_name":"","node_id":"",)", 0), 0u) << meta;
  EXPECT_NE(meta.find(R"("version":"0.196.8"})"), std::string::npos) << meta;
  for (std::string_view p : {"/ui/hosts", "/ui/schema", "/ui/drivers", "/ui/inventory", "/ui/witnesses"}) {
    EXPECT_EQ(run("curl -sS -o /dev/null -w '%{http_code}' " + url(p)), "401") << p;
    std::string ok = run("curl -sS -D - -u alice:s3cret:x " + url(p));
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK", 0), 0u) << p << "\n" << ok;
    EXPECT_NE(ok.find("Content-Type: application/json"), std::string::npos) << p;
  }
  // alice is a start-up account without grants: her schema is empty, the superuser's is not.
  std::string alice = run("curl -sS -u alice:s3cret:x " + url("/ui/schema"));
  EXPECT_EQ(alice, R"({"databases":[]})");
}

TEST_F(RestServer, DisabledUiAnswersNotFound) {
  tweak = [](ContextOptions& o) { o.config.ui.enabled = false; };
  start(false);
  for (std::string_view p : {"/ui/", "/ui/app.js", "/ui/meta"}) {
    std::string out = run("curl -sS -D - " + url(p));
    EXPECT_EQ(out.rfind("HTTP/1.1 404", 0), 0u) << p;
    EXPECT_NE(out.find("{\"error\": \"not found\"}"), std::string::npos) << p;
  }
  std::string data = run("curl -sS -D - " + url("/ui/hosts"));
  EXPECT_EQ(data.rfind("HTTP/1.1 404", 0), 0u) << data;
  EXPECT_NE(data.find("\r\n\r\n{\"error\":\"not found\"}"), std::string::npos) << data;
  EXPECT_EQ(run("curl -sS " + url("/status")).rfind(R"({"at_rest":"off",)", 0), 0u);
}

}  // namespace
}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
namespace {

// What a web page could send the loopback server on its user's behalf is refused; the same
// requests from the server's own pages, from curl and from raw clients without a browser's
// headers are served.
TEST_F(RestServer, RequestsAPageCouldForgeAreRefused) {
  start(false);
  std::string own = "127.0.0.1:" + std::to_string(port);
  auto query = [&](const std::string& headers) {
    return raw_exchange(port, "POST /query HTTP/1.1\r\n" + headers +
                                  "Content-Length: 8\r\nConnection: close\r\n\r\nSELECT 1");
  };
  const std::string refused = R"({"error":"forbidden: cross-origin request"})";
  struct Case {
    std::string headers;
    std::string head;
    std::string tail;
  } cases[] = {
      {"Host: " + own + "\r\nOrigin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: " + own + "\r\nOrigin: null\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: " + own + "\r\nOrigin: http://127.0.0.1:1\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: evil.example\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: evil.example:" + std::to_string(port) + "\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: 127.0.0.1.evil.example\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: " + own + "\r\nSec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden", refused},
      {"Host: " + own + "\r\nContent-Type: text/plain;charset=UTF-8\r\n", "HTTP/1.1 415 ",
       R"({"error":"unsupported content type \"text/plain\"; send application/json"})"},
      {"Host: " + own + "\r\nContent-Type: multipart/form-data; boundary=x\r\n", "HTTP/1.1 415 ",
       R"({"error":"unsupported content type \"multipart/form-data\"; send application/json"})"},
      // The server's own page, and clients that are not browsers.
      {"Host: " + own + "\r\nOrigin: http://" + own + "\r\nSec-Fetch-Site: same-origin\r\n" +
           "Content-Type: application/json\r\n",
       "HTTP/1.1 200 OK", R"("rows":[[1]]})"},
      {"Host: localhost:" + std::to_string(port) + "\r\nOrigin: http://LOCALHOST:" +
           std::to_string(port) + "\r\n",
       "HTTP/1.1 200 OK", R"("rows":[[1]]})"},
      {"Host: [::1]:" + std::to_string(port) + "\r\n", "HTTP/1.1 200 OK", R"("rows":[[1]]})"},
      {"Host: 127.9.9.9\r\nContent-Type: application/x-www-form-urlencoded\r\n", "HTTP/1.1 200 OK",
       R"("rows":[[1]]})"},
      {"", "HTTP/1.1 200 OK", R"("rows":[[1]]})"},
  };
  for (const auto& c : cases) {
    std::string out = query(c.headers);
    EXPECT_EQ(out.substr(0, c.head.size()), c.head) << c.headers << "\n" << out;
    EXPECT_NE(out.find(c.tail), std::string::npos) << c.headers << "\n" << out;
  }
  // Reading answers through a rebound name fails on GET routes too.
  std::string rebound = raw_exchange(port, "GET /metrics HTTP/1.1\r\nHost: evil.example\r\n"
                                           "Connection: close\r\n\r\n");
  EXPECT_EQ(rebound.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << rebound;
  // curl as people type it.
  std::string curl = run("curl -sS -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(curl.find(R"("rows":[[1]]})"), std::string::npos) << curl;
  std::string forged = run("curl -sS -D - -H 'Origin: http://evil.example' -XPOST " + url("/query") +
                           " -H 'Content-Type: application/json' -d '{\"sql\":\"SELECT 1\"}'");
  EXPECT_NE(forged.find("403 Forbidden"), std::string::npos) << forged;
  EXPECT_TRUE(forged.ends_with(refused)) << forged;
}

// With a login required any Host is served (the name is not what lets a client in), but another
// origin is still refused.
TEST_F(RestServer, ForeignOriginsAreRefusedWithLoginsToo) {
  start(true);
  std::string out = raw_exchange(
      port, "POST /query HTTP/1.1\r\nHost: db.example:1\r\nOrigin: https://db.example:1\r\n"
            "Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\nContent-Length: 8\r\n"
            "Connection: close\r\n\r\nSELECT 1");
  EXPECT_NE(out.find(R"("rows":[[1]]})"), std::string::npos) << out;
  out = raw_exchange(port, "POST /query HTTP/1.1\r\nHost: db.example:1\r\nOrigin: https://a.example\r\n"
                           "Authorization: Basic YWxpY2U6czNjcmV0Ong=\r\nContent-Length: 8\r\n"
                           "Connection: close\r\n\r\nSELECT 1");
  EXPECT_EQ(out.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << out;
}

// Declared lengths reserve nothing: 32 connections that each announce a 64 MiB body and send a
// few bytes of it hold about those bytes, with either framing.
TEST_F(RestServer, DeclaredBodiesReserveOnlyWhatArrived) {
  start(false);
  std::uint64_t before = body_bytes_reserved();
  std::vector<int> fds;
  for (int i = 0; i < 32; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Just within the size that takes one of the few places for large bodies.
    std::string head = i % 2
                           ? "POST /query HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n"
                           : "POST /query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7fffff\r\n";
    head += std::string(1024, 'x');
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  // Every connection has its kilobyte in a buffer once the figure reaches 32 KiB (bounded wait).
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (body_bytes_reserved() - before < 32u * 1024 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::uint64_t held = body_bytes_reserved() - before;
  EXPECT_GE(held, 32u * 1024);
  EXPECT_LT(held, 4u << 20);
  for (int fd : fds) ::close(fd);
}

// `Expect: 100-continue` gets its interim answer once the head, the login and the size pass, or
// the final answer at once, the body never read.
TEST_F(RestServer, ExpectContinueIsAnswered) {
  start(true);
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{.tv_sec = 3, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  auto send_text = [](int fd, const std::string& t) {
    ASSERT_EQ(::write(fd, t.data(), t.size()), static_cast<ssize_t>(t.size()));
  };
  auto read_some = [](int fd) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  };
  auto read_all = [&](int fd) {
    std::string out;
    for (std::string part; !(part = read_some(fd)).empty();) out += part;
    return out;
  };
  {
    int fd = dial();
    send_text(fd, "POST /query HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"
                  "Expect: 100-continue\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(read_some(fd), "HTTP/1.1 100 Continue\r\n\r\n");
    send_text(fd, "SELECT 1");
    std::string out = read_all(fd);
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK", 0), 0u) << out;
    EXPECT_NE(out.find(R"("rows":[[1]]})"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;  // as the client asked
    ::close(fd);
  }
  struct Case {
    std::string head, status;
  } refusals[] = {
      {"POST /query HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n",
       "HTTP/1.1 401 Unauthorized"},
      {"POST /query HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"
       "Expect: 100-continue\r\nContent-Length: 67108865\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /query HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"
       "Origin: http://evil.example\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
  };
  for (const auto& c : refusals) {
    int fd = dial();
    send_text(fd, c.head);
    std::string out = read_all(fd);  // the server closes without waiting for the body
    ::close(fd);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  }
  // curl asks for bodies over 1 MiB and shows the interim answer it was given.
  std::string file = (dir.parent_path() / "big.json").string();
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string body = R"({"sql":"SELECT 1","pad":")" + std::string(1200000, 'p') + "\"}";
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  std::string out = run("curl -sS -v -u 'alice:s3cret:x' -H 'Content-Type: application/json' "
                        "-XPOST " + url("/query") + " --data-binary @" + file + " 2>&1");
  EXPECT_NE(out.find("Expect: 100-continue"), std::string::npos) << out;
  EXPECT_NE(out.find("< HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("rows":[[1]]})"), std::string::npos) << out.substr(out.size() - 300);
}

int dial_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes (or the socket's timeout passes).
std::string read_until_closed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends as much of `bytes` as the server takes, stopping quietly when it closes.
void send_while_open(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n =
        ::send(fd, bytes.data(), std::min<std::size_t>(bytes.size(), 64 << 10), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Anonymous requests for routes that need a login are refused right after their head: eight
// 60 MiB bodies at once get their 401 and a closed connection, and not a byte of any body is
// buffered.
TEST_F(RestServer, LoginIsDecidedBeforeTheBody) {
  start(true);
  constexpr std::size_t kBody = 60u << 20;
  const std::string body(kBody, 'x');
  const std::uint64_t before = body_bytes_reserved();
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{0};
  std::thread sampler = base::spawn("body-sampler", [&] {
    while (!done.load()) {
      std::uint64_t now = body_bytes_reserved();
      if (now > before && now - before > peak.load()) peak.store(now - before);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string routes[] = {"/query", "/api/v1/write", "/insert", "/big/_search"};
  std::vector<std::string> answers(8);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(base::spawn("anon-body", [&, i] {
      int fd = dial_loopback(port);
      std::string head = "POST " + routes[i % 4] +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(kBody) + "\r\n\r\n";
      send_while_open(fd, head);
      std::thread reader =
          base::spawn("anon-read", [&, fd, i] { answers[i] = read_until_closed(fd); });
      send_while_open(fd, body);
      reader.join();
      ::close(fd);
    }));
  }
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(answers[i].rfind("HTTP/1.1 401 Unauthorized", 0), 0u) << routes[i % 4] << answers[i];
    EXPECT_NE(answers[i].find("Connection: close"), std::string::npos) << answers[i];
  }
  EXPECT_LT(peak.load(), 8u << 20);
}

// At most four bodies over 8 MiB are read at once over the server: while four are arriving, a
// fifth and a sixth (and a chunked one growing past 8 MiB) get 429 and Retry-After before their
// bodies are read, the search routes in their own error shape; once the four are served there
// is room again.
TEST_F(RestServer, AtMostFourLargeBodiesAtOnce) {
  start(false);
  const std::string prefix = R"({"sql":"SELECT 1","pad":")";
  const std::size_t length = kLargeBody + (1u << 20);
  const std::string rest_of_body = std::string(length - prefix.size() - 2, 'p') + "\"}";
  auto large_head = [&](std::string_view target) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  };
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(dial_loopback(port));
    send_while_open(slow.back(), large_head("/query") + prefix);
  }
  for (int i = 0; i < 1000 && large_bodies_in_flight() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(large_bodies_in_flight(), 4u);
  struct Refused {
    std::string head;
    bool es;
  } refused[] = {
      {large_head("/query"), false},
      {"POST /_bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-ndjson\r\n"
       "Content-Length: " +
           std::to_string(length) + "\r\n\r\n",
       true},
      {"POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n900000\r\n",
       false},
  };
  for (const auto& r : refused) {
    int fd = dial_loopback(port);
    send_while_open(fd, r.head);
    std::string out = read_until_closed(fd);  // answered with no body byte sent
    ::close(fd);
    EXPECT_EQ(out.rfind("HTTP/1.1 429 Too Many Requests", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nRetry-After: 1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
    std::string json = out.substr(out.find("\r\n\r\n") + 4);
    auto doc = nlohmann::json::parse(json);
    if (r.es) {
      EXPECT_NE(out.find("X-Elastic-Product: Elasticsearch"), std::string::npos) << out;
      EXPECT_EQ(doc["status"], 429);
      EXPECT_EQ(doc["error"]["type"], "circuit_breaking_exception");
      EXPECT_EQ(doc["error"]["root_cause"][0]["type"], "circuit_breaking_exception");
      EXPECT_EQ(doc["error"]["reason"], kLargeBodiesBusy);
    } else {
      EXPECT_EQ(doc, nlohmann::json({{"error", kLargeBodiesBusy}}));
    }
  }
  for (int fd : slow) {
    send_while_open(fd, rest_of_body);
    std::string out = read_until_closed(fd);
    EXPECT_NE(out.find(R"("rows":[[1]]})"), std::string::npos) << out.substr(0, 300);
    ::close(fd);
  }
  for (int i = 0; i < 1000 && large_bodies_in_flight() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(large_bodies_in_flight(), 0u);
  int fd = dial_loopback(port);
  send_while_open(fd, large_head("/query") + prefix + rest_of_body);
  std::string out = read_until_closed(fd);
  ::close(fd);
  EXPECT_NE(out.find(R"("rows":[[1]]})"), std::string::npos) << out.substr(0, 300);
}

// The metrics port serves GET /metrics and the probes, and nothing else.
TEST_F(RestServer, MetricsPortServesOnlyMetricsAndProbes) {
  start(true);
  auto metrics = spawn("127.0.0.1:0", ctx, ListenerRole::MetricsOnly, 0);
  ASSERT_TRUE(metrics) << metrics.error().message;
  metrics->thread.detach();
  const std::uint16_t metrics_port = metrics->local.port;
  const std::string query =
      "POST /query HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"
      "Content-Length: 8\r\nConnection: close\r\n\r\nSELECT 1";
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /readyz HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /ready HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {query, "HTTP/1.1 404 Not Found"},
      {"GET /status HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /ui/ HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /_cat/indices HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    std::string out = raw_exchange(metrics_port, c.request);
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << c.request << "\n" << out;
  }
  EXPECT_NE(raw_exchange(port, query).find(R"("rows":[[1]]})"), std::string::npos);
}

// 1,100 idle connections, from one address or from 1,100, on the REST port or the metrics port,
// each port taking 512: a client with the right password gets in at every probe, on both ports.
TEST_F(RestServer, PreLoginFloodsLeaveRoomForALogin) {
  // Well below the flood, so the flood alone could fill each listener.
  tweak = [](ContextOptions& o) { o.config.server.max_connections = 512; };
  start(true);
  auto metrics = spawn("127.0.0.1:0", ctx, ListenerRole::MetricsOnly, 0);
  ASSERT_TRUE(metrics) << metrics.error().message;
  metrics->thread.detach();
  const std::uint16_t metrics_port = metrics->local.port;
  auto& total = ctx->metrics().hot().connections_total(metrics::Endpoint::Rest);
  auto refused = [&](std::string_view reason) {
    return ctx->metrics().get("kvoril_connections_refused_total{endpoint=\"rest\",reason=\"" +
                              std::string(reason) + "\"}");
  };
  // Connections taken, or turned away at once.
  auto decided = [&] { return total.value() + refused("per_address") + refused("over_capacity"); };
  const std::string login =
      "POST /query HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"
      "Content-Length: 8\r\nConnection: close\r\n\r\nSELECT 1";
  struct Case {
    const char* name;
    bool metrics_port;
    bool many_addresses;
  } cases[] = {
      {"REST, one address", false, false},
      {"REST, many addresses", false, true},
      {"metrics, one address", true, false},
      {"metrics, many addresses", true, true},
  };
  constexpr std::size_t kFlood = 1100;
  for (const auto& c : cases) {
    const std::uint64_t before = decided();
    std::vector<kvoril_net::Socket> idle;
    for (std::size_t i = 0; i < kFlood; ++i) {
      std::uint32_t from =
          c.many_addresses ? kvoril_net::testing::flood_peer(i) : (127u << 24 | 2);  // 127.0.0.2
      idle.push_back(
          kvoril_net::testing::connect_loopback_from(from, c.metrics_port ? metrics_port : port));
    }
    // Every flood connection was taken or turned away before the probes.
    for (int i = 0; i < 2000 && decided() - before < kFlood; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(decided() - before, kFlood) << c.name;
    EXPECT_EQ(refused("over_capacity"), 0u) << c.name;
    for (int probe = 0; probe < 3; ++probe) {
      std::string answer = raw_exchange(port, login);
      EXPECT_NE(answer.find(R"("rows":[[1]]})"), std::string::npos) << c.name << ": " << answer;
      std::string scraped =
          raw_exchange(metrics_port, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(scraped.rfind("HTTP/1.1 200 OK", 0), 0u) << c.name << ": " << scraped;
    }
  }
}

// The login gate counts only requests that make a login decision, and counts each attempt as it
// starts: parallel wrong passwords get no more checks than the gate's allowance.
TEST_F(RestServer, LoginGateCountsAttemptsInFlight) {
  auto frozen = std::chrono::steady_clock::now();
  tweak = [frozen](ContextOptions& o) { o.clock = [frozen] { return frozen; }; };
  start(true);
  // Probes that decide no login leave no entry.
  for (int i = 0; i < 5; ++i) {
    std::string out = raw_exchange(port, "GET /health HTTP/1.1\r\nAuthorization: Basic eDp5\r\n"
                                         "Connection: close\r\n\r\n");
    EXPECT_TRUE(out.ends_with("ok\n")) << out;
  }
  EXPECT_EQ(ctx->login_gate().tracked_peers(), 0u);
  // A right password is not remembered either.
  std::string good = run("curl -sS -u 'alice:s3cret:x' -XPOST " + url("/query") + " -d 'SELECT 1'");
  EXPECT_NE(good.find(R"("rows":[[1]]})"), std::string::npos) << good;
  EXPECT_EQ(ctx->login_gate().tracked_peers(), 0u);

  std::uint64_t checks = ctx->auth().password_checks();
  std::atomic<int> limited{0}, denied{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(base::spawn("wrong-login", [&] {
      std::string out = raw_exchange(
          port, "POST /query HTTP/1.1\r\nAuthorization: Basic YWxpY2U6d3Jvbmc=\r\n"
                "Content-Length: 8\r\nConnection: close\r\n\r\nSELECT 1");
      if (out.rfind("HTTP/1.1 429", 0) == 0) ++limited;
      if (out.rfind("HTTP/1.1 401", 0) == 0) ++denied;
    }));
  }
  for (auto& t : clients) t.join();
  // Limit 1 a second with the clock stopped: a burst of two checks, every other attempt refused,
  // either by the gate or, before its head was read, as one of more than 16 connections from
  // one address not yet past their first head.
  const std::uint64_t crowded = ctx->metrics().get(
      "kvoril_connections_refused_total{endpoint=\"rest\",reason=\"per_address\"}");
  EXPECT_EQ(ctx->auth().password_checks() - checks, 2u);
  EXPECT_EQ(denied.load(), 2);
  EXPECT_EQ(limited.load() + crowded, 198u);
}

// One answer of a keep-alive connection: its head and the Content-Length bytes after it; empty
// when the connection ends first.
std::string read_answer(int fd) {
  std::string out;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  std::size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t at = out.find("Content-Length: ");
        if (at == std::string::npos || at > head_end) return out;
        want = head_end + 4 + std::stoul(out.substr(at + 16));
      }
    }
    if (head_end != std::string::npos && out.size() >= want) return out;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the server ends the connection (within a few seconds, sending nothing more).
bool closed_by_server(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 3000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK) <= 0;
}

bool send_text_from(int fd, std::string_view text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

constexpr std::string_view kHealthKeepAlive = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::uint32_t kLoopback(std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return 127u << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Where logins are required a connection stays pre-login, answered requests and all, until a
// request's credential verifies: at most 16 per address, the next head due 10 s after the last
// answer, and displaced by a newcomer to a full listener; a verified one is never closed for
// a newcomer. The metrics port never logs a connection in.
TEST_F(RestServer, KeepAlivesStayPreLoginUntilACredentialVerifies) {
  tweak = [](ContextOptions& o) { o.config.server.max_connections = 40; };
  start(true);
  auto metrics = spawn("127.0.0.1:0", ctx, ListenerRole::MetricsOnly, 0);
  ASSERT_TRUE(metrics) << metrics.error().message;
  metrics->thread.detach();
  auto refused = [&](std::string_view reason) {
    return ctx->metrics().get("kvoril_connections_refused_total{endpoint=\"rest\",reason=\"" +
                              std::string(reason) + "\"}");
  };
  constexpr std::string_view kScrape = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string_view request;
    std::uint8_t from;
  } cases[] = {
      {"anonymous keep-alives", port, kHealthKeepAlive, 7},
      {"metrics keep-alives", metrics->local.port, kScrape, 8},
  };
  for (const auto& c : cases) {
    // Sixteen answered keep-alives from one address; the seventeenth is turned away unanswered.
    const std::uint64_t before = refused("per_address");
    std::vector<kvoril_net::Socket> held;
    for (int i = 0; i < 17; ++i) {
      held.push_back(kvoril_net::testing::connect_loopback_from(kLoopback(0, 0, c.from), c.port));
      ASSERT_TRUE(held.back().valid()) << c.name;
      send_text_from(held.back().fd(), c.request);
      std::string answer = read_answer(held.back().fd());
      if (i < 16) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << c.name << " " << i << answer;
      } else {
        EXPECT_EQ(answer, "") << c.name;
      }
    }
    EXPECT_EQ(refused("per_address"), before + 1) << c.name;
    // Idle: open at 9 s after its answer, closed at 10 s; a request in between starts the wait
    // anew.
    int fd = held.front().fd();
    auto& listener_slots = c.port == port ? slots : metrics->slots;
    // Each answered connection's deadline runs again once its answer is out.
    auto all_due = [&] {
      for (int i = 0; i < 400 && listener_slots->due() < 16; ++i) std::this_thread::sleep_for(5ms);
      return listener_slots->due() == 16;
    };
    ASSERT_TRUE(all_due()) << c.name;
    listener_slots->expire(listener_slots->now() + kFirstHeadDue - 1s);
    ASSERT_TRUE(send_text_from(fd, c.request)) << c.name;
    EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 200 OK", 0), 0u) << c.name;
    ASSERT_TRUE(all_due()) << c.name;
    listener_slots->expire(listener_slots->now() + kFirstHeadDue - 1s);
    ASSERT_TRUE(send_text_from(fd, c.request)) << c.name;
    EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 200 OK", 0), 0u) << c.name;
    ASSERT_TRUE(all_due()) << c.name;
    listener_slots->expire(listener_slots->now() + kFirstHeadDue + 1s);
    EXPECT_TRUE(closed_by_server(fd)) << c.name;
    EXPECT_EQ(listener_slots->pre_login(), 0u) << c.name;
  }

  // A verified keep-alive is never displaced; an answered anonymous one is.
  kvoril_net::Socket verified =
      kvoril_net::testing::connect_loopback_from(kLoopback(0, 0, 9), port);
  const std::string query =
      "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0Ong=\r\n"
      "Content-Length: 8\r\n\r\nSELECT 1";
  ASSERT_TRUE(send_text_from(verified.fd(), query));
  EXPECT_NE(read_answer(verified.fd()).find(R"("rows":[[1]]})"), std::string::npos);
  kvoril_net::Socket anonymous =
      kvoril_net::testing::connect_loopback_from(kLoopback(0, 0, 10), port);
  ASSERT_TRUE(send_text_from(anonymous.fd(), kHealthKeepAlive));
  EXPECT_EQ(read_answer(anonymous.fd()).rfind("HTTP/1.1 200 OK", 0), 0u);
  std::vector<kvoril_net::Socket> flood;
  for (int i = 0; i < 60; ++i)
    flood.push_back(
        kvoril_net::testing::connect_loopback_from(kvoril_net::testing::flood_peer(i), port));
  EXPECT_TRUE(closed_by_server(anonymous.fd()));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(send_text_from(verified.fd(), query));
    EXPECT_NE(read_answer(verified.fd()).find(R"("rows":[[1]]})"), std::string::npos) << i;
  }
  EXPECT_EQ(refused("over_capacity"), 0u);
  // The server closes a connection only once its thread has let go of its OpenSSL state, which
  // the login's password check left: waiting for that close keeps the test from ending first.
  ::shutdown(verified.fd(), SHUT_WR);
  EXPECT_TRUE(closed_by_server(verified.fd()));
}

// A refused credential is answered with Connection: close, and the connection ends, whatever the
// client asked for.
TEST_F(RestServer, RefusedCredentialsCloseTheConnection) {
  tweak = [](ContextOptions& o) { o.config.server.status_auth_required = true; };
  start(true);
  auto request = [](std::string_view target, std::string_view credential) {
    std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!credential.empty()) r += "Authorization: Basic " + std::string(credential) + "\r\n";
    return r + "\r\n";
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status;
  } cases[] = {
      {"no credential", request("/ui/inventory", ""), "HTTP/1.1 401 Unauthorized"},
      {"wrong password", request("/ui/inventory", "YWxpY2U6d3Jvbmc="), "HTTP/1.1 401 Unauthorized"},
      {"wrong password again", request("/", "YWxpY2U6d3Jvbmc="), "HTTP/1.1 401 Unauthorized"},
      {"address out of attempts", request("/", "YWxpY2U6czNjcmV0Ong="),
       "HTTP/1.1 429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    int fd = testing::connect_loopback(port, 5);
    ASSERT_TRUE(send_text_from(fd, c.request));
    std::string answer = read_answer(fd);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name << answer;
    EXPECT_TRUE(closed_by_server(fd)) << c.name;
    ::close(fd);
  }
  // A verified user without the right /status asks for.
  kvoril_net::Socket other = kvoril_net::testing::connect_loopback_from(kLoopback(0, 0, 11), port);
  ASSERT_TRUE(send_text_from(other.fd(), request("/status", "YWxpY2U6czNjcmV0Ong=")));
  std::string answer = read_answer(other.fd());
  EXPECT_EQ(answer.rfind("HTTP/1.1 403 Forbidden", 0), 0u) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(closed_by_server(other.fd()));
}

// A route that takes no body answers a large or chunked one from its head with 413 and closes,
// so no anonymous body takes one of the places for large bodies; a small one is dropped and the
// connection goes on.
TEST_F(RestServer, NoBodyRoutesRefuseLargeBodiesFromTheHead) {
  start(true);
  const std::string big = "Content-Length: " + std::to_string(64u << 20) + "\r\n\r\n";
  for (std::string_view route :
       {"POST /health", "POST /status", "GET /ui/index.html", "POST /nowhere", "GET /metrics"}) {
    for (bool chunked : {false, true}) {
      int fd = dial_loopback(port);
      std::string head = std::string(route) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : big);
      send_while_open(fd, head);
      std::string out = read_until_closed(fd);  // no body byte sent
      ::close(fd);
      EXPECT_EQ(out.rfind("HTTP/1.1 413 Payload Too Large", 0), 0u) << route << out;
      EXPECT_NE(out.find("Connection: close"), std::string::npos) << route << out;
      EXPECT_TRUE(out.ends_with(R"({"error":"request body not accepted on this route"})")) << out;
    }
  }
  // 1 KiB to a probe is read and dropped; the connection serves its next request.
  int fd = dial_loopback(port);
  send_while_open(fd, "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1024\r\n\r\n" +
                          std::string(1024, 'x'));
  EXPECT_EQ(read_answer(fd).rfind("HTTP/1.1 404 Not Found", 0), 0u);
  send_while_open(fd, kHealthKeepAlive);
  EXPECT_TRUE(read_answer(fd).ends_with("ok\n"));
  ::close(fd);

  // Six anonymous 60 MiB bodies under way take no large-body place: a login's 10 MiB query is
  // read and answered beside them.
  std::vector<int> anonymous;
  for (int i = 0; i < 6; ++i) {
    anonymous.push_back(dial_loopback(port));
    send_while_open(anonymous.back(),
                    "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(60u << 20) + "\r\n\r\n" + std::string(1u << 20, 'x'));
  }
  for (int a : anonymous) EXPECT_EQ(read_answer(a).rfind("HTTP/1.1 413 Payload Too Large", 0), 0u);
  EXPECT_EQ(large_bodies_in_flight(), 0u);
  const std::string prefix = R"({"sql":"SELECT 1","pad":")";
  const std::string body = prefix + std::string((10u << 20) - prefix.size() - 2, 'p') + "\"}";
  int login = dial_loopback(port);
  send_while_open(login,
                  "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
                  "YWxpY2U6czNjcmV0Ong=\r\nContent-Type: application/json\r\n"
                  "Connection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
  std::string out = read_until_closed(login);
  ::close(login);
  EXPECT_NE(out.find(R"("rows":[[1]]})"), std::string::npos) << out.substr(0, 300);
  for (int a : anonymous) ::close(a);
}

// Guesses at one account get ten checks and then none while the clock stands still, whether they
// come from one address or from 200; the rest are answered 429 unchecked. The address the owner
// logged in from keeps its checks, and a second later the right password from a new address gets
// in and resets the count.
TEST_F(RestServer, PasswordGuessesShareTheAccountsBudget) {
  auto now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  tweak = [now](ContextOptions& o) {
    o.clock = [now] { return *now; };
    o.config.auth.failed_login_rate_limit = 1000;  // no address runs out on its own
  };
  start(true);
  auto ask = [&](std::uint32_t from, std::string_view credential) {
    kvoril_net::Socket s = kvoril_net::testing::connect_loopback_from(from, port);
    send_text_from(s.fd(), "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                               std::string(credential) +
                               "\r\nContent-Length: 8\r\nConnection: close\r\n\r\nSELECT 1");
    return read_until_closed(s.fd());
  };
  constexpr std::string_view kRight = "YWxpY2U6czNjcmV0Ong=", kWrong = "YWxpY2U6d3Jvbmc=";
  const std::uint32_t home = kLoopback(0, 0, 20);
  EXPECT_NE(ask(home, kRight).find(R"("rows":[[1]]})"), std::string::npos);
  struct Case {
    const char* name;
    int addresses;
  } cases[] = {{"one address", 1}, {"200 addresses", 200}};
  std::uint8_t fresh = 30;
  for (const auto& c : cases) {
    const std::uint64_t checks = ctx->auth().password_checks();
    int denied = 0, limited = 0;
    for (int i = 0; i < 300; ++i) {
      std::string out = ask(kLoopback(10, static_cast<std::uint8_t>(i % c.addresses / 250),
                                      static_cast<std::uint8_t>(1 + i % c.addresses % 250)),
                            kWrong);
      denied += out.rfind("HTTP/1.1 401", 0) == 0;
      if (out.rfind("HTTP/1.1 429", 0) == 0) {
        ++limited;
        EXPECT_TRUE(
            out.ends_with(R"({"error":"too many failed authentication attempts; retry shortly"})"))
            << out;
      }
    }
    // Ten free failures and a burst of ten.
    EXPECT_EQ(ctx->auth().password_checks() - checks, 20u) << c.name;
    EXPECT_EQ(denied, 20) << c.name;
    EXPECT_EQ(limited, 280) << c.name;
    EXPECT_EQ(ask(kLoopback(0, 0, fresh++), kRight).rfind("HTTP/1.1 429", 0), 0u) << c.name;
    EXPECT_EQ(ask(home, kWrong).rfind("HTTP/1.1 401", 0), 0u) << c.name;
    *now += 1s;
    EXPECT_NE(ask(kLoopback(0, 0, fresh++), kRight).find(R"("rows":[[1]]})"), std::string::npos)
        << c.name;
  }
}

// One connection task on the second end of a local socket pair.
struct LocalConnection {
  kvoril_net::Socket client;
  std::thread task;
  LocalConnection(std::shared_ptr<Context> ctx, bool records, int send_buffer = 0) {
    auto [mine, theirs] = kvoril_net::testing::local_pair(records, send_buffer);
    client = std::move(mine);
    task = std::thread(
        [ctx, s = std::move(theirs)]() mutable { serve_connection(std::move(s), ctx, false, 0); });
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(client.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  ~LocalConnection() {
    ::shutdown(client.fd(), SHUT_RDWR);
    task.join();
  }
};

// Over a socket that keeps every send of the server apart, each answer, however many pieces its
// writers make of it, arrives as one record.
// The thread serving a request, and how many requests it has served: a thread that served an
// earlier connection counts on.
std::pair<long, long> serving_thread(std::uint16_t port, bool keep_alive, int fd = -1) {
  const std::string request = std::string("GET /admin/test/serving-thread HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              (keep_alive ? "" : "Connection: close\r\n") + "\r\n";
  std::string answer;
  if (fd < 0) {
    answer = raw_exchange(port, request);
  } else {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return {-1, -1};
    char buf[4096];
    // One answer: the body is the last part of it and ends in '}'.
    while (answer.empty() || answer.back() != '}') {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return {-1, -1};
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return {-1, -1};
  auto doc = nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
  if (!doc.is_object() || !doc.contains("tid")) {
    ADD_FAILURE() << answer;
    return {-1, -1};
  }
  return {doc["tid"].get<long>(), doc["served"].get<long>()};
}

void install_serving_thread_route() {
  set_test_routes([](Context&, std::string_view, std::string_view path,
                     const std::map<std::string, std::string>&,
                     std::string_view) -> std::optional<std::pair<std::uint16_t, base::json::Value>> {
    // Stands for any handler that runs out of memory part way.
    if (path == "/admin/test/bad-alloc") throw std::bad_alloc();
    if (path != "/admin/test/serving-thread") return std::nullopt;
    thread_local long served = 0;
    base::json::Value v = base::json::Value::object();
    v.add_member("served", base::json::Value(static_cast<std::int64_t>(++served)));
    v.add_member("tid", base::json::Value(static_cast<std::int64_t>(::gettid())));
    return std::pair{std::uint16_t{200}, std::move(v)};
  });
}

int connect_loopback(std::uint16_t port) { return testing::connect_loopback(port, 5); }

// A request that runs out of memory is answered 503 and closed; the server serves on, the thread
// that met it included.
TEST_F(RestServer, RequestOutOfMemoryAnswers503AndTheServerGoesOn) {
  install_serving_thread_route();
  start(false);
  for (int round = 0; round < 3; ++round) {
    const std::string answer =
        raw_exchange(port, "GET /admin/test/bad-alloc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"out of memory"})")) << answer;
    auto [tid, served] = serving_thread(port, false);
    EXPECT_GT(tid, 0) << round;
  }
}

// Connections one after another are served by threads that served earlier ones, not by a thread
// started for each, and mostly by the one that served the connection before; connections held
// open at once each have a thread, and a newcomer is served while they are all held.
TEST_F(RestServer, ConnectionThreadsServeOneConnectionAfterAnother) {
  install_serving_thread_route();
  start(false);
  constexpr int kSequential = 20;
  std::set<long> tids;
  long most_served = 0;
  long last_tid = 0;
  int same_as_before = 0;
  for (int i = 0; i < kSequential; ++i) {
    auto [tid, served] = serving_thread(port, false);
    ASSERT_GT(tid, 0) << i;
    tids.insert(tid);
    most_served = std::max(most_served, served);
    same_as_before += tid == last_tid;
    last_tid = tid;
  }
  EXPECT_GE(most_served, kSequential / 2);
  EXPECT_LE(tids.size(), static_cast<std::size_t>(kSequential / 4));
  EXPECT_GE(same_as_before, kSequential / 2);

  constexpr int kHeld = 20;  // more than the listener keeps free
  std::vector<int> held;
  std::set<long> held_tids;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(connect_loopback(port));
    ASSERT_GE(held.back(), 0);
    auto [tid, served] = serving_thread(port, true, held.back());
    ASSERT_GT(tid, 0) << "held connection " << i;
    held_tids.insert(tid);
  }
  EXPECT_EQ(held_tids.size(), static_cast<std::size_t>(kHeld));
  EXPECT_GT(serving_thread(port, false).first, 0);
  // Each held connection still answers on its own thread.
  for (int fd : held) {
    EXPECT_TRUE(held_tids.contains(serving_thread(port, true, fd).first));
    ::close(fd);
  }
}

TEST_F(RestServer, EachSmallAnswerLeavesInOneSend) {
  start(false);
  const std::string select1 =
      "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 18\r\n\r\n{\"sql\":\"SELECT 1\"}";
  const std::string rows_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
      "Connection: keep-alive\r\n\r\n21\r\n{\"columns\":[\"expr\"],\"rows\":[[1]]}\r\n0\r\n\r\n";
  const std::string health_close = "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string health_answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nok\n";
  struct Case {
    const char* name;
    std::string requests;
    // Each record in full, or its start where it ends in "*".
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"SELECT 1 and the next request on the same connection",
       select1 + health_close,
       {rows_answer, health_answer}},
      {"an error answer",
       "POST /query HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nSELEC",
       {"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n*"}},
      {"a refusal",
       "POST /query HTTP/1.1\r\nContent-Type: text/plain\r\nConnection: close\r\n"
       "Content-Length: 8\r\n\r\nSELECT 1",
       {"HTTP/1.1 415 *"}},
      {"an unreadable request",
       "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
       {"HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
        "Connection: close\r\n\r\n{\"error\":\"malformed request\"}"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> records;
    {
      LocalConnection conn(ctx, true);
      conn.send(c.requests);
      records = kvoril_net::testing::read_records(conn.client.fd());
    }
    ASSERT_EQ(records.size(), c.records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) {
      std::string_view want = c.records[i];
      if (want.ends_with('*')) {
        EXPECT_TRUE(records[i].starts_with(want.substr(0, want.size() - 1)))
            << c.name << ": " << records[i];
        EXPECT_TRUE(records[i].ends_with("}")) << c.name << ": " << records[i];
      } else {
        EXPECT_EQ(records[i], want) << c.name;
      }
    }
  }
}

// A 100,000-row answer streams: while the client reads nothing, the server runs only the few pages
// that fill the socket and its buffers, and once the client reads it gets every row.
TEST_F(RestServer, LargeAnswerStreamsWithBoundedMemory) {
  start(false);
  ASSERT_EQ(sql("CREATE TABLE t (PRIMARY KEY (k))"), "");
  constexpr int kRows = 100000;
  const std::string pad(40, 'p');
  for (const std::string& insert : kvoril_server::testing::numbered_inserts("t", kRows, pad))
    ASSERT_EQ(sql(insert), "");
  auto& selects = ctx->metrics().hot().queries(metrics::StatementType::Select);
  const std::uint64_t before = selects.value();
  std::string out;
  {
    LocalConnection conn(ctx, false, 32 << 10);
    conn.send(
        "POST /query HTTP/1.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: 25\r\n\r\n{\"sql\":\"SELECT v FROM t\"}");
    std::uint64_t stalled = kvoril_net::testing::settled([&] { return selects.value() - before; });
    // The whole answer is 98 pages of about 50 KB.
    EXPECT_GE(stalled, 1u);
    EXPECT_LE(stalled, 12u);
    for (std::string part; !(part = kvoril_net::testing::read_record(conn.client.fd())).empty();)
      out += part;
  }
  EXPECT_EQ(selects.value() - before, 98u);
  auto [body, ended] = testing::dechunk(out);
  ASSERT_TRUE(ended) << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
  auto doc = nlohmann::json::parse(body);
  ASSERT_EQ(doc["rows"].size(), static_cast<std::size_t>(kRows));
  for (int k = 0; k < kRows; ++k)
    ASSERT_EQ(doc["rows"][k], nlohmann::json::array({pad + std::to_string(k)})) << k;
}

}  // namespace
}  // namespace kvoril_server::rest

namespace kvoril_server::rest {
namespace {

using kvoril_server::testing::free_port;
using Child = kvoril_server::testing::PeerProcess;

// The single value of an instant query answer, or "" when there is not exactly one element.
std::string single_value(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.contains("data")) return "";
  const auto& r = j["data"]["result"];
  if (!r.is_array() || r.size() != 1) return "";
  return r[0]["value"][1].get<std::string>();
}

TEST_F(RestServer, RealPrometheusRemoteWritesAndRetries) {
  if (run("command -v prometheus && command -v promtool && command -v python3 && echo found")
          .find("found") == std::string::npos)
    KVORIL_PEER_MISSING() << "prometheus, promtool or python3 is not installed";
  start(false);
  std::filesystem::path work = dir.parent_path() / "peer";
  std::filesystem::create_directories(work / "tsdb");
  std::uint16_t exporter_port = free_port(), prom_port = free_port();
  {
    std::ofstream py(work / "exporter.py");
    py << "import http.server\n"
          "BODY = b'''# TYPE stand_in_requests_total counter\n"
          "stand_in_requests_total{path=\"/a\"} 10\n"
          "# TYPE stand_in_temperature gauge\n"
          "stand_in_temperature 21.5\n"
          "# TYPE stand_in_latency histogram\n"
          "stand_in_latency_bucket{le=\"0.1\"} 3\n"
          "stand_in_latency_bucket{le=\"+Inf\"} 5\n"
          "stand_in_latency_sum 0.7\n"
          "stand_in_latency_count 5\n'''\n"
          "class H(http.server.BaseHTTPRequestHandler):\n"
          "    def do_GET(self):\n"
          "        self.send_response(200)\n"
          "        self.send_header('Content-Type', 'text/plain; version=0.0.4')\n"
          "        self.end_headers()\n"
          "        self.wfile.write(BODY)\n"
          "    def log_message(self, *a):\n"
          "        pass\n"
          "http.server.HTTPServer(('127.0.0.1', "
       << exporter_port << "), H).serve_forever()\n";
    std::ofstream cfg(work / "prometheus.yml");
    cfg << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
           "scrape_configs:\n  - job_name: stand-in\n    static_configs:\n"
           "      - targets: ['127.0.0.1:"
        << exporter_port
        << "']\n"
           "remote_write:\n  - url: http://127.0.0.1:"
        << port
        << "/api/v1/write\n"
           "    queue_config:\n      batch_send_deadline: 500ms\n      min_backoff: 100ms\n"
           "      max_backoff: 500ms\n";
  }
  Child exporter("python3 " + (work / "exporter.py").string(), (work / "exporter.log").string());
  Child prometheus("prometheus --config.file=" + (work / "prometheus.yml").string() +
                       " --storage.tsdb.path=" + (work / "tsdb").string() +
                       " --web.listen-address=127.0.0.1:" + std::to_string(prom_port),
                   (work / "prometheus.log").string());
  std::string prom = "http://127.0.0.1:" + std::to_string(prom_port);
  // Prometheus does not scrape itself here: its own counters come from its exposition, summed
  // over their label sets; none when the family is absent.
  auto prom_counter = [&](const std::string& family) -> std::optional<double> {
    std::string text = run("curl -sS '" + prom + "/metrics'");
    std::optional<double> sum;
    std::size_t at = 0;
    while ((at = text.find("\n" + family, at)) != std::string::npos) {
      std::size_t end = text.find('\n', at + 1);
      std::string line = text.substr(at + 1, end - at - 1);
      at = end;
      if (line.size() <= family.size() ||
          (line[family.size()] != '{' && line[family.size()] != ' '))
        continue;
      sum = sum.value_or(0) + std::atof(line.substr(line.rfind(' ') + 1).c_str());
    }
    return sum;
  };
  auto ours = [&](const std::string& q, const std::string& extra = "") {
    return run("curl -sS -G '" + url("/api/v1/query") + "' --data-urlencode 'query=" + q + "' " +
               extra);
  };
  // Within 30 s the scraped series are here, and the sender has lost nothing.
  bool arrived = false;
  for (int i = 0; i < 60 && !arrived; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    arrived = single_value(ours("stand_in_temperature")) == "21.5" &&
              single_value(ours("stand_in_requests_total")) == "10";
  }
  ASSERT_TRUE(arrived) << run("tail -5 " + (work / "prometheus.log").string());
  EXPECT_EQ(prom_counter("prometheus_remote_storage_samples_failed_total"), 0.0);
  std::string series =
      run("curl -sS '" + url("/api/v1/series") + "?match%5B%5D=stand_in_latency_bucket'");
  EXPECT_NE(series.find(R"("le":"+Inf")"), std::string::npos) << series;

  // Shedding writes for 10 s: the batches are answered 503 and retried, never dropped.
  ctx->pressure().shedding_writes = true;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ctx->pressure().shedding_writes = false;
  EXPECT_GT(prom_counter("prometheus_remote_storage_samples_retried_total").value_or(0), 0.0);
  EXPECT_EQ(prom_counter("prometheus_remote_storage_samples_failed_total"), 0.0);
  // Afterwards every sample Prometheus scraped up to a fixed time is stored here too.
  auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string at = std::to_string(now_s - 2);
  std::string count = "count_over_time(stand_in_temperature[10m])";
  std::string want, got;
  for (int i = 0; i < 40; ++i) {
    want = single_value(run("curl -sS -G '" + prom + "/api/v1/query' --data-urlencode 'query=" +
                            count + "' --data-urlencode 'time=" + at + "'"));
    got = single_value(ours(count, "--data-urlencode 'time=" + at + "'"));
    if (!want.empty() && want == got) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
  EXPECT_GE(std::atoi(want.c_str()), 5);

  // Prometheus's own tool reads the API.
  std::string instant = run("promtool query instant " + url("") + " up 2>&1");
  EXPECT_NE(instant.find("up{instance=\"127.0.0.1:" + std::to_string(exporter_port) +
                         "\", job=\"stand-in\"} => 1"),
            std::string::npos)
      << instant;
  std::string range = run("promtool query range --start=" + std::to_string(now_s - 20) +
                          " --end=" + std::to_string(now_s) + " --step=5s " + url("") +
                          " stand_in_temperature 2>&1");
  EXPECT_NE(range.find("21.5 @["), std::string::npos) << range;
}

}  // namespace
}  // namespace kvoril_server::rest
