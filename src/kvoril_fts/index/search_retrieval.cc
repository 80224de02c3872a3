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

Result<PreparedSearch> SearchIndex::prepare(const query::SearchQuery& query) const {
  auto built = KV_TRY(query::build_query(index_, query::QueryFields::of(*this), query));
  return PreparedSearch{reader_->searcher().inner(), std::move(built), key_field_};
}

Result<std::vector<SearchHit>> SearchIndex::search_top(const query::SearchQuery& query,
                                                       std::uint64_t n) const {
  return collect_top(KV_TRY(prepare(query)), n);
}

Result<std::vector<std::vector<std::uint8_t>>> SearchIndex::search_keys(
    const query::SearchQuery& query) const {
  return collect_keys(KV_TRY(prepare(query)));
}

Result<std::vector<SearchHit>> SearchIndex::collect_top(const PreparedSearch& prepared,
                                                        std::uint64_t n) {
  const wendrix::query::QueryBox& built = prepared.query;
  const Field key_field = prepared.key_field;
  const wendrix::core::Searcher searcher(prepared.view);
  const std::uint64_t live = searcher.num_docs();
  std::uint64_t k = std::min<std::uint64_t>(n, live);
  if (k == 0) k = 1;
  using Top = wendrix::collector::TopBySortKeyCollector<wendrix::collector::SortBySimilarityScore>;
  // The collector cuts a run of equal scores by document address; callers page by `_key` bytes
  // within such a run. Fetch one more than asked, and while the score at the cut runs on to the
  // last fetched hit, twice as many, so that the whole tied run is known before it is cut.
  std::uint64_t fetch = k < live ? k + 1 : k;
  Top::Fruit top;
  while (true) {
    auto found = searcher.search(*built, Top(0, static_cast<std::size_t>(fetch)));
    if (!found) return std::unexpected(FtsError::from_engine(found.error()));
    top = std::move(*found);
    if (top.size() < fetch || top.size() <= k || fetch >= live) break;
    if (top[k - 1].first != top.back().first) break;
    fetch = std::min(fetch * 2, live);
  }
  // Hits beyond the run at the cut are not needed.
  if (top.size() > k) {
    std::size_t keep = k;
    while (keep < top.size() && top[keep].first == top[k - 1].first) ++keep;
    top.resize(keep);
  }
  std::vector<SearchHit> hits;
  hits.reserve(top.size());
  for (const auto& [score, address] : top) {
    auto key = KV_TRY(stored_key(searcher, address, key_field));
    if (key) hits.push_back(SearchHit{std::move(*key), score});
  }
  // The collector's order is best score first: each run of equal scores is put in key order.
  for (auto run = hits.begin(); run != hits.end();) {
    auto end = std::find_if(run, hits.end(),
                            [&](const SearchHit& h) { return !(h.score == run->score); });
    std::sort(run, end, [](const SearchHit& a, const SearchHit& b) { return a.key < b.key; });
    run = end;
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

Result<std::vector<std::vector<std::uint8_t>>> SearchIndex::collect_keys(
    const PreparedSearch& prepared) {
  const wendrix::query::QueryBox& built = prepared.query;
  const Field key_field = prepared.key_field;
  const wendrix::core::Searcher searcher(prepared.view);
  auto docs = searcher.search(*built, wendrix::collector::DocSetCollector());
  if (!docs) return std::unexpected(FtsError::from_engine(docs.error()));
  std::vector<std::vector<std::uint8_t>> keys;
  keys.reserve(docs->size());
  for (const auto& address : *docs) {
    auto key = KV_TRY(stored_key(searcher, address, key_field));
    if (key) keys.push_back(std::move(*key));
  }
  return keys;
}

}  // namespace kvoril_fts::index
