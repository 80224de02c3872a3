/*
 * Runs LogMergePolicy over tables of made-up segments and compares the chosen groups, then pins
 * its debug text. The candidates helper turns sizes and delete counts into registered metadata and
 * turns the resulting ids back into positions in the input list, so no index or segment file is
 * needed. Expected lists are order-sensitive: they follow the policy's sorted order, not the input
 * order.
 */
#include "wendrix/indexer/merge_policy.h"

#include <gtest/gtest.h>

namespace wendrix::indexer {
namespace {

using index::SegmentId;
using index::SegmentMeta;

struct Seg {
  std::uint32_t max_doc;
  std::uint32_t deleted = 0;
};

// Segment i gets id byte i, so candidates can be written as lists of indexes.
std::vector<std::vector<int>> candidates(const LogMergePolicy& policy,
                                         const std::vector<Seg>& segs) {
  index::SegmentMetaInventory inventory;
  std::vector<SegmentMeta> metas;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    std::array<std::uint8_t, 16> bytes{};
    // One byte tells the segments apart, so a case can hold at most 256 of them.
    bytes[0] = static_cast<std::uint8_t>(i);
    std::optional<index::DeleteMeta> deletes;
    // Segments without deletes carry no delete metadata at all, rather than a count of zero.
    if (segs[i].deleted > 0) deletes = index::DeleteMeta{segs[i].deleted, 1};
    metas.push_back(inventory.register_({SegmentId::from_bytes(bytes), segs[i].max_doc, deletes}));
  }
  std::vector<std::vector<int>> out;
  for (const MergeCandidate& c : policy.compute_merge_candidates(metas)) {
    out.emplace_back();
    for (const SegmentId& id : c.segment_ids) out.back().push_back(id.bytes()[0]);
  }
  return out;
}

TEST(LogMergePolicyTest, CandidatesByLevel) {
  const LogMergePolicy defaults;
  LogMergePolicy eager;
  eager.min_num_segments = 3;
  LogMergePolicy ratio;
  ratio.del_docs_ratio_before_merge = 0.5f;
  struct Case {
    const char* name;
    const LogMergePolicy* policy;
    std::vector<Seg> segs;
    std::vector<std::vector<int>> expected;
  };
  // One segment above and one below the default minimum of 8; all have 1000 documents and so share
  // a level.
  const std::vector<Seg> nine(9, Seg{1000});
  const std::vector<Seg> seven(7, Seg{1000});
  // In the limit case segment 2 has 20,000,000 - 15,000,000 = 5,000,000 live documents, so it
  // passes the limit yet sorts first. It sets the mark at 22.25, and the later sizes, 23.25 and
  // 23.10, stay in its level because only a smaller size opens a new one.
  const Case cases[] = {
      {"nine small", &defaults, nine, {{0, 1, 2, 3, 4, 5, 6, 7, 8}}},
      {"seven small", &defaults, seven, {}},
      {"empty", &defaults, {}, {}},
      // log2: 16.61, 16.29, 15.87 share a level; 15.61 starts the next.
      {"levels", &eager, {{60000}, {100000}, {80000}, {50000}}, {{1, 2, 0}}},
      {"levels with four", &eager,
       {{60000}, {100000}, {80000}, {50000}, {45000}, {41000}}, {{1, 2, 0}, {3, 4, 5}}},
      // Sorted by max_doc, sized by live count; over the limit is left out, at it is kept.
      {"limit", &eager, {{10'000'001}, {10'000'000}, {20'000'000, 15'000'000}, {9'000'000}},
       {{2, 1, 3}}},
      {"deleted ratio", &ratio, {{10, 6}, {100000}}, {{0}}},
      {"deleted ratio at default", &defaults, {{10, 6}, {100000}}, {}},
      {"zero max_doc", &ratio, {{0}}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(candidates(*c.policy, c.segs), c.expected) << c.name;
  }
}

TEST(LogMergePolicyTest, DebugText) {
  EXPECT_EQ(LogMergePolicy().debug_string(),
            "LogMergePolicy { min_num_segments: 8, max_docs_before_merge: 10000000, "
            "min_layer_size: 10000, level_log_size: 0.75, del_docs_ratio_before_merge: 1.0 }");
}

}  // namespace
}  // namespace wendrix::indexer
