/*
 * Reads a column's 64-bit codes for the documents of a parent bucket, decodes them to doubles and
 * folds them into that bucket's running summary. The bucket id is the index into the vector of
 * summaries, so `prepare_max_bucket` has to grow the vector before `collect` sees a larger id.
 * When a segment is done, `add_intermediate_aggregation_result` pushes one bucket's summary under
 * the aggregation's name. The single-summary collector fixes its decoder as a template argument,
 * while the extended one picks it by column type for each code.
 */
#include "wendrix/aggregation/metric/stats_collector.h"

#include <bit>

#include "base/thread.h"

namespace wendrix::aggregation {
namespace {

constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// Extended stats and percentiles have no single `IntermediateStats` to hand over, so reaching here
// with either one stops the thread.
IntermediateMetricResult::Kind metric_kind(StatsType::Kind kind) {
  switch (kind) {
    case StatsType::Kind::kAverage:
      return IntermediateMetricResult::Kind::kAverage;
    case StatsType::Kind::kCount:
      return IntermediateMetricResult::Kind::kCount;
    case StatsType::Kind::kMax:
      return IntermediateMetricResult::Kind::kMax;
    case StatsType::Kind::kMin:
      return IntermediateMetricResult::Kind::kMin;
    case StatsType::Kind::kStats:
      return IntermediateMetricResult::Kind::kStats;
    case StatsType::Kind::kSum:
      return IntermediateMetricResult::Kind::kSum;
    case StatsType::Kind::kExtendedStats:
    case StatsType::Kind::kPercentiles:
      break;
  }
  base::stop_thread("not a single-summary stats kind");
}

// How one column type's codes become floats; chosen once per collector.
struct I64Codes {
  static double value(std::uint64_t code) {
    // Flipping the top bit undoes the shift that makes signed values sort as unsigned codes: code
    // 2^63 is 0 and code 2^63 - 1 is -1. Magnitudes above 2^53 may round in the conversion to
    // double.
    return static_cast<double>(static_cast<std::int64_t>(code ^ kTopBit));
  }
};
struct U64Codes {
  static double value(std::uint64_t code) { return static_cast<double>(code); }
};
struct F64Codes {
  static double value(std::uint64_t code) {
    // A set top bit marks a value whose sign bit is clear, and only that bit is removed; otherwise
    // all bits were inverted. Code 2^63 gives 0.0 and code 2^63 - 1 gives -0.0.
    return std::bit_cast<double>((code & kTopBit) != 0 ? code & ~kTopBit : ~code);
  }
};
// Text, bool and address columns reach only value_count, which reads nothing but the count.
struct CountOnlyCodes {
  static double value(std::uint64_t) { return 0.0; }
};

template <class Codes>
class SegmentStatsCollector final : public SegmentAggregationCollector {
 public:
  explicit SegmentStatsCollector(const MetricAggReqData& data)
      : missing_u64_(data.missing_u64),
        accessor_(data.accessor),
        is_number_or_date_type_(data.is_number_or_date_type),
        buckets_(1),
        name_(data.name),
        collecting_for_(data.collecting_for.kind) {}

  std::string debug_string() const override {
    return "SegmentStatsCollector { name: \"" + name_ +
           "\", collecting_for: " + StatsType{collecting_for_, std::nullopt}.debug_string() +
           ", buckets: " + std::to_string(buckets_.size()) + " }";
  }

  wendrix::Result<void> add_intermediate_aggregation_result(AggregationsSegmentCtx&,
                                                            IntermediateAggregationResults& results,
                                                            BucketId parent) override {
    // A parent beyond the vector gets an empty summary, so a result is pushed even for a bucket
    // that collected nothing.
    if (parent >= buckets_.size()) buckets_.resize(std::size_t{parent} + 1);
    IntermediateMetricResult metric{metric_kind(collecting_for_), buckets_[parent]};
    return results.push(name_, IntermediateAggregationResult{std::move(metric)});
  }

  wendrix::Result<void> collect(BucketId parent, std::span<const DocId> docs,
                                AggregationsSegmentCtx& ctx) override {
    // `at` throws for an id that was not prepared; only bucket 0 exists from the start.
    IntermediateStats& stats = buckets_.at(parent);
    // One document without a substitute value can be read straight from its rows. With a
    // substitute set, the block path is needed to fill in for a document that has no value.
    if (docs.size() == 1 && !missing_u64_) {
      auto rows = accessor_.index.value_row_ids(docs[0]);
      // A damaged row range reads as no value, as on the block path.
      if (!rows) return {};
      // The range is half-open and may hold several rows, so a document with three values raises
      // the count by three.
      for (auto r = rows->begin; r < rows->end; ++r) {
        stats.collect(Codes::value(accessor_.values->get_val(r)));
      }
      return {};
    }
    auto& block = ctx.column_block_accessor;
    block.fetch_block_with_missing(docs, accessor_, missing_u64_);
    for (std::uint64_t code : block.vals) stats.collect(Codes::value(code));
    return {};
  }

  wendrix::Result<void> prepare_max_bucket(BucketId max_bucket, AggregationsSegmentCtx&) override {
    // Only ever grows: a smaller id than before leaves the vector and its summaries untouched.
    if (max_bucket >= buckets_.size()) buckets_.resize(std::size_t{max_bucket} + 1);
    return {};
  }

 private:
  std::optional<std::uint64_t> missing_u64_;
  U64Column accessor_;
  bool is_number_or_date_type_;
  std::vector<IntermediateStats> buckets_;
  std::string name_;
  StatsType::Kind collecting_for_;
};

}  // namespace

double stats_value_of_code(std::uint64_t code, ColumnType type) {
  // Dates are decoded as signed integers. A type without a case here gives 0.0 whatever its code
  // is.
  switch (type) {
    case ColumnType::kI64:
    case ColumnType::kDateTime:
      return I64Codes::value(code);
    case ColumnType::kU64:
      return U64Codes::value(code);
    case ColumnType::kF64:
      return F64Codes::value(code);
    default:
      return CountOnlyCodes::value(code);
  }
}

SegmentCollectorBox build_segment_stats_collector(const MetricAggReqData& data) {
  // Has to come before the switch, whose default arm would otherwise decode text or bool codes as
  // unsigned numbers.
  if (!data.is_number_or_date_type) {
    return std::make_unique<SegmentStatsCollector<CountOnlyCodes>>(data);
  }
  switch (data.column_type) {
    case ColumnType::kI64:
    case ColumnType::kDateTime:
      return std::make_unique<SegmentStatsCollector<I64Codes>>(data);
    case ColumnType::kF64:
      return std::make_unique<SegmentStatsCollector<F64Codes>>(data);
    default:
      return std::make_unique<SegmentStatsCollector<U64Codes>>(data);
  }
}

SegmentExtendedStatsCollector::SegmentExtendedStatsCollector(const MetricAggReqData& data)
    : name_(data.name),
      missing_(data.missing ? f64_to_fastfield_u64(*data.missing, data.column_type) : std::nullopt),
      field_type_(data.column_type),
      accessor_(data.accessor),
      sigma_(data.collecting_for.sigma) {
  // Filled in the body because `fresh` reads `sigma_`, which is declared after `buckets_` and so
  // is initialised later than it.
  buckets_.assign(16, fresh());
}

IntermediateExtendedStats SegmentExtendedStatsCollector::fresh() const {
  IntermediateExtendedStats s;
  s.sigma = sigma_.value_or(kDefaultSigma);
  return s;
}

std::string SegmentExtendedStatsCollector::debug_string() const {
  return "SegmentExtendedStatsCollector { name: \"" + name_ +
         "\", buckets: " + std::to_string(buckets_.size()) + " }";
}

wendrix::Result<void> SegmentExtendedStatsCollector::add_intermediate_aggregation_result(
    AggregationsSegmentCtx&, IntermediateAggregationResults& results, BucketId parent) {
  // New slots are copies of `fresh()` so that they carry the request's sigma; a plain resize would
  // give them the default one.
  if (parent >= buckets_.size()) buckets_.resize(std::size_t{parent} + 1, fresh());
  // Moves the summary out of its slot, so asking for the same parent again does not hand over the
  // same values twice.
  IntermediateExtendedStats taken = std::exchange(buckets_[parent], IntermediateExtendedStats{});
  IntermediateMetricResult metric{IntermediateMetricResult::Kind::kExtendedStats, taken};
  return results.push(name_, IntermediateAggregationResult{std::move(metric)});
}

wendrix::Result<void> SegmentExtendedStatsCollector::collect(BucketId parent,
                                                             std::span<const DocId> docs,
                                                             AggregationsSegmentCtx& ctx) {
  IntermediateExtendedStats& stats = buckets_.at(parent);
  auto& block = ctx.column_block_accessor;
  // Missing values are substituted as codes, not doubles: the constructor has already converted
  // the request's number to this column's type.
  block.fetch_block_with_missing(docs, accessor_, missing_);
  for (std::uint64_t code : block.vals) stats.collect(stats_value_of_code(code, field_type_));
  return {};
}

wendrix::Result<void> SegmentExtendedStatsCollector::prepare_max_bucket(BucketId max_bucket,
                                                                        AggregationsSegmentCtx&) {
  if (max_bucket >= buckets_.size()) buckets_.resize(std::size_t{max_bucket} + 1, fresh());
  return {};
}

}  // namespace wendrix::aggregation
