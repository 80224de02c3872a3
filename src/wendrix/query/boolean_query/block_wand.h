#pragma once
// Block-max WAND: the top-scoring documents of a plain disjunction of term scorers without
// scoring every document. A document reaches the callback only when its summed score is strictly
// above the current threshold; the callback answers the new threshold. Documents are skipped
// with each term's maximum score and with the block-max score of the postings block that would
// hold the candidate, so whole blocks are passed over from the skip data alone.
//
// Bounds are true bounds: a term never scores above its multiplier (tf / (tf + norm) <= 1), and
// every bound is widened by (n + 2) f32 ulps so that summing scores in clause order can never
// round above a sum of bounds taken in another order. Scores are summed in clause order, as the
// union sums them, so a document scores bit for bit the same on either path.

#include <cstdint>
#include <span>

#include "wendrix/query/term_query.h"
#include "wendrix/query/weight.h"

namespace wendrix::query {

struct BlockWandStats {
  // Documents whose summed score was computed.
  std::uint64_t scored = 0;
};

// The maximum the pivot search uses for one of term_count terms.
Score block_wand_term_bound(const TermScorer& scorer, std::size_t term_count);

// Scorers in clause order; they move forward and are left where the run ends. Deleted
// documents are not filtered here.
void block_wand(std::span<TermScorer* const> scorers, Score threshold,
                const PruningCallback& callback, BlockWandStats* stats = nullptr);

}  // namespace wendrix::query
