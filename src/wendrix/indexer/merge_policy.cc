/*
 * Picks groups of similarly sized segments to merge, working from segment metadata alone.
 * compute_merge_candidates leaves out segments with too many live documents, sorts the rest by
 * falling max_doc and cuts the sorted list into levels by log2 of the live count. A level becomes
 * a candidate when it holds enough segments or when one of its segments has a high share of
 * deletes. Nothing is kept between calls.
 */
#include "wendrix/indexer/merge_policy.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>
#include <optional>

namespace wendrix::indexer {

namespace {

// The shortest text that reads back as the same value, always with a fraction part.
template <class F>
std::string float_text(F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, end);
  // A whole number prints without a point, so 1 becomes "1.0"; exponent forms, infinities and NaN
  // stay as they are.
  if (std::isfinite(v) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string LogMergePolicy::debug_string() const {
  return "LogMergePolicy { min_num_segments: " + std::to_string(min_num_segments) +
         ", max_docs_before_merge: " + std::to_string(max_docs_before_merge) +
         ", min_layer_size: " + std::to_string(min_layer_size) +
         ", level_log_size: " + float_text(level_log_size) +
         ", del_docs_ratio_before_merge: " + float_text(del_docs_ratio_before_merge) + " }";
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(
    const std::vector<index::SegmentMeta>& segments) const {
  std::vector<index::SegmentMeta> sorted;
  for (const index::SegmentMeta& meta : segments) {
    if (meta.num_docs() <= max_docs_before_merge) sorted.push_back(meta);
  }
  if (sorted.empty()) return {};
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const index::SegmentMeta& a, const index::SegmentMeta& b) {
                     return a.max_doc() > b.max_doc();
                   });
  std::vector<std::vector<index::SegmentMeta>> levels;
  double mark = std::numeric_limits<double>::max();
  std::optional<double> level_key;
  for (const index::SegmentMeta& meta : sorted) {
    // Sizes below min_layer_size are raised to it, so that tiny segments share one level whatever
    // their exact counts.
    const double size = std::max<std::uint32_t>(meta.num_docs(), min_layer_size);
    const double s = std::log2(size);
    // The mark is the size that opened the level, not the previous segment's. With a width of
    // 0.75, 20000 documents (14.29) open a level that still takes 12000 (13.55) but not 10000
    // (13.29). The huge starting mark makes the first segment open a level.
    if (s < mark - level_log_size) mark = s;
    if (level_key != mark) {
      levels.emplace_back();
      level_key = mark;
    }
    levels.back().push_back(meta);
  }
  std::vector<MergeCandidate> out;
  for (const auto& level : levels) {
    const bool has_deletes = std::any_of(level.begin(), level.end(), [&](const auto& meta) {
      const float ratio = meta.max_doc() == 0 ? 0.0f
                                              : static_cast<float>(meta.num_deleted_docs()) /
                                                    static_cast<float>(meta.max_doc());
      return ratio > del_docs_ratio_before_merge;
    });
    // Deletes can select a level of a single segment, which is then rewritten alone to drop them.
    if (level.size() >= min_num_segments || has_deletes) {
      MergeCandidate candidate;
      for (const auto& meta : level) candidate.segment_ids.push_back(meta.id());
      out.push_back(std::move(candidate));
    }
  }
  return out;
}

}  // namespace wendrix::indexer
