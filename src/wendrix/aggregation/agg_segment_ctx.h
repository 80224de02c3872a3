#pragma once
// The request resolved against one segment: every aggregation's columns found among the
// segment's fast fields, missing values turned into column codes, filter queries evaluated into
// document sets, include and exclude turned into term-ordinal sets. Each aggregation gets a
// record in the list of its kind and a node in a tree mirroring the request; collectors find
// their record through the node's index.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "wendrix/aggregation/agg_limits.h"
#include "wendrix/aggregation/agg_req.h"
#include "wendrix/aggregation/bucket/composite_accessors.h"
#include "wendrix/error.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix_columnar/block_accessor.h"
#include "wendrix_columnar/column_index/column.h"
#include "wendrix_columnar/column_values/column_type.h"
#include "wendrix_columnar/columnar/reader/dynamic_column.h"
#include "wendrix_common/bitset.h"

namespace wendrix::aggregation {

using wendrix_columnar::ColumnType;
using U64Column = wendrix_columnar::Column<std::uint64_t>;
using TypedColumn = std::pair<U64Column, ColumnType>;

inline constexpr ColumnType NUMERIC_TYPES[] = {ColumnType::kF64, ColumnType::kU64, ColumnType::kI64,
                                               ColumnType::kDateTime};
inline constexpr ColumnType ALL_BUT_BYTES[] = {
    ColumnType::kI64,      ColumnType::kU64,  ColumnType::kF64,   ColumnType::kStr,
    ColumnType::kDateTime, ColumnType::kBool, ColumnType::kIpAddr};

// The statistic a metric node collects for.
struct StatsType {
  enum class Kind : std::uint8_t {
    kAverage,
    kCount,
    kMax,
    kMin,
    kStats,
    kExtendedStats,
    kSum,
    kPercentiles,
  };
  Kind kind = Kind::kAverage;
  std::optional<double> sigma;  // the request's, for kExtendedStats

  std::string debug_string() const;  // the variant name
  bool operator==(const StatsType&) const = default;
};

struct AggKind {
  enum class Kind : std::uint8_t {
    kTerms,
    kCardinality,
    kStatsKind,
    kTopHits,
    kMissingTerm,
    kHistogram,
    kDateHistogram,
    kRange,
    kFilter,
    kComposite,
  };
  Kind kind = Kind::kTerms;
  StatsType stats;  // for kStatsKind
  bool operator==(const AggKind&) const = default;
};

struct AggRefNode {
  AggKind kind;
  std::vector<AggRefNode> children;
  std::size_t idx_in_req_data = 0;
};

struct MetricAggReqData {
  bool is_number_or_date_type = false;
  ColumnType column_type = ColumnType::kU64;
  std::optional<std::uint64_t> missing_u64;
  U64Column accessor = U64Column::build_empty_column(0);
  StatsType collecting_for;
  std::optional<double> missing;
  std::string name;
};

struct CardinalityAggReqData {
  U64Column accessor = U64Column::build_empty_column(0);
  ColumnType column_type = ColumnType::kU64;
  std::optional<wendrix_columnar::StrColumn> str_dict_column;
  std::optional<std::uint64_t> missing_value_for_accessor;
  std::string name;
  std::optional<Key> missing;
};

struct TermsAggReqData {
  U64Column accessor = U64Column::build_empty_column(0);
  ColumnType column_type = ColumnType::kU64;
  std::optional<wendrix_columnar::StrColumn> str_dict_column;
  std::optional<std::uint64_t> missing_value_for_accessor;
  std::string name;
  TermsAggregationInternal req;
  Aggregations sub_aggregations;
  // Term ordinals include and exclude leave; absent without either.
  std::optional<wendrix_common::BitSet> allowed_term_ids;
  bool is_top_level = false;
};

struct MissingTermAggReqData {
  TermsAggregation req;
  std::vector<TypedColumn> accessors;  // every column of the field, of any type
  std::string name;
};

struct RangeAggReqData {
  U64Column accessor = U64Column::build_empty_column(0);
  ColumnType column_type = ColumnType::kU64;
  std::string name;
  RangeAggregation req;
  bool is_top_level = false;
};

struct HistogramAggReqData {
  U64Column accessor = U64Column::build_empty_column(0);
  ColumnType column_type = ColumnType::kU64;
  std::string name;
  // A date histogram converted, in nanoseconds.
  HistogramAggregation req;
  bool is_date_histogram = false;
  double bounds_min = std::numeric_limits<double>::lowest();
  double bounds_max = std::numeric_limits<double>::max();
};

struct FilterAggReqData {
  std::string name;
  // Reused per block; room for min(max_doc, 64) ids.
  std::vector<std::uint32_t> matching_docs;
  FilterQuery query;
  index::SegmentReader segment_reader;
  // The segment's documents the query matches, deleted ones included.
  wendrix_common::BitSet docs;
  bool is_top_level = false;
};

struct TopHitsAggReqData {
  TopHitsAggregationReq req;  // docvalue_fields resolved against this segment
  std::vector<TypedColumn> sort_accessors;  // one per sort key, in order
  // Every resolved docvalue name with all its columns.
  std::map<std::string, std::vector<wendrix_columnar::DynamicColumn>> value_accessors;
  std::uint32_t segment_ordinal = 0;
  std::string name;
};

struct CompositeAggReqData {
  std::string name;
  CompositeAggregation req;
  // One per source, in source order.
  std::vector<CompositeSourceAccessors> composite_accessors;
};

struct PerRequestAggSegCtx {
  // Bucket collectors take their record out of its slot while they work on a block.
  std::vector<std::unique_ptr<TermsAggReqData>> term_req_data;
  std::vector<std::unique_ptr<HistogramAggReqData>> histogram_req_data;
  std::vector<std::unique_ptr<RangeAggReqData>> range_req_data;
  std::vector<std::unique_ptr<FilterAggReqData>> filter_req_data;
  std::vector<MetricAggReqData> metric_req_data;
  std::vector<CardinalityAggReqData> cardinality_req_data;
  std::vector<MissingTermAggReqData> missing_term_req_data;
  std::vector<std::unique_ptr<CompositeAggReqData>> composite_req_data;
  std::vector<std::unique_ptr<TopHitsAggReqData>> top_hits_req_data;
  std::vector<AggRefNode> agg_tree;

  // The name in the node's record; an empty slot stops the thread.
  const std::string& get_name(const AggRefNode& node) const;
};

// One per segment; dropping it gives back the segment's memory charges.
class AggregationsSegmentCtx {
 public:
  explicit AggregationsSegmentCtx(const AggContextParams& params) : context(params) {}

  PerRequestAggSegCtx per_request;
  wendrix_columnar::ColumnBlockAccessor<std::uint64_t> column_block_accessor;
  AggContextParams context;
  // The part of the records' memory estimate already charged to the limits.
  std::uint64_t charged_estimate = 0;
};

std::size_t push_filter_req_data(AggregationsSegmentCtx& ctx,
                                 std::unique_ptr<FilterAggReqData> data);
std::size_t push_histogram_req_data(AggregationsSegmentCtx& ctx,
                                    std::unique_ptr<HistogramAggReqData> data);
std::size_t push_missing_term_req_data(AggregationsSegmentCtx& ctx, MissingTermAggReqData data);
std::size_t push_top_hits_req_data(AggregationsSegmentCtx& ctx,
                                   std::unique_ptr<TopHitsAggReqData> data);

// The nodes of one request entry; terms and cardinality give one per column (or none).
wendrix::Result<std::vector<AggRefNode>> build_nodes(
    const std::string& name, const Aggregation& req, const index::SegmentReader& reader,
    std::uint32_t segment_ordinal, AggregationsSegmentCtx& ctx, bool is_top_level);
// build_nodes for every entry, not top level, results concatenated.
wendrix::Result<std::vector<AggRefNode>> build_children(const Aggregations& sub_aggregation,
                                                        const index::SegmentReader& reader,
                                                        std::uint32_t segment_ordinal,
                                                        AggregationsSegmentCtx& ctx);

// The field's column among the allowed types; an empty U64 column when there is none.
wendrix::Result<TypedColumn> get_ff_reader(const index::SegmentReader& reader,
                                           std::string_view field,
                                           std::span<const ColumnType> allowed);
// Every column of the field among the allowed types (absent: any); one empty column of the
// fallback type when there is none.
wendrix::Result<std::vector<TypedColumn>> get_all_ff_reader_or_empty(
    const index::SegmentReader& reader, std::string_view field,
    std::optional<std::span<const ColumnType>> allowed, ColumnType fallback);

// Every column of the field opened, in the reader's order. Callers pass names resolved against
// this segment, so a field without any column stops the thread.
wendrix::Result<std::vector<wendrix_columnar::DynamicColumn>> get_dynamic_columns(
    const index::SegmentReader& reader, std::string_view field);

// The ordinals of the dictionary's terms that include and exclude leave.
wendrix::Result<wendrix_common::BitSet> allowed_term_ids(
    const wendrix_columnar::TermDictionary& dictionary,
    const std::optional<IncludeExcludeParam>& include,
    const std::optional<IncludeExcludeParam>& exclude);

}  // namespace wendrix::aggregation
