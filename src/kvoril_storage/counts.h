#pragma once
// Counts and partition points of an engine, for planning and parallel scans; the engine's
// methods are declared in engine.h.
//
// Expired values: count_range, count_range_at_most and key_stats leave a value past the
// engine's TTL out of every count, as reads hide it; key_stats_fast is a merge-free estimate and
// applies no TTL.

#include <cstdint>
#include <vector>

#include "kvoril_storage/engine.h"

namespace kvoril_storage::engine {

struct KeyStats {
  std::uint64_t live = 0;
  std::uint64_t tombstones = 0;
  friend bool operator==(const KeyStats&, const KeyStats&) = default;
};

// Scan split points: the caller scans [start, s1), [s1, s2), ..., [s_last, end) in parallel.
struct PartitionPoints {
  std::uint64_t total = 0;    // weight of the range (uncompressed bytes, roughly)
  std::vector<Bytes> splits;  // strictly ascending, at most parts - 1
  friend bool operator==(const PartitionPoints&, const PartitionPoints&) = default;
};

struct PartitionHint {
  Bytes key;
  std::uint32_t weight = 0;
};

// Turns weighted hints into at most parts - 1 strictly ascending split keys, cutting each time the
// running weight reaches total / parts (at least 1). Sorts the hints.
std::vector<Bytes> split_keys(std::vector<PartitionHint>& hints, std::uint64_t total,
                              std::uint64_t parts);

}  // namespace kvoril_storage::engine
