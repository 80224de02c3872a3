// Bulk requests over a real standalone database: NDJSON bodies in, one item per action out, and
// the stored rows read back with SQL. Every request table runs with and without batching, whose
// answers must not differ.

#include "kvoril_server/es/bulk.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "base/thread.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_server/es/endpoints.h"
#include "kvoril_server/es/mapping.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_server/session/statement_audit.h"
#include "kvoril_server/testing/testing_context.h"
#include "kvoril_storage/stats.h"

namespace kvoril_server::es {
namespace {

namespace msg = kvoril_proto::message;

// Keeps the tags of the statements that ran and lets a test act after one of them, the way a
// node's conditions can change between two statements of one request.
class StatementTap final : public audit::StatementAudit {
 public:
  std::function<void(std::string_view tag)> after;

  std::uint64_t slow_query_ms() const override { return 0; }
  void record(std::string_view sql, std::uint64_t, std::optional<std::string_view> error,
              std::string_view, std::string_view, std::string_view via) const override {
    {
      std::lock_guard lock(mu_);
      if (via == "es") tags_.push_back(std::string(sql) + (error ? " failed" : ""));
    }
    if (after && via == "es") after(sql);
  }
  void log_auth_ddl(std::string_view, std::string_view, bool) const override {}
  std::vector<std::string> tags() const {
    std::lock_guard lock(mu_);
    return tags_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    tags_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> tags_;
};

// A fresh database per run, so each mode starts from the same state.
struct Fresh {
  std::optional<testing::TestContext> tc;
  std::shared_ptr<StatementTap> tap = std::make_shared<StatementTap>();

  Context& ctx() { return *tc->ctx; }
  std::string admin() { return tc->ctx->superuser(); }
  void reset(kvoril_storage::engine::EngineOptions engine = {}) {
    tc.reset();
    tc.emplace(std::move(engine));
    tap = std::make_shared<StatementTap>();
    tc->ctx->replace_audit(tap);
  }
  void sql(const std::string& text) {
    auto r = shared::execute_as(ctx(), admin(), text);
    auto* e = std::get_if<msg::Error>(&r.body);
    ASSERT_EQ(e, nullptr) << text << ": " << e->message;
  }
  // The rows of a query as compact JSON objects, null members left out.
  std::string rows(const std::string& text) {
    auto r = shared::execute_as(ctx(), admin(), text);
    auto* rows = std::get_if<msg::Rows>(&r.body);
    if (rows == nullptr) return "error: " + r.debug_string();
    std::string out;
    for (const auto& row : rows->rows) {
      Json o = Json::object();
      for (std::size_t i = 0; i < row.size() && i < rows->columns.size(); ++i)
        if (!row[i].is_null()) o.add_member(rows->columns[i], json_of(row[i]));
      o.sort_keys();
      out += (out.empty() ? "" : " ") + base::json::to_string_compact(o);
    }
    return out;
  }
};

// One item as "<action> <index>/<id> <status>[ <reason>][ =<result>]".
std::string show_item(const Json& item) {
  const auto& [action, inner] = item.as_object()->front();
  std::string out = action + " " + *inner.find("_index")->as_string() + "/" +
                    *inner.find("_id")->as_string() + " " +
                    std::to_string(*inner.find("status")->as_u64());
  if (const Json* e = inner.find("error")) {
    EXPECT_EQ(*e->find("type"), Json("illegal_argument_exception"));
    out += " " + *e->find("reason")->as_string();
  }
  if (const Json* r = inner.find("result")) out += " =" + *r->as_string();
  return out;
}

// "errors" and the items joined with "; ", or "refused <message>" for a whole-request failure.
std::string show(const Outcome& o) {
  if (!o) return "refused " + o.error();
  EXPECT_EQ(o->first, 200);
  const Json& body = o->second;
  EXPECT_EQ(*body.find("took"), Json(0));
  std::string out = *body.find("errors")->as_bool() ? "errors:" : "ok:";
  bool first = true;
  bool any_error = false;
  for (const Json& item : *body.find("items")->as_array()) {
    out += (first ? " " : "; ") + show_item(item);
    first = false;
    any_error = any_error || item.as_object()->front().value.find("error") != nullptr;
  }
  EXPECT_EQ(*body.find("errors")->as_bool(), any_error) << out;
  return out;
}

struct BulkCase {
  const char* name;
  std::vector<std::string> setup;
  std::optional<std::string> index;
  std::string body;
  std::string want;
  // A query run afterwards and its rows.
  std::string check;
  std::string want_rows;
};

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) (out += l) += '\n';
  return out;
}

const std::vector<std::string> kIdx = {"CREATE TABLE idx (PRIMARY KEY (id))",
                                       "INSERT INTO idx (id, v) VALUES ('1', 'old')"};

std::vector<BulkCase> request_table() {
  return {
      {"empty body", kIdx, "idx", "", "ok:", "SELECT id, v FROM idx", R"({"id":"1","v":"old"})"},
      {"blank lines only", kIdx, "idx", "\n  \r\n\t\n", "ok:", "", ""},
      {"index replaces, create refuses, delete reads what it removed", kIdx, "idx",
       lines({R"({"index": {"_id": "1"}})", R"({"v": "new"})", R"({"create": {"_id": "1"}})",
              R"({"v": "never"})", R"({"create": {"_id": "2"}})", R"({"v": "two"})",
              R"({"delete": {"_id": "2"}})", R"({"delete": {"_id": "2"}})",
              R"({"delete": {"_id": "9"}})"}),
       "errors: index idx/1 200 =updated; create idx/1 409 document already exists; create idx/2 "
       "201 =created; "
       "delete idx/2 200; delete idx/2 404 =not_found; delete idx/9 404 =not_found",
       "SELECT id, v FROM idx ORDER BY id", R"({"id":"1","v":"new"})"},
      {"a not-found delete alone is no error", kIdx, "idx", lines({R"({"delete": {"_id": "9"}})"}),
       "ok: delete idx/9 404 =not_found", "SELECT COUNT(*) AS n FROM idx", R"({"n":1})"},
      {"the action line's index overrides the URL's; CRLF lines", kIdx, "other",
       "{\"index\": {\"_index\": \"idx\", \"_id\": \"5\"}}\r\n{\"v\": 5}\r\n",
       "ok: index idx/5 201 =created", "SELECT id, v FROM idx WHERE id = '5'",
       R"({"id":"5","v":5})"},
      {"both index and create members: the smaller key names the action", kIdx, "idx",
       lines({R"({"index": {"_id": "1"}, "create": {"_id": "1"}})", R"({"v": "x"})"}),
       "errors: create idx/1 409 document already exists", "SELECT v FROM idx", R"({"v":"old"})"},
      {"missing tables", kIdx, std::nullopt,
       lines({R"({"index": {"_index": "logs-2024", "_id": "a"}})", R"({"v": 1})",
              R"({"index": {"_index": "logs.2024", "_id": "a"}})", R"({"v": 1})",
              R"({"delete": {"_index": "gone", "_id": "a"}})",
              R"({"index": {"_index": "gone", "_id": "b"}})", "[1, 2]",
              R"({"index": {"_index": "idx", "_id": "c"}})", R"("text")"}),
       "errors: index logs-2024/a 400 cannot auto-create index 'logs-2024': the name must be "
       "alphanumeric/underscore; index logs.2024/a 400 cannot auto-create index 'logs.2024': the "
       "name must be alphanumeric/underscore; delete gone/a 404 no such index (table); index "
       "gone/b 404 no such index (table); index idx/c 400 source must be a JSON object",
       "SELECT COUNT(*) AS n FROM idx", R"({"n":1})"},
      {"a reserved word cannot name a new table",
       {},
       "select",
       lines({R"({"index": {"_id": "a"}})", R"({"v": 1})"}),
       "",
       "",
       ""},
      {"a composite key maps to no _id",
       {"CREATE TABLE pair (PRIMARY KEY (a, b))"},
       "pair",
       lines({R"({"index": {"_id": "1"}})", R"({"v": 1})", R"({"delete": {"_id": "1"}})"}),
       "errors: index pair/1 400 composite primary keys cannot map to _id; delete pair/1 400 "
       "composite primary keys cannot map to _id",
       "SELECT COUNT(*) AS n FROM pair",
       R"({"n":0})"},
      {"a source's own key member is replaced by the action's id", kIdx, "idx",
       lines({R"({"index": {"_id": "7"}})", R"({"id": "other", "v": 7})"}),
       "ok: index idx/7 201 =created", "SELECT id, v FROM idx ORDER BY id",
       R"({"id":"1","v":"old"} {"id":"7","v":7})"},
      {"a number is the id its JSON text; another kind fails its action alone", kIdx, "idx",
       lines({R"({"index": {"_id": 7}})", R"({"v": 7})", R"({"index": {"_id": -2.5}})",
              R"({"v": 2})", R"({"index": {"_id": true}})", R"({"v": 0})",
              R"({"create": {"_id": ["7"]}})", R"({"v": 0})", R"({"delete": {"_id": {"n": 1}}})",
              R"({"index": {"_id": 7}})", R"({"v": 8})", R"({"delete": {"_id": -2.5}})"}),
       "errors: index idx/7 201 =created; index idx/-2.5 201 =created; index idx/ 400 _id must be "
       "a string or a number; create idx/ 400 _id must be a string or a number; delete idx/ 400 "
       "_id must be a string or a number; index idx/7 200 =updated; delete idx/-2.5 200",
       "SELECT id, v FROM idx ORDER BY id", R"({"id":"1","v":"old"} {"id":"7","v":8})"},
      {"a table made here is keyed by _id and stores the document whole",
       {},
       "made",
       lines({R"({"index": {"_id": "a"}})", R"({"_id": "x", "v": 1})", R"({"index": {"_id": "b"}})",
              R"({"id": "mine", "v": 2})", R"({"index": {"_id": "c"}})", R"({"_id": "y", "v": 3})",
              R"({"index": {"_id": "d"}})", R"({"id": "own", "v": 4})"}),
       "errors: index made/a 400 Field [_id] is a metadata field and cannot be added inside a "
       "document; index made/b 201 =created; index made/c 400 Field [_id] is a metadata field and "
       "cannot be added inside a document; index made/d 201 =created",
       "SELECT * FROM made ORDER BY _id",
       R"({"_id":"b","id":"mine","v":2} {"_id":"d","id":"own","v":4})"},
      {"an engine refusal is the item's, and the next action runs",
       {"CREATE TABLE idx (PRIMARY KEY (id))", "CREATE UNIQUE INDEX idx_mail ON idx (mail)",
        "INSERT INTO idx (id, mail) VALUES ('1', 'a@x')"},
       "idx",
       lines({R"({"index": {"_id": "2"}})", R"({"mail": "b@x"})", R"({"index": {"_id": "3"}})",
              R"({"mail": "a@x"})", R"({"index": {"_id": "4"}})", R"({"mail": "c@x"})"}),
       "",
       "SELECT id, mail FROM idx ORDER BY id",
       R"({"id":"1","mail":"a@x"} {"id":"2","mail":"b@x"} {"id":"4","mail":"c@x"})"},
  };
}

// Whole-request refusals: nothing runs, so the table keeps its one row and no table is made.
std::vector<BulkCase> refusal_table() {
  const std::string good = lines({R"({"index": {"_index": "fresh", "_id": "1"}})", R"({"v": 1})"});
  return {
      {"bad third line", kIdx, "idx", good + "{\"index\": {}}\n{\"v\": 2}\n{oops\n",
       "refused bad action line: ", "", ""},
      {"update", kIdx, "idx", good + lines({R"({"update": {"_id": "1"}})", R"({"doc": {}})"}),
       "refused unsupported bulk action 'update'", "", ""},
      {"no index anywhere", kIdx, std::nullopt, good + lines({R"({"delete": {"_id": "1"}})"}),
       "refused bulk action needs _index (or use /<index>/_bulk)", "", ""},
      {"action not an object", kIdx, "idx", good + "[1]\n", "refused action must be an object", "",
       ""},
      {"empty action", kIdx, "idx", good + "{}\n", "refused empty action", "", ""},
      {"bad source line", kIdx, "idx", good + "{\"index\": {}}\n{\"v\": \n",
       "refused bad source line: ", "", ""},
      {"source line missing", kIdx, "idx", good + "{\"create\": {}}\n  \n",
       "refused action missing its source line", "", ""},
      {"two values on one line", kIdx, "idx", good + "{\"delete\": {}} {}\n",
       "refused bad action line: ", "", ""},
      {"not UTF-8", kIdx, "idx", good + "{\"index\": {}}\n{\"v\": \"\xff\"}\n",
       "refused bulk body must be UTF-8 NDJSON", "", ""},
  };
}

struct EsBulk : ::testing::Test {
  Fresh f;

  Outcome request(const std::optional<std::string>& index, const std::string& body, bool batching,
                  const std::string& user = "") {
    BulkOptions options;
    options.batching = batching;
    return bulk(f.ctx(), user.empty() ? f.admin() : user, index, body, options);
  }
};

TEST_F(EsBulk, RequestTablesAnswerTheSameWithAndWithoutBatching) {
  for (const auto& cases : {request_table(), refusal_table()})
    for (const BulkCase& c : cases) {
      std::string answers[2];
      for (bool batching : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (batching ? " (batching)" : " (one by one)"));
        f.reset();
        for (const auto& s : c.setup) f.sql(s);
        std::string got = show(request(c.index, c.body, batching));
        answers[batching] = got;
        if (c.want.starts_with("refused ")) {
          EXPECT_TRUE(got.starts_with(c.want)) << got;
          EXPECT_EQ(f.rows("SELECT id, v FROM idx"), R"({"id":"1","v":"old"})");
          EXPECT_TRUE(f.rows("SELECT * FROM fresh").starts_with("error: ")) << "fresh was created";
        } else if (!c.want.empty()) {
          EXPECT_EQ(got, c.want);
        }
        if (!c.check.empty()) EXPECT_EQ(f.rows(c.check), c.want_rows);
      }
      EXPECT_EQ(answers[0], answers[1]) << c.name;
    }
}

TEST_F(EsBulk, RefusalsOfTheParserAndTheEngineKeepTheirTexts) {
  f.reset();
  f.sql("CREATE TABLE idx (PRIMARY KEY (id))");
  f.sql("CREATE UNIQUE INDEX idx_mail ON idx (mail)");
  f.sql("INSERT INTO idx (id, mail) VALUES ('1', 'a@x')");
  std::string got = show(request("idx",
                                 lines({R"({"index": {"_id": "2"}})", R"({"mail": "b@x"})",
                                        R"({"index": {"_id": "3"}})", R"({"mail": "a@x"})"}),
                                 true));
  EXPECT_TRUE(got.starts_with("errors: index idx/2 201 =created; index idx/3 400 ")) << got;
  EXPECT_NE(got.find("unique"), std::string::npos) << got;
  got = show(request("select", lines({R"({"index": {"_id": "a"}})", R"({"v": 1})"}), true));
  EXPECT_TRUE(got.starts_with("errors: index select/a 400 auto-create: ")) << got;
}

// Without logins every client is the superuser: a read-only node refuses its index, create and
// delete actions and the table a first document would make, so its copy keeps what it had.
TEST_F(EsBulk, AReadOnlyNodeRefusesTheSuperusersActions) {
  const std::string ro = "read-only node: mutations are disabled (server.read_only = true)";
  for (bool batching : {false, true}) {
    SCOPED_TRACE(batching ? "batching" : "one by one");
    f.reset();
    for (const auto& s : kIdx) f.sql(s);
    f.ctx().config_lock().write()->server.read_only = true;
    std::string got = show(request(
        std::nullopt,
        lines({R"({"index": {"_index": "idx", "_id": "1"}})", R"({"v": "new"})",
               R"({"index": {"_index": "idx", "_id": "2"}})", R"({"v": "two"})",
               R"({"create": {"_index": "idx", "_id": "3"}})", R"({"v": "three"})",
               R"({"delete": {"_index": "idx", "_id": "1"}})",
               R"({"index": {"_index": "fresh", "_id": "a"}})", R"({"v": 1})"}),
        batching));
    EXPECT_EQ(got, "errors: index idx/1 400 " + ro + "; index idx/2 400 " + ro +
                       "; create idx/3 400 " + ro + "; delete idx/1 400 " + ro +
                       "; index fresh/a 400 auto-create table: " + ro);
    EXPECT_EQ(f.rows("SELECT id, v FROM idx"), R"({"id":"1","v":"old"})");
    EXPECT_TRUE(f.rows("SELECT * FROM fresh").starts_with("error: ")) << "fresh was created";
  }
}

TEST_F(EsBulk, BatchingGroupsConsecutiveIndexActionsThatOneInsertCanWrite) {
  const std::string body = lines({
      R"({"index": {"_id": "a"}})",
      R"({"n": 1, "s": "x"})",
      R"({"index": {"_id": "b"}})",
      R"({"s": "y", "n": 2})",  // same members, other order
      R"({"index": {"_id": "c"}})",
      R"({"n": 3})",  // other members: a new group
      R"({"index": {"_id": "d"}})",
      R"({"n": 4})",
      R"({"index": {"_id": "d"}})",
      R"({"n": 5})",  // repeated id: a new group
      R"({"index": {"_id": "e", "_index": "t2"}})",
      R"({"n": 6})",  // another table
      R"({"create": {"_id": "f"}})",
      R"({"n": 7})",  // create runs alone
      R"({"index": {"_id": "g"}})",
      R"({"n": 8})",
      R"({"index": {"_id": "h"}})",
      R"({"n": 9})",
  });
  std::vector<std::string> tags[2];
  std::string rows[2];
  for (bool batching : {false, true}) {
    f.reset();
    f.sql("CREATE TABLE t (PRIMARY KEY (id))");
    f.sql("CREATE TABLE t2 (PRIMARY KEY (id))");
    // A stored document the first group replaces.
    f.sql("INSERT INTO t (id, n, s) VALUES ('a', 0, 'old')");
    EXPECT_EQ(show(request("t", body, batching)),
              "ok: index t/a 200 =updated; index t/b 201 =created; index t/c 201 =created; index "
              "t/d 201 =created; index t/d 200 =updated; index t2/e 201 =created; create t/f 201 "
              "=created; index t/g 201 =created; index t/h 201 =created");
    tags[batching] = f.tap->tags();
    rows[batching] = f.rows("SELECT id, n, s FROM t ORDER BY id");
  }
  // A replaced document takes a second statement alone.
  EXPECT_EQ(tags[0].size(), 11u);
  // {a, b}, {c, d}, {d}, {e}, {f}, {g, h}: a group is one INSERT, its stored ids read by key
  // beside it; the second d replaces.
  EXPECT_EQ(tags[1].size(), 7u);
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(
      rows[1],
      R"({"id":"a","n":1,"s":"x"} {"id":"b","n":2,"s":"y"} {"id":"c","n":3} {"id":"d","n":5} )"
      R"({"id":"f","n":7} {"id":"g","n":8} {"id":"h","n":9})");

  // A group holds at most 1000 rows.
  f.reset();
  f.sql("CREATE TABLE t (PRIMARY KEY (id))");
  std::string many;
  for (int i = 0; i < 2001; ++i)
    many += "{\"index\": {\"_id\": \"" + std::to_string(i) + "\"}}\n{\"n\": " + std::to_string(i) +
            "}\n";
  Outcome o = request("t", many, true);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->second.find("items")->as_array()->size(), 2001u);
  EXPECT_EQ(*o->second.find("errors"), Json(false));
  EXPECT_EQ(f.tap->tags().size(), 3u);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n, SUM(n) AS s FROM t"), R"({"n":2001,"s":2001000})");

  // An id repeated far into a thousand ends the group there.
  f.reset();
  f.sql("CREATE TABLE t (PRIMARY KEY (id))");
  many.clear();
  for (int i = 0; i < 1000; ++i)
    many += "{\"index\": {\"_id\": \"" + std::to_string(i == 600 ? 5 : i) + "\"}}\n{\"n\": " +
            std::to_string(i) + "}\n";
  o = request("t", many, true);
  ASSERT_TRUE(o);
  EXPECT_EQ(f.tap->tags().size(), 2u);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM t"), R"({"n":999})");
  EXPECT_EQ(f.rows("SELECT n FROM t WHERE id = '5'"), R"({"n":600})");
}

// A batch the engine refuses is answered action by action, as without batching.
TEST_F(EsBulk, ARefusedBatchIsRetriedOneActionAtATime) {
  f.reset();
  f.sql("CREATE TABLE idx (PRIMARY KEY (id))");
  f.sql("CREATE UNIQUE INDEX idx_mail ON idx (mail)");
  f.sql("INSERT INTO idx (id, mail) VALUES ('1', 'a@x')");
  std::string got = show(request(
      "idx",
      lines({R"({"index": {"_id": "2"}})", R"({"mail": "b@x"})", R"({"index": {"_id": "3"}})",
             R"({"mail": "a@x"})", R"({"index": {"_id": "4"}})", R"({"mail": "c@x"})"}),
      true));
  EXPECT_TRUE(got.starts_with("errors: index idx/2 201 =created; index idx/3 400 ")) << got;
  EXPECT_TRUE(got.ends_with("; index idx/4 201 =created")) << got;
  const auto tags = f.tap->tags();
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0], "es:_bulk failed");
  EXPECT_EQ(tags[2], "es:_bulk failed");
}

// Heap in use as the allocator reports it.
std::size_t heap_in_use() {
  struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A large body is vouched for whole and then parsed and answered a batch at a time: while it runs
// the heap holds the items' text and one batch beyond the body, never every action's document.
// Every "create" meets a stored id, so the engine stores nothing and what the heap gains is the
// request's own; a sampler notes the highest heap in use while the request runs. The documents
// (1 KiB each) outweigh the items' text many times, so holding them shows. 24 MiB of body by
// default, 64 MiB under KVORIL_HEAVY=1.
TEST_F(EsBulk, ALargeBodyHoldsOneBatchAndTheItemsText) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  f.reset();
  f.sql("CREATE TABLE big (PRIMARY KEY (id))");
  constexpr int kIds = 50;
  for (int i = 0; i < kIds; ++i)
    f.sql("INSERT INTO big (id, t) VALUES ('" + std::to_string(i) + "', 'x')");
  const char* heavy = std::getenv("KVORIL_HEAVY");
  const std::size_t body_bytes = (heavy != nullptr && std::string(heavy) == "1" ? 64u : 24u) << 20;
  const std::string text(1000, 'w');
  std::string body;
  body.reserve(body_bytes + 4096);
  std::size_t actions = 0;
  while (body.size() < body_bytes) {
    body += R"({"create":{"_index":"big","_id":")" + std::to_string(actions % kIds) + "\"}}\n";
    body += R"({"t":")" + text + R"(","n":)" + std::to_string(actions) + "}\n";
    ++actions;
  }
  const std::size_t before = heap_in_use();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{before};
  std::thread sampler = base::spawn("heap sampler", [&] {
    while (!done.load()) {
      const std::size_t now = heap_in_use();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto answer = bulk_text(f.ctx(), f.admin(), std::nullopt, body, BulkOptions{});
  done = true;
  sampler.join();
  ASSERT_TRUE(answer) << answer.error();
  const std::size_t grown = peak.load() - std::min(peak.load(), before);
  std::printf("body %zu bytes, %zu actions, answer %zu bytes, heap growth %zu bytes (%.2fx body)\n",
              body.size(), actions, answer->size(), grown,
              static_cast<double>(grown) / static_cast<double>(body.size()));
  auto parsed = base::json::parse(*answer);
  ASSERT_TRUE(parsed);
  const auto& items = *parsed->find("items")->as_array();
  ASSERT_EQ(items.size(), actions);
  EXPECT_EQ(*parsed->find("errors"), Json(true));
  EXPECT_EQ(show_item(items.back()),
            "create big/" + std::to_string((actions - 1) % kIds) + " 409 document already exists");
  // The items' text grows by doubling, so up to three times its final size is held while it is
  // copied; a batch of documents is 1 MiB.
  EXPECT_LT(grown, 3 * answer->size() + (4u << 20)) << "answer " << answer->size();
  EXPECT_LT(grown, body.size() / 2);
#endif
}

// A body larger than the bound freezes the memtable of each table it writes whenever that
// memtable holds the bound, so the background flush can write it out while the body runs: the
// active memtable never holds much more than the bound and a batch. A body within the bound
// leaves the memtable to its configured threshold.
TEST_F(EsBulk, ALargeBodyFreezesTheMemtableItFillsAndReleasesFreePages) {
  constexpr std::uint64_t kBound = 256u << 10;
  const std::string text(200, 'w');
  std::string body;
  std::size_t actions = 0;
  while (body.size() < (2u << 20)) {
    body += R"({"index":{"_index":"big","_id":")" + std::to_string(actions) + "\"}}\n";
    body += R"({"t":")" + text + R"(","n":)" + std::to_string(actions) + "}\n";
    ++actions;
  }
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "body above the bound" : "body within the bound");
    f.reset();
    f.sql("CREATE TABLE big (PRIMARY KEY (id))");
    BulkOptions options;
    options.bulk_memtable_bytes = large ? kBound : body.size();
    std::size_t releases = 0;
    options.release_memory = [&] { return ++releases > 0; };
    auto answer = bulk_text(f.ctx(), f.admin(), std::nullopt, body, options);
    ASSERT_TRUE(answer) << answer.error();
    // The allocator's free pages go back every eight batches of a large body only.
    EXPECT_EQ(releases, large ? (actions + 999) / 1000 / 8 : 0u) << actions << " actions";
    if (large) EXPECT_GE(releases, 1u);
    EXPECT_TRUE(answer->starts_with(R"({"errors":false,)"));
    EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM big"), "{\"n\":" + std::to_string(actions) + "}");
    auto db = f.ctx().backend().as_local()->lock().try_write();
    ASSERT_TRUE(db);
    const auto& engines = (**db)->table_engines();
    auto it = engines.find(stored_table("big"));
    ASSERT_NE(it, engines.end());
    const kvoril_storage::engine::Engine& e = *it->second;
    const std::uint64_t set_aside = e.frozen().size() + e.stats().level_tables.at(0);
    const std::uint64_t active = e.memtable().size();
    if (!large) {
      EXPECT_EQ(set_aside, 0u);
      continue;
    }
    // About 270 bytes of memtable per action, 1000 actions a batch.
    EXPECT_LT(active, kBound + 1000 * 400);
    EXPECT_GE(set_aside, actions * 270 / (kBound + 1000 * 400));
  }
}

// A body of `count` "index" actions whose documents hold `bytes` of text each.
std::string index_actions(std::size_t count, std::size_t bytes) {
  const std::string text(bytes, 'w');
  std::string body;
  for (std::size_t i = 0; i < count; ++i)
    body += R"({"index":{"_id":")" + std::to_string(i) + "\"}}\n" + R"({"t":")" + text +
            R"(","n":)" + std::to_string(i) + "}\n";
  return body;
}

// Which ids of a batch are stored is read past the engine's read cache: each answer would be for
// a key the batch's INSERT writes at once, which drops the answer again.
TEST_F(EsBulk, FindingStoredIdsLeavesTheReadCacheAlone) {
  struct Case {
    const char* name;
    std::size_t stored;  // ids 0.. stored in tables before the body
    bool flushed;
  };
  const Case cases[] = {
      {"no id stored", 0, true},
      {"some ids stored in tables", 120, true},
      {"some ids stored in the memtable", 120, false},
  };
  constexpr std::size_t kActions = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvoril_storage::engine::EngineOptions engine;
    engine.read_cache_entries = 1u << 16;
    f.reset(engine);
    f.sql("CREATE TABLE t (PRIMARY KEY (id))");
    std::string values;
    for (std::size_t i = 0; i < c.stored; ++i)
      values += (values.empty() ? "" : ", ") + ("('" + std::to_string(i) + "', 'old')");
    if (c.stored != 0) f.sql("INSERT INTO t (id, t) VALUES " + values);
    auto cache = [&](bool flush) -> std::pair<std::uint64_t, std::uint64_t> {
      auto db = f.ctx().backend().as_local()->lock().try_write();
      EXPECT_TRUE(db);
      if (!db) return {};
      auto& e = *(**db)->table_engines().at(stored_table("t"));
      if (flush) EXPECT_TRUE(e.flush());
      const auto st = e.stats();
      EXPECT_TRUE(e.read_cache().is_enabled());
      return {st.cache_hits + st.cache_misses, st.cache_entries};
    };
    const auto before = cache(c.flushed);
    auto answer = bulk_text(f.ctx(), f.admin(), "t", index_actions(kActions, 20), BulkOptions{});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(cache(false), before);
    // The ids found stored are the ones replaced.
    std::size_t updated = 0;
    for (std::size_t at = 0; (at = answer->find(R"("result":"updated")", at)) != std::string::npos;
         ++at)
      ++updated;
    EXPECT_EQ(updated, c.stored);
    EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM t WHERE t = 'old'"), R"({"n":0})");
  }
}

// A small body's documents are decoded once and held; a body too large to hold is vouched for
// first and read again a batch at a time, so each of its documents is decoded twice. Batches
// end at a thousand actions or once their documents hold 1 MiB, whichever comes first: each
// INSERT below is one batch.
TEST_F(EsBulk, DocumentsAreDecodedOnceUnlessTheBodyIsTooLargeToHold) {
  struct Case {
    const char* name;
    std::size_t documents;
    std::size_t bytes;
    std::size_t decodes_per_document;
    std::size_t inserts;
  };
  const Case cases[] = {
      {"small documents, a small body", 2500, 40, 1, 3},
      {"large documents, a small body", 60, 64 << 10, 1, 4},
      {"small documents, a large body", 5000, 1000, 2, 5},
      {"large documents, a large body", 80, 64 << 10, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.reset();
    f.sql("CREATE TABLE t (PRIMARY KEY (id))");
    const std::string body = index_actions(c.documents, c.bytes);
    BulkOptions options;
    std::size_t decodes = 0;
    options.reading_source = [&] { ++decodes; };
    auto answer = bulk_text(f.ctx(), f.admin(), "t", body, options);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->starts_with(R"({"errors":false,)"));
    EXPECT_EQ(decodes, c.decodes_per_document * c.documents) << body.size() << " bytes";
    EXPECT_EQ(f.tap->tags().size(), c.inserts);
    EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM t"),
              "{\"n\":" + std::to_string(c.documents) + "}");
  }
}

// A batch reads which of its ids are stored by key, beside its INSERT, for a caller who may
// read the table; one who may only write it gets the same answers one action at a time.
TEST_F(EsBulk, ABatchReadsItsStoredIdsOnlyForAReader) {
  const std::string body = lines({R"({"index": {"_id": "a"}})", R"({"n": 1})",
                                  R"({"index": {"_id": "b"}})", R"({"n": 2})"});
  struct Case {
    const char* name;
    bool may_select;
    // The statements the request ran.
    std::size_t statements;
  };
  const Case cases[] = {{"reader", true, 1}, {"writer only", false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.reset();
    f.sql("CREATE TABLE t (PRIMARY KEY (id))");
    f.sql("INSERT INTO t (id, n) VALUES ('a', 0)");
    f.sql("CREATE USER bob PASSWORD 'pw'");
    f.sql("GRANT INSERT ON t TO bob");
    if (c.may_select) f.sql("GRANT SELECT ON t TO bob");
    f.tap->clear();
    EXPECT_EQ(show(request("t", body, true, "bob")),
              "ok: index t/a 200 =updated; index t/b 201 =created");
    EXPECT_EQ(f.tap->tags().size(), c.statements);
    EXPECT_EQ(f.rows("SELECT id, n FROM t ORDER BY id"), R"({"id":"a","n":1} {"id":"b","n":2})");
  }
}

TEST_F(EsBulk, GeneratedIdsAreNanosecondsAndACounter) {
  f.reset();
  f.sql("CREATE TABLE idx (PRIMARY KEY (id))");
  Outcome o = request("idx",
                      lines({R"({"index": {"_id": null}})", R"({"v": 1})", R"({"index": {}})",
                             R"({"v": 2})", R"({"delete": {"_id": null}})"}),
                      true);
  ASSERT_TRUE(o);
  const std::regex form("[1-9a-f][0-9a-f]*-([0-9]+)");
  std::vector<std::uint64_t> counters;
  for (const Json& item : *o->second.find("items")->as_array()) {
    const std::string id = *item.as_object()->front().value.find("_id")->as_string();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    counters.push_back(std::stoull(m[1]));
  }
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_LT(counters[0], counters[1]);
  EXPECT_LT(counters[1], counters[2]);
  EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM idx"), R"({"n":2})");
}

// With refresh the search index holds what the request wrote when the answer comes; without it
// the rows wait for the index's own refresh (ten minutes here).
TEST_F(EsBulk, RefreshCommitsTheSearchIndexesOfTheTablesWritten) {
  for (bool refresh : {false, true}) {
    SCOPED_TRACE(refresh ? "refresh" : "no refresh");
    f.reset();
    for (const char* t : {"a", "b"}) {
      f.sql(std::string("CREATE TABLE ") + t + " (PRIMARY KEY (id))");
      f.sql(std::string("CREATE SEARCH INDEX ") + t + "_s ON " + t +
            " (body) WITH (refresh_ms = '600000')");
    }
    BulkOptions options;
    options.refresh = refresh;
    Outcome o = bulk(f.ctx(), f.admin(), "a",
                     lines({R"({"index": {"_id": "1"}})", R"({"body": "govo"})",
                            R"({"index": {"_id": "2", "_index": "b"}})", R"({"body": "govo"})",
                            R"({"delete": {"_id": "9"}})"}),
                     options);
    ASSERT_EQ(show(o),
              "ok: index a/1 201 =created; index b/2 201 =created; delete a/9 404 =not_found");
    const std::string n = refresh ? "1" : "0";
    for (const char* t : {"a", "b"})
      EXPECT_EQ(
          f.rows(std::string("SELECT count(*) AS n FROM ") + t + " WHERE match(body, 'govo')"),
          "{\"n\":" + n + "}")
          << t;
  }
}

// Action lines in the form clients write skip the JSON reader: every line so read must read as
// the reader reads it, and every other line must still reach the reader.
TEST(EsBulkActionLine, PlainLinesReadAsTheJsonReaderReads) {
  const std::vector<std::string> names = {"index",  "create", "delete",
                                          "update", "",       "\xc3\xafndex"};
  const std::vector<std::string> members = {
      R"("_index":"docs")", R"("_index":"")",  R"("_id":"d1")",    R"("_id":"")",
      R"("_id":7)",         R"("_id":null)",   R"("routing":"r")", R"("_index":"a\u0062")",
      R"("_index":"b")",    R"("_id":"x\"y")", R"("_index":1)"};
  auto member_of = [](const Json& meta, std::string_view name) -> std::optional<std::string> {
    const Json* m = meta.find(name);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return *m->as_string();
  };
  std::size_t plain = 0;
  std::vector<std::string> lines_tried;
  for (const std::string& name : names)
    for (std::size_t a = 0; a <= members.size(); ++a)
      for (std::size_t b = 0; b <= members.size(); ++b)
        for (const std::string_view sep : {",", ", "}) {
          std::string inner;
          if (a < members.size()) inner += members[a];
          if (a < members.size() && b < members.size()) inner += sep;
          if (b < members.size()) inner += members[b];
          lines_tried.push_back("{\"" + name + "\":{" + inner + "}}");
        }
  for (const std::string_view odd :
       {R"( {"index":{}})", R"({"index":{},"create":{}})", R"({"index":{"_id":"1"}} )",
        R"({"index":{"_id":"1"})", R"({"index":{"_id":"1"}}})", R"({"index":{"_id":"1",}})",
        R"({"index":{"_id":"1"}}x)", "{\"index\":{\"_id\":\"\t\"}}", R"({"index":[]})",
        R"({"index":{"_id" :"1"}})"})
    lines_tried.emplace_back(odd);
  for (const std::string& line : lines_tried) {
    SCOPED_TRACE(line);
    const auto head = plain_action_head(line);
    if (!head) continue;
    ++plain;
    auto parsed = base::json::parse(line);
    ASSERT_TRUE(parsed && parsed->is_object());
    parsed->sort_keys();
    ASSERT_FALSE(parsed->as_object()->empty());
    const auto& [name, meta] = parsed->as_object()->front();
    EXPECT_EQ(head->name, name);
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(head->index, member_of(meta, "_index"));
    EXPECT_EQ(head->id, member_of(meta, "_id"));
    EXPECT_EQ(meta.as_object()->size(),
              std::size_t{head->index.has_value()} + head->id.has_value());
  }
  // What clients send is read so; a line with repeats, escapes, other members, numbers or white
  // space is not.
  EXPECT_GT(plain, 100u);
  for (const std::string_view line :
       {R"({"index":{"_index":"docs","_id":"d1"}})", R"({"create":{"_id":""}})", R"({"delete":{}})",
        R"({"update":{"_index":""}})"})
    EXPECT_TRUE(plain_action_head(line)) << line;
  for (const std::string_view line :
       {R"({"index":{"_index":"docs","_index":"b"}})", R"({"index":{"_index":"a\u0062"}})",
        R"({"index":{"routing":"r"}})", R"({"index":{"_id":7}})", R"({"index":{"_id":null}})",
        R"({"index":{"_id":"1"}, "create":{}})", R"({"index": {}})", R"({"index":{"_id":"1",}})"})
    EXPECT_FALSE(plain_action_head(line)) << line;
}

// Flat documents skip the JSON reader's general path: every line so read must give the document
// the reader gives, and every other line must still reach the reader.
TEST(EsBulkSourceLine, PlainDocumentsReadAsTheJsonReaderReads) {
  const std::vector<std::string> values = {
      R"("x y")", R"("")",  R"("\u0041")", R"("a\"b")", "\"\xc3\xaf\"", "0", "-0", "7", "-7",
      "1.5",      "1e3",    "1E-3",        "-2.5e+2",   "18446744073709551615",
      "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "1e400", "01",
      "1.",       ".5",     "+1",          "-",         "1 ",     "true",   "false",  "null",
      "nul",      "truex",  "[]",          "{}",        R"({"a":1})", "1\"z\"", "0.1", "-0.0",
      "0.30000000000000004", "9007199254740993.5", "123456789012345678", "-123456789012345678",
      "1234567890123456789", "00.5", "-.5", "1.5.5", "2.2250738585072011e-308",
      "0.000000000000000000000000000001"};
  std::vector<std::string> tried;
  for (const std::string& v : values)
    for (const std::string& w : values) {
      tried.push_back("{\"a\":" + v + "}");
      tried.push_back("{\"b\":" + v + ",\"a\":" + w + "}");
      tried.push_back("{\"a\":" + v + ",\"a\":" + w + "}");
    }
  for (const std::string_view odd :
       {"{}", "{ }", R"({"a":1 })", R"({"a": 1})", R"({"a":1,})", R"({"a":1}})", R"({"a":1}x)",
        R"({"a"1})", R"({"a":1)", R"({a:1})", "[1]", "\"s\"", "{\"\t\":1}", R"({"a\u0062":1})"})
    tried.emplace_back(odd);
  std::size_t plain = 0;
  for (const std::string& line : tried) {
    SCOPED_TRACE(line);
    auto doc = plain_document(line);
    if (!doc) continue;
    ++plain;
    auto parsed = base::json::parse(line);
    ASSERT_TRUE(parsed);
    // Already in the order sort_keys gives, so that the caller's sort has nothing to move.
    Json sorted = *doc;
    sorted.sort_keys();
    ASSERT_EQ(base::json::to_string_compact(*doc), base::json::to_string_compact(sorted));
    parsed->sort_keys();
    EXPECT_EQ(*doc, *parsed);
    EXPECT_EQ(base::json::to_string_compact(*doc), base::json::to_string_compact(*parsed));
  }
  EXPECT_GT(plain, 500u);
  // Sixteen members at most, out of order and repeated; a wider line is the reader's.
  for (const int width : {16, 17}) {
    SCOPED_TRACE(width);
    std::string wide = "{";
    for (int i = width - 1; i >= 0; --i)
      wide += "\"k" + std::to_string(i % 13) + "\":" + std::to_string(i) + ",";
    wide.back() = '}';
    auto doc = plain_document(wide);
    ASSERT_EQ(doc.has_value(), width == 16);
    if (!doc) continue;
    auto parsed = base::json::parse(wide);
    ASSERT_TRUE(parsed);
    parsed->sort_keys();
    EXPECT_EQ(base::json::to_string_compact(*doc), base::json::to_string_compact(*parsed));
    EXPECT_EQ(doc->as_object()->size(), 13u);
    EXPECT_EQ(doc->find("k2")->as_u64(), 2u);
  }
  for (const std::string_view line :
       {"{}", R"({"title":"alpha bravo","n":0,"score":0.5,"ok":true,"none":null})",
        R"({"big":18446744073709551616,"neg":-9223372036854775809})"})
    EXPECT_TRUE(plain_document(line)) << line;
  for (const std::string_view line : {R"({"a":"\u0041"})", R"({"a": 1})", R"({"a":[]})",
                                      R"({"a":{"b":1}})", R"({"a":01})", R"({"a\u0062":1})"})
    EXPECT_FALSE(plain_document(line)) << line;
}

// The whole parse, plain lines and those the reader reads side by side: index, id or its
// refusal, or the refusal of the request.
TEST(EsBulkActionLine, PlainAndReadLinesGiveTheSameActions) {
  struct Case {
    std::string_view line;
    std::string want;
  };
  const Case cases[] = {
      {R"({"index":{"_index":"docs","_id":"d1"}})", "index docs d1"},
      {R"({"index": {"_index": "docs", "_id": "d1"}})", "index docs d1"},
      {R"({"create":{"_id":"d1","_index":"docs"}})", "create docs d1"},
      {R"({"create":{"_id":""}})", "create dflt !if _id is specified it must not be empty"},
      {R"({"create": {"_id": ""}})", "create dflt !if _id is specified it must not be empty"},
      {R"({"index":{"_index":"a","_index":"b","_id":"1"}})", "index b 1"},
      {R"({"index":{"_index":"do\u0063s","_id":"1"}})", "index docs 1"},
      {R"({"index":{"_id":7}})", "index dflt 7"},
      {R"({"index":{"_id":[]}})", "index dflt !_id must be a string or a number"},
      {R"({"index":{"_index":1,"_id":"1"}})", "index dflt 1"},
      {R"({"index":{"routing":"r","_id":"1"}})", "index dflt 1"},
      {R"({"index":{"_id":"1"},"create":{"_id":"2"}})", "create dflt 2"},
      {R"({"delete":{"_index":"docs","_id":"x"}})", "delete docs x"},
      {R"({"update":{"_id":"1"}})", "refused: unsupported bulk action 'update'"},
      {R"({"update": {"_id": "1"}})", "refused: unsupported bulk action 'update'"},
  };
  auto shown = [](std::string_view line, const std::optional<std::string>& index) {
    // A delete takes no source line.
    std::string body = std::string(line) + "\n";
    if (line.find("delete") == std::string_view::npos) body += "{\"v\":1}\n";
    auto actions = parse_bulk(body, index);
    if (!actions) return "refused: " + actions.error();
    if (actions->size() != 1) return std::string("actions: ") + std::to_string(actions->size());
    const Action& a = actions->front();
    return std::string(a.name()) + " " + a.index + " " + (a.id_error ? "!" + *a.id_error : a.id);
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.line, "dflt"), c.want) << c.line;
  // Without a default index, a plain line lacking one refuses the request as any line does.
  for (const std::string_view line : {R"({"index":{"_id":"1"}})", R"({"index": {"_id": "1"}})"})
    EXPECT_EQ(shown(line, std::nullopt),
              "refused: bulk action needs _index (or use /<index>/_bulk)")
        << line;
  // Neither form gives an id to an action without one: each is generated.
  const std::regex generated("index dflt [1-9a-f][0-9a-f]*-[0-9]+");
  for (const std::string_view line : {R"({"index":{}})", R"({"index": {}})"})
    EXPECT_TRUE(std::regex_match(shown(line, "dflt"), generated)) << line;
}

TEST(EsBulkAutoCreate, CreationTextsAreBuiltFromTheFirstDocument) {
  auto source = [](std::string_view text) {
    auto j = base::json::parse(text);
    EXPECT_TRUE(j) << text;
    j->sort_keys();
    return *j;
  };
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": 5, "title": "t", "views": 3, "score": 1.5, "ok": true, "tags": ["a"], "first-name": "f"})",
       R"(CREATE SEARCH INDEX IF NOT EXISTS idx_fts ON idx ("id", "ok", "score", "title", "views") )"
       R"(WITH ("id".type = 'long', "ok".type = 'bool', "score".type = 'double', "title".keyword = true, )"
       R"("views".type = 'long'))"},
      {R"({"big": 18446744073709551615, "neg": -3, "exp": 1e3, "frac": 2.0})",
       R"(CREATE SEARCH INDEX IF NOT EXISTS idx_fts ON idx ("big", "exp", "frac", "neg") )"
       R"(WITH ("big".type = 'long', "exp".type = 'double', "frac".type = 'double', "neg".type = 'long'))"},
      {R"({"_id": "x", "n": null, "o": {"a": 1}, "a": [], "b-c": 1, "é": "x", "\"q": "x"})", ""},
      {R"({})", ""},
  };
  for (const auto& [doc, want] : cases) {
    auto text = create_search_index_text("idx", source(doc));
    EXPECT_EQ(text.value_or(""), want) << doc;
    if (text) EXPECT_TRUE(kvoril_sql::parser::parse(*text)) << *text;
  }
  EXPECT_EQ(create_table_text("idx"), "CREATE TABLE IF NOT EXISTS idx (PRIMARY KEY (_id))");
  const std::pair<const char*, bool> names[] = {
      {"idx", true},
      {"Logs_2024", true},
      {"_", true},
      {"", false},
      {"logs-2024", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"a\x1f"
       "b",
       false},
      {"..", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(auto_create_name_ok(name), ok) << name;
}

// The search index a bulk creates queues no delete for the ids it has never indexed, yet an id
// written again, in the same body or a later one, still has one document: its newest.
TEST_F(EsBulk, AnIdIndexedAgainThroughBulkReplacesItsDocument) {
  f.reset();
  BulkOptions options;
  options.refresh = true;
  Outcome first =
      bulk(f.ctx(), f.admin(), "idx",
           lines({R"({"index": {"_id": "1"}})", R"({"body": "govo"})", R"({"index": {"_id": "2"}})",
                  R"({"body": "govo"})", R"({"index": {"_id": "1"}})", R"({"body": "lant"})",
                  R"({"index": {}})", R"({"body": "govo"})"}),
           options);
  ASSERT_EQ(show(first).substr(0, 60),
            "ok: index idx/1 201 =created; index idx/2 201 =created; inde");
  const auto matches = [&](const char* word) {
    return f.rows(std::string("SELECT count(*) AS n FROM idx WHERE match(body, '") + word + "')");
  };
  EXPECT_EQ(matches("govo"), R"({"n":2})");
  EXPECT_EQ(matches("lant"), R"({"n":1})");
  Outcome second = bulk(f.ctx(), f.admin(), "idx",
                        lines({R"({"index": {"_id": "2"}})", R"({"body": "lant"})",
                               R"({"create": {"_id": "3"}})", R"({"body": "govo"})"}),
                        options);
  ASSERT_EQ(show(second), "ok: index idx/2 200 =updated; create idx/3 201 =created");
  EXPECT_EQ(matches("govo"), R"({"n":2})");
  EXPECT_EQ(matches("lant"), R"({"n":2})");
  EXPECT_EQ(f.rows("SELECT count(*) AS n FROM idx"), R"({"n":4})");
}

TEST_F(EsBulk, TheFirstDocumentCreatesTheTableAndItsSearchIndex) {
  for (bool batching : {false, true}) {
    f.reset();
    const std::string body = lines({
        R"({"index": {"_id": "a1"}})",
        R"({"id": 5, "title": "Hello world", "views": 3, "score": 1.5, "ok": true, "tags": ["x", "y"], "first-name": "Ann"})",
        R"({"index": {"_id": "a2"}})",
        R"({"title": "Second", "extra": 1})",
    });
    EXPECT_EQ(show(request("idx", body, batching)),
              "ok: index idx/a1 201 =created; index idx/a2 201 =created");
    EXPECT_EQ(f.tap->tags(),
              (std::vector<std::string>{"es:_bulk#auto-create", "es:_bulk#auto-create", "es:_bulk",
                                        "es:_bulk"}));
    EXPECT_EQ(
        f.rows("SELECT * FROM idx WHERE _id = 'a1'"),
        R"({"_id":"a1","first-name":"Ann","id":5,"ok":true,"score":1.5,"tags":["x","y"],"title":"Hello world","views":3})");
    EXPECT_EQ(f.ctx().backend().table_primary_key("idx"), std::vector<std::string>{"_id"});
    auto fields = f.ctx().backend().search_index_fields("idx");
    ASSERT_TRUE(fields);
    std::string listed;
    for (const auto& [name, type] : *fields) listed += name + ":" + type + " ";
    // The second document's member is on the index too.
    EXPECT_EQ(listed,
              "extra:long id:long ok:boolean score:double title:text title.keyword:keyword "
              "views:long ");
    Answer m = mapping(f.ctx(), f.admin(), "idx");
    EXPECT_EQ(m.first, 200);
    EXPECT_EQ(*m.second.find("idx")->find("mappings")->find("properties")->find("ok"),
              base::json::parse(R"({"type":"boolean"})").value());
  }
}

// A node that starts shedding writes after the request's first statement: what that statement
// wrote is reported stored, every later action asks to be sent again, and sending exactly those
// stores each document once.
TEST_F(EsBulk, AFailureMidRequestNamesWhatWasStoredAndARetryStoresTheRestOnce) {
  auto docs = [](int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += "{\"index\": {}}\n{\"n\": " + std::to_string(i) + "}\n";
    return out;
  };
  // Two mid-request conditions: memory pressure (sent again: 429) and a revoked grant (400).
  struct Fault {
    const char* name;
    std::function<void(Fresh&)> start, end;
    std::function<std::string(const Action&)> reason;
    int status;
  };
  const Fault faults[] = {
      {"shedding", [](Fresh& f) { f.ctx().pressure().shedding_writes = true; },
       [](Fresh& f) { f.ctx().pressure().shedding_writes = false; },
       [](const Action&) { return std::string("memory pressure: node is shedding writes, retry"); },
       429},
      {"revoked",
       [](Fresh& f) {
         f.sql("REVOKE INSERT ON t FROM bob");
         f.sql("REVOKE DELETE ON t FROM bob");
       },
       [](Fresh& f) {
         f.sql("GRANT INSERT ON t TO bob");
         f.sql("GRANT DELETE ON t TO bob");
       },
       [](const Action& a) {
         return std::string("permission denied: ") +
                (a.kind == Action::Kind::Delete ? "Delete" : "Insert") + " on Table(\"t\")";
       },
       400},
  };
  for (const Fault& fault : faults)
    for (bool batching : {false, true}) {
      SCOPED_TRACE(std::string(fault.name) + (batching ? " (batching)" : " (one by one)"));
      f.reset();
      f.sql("CREATE TABLE t (PRIMARY KEY (id))");
      f.sql("CREATE USER bob PASSWORD 'pw'");
      f.sql("GRANT INSERT ON t TO bob");
      f.sql("GRANT SELECT ON t TO bob");
      f.sql("GRANT DELETE ON t TO bob");
      // Three index actions (one batch), a delete, a create, three more index actions.
      const std::string body = docs(0, 3) + "{\"delete\": {\"_id\": \"zz\"}}\n" +
                               "{\"create\": {\"_id\": \"c\"}}\n{\"n\": 100}\n" + docs(3, 6);
      // The fault comes after the first write, the batch's INSERT or the first action's.
      std::size_t ran = 0;
      f.tap->after = [&](std::string_view) {
        if (++ran == 1) fault.start(f);
      };
      Outcome o = request("t", body, batching, "bob");
      f.tap->after = nullptr;
      ASSERT_TRUE(o) << o.error();
      EXPECT_EQ(o->first, 200);
      EXPECT_EQ(*o->second.find("errors"), Json(true));
      const std::size_t stored_first = batching ? 3 : 1;
      const auto& items = *o->second.find("items")->as_array();
      ASSERT_EQ(items.size(), 8u);
      std::string retry;
      const auto actions = parse_bulk(body, "t").value();
      for (std::size_t i = 0; i < items.size(); ++i) {
        const Json& inner = items[i].as_object()->front().value;
        if (i < stored_first) {
          EXPECT_EQ(*inner.find("status"), Json(201)) << i;
          continue;
        }
        EXPECT_EQ(*inner.find("status"), Json(fault.status)) << i;
        ASSERT_NE(inner.find("error"), nullptr) << i;
        EXPECT_EQ(*inner.find("error")->find("reason"), Json(fault.reason(actions[i]))) << i;
        // The failed action again, as a client resends it.
        const Action& a = actions[i];
        retry += "{\"" + std::string(a.name()) + "\": {" +
                 (a.kind == Action::Kind::Index ? "" : "\"_id\": \"" + a.id + "\"") + "}}\n";
        if (a.source) retry += base::json::to_string_compact(*a.source) + "\n";
      }
      EXPECT_EQ(f.rows("SELECT COUNT(*) AS n FROM t"),
                "{\"n\":" + std::to_string(stored_first) + "}");
      fault.end(f);
      Outcome again = request("t", retry, batching, "bob");
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(*again->second.find("errors"), Json(false)) << show(again);
      for (const Json& item : *again->second.find("items")->as_array()) {
        const auto& [action, inner] = item.as_object()->front();
        EXPECT_EQ(*inner.find("status"), Json(action == "delete" ? 404 : 201)) << show_item(item);
      }
      EXPECT_EQ(f.rows("SELECT COUNT(*) AS n, COUNT(DISTINCT n) AS d, SUM(n) AS s FROM t"),
                R"({"d":7,"n":7,"s":115})");
    }
}

// The documents of a new index "late": the second brings a member, the third two more.
const std::string kLateDocs[] = {
    lines({R"({"index": {"_id": "1"}})", R"({"body": "govo bebe", "n": 1})"}),
    lines({R"({"index": {"_id": "2"}})", R"({"body": "tifa", "n": 20, "title": "hello world"})"}),
    lines({R"({"index": {"_id": "3"}})",
           R"({"body": "bebe", "cat": "x", "n": 5, "title": "hello there"})"}),
};

// What the search endpoints find of "late": hits of a term on cat.keyword, of a match on title,
// and the fields _mapping lists.
std::string late_found(Fresh& f, const std::string& user) {
  auto hits = [&](std::string_view query) {
    Outcome o = count(f.ctx(), user, "late", query);
    if (!o) return "error " + o.error();
    return base::json::to_string_compact(*o->second.find("count"));
  };
  std::string out = "cat.keyword " + hits(R"({"query": {"term": {"cat.keyword": "x"}}})") +
                    "; title " + hits(R"({"query": {"match": {"title": "hello"}}})") + ";";
  Answer m = mapping(f.ctx(), user, "late");
  if (m.first != 200) return out + " mapping " + std::to_string(m.first);
  for (const auto& p : *m.second.find("late")->find("mappings")->find("properties")->as_object())
    out += " " + p.key + ":" + *p.value.find("type")->as_string();
  return out;
}

const std::string kLateFound =
    "cat.keyword 1; title 2; body:text body.keyword:keyword cat:text cat.keyword:keyword n:long "
    "title:text title.keyword:keyword";

// Members first seen after the document that created the index are on it, whether they come in
// the creating request or later ones, and the rows stored before a member was added are found by
// it too.
TEST_F(EsBulk, FieldsFirstSeenLaterAreSearchable) {
  struct Case {
    const char* name;
    std::function<void(Fresh&, const BulkOptions&)> load;
    std::string want;
  };
  auto send = [](Fresh& f, const std::string& body, const BulkOptions& options) {
    Outcome o = bulk(f.ctx(), f.admin(), "late", body, options);
    EXPECT_EQ(show(o).substr(0, 3), "ok:") << show(o);
  };
  const Case cases[] = {
      {"one request",
       [&](Fresh& f, const BulkOptions& o) { send(f, kLateDocs[0] + kLateDocs[1] + kLateDocs[2], o); },
       kLateFound},
      {"one request per document",
       [&](Fresh& f, const BulkOptions& o) {
         for (const std::string& doc : kLateDocs) send(f, doc, o);
       },
       kLateFound},
      {"a row stored before its member was on the index",
       [&](Fresh& f, const BulkOptions& o) {
         send(f, kLateDocs[0], o);
         f.sql("INSERT INTO late (_id, body, title) VALUES ('0', 'old', 'hello before')");
         send(f, kLateDocs[1] + kLateDocs[2], o);
       },
       "cat.keyword 1; title 3; body:text body.keyword:keyword cat:text cat.keyword:keyword n:long "
       "title:text title.keyword:keyword"},
  };
  for (const Case& c : cases)
    for (bool batching : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (batching ? " (batching)" : " (one by one)"));
      f.reset();
      BulkOptions options;
      options.batching = batching;
      options.refresh = true;
      c.load(f, options);
      EXPECT_EQ(late_found(f, f.admin()), c.want);
    }
}

// A member the index cannot take fails the documents holding it, alone, rather than storing
// them where no search finds them: here the writer may not change the index.
TEST_F(EsBulk, ADocumentWhoseFieldCannotBeIndexedFailsAlone) {
  for (bool batching : {false, true}) {
    SCOPED_TRACE(batching ? "batching" : "one by one");
    f.reset();
    BulkOptions options;
    options.batching = batching;
    options.refresh = true;
    ASSERT_EQ(show(bulk(f.ctx(), f.admin(), "late", kLateDocs[0], options)),
              "ok: index late/1 201 =created");
    f.sql("CREATE USER bob PASSWORD 'pw'");
    f.sql("GRANT INSERT ON late TO bob");
    f.sql("GRANT SELECT ON late TO bob");
    const std::string body = kLateDocs[1] + kLateDocs[2] +
                             lines({R"({"index": {"_id": "4"}})", R"({"body": "plain", "n": 2})"});
    EXPECT_EQ(show(bulk(f.ctx(), "bob", "late", body, options)),
              "errors: index late/2 400 field [title] is not on the search index of [late]; index "
              "late/3 400 field [cat] is not on the search index of [late]; index late/4 201 "
              "=created");
    EXPECT_EQ(f.rows("SELECT _id FROM late ORDER BY _id"), R"({"_id":"1"} {"_id":"4"})");
    EXPECT_EQ(late_found(f, f.admin()),
              "cat.keyword 0; title error unsupported: no search index on table 'late' covers "
              "column 'title'; "
              "body:text body.keyword:keyword n:long");
  }
}

// Two requests that add different members to one index at once both end on it, and searches
// running meanwhile always answer from a whole index. The second request is sent while the first
// has read the index's definition and not yet written it back.
TEST_F(EsBulk, RequestsAddingFieldsAtOnceKeepEachOthers) {
  using namespace std::chrono_literals;
  f.reset();
  BulkOptions options;
  options.refresh = true;
  ASSERT_EQ(show(bulk(f.ctx(), f.admin(), "late", kLateDocs[0], options)),
            "ok: index late/1 201 =created");

  std::atomic<bool> writing{true};
  std::atomic<int> searches{0};
  std::vector<std::string> wrong;
  std::thread reader([&] {
    for (int i = 0; i < 100000 && writing.load(); ++i) {
      Outcome o = count(f.ctx(), f.admin(), "late", R"({"query": {"match": {"body": "govo"}}})");
      std::string got = o ? base::json::to_string_compact(o->second) : "error " + o.error();
      if (got != R"({"count":1})" && wrong.size() < 5) wrong.push_back(got);
      ++searches;
    }
  });

  std::mutex mu;
  std::condition_variable cv;
  bool other_waiting = false;
  bool other_done = false;
  std::string other_answer;
  std::thread other;
  std::atomic<bool> sent{false};
  const auto first = std::this_thread::get_id();
  f.tap->after = [&](std::string_view tag) {
    if (tag != "es:_bulk#auto-create" || std::this_thread::get_id() != first || sent.exchange(true))
      return;
    other = std::thread([&] {
      BulkOptions o = options;
      o.waiting_for_fields = [&] {
        std::lock_guard lock(mu);
        other_waiting = true;
        cv.notify_all();
      };
      std::string answer = show(bulk(f.ctx(), f.admin(), "late",
                                     lines({R"({"index": {"_id": "3"}})",
                                            R"({"body": "bebe", "cat": "x", "n": 5})"}),
                                     o));
      std::lock_guard lock(mu);
      other_answer = std::move(answer);
      other_done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return other_waiting || other_done; }));
  };
  EXPECT_EQ(show(bulk(f.ctx(), f.admin(), "late", kLateDocs[1], options)),
            "ok: index late/2 201 =created");
  ASSERT_TRUE(sent.load());
  other.join();
  f.tap->after = nullptr;
  writing = false;
  reader.join();
  EXPECT_EQ(other_answer, "ok: index late/3 201 =created");
  EXPECT_TRUE(other_waiting) << "the second request did not wait for the first";
  EXPECT_EQ(late_found(f, f.admin()),
            "cat.keyword 1; title 1; body:text body.keyword:keyword cat:text cat.keyword:keyword "
            "n:long title:text title.keyword:keyword");
  EXPECT_GT(searches.load(), 0);
  EXPECT_TRUE(wrong.empty()) << wrong.front();
}

TEST_F(EsBulk, MappingListsTheSearchIndexFieldsForReaders) {
  f.reset();
  f.sql("CREATE TABLE docs (PRIMARY KEY (id))");
  f.sql("CREATE TABLE plain (PRIMARY KEY (id))");
  f.sql(
      "CREATE SEARCH INDEX docs_s ON docs (title, tag) WITH (title.keyword = true, tag.type = "
      "'keyword')");
  f.sql("CREATE USER bob PASSWORD 'pw'");
  f.sql("CREATE USER eve PASSWORD 'pw'");
  f.sql("GRANT SELECT ON docs TO bob");
  auto show_mapping = [&](const std::string& user, const std::string& index) {
    Answer a = mapping(f.ctx(), user, index);
    return std::to_string(a.first) + " " + base::json::to_string_compact(a.second);
  };
  const std::string admin = f.admin();
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {admin, "docs",
       R"j(200 {"docs":{"mappings":{"properties":{"tag":{"type":"keyword"},"title":{"type":"text"},"title.keyword":{"type":"keyword"}}}}})j"},
      {"bob", "docs",
       R"j(200 {"docs":{"mappings":{"properties":{"tag":{"type":"keyword"},"title":{"type":"text"},"title.keyword":{"type":"keyword"}}}}})j"},
      {admin, "plain",
       R"j(404 {"error":{"reason":"no search index on table 'plain'","type":"illegal_argument_exception"},"status":404})j"},
      {admin, "nowhere",
       R"j(404 {"error":{"reason":"no search index on table 'nowhere'","type":"illegal_argument_exception"},"status":404})j"},
      {"eve", "docs",
       R"j(403 {"error":{"reason":"permission denied: Select on docs (database default)","type":"illegal_argument_exception"},"status":403})j"},
      {"eve", "plain",
       R"j(403 {"error":{"reason":"permission denied: Select on plain (database default)","type":"illegal_argument_exception"},"status":403})j"},
      {"bob", "plain",
       R"j(403 {"error":{"reason":"permission denied: Select on plain (database default)","type":"illegal_argument_exception"},"status":403})j"},
  };
  for (const auto& [user, index, want] : cases)
    EXPECT_EQ(show_mapping(user, index), want) << user << " " << index;
}

}  // namespace
}  // namespace kvoril_server::es
