#pragma once
// Which segments to merge together. Policies only choose; they never read segment files.

#include <string>
#include <vector>

#include "wendrix/index/segment_meta.h"

namespace wendrix::indexer {

struct MergeCandidate {
  std::vector<index::SegmentId> segment_ids;
};

class MergePolicy {
 public:
  virtual ~MergePolicy() = default;
  virtual std::string debug_string() const = 0;
  virtual std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const = 0;
};

// Groups segments into levels by the logarithm of their live size, so that segments of similar
// size merge together and large ones are left alone.
class LogMergePolicy final : public MergePolicy {
 public:
  std::uint64_t min_num_segments = 8;
  std::uint64_t max_docs_before_merge = 10'000'000;
  std::uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0f;

  std::string debug_string() const override;
  std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<index::SegmentMeta>& segments) const override;
};

}  // namespace wendrix::indexer
