#pragma once
// The pieces of a point read that decide on their own: which of two versions of a row wins, how
// many answers a level needs, and when a row has outlived its table's time-to-live.

#include <cstdint>
#include <optional>
#include <vector>

#include "kvoril_storage/hlc.h"

namespace kvoril_cluster::node {

struct PointVersion {
  std::vector<std::uint8_t> value;  // empty for a deletion
  kvoril_storage::hlc::Hlc stamp;
  bool live = false;
  bool operator==(const PointVersion&) const = default;
};

// Whether `cand` beats `held`: the newer stamp, then a live version over a deletion, then the
// greater bytes (a prefix being the smaller); a full tie keeps what is held.
bool version_beats(const PointVersion& cand, const PointVersion& held);

// 1 for ONE (0), n/2 + 1 for QUORUM (1), n for ALL and any other byte.
std::size_t read_answers_needed(std::uint8_t level, std::size_t n);

// While a member resyncs, its own copy may lack rows its peers hold: a read it would answer
// alone (`need` 1, itself one of the `replicas`) waits for one peer's copy too.
std::size_t resync_read_need(std::size_t need, bool resyncing, bool local, std::size_t replicas);

// A row exactly at its time-to-live is still live; a clock behind the stamp counts as age 0.
bool point_row_expired(std::uint64_t now_ms, std::uint64_t physical_ms,
                       std::optional<std::uint64_t> ttl_ms);

}  // namespace kvoril_cluster::node
