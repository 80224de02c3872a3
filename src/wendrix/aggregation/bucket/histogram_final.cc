// The histogram branch of the final conversion.

#include <cmath>
#include <limits>

#include "wendrix/aggregation/bucket/histogram.h"
#include "wendrix/aggregation/final_result.h"

namespace wendrix::aggregation {
namespace {

// Works on a copy, so later rescaling leaves the request untouched. A date histogram is converted
// again here and can fail with the same argument errors as to_histogram_req.
wendrix::Result<HistogramAggregation> settings_of(const Aggregation& req) {
  if (const auto* histogram = std::get_if<HistogramAggregation>(&req.agg.value)) {
    return *histogram;
  }
  if (const auto* date = std::get_if<DateHistogramAggregationReq>(&req.agg.value)) {
    return to_histogram_req(*date);
  }
  return std::unexpected(
      WendrixError::internal_error("unexpected aggregation, expected histogram aggregation"));
}

// Not repeatable: a second call would multiply again, so the caller has to test
// is_normalized_to_ns first.
void normalize_to_ns(HistogramAggregation& h) {
  constexpr double kNanosPerMilli = 1'000'000;
  h.interval *= kNanosPerMilli;
  if (h.offset) *h.offset *= kNanosPerMilli;
  for (auto* bounds : {&h.hard_bounds, &h.extended_bounds}) {
    if (*bounds) {
      (*bounds)->min *= kNanosPerMilli;
      (*bounds)->max *= kNanosPerMilli;
    }
  }
  h.is_normalized_to_ns = true;
}

// Saturates so that a huge bucket count cannot wrap round to a small memory charge.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The intermediate buckets with the empty buckets between and around them generated, up to the
// bounds. Memory for the generated buckets is charged before any is made.
wendrix::Result<std::vector<IntermediateHistogramBucketEntry>> fill_gaps(
    std::vector<IntermediateHistogramBucketEntry> buckets, const HistogramAggregation& h,
    const Aggregation& req, AggregationLimits& limits) {
  // Starts with an inverted range. Without buckets and extended bounds it stays inverted and
  // nothing is generated, while extended bounds alone are enough to set a range.
  double lo = std::numeric_limits<double>::max();
  double hi = std::numeric_limits<double>::lowest();
  for (const auto& b : buckets) {
    if (std::isnan(b.key)) continue;
    lo = std::min(lo, b.key);
    hi = std::max(hi, b.key);
  }
  if (h.extended_bounds) {
    if (std::isnan(lo) || h.extended_bounds->min < lo) lo = h.extended_bounds->min;
    if (std::isnan(hi) || h.extended_bounds->max > hi) hi = h.extended_bounds->max;
  }
  // Hard bounds only narrow the range. Bounds of 0 to 100 around data from 20 to 40 add nothing
  // outside the data.
  if (h.hard_bounds) {
    if (std::isnan(lo) || h.hard_bounds->min > lo) lo = h.hard_bounds->min;
    if (std::isnan(hi) || hi > h.hard_bounds->max) hi = h.hard_bounds->max;
  }
  const double offset = h.offset.value_or(0);
  const std::int64_t first = saturating_i64(std::floor((lo - offset) / h.interval));
  const std::int64_t last = saturating_i64(std::floor((hi - offset) / h.interval));

  std::int64_t span = 0;
  // On overflow the builtin leaves a wrapped value in span, which could hide an enormous range, so
  // it is replaced by the limit on the matching side.
  if (__builtin_sub_overflow(last, first, &span)) {
    span = last < first ? std::numeric_limits<std::int64_t>::min()
                        : std::numeric_limits<std::int64_t>::max();
  }
  const std::uint64_t positions = span > 0 ? static_cast<std::uint64_t>(span) : 0;
  const std::uint64_t added = positions > buckets.size() ? positions - buckets.size() : 0;
  KV_TRY(
      limits.add_memory_consumed(saturating_mul(added, sizeof(IntermediateHistogramBucketEntry))));

  // Built once and copied into each generated bucket, so empty buckets carry the same
  // sub-aggregations as filled ones.
  const IntermediateAggregationResults empty_subs =
      KV_TRY(IntermediateAggregationResults::empty_from_req(req.sub_aggregation));
  std::vector<IntermediateHistogramBucketEntry> out;
  auto next = buckets.begin();
  auto emit_generated = [&](double key) {
    out.push_back(IntermediateHistogramBucketEntry{key, 0, empty_subs});
  };
  if (first <= last) {
    // The end test stands before the increment because `last` may be the largest 64-bit value, and
    // stepping past it would overflow.
    for (std::int64_t p = first;; ++p) {
      const double key = static_cast<double>(p) * h.interval + offset;
      // Relies on the input being in ascending key order. Buckets below the current position are
      // passed through and not dropped.
      while (next != buckets.end() && compare_f64_keys(next->key, key) < 0) {
        out.push_back(std::move(*next++));
      }
      if (next != buckets.end() && compare_f64_keys(next->key, key) == 0) {
        out.push_back(std::move(*next++));
      } else {
        emit_generated(key);
      }
      if (p == last) break;
    }
  }
  // Keeps the existing buckets that lie beyond the last generated position.
  for (; next != buckets.end(); ++next) out.push_back(std::move(*next));
  return out;
}

}  // namespace

wendrix::Result<BucketResult> histogram_into_final(IntermediateHistogramBucketResult result,
                                                   const Aggregation& req,
                                                   AggregationLimits& limits) {
  HistogramAggregation h = KV_TRY(settings_of(req));
  if (result.is_date_agg && !h.is_normalized_to_ns) normalize_to_ns(h);

  std::vector<IntermediateHistogramBucketEntry> emitted;
  // A positive minimum would remove each empty bucket anyway, so none are generated and no memory
  // is charged for them.
  if (h.min_doc_count.value_or(0) > 0) {
    for (auto& b : result.buckets) {
      if (b.doc_count >= *h.min_doc_count) emitted.push_back(std::move(b));
    }
  } else {
    emitted = KV_TRY(fill_gaps(std::move(result.buckets), h, req, limits));
  }

  std::vector<BucketEntry> buckets;
  buckets.reserve(emitted.size());
  for (auto& b : emitted) {
    BucketEntry entry;
    entry.key = Key::f64(b.key);
    entry.doc_count = b.doc_count;
    entry.sub_aggregation = KV_TRY(
        into_final_result_internal(std::move(b.sub_aggregation), req.sub_aggregation, limits));
    // Bucket keys of date histograms are in nanoseconds up to here. The text is made from that
    // value, and the numeric key is divided down to milliseconds: 1.7040672e18 becomes
    // 1704067200000.
    if (result.is_date_agg) {
      entry.key_as_string = format_date(saturating_i64(b.key));
      entry.key = Key::f64(b.key / 1'000'000);
    }
    buckets.push_back(std::move(entry));
  }

  return BucketResult{HistogramResult{make_bucket_collection(std::move(buckets), h.keyed)}};
}

}  // namespace wendrix::aggregation
