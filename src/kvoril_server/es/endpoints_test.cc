// The endpoints over a real standalone database: bodies in, statuses and JSON out, and the
// answers checked against the SQL they stand for.

#include "kvoril_server/es/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <tuple>

#include "base/thread.h"
#include "kvoril_server/es/bulk.h"
#include "kvoril_server/es/es_test_fixture.h"
#include "kvoril_server/es/query.h"
#include "kvoril_server/es/search.h"
#include "kvoril_server/session/session_entry.h"
#include "kvoril_sql/parser.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
namespace msg = kvoril_proto::message;

// Shared ground for the endpoint tests. The context, the admin user and the sql() and rows()
// helpers are inherited, and the members here add two sample tables and ways to turn an Outcome
// into something comparable.
struct EsEndpoints : testing_fixture::EsDatabase {
  // Status and compact JSON with sorted keys, or "400 <message>" for a handler failure.
  static std::string show(const Outcome& o) {
    if (!o) return "400 " + o.error();
    Json body = o->second;
    // Sorting a copy makes the expected strings independent of the order in which a handler adds
    // its members.
    body.sort_keys();
    return std::to_string(o->first) + " " + base::json::to_string_compact(body);
  }
  // Unwraps an answer that must be a 200. The expectations do not stop the calling test: a failure
  // is recorded and a default Json goes back, so whatever the caller then looks up in it is
  // missing.
  static Json body_of(const Outcome& o) {
    EXPECT_TRUE(o) << (o ? "" : o.error());
    if (!o) return Json();
    EXPECT_EQ(o->first, 200);
    return o->second;
  }
  // Fills ids 1 to n with v cycling through 1, 2, 3, 4, 0. With 25 rows each v occurs five times,
  // for instance v = 4 at ids 4, 9, 14, 19 and 24, and the counts and tie-breaks expected below
  // rest on that.
  void numbers(int n) {
    sql("CREATE TABLE nums (PRIMARY KEY (id))");
    for (int i = 1; i <= n; ++i)
      sql("INSERT INTO nums (id, v, label) VALUES (" + std::to_string(i) + ", " +
          std::to_string(i % 5) + ", 'n" + std::to_string(i) + "')");
  }
  // Six short texts with known word overlaps: in the body column "fox" occurs in ids 1, 3 and 6,
  // and "lazy" in ids 1 and 2. Changing a text shifts the hit lists the tests spell out.
  void documents() {
    sql("CREATE TABLE docs (PRIMARY KEY (id))");
    const char* texts[][3] = {
        {"Quick fox", "the quick brown fox jumps over the lazy dog", "animal"},
        {"Lazy dog", "a lazy dog sleeps all day", "animal"},
        {"Fox news", "fox fox fox everywhere", "media"},
        {"Databases", "a database stores rows in tables", "tech"},
        {"Search", "full text search finds the quick answers", "tech"},
        {"Cats", "cats ignore the dog and the fox", "animal"},
    };
    int id = 1;
    for (auto& t : texts)
      sql("INSERT INTO docs (id, title, body, tag) VALUES (" + std::to_string(id++) + ", '" + t[0] +
          "', '" + t[1] + "', '" + t[2] + "')");
    // Only tag is declared a keyword, so it is matched as a whole value, while title and body keep
    // the index's default type.
    sql("CREATE SEARCH INDEX docs_s ON docs (title, body, tag) WITH (tag.type = 'keyword')");
  }
};

TEST_F(EsEndpoints, EmptySearchPagesTenOfAllRowsAndCountAgrees) {
  numbers(25);
  // An empty text, blanks and an array all behave like a body without options: the page size falls
  // back to ten while the total still counts all 25 rows.
  for (std::string_view body : {"", "{}", " \n", "[1]"}) {
    Json answer = body_of(search(ctx, admin, "nums", body));
    EXPECT_EQ(answer.find("hits")->find("hits")->as_array()->size(), 10u) << body;
    EXPECT_EQ(base::json::to_string_compact(*answer.find("hits")->find("total")),
              R"({"relation":"eq","value":25})");
    EXPECT_EQ(*answer.find("took"), Json(0));
    EXPECT_EQ(*answer.find("timed_out"), Json(false));
    EXPECT_TRUE(answer.find("hits")->find("max_score")->is_null());
  }
  // Count ignores paging members such as size. The range v >= 3 takes the five rows with v = 3 and
  // the five with v = 4, which makes 10, and excluding v = 0 removes five of 25, which leaves 20.
  const std::pair<const char*, const char*> counts[] = {
      {"", R"(200 {"count":25})"},
      {R"({"size": 5})", R"(200 {"count":25})"},
      {"[]", R"(200 {"count":25})"},
      {R"({"query": {}})", R"(200 {"count":25})"},
      {R"({"query": {"range": {"v": {"gte": 3}}}})", R"(200 {"count":10})"},
      {R"({"query": {"bool": {"must_not": {"term": {"v": 0}}}}})", R"(200 {"count":20})"},
      {R"({"query": {"ids": {}}})", "400 unsupported query type 'ids'"},
  };
  for (const auto& [body, want] : counts)
    EXPECT_EQ(show(count(ctx, admin, "nums", body)), want) << body;
  auto bad = count(ctx, admin, "nums", "abc");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("bad JSON body: ")) << bad.error();
  // An unknown table is reported by the engine when the statement runs, so it arrives as a failure
  // text and not as an answer with a status.
  auto missing = count(ctx, admin, "nowhere", "");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("does not exist"), std::string::npos) << missing.error();
}

TEST_F(EsEndpoints, SearchPagingSortingAndSourceFiltering) {
  numbers(25);
  // Joins the hit ids with commas in the order returned, so one string checks the page's content
  // and its order together. A failure becomes an "error: " text, which can equal no id list.
  auto ids = [&](std::string_view body) {
    auto o = search(ctx, admin, "nums", body);
    if (!o) return "error: " + o.error();
    Json answer = body_of(o);
    std::string out;
    for (const Json& hit : *answer.find("hits")->find("hits")->as_array())
      out += (out.empty() ? "" : ",") + *hit.find("_id")->as_string();
    return out;
  };
  EXPECT_EQ(ids(R"({"sort": [{"id": {"order": "desc"}}], "size": 3})"), "25,24,23");
  // Descending ids start 25, 24, 23; from = 3 skips those, and the page of two is 22, 21.
  EXPECT_EQ(ids(R"({"sort": [{"id": "desc"}], "size": 2, "from": 3})"), "22,21");
  // All three hits have v = 4, so only the second sort key decides their order.
  EXPECT_EQ(ids(R"({"sort": [{"v": {"order": "desc"}}, "_id"], "size": 3})"), "4,9,14");
  // Outside a search, paging by the key alone resumes after it, with or without a condition;
  // the total still counts every match.
  EXPECT_EQ(ids(R"({"sort": "_id", "search_after": [20], "size": 10})"), "21,22,23,24,25");
  // The condition and the resume point both apply: after id 8 the rows with v of 3 or 4 are 9, 13
  // and 14, while 10, 11 and 12 have v of 0, 1 and 2.
  EXPECT_EQ(
      ids(R"({"query": {"range": {"v": {"gte": 3}}}, "sort": {"id": "asc"}, "search_after": [8], "size": 3})"),
      "9,13,14");
  Json resumed =
      body_of(search(ctx, admin, "nums", R"({"sort": "_id", "search_after": [20], "size": 2})"));
  EXPECT_EQ(*resumed.find("hits")->find("total")->find("value"), Json(25));
  // Beside another sort key the rows after the pair, in the same order, either way.
  EXPECT_EQ(ids(R"({"sort": [{"v": "asc"}, {"_id": "asc"}], "search_after": [1, 11], "size": 3})"),
            "16,21,2");
  // After the pair (1, 11) the rest of v = 1 comes first, ids 16 and 21, and then the next lower
  // v, which is 0 and starts at id 5. Ascending, the next v is 2 and starts at id 2. The id stays
  // ascending in both directions.
  EXPECT_EQ(
      ids(R"({"sort": [{"v": {"order": "desc"}}, {"_id": "asc"}], "search_after": [1, 11], "size": 3})"),
      "16,21,5");
  // Negative values act as if they were absent: ten hits, beginning with the first row.
  EXPECT_EQ(ids(R"({"size": -1, "from": -4, "sort": "id"})"), "1,2,3,4,5,6,7,8,9,10");

  // With size 0 the hit list is empty but the total is still computed, and the odd sort and
  // highlight values cause no failure.
  Json sized = body_of(search(ctx, admin, "nums", R"({"size": 0, "sort": 5, "highlight": 1})"));
  EXPECT_TRUE(sized.find("hits")->find("hits")->as_array()->empty());
  EXPECT_EQ(*sized.find("hits")->find("total")->find("value"), Json(25));

  // Pins the full shape of one hit. The score is null because no search predicate ran, and "sort"
  // lists the hit's value for each sort key.
  Json one = body_of(search(ctx, admin, "nums", R"({"sort": [{"id": "asc"}], "size": 1})"));
  Json first = one.find("hits")->find("hits")->as_array()->front();
  first.sort_keys();
  EXPECT_EQ(
      base::json::to_string_compact(first),
      R"({"_id":"1","_index":"nums","_score":null,"_source":{"id":1,"label":"n1","v":1},"sort":[1]})");
  // Returns the first hit's source, keeping a missing "_source" member ("absent") apart from one
  // that is present but empty ("{}"). The search must return at least one hit, since front() is
  // taken without a check.
  auto source_of = [&](std::string_view body) {
    Json answer = body_of(search(ctx, admin, "nums", body));
    const Json& hit = answer.find("hits")->find("hits")->as_array()->front();
    const Json* source = hit.find("_source");
    if (source == nullptr) return std::string("absent");
    Json sorted = *source;
    sorted.sort_keys();
    return base::json::to_string_compact(sorted);
  };
  // These cases cover the accepted forms: a boolean, a list with wildcards, a single name, and an
  // object with includes and excludes. Excludes win over includes, and the non-string entry 3 is
  // passed over without an error.
  EXPECT_EQ(source_of(R"({"sort": "id", "_source": false})"), "absent");
  EXPECT_EQ(source_of(R"({"sort": "id", "_source": ["la*"]})"), R"({"label":"n1"})");
  EXPECT_EQ(source_of(R"({"sort": "id", "_source": "v"})"), R"({"v":1})");
  EXPECT_EQ(source_of(R"({"sort": "id", "_source": {"excludes": "*"}})"), "{}");
  EXPECT_EQ(source_of(R"({"sort": "id", "_source": {"includes": ["*"], "excludes": ["v", 3]}})"),
            R"({"id":1,"label":"n1"})");

  // The first case is one past the limit, 9000 + 1001 = 10001. In the second, size is the largest
  // unsigned 64-bit number, so a plain unsigned sum with from = 1 would wrap to 0 and slip under
  // the limit. The last two cases show that search_after takes at most one key before the _id
  // tie-break, and that the tie-break must ascend.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"size": 9000, "from": 1001})",
       "from + size must not exceed 10000 (use search_after to page deeper)"},
      {R"({"size": 18446744073709551615, "from": 1})",
       "from + size must not exceed 10000 (use search_after to page deeper)"},
      {R"({"knn": {}})", "knn.field is required"},
      {R"({"aggs": 5})", "aggs must be an object"},
      {R"({"sort": [[1]]})", "unsupported sort specification"},
      {R"({"sort": {}})", "empty sort entry"},
      {R"({"sort": "id", "search_after": [1], "from": 5})",
       "search_after cannot be combined with from"},
      {R"({"search_after": [1]})", "search_after requires an explicit sort"},
      {R"({"sort": "id", "search_after": 1})", "search_after must be an array"},
      {R"({"sort": "id", "search_after": [1, 2]})",
       "search_after must carry one value per sort key"},
      {R"({"sort": ["v", "label", "_id"], "search_after": [1, "a", 2]})",
       "search_after needs sort [<key>, {\"_id\": \"asc\"}] \xE2\x80\x94 the _id (primary key) "
       "tie-break "
       "must be the last sort key and ascending"},
      {R"({"sort": ["v", {"_id": {"order": "desc"}}], "search_after": [1, 2]})",
       "search_after needs sort [<key>, {\"_id\": \"asc\"}] \xE2\x80\x94 the _id (primary key) "
       "tie-break "
       "must be the last sort key and ascending"},
  };
  for (const auto& [body, want] : failures) {
    auto o = search(ctx, admin, "nums", body);
    // Stops the test if a body is accepted, because error() may be read only when the result holds
    // an error.
    ASSERT_FALSE(o) << body;
    EXPECT_EQ(o.error(), want) << body;
  }
  auto none = search(ctx, admin, "nowhere", "");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("does not exist"), std::string::npos) << none.error();
}

// Documents indexed as a client sends them, and a request's hits' ids and sources.
struct EsDocuments : EsEndpoints {
  // Sends newline-delimited bulk text with no default index, so each action line names its own.
  // The assertions return only from this helper, and the calling test goes on after a failure
  // here.
  void index(const std::string& body) {
    BulkOptions options;
    // The tests search immediately after indexing, so the refresh is requested together with the
    // write.
    options.refresh = true;
    auto answer = bulk_text(ctx, admin, std::nullopt, body, options);
    ASSERT_TRUE(answer) << answer.error();
    // A bulk request can succeed as a whole while single items fail, so the answer's own error
    // flag is checked as well.
    ASSERT_NE(answer->find(R"("errors":false)"), std::string::npos) << *answer;
  }
  // Writes each hit as its id directly followed by its source, if it has one, with blanks between
  // hits: "1{...} 2{...}". With "_source" set to false only the ids remain, as in "3 2 1".
  std::string hits(const std::string& table, const std::string& body) {
    auto o = search(ctx, admin, table, body);
    if (!o) return "400 " + o.error();
    std::string out;
    for (const Json& hit : *o->second.find("hits")->find("hits")->as_array()) {
      out += (out.empty() ? "" : " ") + *hit.find("_id")->as_string();
      if (const Json* source = hit.find("_source")) {
        Json sorted = *source;
        sorted.sort_keys();
        out += base::json::to_string_compact(sorted);
      }
    }
    return out;
  }
};

TEST_F(EsDocuments, HitsSortsAndQueriesAnswerAsElasticsearch) {
  // Three small indexes with separate purposes: het holds documents with differing members, books
  // has a year to sort by, and logs combines levels and messages for the boolean queries.
  index(R"({"index":{"_index":"het","_id":"1"}}
{"a":"x y"}
{"index":{"_index":"het","_id":"2"}}
{"a":"y","b":"z"}
{"index":{"_index":"het","_id":"3"}}
{"a":"w","b":null}
{"index":{"_index":"books","_id":"1"}}
{"title":"red fox","year":1999}
{"index":{"_index":"books","_id":"2"}}
{"title":"red and old dog","year":2005}
{"index":{"_index":"books","_id":"3"}}
{"title":"blue cat","year":2012}
{"index":{"_index":"logs","_id":"1"}}
{"level":"error","msg":"panic now"}
{"index":{"_index":"logs","_id":"2"}}
{"level":"info","msg":"panic here"}
{"index":{"_index":"logs","_id":"3"}}
{"level":"info","msg":"calm"}
{"index":{"_index":"logs","_id":"4"}}
{"level":"warn","msg":"calm"}
{"index":{"_index":"logs","_id":"5"}}
{"level":"debug","msg":"quiet"}
)");
  // In books the years 2012, 2005 and 1999 give "3 2 1" for a descending sort. In logs, document 2
  // is the only one left once the error level is excluded and "panic" is required. In the last
  // case 4 is excluded as warn and 5 matches neither should clause, so 1, 2 and 3 remain. In het,
  // document 1 has no member b, so filtering its source down to b leaves an empty object.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      // A hit's source is its document as sent: members others have are not added, one sent as
      // null stays, and the key column is no member.
      {"het", R"({"sort": ["_id"]})", R"(1{"a":"x y"} 2{"a":"y","b":"z"} 3{"a":"w","b":null})"},
      {"het", R"({"query": {"match": {"a": "y"}}, "_source": ["b"]})", R"(2{"b":"z"} 1{})"},
      // Short sort forms.
      {"books", R"({"sort": [{"year": "desc"}], "_source": false})", "3 2 1"},
      {"books", R"({"sort": {"year": "desc"}, "_source": false})", "3 2 1"},
      {"books",
       R"({"query": {"match": {"title": "red"}}, "sort": [{"_score": "desc"}], "_source": false})",
       "1 2"},
      {"books", R"({"sort": {"year": "sideways"}})",
       "400 unknown sort order [sideways]: use asc or desc"},
      {"books", R"({"sort": [{"nosuch": "asc"}]})",
       "400 No mapping found for [nosuch] in order to sort on"},
      // With "unmapped_type" the field sorts as missing everywhere.
      {"books",
       R"({"sort": [{"nosuch": {"order": "asc", "unmapped_type": "long"}}, {"year": "desc"}], "_source": false})",
       "3 2 1"},
      // Without must or filter one should clause must match.
      {"logs",
       R"({"query": {"bool": {"must_not": [{"term": {"level.keyword": "error"}}], "should": [{"match": {"msg": "panic"}}]}}, "_source": false})",
       "2"},
      {"logs",
       R"({"query": {"bool": {"must_not": [{"match": {"level": "warn"}}], "should": [{"match": {"msg": "panic"}}, {"match": {"msg": "calm"}}]}}, "sort": ["_id"], "_source": false})",
       "1 2 3"},
  };
  for (const auto& [table, body, want] : cases) EXPECT_EQ(hits(table, body), want) << body;
}

// Date math in range bounds, against documents hours back from the request's now.
TEST_F(EsDocuments, RangeBoundsTakeDateMath) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const std::int64_t hour = 3'600'000;
  // Integer division drops the part of the day already passed, which gives the latest UTC midnight
  // in milliseconds.
  const std::int64_t day_start = now / (24 * hour) * (24 * hour);
  std::string body;
  // Twelve documents, one every five hours back from now, each its instant as ISO text and
  // as epoch milliseconds.
  int today_or_yesterday = 0, last_6h = 0;
  // The expected counts are taken while the documents are built, since they depend on the time of
  // day. At noon UTC the window back to yesterday's midnight is 36 hours long, so i = 0 to 7 fall
  // inside it, eight documents. The last six hours hold two, i = 0 and i = 1.
  for (int i = 0; i < 12; ++i) {
    // The extra millisecond puts even the newest document strictly before now. Steps of five hours
    // also keep every instant far from the six-hour edge, so the time that passes before the query
    // runs does not move a document across it.
    const std::int64_t at = now - i * 5 * hour - 1;
    if (at >= day_start - 24 * hour) ++today_or_yesterday;
    if (at >= now - 6 * hour) ++last_6h;
    // Whole seconds go through the calendar conversion, and the milliseconds are appended
    // separately below because strftime has no field for them.
    const std::time_t seconds = at / 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char iso[40];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &utc);
    // Adding 1000 and cutting the first digit pads the milliseconds to three places: 7 becomes
    // "1007" and then "007". The same instant is stored again as a plain number, so both column
    // forms can be tested.
    body += R"({"index":{"_index":"events","_id":")" + std::to_string(i) + "\"}}\n" + R"({"ts":")" +
            iso + "." + std::to_string(1000 + at % 1000).substr(1) + R"(Z","ms":)" +
            std::to_string(at) + "}\n";
  }
  // Fixed dates placed on the edges of days: ids 1 and 4 lie exactly at midnight, and id 3 on the
  // last millisecond of its day.
  body += R"({"index":{"_index":"days","_id":"1"}}
{"d":"2026-01-01T00:00:00.000Z"}
{"index":{"_index":"days","_id":"2"}}
{"d":"2026-01-02T12:00:00.000Z"}
{"index":{"_index":"days","_id":"3"}}
{"d":"2026-01-03T23:59:59.999Z"}
{"index":{"_index":"days","_id":"4"}}
{"d":"2026-01-04T00:00:00.000Z"}
)";
  index(body);
  // Wraps a range clause in a count request and returns the bare number as text, so that counts
  // and failure messages can share one table of expectations.
  auto counted = [&](const std::string& table, const std::string& range) {
    auto o = count(ctx, admin, table, R"({"query": {"range": )" + range + "}}");
    if (!o) return "400 " + o.error();
    return base::json::to_string_compact(*o->second.find("count"));
  };
  // The steps apply from left to right: one day is subtracted first, and the result is then
  // rounded down to midnight.
  EXPECT_EQ(counted("events", R"({"ts": {"gte": "now-1d/d"}})"),
            std::to_string(today_or_yesterday));
  EXPECT_EQ(counted("events", R"({"ms": {"gte": "now-6h"}})"), std::to_string(last_6h));
  // All events lie before now, so adding the upper bound must not change the count.
  EXPECT_EQ(counted("events", R"({"ms": {"gte": "now-6h", "lte": "now"}})"),
            std::to_string(last_6h));
  // In the first case the lower bound is midnight of January 3, and the upper bound must round up
  // to the end of that day, or id 3 at 23:59:59.999 would be lost. In the second, id 1 sits
  // exactly on the excluded start and id 4 on the excluded end, which leaves 2 and 3. The third
  // spans the whole of January and takes all four. An unknown unit or a month 13 is refused with
  // the bound quoted in full.
  const std::pair<const char*, const char*> days[] = {
      {R"({"d": {"gte": "2026-01-01||+2d", "lte": "2026-01-03||/d"}})", "1"},
      {R"({"d": {"gt": "2026-01-01||/d", "lt": "2026-01-04||/d"}})", "2"},
      {R"({"d": {"gte": "2026-01-01||/M", "lt": "2026-01-01||+1M"}})", "4"},
      {R"({"d": {"gte": "now-1x"}})", "400 failed to parse date math [now-1x]"},
      {R"({"d": {"lt": "2026-13-01||"}})", "400 failed to parse date math [2026-13-01||]"},
      // Past the years 0000 to 9999 no instant is named.
      {R"({"d": {"lt": "now+999999999d/d"}})", "400 failed to parse date math [now+999999999d/d]"},
      {R"({"d": {"lt": "9999999999999999||/d"}})",
       "400 failed to parse date math [9999999999999999||/d]"},
      {R"({"d": {"lt": "9999-12-31||+1y"}})", "400 failed to parse date math [9999-12-31||+1y]"},
  };
  for (const auto& [range, want] : days) EXPECT_EQ(counted("days", range), want) << range;
}

TEST_F(EsEndpoints, SearchHitsAgreeWithTheirSql) {
  documents();
  // The last word occurs in no document, so the empty result is compared too.
  for (const char* word : {"fox", "dog", "quick", "database", "nothing"}) {
    const std::string q = std::string(R"({"query": {"match": {"body": ")") + word + "\"}}}";
    Json answer = body_of(search(ctx, admin, "docs", q));
    // The SQL count is the reference for both the search total and the count endpoint, which are
    // given the same body.
    auto counted = rows("SELECT count(*) FROM docs WHERE match(body, '" + std::string(word) + "')");
    ASSERT_EQ(counted.rows.size(), 1u);
    const Json& total = *answer.find("hits")->find("total")->find("value");
    EXPECT_EQ(total, Json(counted.rows[0][0].as_int())) << word;
    EXPECT_EQ(show(count(ctx, admin, "docs", q)),
              "200 {\"count\":" + std::to_string(counted.rows[0][0].as_int()) + "}");
    // The limit of 10 matches the page size a search uses when none is given, so the two lists can
    // be compared in full.
    auto hits = rows("SELECT * FROM docs WHERE match(body, '" + std::string(word) +
                     "') ORDER BY score() DESC LIMIT 10");
    const auto& list = *answer.find("hits")->find("hits")->as_array();
    ASSERT_EQ(list.size(), hits.rows.size()) << word;
    // A fixed number anchors the comparison: without it, two equally empty results would count as
    // agreement.
    if (std::string_view(word) == "fox") EXPECT_EQ(list.size(), 3u);
    if (list.empty()) continue;
    // The key's position is looked up by name, because SELECT * does not promise this test a
    // particular column order.
    std::size_t id_at = 0;
    while (id_at < hits.columns.size() && hits.columns[id_at] != "id") ++id_at;
    ASSERT_LT(id_at, hits.columns.size()) << msg::Response{hits}.debug_string();
    // Hits are compared position by position, so the ranking has to agree with the SQL order and
    // not just the set of ids.
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(*list[i].find("_id")->as_string(), std::to_string(hits.rows[i][id_at].as_int()));
      EXPECT_TRUE(list[i].find("_score")->is_number());
    }
    // Hits come in descending score order, so the first one carries the maximum.
    if (!list.empty()) EXPECT_EQ(*answer.find("hits")->find("max_score"), *list[0].find("_score"));
  }
  // The keyword column is searched as an exact term.
  Json tagged =
      body_of(search(ctx, admin, "docs", R"({"query": {"term": {"tag": "tech"}}, "sort": "_id"})"));
  // The two rows are ids 4 and 5, the ones tagged tech.
  EXPECT_EQ(*tagged.find("hits")->find("total")->find("value"), Json(2));
}

TEST_F(EsEndpoints, SearchAfterResumesAfterTheLastHitsSortValues) {
  documents();
  // Requests one page ordered by score and then id. The resume point is passed as the text of a
  // JSON array, and an empty string leaves it out for the first page.
  auto page = [&](const std::string& after, int size) {
    std::string body =
        R"({"query": {"match": {"body": "the dog fox"}}, "sort": [{"_score": {"order": "desc"}}, {"_id": "asc"}], "size": )" +
        std::to_string(size) + (after.empty() ? "" : ", \"search_after\": " + after) + "}";
    return body_of(search(ctx, admin, "docs", body));
  };
  Json all = page("", 10);
  // This is a reference into the answer above it, so that answer has to stay alive and unchanged
  // for the rest of the test. The same goes for the other references taken below.
  const auto& every = *all.find("hits")->find("hits")->as_array();
  // More than two hits are needed, or the second page would be empty and prove nothing.
  ASSERT_GE(every.size(), 4u);
  Json first = page("", 2);
  const Json& last = first.find("hits")->find("hits")->as_array()->back();
  EXPECT_EQ(base::json::to_string_compact(*last.find("sort")),
            base::json::to_string_compact(*every[1].find("sort")));
  // The last hit's sort values are sent back exactly as printed. The score must survive being
  // written and parsed again, since a changed value could repeat a hit or skip one at the page
  // boundary.
  Json rest = page(base::json::to_string_compact(*last.find("sort")), 10);
  const auto& tail = *rest.find("hits")->find("hits")->as_array();
  ASSERT_EQ(tail.size(), every.size() - 2);
  // The first page took two hits, so entry i of the rest must be entry i + 2 of the full list.
  for (std::size_t i = 0; i < tail.size(); ++i)
    EXPECT_EQ(*tail[i].find("_id"), *every[i + 2].find("_id")) << i;
}

TEST_F(EsEndpoints, AColumnSortedSearchHasNoScores) {
  documents();
  Json answer = body_of(
      search(ctx, admin, "docs", R"({"query": {"match": {"body": "fox"}}, "sort": ["_id"]})"));
  const auto& list = *answer.find("hits")->find("hits")->as_array();
  ASSERT_EQ(list.size(), 3u);
  std::string sorts;
  for (const Json& hit : list) {
    // The match query still selects the rows, but ordering by a column means that no score is
    // reported.
    EXPECT_TRUE(hit.find("_score")->is_null());
    sorts += base::json::to_string_compact(*hit.find("sort"));
  }
  // The bodies containing "fox" belong to ids 1, 3 and 6, and each hit's sort list holds just its
  // own key.
  EXPECT_EQ(sorts, "[1][3][6]");
  EXPECT_TRUE(answer.find("hits")->find("max_score")->is_null());
  // An empty sort is present but orders nothing; every hit still carries its empty list.
  Json unsorted =
      body_of(search(ctx, admin, "docs", R"({"query": {"match": {"body": "fox"}}, "sort": []})"));
  for (const Json& hit : *unsorted.find("hits")->find("hits")->as_array())
    EXPECT_EQ(base::json::to_string_compact(*hit.find("sort")), "[]");
}

TEST_F(EsEndpoints, HighlightAndExplainComeFromTheEngine) {
  documents();
  Json answer = body_of(search(ctx, admin, "docs", R"({
      "query": {"match": {"body": "lazy"}}, "explain": true,
      "highlight": {"pre_tags": ["<em>"], "post_tags": "</em>", "fields": {"body": {}}}})"));
  const auto& list = *answer.find("hits")->find("hits")->as_array();
  // The word occurs in the bodies of ids 1 and 2. The request gives one tag as a list and the
  // other as a plain string, and both forms are accepted.
  ASSERT_EQ(list.size(), 2u);
  for (const Json& hit : list) {
    const Json* fragments = hit.find("highlight")->find("body");
    // Stops before the fragments are read, because the next line dereferences the pointer and
    // takes the first element.
    ASSERT_TRUE(fragments && fragments->is_array());
    EXPECT_NE(fragments->as_array()->front().as_string()->find("<em>lazy</em>"), std::string::npos);
    const Json* explanation = hit.find("_explanation");
    ASSERT_NE(explanation, nullptr) << base::json::to_string_compact(hit);
    EXPECT_FALSE(explanation->is_null());
  }
  // highlight() outside a search query is the engine's refusal.
  auto refused = search(ctx, admin, "docs", R"({"highlight": {"fields": {"body": {}}}})");
  ASSERT_FALSE(refused);
  // Only the part of the engine's message that names the required predicates is checked, so the
  // wording around it may change.
  EXPECT_NE(refused.error().find("MATCH()/SEARCH()"), std::string::npos) << refused.error();
  // Without a search predicate there is nothing to explain.
  auto unexplained = search(ctx, admin, "docs", R"({"explain": true, "size": 1})");
  ASSERT_FALSE(unexplained);
  EXPECT_TRUE(unexplained.error().starts_with("explain: ")) << unexplained.error();
}

TEST_F(EsEndpoints, BackendSearchFieldsAndExplain) {
  documents();
  auto fields = ctx.backend().search_index_fields("docs");
  ASSERT_TRUE(fields);
  EXPECT_NE(std::find(fields->begin(), fields->end(),
                      std::pair<std::string, std::string>{"tag", "keyword"}),
            fields->end());
  // Only the keyword field is listed as exact; title and body are indexed too but do not appear.
  EXPECT_EQ(ExactFields::for_index(ctx.backend(), "docs").names,
            (std::set<std::string, std::less<>>{"tag"}));
  EXPECT_FALSE(ctx.backend().search_index_fields("nowhere"));
  // Parsing a whole statement is a short way to get a filter expression. The pointer taken from it
  // below refers into the parsed tree, so the tree must outlive the calls that use it.
  auto where = kvoril_sql::parser::parse("SELECT * FROM docs WHERE match(body, 'fox')");
  const ast::Expr* filter = &*where->get_if<ast::Select>()->filter;
  using kvoril_types::value::Value;
  // The result has two layers: the outer one tells whether the call worked, the inner one whether
  // the row has an explanation. Row 3 contains "fox" and has one; row 2 does not match, which is a
  // successful call with an empty inner value.
  auto found = ctx.backend().search_explain("docs", filter, Value::from_int(3));
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(*found);
  auto absent = ctx.backend().search_explain("docs", filter, Value::from_int(2));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(*absent);
  auto plain = ctx.backend().search_explain("docs", nullptr, Value::from_int(3));
  ASSERT_FALSE(plain);
  // The engine error as its display text.
  EXPECT_EQ(plain.error(), "type error: score explain needs a MATCH()/SEARCH() predicate");
  // An exception thrown while the write guard is held leaves the lock poisoned. This must stay at
  // the end of the test, since later calls on the same backend fail from here on.
  try {
    auto guard = ctx.backend().as_local()->lock().write();
    throw base::ThreadStop("simulated stop");
  } catch (const base::ThreadStop&) {
  }
  auto poisoned = ctx.backend().search_explain("docs", filter, Value::from_int(3));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "local lock poisoned");
  // The same call returned the fields at the start of the test; with the poisoned lock it returns
  // nothing.
  EXPECT_FALSE(ctx.backend().search_index_fields("docs"));
}

TEST_F(EsEndpoints, HitIdsAreTheKeysJsonText) {
  sql("CREATE TABLE u (PRIMARY KEY (id))");
  // The sixteen bytes are listed in the order in which the text form expected below prints them.
  kvoril_types::value::Uuid id{0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                               0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};
  auto r = shared::execute_bound_as(
      ctx, admin, "INSERT INTO u (id, n) VALUES (?, ?)",
      {kvoril_types::value::Value::from_uuid(id), kvoril_types::value::Value::from_int(1)});
  // A null pointer here means the response is not an error, so the insert went through.
  ASSERT_EQ(std::get_if<msg::Error>(&r.body), nullptr) << r.debug_string();
  Json answer = body_of(search(ctx, admin, "u", ""));
  // The id is the key's JSON text, and a UUID is a JSON string, so the quotes are part of the id.
  // An integer key such as 1 has no quotes in its JSON form and appears as plain 1.
  EXPECT_EQ(*answer.find("hits")->find("hits")->as_array()->front().find("_id"),
            Json("\"123e4567-e89b-12d3-a456-426614174000\""));
}

TEST_F(EsEndpoints, GetDocTriesTheTextThenTheInteger) {
  numbers(10);
  sql("CREATE TABLE s (PRIMARY KEY (k))");
  sql("INSERT INTO s (k, v) VALUES ('42', 1), ('abc', 2)");
  sql("CREATE TABLE pair (PRIMARY KEY (a, b))");
  // "007" and "+5" match only as integers, and the answer repeats them as they were written. "5a"
  // is no number and the twenty-digit id does not fit 64 bits, so only the text is tried and both
  // end in a plain 404. In table s the text '42' is found in the first pass. An unknown table also
  // gives 404, but with an error object in place of "found": false.
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"nums", "007"},
       R"(200 {"_id":"007","_index":"nums","_source":{"id":7,"label":"n7","v":2},"_version":1,"found":true})"},
      {{"nums", "+5"},
       R"(200 {"_id":"+5","_index":"nums","_source":{"id":5,"label":"n5","v":0},"_version":1,"found":true})"},
      {{"nums", "11"}, R"(404 {"_id":"11","_index":"nums","found":false})"},
      {{"nums", "5a"}, R"(404 {"_id":"5a","_index":"nums","found":false})"},
      {{"nums", "99999999999999999999"},
       R"(404 {"_id":"99999999999999999999","_index":"nums","found":false})"},
      {{"s", "42"},
       R"(200 {"_id":"42","_index":"s","_source":{"k":"42","v":1},"_version":1,"found":true})"},
      {{"s", "abc"},
       R"(200 {"_id":"abc","_index":"s","_source":{"k":"abc","v":2},"_version":1,"found":true})"},
      {{"pair", "1"}, "400 composite primary keys cannot map to _id"},
      {{"nowhere", "1"},
       R"(404 {"error":{"reason":"no such index (table) 'nowhere'","type":"illegal_argument_exception"},"status":404})"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(show(get_doc(ctx, admin, in.first, in.second)), want) << in.second;
  // Rights come before existence, so the answer does not tell which tables exist.
  for (const char* index : {"nums", "nowhere"})
    EXPECT_EQ(show(get_doc(ctx, "nobody", index, "1")),
              std::string(R"(403 {"error":{"reason":"permission denied: Select on )") + index +
                  R"j( (database default)","type":"illegal_argument_exception"},"status":403})j");
  // The statements run as the user, so the session entry's checks apply.
  auto denied = search(ctx, "nobody", "nums", "");
  ASSERT_FALSE(denied);
  // The first letter is left out so that the check holds whether the engine capitalizes the word
  // or not.
  EXPECT_NE(denied.error().find("ermission"), std::string::npos) << denied.error();
}

TEST_F(EsEndpoints, AnIndexNamesATableOfTheDefaultDatabaseEvenWithAPointInIt) {
  // Two tables could answer to this name: secret in the database other, with three rows, and one
  // in the default database whose own name contains the point, with one row. The differing row
  // counts and texts show which of them was read.
  sql("CREATE DATABASE other");
  sql("CREATE TABLE other.secret (PRIMARY KEY (id))");
  sql("INSERT INTO other.secret (id, v) VALUES (1, 'elsewhere'), (2, 'elsewhere'), (3, "
      "'elsewhere')");
  sql("CREATE TABLE \"other.secret\" (PRIMARY KEY (id))");
  sql("INSERT INTO \"other.secret\" (id, v) VALUES (1, 'here')");
  EXPECT_EQ(show(count(ctx, admin, "other.secret", "")), R"(200 {"count":1})");
  EXPECT_EQ(
      show(get_doc(ctx, admin, "other.secret", "1")),
      R"(200 {"_id":"1","_index":"other.secret","_source":{"id":1,"v":"here"},"_version":1,"found":true})");
  Json answer = body_of(search(ctx, admin, "other.secret", R"({"sort": "_id"})"));
  const auto& hits = *answer.find("hits")->find("hits")->as_array();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(*hits[0].find("_source")->find("v"), Json("here"));
  EXPECT_EQ(base::json::to_string_compact(*hits[0].find("sort")), "[1]");
  // A name holding the parser's own separator names no table of database "default".
  for (const char* target : {"/other\x1fsecret/_count", "/other\x1fsecret/_search"}) {
    // These requests go through the dispatcher, because the name has to arrive as part of a
    // request path. In the literal the escape ends before the "s", which is not a hexadecimal
    // digit.
    auto hidden = dispatch(ctx, admin, "GET", target, "");
    ASSERT_TRUE(hidden) << target;
    EXPECT_EQ(show(*hidden), "400 no such index (table) 'other\x1fsecret'") << target;
  }
  auto doc = dispatch(ctx, admin, "GET", "/other\x1fsecret/_doc/1", "");
  ASSERT_TRUE(doc);
  // The document endpoint answers with a JSON error object, where the control character is printed
  // as an escape; the count and search failures above carry the raw character in their text.
  EXPECT_EQ(show(*doc),
            "404 {\"error\":{\"reason\":\"no such index (table) 'other\\u001fsecret'\",\"type\":"
            "\"illegal_argument_exception\"},\"status\":404}");
}

TEST(EsPieces, HighlightItemCutsItsArgumentsShort) {
  // Builds the select item directly from a highlight object and returns its debug text. Options
  // for the field may be absent, in which case a null pointer is passed on.
  auto item_sql = [](const char* highlight) {
    auto h = base::json::parse(highlight);
    EXPECT_TRUE(h) << highlight;
    const Json* fields = h->find("fields");
    const Json* options = fields ? fields->find("f") : nullptr;
    ast::SelectItem item = highlight_item("f", options, *h);
    std::string out;
    item.append_debug(out);
    return out;
  };
  // Parses the expected call as SQL and prints it in the same debug form. The alias is part of
  // that text, so the built item has to carry the same one.
  auto parsed_item = [](const std::string& sql) {
    auto p = kvoril_sql::parser::parse("SELECT " + sql + " AS _es_hl_f FROM t");
    EXPECT_TRUE(p) << sql;
    std::string out;
    p->get_if<ast::Select>()->items.front().append_debug(out);
    return out;
  };
  // The arguments are positional, so a setting that differs from its default forces all those
  // before it to be written out: no_match_size 20 brings the size 150 and both tags along.
  // Trailing defaults are dropped, and 50 fragments are cut to 10. A field's own setting wins over
  // the outer one, but the unusable size "x" falls back to the outer 60.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"fields": {"f": {}}})", "highlight(f)"},
      {R"({"fields": {"f": {"number_of_fragments": 1}}})", "highlight(f)"},
      {R"({"fields": {"f": {"number_of_fragments": 50}}})",
       "highlight(f, 150, '<b>', '</b>', 0, 10)"},
      {R"({"fields": {"f": {"fragment_size": 80}}})", "highlight(f, 80)"},
      {R"({"fields": {"f": {"no_match_size": 20}}})", "highlight(f, 150, '<b>', '</b>', 20)"},
      {R"({"pre_tags": ["<i>", "<u>"], "fields": {"f": {"post_tags": "</i>"}}})",
       "highlight(f, 150, '<i>', '</i>')"},
      {R"({"fragment_size": 60, "fields": {"f": {"fragment_size": "x", "number_of_fragments": 3}}})",
       "highlight(f, 60, '<b>', '</b>', 0, 3)"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(item_sql(body), parsed_item(want)) << body;
}

TEST(EsPieces, FrameHelpers) {
  ast::Select base = select_from("idx");
  base.items.push_back(ast::SelectItem::wildcard());
  auto parsed = kvoril_sql::parser::parse("SELECT * FROM idx");
  ASSERT_TRUE(parsed);
  // The select built by hand must print exactly like the parsed statement, which shows that the
  // helper leaves no clause set that the parser would not.
  EXPECT_EQ(base.debug_string(), parsed->get_if<ast::Select>()->debug_string());
  // The quote stays a single character because the literal is a tree node and never passes through
  // SQL text.
  EXPECT_EQ(str_lit("it's").debug_string(), "Literal(String(\"it's\"))");

  auto rows = rows_of(msg::Response{msg::Rows{{"a"}, {{kvoril_types::value::Value::from_int(1)}}}});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->columns, std::vector<std::string>{"a"});
  auto error = rows_of(msg::Response{msg::Error{"table \"t\" does not exist"}});
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), "table \"t\" does not exist");
  // A response that is neither rows nor an error, such as a mutation result, is turned into a
  // failure that describes it, so a caller of rows_of sees either rows or an error text.
  auto other = rows_of(msg::Response{msg::Mutation{3}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "unexpected engine response: Mutation { affected: 3 }");

  // The status is given twice, as the answer's code and inside the body, and the two must agree.
  auto [status, body] = es_error(404, "gone");
  EXPECT_EQ(status, 404);
  body.sort_keys();
  EXPECT_EQ(base::json::to_string_compact(body),
            R"({"error":{"reason":"gone","type":"illegal_argument_exception"},"status":404})");
}

TEST(EsPieces, SortEntries) {
  // Prints each parsed entry as its field and direction, so the table below can check names, order
  // and defaults in one string.
  auto sorted = [](const char* text) {
    auto v = base::json::parse(text);
    // Keys are sorted before parsing, which fixes which member of a multi-member object comes
    // first: {"z": ..., "a": ...} is read as "a", and "z" is not used.
    v->sort_keys();
    auto s = parse_sort(*v);
    if (!s) return "error: " + s.error();
    std::string out;
    for (const auto& [f, d] : *s) out += f + (d ? " desc;" : " asc;");
    return out;
  };
  // Without an order, _score sorts descending and other fields ascending. The order word is
  // accepted in all lower or all upper case but not mixed, so "DESC" passes and "Desc" fails. An
  // empty list is valid and yields no entries, whereas a number as an entry is refused.
  const std::pair<const char*, const char*> cases[] = {
      {R"("_score")", "_score desc;"},
      {R"(["a", {"b": "desc"}, {"c": {"order": "desc"}}, {"d": "asc"}])",
       "a asc;b desc;c desc;d asc;"},
      {R"({"year": "desc"})", "year desc;"},
      {R"([{"_score": "desc"}, {"_score": {}}, {"_score": "asc"}])",
       "_score desc;_score desc;_score asc;"},
      {R"({"z": {"order": "desc"}, "a": {}})", "a asc;"},
      {R"({"year": "sideways"})", "error: unknown sort order [sideways]: use asc or desc"},
      {R"([{"d": {"order": "DESC"}}, {"e": "ASC"}])", "d desc;e asc;"},
      {R"([{"d": {"order": "Desc"}}])", "error: unknown sort order [Desc]: use asc or desc"},
      {R"([{"d": {"order": 1}}])", "error: unknown sort order [1]: use asc or desc"},
      {"[]", ""},
      {"[1]", "error: unsupported sort specification"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sorted(text), want) << text;
}

}  // namespace
}  // namespace kvoril_server::es
