// Score explanation of one row under a search query, over the committed view.

#include <memory>
#include <utility>
#include <vector>

#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/query/build_query.h"
#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/term_query.h"

namespace kvoril_fts::index {

Result<std::optional<std::string>> SearchIndex::explain(
    const query::SearchQuery& query, std::span<const std::uint8_t> primary_key) const {
  using Out = std::optional<std::string>;
  namespace wq = wendrix::query;
  wq::QueryBox built = KV_TRY(query::build_query(index_, query::QueryFields::of(*this), query));
  const wendrix::core::Searcher searcher = reader_->searcher();
  const wq::TermQuery by_key(wendrix::schema::Term::from_field_bytes(key_field_, primary_key),
                             wendrix::schema::IndexRecordOption::kBasic);

  // The row must match the query, not merely exist: a document that only carries the key would
  // otherwise be explained with a score of its own.
  std::vector<wq::BooleanQuery::Clause> both;
  both.emplace_back(wq::Occur::Must, built->box_clone());
  both.emplace_back(wq::Occur::Must, by_key.box_clone());
  auto matching =
      searcher.search(wq::BooleanQuery(std::move(both), 0), wendrix::collector::Count());
  if (!matching) return std::unexpected(FtsError::from_engine(matching.error()));
  if (*matching == 0) return Out();

  using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
  auto hit = searcher.search(by_key, Top(0, 1));
  if (!hit) return std::unexpected(FtsError::from_engine(hit.error()));
  if (hit->empty()) return Out();

  // Statistics from the whole searcher, as a search scores; a document the weight cannot
  // explain has no explanation rather than an error.
  auto explanation = built->explain(searcher, hit->front().second);
  if (!explanation) return Out();
  return Out(explanation->to_pretty_json());
}

}  // namespace kvoril_fts::index
