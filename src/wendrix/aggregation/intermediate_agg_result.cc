/*
 * Combines partial aggregation results into one, creates the empty result for a request, and turns
 * intermediate metrics into final values. A merge descends by name: the tree pairs equal names,
 * each pair must be of one kind, and buckets with the same key add their counts and merge their
 * sub-aggregations, which are trees again. A kind mismatch stops the thread, while failures that
 * data can cause, such as comparing NaN composite keys, are returned. After a returned error the
 * receiving tree may be partly merged. Composite results are also trimmed while merging, to bound
 * their growth.
 */
#include "wendrix/aggregation/intermediate_agg_result.h"

#include <cmath>

#include "base/thread.h"

namespace wendrix::aggregation {
namespace {

// Moves the entries of `other` in, merging those whose key self already has.
template <class Map, class MergeEntry>
wendrix::Result<void> merge_keyed(Map& self, Map&& other, MergeEntry merge_entry) {
  while (!other.empty()) {
    // Extracting takes the whole node, so key and entry change maps without being copied, and the
    // key can still be read for the lookup.
    auto node = other.extract(other.begin());
    auto found = self.find(node.key());
    if (found == self.end()) {
      self.insert(std::move(node));
    } else {
      // The emptied node is dropped here, so other shrinks by one on each pass and the loop ends.
      KV_TRY(merge_entry(found->second, std::move(node.mapped())));
    }
  }
  return {};
}

// doc_count added, sub-aggregations merged; the rest of self stays.
template <class Entry>
wendrix::Result<void> merge_counted(Entry& self, Entry&& other) {
  self.doc_count += other.doc_count;
  // The recursion happens here: the sub-aggregations are a full result tree and go through the
  // same matching by name.
  return self.sub_aggregation.merge_fruits(std::move(other.sub_aggregation));
}

// Both lists must be ascending under compare_f64_keys without repeated keys. Merging {1, 3} with
// {2, 3} takes 1, then 2, then joins the two 3s, in linear time.
wendrix::Result<void> merge_histograms(IntermediateHistogramBucketResult& self,
                                       IntermediateHistogramBucketResult&& other) {
  std::vector<IntermediateHistogramBucketEntry> merged;
  merged.reserve(self.buckets.size() + other.buckets.size());
  auto a = self.buckets.begin();
  auto b = other.buckets.begin();
  while (a != self.buckets.end() && b != other.buckets.end()) {
    // With plain < and >, NaN against 5 would be false both ways and end in the branch for equal
    // keys, adding two unrelated buckets. This comparison places NaN after the numbers and equal
    // to itself.
    const int c = compare_f64_keys(a->key, b->key);
    if (c < 0) {
      merged.push_back(std::move(*a++));
    } else if (c > 0) {
      merged.push_back(std::move(*b++));
    } else {
      KV_TRY(merge_counted(*a, std::move(*b++)));
      merged.push_back(std::move(*a++));
    }
  }
  // At most one of the two lists still has buckets here, and they all sort after what was already
  // taken.
  for (; a != self.buckets.end(); ++a) merged.push_back(std::move(*a));
  for (; b != other.buckets.end(); ++b) merged.push_back(std::move(*b));
  self.buckets = std::move(merged);
  return {};
}

wendrix::Result<void> merge_buckets(IntermediateBucketResult& self,
                                    IntermediateBucketResult&& other) {
  // Checked before the std::get calls below, which take both sides to hold the same alternative.
  if (self.kind() != other.kind()) base::stop_thread("try merge on different types");
  switch (self.kind()) {
    case IntermediateBucketResult::Kind::kRange: {
      auto& a = std::get<IntermediateRangeBucketResult>(self.value);
      auto& b = std::get<IntermediateRangeBucketResult>(other.value);
      return merge_keyed(a.buckets, std::move(b.buckets),
                         [](auto& x, auto&& y) { return merge_counted(x, std::move(y)); });
    }
    case IntermediateBucketResult::Kind::kHistogram:
      return merge_histograms(std::get<IntermediateHistogramBucketResult>(self.value),
                              std::move(std::get<IntermediateHistogramBucketResult>(other.value)));
    case IntermediateBucketResult::Kind::kTerms: {
      auto& a = std::get<IntermediateTermBucketResult>(self.value);
      auto& b = std::get<IntermediateTermBucketResult>(other.value);
      KV_TRY(merge_keyed(a.entries, std::move(b.entries),
                         [](auto& x, auto&& y) { return merge_counted(x, std::move(y)); }));
      // Documents left out and count errors add up over the parts, because each part made its own
      // cut.
      a.sum_other_doc_count += b.sum_other_doc_count;
      a.doc_count_error_upper_bound += b.doc_count_error_upper_bound;
      return {};
    }
    case IntermediateBucketResult::Kind::kFilter: {
      auto& a = std::get<IntermediateFilterBucketResult>(self.value);
      auto& b = std::get<IntermediateFilterBucketResult>(other.value);
      a.doc_count += b.doc_count;
      return a.sub_aggregations.merge_fruits(std::move(b.sub_aggregations));
    }
    case IntermediateBucketResult::Kind::kComposite: {
      auto& a = std::get<IntermediateCompositeBucketResult>(self.value);
      auto& b = std::get<IntermediateCompositeBucketResult>(other.value);
      KV_TRY(merge_keyed(a.entries, std::move(b.entries),
                         [](auto& x, auto&& y) { return merge_counted(x, std::move(y)); }));
      // Counted in 64 bits, so twice a large target size cannot wrap.
      if (a.entries.size() > 2 * static_cast<std::uint64_t>(a.target_size)) {
        // Dropping entries early does not change the final page. A dropped key has at least
        // target_size keys ahead of it, and any of those dropped later has as many ahead in turn,
        // so it could never be among the first target_size. The keys that do reach the page were
        // never dropped, so their counts are complete.
        auto kept = KV_TRY(trim_composite_buckets(std::move(a.entries), a.orders, a.target_size));
        // The map was moved from and its contents are unspecified, so it is emptied before being
        // refilled.
        a.entries.clear();
        for (auto& [key, entry] : kept) a.entries.emplace(std::move(key), std::move(entry));
      }
      return {};
    }
  }
  return {};
}

wendrix::Result<void> merge_metrics(IntermediateMetricResult& self,
                                    IntermediateMetricResult&& other) {
  // The kind is compared, not the type of the stored value: sum and max both hold an
  // IntermediateStats and would otherwise merge unnoticed.
  if (self.kind != other.kind) {
    base::stop_thread("incompatible fruit types in tree or missing merge_fruits handler");
  }
  switch (self.kind) {
    case IntermediateMetricResult::Kind::kExtendedStats:
      std::get<IntermediateExtendedStats>(self.value)
          .merge(std::get<IntermediateExtendedStats>(other.value));
      return {};
    case IntermediateMetricResult::Kind::kPercentiles:
      return std::get<PercentilesCollector>(self.value)
          .merge_fruits(std::get<PercentilesCollector>(other.value));
    case IntermediateMetricResult::Kind::kCardinality:
      std::get<CardinalityCollector>(self.value)
          .merge_fruits(std::get<CardinalityCollector>(other.value));
      return {};
    case IntermediateMetricResult::Kind::kTopHits:
      std::get<TopHitsTopNComputer>(self.value)
          .merge_fruits(std::move(std::get<TopHitsTopNComputer>(other.value)));
      return {};
    // Covers average, count, max, min, stats and sum, which share IntermediateStats. A new kind
    // with its own collector needs a case above, or std::get throws here.
    default:
      std::get<IntermediateStats>(self.value).merge(std::get<IntermediateStats>(other.value));
      return {};
  }
}

// A stable merge sort whose comparison may fail; the first failure ends it.
template <class T, class Less>
wendrix::Result<void> stable_sort_or_error(std::vector<T>& items, Less less) {
  // A list of zero or one is never compared, so a lone key that cannot be compared passes without
  // an error.
  if (items.size() < 2) return {};
  std::vector<T> scratch;
  scratch.reserve(items.size());
  // Sorted runs of width 1, 2, 4 and so on are merged in pairs until one run covers the list. On
  // an error, items is left with some elements moved out, so the caller must discard it.
  for (std::size_t width = 1; width < items.size(); width *= 2) {
    scratch.clear();
    for (std::size_t lo = 0; lo < items.size(); lo += 2 * width) {
      // Clamping handles the short end: with 5 items and width 4, the first run is 0 to 4 and the
      // second just item 4. When no right run is left, mid equals hi and the left run is copied
      // over as it is.
      const std::size_t mid = std::min(lo + width, items.size());
      const std::size_t hi = std::min(lo + 2 * width, items.size());
      std::size_t i = lo, j = mid;
      while (i < mid && j < hi) {
        // Only a right element strictly less goes first: equal elements keep their order.
        if (KV_TRY(less(items[j], items[i]))) {
          scratch.push_back(std::move(items[j++]));
        } else {
          scratch.push_back(std::move(items[i++]));
        }
      }
      while (i < mid) scratch.push_back(std::move(items[i++]));
      while (j < hi) scratch.push_back(std::move(items[j++]));
    }
    // Each pass moves all elements into scratch, so after the swap items is complete again and
    // scratch holds moved-from leftovers, cleared at the next pass.
    items.swap(scratch);
  }
  return {};
}

IntermediateAggregationResult stats_result(IntermediateMetricResult::Kind kind) {
  return {IntermediateMetricResult{kind, IntermediateStats{}}};
}

IntermediateAggregationResult bucket_result(auto empty) {
  return {IntermediateBucketResult{std::move(empty)}};
}

}  // namespace

// A repeated name is merged into the stored result and does not replace it, so pushing the same
// name twice adds up.
wendrix::Result<void> IntermediateAggregationResults::push(std::string name,
                                                           IntermediateAggregationResult result) {
  auto found = results_.find(name);
  if (found == results_.end()) {
    results_.emplace(std::move(name), std::move(result));
    return {};
  }
  return found->second.merge_fruits(std::move(result));
}

wendrix::Result<void> IntermediateAggregationResults::merge_fruits(
    IntermediateAggregationResults other) {
  // Pulls the names both sides have out of other. What remains there is new to self, so the
  // closing loop can insert it without meeting a duplicate.
  for (auto& [name, result] : results_) {
    auto node = other.results_.extract(name);
    if (node.empty()) continue;
    KV_TRY(result.merge_fruits(std::move(node.mapped())));
  }
  while (!other.results_.empty()) results_.insert(other.results_.extract(other.results_.begin()));
  return {};
}

wendrix::Result<IntermediateAggregationResults> IntermediateAggregationResults::empty_from_req(
    const Aggregations& req) {
  IntermediateAggregationResults out;
  for (const auto& [name, agg] : req) {
    IntermediateAggregationResult empty =
        KV_TRY(IntermediateAggregationResult::empty_from_req(agg));
    out.results_.emplace(name, std::move(empty));
  }
  return out;
}

wendrix::Result<void> IntermediateAggregationResult::merge_fruits(
    IntermediateAggregationResult other) {
  if (value.index() != other.value.index()) {
    base::stop_thread("aggregation result type mismatch (mixed metric and buckets)");
  }
  if (auto* metric = std::get_if<IntermediateMetricResult>(&value)) {
    return merge_metrics(*metric, std::move(std::get<IntermediateMetricResult>(other.value)));
  }
  return merge_buckets(std::get<IntermediateBucketResult>(value),
                       std::move(std::get<IntermediateBucketResult>(other.value)));
}

// Looks at the aggregation's own kind and does not walk its sub-aggregations. Top hits is the one
// kind that can fail, because its collector is built from the request's settings.
wendrix::Result<IntermediateAggregationResult> IntermediateAggregationResult::empty_from_req(
    const Aggregation& req) {
  using Kind = AggregationVariants::Kind;
  using Metric = IntermediateMetricResult::Kind;
  switch (req.agg.kind()) {
    case Kind::kRange:
      return bucket_result(IntermediateRangeBucketResult{});
    case Kind::kHistogram:
      return bucket_result(IntermediateHistogramBucketResult{{}, false});
    case Kind::kDateHistogram:
      // Histograms and date histograms share one type and are told apart by this flag.
      return bucket_result(IntermediateHistogramBucketResult{{}, true});
    case Kind::kTerms:
      return bucket_result(IntermediateTermBucketResult{});
    case Kind::kFilter:
      return bucket_result(IntermediateFilterBucketResult{});
    case Kind::kComposite:
      return bucket_result(IntermediateCompositeBucketResult{});
    case Kind::kAverage:
      return stats_result(Metric::kAverage);
    case Kind::kCount:
      return stats_result(Metric::kCount);
    case Kind::kMax:
      return stats_result(Metric::kMax);
    case Kind::kMin:
      return stats_result(Metric::kMin);
    case Kind::kStats:
      return stats_result(Metric::kStats);
    case Kind::kSum:
      return stats_result(Metric::kSum);
    case Kind::kExtendedStats:
      return IntermediateAggregationResult{
          IntermediateMetricResult{Metric::kExtendedStats, IntermediateExtendedStats{}}};
    case Kind::kPercentiles:
      return IntermediateAggregationResult{
          IntermediateMetricResult{Metric::kPercentiles, PercentilesCollector{}}};
    case Kind::kCardinality:
      return IntermediateAggregationResult{
          IntermediateMetricResult{Metric::kCardinality, CardinalityCollector{}}};
    case Kind::kTopHits: {
      TopHitsTopNComputer computer =
          KV_TRY(TopHitsTopNComputer::make(std::get<TopHitsAggregationReq>(req.agg.value)));
      return IntermediateAggregationResult{
          IntermediateMetricResult{Metric::kTopHits, std::move(computer)}};
    }
  }
  base::stop_thread("unknown aggregation kind");
}

// Consumes the metric, as percentiles and top hits move their collected data out. Of the request,
// only the percentile settings are read; the other kinds need nothing beyond the collected values.
MetricResult IntermediateMetricResult::into_final_metric_result(const Aggregation& req) && {
  using K = MetricResult::Kind;
  if (kind == Kind::kExtendedStats) {
    return {K::kExtendedStats, std::get<IntermediateExtendedStats>(value).finalize()};
  }
  if (kind == Kind::kPercentiles) {
    // The settings must belong to a percentiles request; any other request under this name means
    // that results and request do not fit together.
    const auto* percentiles = std::get_if<PercentilesAggregationReq>(&req.agg.value);
    if (percentiles == nullptr) base::stop_thread("unexpected metric type");
    return {K::kPercentiles,
            std::move(std::get<PercentilesCollector>(value)).into_final_result(*percentiles)};
  }
  if (kind == Kind::kCardinality) {
    return {K::kCardinality,
            SingleMetricResult{std::get<CardinalityCollector>(value).finalize()}};
  }
  if (kind == Kind::kTopHits) {
    return {K::kTopHits,
            TopHitsResult{std::move(std::get<TopHitsTopNComputer>(value)).into_final_result()}};
  }
  // The four kinds with their own value type have returned by now, so what remains holds an
  // IntermediateStats.
  const IntermediateStats& s = std::get<IntermediateStats>(value);
  switch (kind) {
    case Kind::kAverage:
      return {K::kAverage, SingleMetricResult{s.finalized_avg()}};
    case Kind::kCount:
      return {K::kCount, SingleMetricResult{static_cast<double>(s.count)}};
    case Kind::kMax:
      return {K::kMax, SingleMetricResult{s.finalized_max()}};
    case Kind::kMin:
      return {K::kMin, SingleMetricResult{s.finalized_min()}};
    case Kind::kStats:
      return {K::kStats,
              StatsResult{s.count, s.sum, s.finalized_min(), s.finalized_max(), s.finalized_avg()}};
    case Kind::kSum:
      return {K::kSum, SingleMetricResult{s.sum}};
    // Named instead of using a default, so a compiler that checks enum switches can report a newly
    // added kind.
    case Kind::kExtendedStats:
    case Kind::kPercentiles:
    case Kind::kCardinality:
    case Kind::kTopHits:
      break;
  }
  return {};
}

// The running value feeds into each step, so the order of the keys matters: (a, b) and (b, a)
// normally hash differently. Equal lists give equal hashes as long as the hash of a single key
// agrees with key equality.
std::size_t CompositeKeyListHash::operator()(const CompositeKeyList& keys) const {
  std::size_t h = keys.size();
  for (const CompositeIntermediateKey& k : keys) {
    h ^= CompositeIntermediateKeyHash{}(k) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

wendrix::Result<std::vector<std::pair<CompositeKeyList, IntermediateTermBucketEntry>>>
trim_composite_buckets(CompositeEntries entries, const std::vector<CompositeSourceOrder>& orders,
                       std::uint32_t size) {
  std::vector<std::pair<CompositeKeyList, IntermediateTermBucketEntry>> list;
  list.reserve(entries.size());
  // Map keys are const and get copied, while the entries with their sub-aggregations are moved.
  for (auto& [key, entry] : entries) list.emplace_back(key, std::move(entry));
  KV_TRY(stable_sort_or_error(list, [&](const auto& a, const auto& b) -> wendrix::Result<bool> {
    // Sources are compared in turn and the first difference decides: with two ascending sources,
    // (a, 2) goes before (b, 1). Lists equal in all compared positions count as neither less, so
    // the stable sort leaves them as they were.
    for (std::size_t i = 0; i < orders.size() && i < a.first.size() && i < b.first.size(); ++i) {
      auto o = composite_intermediate_key_ordering(a.first[i], b.first[i], orders[i].first,
                                                   orders[i].second);
      if (!o) return std::unexpected(WendrixError::invalid_argument(o.error()));
      if (*o != std::strong_ordering::equal) return *o == std::strong_ordering::less;
    }
    return false;
  }));
  // Cut after sorting, so keys 3, 1 and 2 in ascending order with size 2 leave 1 and 2. A shorter
  // list is returned whole but still sorted.
  if (list.size() > size) list.resize(size);
  return list;
}

}  // namespace wendrix::aggregation
