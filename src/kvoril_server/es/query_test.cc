// The query DSL against the SQL each clause stands for: the built condition's debug form must
// equal the debug form of the parsed SQL condition.

#include "kvoril_server/es/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvoril_sql/parser.h"

namespace kvoril_server::es {
namespace {

namespace ast = kvoril_sql::ast;
using Json = base::json::Value;

// The debug form of the WHERE of `SELECT * FROM t WHERE <condition>`.
std::string sql_condition(const std::string& condition) {
  // The condition is pasted in without parentheses of its own, so the parser's precedence shapes
  // the tree. An expected text has to spell out any grouping that precedence would not give, as in
  // "n >= 1 AND (match(b, 'y') OR match(c, 'z'))".
  auto parsed = kvoril_sql::parser::parse("SELECT * FROM t WHERE " + condition);
  // A failure is returned as text, so a mistyped expected condition shows up in the caller's
  // comparison together with the parser's message. The prefix differs from the "error: " of
  // translate(), so broken SQL cannot pass for a refused query.
  if (!parsed) return "parse error: " + parsed.error().to_string();
  const auto* select = parsed->get_if<ast::Select>();
  // The null test has to come first: get_if gives null when the statement is not a SELECT, and the
  // short circuit keeps filter from being read through it.
  if (select == nullptr || !select->filter) return "no filter";
  return select->filter->debug_string();
}

Json json(std::string_view text) {
  auto v = base::json::parse(text);
  // EXPECT, not ASSERT: a fatal assertion returns from the function without a value, which a
  // function returning Json cannot do. The next line therefore leaves by hand before the empty
  // result is dereferenced.
  EXPECT_TRUE(v) << text;
  if (!v) return Json();
  // query_expr reads object members in byte order of their keys, and this call puts them in that
  // order. It is what makes {"title": "t", "body": "b"} resolve to body.
  v->sort_keys();
  // *v is an lvalue inside the local result, so without std::move the whole tree would be copied
  // on return.
  return std::move(*v);
}

// "" for no condition, "error: …" for a failure, else the condition's debug form.
std::string translate(std::string_view query, const ExactFields& exact = {}) {
  // The default `exact` has no keyword fields, no types and a now_ms of 0, so a term on a string
  // stays a plain comparison unless the test passes fields of its own.
  auto t = query_expr(json(query), exact);
  if (!t) return "error: " + t.error();
  // There are two layers to open: t holds either an error or a Condition, and the Condition may
  // itself be empty, which means the query restricts nothing. Both the empty Condition and "" in a
  // Case stand for that.
  return *t ? (*t)->debug_string() : "";
}

// Holds bare pointers and owns nothing, so the text behind them must outlive the Case.
struct Case {
  const char* query;
  const char* sql;  // the equivalent condition, "" for none, or "error: …"
};

// Mirrors the three outcomes of translate(). Empty and "error: " texts pass through unchanged, and
// the rest is parsed and printed again, so conditions are compared as trees: spacing in the
// expected SQL does not matter, while operand order and grouping do.
std::string expected(const Case& c) {
  std::string_view sql = c.sql;
  if (sql.empty() || sql.starts_with("error: ")) return std::string(sql);
  // Passes c.sql and not the view, because a string_view does not convert implicitly to the
  // std::string parameter.
  return sql_condition(c.sql);
}

TEST(QueryDsl, ClausesTranslateToTheirSqlConditions) {
  // The single inner list fills `names`; `types` stays empty. A string term on status thus becomes
  // match(), one on title goes to title.keyword, and one on body, which is not listed, stays body
  // = 'plain'.
  const ExactFields exact{{"status", "title.keyword"}};
  // Points worth keeping in mind when adding rows: range bounds come out lower bound first however
  // they are written; one non-string value in a terms list turns the entire list into comparisons,
  // as ["a", 1] does; and geo_bbox takes the smaller latitude and longitude before the larger
  // ones, whichever corners were given.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"match_all": {"boost": 2}})", ""},
      {R"({"match": {"title": "hello world"}})", "match(title, 'hello world')"},
      // Only the smallest key of an object counts.
      {R"({"match": {"title": "t", "body": "b"}})", "match(body, 'b')"},
      {R"({"match": {"age": 42}})", "match(age, '42')"},
      {R"({"match": {"flag": true}})", "match(flag, 'true')"},
      {R"({"match": {"title": {"query": "q", "operator": "and"}}})", "match(title, 'q')"},
      {R"({"match": {"title": {"value": "v"}}})", "match(title, 'v')"},
      {R"({"match_phrase": {"title": {"query": "a b", "slop": 2}}})",
       "match_phrase(title, 'a b', 2)"},
      {R"({"match_phrase": {"title": {"query": "a b", "slop": "2"}}})",
       "match_phrase(title, 'a b')"},
      {R"({"match_phrase_prefix": {"title": "qui"}})", "match_prefix(title, 'qui')"},
      {R"({"prefix": {"title": {"value": "qu"}}})", "match_prefix(title, 'qu')"},
      {R"({"fuzzy": {"title": {"value": "quikc", "fuzziness": 1}}})", "fuzzy(title, 'quikc', 1)"},
      {R"({"fuzzy": {"title": {"value": "quikc", "fuzziness": "AUTO"}}})", "fuzzy(title, 'quikc')"},
      {R"({"wildcard": {"title": "qu*k"}})", "wildcard(title, 'qu*k')"},
      {R"({"regexp": {"title": "qu.k"}})", "regexp(title, 'qu.k')"},
      {R"({"query_string": {"query": "title:fox AND dog", "default_field": "x"}})",
       "search('title:fox AND dog')"},
      {R"({"more_like_this": {"fields": ["body", "title"], "like": "some text"}})",
       "more_like_this(body, 'some text')"},
      {R"({"multi_match": {"query": "q", "fields": ["title"], "type": "phrase"}})",
       "match(title, 'q')"},
      {R"({"multi_match": {"query": "q", "fields": ["title", 7, "body"]}})",
       "match_best(title, body, 'q')"},
      {R"({"multi_match": {"query": "q", "fields": ["a", "b"], "type": "cross_fields"}})",
       "match_cross(a, b, 'q')"},
      {R"({"multi_match": {"query": "q", "fields": ["a", "b", "c"], "type": "most_fields"}})",
       "match(a, 'q') OR match(b, 'q') OR match(c, 'q')"},
      {R"({"term": {"status": "open"}})", "match(status, 'open')"},
      {R"({"term": {"title": {"value": "Exact Title"}}})",
       "match(\"title.keyword\", 'Exact Title')"},
      {R"({"term": {"status": 5}})", "status = 5"},
      {R"({"term": {"body": "plain"}})", "body = 'plain'"},
      {R"({"terms": {"status": ["a", "b"]}})", "match(status, 'a') OR match(status, 'b')"},
      {R"({"terms": {"status": ["a", 1]}})", "status = 'a' OR status = 1"},
      {R"({"terms": {"status": []}})", ""},
      {R"({"range": {"n": {"gte": 1, "lt": 5, "format": "x"}}})", "n >= 1 AND n < 5"},
      {R"({"range": {"n": {"lte": 2.5, "gt": 3}}})", "n > 3 AND n <= 2.5"},
      {R"({"range": {"n": {}}})", ""},
      {R"({"exists": {"field": "a.b"}})", "\"a.b\" IS NOT NULL"},
      {R"({"geo_distance": {"distance": "12km", "loc": "52.5,13.4"}})",
       "geo_distance(loc, 52.5, 13.4) <= 12000.0"},
      {R"({"geo_distance": {"distance_type": "arc", "distance": 12, "location": [13.4, 52.5]}})",
       "geo_distance(location, 52.5, 13.4) <= 12.0"},
      {R"({"geo_bounding_box": {"loc": {"top_left": {"lat": 53, "lon": 13}, "bottom_right": "52,14"}}})",
       "geo_bbox(loc, 52.0, 13.0, 53.0, 14.0)"},
      {R"({"geo_bounding_box": {"loc": {"top_right": [14, 53], "bottom_left": [13, 52]}}})",
       "geo_bbox(loc, 52.0, 13.0, 53.0, 14.0)"},
      {R"({"geo_bounding_box": {"loc": {"top_left": "53,13", "bottom": 52, "left": 13, "top": 53, "right": 14}}})",
       "geo_bbox(loc, 52.0, 13.0, 53.0, 14.0)"},
      {R"({"ids": {"values": [1]}})", "error: unsupported query type 'ids'"},
      {R"({"nested": {}})", "error: unsupported query type 'nested'"},
      {R"([])", "error: query must be an object"},
      {R"({"match": "x"})", "error: match expects an object"},
      {R"({"prefix": {}})", "error: prefix needs a field"},
      {R"({"regexp": {"t": {"query": 3, "value": "v"}}})",
       "error: regexp.t needs a query/value string"},
      {R"({"query_string": {}})", "error: query_string needs query: '<text>'"},
      {R"({"more_like_this": {"fields": [], "like": "x"}})",
       "error: more_like_this needs fields: [column]"},
      {R"({"more_like_this": {"fields": ["a"]}})", "error: more_like_this needs like: '<text>'"},
      {R"({"multi_match": {"fields": ["a"]}})", "error: multi_match needs query: '<text>'"},
      {R"({"multi_match": {"query": "q"}})", "error: multi_match needs fields: [...]"},
      {R"({"multi_match": {"query": "q", "fields": [1]}})",
       "error: multi_match needs at least one field"},
      {R"({"multi_match": {"query": "q", "fields": ["a", "b"], "type": "phrase"}})",
       "error: multi_match type 'phrase' is not supported"},
      {R"({"multi_match": {"query": "q", "fields": ["a^2", "b"]}})",
       "error: multi_match per-field ^boosts are not supported \xE2\x80\x94 declare <col>.boost on "
       "the "
       "search index instead"},
      {R"({"term": []})", "error: term expects an object"},
      {R"({"terms": {}})", "error: terms needs a field"},
      {R"({"terms": {"a": "x"}})", "error: terms expects an array"},
      {R"({"range": {"a": 1}})", "error: range bounds must be an object"},
      {R"({"exists": {"field": 1}})", "error: exists needs field"},
      {R"({"geo_distance": {"loc": "1,2"}})", "error: geo_distance needs `distance`"},
      {R"({"geo_distance": {"distance": "5 kilometres", "loc": "bad"}})",
       "error: unsupported distance unit 'kilometres'"},
      {R"({"geo_distance": {"distance": 5}})", "error: geo_distance needs a field entry"},
      {R"j({"geo_distance": {"distance": 5, "loc": "Point(13.4 52.5)"}})j",
       "error: geo_distance.loc: point string must be \"lat,lon\" or WKT POINT (geohash is not "
       "supported)"},
      {R"({"geo_bounding_box": {"loc": {"top_left": "x,1", "bottom_right": "1,1"}}})",
       "error: geo_bounding_box.top_left: bad point latitude"},
      {R"({"geo_bounding_box": {"loc": {"top": 1, "bottom": "2"}}})",
       "error: geo_bounding_box needs corners or `bottom`"},
      {R"({"geo_bounding_box": {"loc": 5}})",
       "error: geo_bounding_box field spec must be an object"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing row, and the
  // streamed query tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(translate(c.query, exact), expected(c)) << c.query;
}

// Required clauses are split in two. Those that use search are joined with AND as the first
// argument of boosted(), with the should clauses after it, while structured ones stay outside and
// in front: match(a) with n >= 1 and two shoulds gives n >= 1 AND boosted(match(a), match(b),
// match(c)). With no search clause among must and filter there is nothing to boost, hence the
// error row.
TEST(QueryDsl, BoolCombinesRequiredOptionalAndScoringClauses) {
  // The count is accepted as an integer or as a string with an optional sign, so "+1" equals 1,
  // while 1.0, "50%" and true are refused as not being numbers. A 2 is readable but unsupported,
  // which has its own message. The row with 7 passes because a bool made up of should clauses
  // alone is an OR regardless.
  const Case cases[] = {
      {R"({"bool": {"must": [{"match": {"a": "x"}}], "should": [{"match": {"b": "y"}}]}})",
       "boosted(match(a, 'x'), match(b, 'y'))"},
      {R"({"bool": {"must": [{"match": {"a": "x"}}, {"range": {"n": {"gte": 1}}}],
                    "should": [{"match": {"b": "y"}}, {"match": {"c": "z"}}]}})",
       "n >= 1 AND boosted(match(a, 'x'), match(b, 'y'), match(c, 'z'))"},
      // A negated search clause is search-using and goes inside the scoring call.
      {R"({"bool": {"filter": {"match": {"a": "x"}}, "must_not": [{"match": {"d": "w"}}],
                    "should": [{"match": {"b": "y"}}]}})",
       "boosted(match(a, 'x') AND NOT match(d, 'w'), match(b, 'y'))"},
      {R"({"bool": {"filter": [{"range": {"n": {"gte": 1}}}], "should": [{"match": {"b": "y"}}]}})",
       "error: bool.should beside a non-search must/filter cannot boost scores; set "
       "minimum_should_match: 1 to make the should clauses required instead"},
      {R"({"bool": {"filter": [{"range": {"n": {"gte": 1}}}], "should": [{"match": {"b": "y"}}],
                    "minimum_should_match": 1}})",
       "n >= 1 AND match(b, 'y')"},
      {R"({"bool": {"filter": [{"range": {"n": {"gte": 1}}}], "should": [{"match": {"b": "y"}}, {"match": {"c": "z"}}],
                    "minimum_should_match": "+1"}})",
       "n >= 1 AND (match(b, 'y') OR match(c, 'z'))"},
      {R"({"bool": {"filter": [{"range": {"n": {"gte": 1}}}], "should": [{"match": {"b": "y"}}],
                    "minimum_should_match": 2}})",
       "error: minimum_should_match: 2 is not supported (only 0 or 1)"},
      {R"({"bool": {"must": {"match": {"a": "x"}}, "should": [{"match": {"b": "y"}}],
                    "minimum_should_match": 1.0}})",
       "error: minimum_should_match must be a number"},
      {R"({"bool": {"must": {"match": {"a": "x"}}, "should": [{"match": {"b": "y"}}],
                    "minimum_should_match": "50%"}})",
       "error: minimum_should_match must be a number"},
      {R"({"bool": {"must": {"match": {"a": "x"}}, "should": [{"match": {"b": "y"}}],
                    "minimum_should_match": true}})",
       "error: minimum_should_match must be a number"},
      // One sign at most.
      {R"({"bool": {"must": {"match": {"a": "x"}}, "should": [{"match": {"b": "y"}}],
                    "minimum_should_match": "+-1"}})",
       "error: minimum_should_match must be a number"},
      // Only optional clauses: their OR, whatever the count says.
      {R"({"bool": {"should": [{"range": {"m": {"lt": 2}}}, {"term": {"n": 3}}], "minimum_should_match": 7}})",
       "m < 2 OR n = 3"},
      // Without must or filter one should clause must match; must_not does not count.
      {R"({"bool": {"must_not": [{"term": {"level": "error"}}], "should": [{"match": {"msg": "panic"}}]}})",
       "NOT level = 'error' AND match(msg, 'panic')"},
      {R"({"bool": {"must_not": [{"match": {"level": "error"}}],
                    "should": [{"match": {"msg": "panic"}}, {"match": {"msg": "calm"}}]}})",
       "NOT match(level, 'error') AND (match(msg, 'panic') OR match(msg, 'calm'))"},
      // An explicit 0 keeps them scoring only.
      {R"({"bool": {"must_not": [{"match": {"level": "error"}}], "should": [{"match": {"msg": "panic"}}],
                    "minimum_should_match": 0}})",
       "boosted(NOT match(level, 'error'), match(msg, 'panic'))"},
      // A lone object is one clause for every list, so a must_not still excludes.
      {R"({"bool": {"must_not": {"term": {"n": 3}}}})", "NOT n = 3"},
      {R"({"bool": {"must": {"match": {"a": "x"}}, "should": {"match": {"b": "y"}}}})",
       "boosted(match(a, 'x'), match(b, 'y'))"},
      {R"({"bool": {"must": [{"match_all": {}}, {}], "should": [], "boost": 3}})", ""},
      {R"({"bool": {"must": [{"term": {"a": 1}}, {"term": {"b": 2}}, {"term": {"c": 3}}]}})",
       "a = 1 AND b = 2 AND c = 3"},
      {R"({"bool": {"must": [{"bool": {"must_not": [{"ids": {}}]}}]}})",
       "error: unsupported query type 'ids'"},
      {R"({"bool": {"must": [7]}})", "error: query must be an object"},
  };
  // No fields are passed here, so {"term": {"level": "error"}} is expected as level = 'error' and
  // counts as a structured clause, not as a search.
  for (const Case& c : cases) EXPECT_EQ(translate(c.query), expected(c)) << c.query;
}

// Should clauses beside a search are one search expression: the structured ones become the
// search index's range and term queries, on the fields the index holds.
TEST(QueryDsl, StructuredShouldClausesBesideASearchBecomeSearchQueries) {
  ExactFields exact;
  // These names appear in `types` as well. A string term on tag is expected to move to tag.keyword
  // through this set, although tag itself is a text field.
  exact.names = {"kw", "tag.keyword"};
  // The type decides how a value is written: the long n turns -3 into the one-value range [-3 TO
  // -3], the boolean ok becomes ok:false, and keyword bounds holding a space are quoted. A range
  // on the text field body is refused just like one on the unlisted nope.
  exact.types = {{"body", "text"}, {"kw", "keyword"},          {"n", "long"},  {"ok", "boolean"},
                 {"tag", "text"},  {"tag.keyword", "keyword"}, {"w", "double"}};
  // The search clause that makes a should list mixed. Without one the neighbours would stay
  // ordinary comparisons, as the row with w < 2 OR nope = 1 shows.
  const std::string match = R"({"match": {"body": "bebe"}})";
  // Puts the clause under test ahead of the match, so its translation is the left operand of the
  // expected OR. With an empty range nothing is left of it and the match stands alone.
  auto should = [&](std::string clause) {
    return R"({"bool": {"should": [)" + clause + ", " + match + "]}}";
  };
  // The queries are owned strings because they are assembled at run time. In the expected texts a
  // square bracket includes its bound and a curly one excludes it, and a two-sided range is two
  // open-ended searches joined by AND: gt 1 with lte 3 gives {1 TO *] and [* TO 3].
  const std::pair<std::string, const char*> cases[] = {
      {should(R"({"range": {"n": {"lt": 10}}})"), "search('n:[* TO 10}') OR match(body, 'bebe')"},
      {should(R"({"range": {"w": {"gte": -1.5, "lt": 5}}})"),
       "(search('w:[-1.5 TO *]') AND search('w:[* TO 5}')) OR match(body, 'bebe')"},
      {should(R"({"range": {"n": {"gt": 1, "lte": 3}}})"),
       "(search('n:{1 TO *]') AND search('n:[* TO 3]')) OR match(body, 'bebe')"},
      {should(R"({"range": {"n": {}}})"), "match(body, 'bebe')"},
      {should(R"({"term": {"n": -3}})"), "search('n:[-3 TO -3]') OR match(body, 'bebe')"},
      {should(R"({"term": {"ok": {"value": false}}})"),
       "search('ok:false') OR match(body, 'bebe')"},
      {should(R"({"terms": {"n": [1, 2]}})"),
       "(search('n:[1 TO 1]') OR search('n:[2 TO 2]')) OR match(body, 'bebe')"},
      {should(R"({"term": {"tag": "x y"}})"), "match(tag.keyword, 'x y') OR match(body, 'bebe')"},
      {should(R"({"range": {"kw": {"gte": "a b", "lt": "m"}}})"),
       R"((search('kw:["a b" TO *]') AND search('kw:[* TO m}')) OR match(body, 'bebe'))"},
      {should(R"({"bool": {"must": [{"range": {"n": {"gt": 1}}}, {"term": {"ok": true}}]}})"),
       "(search('n:{1 TO *]') AND search('ok:true')) OR match(body, 'bebe')"},
      // Beside a scored must, and with one should clause required.
      {R"({"bool": {"must": [{"match": {"body": "x"}}], "should": [{"range": {"n": {"gte": 1}}}]}})",
       "boosted(match(body, 'x'), search('n:[1 TO *]'))"},
      {R"({"bool": {"filter": [{"range": {"n": {"gte": 1}}}], "minimum_should_match": 1,
                    "should": [{"range": {"w": {"lt": 2}}}, )" +
           match + "]}}",
       "n >= 1 AND (search('w:[* TO 2}') OR match(body, 'bebe'))"},
      // Structured clauses among themselves stay comparisons.
      {R"({"bool": {"filter": [{"range": {"n": {"gte": 1}}}], "minimum_should_match": 1,
                    "should": [{"range": {"w": {"lt": 2}}}, {"term": {"nope": 1}}]}})",
       "n >= 1 AND (w < 2 OR nope = 1)"},
      {should(R"({"range": {"nope": {"lt": 1}}})"),
       "error: bool mixes full-text and structured clauses; field 'nope' is not on the search "
       "index"},
      {should(R"({"range": {"body": {"lt": 1}}})"),
       "error: bool mixes full-text and structured clauses; field 'body' is not on the search "
       "index"},
      {should(R"({"term": {"tag.keyword": 5}})"),
       "error: bool mixes full-text and structured clauses; field 'tag.keyword' is not on the "
       "search "
       "index"},
      {should(R"({"exists": {"field": "n"}})"),
       "error: bool mixes full-text and structured clauses; field 'n' is not on the search index"},
  };
  // c_str() stays valid because the pair lives in the array for the entire loop, while the
  // temporary Case is gone at the end of the statement.
  for (const auto& [query, sql] : cases)
    EXPECT_EQ(translate(query, exact), expected(Case{query.c_str(), sql})) << query;
}

TEST(QueryDsl, NestingIsRefusedPastItsLimit) {
  // Built as a tree, past what the HTTP body's reader would let through.
  auto nested = [](int levels) {
    // The innermost term is itself level 1, which is why the loop below starts at 1: nested(256)
    // adds 255 bool wrappers around it.
    Json q = json(R"({"term": {"n": 1}})");
    for (int i = 1; i < levels; ++i) {
      Json must = Json::array();
      // Moves the tree built so far into the new array, so it is not copied again at each level. q
      // is left moved-from and must be given a fresh object before it is used again, which happens
      // two statements later.
      must.push_back(std::move(q));
      Json b = Json::object();
      b.add_member("must", std::move(must));
      q = Json::object();
      // Each object made here has a single member, so the tree already meets the key order
      // query_expr expects and needs no sort_keys.
      q.add_member("bool", std::move(b));
    }
    return q;
  };
  // Calls query_expr directly because translate() takes text and would send the query through the
  // JSON reader.
  auto deepest = query_expr(nested(kMaxQueryDepth), ExactFields{});
  // A fatal assertion, since the next line dereferences the result.
  ASSERT_TRUE(deepest) << deepest.error();
  // A bool with one must clause adds no node of its own, so 255 wrappers reduce to the bare
  // comparison.
  EXPECT_EQ((*deepest)->debug_string(), sql_condition("n = 1"));
  // One level past the limit, so the pair of calls pins the exact boundary: 256 is accepted and
  // 257 refused.
  auto over = query_expr(nested(kMaxQueryDepth + 1), ExactFields{});
  ASSERT_FALSE(over);
  // The limit is written out in this text, so a change of kMaxQueryDepth has to be carried over
  // here.
  EXPECT_EQ(over.error(), "query nested too deeply (more than 256 levels)");
}

// The answer decides where bool puts a clause, inside boosted() or beside it as a comparison, so a
// search hidden below NOT, AND or OR must be found too.
TEST(QueryDsl, SearchUseIsSeenThroughNotAndOrButNotOtherFunctions) {
  auto uses = [](const std::string& condition) {
    auto parsed = kvoril_sql::parser::parse("SELECT * FROM t WHERE " + condition);
    EXPECT_TRUE(parsed) << condition;
    return expr_uses_search(*parsed->get_if<ast::Select>()->filter);
  };
  EXPECT_TRUE(uses("n = 1 AND NOT match(a, 'x')"));
  EXPECT_TRUE(uses("n = 1 OR (m = 2 AND fuzzy(a, 'x'))"));
  EXPECT_TRUE(uses("boosted(match(a, 'x'), match(b, 'y'))"));
  // Being a function call is not enough: lower() and geo_distance() are calls inside comparisons,
  // and neither counts as a search.
  EXPECT_FALSE(uses("n = 1 AND lower(a) = 'x'"));
  EXPECT_FALSE(uses("geo_distance(loc, 1.0, 2.0) <= 5.0"));
}

TEST(QueryDsl, MergeAndKeepsWhicheverSideIsPresent) {
  auto a = ast::Expr::column("a");
  auto b = ast::Expr::column("b");
  // a and b are passed as lvalues to by-value parameters, so they are copied and remain usable in
  // the checks below. The first argument must end up as the left operand.
  EXPECT_EQ(merge_and(a, b)->debug_string(), sql_condition("a AND b"));
  EXPECT_EQ(merge_and(std::nullopt, b)->debug_string(), b.debug_string());
  EXPECT_EQ(merge_and(a, std::nullopt)->debug_string(), a.debug_string());
  // Checks that the result is empty, meaning no restriction at all, and not that some condition is
  // false.
  EXPECT_FALSE(merge_and(std::nullopt, std::nullopt));
}

TEST(GeoReaders, DistancesAndTheirUnits) {
  struct DistanceCase {
    const char* json;
    // NaN can mark failure because it is not a valid distance, whereas 0 is one and appears in the
    // table.
    double metres;  // NaN: fails with `error`
    const char* error;
  };
  // A bare number and a string without a unit are both metres, and units ignore case and
  // surrounding spaces. Worked values: 1.5mi is 1.5 * 1609.344 = 2414.016, and 3 nmi is 3 * 1852 =
  // 5556. Exponents are not read in strings, so "1e3m" is the number 1 followed by the unit "e3m".
  const DistanceCase cases[] = {
      {"12", 12, ""},
      {R"("12")", 12, ""},
      {R"("12km")", 12000, ""},
      {R"(" 12 KM ")", 12000, ""},
      {R"("1.5mi")", 2414.016, ""},
      {R"("3 nmi")", 5556, ""},
      {R"("10ft")", 3.048, ""},
      {R"("0")", 0, ""},
      {"-0.0", 0, ""},
      {R"("5 kilometres")", NAN, "unsupported distance unit 'kilometres'"},
      {R"("1e3m")", NAN, "unsupported distance unit 'e3m'"},
      {R"("3 nautical miles")", NAN, "unsupported distance unit 'nautical miles'"},
      {R"("km")", NAN, "bad distance 'km'"},
      {R"(" 1.2.3 m")", NAN, "bad distance '1.2.3 m'"},
      {R"("-5km")", NAN, "`distance` must be a non-negative finite number"},
      {"-5", NAN, "`distance` must be a non-negative finite number"},
      {"true", NAN, "`distance` must be a number (metres) or a string like \"5km\""},
  };
  for (const auto& c : cases) {
    auto d = geo_distance_meters(json(c.json));
    // Needs isnan, since NaN compares unequal even to itself.
    if (std::isnan(c.metres)) {
      // Fatal, because error() may be read only when the result holds no value.
      ASSERT_FALSE(d) << c.json;
      EXPECT_EQ(d.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(d) << c.json << ": " << d.error();
      // Compares within a few units in the last place, as a product such as 1.5 * 1609.344 need
      // not round to the same double as the decimal literal. It also treats -0.0 and 0 as equal.
      EXPECT_DOUBLE_EQ(*d, c.metres) << c.json;
    }
  }
}

TEST(GeoReaders, PointShapes) {
  // One point in every accepted shape. The plain string has latitude first, while WKT and arrays
  // have longitude first, so swapping the numbers in a row would change the point. A third WKT
  // coordinate and unknown object members such as z are ignored.
  for (const char* same :
       {R"j("52.5,13.4")j", R"j(" 52.5 , 13.4 ")j", R"j("POINT (13.4 52.5)")j",
        R"j("point(13.4   52.5 7)")j", "[13.4, 52.5]", R"j({"lon": 13.4, "lat": 52.5, "z": 1})j"}) {
    auto p = geo_point(json(same));
    ASSERT_TRUE(p) << same << ": " << p.error();
    // The result has latitude first whatever the order of the input.
    EXPECT_DOUBLE_EQ(p->first, 52.5) << same;
    EXPECT_DOUBLE_EQ(p->second, 13.4) << same;
  }
  // WKT is recognised as POINT or point; the mixed-case Point falls through to the general string
  // message. "POINT 13.4 52.5" is recognised but lacks its parentheses, hence the different error.
  // Values that are not finite are refused in each string form, and arrays and objects must hold
  // real numbers, not numeric strings.
  const std::pair<const char*, const char*> failures[] = {
      {R"j("Point(13.4 52.5)")j",
       "point string must be \"lat,lon\" or WKT POINT (geohash is not supported)"},
      {R"("u33dc0")", "point string must be \"lat,lon\" or WKT POINT (geohash is not supported)"},
      {R"("POINT 13.4 52.5")", "bad WKT point"},
      {R"j("POINT (13.4)")j", "bad WKT point"},
      {R"j("POINT (13.4 x)")j", "bad WKT point"},
      {R"("52.5,")", "bad point longitude"},
      {R"("a,13")", "bad point latitude"},
      {R"("nan,13")", "bad point latitude"},
      {R"("+-52.5,13")", "bad point latitude"},
      {R"("52.5,-inf")", "bad point longitude"},
      {R"j("POINT (inf 52.5)")j", "bad WKT point"},
      {"[1, 2, 3]", "point array must be [lon, lat]"},
      {R"([1, "2"])", "point array must be [lon, lat] numbers"},
      {R"({"lat": 1})", "point object needs numeric `lon`"},
      {R"({"lat": "1", "lon": 2})", "point object needs numeric `lat`"},
      {"7", "unsupported point shape"},
  };
  // The messages carry no clause name; the "geo_distance.loc: " prefix seen in the query rows is
  // added around them by the clause.
  for (const auto& [text, error] : failures) {
    auto p = geo_point(json(text));
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error(), error) << text;
  }
}

TEST(GeoReaders, FieldSkipsOptionMembers) {
  // After sorting, _name, boost and distance all come before where, so the reader has to step over
  // three option members to reach the field.
  auto f = geo_field("geo_distance",
                     json(R"({"distance": 1, "_name": "n", "boost": 2, "where": [1, 2]})"));
  ASSERT_TRUE(f);
  // Reads the name alone, which is an owned string. The other half of the pair is a pointer, and
  // the temporary spec passed above no longer exists at this point, so it must not be followed
  // here.
  EXPECT_EQ(f->first, "where");
  // type counts as an option as well, so nothing is left that could be a field, and the error
  // names the clause passed in as the first argument.
  auto none = geo_field("geo_distance", json(R"({"distance": 1, "type": "x"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "geo_distance needs a field entry");
}

}  // namespace
}  // namespace kvoril_server::es
