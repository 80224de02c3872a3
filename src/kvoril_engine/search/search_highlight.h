#pragma once
// HIGHLIGHT in a search SELECT: the select list's requests, checked before any search runs, and
// one highlighter per requested column, built once per statement, that writes each fetched
// row's "_highlight_<column>" field for the evaluator's HIGHLIGHT() to return.

#include <string>
#include <utility>
#include <vector>

#include "kvoril_engine/exec/db/cluster.h"
#include "kvoril_engine/exec/db/database.h"
#include "kvoril_engine/exec/read/pipeline.h"
#include "kvoril_fts/index/highlighter.h"
#include "kvoril_fts/index/search_index.h"

namespace kvoril_engine::search {

using kvoril_fts::index::Highlighter;
using Highlighters = std::vector<std::pair<std::string, Highlighter>>;

inline constexpr std::string_view kHighlightUsage =
    "HIGHLIGHT(column [, max_chars [, pre_tag, post_tag [, no_match_size [, fragments]]]]) takes "
    "a column, an optional positive fragment size, an optional pre/post tag string pair, an "
    "optional non-negative no-match size, and an optional fragment count (1-10; > 1 returns an "
    "array of fragments)";

exec::PipeResult<std::vector<exec::HighlightRequest>> collect_highlights(
    const std::vector<kvoril_sql::ast::SelectItem>& items);

// The highlighter of one column for a query over the table's covering search index.
exec::EResult<Highlighter> search_highlighter(const exec::Database& db, std::string_view table,
                                              const exec::SearchQuery& query,
                                              std::string_view column,
                                              const exec::HighlightOpts& options);

// One highlighter per request, from the index's current searcher.
exec::EResult<Highlighters> build_highlighters(const kvoril_fts::index::SearchIndex& index,
                                               const exec::SearchQuery& query,
                                               const std::vector<exec::HighlightRequest>& requests);
void apply_highlights(const Highlighters& highlighters, exec::Document& doc);

}  // namespace kvoril_engine::search
