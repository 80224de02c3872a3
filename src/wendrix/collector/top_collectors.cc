/*
 * Ranks hits by score in two stages: each segment is reduced to its best candidates inside the
 * weight's pruning loop, then the segment lists are merged under the same order and the window is
 * cut out. Calling prepare first bounds the buffers both stages reserve.
 */
#include "wendrix/collector/top_collectors.h"

#include "base/result.h"

namespace wendrix::collector {

Result<std::vector<std::pair<Score, DocAddress>>> SortBySimilarityScore::collect_segment_top_k(
    std::size_t k, const query::Weight& weight, const index::SegmentReader& reader,
    std::uint32_t segment_ord) {
  TopNComputer<Score, DocId, ScoreComparator> computer(k);
  const auto& alive = reader.alive_bitset();
  Score last = kLowestScore;
  KV_TRY(weight.for_each_pruning(reader, kLowestScore, [&](DocId doc, Score score) {
    // A deleted document leaves everything as the last live one did.
    if (alive && !alive->is_alive(doc)) return last;
    computer.push(score, doc);
    // The returned score is the loop's new floor. With k = 10 it stays at the lowest score until
    // the 21st live push cuts the full buffer of 20.
    last = computer.threshold() ? computer.threshold()->sort_key : kLowestScore;
    return last;
  }));
  std::vector<std::pair<Score, DocAddress>> out;
  for (auto& entry : std::move(computer).into_unsorted()) {
    out.emplace_back(entry.sort_key, DocAddress{segment_ord, entry.doc});
  }
  return out;
}

Result<TopBySortKeyCollector<SortBySimilarityScore>>
TopBySortKeyCollector<SortBySimilarityScore>::prepare(const core::Searcher& searcher) const {
  TopBySortKeyCollector out = *this;
  out.end_ = std::min<std::size_t>(end_, std::max<std::uint64_t>(searcher.num_docs(), 1));
  return out;
}

Result<TopBySortKeyCollector<SortBySimilarityScore>::Fruit>
TopBySortKeyCollector<SortBySimilarityScore>::merge_fruits(std::vector<SegmentFruit> fruits) const {
  Fruit out;
  // Clamping can cause this: a window of 60 to 70 over 50 live documents ends at 50.
  if (start_ >= end_) return out;
  // Ranks before start_ must be kept too, since they decide where the window begins.
  TopNComputer<Score, DocAddress, ScoreComparator> computer(end_);
  for (const auto& fruit : fruits) {
    for (const auto& [score, address] : fruit) computer.push(score, address);
  }
  auto sorted = std::move(computer).into_sorted();
  for (std::size_t i = start_; i < sorted.size(); ++i) {
    out.emplace_back(sorted[i].sort_key, sorted[i].doc);
  }
  return out;
}

}  // namespace wendrix::collector
