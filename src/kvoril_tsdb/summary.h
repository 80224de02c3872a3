#pragma once
// Series summaries: an order-independent fingerprint of what a store holds for one series, for
// comparing replicas. A summary is the number of distinct timestamps and the XOR of one 64-bit
// hash per (timestamp, value) after duplicate resolution; the digest of a disjoint union is the
// XOR of the digests, so pieces held in different places combine without re-reading them.

#include <cstdint>
#include <limits>
#include <vector>

#include "kvoril_tsdb/chunk.h"

namespace kvoril_tsdb {

struct SeriesSummary {
  std::uint64_t count = 0;
  std::uint64_t hash = 0;

  friend bool operator==(const SeriesSummary&, const SeriesSummary&) = default;
};

// One series' digest within one block.
struct SeriesDigest {
  std::int64_t first_ts = std::numeric_limits<std::int64_t>::max();  // max when empty
  std::int64_t last_ts = std::numeric_limits<std::int64_t>::min();   // min when empty
  std::uint64_t count = 0;
  std::uint64_t hash = 0;
};

// The hash of one sample over the timestamp's and the value's bit patterns, so 0.0 and -0.0
// (and NaN payloads) differ.
std::uint64_t sample_hash(const Sample& s);

// Stable sort by timestamp; of every run of equal timestamps one sample stays, at the run's
// first position, with the value of its last sample.
void normalize(std::vector<Sample>& samples);

// The digest of normalized samples.
SeriesDigest digest_of(const std::vector<Sample>& normalized);

}  // namespace kvoril_tsdb
