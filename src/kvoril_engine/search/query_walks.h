#pragma once
// The two walks over a search query: the columns it names and the texts it searches for, each
// depth first, left to right, first-seen order without repeats.

#include <string>
#include <vector>

#include "kvoril_fts/query/search_query.h"

namespace kvoril_engine::search {

void collect_search_fields(const kvoril_fts::query::SearchQuery& query,
                           std::vector<std::string>& out);
void collect_search_texts(const kvoril_fts::query::SearchQuery& query,
                          std::vector<std::string>& out);

}  // namespace kvoril_engine::search
