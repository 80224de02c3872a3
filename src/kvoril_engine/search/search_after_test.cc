// AFTER pages of a search: every page against a brute-force model of the total order (random
// rows with tied scores, tied and NULL sort values, residual filters), the fetch sizes, ties cut
// by a ranked fetch in the worst order, the depth limits, and the refusal texts.

#include "kvoril_engine/search/search_after.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>

#include "kvoril_engine/catalog/names.h"
#include "kvoril_engine/exec/db/runner.h"
#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/testing/read_only_reads.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_sql/parser.h"

namespace kvoril_engine::search {
namespace {

using exec::Expr;
using exec::ScoredRow;
using exec::Value;
using exec::testing::ScriptDriver;
using kvoril_types::value::Array;
using Lines = std::vector<std::string>;

const Lines kOk{"ok"};

exec::Bytes key_of(std::int64_t id) {
  return Value::from_array(Array{Value::from_int(id)}).encode_key();
}

using Highlights =
    decltype(std::declval<const exec::SearchSqlLayer&>().collect_highlights({}))::value_type;

// The node's own reads, noting the size of every fetch; `fake_ranked` / `fake_sorted`, when set,
// answer instead of the index.
class CountingReads final : public exec::testing::ReadOnlyReads {
 public:
  explicit CountingReads(const exec::Database& db) : ReadOnlyReads(db) {}
  std::vector<std::optional<std::uint64_t>> ranked;
  std::vector<std::uint64_t> sorted;
  std::vector<bool> sorted_answered;
  std::function<std::vector<ScoredRow>(std::uint64_t)> fake_ranked;
  std::function<std::vector<ScoredRow>(std::uint64_t)> fake_sorted;

  R<std::vector<ScoredRow>> search(std::string_view table, const exec::SearchQuery& query,
                                   std::optional<std::uint64_t> limit, const Expr* filter,
                                   const Highlights& h) override {
    ranked.push_back(limit);
    if (fake_ranked) return fake_ranked(limit.value_or(UINT64_MAX));
    return LocalReads::search(table, query, limit, filter, h);
  }
  R<std::optional<std::vector<ScoredRow>>> search_sorted(
      std::string_view table, const exec::SearchQuery& query, const exec::SortSpec& sort,
      std::optional<std::uint64_t> limit, const Expr* filter, const Highlights& h) override {
    sorted.push_back(limit.value_or(UINT64_MAX));
    if (fake_sorted) return std::optional(fake_sorted(*limit));
    auto out = LocalReads::search_sorted(table, query, sort, limit, filter, h);
    if (out) sorted_answered.push_back(out->has_value());
    return out;
  }
};

class SearchAfterTest : public ::testing::Test {
 protected:
  SearchAfterTest() : driver_(exec::testing::fresh_dir("search_after"), exec::EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), kOk);
  }
  Lines sql(const std::string& text) { return driver_.exec(text); }

  void create_docs(const std::string& index_with = "price.type = 'long'") {
    ASSERT_EQ(sql("CREATE TABLE docs (PRIMARY KEY (id))"), kOk);
    ASSERT_EQ(sql("CREATE SEARCH INDEX s ON docs (body, price) WITH (" + index_with + ")"), kOk);
  }
  // Inserts the rows in the order given, committing the index after every `batch` rows so that
  // the index holds several segments.
  struct Row {
    std::int64_t id;
    std::string body;
    std::optional<std::int64_t> price;
  };
  void insert(const std::vector<Row>& rows, std::size_t batch) {
    for (std::size_t at = 0; at < rows.size(); at += batch) {
      std::string text = "INSERT INTO docs (id, body, price) VALUES ";
      for (std::size_t i = at; i < std::min(rows.size(), at + batch); ++i) {
        const Row& r = rows[i];
        if (i != at) text += ", ";
        text += "(" + std::to_string(r.id) + ", '" + r.body + "', " +
                (r.price ? std::to_string(*r.price) : "NULL") + ")";
      }
      const std::size_t n = std::min(rows.size(), at + batch) - at;
      ASSERT_EQ(sql(text), Lines{"affected " + std::to_string(n)});
      // A search on the write side commits what was fed.
      ASSERT_FALSE(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') LIMIT 1").empty());
    }
  }

  // The SELECT on the read side, with the AFTER clause's two values put in as given.
  exec::EResult<exec::ResultSet> page(const std::string& select, const Value& last_sort,
                                      const Value& last_key, CountingReads* reads = nullptr) {
    auto st = kvoril_sql::parser::parse(select);
    EXPECT_TRUE(st.has_value()) << select;
    auto* s = st->get_if<kvoril_sql::ast::Select>();
    s->after = std::vector<Expr>{Expr::literal(last_sort), Expr::literal(last_key)};
    names::resolve_statement(*st, "default");
    CountingReads own(*driver_.db());
    auto out = exec::run(*st, reads != nullptr ? *reads : own);
    if (!out) return std::unexpected(std::move(out.error()));
    EXPECT_TRUE(out->rows_value() != nullptr);
    return *out->rows_value();
  }

  // The SELECT on the read side as written, rows as (id, second column).
  std::vector<std::pair<std::int64_t, Value>> plain_page(const std::string& select) {
    auto st = kvoril_sql::parser::parse(select);
    EXPECT_TRUE(st.has_value()) << select;
    names::resolve_statement(*st, "default");
    CountingReads reads(*driver_.db());
    auto out = exec::run(*st, reads);
    EXPECT_TRUE(out.has_value()) << select << ": " << out.error().to_string();
    std::vector<std::pair<std::int64_t, Value>> rows;
    if (!out || out->rows_value() == nullptr) return rows;
    for (const auto& r : out->rows_value()->rows) rows.emplace_back(*r[0].get_int(), r[1]);
    return rows;
  }

  // Every page from the start of the order, by LIMIT; each page's rows as (id, sort value).
  // `first_sort` and `first_key` are a cursor before every row.
  std::vector<std::vector<std::pair<std::int64_t, Value>>> all_pages(const std::string& select,
                                                                     Value first_sort,
                                                                     Value first_key) {
    std::vector<std::vector<std::pair<std::int64_t, Value>>> pages;
    Value sort = std::move(first_sort), key = std::move(first_key);
    for (int guard = 0; guard < 2000; ++guard) {
      auto rs = page(select, sort, key);
      EXPECT_TRUE(rs.has_value()) << select << ": " << rs.error().to_string();
      if (!rs || rs->rows.empty()) return pages;
      std::vector<std::pair<std::int64_t, Value>> rows;
      for (const auto& r : rs->rows) rows.emplace_back(*r[0].get_int(), r[1]);
      key = Value::from_int(rows.back().first);
      sort = rows.back().second;
      pages.push_back(std::move(rows));
    }
    ADD_FAILURE() << "paging did not end: " << select;
    return pages;
  }

  ScriptDriver driver_;
};

constexpr const char* kBodies[] = {
    "fox",        "red fox",         "fox fox",  "a fox near the tree",
    "dog",        "fox dog fox dog", "lazy cat", "the quick brown fox",
    "fox fox fox"};

bool has_fox(const std::string& body) {
  std::size_t at = 0;
  while ((at = body.find("fox", at)) != std::string::npos) {
    const bool starts = at == 0 || body[at - 1] == ' ';
    const bool ends = at + 3 == body.size() || body[at + 3] == ' ';
    if (starts && ends) return true;
    at += 3;
  }
  return false;
}

std::vector<std::int64_t> ids_of(
    const std::vector<std::vector<std::pair<std::int64_t, Value>>>& pages) {
  std::vector<std::int64_t> ids;
  for (const auto& p : pages)
    for (const auto& r : p) ids.push_back(r.first);
  return ids;
}

// Every page but the last holds LIMIT rows, the last one at most LIMIT and at least one.
void expect_full_pages(const std::vector<std::vector<std::pair<std::int64_t, Value>>>& pages,
                       std::size_t limit, const std::string& what) {
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i + 1 < pages.size()) {
      EXPECT_EQ(pages[i].size(), limit) << what << " page " << i;
    } else {
      EXPECT_GE(pages[i].size(), 1u) << what;
      EXPECT_LE(pages[i].size(), limit) << what;
    }
  }
}

// Random rows inserted in random key order over several segments: bodies repeat, so scores tie
// in long runs; prices repeat and some are NULL. Pages by score and by price, with and without
// a residual filter, concatenate to the model's order exactly.
TEST_F(SearchAfterTest, PagesFollowTheModelOrder) {
  std::mt19937_64 rng(94);
  for (const bool with_nulls : {false, true}) {
    SCOPED_TRACE(with_nulls ? "NULL prices" : "no NULL prices");
    if (with_nulls) {
      ASSERT_EQ(sql("DROP SEARCH INDEX s"), kOk);
      ASSERT_EQ(sql("DROP TABLE docs"), kOk);
    }
    create_docs();
    std::vector<Row> rows;
    for (std::int64_t id = 0; id < 400; ++id) {
      std::optional<std::int64_t> price = static_cast<std::int64_t>(rng() % 40);
      if (with_nulls && rng() % 5 == 0) price.reset();
      rows.push_back({id * 3 - 500, kBodies[rng() % std::size(kBodies)], price});
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    insert(rows, 150);

    const struct {
      std::string where;
      std::function<bool(const Row&)> keep;
    } filters[] = {
        {"MATCH(body, 'fox')", [](const Row& r) { return has_fox(r.body); }},
        {"MATCH(body, 'fox') AND price < 4",
         [](const Row& r) { return has_fox(r.body) && r.price && *r.price < 4; }},
    };
    for (const auto& filter : filters) {
      std::vector<Row> matching;
      for (const Row& r : rows)
        if (filter.keep(r)) matching.push_back(r);
      ASSERT_GT(matching.size(), 10u);

      // The model of score order: every match's score from one unbounded ranked search, then
      // larger score first, ties by id (key order of the integers).
      auto st = kvoril_sql::parser::parse("SELECT id, score() FROM docs WHERE " + filter.where +
                                          " ORDER BY score() DESC LIMIT 100000");
      ASSERT_TRUE(st.has_value());
      names::resolve_statement(*st, "default");
      CountingReads reads(*driver_.db());
      auto ranked = exec::run(*st, reads);
      ASSERT_TRUE(ranked.has_value()) << ranked.error().to_string();
      std::vector<std::pair<double, std::int64_t>> model;
      for (const auto& r : ranked->rows_value()->rows)
        model.emplace_back(*r[1].get_float(), *r[0].get_int());
      ASSERT_EQ(model.size(), matching.size());
      std::sort(model.begin(), model.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });
      std::vector<std::int64_t> by_score;
      for (const auto& m : model) by_score.push_back(m.second);

      for (const std::size_t limit : {1u, 7u, 50u}) {
        const std::string select = "SELECT id, score() FROM docs WHERE " + filter.where +
                                   " ORDER BY score() DESC LIMIT " + std::to_string(limit);
        auto pages = all_pages(select, Value::from_float(1e300), Value::from_int(0));
        EXPECT_EQ(ids_of(pages), by_score) << select;
        expect_full_pages(pages, limit, select);
      }

      for (const bool descending : {false, true}) {
        std::vector<Row> model_rows = matching;
        std::sort(model_rows.begin(), model_rows.end(), [&](const Row& a, const Row& b) {
          if (a.price != b.price) {
            // NULL above every price; descending reverses both.
            const bool less = !a.price ? false : !b.price ? true : *a.price < *b.price;
            return descending ? !less : less;
          }
          return a.id < b.id;
        });
        std::vector<std::int64_t> by_price;
        for (const Row& r : model_rows) by_price.push_back(r.id);
        for (const std::size_t limit : {3u, 50u}) {
          const std::string select = "SELECT id, price FROM docs WHERE " + filter.where +
                                     " ORDER BY price" + (descending ? " DESC" : "") + " LIMIT " +
                                     std::to_string(limit);
          // Before every row: below every price ascending; a NULL with a key below every key
          // descending.
          auto pages = descending
                           ? all_pages(select, Value(), Value::from_int(-1'000'000))
                           : all_pages(select, Value::from_int(-1'000'000), Value::from_int(0));
          EXPECT_EQ(ids_of(pages), by_price) << select;
          expect_full_pages(pages, limit, select);
        }
      }
    }
  }
}

// 300 rows alike in body and price tie on the score and on the sort value: pages of 50 give
// each row once, in key order, the sorted ones answered by the index.
TEST_F(SearchAfterTest, LongTiesPageInKeyOrder) {
  create_docs();
  std::vector<Row> rows;
  for (std::int64_t id = 0; id < 300; ++id) rows.push_back({id, "fox", 5});
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(7));
  insert(rows, 100);
  std::vector<std::int64_t> all(300);
  std::iota(all.begin(), all.end(), 0);
  const std::string by_score =
      "SELECT id, score() FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 50";
  auto pages = all_pages(by_score, Value::from_float(1e300), Value::from_int(-1));
  EXPECT_EQ(ids_of(pages), all);
  EXPECT_EQ(pages.size(), 6u);
  for (const char* order : {"", " DESC"}) {
    const std::string select =
        std::string("SELECT id, price FROM docs WHERE MATCH(body, 'fox') ORDER BY price") + order +
        " LIMIT 50";
    pages = all_pages(select, Value::from_int(5), Value::from_int(-1));
    EXPECT_EQ(ids_of(pages), all) << select;
    EXPECT_EQ(pages.size(), 6u);
  }
  CountingReads reads(*driver_.db());
  ASSERT_TRUE(page("SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 50",
                   Value::from_int(5), Value::from_int(120), &reads));
  // The first 100 in the order end before the cursor; 200 hold the page.
  EXPECT_EQ(reads.sorted, (std::vector<std::uint64_t>{100, 200}));
  EXPECT_EQ(reads.sorted_answered, (std::vector<bool>{true, true}));
  EXPECT_TRUE(reads.ranked.empty());
}

// A client's usual paging: a plain first page, then AFTER from its last row. Over a run of 300
// equal scores and equal prices, spread over several segments in shuffled key order, the plain
// page must cut the run where AFTER's pages do, so that every row comes once.
TEST_F(SearchAfterTest, PlainFirstPageThenAfterGivesEachRowOnce) {
  create_docs();
  std::vector<Row> rows;
  for (std::int64_t id = 0; id < 300; ++id) rows.push_back({id, "fox", 5});
  std::shuffle(rows.begin(), rows.end(), std::mt19937_64(11));
  insert(rows, 60);
  std::vector<std::int64_t> all(300);
  std::iota(all.begin(), all.end(), 0);
  for (const char* order : {"score() DESC", "price", "price DESC"}) {
    const std::string select = std::string("SELECT id, ") +
                               (order[0] == 's' ? "score()" : "price") +
                               " FROM docs WHERE MATCH(body, 'fox') ORDER BY " + order + " LIMIT 50";
    auto first = plain_page(select);
    ASSERT_EQ(first.size(), 50u) << select;
    std::vector<std::int64_t> ids;
    for (const auto& r : first) ids.push_back(r.first);
    const auto rest = all_pages(select, first.back().second, Value::from_int(first.back().first));
    for (std::int64_t id : ids_of(rest)) ids.push_back(id);
    EXPECT_EQ(ids, all) << select;
  }
}

// The first fetch is twice the page within [64, 65536]; a page that is not settled doubles it.
// With every score tied, no pass short of all the matches settles a page.
TEST_F(SearchAfterTest, FetchSizesStartAtTwiceThePageAndDouble) {
  create_docs();
  std::vector<Row> rows;
  for (std::int64_t id = 0; id < 300; ++id) rows.push_back({id, "fox", id % 7});
  insert(rows, 300);
  const struct {
    std::string select;
    Value sort;
    std::int64_t key;
    std::vector<std::optional<std::uint64_t>> ranked;
    std::vector<std::uint64_t> sorted;
  } cases[] = {
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 1",
       Value::from_float(1e9),
       0,
       {64, 128, 256, 512},
       {}},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 40000",
       Value::from_int(1'000'000'000),
       0,
       {65536},
       {}},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 1",
       Value::from_int(-1),
       0,
       {},
       {64}},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 40000",
       Value::from_int(-1),
       0,
       {},
       {65536}},
      // (6, 293) is the last row of the order: every pass short of all the matches is tried.
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 10",
       Value::from_int(6),
       293,
       {},
       {64, 128, 256, 512}},
      {"SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 10",
       Value::from_int(0),
       7,
       {},
       {64}},
  };
  for (const auto& c : cases) {
    CountingReads reads(*driver_.db());
    auto rs = page(c.select, c.sort, Value::from_int(c.key), &reads);
    ASSERT_TRUE(rs.has_value()) << c.select << ": " << rs.error().to_string();
    EXPECT_EQ(reads.ranked, c.ranked) << c.select;
    EXPECT_EQ(reads.sorted, c.sorted) << c.select;
  }
}

// A ranked fetch that cuts a run of equal scores at the worst keys (the largest first) still
// gives the page of the smallest keys after the cursor; a cursor deeper than 65536 hits is
// refused, and one after the last of fewer matches gives an empty page.
TEST_F(SearchAfterTest, RankedCutsAndDepthLimit) {
  create_docs();
  insert({{1, "fox", 1}}, 1);
  const std::string select =
      "SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 10";
  auto tied = [](std::int64_t total) {
    return [total](std::uint64_t fetch) {
      std::vector<ScoredRow> out;
      for (std::int64_t id = total - 1; id >= 0 && out.size() < fetch; --id) {
        exec::Document d;
        d.insert("id", Value::from_int(id));
        out.push_back(ScoredRow{key_of(id), std::move(d), 2.5f});
      }
      return out;
    };
  };
  {
    CountingReads reads(*driver_.db());
    reads.fake_ranked = tied(1000);
    auto rs = page(select, Value::from_float(2.5), Value::from_int(3), &reads);
    ASSERT_TRUE(rs.has_value()) << rs.error().to_string();
    std::vector<std::int64_t> got;
    for (const auto& r : rs->rows) got.push_back(*r[0].get_int());
    EXPECT_EQ(got, (std::vector<std::int64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(reads.ranked, (std::vector<std::optional<std::uint64_t>>{64, 128, 256, 512, 1024}));
  }
  // Distinct scores, best first: hit i scores 100000 - i.
  auto ranked = [](std::int64_t total) {
    return [total](std::uint64_t fetch) {
      std::vector<ScoredRow> out;
      for (std::int64_t i = 0; i < total && out.size() < fetch; ++i) {
        exec::Document d;
        d.insert("id", Value::from_int(i));
        out.push_back(ScoredRow{key_of(i), std::move(d), static_cast<float>(100000 - i)});
      }
      return out;
    };
  };
  {
    CountingReads reads(*driver_.db());
    reads.fake_ranked = ranked(70000);
    auto rs = page(select, Value::from_int(100000 - 65530), Value::from_int(65530), &reads);
    ASSERT_FALSE(rs.has_value());
    EXPECT_EQ(rs.error().to_string(),
              "resource limit: AFTER cursor is deeper than 65536 ranked hits — narrow the query");
    EXPECT_EQ(reads.ranked.back(), std::optional<std::uint64_t>(65536));
    reads.fake_ranked = ranked(65530);
    rs = page(select, Value::from_int(100000 - 65529), Value::from_int(65529), &reads);
    ASSERT_TRUE(rs.has_value()) << rs.error().to_string();
    EXPECT_TRUE(rs->rows.empty());
  }
  {
    CountingReads reads(*driver_.db());
    reads.fake_sorted = [](std::uint64_t fetch) {
      std::vector<ScoredRow> out;
      for (std::int64_t i = 0; i < 70000 && out.size() < fetch; ++i) {
        exec::Document d;
        d.insert("id", Value::from_int(i));
        d.insert("price", Value::from_int(i));
        out.push_back(ScoredRow{key_of(i), std::move(d), 0.0f});
      }
      return out;
    };
    auto rs = page("SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 10",
                   Value::from_int(65530), Value::from_int(65530), &reads);
    ASSERT_FALSE(rs.has_value());
    EXPECT_EQ(rs.error().to_string(),
              "resource limit: AFTER cursor is deeper than 65536 sorted hits — narrow the query");
  }
}

// Descending, NULL prices come first; after the last NULL row the page goes on with the largest
// prices, through the statement text.
TEST_F(SearchAfterTest, NullsFirstDescendingAndANullCursor) {
  create_docs();
  insert({{1, "fox", std::nullopt},
          {2, "fox", 5},
          {3, "fox", std::nullopt},
          {4, "fox", 9},
          {5, "fox", 7},
          {6, "dog", 8}},
         6);
  const std::string select =
      "SELECT id, price FROM docs WHERE MATCH(body, 'fox') ORDER BY price DESC LIMIT 2 AFTER ";
  EXPECT_EQ(sql(select + "(NULL, 0)"), (Lines{"columns: id, price", "[1,null]", "[3,null]"}));
  EXPECT_EQ(sql(select + "(NULL, 3)"), (Lines{"columns: id, price", "[4,9]", "[5,7]"}));
  EXPECT_EQ(sql(select + "(7, 5)"), (Lines{"columns: id, price", "[2,5]"}));
  EXPECT_EQ(sql(select + "(5, 2)"), (Lines{"columns: id, price"}));
  // Ascending, NULLs come last.
  EXPECT_EQ(sql("SELECT id FROM docs WHERE MATCH(body, 'fox') ORDER BY price LIMIT 5 AFTER (7, 5)"),
            (Lines{"columns: id", "[4]", "[1]", "[3]"}));
}

TEST_F(SearchAfterTest, RefusalTexts) {
  create_docs();
  insert({{1, "fox", 1}}, 1);
  ASSERT_EQ(sql("CREATE TABLE pairs (PRIMARY KEY (a, b))"), kOk);
  ASSERT_EQ(sql("CREATE SEARCH INDEX p ON pairs (body)"), kOk);
  const std::string m = "SELECT id FROM docs WHERE MATCH(body, 'fox') ";
  const struct {
    std::string statement;
    std::string error;
  } cases[] = {
      {m + "ORDER BY score() DESC LIMIT 10 OFFSET 5 AFTER (1.5, 2)",
       "unsupported: AFTER is a keyset cursor; OFFSET is not supported — page with AFTER alone"},
      {"SELECT COUNT(*) FROM docs WHERE MATCH(body, 'fox') LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER cannot be combined with GROUP BY, aggregates, or DISTINCT"},
      {m + "GROUP BY price LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER cannot be combined with GROUP BY, aggregates, or DISTINCT"},
      {m + "ORDER BY score() DESC AFTER (1.5, 2)",
       "unsupported: AFTER requires LIMIT (the page size)"},
      {m + "ORDER BY score() DESC LIMIT 10 AFTER (1.5)",
       "type error: AFTER takes exactly (last sort value, last primary-key value)"},
      {m + "ORDER BY score() DESC LIMIT 10 AFTER (1.5, 2, 3)",
       "type error: AFTER takes exactly (last sort value, last primary-key value)"},
      {m + "ORDER BY score() DESC LIMIT 10 AFTER (1.5, NULL)",
       "type error: AFTER primary-key value must not be NULL"},
      {"SELECT a FROM pairs WHERE MATCH(body, 'fox') ORDER BY score() DESC LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER requires a single-column primary key (the cursor tie-break)"},
      {m + "LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER requires ORDER BY score() DESC or ORDER BY <column> (plus LIMIT)"},
      {m + "ORDER BY price, id LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER supports exactly one ORDER BY key — the primary key is the implicit "
       "ascending tie-break"},
      {m + "ORDER BY score() LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER requires ORDER BY score() DESC or ORDER BY <column>"},
      {m + "ORDER BY price + 1 LIMIT 10 AFTER (1.5, 2)",
       "unsupported: AFTER requires ORDER BY score() DESC or ORDER BY <column>"},
      {m + "ORDER BY score() DESC LIMIT 10 AFTER ('x', 42)",
       "type error: AFTER with ORDER BY score() takes a numeric score cursor"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sql(c.statement), Lines{"error: " + c.error}) << c.statement;
  }
  // A well-formed page of the same table.
  EXPECT_EQ(sql(m + "ORDER BY score() DESC LIMIT 10 AFTER (99999, 0)"),
            (Lines{"columns: id", "[1]"}));
}

}  // namespace
}  // namespace kvoril_engine::search
