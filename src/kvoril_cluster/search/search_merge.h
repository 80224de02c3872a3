#pragma once
// The arithmetic of searches across members, apart from any I/O: how many hits to ask of each
// member, how the members' hits merge, and how shard aggregation rows merge. Tested as tables.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kvoril_fts/agg_request.h"
#include "kvoril_fts/sort_spec.h"
#include "kvoril_storage/hlc.h"
#include "kvoril_types/value.h"

namespace kvoril_cluster::search {

using Bytes = std::vector<std::uint8_t>;
using AggRows = std::vector<kvoril_fts::AggRow>;
using Hlc = kvoril_storage::hlc::Hlc;

struct BytesHash {
  std::size_t operator()(const Bytes& b) const noexcept;
};
// Primary key to the best score (or least distance) any member gave it.
using CandidateMap = std::unordered_map<Bytes, float, BytesHash>;
// Primary key to the newest row version any member found it by; none once a member did not
// say which version it found.
using MatchStamps = std::unordered_map<Bytes, std::optional<Hlc>, BytesHash>;

// Hits asked of each member's full-text index: none without a limit; max(L, 1) without a
// filter; max(4L, L + 16) with one (the filter may reject hits), saturating.
std::optional<std::uint64_t> search_fetch_size(std::optional<std::uint64_t> limit, bool filtered);

// Candidates asked of each member's vector index, and filtered rows kept before re-scoring.
struct VectorSizes {
  std::uint64_t fetch = 0;
  std::uint64_t keep = 0;
};
VectorSizes vector_sizes(std::uint64_t k, bool filtered, bool rescore);

// A new key takes its score; a known one only a strictly greater score (a NaN never replaces).
void keep_best_score(CandidateMap& map, Bytes key, float score);
// A new key takes its distance; a known one only a strictly smaller distance.
void keep_least_distance(CandidateMap& map, Bytes key, float distance);
// Notes that a member found `key` by the version stamped `stamp` (none: it did not say).
void keep_newest_match(MatchStamps& map, const Bytes& key, std::optional<Hlc> stamp);
// Whether the row read back for `key`, stamped `read`, is newer than every version a member
// found the key by: no index looked at that version, which may no longer match.
bool read_past_matches(const MatchStamps& map, const Bytes& key, Hlc read);
// The map's pairs by the IEEE total order of their floats, highest first when `descending`.
std::vector<std::pair<Bytes, float>> ranked(CandidateMap map, bool descending);
// The IEEE total order of 32-bit floats as an unsigned key (NaN included).
std::uint32_t float_order_key(float f);

// Rows of one document each, ordered stably by the sort column: a row without the value comes
// first ascending and last descending; values compare by their order-preserving key encoding.
bool sorted_row_before(const kvoril_types::value::Document& a,
                       const kvoril_types::value::Document& b, const kvoril_fts::SortSpec& sort);

// Distinct counts cannot be merged from partials.
bool has_distinct_count(const kvoril_fts::AggRequest& request);
// The request the shards run: each "avg" becomes "sum" then "valuecount" on its column.
kvoril_fts::AggRequest shard_request(const kvoril_fts::AggRequest& request);
// Shard rows merged group by group (keys compared by their order-preserving encoding), in
// ascending key order; a merged row keeps the key of the first row seen for its group.
AggRows merge_agg_shards(const std::vector<kvoril_fts::AggMetric>& metrics,
                         const std::vector<AggRows>& shards);
// Each "avg" of `funcs` rebuilt from the (sum, count) pair the shard request put in its place.
void rebuild_averages(const std::vector<kvoril_fts::AggMetricFunc>& funcs, AggRows& rows);

}  // namespace kvoril_cluster::search
