#pragma once
// The intermediate state of the top-hits metric: the best candidates of one bucket with their
// sort codes and docvalue values, merged across segments and turned into the final hits.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/metric/metric_requests.h"
#include "wendrix/collector/top_n_computer.h"
#include "wendrix/doc_address.h"
#include "wendrix/error.h"
#include "wendrix/schema/document/owned_value.h"

namespace wendrix::aggregation {

// Every bucket reserves 2 x (size + from) candidates up front, so the sum is capped.
inline constexpr std::uint64_t kTopHitsMaxHits = 65'000;

// size + from; InvalidRequest naming the cap when it exceeds it or overflows.
wendrix::Result<std::size_t> top_hits_num_hits(const TopHitsAggregationReq& req);

// One sort value: the document's first code in the sort column, absent without one.
struct DocValueAndOrder {
  std::optional<std::uint64_t> value;
  Order order = Order::kAsc;

  friend bool operator==(const DocValueAndOrder&, const DocValueAndOrder&) = default;
  // The better value is the greater, so the computers' ReverseComparator puts it first: an
  // absent value before any value for both directions, then the smaller code for Asc and the
  // larger for Desc.
  friend std::weak_ordering operator<=>(const DocValueAndOrder& a, const DocValueAndOrder& b);
};

using TopHitsSortValues = std::vector<DocValueAndOrder>;
using TopHitsBucketComputer =
    collector::TopNComputer<TopHitsSortValues, DocAddress, collector::ReverseComparator>;

struct DocSortValuesAndFields {
  TopHitsSortValues sorts;
  // Every requested name holds an array, empty when the document has no value.
  std::map<std::string, schema::document::OwnedValue> docvalue_fields;

  friend bool operator==(const DocSortValuesAndFields& a, const DocSortValuesAndFields& b) {
    return a.sorts == b.sorts;
  }
  // Ranked by the sort values alone.
  friend std::weak_ordering operator<=>(const DocSortValuesAndFields& a,
                                        const DocSortValuesAndFields& b) {
    return a.sorts <=> b.sorts;
  }
};

class TopHitsTopNComputer {
 public:
  using Computer =
      collector::TopNComputer<DocSortValuesAndFields, DocAddress, collector::ReverseComparator>;

  // No candidates yet; the request's size + from past the cap is refused.
  static wendrix::Result<TopHitsTopNComputer> make(const TopHitsAggregationReq& req);

  void collect(DocSortValuesAndFields candidate, DocAddress address);
  // Other's best N offered to this one; this one's request stays.
  void merge_fruits(TopHitsTopNComputer other);
  // Best first, the first `from` skipped, at most `size`.
  std::vector<TopHitsVecEntry> into_final_result() &&;

  const TopHitsAggregationReq& req() const { return req_; }

 private:
  TopHitsTopNComputer(TopHitsAggregationReq req, std::size_t n) : req_(std::move(req)), top_n_(n) {}

  TopHitsAggregationReq req_;
  Computer top_n_;
};

}  // namespace wendrix::aggregation
