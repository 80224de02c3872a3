#pragma once
// Shared by the search index tests: a configuration, rows, keys, and reading the documents of
// the committed state back by key.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kvoril_fts/index/search_index.h"
#include "wendrix/query/term_query.h"
#include "wendrix/schema/term.h"

namespace kvoril_fts::index::testing {

inline std::span<const std::uint8_t> key_bytes(std::string_view key) {
  return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

// Columns title (with a keyword sub-field) and body: field ids 0 to 4.
inline SearchIndexConfig title_body_config(
    std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::string> columns{"title", "body"};
  std::vector<std::pair<std::string, std::string>> options{{"title.keyword", "true"}};
  for (auto& option : extra) options.push_back(std::move(option));
  auto config = SearchIndexConfig::from_declaration(columns, options);
  EXPECT_TRUE(config.has_value());
  return *config;
}

inline Document row(std::string title, std::string body) {
  return Document::from_fields({{"title", Value::from_string(std::move(title))},
                                {"body", Value::from_string(std::move(body))}});
}

// How many live documents of the current searcher carry the key.
inline std::uint64_t docs_with_key(const SearchIndex& index, std::string_view key) {
  const auto searcher = index.reader().searcher();
  wendrix::query::TermQuery query(
      wendrix::schema::Term::from_field_bytes(index.key_field(), key_bytes(key)),
      wendrix::schema::IndexRecordOption::kBasic);
  auto count = query.count(searcher);
  EXPECT_TRUE(count.has_value());
  return count.value_or(0);
}

}  // namespace kvoril_fts::index::testing
