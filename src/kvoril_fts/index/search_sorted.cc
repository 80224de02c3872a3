// The first N matches by one fast field, answered from the index only when its order is the
// rows' order: every matching document holds exactly one value of the column.

#include <algorithm>

#include "base/json.h"
#include "kvoril_fts/index/search_index.h"
#include "kvoril_fts/index/stored_key.h"
#include "wendrix/aggregation/agg_collector.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/collector/collector.h"
#include "wendrix/collector/top_collectors.h"
#include "wendrix/core/searcher.h"

namespace kvoril_fts::index {

namespace {

namespace wx = wendrix;
using SortedRows = std::optional<std::vector<SortedHit>>;
using SortedJson = base::json::Value;

// Turns a sort key back into the value type the rows use. The branches are `if constexpr` because
// each factory fits only its own T. A date and a long both arrive as 64-bit integers, so `type`
// tells them apart: key 5,000,000 becomes timestamp 5 for a date and stays 5,000,000 for a long.
template <class T>
Value sort_value_of(const T& key, FieldType type) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Value::from_string(key);
  } else if constexpr (std::is_same_v<T, double>) {
    return Value::from_float(key);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value::from_bool(key);
  } else {
    // Dates are held in nanoseconds, the rows' milliseconds times 1,000,000.
    if (type == FieldType::kDate) return Value::from_timestamp(key / 1'000'000);
    return Value::from_int(key);
  }
}

// One sweep with the count, the column's value count and the top `fetch` by the column; none
// when the two counts differ.
template <class T>
Result<std::optional<std::vector<std::pair<std::optional<T>, wx::DocAddress>>>> sorted_sweep(
    const wx::core::Searcher& searcher, const wx::query::Query& query, const std::string& column,
    wx::collector::ComparatorEnum order, std::size_t fetch) {
  // The request has the form {"n": {"value_count": {"field": column}}}. Building it as a JSON
  // value rather than as text means a column name needs no escaping.
  SortedJson request = SortedJson::object();
  {
    SortedJson field = SortedJson::object();
    field.add_member("field", SortedJson(column));
    SortedJson count = SortedJson::object();
    count.add_member("value_count", std::move(field));
    request.add_member("n", std::move(count));
  }
  auto aggregations = wx::aggregation::aggregations_from_json(std::move(request));
  if (!aggregations) {
    return std::unexpected(FtsError::engine("agg request: " + aggregations.error().message()));
  }
  wx::aggregation::AggregationCollector values(std::move(*aggregations), std::nullopt);
  wx::collector::TopBySortKeyCollector<T> top(column, order, 0, fetch);
  // All three collectors run in one search, so the two counts and the top hits describe the same
  // set of matches. The results come back in the order given here, which the `std::get` indexes
  // below rely on.
  auto found = searcher.search(
      query, wx::collector::TupleCollector(wx::collector::Count(), std::move(values), std::move(top)));
  if (!found) return std::unexpected(FtsError::from_engine(found.error()));
  const std::uint64_t total = std::get<0>(*found);
  const SortedJson results = wx::aggregation::to_json(std::get<1>(*found));
  const SortedJson* n = results.find("n");
  const SortedJson* v = n == nullptr ? nullptr : n->find("value");
  // With 10 matches of which one lacks the column, the value count is 9 and the sweep gives none.
  // Equal counts alone do not prove one value per document, since a document with two values can
  // hide one with none; `collect_sorted` rules out multivalued columns first. A missing or
  // non-numeric result is treated like a mismatch, not as an error.
  if (v == nullptr || !v->is_number() || v->as_f64() != static_cast<double>(total)) {
    return std::optional<std::vector<std::pair<std::optional<T>, wx::DocAddress>>>();
  }
  return std::optional(std::move(std::get<2>(*found)));
}

// Needs a limit of at least 1, because the cut is read at `limit - 1`. Example with limit 2,
// ascending, over the values 5, 7, 7, 7: the first fetch of 3 gives 5, 7, 7, and the tie reaches
// the last hit, so 6 are fetched. All four come back, and the 7 with the smallest key takes second
// place.
template <class T>
Result<SortedRows> sorted_search(const wx::core::Searcher& searcher, const wx::query::Query& query,
                                 const IndexedColumn& column, bool descending, std::size_t limit,
                                 Field key_field) {
  const auto order = wx::collector::ComparatorEnum::for_order(descending);
  // Equal values are ordered by `_key` bytes, which only stored documents give: fetch one more
  // than asked, and while the value at the cut runs on to the last fetched hit, fetch twice as
  // many, so that the whole tied run is known before it is cut.
  std::size_t fetch = limit == SIZE_MAX ? limit : limit + 1;
  std::vector<std::pair<std::optional<T>, wx::DocAddress>> hits;
  // Each round sweeps again from the start and replaces the earlier hits. The loop ends when the
  // matches run out, the tie ends inside the fetched hits, or the fetch already covers every live
  // document.
  while (true) {
    auto swept = KV_TRY(sorted_sweep<T>(searcher, query, column.name, order, fetch));
    if (!swept) return SortedRows();
    hits = std::move(*swept);
    if (hits.size() < fetch || hits.size() <= limit) break;
    if (order.compare(hits[limit - 1].first, hits.back().first) != 0) break;
    if (fetch >= searcher.num_docs()) break;
    fetch = fetch > SIZE_MAX / 2 ? SIZE_MAX : fetch * 2;
  }
  // Hits beyond the cut value are not needed.
  if (hits.size() > limit) {
    const std::optional<T> cut = hits[limit - 1].first;
    std::size_t keep = limit;
    while (keep < hits.size() && order.compare(hits[keep].first, cut) == 0) ++keep;
    hits.resize(keep);
  }

  struct Candidate {
    std::optional<T> sort_key;
    std::vector<std::uint8_t> key;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(hits.size());
  // A document without a stored key is left out, so there can be fewer candidates than hits.
  for (auto& [sort_key, address] : hits) {
    auto key = KV_TRY(stored_key(searcher, address, key_field));
    if (key) candidates.push_back(Candidate{std::move(sort_key), std::move(*key)});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& b) {
                     // The comparator already carries the direction, so a negative result means
                     // "comes first" for both ascending and descending. Keys are in ascending byte
                     // order either way.
                     const auto c = order.compare(a.sort_key, b.sort_key);
                     if (c != 0) return c < 0;
                     return a.key < b.key;
                   });
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<SortedHit> out;
  out.reserve(candidates.size());
  for (Candidate& c : candidates) {
    Value value = c.sort_key ? sort_value_of(*c.sort_key, column.field_type) : Value();
    out.push_back(SortedHit{std::move(c.key), std::move(value)});
  }
  return SortedRows(std::move(out));
}

}  // namespace

// No value means the index cannot answer in the rows' order, which differs from an empty list of
// hits.
Result<std::optional<std::vector<SortedHit>>> SearchIndex::search_sorted(
    const query::SearchQuery& query, const SortSpec& sort, std::uint64_t limit,
    std::optional<std::span<const RingArc>> arcs) const {
  return collect_sorted(KV_TRY(prepare_sorted(query, sort, arcs)), limit);
}

Result<PreparedSorted> SearchIndex::prepare_sorted(
    const query::SearchQuery& query, const SortSpec& sort,
    std::optional<std::span<const RingArc>> arcs) const {
  // The view is taken here, so a later collect reads the state as of this call. The query stays
  // null until the column is accepted.
  PreparedSorted out{PreparedSearch{reader_->searcher().inner(), nullptr, key_field_},
                     std::nullopt, sort.descending};
  for (const IndexedColumn& c : columns_) {
    if (c.name == sort.column) {
      out.column = c;
      break;
    }
  }
  // An unknown column and a text column both leave `column` empty, and `collect_sorted` must test
  // that before it touches the null query.
  if (!out.column || out.column->field_type == FieldType::kText) {
    out.column.reset();
    return out;
  }
  out.search.query = KV_TRY(build_restricted_query(query, arcs));
  return out;
}

Result<std::optional<std::vector<SortedHit>>> SearchIndex::collect_sorted(
    const PreparedSorted& prepared, std::uint64_t limit) {
  if (!prepared.column) return SortedRows();
  const IndexedColumn* column = &*prepared.column;
  const Field key_field = prepared.search.key_field;
  const SortSpec sort{column->name, prepared.descending};
  const wx::query::QueryBox& built = prepared.search.query;
  const wx::core::Searcher searcher(prepared.search.view);
  // A document holding several values sorts by its first one, while its row holds an array.
  if (KV_TRY(has_multivalued_column(searcher, column->name))) return SortedRows();
  // The lower bound keeps `limit - 1` a valid index, so a limit of 0 is handled as 1. The upper
  // bound leaves room for the extra hit fetched to detect a tie.
  const std::size_t n =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, std::uint64_t{SIZE_MAX} - 1));
  // The template argument is the type in which the collector reads the column.
  switch (column->field_type.kind()) {
    case FieldType::kKeyword:
      return sorted_search<std::string>(searcher, *built, *column, sort.descending, n, key_field);
    case FieldType::kLong:
    case FieldType::kDate:
      return sorted_search<std::int64_t>(searcher, *built, *column, sort.descending, n,
                                         key_field);
    case FieldType::kDouble:
      return sorted_search<double>(searcher, *built, *column, sort.descending, n, key_field);
    case FieldType::kBool:
      return sorted_search<bool>(searcher, *built, *column, sort.descending, n, key_field);
    case FieldType::kText:
      break;
  }
  return SortedRows();
}

}  // namespace kvoril_fts::index
