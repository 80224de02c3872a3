#include "wendrix/query/boolean_query/block_wand.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "wendrix/query/work_check.h"

namespace wendrix::query {

namespace {

// 1 + (n + 2) * 2^-23: covers (n - 1) roundings of a score sum and of a bound sum each.
float slack_for(std::size_t term_count) {
  return 1.0f + static_cast<float>(term_count + 2) * 0x1p-23f;
}

// Never below a real score of the bounded term; 0 for a term that only scores at or below 0.
float widen(float bound, float slack) {
  if (!(bound > 0.0f)) return std::isnan(bound) ? bound : 0.0f;
  return std::nextafter(bound * slack, INFINITY);
}

struct Entry {
  TermScorer* scorer;
  float max_score;
  std::uint32_t clause;
  // The widened bound of the full block ending at bound_block, kept while the skip data stays
  // on that block (the final block's bound changes once it is decoded, so it is not kept).
  DocId bound_block = END_OF_DOCS;
  float bound = 0.0f;
};

float block_bound_of(Entry& e, float slack) {
  const DocId end = e.scorer->last_doc_in_block();
  if (end != END_OF_DOCS && end == e.bound_block) return e.bound;
  e.bound_block = end;
  e.bound = widen(e.scorer->block_max_score(), slack);
  return e.bound;
}

// Stable insertion sort: the list holds one entry per term.
void sort_by_doc(std::vector<Entry>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    Entry e = list[i];
    const DocId d = e.scorer->doc();
    std::size_t j = i;
    for (; j > 0 && list[j - 1].scorer->doc() > d; --j) list[j] = list[j - 1];
    list[j] = e;
  }
}

// The entry at i moved forward: it swaps right past every entry on a smaller document.
void restore_order(std::vector<Entry>& list, std::size_t i) {
  while (i + 1 < list.size() && list[i + 1].scorer->doc() < list[i].scorer->doc()) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

}  // namespace

Score block_wand_term_bound(const TermScorer& scorer, std::size_t term_count) {
  return widen(scorer.bm25_weight().score_multiplier(), slack_for(term_count));
}

void block_wand(std::span<TermScorer* const> scorers, Score threshold,
                const PruningCallback& callback, BlockWandStats* stats) {
  if (scorers.empty()) return;
  const std::size_t n = scorers.size();
  const float slack = slack_for(n);
  std::vector<Entry> list;
  list.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    list.push_back(
        {scorers[i], block_wand_term_bound(*scorers[i], n), static_cast<std::uint32_t>(i)});
  }
  sort_by_doc(list);
  std::vector<Score> clause_scores(n);
  std::vector<char> on_pivot(n, 0);
  for (;;) {
    // The pivot: the first entry at which the maxima so far could beat the threshold.
    std::size_t pivot = list.size();
    Score max_sum = 0.0f;
    for (std::size_t i = 0; i < list.size(); ++i) {
      max_sum += list[i].max_score;
      if (max_sum > threshold) {
        pivot = i;
        break;
      }
    }
    if (pivot == list.size()) return;
    const DocId pivot_doc = list[pivot].scorer->doc();
    if (pivot_doc == END_OF_DOCS) return;
    std::size_t pivot_len = pivot + 1;
    while (pivot_len < list.size() && list[pivot_len].scorer->doc() == pivot_doc) ++pivot_len;

    Score block_bound = 0.0f;
    for (std::size_t i = 0; i < pivot_len; ++i) {
      list[i].scorer->shallow_seek(pivot_doc);
      block_bound += block_bound_of(list[i], slack);
    }
    if (block_bound <= threshold) {
      // Nothing up to the nearest block end can win: move the scorer with the largest maximum.
      std::size_t chosen = pivot_len - 1;
      float best = list[chosen].max_score;
      DocId target = list[chosen].scorer->last_doc_in_block();
      for (std::size_t i = pivot_len - 1; i-- > 0;) {
        target = std::min(target, list[i].scorer->last_doc_in_block());
        if (list[i].max_score > best) {
          chosen = i;
          best = list[i].max_score;
        }
      }
      if (target != END_OF_DOCS) ++target;
      for (std::size_t i = pivot_len; i < list.size(); ++i) {
        target = std::min(target, list[i].scorer->doc());
      }
      list[chosen].scorer->seek(target);
      restore_order(list, chosen);
      continue;
    }

    bool realigned = false;
    for (std::size_t i = pivot; i-- > 0;) {
      const DocId d = list[i].scorer->seek(pivot_doc);
      if (d == pivot_doc) continue;
      if (d == END_OF_DOCS) {
        list[i] = list.back();
        list.pop_back();
      }
      restore_order(list, i);
      realigned = true;
      break;
    }
    if (realigned) continue;

    for (std::size_t i = 0; i < pivot_len; ++i) {
      clause_scores[list[i].clause] = list[i].scorer->score();
      on_pivot[list[i].clause] = 1;
    }
    Score score = 0.0f;
    for (std::size_t c = 0; c < n; ++c) {
      if (on_pivot[c]) score += clause_scores[c];
      on_pivot[c] = 0;
    }
    if (stats != nullptr) ++stats->scored;
    work_step();
    if (score > threshold) threshold = callback(pivot_doc, score);

    for (std::size_t i = 0; i < pivot_len; ++i) list[i].scorer->advance();
    for (std::size_t i = 0; i < list.size();) {
      if (list[i].scorer->doc() == END_OF_DOCS) {
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
    if (list.empty()) return;
    sort_by_doc(list);
  }
}

}  // namespace wendrix::query
