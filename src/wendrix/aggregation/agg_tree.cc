/*
 * Picks a collector for each node by its kind and gives it the node's index into the record list
 * of that kind. `build_one` first checks, for several kinds, what their collectors rely on, such
 * as a filled slot or a composite request within its bounds. Once the collectors exist, the whole
 * context is measured and only its growth since the last charge goes to the limits. Errors in the
 * request or from the limits are returned, while an empty slot where a record must be stops the
 * thread. Term, histogram, range and filter records therefore have to be back in their slots
 * whenever collectors are built.
 */
#include "wendrix/aggregation/agg_tree.h"

#include "base/thread.h"
#include "wendrix/aggregation/bucket/composite_collector.h"
#include "wendrix/aggregation/bucket/filter_collector.h"
#include "wendrix/aggregation/bucket/histogram_collector.h"
#include "wendrix/aggregation/bucket/range_collector.h"
#include "wendrix/aggregation/bucket/term_agg.h"
#include "wendrix/aggregation/metric/cardinality.h"
#include "wendrix/aggregation/metric/percentiles.h"
#include "wendrix/aggregation/metric/stats_collector.h"
#include "wendrix/aggregation/metric/top_hits.h"

namespace wendrix::aggregation {
namespace {

// Inclusive: 16 sources pass and 17 are refused.
constexpr std::size_t kMaxCompositeSources = 16;

// Counts the nodes at all depths. One root with two children, one of which has a child of its own,
// gives 1 + 2 + 1 = 4.
std::uint64_t tree_nodes(const std::vector<AggRefNode>& nodes) {
  std::uint64_t n = nodes.size();
  for (const AggRefNode& node : nodes) n += tree_nodes(node.children);
  return n;
}

// An empty slot is a mistake in the program's order of steps and not in the request, so it stops
// the thread instead of returning an error. The reference is valid only while the record stays in
// its slot.
template <class T>
const T& filled(const std::unique_ptr<T>& slot, const char* text) {
  if (!slot) base::stop_thread(text);
  return *slot;
}

wendrix::Result<void> check_composite(const CompositeAggReqData& data) {
  const CompositeAggregation& req = data.req;
  if (req.sources.empty()) {
    return std::unexpected(
        WendrixError::invalid_argument("composite aggregation must have at least one source"));
  }
  if (req.size == 0) {
    return std::unexpected(
        WendrixError::invalid_argument("composite aggregation 'size' must be > 0"));
  }
  if (req.sources.size() > kMaxCompositeSources) {
    return std::unexpected(
        WendrixError::invalid_argument("composite aggregation source supports maximum " +
                                       std::to_string(kMaxCompositeSources) + " sources"));
  }
  // Column types are known only per segment, so this cannot be decided from the request alone: the
  // same request may pass on one segment and fail on another.
  for (const CompositeSourceAccessors& source : data.composite_accessors) {
    for (const CompositeAccessor& accessor : source.accessors) {
      if (accessor.column_type == ColumnType::kBytes) {
        return std::unexpected(WendrixError::invalid_argument(
            "composite aggregation does not support 'bytes' field type"));
      }
    }
  }
  return {};
}

wendrix::Result<SegmentCollectorBox> build_one(AggregationsSegmentCtx& ctx,
                                               const AggRefNode& node) {
  PerRequestAggSegCtx& req = ctx.per_request;
  // The index counts within the list of the node's own kind, so it means nothing without `kind`.
  const std::size_t i = node.idx_in_req_data;
  switch (node.kind.kind) {
    case AggKind::Kind::kStatsKind: {
      const MetricAggReqData& data = req.metric_req_data.at(i);
      switch (data.collecting_for.kind) {
        case StatsType::Kind::kExtendedStats:
          return std::make_unique<SegmentExtendedStatsCollector>(data);
        case StatsType::Kind::kPercentiles:
          return std::make_unique<SegmentPercentilesCollector>(i, data);
        // Average, count, max, min, stats and sum share one builder, which reads the statistic
        // from the record.
        default:
          return build_segment_stats_collector(data);
      }
    }
    case AggKind::Kind::kMissingTerm:
      if (req.missing_term_req_data.at(i).accessors.empty()) {
        return std::unexpected(WendrixError::internal_error(
            "MissingTerm aggregation requires at least one field accessor."));
      }
      return build_term_missing_collector(ctx, node);
    case AggKind::Kind::kComposite:
      KV_TRY(check_composite(
          filled(req.composite_req_data.at(i), "composite_req_data slot is empty (taken)")));
      return build_segment_composite_collector(ctx, node);
    case AggKind::Kind::kRange:
      (void)filled(req.range_req_data.at(i), "range_req_data slot is empty (taken)");
      return build_segment_range_collector(ctx, node);
    case AggKind::Kind::kFilter:
      (void)filled(req.filter_req_data.at(i), "filter_req_data slot is empty");
      return build_segment_filter_collector(ctx, node);
    case AggKind::Kind::kTerms:
      return build_segment_term_collector(ctx, node);
    case AggKind::Kind::kCardinality: {
      const CardinalityAggReqData& data = req.cardinality_req_data.at(i);
      return std::make_unique<SegmentCardinalityCollector>(data.column_type, i, data.accessor,
                                                           data.missing_value_for_accessor);
    }
    case AggKind::Kind::kTopHits:
      (void)filled(req.top_hits_req_data.at(i), "top_hits_req_data slot is empty (taken)");
      return TopHitsSegmentCollector::make(i, ctx);
    // Both kinds keep their records in `histogram_req_data`; a date histogram's request has
    // already been converted to nanoseconds there, so one builder serves both.
    case AggKind::Kind::kHistogram:
    case AggKind::Kind::kDateHistogram:
      return build_segment_histogram_collector(ctx, node);
  }
  // Every enumerator returns above, so only a value outside the enum gets here.
  base::stop_thread("unknown aggregation node kind");
}

}  // namespace

// An estimate and not an exact count: it adds record sizes and the larger buffers, but leaves out
// some heap memory, such as the names of term records.
std::uint64_t segment_ctx_memory_estimate(const PerRequestAggSegCtx& r) {
  std::uint64_t total = 0;
  for (const auto& slot : r.term_req_data) {
    const TermsAggReqData& d = filled(slot, "term_req_data slot is empty (taken)");
    total += sizeof(TermsAggReqData);
    // One bit per term of the dictionary: 8000 terms add 1000 bytes.
    if (d.allowed_term_ids) total += d.allowed_term_ids->len() / 8;
  }
  for (const auto& slot : r.histogram_req_data) {
    (void)filled(slot, "histogram_req_data slot is empty (taken)");
    total += sizeof(HistogramAggReqData);
  }
  for (const auto& slot : r.range_req_data) {
    (void)filled(slot, "range_req_data slot is empty (taken)");
    total += sizeof(RangeAggReqData);
  }
  for (const auto& slot : r.filter_req_data) {
    const FilterAggReqData& d = filled(slot, "filter_req_data slot is empty (taken)");
    // A segment of 8000 documents with room for 64 ids adds 1000 bytes for the bit set and 4 * 64
    // = 256 for the ids, besides the record and its name.
    total += sizeof(FilterAggReqData) + d.name.size() + d.docs.len() / 8 +
             4 * d.matching_docs.capacity();
  }
  for (const auto& slot : r.top_hits_req_data) {
    // The candidate buffers are charged by the collectors as they create them.
    if (slot) total += sizeof(TopHitsAggReqData) + slot->name.size();
  }
  // A taken composite record counts as nothing here, as with top hits, so the estimate can be
  // lower than at an earlier call.
  for (const auto& slot : r.composite_req_data) {
    if (slot) {
      total += sizeof(CompositeAggReqData) +
               slot->composite_accessors.size() * sizeof(CompositeSourceAccessors);
    }
  }
  total += r.metric_req_data.size() * sizeof(MetricAggReqData);
  total += r.cardinality_req_data.size() * sizeof(CardinalityAggReqData);
  total += r.missing_term_req_data.size() * sizeof(MissingTermAggReqData);
  // Takes the context's whole tree, whichever nodes the current call is building.
  total += tree_nodes(r.agg_tree) * sizeof(AggRefNode);
  return total;
}

wendrix::Result<SegmentCollectorBox> build_segment_agg_collectors_generic(
    AggregationsSegmentCtx& ctx, const std::vector<AggRefNode>& nodes) {
  std::vector<SegmentCollectorBox> collectors;
  collectors.reserve(nodes.size());
  // Collector k belongs to node k, so the order must be kept. The first error ends the build and
  // drops the collectors made so far.
  for (const AggRefNode& node : nodes) collectors.push_back(KV_TRY(build_one(ctx, node)));
  // Charging the whole context at every nesting level would count it once per level.
  const std::uint64_t estimate = segment_ctx_memory_estimate(ctx.per_request);
  // With nothing charged yet, an estimate of 1000 charges 1000; a nested call that still finds
  // 1000 charges nothing, and one that finds 1200 charges 200. A lower estimate gives nothing
  // back.
  if (estimate > ctx.charged_estimate) {
    const std::uint64_t delta = estimate - ctx.charged_estimate;
    ctx.charged_estimate = estimate;
    auto charged = ctx.context.limits.add_memory_consumed(delta);
    if (!charged) return std::unexpected(WendrixError(std::move(charged.error())));
  }
  return std::make_unique<GenericSegmentAggregationResultsCollector>(std::move(collectors));
}

}  // namespace wendrix::aggregation
