// The SQL path against the search library itself: for random trees of search functions over one
// table, ranked SQL results equal the library's own top-N of the built query on the same index,
// and key-set results equal a model that analyzes every row with the same analyzer and decides
// each predicate from the row's tokens and positions.
//
// KVORIL_FTS_DIFF_ROWS sets the table's size (CI size by default; 20000 for the full run).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <type_traits>
#include <variant>

#include "base/test_sizes.h"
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

// Builds random predicates in two forms at once, SQL text and a query object, so that both state
// the same condition. The fixture loads random rows, indexes them and keeps their bodies, with the
// position in bodies_ serving as the row id. The ranked test runs the query object through the
// library's searcher; the key-set test hands it to a model that evaluates analyzed rows. Both
// compare the outcome with what the SQL driver returns. load() has to run before the index or the
// id map is used.
constexpr const char* kWords[] = {"fox",   "dog",  "cat",   "river", "bank",  "quick", "brown",
                                  "lazy",  "jump", "sleep", "near",  "today", "news",  "seen",
                                  "red",   "tree", "hill",  "stone", "light", "night"};
// The shortest words have three letters, and the generator leans on that: leaf() cuts two-letter
// prefixes, and keyset_tree() changes two adjacent letters.
constexpr std::size_t kWordCount = std::size(kWords);

// One predicate in both forms. A generator case has to change sql and query together, otherwise
// the tests compare two different conditions.
struct Tree {
  std::string sql;
  fq::SearchQuery query;
};

class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  std::string word() { return kWords[pick(kWordCount)]; }
  // The range is 0 to n - 1 inclusive, so n must be at least 1; with 0 the unsigned bound would
  // wrap around.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  Tree leaf() {
    switch (pick(4)) {
      case 0: {
        std::string text = word() + (pick(2) ? " " + word() : "");
        return {"MATCH(body, '" + text + "')", fq::Match{"body", text}};
      }
      case 1: {
        std::string text = word() + " " + word();
        // Slop runs from 0 to 2, so exact phrases and loosened ones both occur.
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
        // Two letters can select several words: "ne" is a prefix of both near and news.
        std::string w = word().substr(0, 2);
        return {"MATCH_PREFIX(body, '" + w + "')", fq::Prefix{"body", w}};
      }
    }
  }

  // Depth bounds the nesting, and the default case may stop earlier with a leaf. The widest result
  // comes from BOOSTED at each level: depth 1 gives 3 leaves, depth 2 gives 3 + 3 + 1 = 7.
  // Exclusion appears here just as "a AND NOT b", so there is a positive side to score.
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

  // Trees for key-set retrieval, where no ranking ties can differ: every combinator.
  Tree keyset_tree(int depth) {
    if (depth == 0) {
      if (pick(4) == 0) {
        // Exact, or two letters changed or swapped: distance 0 and 2 beside the leaves' 1.
        std::string w = word();
        const std::uint8_t d = pick(2) == 0 ? 0 : 2;
        if (d == 2) {
          // Leaves room for at + 1: a three-letter word yields 0 or 1.
          const std::size_t at = pick(w.size() - 1);
          if (pick(2) == 0) {
            // A swap costs one edit and the overwritten letter at most one more, so the result
            // stays within distance 2. For example, fox with at = 0 becomes ofx, and a q at the
            // last place makes it ofq.
            std::swap(w[at], w[at + 1]);
            w[pick(w.size())] = 'q';
          } else {
            w[at] = 'z';
            w[at + 1] = 'q';
          }
        }
        return {"FUZZY(body, '" + w + "', " + std::to_string(d) + ")", fq::Fuzzy{"body", w, d}};
      }
      return leaf();
    }
    switch (pick(6)) {
      case 0: {
        Tree a = keyset_tree(depth - 1), b = keyset_tree(depth - 1);
        return {"(" + a.sql + " OR " + b.sql + ")", fq::Any{{a.query, b.query}}};
      }
      case 1: {
        Tree a = keyset_tree(depth - 1), b = keyset_tree(depth - 1);
        return {"(" + a.sql + " AND " + b.sql + ")", fq::All{{a.query, b.query}}};
      }
      case 2: {
        Tree a = keyset_tree(depth - 1), b = keyset_tree(depth - 1);
        return {"(" + a.sql + " AND NOT " + b.sql + ")",
                fq::All{{a.query, fq::SearchQuery(fq::Not{b.query})}}};
      }
      case 3: {
        Tree a = keyset_tree(depth - 1);
        return {"(NOT " + a.sql + ")", fq::Not{a.query}};
      }
      case 4: {
        Tree a = keyset_tree(depth - 1), b = keyset_tree(depth - 1), c = leaf();
        return {"BOOSTED(" + a.sql + ", " + b.sql + ", " + c.sql + ")",
                fq::Boosted{a.query, {b.query, c.query}}};
      }
      default:
        // Ends this branch early, yet still lets the distance 0 and 2 fuzzy predicates appear,
        // which a plain leaf() would not.
        return keyset_tree(0);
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

  // Creates the table, inserts the rows in batches of 500 and builds the index last, so the index
  // has to pick up rows that already exist. With 1200 rows the batches start at 0, 500 and 1000,
  // and the last one holds 200.
  void load(std::size_t rows) {
    ASSERT_EQ(driver_.exec("CREATE TABLE docs (PRIMARY KEY (id))"), Lines{"ok"});
    Generator g(7);
    for (std::size_t at = 0; at < rows; at += 500) {
      std::string insert = "INSERT INTO docs (id, body) VALUES ";
      for (std::size_t i = at; i < std::min(rows, at + 500); ++i) {
        std::string body;
        // Between 3 and 14 words per row, drawn from the same vocabulary as the predicates so that
        // they find matches.
        const std::size_t n = 3 + g.pick(12);
        for (std::size_t w = 0; w < n; ++w) body += (w ? " " : "") + g.word();
        // Pushed in id order, which makes bodies_[i] the text of row i. id_of() and the key-set
        // test both depend on this.
        bodies_.push_back(body);
        insert += (i == at ? "(" : ", (") + std::to_string(i) + ", '" + body + "')";
      }
      ASSERT_EQ(driver_.exec(insert).size(), 1u);
    }
    ASSERT_EQ(driver_.exec("CREATE SEARCH INDEX s ON docs (body)"), Lines{"ok"});
  }

  // Reaches into the engine's live search state, so the library runs on the same index object that
  // the SQL path maintains. It needs the index named s, which load() creates.
  const kvoril_fts::index::SearchIndex& index() {
    return search_state(*driver_.db())->live.at("s").index;
  }

  // (id, score) best first, equal scores by id, as the library's own collector ranks them.
  std::vector<std::pair<std::int64_t, double>> library_top(const fq::SearchQuery& q,
                                                           std::size_t n) {
    const auto& idx = index();
    // Field ids come from this very index, so the built query belongs to it and can't be reused on
    // another one.
    auto built = fq::build_query(idx.index(), fq::QueryFields::of(idx), q);
    EXPECT_TRUE(built);
    const auto searcher = idx.reader().searcher();
    using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
    auto top = searcher.search(**built, Top(0, n));
    EXPECT_TRUE(top);
    std::vector<std::pair<std::int64_t, double>> out;
    for (const auto& [score, address] : *top) {
      auto doc = searcher.doc(address);
      // The hit carries just a document address. The stored key field gives the row's encoded
      // primary key, which id_of() turns back into the integer id.
      auto key = doc->first_value(idx.key_field().id)->as_value();
      const auto& bytes = std::get<wendrix::schema::document::BytesLeaf>(*key.as_leaf()).bytes;
      out.emplace_back(id_of(exec::Bytes(bytes.begin(), bytes.end())), static_cast<double>(score));
    }
    return out;
  }

  std::int64_t id_of(const exec::Bytes& key) {
    // Built once: a comparison ranks every match, so a scan of the ids per match would cost
    // rows squared per query.
    if (ids_.size() != bodies_.size()) {
      ids_.clear();
      for (std::int64_t id = 0; id < static_cast<std::int64_t>(bodies_.size()); ++id) {
        ids_.emplace(exec::testing::pk_key({kvoril_types::value::Value::from_int(id)}), id);
      }
    }
    auto found = ids_.find(key);
    if (found != ids_.end()) return found->second;
    ADD_FAILURE() << "unknown key";
    return -1;
  }

  // Expects a "columns:" header line followed by one JSON array per row. Any other first line is
  // reported as a failure together with the statement, and the result is empty. A row with a
  // single column gets score 0.0, which the key-set test ignores.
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
  std::map<exec::Bytes, std::int64_t> ids_;
};

// Makes the order total, so that tied scores can't reorder between runs: (5, 1.2), (3, 1.2), (9,
// 2.0) becomes 9, 3, 5.
void by_score_then_id(std::vector<std::pair<std::int64_t, double>>& rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
}

TEST_F(SearchDifferentialTest, RankedSqlEqualsTheLibrarysTopN) {
  const std::size_t rows = base::testing::test_size("KVORIL_FTS_DIFF_ROWS", 2000, 20000);
  load(rows);
  Generator g(11);
  std::size_t compared = 0;
  for (int i = 0; i < 60; ++i) {
    const Tree t = g.tree(2);
    const std::size_t n = 1 + g.pick(30);
    auto got = sql_rows("SELECT id, score() FROM docs WHERE " + t.sql +
                        " ORDER BY score() DESC LIMIT " + std::to_string(n));
    // The library ranks every match; its ties go by document address, the SQL order's by key
    // bytes, also where a run of equal scores is cut: the first n of the library's matches in
    // the SQL order.
    auto want = library_top(t.query, rows);
    by_score_then_id(want);
    if (want.size() > n) want.resize(n);
    // Ids and scores are compared exactly, with no tolerance, so the score has to survive the trip
    // through the driver's JSON text unchanged.
    EXPECT_EQ(got, want) << t.sql;
    compared += want.size();
  }
  EXPECT_GT(compared, 600u);  // the trees match rows, so the comparison has something to compare
}

// Edit distance with adjacent transpositions costing one, in bytes (the words are ASCII).
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Covers a swapped pair by stepping back two in both strings. For fox and ofx, d[2][2]
      // becomes d[0][0] + 1 = 1 instead of 2, and the equal x keeps the total at 1. The i > 1 and
      // j > 1 tests guard the indexes.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// One row as the analyzer tokenizes it: each term's text with its positions.
struct ModelRow {
  std::map<std::string, std::vector<std::uint64_t>> positions;
};

// Decides predicates without touching the index: rows and most query texts go through the field's
// analyzer, and the resulting terms are compared directly. It keeps a reference to the field
// runtime, which must outlive the model.
class AnalyzingModel {
 public:
  explicit AnalyzingModel(const kvoril_fts::FieldRuntime& body) : body_(body) {}

  std::vector<std::pair<std::uint64_t, std::string>> tokens(const std::string& text) const {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (auto& [pos, term] : fq::analyze(body_, text)) {
      out.emplace_back(pos, std::string(term.value().as_str().value_or("")));
    }
    return out;
  }
  ModelRow row(const std::string& text) const {
    ModelRow r;
    for (auto& [pos, word] : tokens(text)) r.positions[word].push_back(pos);
    return r;
  }

  // Dispatches on the kind of query and recurses through the combinators. An empty All holds and
  // an empty Any doesn't, as std::all_of and std::any_of define it.
  bool matches(const fq::SearchQuery& q, const ModelRow& r) const {
    return std::visit(
        [&](const auto& v) -> bool {
          using Q = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<Q, fq::Match>) {
            // One shared term is enough: "fox dog" matches a row that has just dog. A text without
            // tokens matches nothing.
            for (const auto& [pos, word] : tokens(v.text)) {
              if (r.positions.contains(word)) return true;
            }
            return false;
          } else if constexpr (std::is_same_v<Q, fq::Phrase>) {
            return phrase(tokens(v.text), v.slop, r);
          } else if constexpr (std::is_same_v<Q, fq::Fuzzy>) {
            for (const auto& [pos, word] : tokens(v.text)) {
              for (const auto& [term, at] : r.positions) {
                if (edit_distance(word, term) <= v.distance) return true;
              }
            }
            return false;
          } else if constexpr (std::is_same_v<Q, fq::Prefix>) {
            for (const auto& [term, at] : r.positions) {
              // The prefix is compared as written, without analysis, against analyzed terms, so
              // its letter case has to agree with what the analyzer produces.
              if (term.starts_with(v.text)) return true;
            }
            return false;
          } else if constexpr (std::is_same_v<Q, fq::All>) {
            return std::all_of(v.queries.begin(), v.queries.end(),
                               [&](const auto& c) { return matches(c, r); });
          } else if constexpr (std::is_same_v<Q, fq::Any>) {
            return std::any_of(v.queries.begin(), v.queries.end(),
                               [&](const auto& c) { return matches(c, r); });
          } else if constexpr (std::is_same_v<Q, fq::Not>) {
            return !matches(*v.query, r);
          } else if constexpr (std::is_same_v<Q, fq::Boosted>) {
            return matches(*v.required, r);  // the optional predicates only add score
          } else {
            ADD_FAILURE() << "the model does not know " << q.to_json();
            return false;
          }
        },
        q.value());
  }

 private:
  // Term i of the phrase at query offset o_i: an occurrence at document position p lies at
  // p - o_i once aligned; the occurrences must align within the slop.
  static bool phrase(const std::vector<std::pair<std::uint64_t, std::string>>& terms,
                     std::uint32_t slop, const ModelRow& r) {
    if (terms.empty()) return false;
    auto at = [&](std::size_t i) -> const std::vector<std::uint64_t>* {
      auto it = r.positions.find(terms[i].second);
      return it == r.positions.end() ? nullptr : &it->second;
    };
    if (terms.size() == 1) return at(0) != nullptr;
    // Rejects the row when a term is absent; the code below dereferences at(i) and relies on this.
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (at(i) == nullptr) return false;
    }
    if (terms.size() == 2) {
      // Signed arithmetic is needed because p - o0 can fall below zero.
      const auto o0 = static_cast<std::int64_t>(terms[0].first);
      const auto o1 = static_cast<std::int64_t>(terms[1].first);
      for (std::uint64_t p : *at(0)) {
        for (std::uint64_t q : *at(1)) {
          // For "quick fox" with offsets 0 and 1, a row holding quick at 0 and fox at 2 gives (0 -
          // 0) - (2 - 1) = -1, which needs slop 1. In reversed order, fox at 0 and quick at 1 give
          // 1 - (-1) = 2, which needs slop 2.
          const std::int64_t gap =
              (static_cast<std::int64_t>(p) - o0) - (static_cast<std::int64_t>(q) - o1);
          if (static_cast<std::uint64_t>(gap < 0 ? -gap : gap) <= slop) return true;
        }
      }
      return false;
    }
    // Longer phrases, exact only (the trees make two-word phrases).
    EXPECT_EQ(slop, 0u) << "the model decides longer phrases only without slop";
    for (std::uint64_t start : *at(0)) {
      bool all = true;
      for (std::size_t i = 1; i < terms.size() && all; ++i) {
        // Where term i must stand if the phrase begins at start: offsets 0, 1, 2 and start 4
        // require 5 and 6. Using the analyzer's offsets rather than i respects gaps it leaves in
        // the numbering.
        const std::uint64_t want = start - terms[0].first + terms[i].first;
        all = std::find(at(i)->begin(), at(i)->end(), want) != at(i)->end();
      }
      if (all) return true;
    }
    return false;
  }

  const kvoril_fts::FieldRuntime& body_;
};

TEST_F(SearchDifferentialTest, KeySetEqualsAnAnalyzingModel) {
  const std::size_t rows = base::testing::test_size("KVORIL_FTS_DIFF_ROWS", 1500, 20000);
  load(rows);
  const auto& idx = index();
  const kvoril_fts::FieldRuntime* body = nullptr;
  for (const auto& r : idx.runtimes()) {
    if (r.name == "body") body = &r;
  }
  ASSERT_NE(body, nullptr);
  const AnalyzingModel model(*body);
  std::vector<ModelRow> model_rows;
  // Analyzed once up front, since the 80 trees all revisit the same rows; the index in model_rows
  // is again the row id.
  for (const auto& b : bodies_) model_rows.push_back(model.row(b));
  Generator g(23);
  std::size_t matched = 0;
  std::size_t partial = 0;  // trees that match some rows but not all
  for (int i = 0; i < 80; ++i) {
    // Depth 1 to 3, so the outermost step is normally a combinator.
    const Tree t = g.keyset_tree(1 + static_cast<int>(g.pick(3)));
    std::vector<std::int64_t> want;
    for (std::size_t id = 0; id < model_rows.size(); ++id) {
      if (model.matches(t.query, model_rows[id])) want.push_back(static_cast<std::int64_t>(id));
    }
    // ORDER BY id matches the ascending order in which want is filled, so the vectors compare as
    // sets without sorting.
    const std::string sql = "SELECT id FROM docs WHERE " + t.sql + " ORDER BY id";
    std::vector<std::int64_t> got;
    for (const auto& [id, score] : sql_rows(sql)) got.push_back(id);
    EXPECT_EQ(got, want) << sql;
    matched += want.size();
    // Counts just the trees that separate rows; one matching nothing or everything would agree
    // even if much of the evaluation were ignored.
    if (!want.empty() && want.size() < model_rows.size()) ++partial;
  }
  // The trees select: most match some rows and leave others out.
  EXPECT_GT(partial, 40u);
  EXPECT_GT(matched, 1000u);
}

}  // namespace
}  // namespace kvoril_engine::search
