// The SQL path against the search library itself: for random trees of search functions over one
// table, ranked SQL results equal the library's own top-N of the built query on the same index,
// and key-set results of term matches equal a model that analyzes every row with the same
// analyzer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "kvoril_engine/search/search_layer.h"
#include "kvoril_engine/testing/test_driver.h"
#include "kvoril_fts/query/build_query.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"

namespace kvoril_engine::search {
namespace {

namespace fq = kvoril_fts::query;
using exec::testing::ScriptDriver;
using Lines = std::vector<std::string>;

constexpr const char* kWords[] = {"fox",   "dog",  "cat",   "river", "bank",  "quick", "brown",
                                  "lazy",  "jump", "sleep", "near",  "today", "news",  "seen",
                                  "red",   "tree", "hill",  "stone", "light", "night"};
constexpr std::size_t kWordCount = std::size(kWords);

struct Tree {
  std::string sql;
  fq::SearchQuery query;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string word() { return kWords[pick(kWordCount)]; }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Tree leaf() {
    switch (pick(4)) {
      case 0: {
        std::string text = word() + (pick(2) ? " " + word() : "");
        return {"MATCH(body, '" + text + "')", fq::Match{"body", text}};
      }
      case 1: {
        std::string text = word() + " " + word();
        const std::uint32_t slop = static_cast<std::uint32_t>(pick(3));
        return {"MATCH_PHRASE(body, '" + text + "', " + std::to_string(slop) + ")",
                fq::Phrase{"body", text, slop}};
      }
      case 2: {
        std::string w = word();
        // A letter changed: within distance 1 of the word.
        w[pick(w.size())] = 'z';
        return {"FUZZY(body, '" + w + "', 1)", fq::Fuzzy{"body", w, 1}};
      }
      default: {
        std::string w = word().substr(0, 2);
        return {"MATCH_PREFIX(body, '" + w + "')", fq::Prefix{"body", w}};
      }
    }
  }

  Tree tree(int depth) {
    if (depth == 0) return leaf();
    switch (pick(4)) {
      case 0: {
        Tree a = tree(depth - 1), b = tree(depth - 1);
        return {"(" + a.sql + " OR " + b.sql + ")", fq::Any{{a.query, b.query}}};
      }
      case 1: {
        Tree a = tree(depth - 1), b = tree(depth - 1);
        return {"(" + a.sql + " AND NOT " + b.sql + ")",
                fq::All{{a.query, fq::SearchQuery(fq::Not{b.query})}}};
      }
      case 2: {
        Tree a = tree(depth - 1), b = tree(depth - 1), c = leaf();
        return {"BOOSTED(" + a.sql + ", " + b.sql + ", " + c.sql + ")",
                fq::Boosted{a.query, {b.query, c.query}}};
      }
      default:
        return leaf();
    }
  }

 private:
  std::mt19937_64 rng_;
};

class SearchDifferentialTest : public ::testing::Test {
 protected:
  SearchDifferentialTest()
      : driver_(exec::testing::fresh_dir("search_differential"), exec::EngineOptions{}) {
    EXPECT_EQ(driver_.exec("open"), Lines{"ok"});
  }

  void load(std::size_t rows) {
    ASSERT_EQ(driver_.exec("CREATE TABLE docs (PRIMARY KEY (id))"), Lines{"ok"});
    Generator g(7);
    for (std::size_t at = 0; at < rows; at += 500) {
      std::string insert = "INSERT INTO docs (id, body) VALUES ";
      for (std::size_t i = at; i < std::min(rows, at + 500); ++i) {
        std::string body;
        const std::size_t n = 3 + g.pick(12);
        for (std::size_t w = 0; w < n; ++w) body += (w ? " " : "") + g.word();
        bodies_.push_back(body);
        insert += (i == at ? "(" : ", (") + std::to_string(i) + ", '" + body + "')";
      }
      ASSERT_EQ(driver_.exec(insert).size(), 1u);
    }
    ASSERT_EQ(driver_.exec("CREATE SEARCH INDEX s ON docs (body)"), Lines{"ok"});
  }

  const kvoril_fts::index::SearchIndex& index() {
    return search_state(*driver_.db())->live.at("s").index;
  }

  // (id, score) best first, equal scores by id, as the library's own collector ranks them.
  std::vector<std::pair<std::int64_t, double>> library_top(const fq::SearchQuery& q,
                                                           std::size_t n) {
    const auto& idx = index();
    auto built = fq::build_query(idx.index(), fq::QueryFields::of(idx), q);
    EXPECT_TRUE(built);
    const auto searcher = idx.reader().searcher();
    using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
    auto top = searcher.search(**built, Top(0, n));
    EXPECT_TRUE(top);
    std::vector<std::pair<std::int64_t, double>> out;
    for (const auto& [score, address] : *top) {
      auto doc = searcher.doc(address);
      auto key = doc->first_value(idx.key_field().id)->as_value();
      const auto& bytes = std::get<wendrix::schema::document::BytesLeaf>(*key.as_leaf()).bytes;
      out.emplace_back(id_of(exec::Bytes(bytes.begin(), bytes.end())), static_cast<double>(score));
    }
    return out;
  }

  std::int64_t id_of(const exec::Bytes& key) {
    for (std::int64_t id = 0; id < static_cast<std::int64_t>(bodies_.size()); ++id) {
      if (exec::testing::pk_key({kvoril_types::value::Value::from_int(id)}) == key) return id;
    }
    ADD_FAILURE() << "unknown key";
    return -1;
  }

  std::vector<std::pair<std::int64_t, double>> sql_rows(const std::string& sql) {
    Lines lines = driver_.exec(sql);
    EXPECT_FALSE(lines.empty());
    std::vector<std::pair<std::int64_t, double>> out;
    if (lines.empty() || !lines[0].starts_with("columns:")) {
      ADD_FAILURE() << sql << "\n" << ::testing::PrintToString(lines);
      return out;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto row = nlohmann::json::parse(lines[i]);
      out.emplace_back(row[0].get<std::int64_t>(), row.size() > 1 ? row[1].get<double>() : 0.0);
    }
    return out;
  }

  ScriptDriver driver_;
  std::vector<std::string> bodies_;
};

void by_score_then_id(std::vector<std::pair<std::int64_t, double>>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
}

TEST_F(SearchDifferentialTest, RankedSqlEqualsTheLibrarysTopN) {
  std::size_t rows = 2000;
  if (const char* env = std::getenv("KVORIL_FTS_DIFF_ROWS")) rows = std::strtoull(env, nullptr, 10);
  load(rows);
  Generator g(11);
  std::size_t compared = 0;
  for (int i = 0; i < 60; ++i) {
    const Tree t = g.tree(2);
    const std::size_t n = 1 + g.pick(30);
    auto got = sql_rows("SELECT id, score() FROM docs WHERE " + t.sql +
                        " ORDER BY score() DESC LIMIT " + std::to_string(n));
    auto want = library_top(t.query, n);
    // The SQL order breaks ties by key bytes, the library's by document address: the same set
    // of hits, compared in one order.
    by_score_then_id(got);
    by_score_then_id(want);
    EXPECT_EQ(got, want) << t.sql;
    compared += want.size();
  }
  EXPECT_GT(compared, 600u);  // the trees match rows, so the comparison has something to compare
}

TEST_F(SearchDifferentialTest, KeySetEqualsAnAnalyzingModel) {
  load(1500);
  const auto& idx = index();
  const kvoril_fts::FieldRuntime* body = nullptr;
  for (const auto& r : idx.runtimes()) {
    if (r.name == "body") body = &r;
  }
  ASSERT_NE(body, nullptr);
  auto terms_of = [&](const std::string& text) {
    std::set<wendrix::schema::Term> out;
    for (auto& [pos, term] : fq::analyze(*body, text)) out.insert(term);
    return out;
  };
  std::vector<std::set<wendrix::schema::Term>> row_terms;
  for (const auto& b : bodies_) row_terms.push_back(terms_of(b));
  Generator g(23);
  std::size_t matched = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string a = g.word() + " " + g.word();
    const std::string b = g.word();
    const auto ta = terms_of(a);
    const auto tb = terms_of(b);
    auto hits = [](const std::set<wendrix::schema::Term>& row,
                   const std::set<wendrix::schema::Term>& q) {
      return std::any_of(q.begin(), q.end(), [&](const auto& t) { return row.contains(t); });
    };
    std::vector<std::int64_t> want;
    for (std::size_t id = 0; id < row_terms.size(); ++id) {
      if (hits(row_terms[id], ta) && !hits(row_terms[id], tb)) {
        want.push_back(static_cast<std::int64_t>(id));
      }
    }
    const std::string sql = "SELECT id FROM docs WHERE MATCH(body, '" + a +
                            "') AND NOT MATCH(body, '" + b + "') ORDER BY id";
    std::vector<std::int64_t> got;
    for (const auto& [id, score] : sql_rows(sql)) got.push_back(id);
    EXPECT_EQ(got, want) << sql;
    matched += want.size();
  }
  EXPECT_GT(matched, 1000u);
}

}  // namespace
}  // namespace kvoril_engine::search
