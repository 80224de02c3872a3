// Ranked and key-set retrieval over the committed view of one index.

#include <algorithm>

#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/stored_key.h"
#include "kvoril_fts/query/build_query.h"
#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"

namespace kvoril_fts::index {

Result<std::optional<std::vector<std::uint8_t>>> stored_key(const wendrix::core::Searcher& searcher,
                                                           wendrix::DocAddress address,
                                                           Field key_field) {
  auto doc = searcher.doc(address);
  if (!doc) return std::unexpected(FtsError::from_engine(doc.error()));
  auto value = doc->first_value(key_field.id);
  if (!value) return std::optional<std::vector<std::uint8_t>>();
  auto ref = value->as_value();
  const auto* leaf = ref.as_leaf();
  if (leaf == nullptr) return std::optional<std::vector<std::uint8_t>>();
  const auto* bytes = std::get_if<wendrix::schema::document::BytesLeaf>(leaf);
  if (bytes == nullptr) return std::optional<std::vector<std::uint8_t>>();
  return std::optional<std::vector<std::uint8_t>>(
      std::vector<std::uint8_t>(bytes->bytes.begin(), bytes->bytes.end()));
}

Result<std::vector<SearchHit>> SearchIndex::search_top(const query::SearchQuery& query,
                                                       std::uint64_t n) const {
  auto built = KV_TRY(query::build_query(index_, query::QueryFields::of(*this), query));
  const wendrix::core::Searcher searcher = reader_->searcher();
  std::uint64_t k = std::min<std::uint64_t>(n, searcher.num_docs());
  if (k == 0) k = 1;
  using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
  auto top = searcher.search(*built, Top(0, static_cast<std::size_t>(k)));
  if (!top) return std::unexpected(FtsError::from_engine(top.error()));
  std::vector<SearchHit> hits;
  hits.reserve(top->size());
  for (const auto& [score, address] : *top) {
    auto key = KV_TRY(stored_key(searcher, address, key_field_));
    if (key) hits.push_back(SearchHit{std::move(*key), score});
  }
  return hits;
}

Result<std::vector<std::vector<std::uint8_t>>> SearchIndex::search_keys(
    const query::SearchQuery& query) const {
  auto built = KV_TRY(query::build_query(index_, query::QueryFields::of(*this), query));
  const wendrix::core::Searcher searcher = reader_->searcher();
  auto docs = searcher.search(*built, wendrix::collector::DocSetCollector());
  if (!docs) return std::unexpected(FtsError::from_engine(docs.error()));
  std::vector<std::vector<std::uint8_t>> keys;
  keys.reserve(docs->size());
  for (const auto& address : *docs) {
    auto key = KV_TRY(stored_key(searcher, address, key_field_));
    if (key) keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace kvoril_fts::index
