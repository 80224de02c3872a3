#pragma once
// An index over typed fast-field columns for the aggregation and sorted-search tests: body
// (text, what the queries match), brand (keyword), title (text with a keyword sub-field), price
// (long), score (double), ts (date), flag (bool), note (text only).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/test_temp_dir.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/search_index_test_support.h"
#include "kvoril_fts/query/search_query.h"
#include "wendrix/core/searcher.h"

namespace kvoril_fts::index::testing {

class FastFieldIndex {
 public:
  FastFieldIndex() {
    std::vector<std::string> columns{"body", "brand", "title", "price", "score", "ts", "flag", "note"};
    std::vector<std::pair<std::string, std::string>> options{
        {"brand.type", "keyword"}, {"title.keyword", "true"}, {"price.type", "long"},
        {"score.type", "double"}, {"ts.type", "date"},         {"flag.type", "bool"}};
    auto config = SearchIndexConfig::from_declaration(columns, options);
    EXPECT_TRUE(config.has_value()) << config.error().to_string();
    auto opened = SearchIndex::open(tmp_.path, *config, 16'777'216, OpenOptions{.num_cpus = 1});
    EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
    index_.emplace(std::move(*opened));
  }

  // A row under key `key` whose body is `body` plus the given fields.
  void put(const std::string& key, std::string body, std::vector<Document::Field> fields) {
    fields.emplace_back("body", Value::from_string(std::move(body)));
    auto put = index_->put(key_bytes(key), Document::from_fields(std::move(fields)),
                           Hlc{++stamp_, 0});
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }
  void commit() {
    auto committed = index_->commit();
    ASSERT_TRUE(committed.has_value()) << committed.error().to_string();
  }
  std::size_t segments() const { return index_->reader().searcher().segment_readers().size(); }

  SearchIndex& index() { return *index_; }

 private:
  base::testing::TempDir tmp_;
  std::optional<SearchIndex> index_;
  std::uint64_t stamp_ = 0;
};

inline query::SearchQuery body_has(std::string word) {
  return query::Match{std::string("body"), std::move(word)};
}

inline Value vint(std::int64_t i) { return Value::from_int(i); }
inline Value vfloat(double f) { return Value::from_float(f); }
inline Value vstr(std::string s) { return Value::from_string(std::move(s)); }

}  // namespace kvoril_fts::index::testing
