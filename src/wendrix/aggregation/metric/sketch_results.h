#pragma once
// The mergeable per-bucket states of the sketch metrics, as the intermediate results hold them.

#include <cstdint>
#include <span>
#include <string>

#include "wendrix/aggregation/agg_result.h"
#include "wendrix/aggregation/metric/ddsketch.h"
#include "wendrix/aggregation/metric/hyperloglog.h"
#include "wendrix/aggregation/metric/metric_requests.h"
#include "wendrix/error.h"

namespace wendrix::aggregation {

struct PercentilesCollector {
  DDSketch sketch;

  // A refused sketch merge is an InternalError "Error while merging percentiles <error>".
  wendrix::Result<void> merge_fruits(const PercentilesCollector& other);
  // The request's percents (1, 5, 25, 50, 75, 95, 99 when absent), keyed by their text or as a
  // list in request order; NaN for an empty sketch.
  PercentilesResult into_final_result(const PercentilesAggregationReq& req) &&;
};

// "50.0" for 50, "99.9" for 99.9.
std::string percent_key_text(double p);

inline constexpr std::uint32_t kCardinalitySeed = 9001;

struct CardinalityCollector {
  HyperLogLog sketch;
  std::uint8_t salt = 0;

  // Hashes the salt byte followed by `bytes` into the sketch.
  void insert(std::span<const std::uint8_t> bytes);
  void insert_u64(std::uint64_t v);  // 8 bytes, least significant first
  // Self's sketch becomes the union of both; self's salt stays.
  void merge_fruits(const CardinalityCollector& other);
  // The estimate truncated toward zero.
  double finalize() const;
};

}  // namespace wendrix::aggregation
