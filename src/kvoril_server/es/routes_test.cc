// Which requests reach the search-compatible handlers, and what every answer on those routes
// carries, over a real HTTP listener.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "base/test_temp_dir.h"
#include "base/thread.h"
#include "kvoril_server/es/bulk.h"
#include "kvoril_server/es/frame.h"
#include "kvoril_server/rest/exposition.h"
#include "kvoril_server/rest/server.h"
#include "kvoril_server/rest/testing_exchange.h"
#include "kvoril_server/session/session_entry.h"

namespace kvoril_server::es {
namespace {

// Checks the routing predicates on bare strings, then the routes themselves by sending raw HTTP
// text to a listener on the loopback address and comparing the status, the product header and the
// body. A fixture test calls start before its first request, since that opens a database in the
// temporary directory, spawns the listener and fills in the port. SQL run through the shared
// context reaches the database the handlers answer from, so tests add and check rows without HTTP.
// The last test also samples the process's heap while one large bulk request is answered.
TEST(EsRouting, PathsThatAreSearchRoutes) {
  const std::pair<const char*, bool> cases[] = {
      {"/idx/_search", true},
      {"/idx/_search?size=3", true},
      {"//idx/_search//", true},
      {"/idx//_search", true},
      {"/a/b/_search", true},
      {"/_search", true},
      {"/_bulk", true},
      {"/idx/_count", true},
      {"/idx/_mapping", true},
      {"/idx/_doc/7", true},
      {"/idx/_doc/7/", true},
      {"/idx/_doc", false},
      {"/idx/_doc/7/x", false},
      {"/idx/_searchx", false},
      {"/", false},
      {"", false},
      {"/query", false},
      {"/x?q=/_search", false},
      {"/idx/_doc/7?refresh=1", true},
      {"/_doc/x/y", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(path_is_es(path), want) << path;
}

// Bulk needs POST or PUT and at most one index segment before _bulk, so "/a/b/_bulk" is not one
// although two segments before _search still count as a search path above. A probe is a HEAD of
// exactly one segment: "/" has none and "/idx/_doc" has two. Both ignore the query string and the
// outer slashes.
TEST(EsRouting, BulkRequestsAndIndexProbes) {
  struct Case {
    const char* method;
    const char* target;
    bool bulk, probe;
  } cases[] = {
      {"POST", "/_bulk", true, false},
      {"PUT", "/idx/_bulk?refresh=true", true, false},
      {"POST", "//idx/_bulk//", true, false},
      {"POST", "/a/b/_bulk", false, false},
      {"GET", "/_bulk", false, false},
      {"POST", "/idx/_bulkx", false, false},
      {"HEAD", "/idx", false, true},
      {"HEAD", "/idx/", false, true},
      {"HEAD", "/idx?pretty", false, true},
      {"HEAD", "/", false, false},
      {"HEAD", "", false, false},
      {"HEAD", "/idx/_doc", false, false},
      {"GET", "/idx", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_bulk_request(c.method, c.target), c.bulk) << c.method << " " << c.target;
    EXPECT_EQ(is_index_probe(c.method, c.target), c.probe) << c.method << " " << c.target;
  }
}

// What request makes of an answer. The status stays 0 when the answer is too short to hold a
// status line, so a failed exchange can't pass for a real status.
struct Reply {
  int status = 0;
  bool product = false;
  std::string body;
};

struct EsOverHttp : ::testing::Test {
  base::testing::TempDir tmp;
  std::shared_ptr<Context> ctx;
  std::uint16_t port = 0;

  // Returns void because the ASSERT macros leave the function with a plain return. With login set
  // the server demands the admin user added here, otherwise it takes requests without credentials.
  // Pass seed as false when the directory already holds a table idx, since creating it again would
  // be an error.
  void start(bool login, kvoril_engine::exec::EngineOptions options_of_engine = {},
             bool seed = true) {
    // The directory is the same on each call within a test, so a database written there earlier
    // and closed is opened again with its rows.
    auto db = kvoril_engine::exec::Database::open_with_options(tmp.path / "data",
                                                               std::move(options_of_engine));
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = login ? authn::AuthState::required(authn::DecoyKey{})
                      : authn::AuthState::disabled(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    if (login) ASSERT_TRUE(auth->add_user("admin", "pw", "admin"));
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    options.config.auth.failed_login_rate_limit = 1000;
    // The test and the listener share this one context, which is how SQL run by a test and
    // requests over HTTP see the same rows and the same metrics.
    ctx = std::make_shared<Context>(shared::Backend::local(std::move(*db)), std::move(*auth),
                                    std::move(options));
    // Port 0 lets the system pick a free port, so tests running side by side don't collide; the
    // port really bound is read back below.
    auto listening = rest::spawn("127.0.0.1:0", ctx, false, 7443);
    ASSERT_TRUE(listening) << listening.error().message;
    port = listening->local.port;
    listening->thread.detach();
    if (!seed) return;
    std::string database = "default";
    // Later expectations count on these three rows: ids 7, 8 and 9 are stored as numbers, with n
    // running 1, 2, 3. A changed row here changes the totals in the tests that follow.
    for (std::string sql : {"CREATE TABLE idx (PRIMARY KEY (id))",
                            "INSERT INTO idx (id, n) VALUES (7, 1), (8, 2), (9, 3)"}) {
      auto r = shared::execute_session_via(*ctx, "admin", database, sql, shared::kConsistencyUnset,
                                           "test");
      ASSERT_EQ(std::get_if<kvoril_proto::message::Error>(&r.body), nullptr) << sql;
    }
  }
  // The extra headers are pasted in as they are, so each one must end with its own CRLF.
  // Content-Length is sent even for an empty body, and Connection: close asks the server to end
  // the connection after this one answer.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& headers = "") {
    std::string raw = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = rest::testing::raw_exchange(port, raw);
    Reply r;
    // "HTTP/1.1 " is nine characters, so the three digits of the status sit at 9 to 11.
    if (out.size() > 12) r.status = std::stoi(out.substr(9, 3));
    std::size_t end = out.find("\r\n\r\n");
    // Without a blank line in the answer, end is npos: the whole text then counts as head and the
    // body stays empty. The CRLF in front of the searched name ties the match to the start of a
    // header line, so the name inside another header's value doesn't count.
    std::string head = out.substr(0, end);
    r.product = head.find("\r\nX-Elastic-Product: Elasticsearch") != std::string::npos;
    if (end != std::string::npos) r.body = out.substr(end + 4);
    return r;
  }
};

TEST_F(EsOverHttp, RoutedRequestsAnswerWithTheProductHeaderAndOthersFallThrough) {
  start(false);
  Reply info = request("GET", "/");
  EXPECT_EQ(info.status, 200);
  EXPECT_TRUE(info.product);
  EXPECT_EQ(
      info.body,
      R"({"cluster_name":"kvoril","cluster_uuid":"_na_","name":"kvoril","tagline":"You Know, for Search","version":{"build_flavor":"default","number":"8.0.0"}})");
  Reply head = request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.product);
  EXPECT_EQ(head.body, "");

  const std::string compat =
      "Content-Type: application/vnd.elasticsearch+json; compatible-with=8\r\n";
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int status;
    bool product;
    const char* body_has;
  };
  // The first row asks for one hit but expects a total of 3, because the total counts all matches
  // and not the hits returned. The range row matches n of 2 and 3, hence a count of 2. The last
  // five rows have paths that path_is_es accepts, yet no handler takes that method and shape, so
  // they end in the general 404 without the product header. "/idx//_search" is one of them: outer
  // slashes are dropped, an empty segment in the middle is not.
  const Case cases[] = {
      {"GET", "/idx/_search?size=1", "", 200, true, R"("total":{"relation":"eq","value":3})"},
      {"POST", "//idx/_search//", R"({"query": {"term": {"n": 2}}})", 200, true, R"("_id":"8")"},
      {"POST", "/idx/_count", R"({"query": {"range": {"n": {"gte": 2}}}})", 200, true,
       R"({"count":2})"},
      {"GET", "/idx/_doc/7", "", 200, true, R"("found":true)"},
      {"GET", "/idx/_doc/70", "", 404, true, R"("found":false)"},
      {"GET", "/nowhere/_doc/7", "", 404, true, R"("reason":"no such index (table) 'nowhere'")"},
      {"POST", "/idx/_search", "{", 400, true, R"("type":"illegal_argument_exception")"},
      {"POST", "/idx/_search", R"({"query": {"ids": {}}})", 400, true,
       R"({"error":{"reason":"unsupported query type 'ids'","type":"illegal_argument_exception"},"status":400})"},
      {"GET", "/idx//_search", "", 404, false, "use POST /query"},
      {"GET", "/a/b/_search", "", 404, false, "use POST /query"},
      {"POST", "/idx/_doc/7", "", 404, false, "use POST /query"},
      {"DELETE", "/idx/_search", "", 404, false, "use POST /query"},
      {"GET", "/_search", "", 404, false, "use POST /query"},
  };
  for (const Case& c : cases) {
    Reply r = request(c.method, c.target, c.body, compat);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.product, c.product) << c.method << " " << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos)
        << c.method << " " << c.target << ": " << r.body;
  }
  // A body nested far past every limit is refused by the JSON reader, and the server goes on.
  std::string deep;
  // Each round adds 17 bytes and three levels of nesting, so the text is about 1.7 MB and 300000
  // levels deep. Nothing is ever closed, and a reader that recursed without a limit would run out
  // of stack.
  for (int i = 0; i < 100000; ++i) deep += R"({"bool":{"must":[)";
  Reply refused = request("POST", "/idx/_count", R"({"query":)" + deep);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(refused.product);
  EXPECT_NE(refused.body.find("bad JSON body: "), std::string::npos) << refused.body.substr(0, 200);
  // The answer to a plain count shows that the refusal left the server working.
  EXPECT_EQ(request("GET", "/idx/_count").status, 200);
  std::string metrics = metrics::render(ctx->metrics());
  // The 15 are the 13 table rows, the deeply nested body and the count after it. Rows that fell
  // through to the 404 are included, as their paths are search paths; the two requests for "/" are
  // not. A request added to this test on such a path changes the number.
  EXPECT_NE(metrics.find("kvoril_rest_requests_total{path=\"es\"} 15"), std::string::npos)
      << metrics;
}

// What clients put in the head: encoded ids and index names, an index probe, a compressed body.
TEST_F(EsOverHttp, EncodedSegmentsProbesAndCompressedBodies) {
  start(false);
  std::string database = "default";
  // With the three seeded rows these four make the seven that the count rows below expect. The
  // third id is given as raw UTF-8 bytes, the same bytes its percent-encoded path spells out.
  for (std::string sql : {"INSERT INTO idx (id, n) VALUES ('a b', 4), ('x/y', 5), "
                          "('\xe4\xb8\xad\xe6\x96\x87', 6), ('1+1', 7)"}) {
    auto r = shared::execute_session_via(*ctx, "admin", database, sql, shared::kConsistencyUnset,
                                         "test");
    ASSERT_EQ(std::get_if<kvoril_proto::message::Error>(&r.body), nullptr) << sql;
  }
  const std::string gzip = "Content-Encoding: gzip\r\n";
  struct Case {
    const char* method;
    const char* target;
    std::string headers;
    int status;
    const char* body_has;
  };
  // Segments are split before they are decoded: "x%2Fy" stays one id with a slash in it, and
  // "%2e%2e" is an ordinary id that isn't found, not a step up the path. A plus sign stays a plus
  // and is no space. "%37" decodes to "7" and finds the row whose id is the number 7. The custom
  // raw string delimiter j is needed where the JSON itself holds a parenthesis followed by a
  // quote, which would end a plain raw string early.
  const Case cases[] = {
      {"GET", "/idx/_doc/a%20b", "", 200,
       R"("_id":"a b","_index":"idx","_source":{"id":"a b","n":4})"},
      {"GET", "/idx/_doc/x%2Fy", "", 200, R"("_id":"x/y")"},
      {"GET", "/idx/_doc/x%2fy", "", 200, R"("_id":"x/y")"},
      {"GET", "/idx/_doc/%E4%B8%AD%E6%96%87", "", 200, R"("n":6)"},
      {"GET", "/idx/_doc/1+1", "", 200, R"("n":7)"},
      {"GET", "/idx/_doc/1%2B1", "", 200, R"("n":7)"},
      {"GET", "/idx/_doc/%37", "", 200, R"("_id":"7")"},
      {"GET", "/i%64x/_count", "", 200, R"({"count":7})"},
      {"GET", "/idx/_doc/a%2", "", 400, R"("reason":"bad percent-encoding in path segment 'a%2'")"},
      {"GET", "/idx/_doc/%zz", "", 400, R"("reason":"bad percent-encoding in path segment '%zz'")"},
      {"GET", "/idx/_doc/%FF", "", 400,
       R"("reason":"path segment '%FF' is not UTF-8 once decoded")"},
      {"GET", "/idx/_doc/%2e%2e", "", 404, R"("_id":"..","_index":"idx","found":false)"},
      {"HEAD", "/idx", "", 200, ""},
      {"HEAD", "/i%64x/", "", 200, ""},
      {"HEAD", "/nowhere", "", 404, ""},
      {"POST", "/idx/_search", gzip, 415,
       R"j({"error":{"reason":"unsupported Content-Encoding \"gzip\": send request bodies uncompressed (client option compression: false)","type":"illegal_argument_exception"},"status":415})j"},
      {"POST", "/_bulk", "Content-Type: application/x-ndjson\r\nContent-Encoding: Deflate\r\n", 415,
       R"("reason":"unsupported Content-Encoding \"deflate\")"},
      {"POST", "/idx/_count", "Content-Encoding: identity\r\n", 200, R"({"count":7})"},
  };
  for (const Case& c : cases) {
    // The same "{}" goes with each row, GET and HEAD included. It isn't compressed data, so the
    // 415 rows are decided by the header alone, and as a count query it has no condition and
    // matches all seven rows.
    Reply r = request(c.method, c.target, "{}", c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_TRUE(r.product) << c.method << " " << c.target;
    // For HEAD rows body_has is empty and the search below would succeed on anything, so the empty
    // body is checked here.
    if (std::string_view(c.method) == "HEAD") EXPECT_EQ(r.body, "") << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos)
        << c.method << " " << c.target << ": " << r.body;
  }
  // Outside the search routes the header is not read here.
  EXPECT_EQ(request("GET", "/health", "", gzip).status, 200);

  // The refused body is skipped, so the connection carries the next request.
  const std::string two =
      "POST /idx/_search HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\n"
      "Content-Length: 5\r\n\r\n\x1f\x8b\x08zz"
      "GET /idx/_count HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string out = rest::testing::raw_exchange(port, two);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 415 ")) << out;
  EXPECT_NE(out.find("\r\n\r\n{\"count\":7}"), std::string::npos) << out;
}

// An index named like the Prometheus scope prefix is still an index; the prefix scopes only
// the Prometheus routes.
TEST_F(EsOverHttp, AnIndexNamedDbIsSearched) {
  start(false);
  std::string database = "default";
  for (std::string sql : {"CREATE TABLE db (PRIMARY KEY (id))", "INSERT INTO db (id) VALUES (1)"}) {
    auto r = shared::execute_session_via(*ctx, "admin", database, sql, shared::kConsistencyUnset,
                                         "test");
    ASSERT_EQ(std::get_if<kvoril_proto::message::Error>(&r.body), nullptr) << sql;
  }
  // Each of these paths starts with the prefix segment, so they show that the search routes are
  // matched ahead of the prefix's own handling.
  const std::pair<const char*, const char*> cases[] = {
      {"/db/_search", R"("total":{"relation":"eq","value":1})"},
      {"/db/_count", R"({"count":1})"},
      {"/db/_doc/1", R"("found":true)"},
  };
  for (const auto& [target, body_has] : cases) {
    Reply r = request("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    EXPECT_TRUE(r.product) << target;
    EXPECT_NE(r.body.find(body_has), std::string::npos) << target << ": " << r.body;
  }
  // Beside them the prefix keeps its own refusal.
  Reply scoped = request("GET", "/db/x/other");
  EXPECT_EQ(scoped.status, 400);
  EXPECT_FALSE(scoped.product);
}

// A request refused while its head is read still answers a search route as one.
TEST_F(EsOverHttp, UnreadableRequestsAreRefusedWithTheProductHeader) {
  start(false);
  std::string many;
  // Together with Host this makes 102 header lines.
  for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": 1\r\n";
  // The second length is 300 MiB. No body is sent in this test, so each status has to come from
  // the head alone.
  const std::pair<std::string, const char*> heads[] = {
      {"Content-Length: 1000000000000\r\n", "413"},
      {"Content-Length: 314572800\r\n", "413"},
      {"Content-Length: twelve\r\n", "400"},
      {many, "431"},
  };
  for (const auto& [headers, status] : heads)
    for (const char* target : {"/idx/_search", "/query"}) {
      std::string raw =
          std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
      std::string out = rest::testing::raw_exchange(port, raw);
      EXPECT_TRUE(out.starts_with(std::string("HTTP/1.1 ") + status + " "))
          << target << ": " << out;
      bool product =
          out.substr(0, out.find("\r\n\r\n")).find("\r\nX-Elastic-Product: Elasticsearch") !=
          std::string::npos;
      EXPECT_EQ(product, std::string_view(target) != "/query") << target << " " << status;
      // A client of these routes reads the error object's reason and status.
      if (std::string_view(status) == "413")
        EXPECT_TRUE(
            out.ends_with(std::string_view(target) == "/query"
                              ? std::string(R"({"error":")") + rest::kBodyOverLimit + "\"}"
                              : std::string(R"({"error":{"reason":")") + rest::kBodyOverLimit +
                                    R"(","type":"illegal_argument_exception"},"status":413})"))
            << target << ": " << out;
    }
}

TEST_F(EsOverHttp, BulkAndMappingRoutes) {
  start(false);
  const std::string ndjson = "Content-Type: application/x-ndjson\r\n";
  const std::string vendor =
      "Content-Type: application/vnd.elasticsearch+x-ndjson; compatible-with=8\r\n";
  // The action names no index, so it works where the path supplies one and is refused as a whole
  // on plain "/_bulk".
  const std::string one = "{\"index\": {\"_id\": \"a\"}}\n{\"n\": 1}\n";
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    std::string headers;
    int status;
    bool product;
    const char* body_is;
  };
  // The order of the rows matters: the second creates the id "a" with status 201, and the third
  // sends the same lines again and so gets "updated" with 200. The first row's delete finds
  // nothing, because a bulk id is the string "7" while the seeded row has the number 7. It still
  // leaves errors false, whereas the empty id sets errors to true inside an answer whose own
  // status stays 200.
  const Case cases[] = {
      {"POST", "/_bulk", "{\"delete\": {\"_index\": \"idx\", \"_id\": \"7\"}}\n", ndjson, 200, true,
       R"j({"errors":false,"items":[{"delete":{"_id":"7","_index":"idx","result":"not_found","status":404}}],"took":0})j"},
      {"PUT", "/idx/_bulk?refresh=true", one, vendor, 200, true,
       R"j({"errors":false,"items":[{"index":{"_id":"a","_index":"idx","result":"created","status":201}}],"took":0})j"},
      {"POST", "//idx/_bulk/", one, "", 200, true,
       R"j({"errors":false,"items":[{"index":{"_id":"a","_index":"idx","result":"updated","status":200}}],"took":0})j"},
      {"POST", "/idx/_bulk", "{\"index\": {\"_id\": \"\"}}\n{\"n\": 2}\n", ndjson, 200, true,
       R"j({"errors":true,"items":[{"index":{"_id":"","_index":"idx","error":{"reason":"if _id is specified it must not be empty","type":"illegal_argument_exception"},"status":400}}],"took":0})j"},
      {"POST", "/_bulk", one, ndjson, 400, true,
       R"j({"error":{"reason":"bulk action needs _index (or use /<index>/_bulk)","type":"illegal_argument_exception"},"status":400})j"},
      {"POST", "/idx/_bulk", one, "Content-Type: text/plain\r\n", 415, true,
       R"j({"error":"unsupported content type \"text/plain\"; send application/x-ndjson"})j"},
      {"GET", "/idx/_mapping", "", "", 404, true,
       R"j({"error":{"reason":"no search index on table 'idx'","type":"illegal_argument_exception"},"status":404})j"},
      {"GET", "/idx/_bulk", "", "", 404, false, nullptr},
      {"POST", "/a/b/_bulk", one, ndjson, 404, false, nullptr},
      {"POST", "/idx/_mapping", "", "", 404, false, nullptr},
      {"GET", "/a/b/_mapping", "", "", 404, false, nullptr},
  };
  for (const Case& c : cases) {
    Reply r = request(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    EXPECT_EQ(r.product, c.product) << c.method << " " << c.target;
    // A null body_is marks the rows that fall through to the general 404, where the text of the
    // answer is not compared.
    if (c.body_is != nullptr) EXPECT_EQ(r.body, c.body_is) << c.method << " " << c.target;
  }
  std::string database = "default";
  auto n = shared::execute_session_via(*ctx, "admin", database, "SELECT n FROM idx WHERE id = 'a'",
                                       shared::kConsistencyUnset, "test");
  // One row with n of 1 is left: the two writes of "a" hit the same key, and the action with the
  // empty id, which carried n of 2, stored nothing.
  EXPECT_EQ(n.debug_string(), R"(Rows { columns: ["n"], rows: [[Int(1)]] })");
}

// A search index that catches up after a restart refuses searches for a while: _search and
// _count say so as a transient failure, which clients retry.
TEST_F(EsOverHttp, SearchesWhileTheSearchIndexRebuildsAreRetriedLater) {
  {
    auto db = kvoril_engine::exec::Database::open_with_options(tmp.path / "data", {});
    ASSERT_TRUE(db) << db.error().to_string();
    auto auth = authn::AuthState::disabled(authn::DecoyKey{});
    ASSERT_TRUE(auth);
    shared::ContextOptions options;
    options.config.auth.superuser = "admin";
    Context first(shared::Backend::local(std::move(*db)), std::move(*auth), std::move(options));
    std::string database = "default";
    // Rows written after the index's last commit are what it catches up on at the next start.
    for (std::string sql :
         {"CREATE TABLE idx (PRIMARY KEY (id))", "INSERT INTO idx (id, body) VALUES (1, 'fox')",
          "CREATE SEARCH INDEX idx_s ON idx (body) WITH (refresh_ms = '600000')",
          "INSERT INTO idx (id, body) VALUES (2, 'fox two')"}) {
      auto r = shared::execute_session_via(first, "admin", database, sql, shared::kConsistencyUnset,
                                           "test");
      ASSERT_EQ(std::get_if<kvoril_proto::message::Error>(&r.body), nullptr) << sql;
    }
  }
  // The catch-up is left to a start-up thread this test never runs.
  kvoril_engine::exec::EngineOptions deferred;
  deferred.defer_startup_work = true;
  // No seeding here: idx already exists from the block above.
  start(false, deferred, false);
  const std::string json = "Content-Type: application/json\r\n";
  const std::string match = R"({"query": {"match": {"body": "fox"}}})";
  for (const char* target : {"/idx/_search", "/idx/_count"}) {
    // Sent by hand and not through request, since Reply keeps no headers and Retry-After has to be
    // seen.
    std::string raw = std::string("POST ") + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + json +
                      "Content-Length: " + std::to_string(match.size()) + "\r\n\r\n" + match;
    std::string out = rest::testing::raw_exchange(port, raw);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 503 ")) << target << ": " << out;
    const std::string head = out.substr(0, out.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Elastic-Product: Elasticsearch\r\n"), std::string::npos) << head;
    EXPECT_TRUE(out.ends_with(
        R"(is rebuilding after restart — retry shortly","type":"illegal_argument_exception"},"status":503})"))
        << out;
  }
}

TEST_F(EsOverHttp, LoginIsRequiredWhereTheServerRequiresIt) {
  start(true);
  for (const char* target : {"/", "/idx/_search", "/idx/_doc/7"}) {
    Reply refused = request("GET", target);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_TRUE(refused.product) << target;
    // Wrong credentials get the same 401 as none at all.
    Reply wrong = request("GET", target, "", "Authorization: Basic YWRtaW46bm9wZQ==\r\n");
    EXPECT_EQ(wrong.status, 401) << target;
    Reply ok = request("GET", target, "", "Authorization: Basic YWRtaW46cHc=\r\n");
    EXPECT_EQ(ok.status, 200) << target << ": " << ok.body;
    EXPECT_TRUE(ok.product) << target;
  }
  // An index probe needs a login, and Select on the table.
  std::string database = "default";
  auto made = shared::execute_session_via(*ctx, "admin", database, "CREATE USER eve PASSWORD 'pw'",
                                          shared::kConsistencyUnset, "test");
  ASSERT_EQ(std::get_if<kvoril_proto::message::Error>(&made.body), nullptr);
  // A missing login is refused before the table matters. The 403 row is a user who can log in but
  // was granted nothing, so a table that exists is still refused; the 404 row has the right to
  // look and finds no table.
  const std::tuple<const char*, const char*, int> probes[] = {
      {"/idx", "", 401},
      {"/idx", "Authorization: Basic YWRtaW46cHc=\r\n", 200},
      {"/nowhere", "Authorization: Basic YWRtaW46cHc=\r\n", 404},
      {"/idx", "Authorization: Basic ZXZlOnB3\r\n", 403},
  };
  for (const auto& [target, headers, status] : probes) {
    Reply r = request("HEAD", target, "", headers);
    EXPECT_EQ(r.status, status) << target << " " << headers;
    EXPECT_TRUE(r.product) << target;
  }
  // With Expect: 100-continue the refusal comes before the body, with the header too.
  Reply early = request("POST", "/idx/_search", "{}", "Expect: 100-continue\r\n");
  EXPECT_EQ(early.status, 401);
  EXPECT_TRUE(early.product);
  // A compressed body is refused only to a client that has logged in.
  const std::string gzip = "Content-Encoding: gzip\r\nContent-Type: application/json\r\n";
  // These bodies would earn a 415 if the encoding were looked at first, so a 401 proves that the
  // login check comes before it, for a missing login as well as a wrong one.
  const std::tuple<std::string, std::string, int> zipped[] = {
      {"POST", gzip, 401},
      {"GET", gzip, 401},
      {"POST", gzip + "Authorization: Basic YWRtaW46bm9wZQ==\r\n", 401},
  };
  for (const auto& [method, headers, status] : zipped) {
    Reply r = request(method, "/idx/_search", "\x1f\x8b\x08zz", headers);
    EXPECT_EQ(r.status, status) << method << " " << headers << ": " << r.body;
    EXPECT_TRUE(r.product) << headers;
  }
  // Logged in, the body is still refused unread.
  EXPECT_EQ(request("POST", "/idx/_search", "\x1f\x8b\x08zz",
                    gzip + "Authorization: Basic YWRtaW46cHc=\r\n")
                .status,
            415);
}

// Heap in use as the allocator reports it.
std::size_t heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  // The allocator maps large blocks separately and counts them in hblkhd, not in uordblks. A
  // buffer the size of the request body would go unseen without the second term.
  return m.uordblks + m.hblkhd;
}

// Passing an earlier result as h continues the hash, so a text hashed in pieces gives the same
// value as the whole: fnv1a("b", fnv1a("a")) equals fnv1a("ab"). An empty text returns h
// unchanged. The loop variable is unsigned so that bytes from 0x80 up aren't sign-extended, and
// the product wraps at 64 bits.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 14695981039346656037ull) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// An answer read as it comes: its head, and its body's size and hash only, so the client holds
// no copy of it in the heap the server shares.
struct StreamedReply {
  std::string head;
  std::uint64_t body_bytes = 0;
  std::uint64_t body_hash = fnv1a("");
};

// Writes the whole request before it reads anything, then reads until the server closes, so the
// request must carry Connection: close. A failed connect or an early end gives no error: it shows
// as an empty or short reply, which the caller has to check for.
StreamedReply stream_exchange(std::uint16_t port, std::string_view request) {
  StreamedReply r;
  int fd = rest::testing::connect_loopback(port, 300);
  if (fd < 0) return r;
  // write may take only part of a large request, so the loop goes on from the first byte not yet
  // sent.
  for (std::size_t at = 0; at < request.size();) {
    ssize_t n = ::write(fd, request.data() + at, request.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // The buffer is on the stack and so adds nothing to the heap being measured.
  char buf[65536];
  bool in_body = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (!in_body) {
      // Pieces are joined until the blank line is found, because the four bytes that end the head
      // may be split between two reads.
      r.head.append(got);
      std::size_t end = r.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // From here got points into r.head, at whatever part of the body came along with the head.
      // It must be counted and hashed before the resize cuts that part off. If the read ended in
      // three body bytes, body_bytes starts at 3.
      got = std::string_view(r.head).substr(end + 4);
      in_body = true;
      r.body_bytes = got.size();
      r.body_hash = fnv1a(got);
      r.head.resize(end);
      continue;
    }
    r.body_bytes += got.size();
    r.body_hash = fnv1a(got, r.body_hash);
  }
  ::close(fd);
  return r;
}

// A large body's answer leaves the server from the compressed blocks of its items: while the
// request runs the heap holds the body, one batch and those blocks, never the items' text. Every
// "create" meets a stored id, so the engine stores nothing, and each item is an error about three
// times its action's size. A sampler notes the highest heap in use while the request runs. The
// answer over the wire is byte for byte the text bulk_text makes of the same body afterwards.
// 4 MiB of body by default, 64 MiB under KVORIL_HEAVY=1.
TEST_F(EsOverHttp, ALargeBulkAnswerIsWrittenFromCompressedItems) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  start(false);
  const char* heavy = std::getenv("KVORIL_HEAVY");
  const std::size_t body_bytes = (heavy != nullptr && std::string(heavy) == "1" ? 64u : 4u) << 20;
  std::string body;
  // The loop runs past body_bytes by less than one item of a few dozen bytes, so the extra 4096
  // keeps the string from being reallocated.
  body.reserve(body_bytes + 4096);
  std::string first_three;
  for (std::size_t i = 0; body.size() < body_bytes; ++i) {
    // At this point the body holds exactly items 0 to 2, one for each of the ids 7, 8 and 9 that
    // all later items repeat.
    if (i == 3) first_three = body;
    body += R"({"create":{"_index":"idx","_id":")" + std::to_string(7 + i % 3) + "\"}}\n";
    body += R"({"n":)" + std::to_string(i) + "}\n";
  }
  // The stored ids are numbers: the ids the body names are stored as strings first.
  ASSERT_TRUE(bulk_text(*ctx, "admin", std::nullopt, first_three));
  const std::string request =
      "POST /_bulk HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
      "application/x-ndjson\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // Taken after body and request are built, so the client's own two copies are part of the
  // baseline and not of the growth.
  const std::size_t before = heap_in_use();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{before};
  std::thread sampler = base::spawn("heap sampler", [&] {
    while (!done.load()) {
      const std::size_t now = heap_in_use();
      // Only the sampler writes peak while it runs, so a separate load and store is enough. It
      // starts at the baseline, and growth is therefore 0 when nothing higher is seen.
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  StreamedReply got = stream_exchange(port, request);
  done = true;
  // The sampler must stop before bulk_text runs below, since that builds the whole answer as one
  // string in this same heap and would count as the server's growth.
  sampler.join();
  const std::size_t grown = peak.load() - std::min(peak.load(), before);

  // Running the same body again gives the same text because the request stored nothing: each
  // create met an id already there.
  auto want = bulk_text(*ctx, "admin", std::nullopt, body);
  ASSERT_TRUE(want) << want.error();
  ASSERT_TRUE(got.head.starts_with("HTTP/1.1 200")) << got.head;
  // The announced length must be that of the full text, so the server has to know the size before
  // it sends the first item.
  EXPECT_NE(got.head.find("\r\nContent-Length: " + std::to_string(want->size()) + "\r\n"),
            std::string::npos)
      << got.head;
  EXPECT_EQ(got.body_bytes, want->size());
  EXPECT_EQ(got.body_hash, fnv1a(*want));
  EXPECT_TRUE(want->starts_with(R"({"errors":true,"items":[{"create":{"_id":"7","_index":"idx")"));
  EXPECT_TRUE(want->ends_with(R"("status":409}}],"took":0})"));
  std::printf("body %zu bytes, answer %zu bytes, heap growth %zu bytes (%.2fx body)\n", body.size(),
              want->size(), grown, static_cast<double>(grown) / static_cast<double>(body.size()));
  // The body is read into a buffer that doubles as the bytes come, so twice the body is held for
  // a moment; the items' text, were it held, would pass the quarter of the answer.
  EXPECT_LT(grown, 2 * body.size() + want->size() / 4) << "answer " << want->size();
#endif
}

}  // namespace
}  // namespace kvoril_server::es
