/*
 * Walks the documents that hold every term of a phrase and keeps those whose positions line up.
 * Construction shifts each term's positions and sorts the terms by size hint; terms_[0] then leads
 * the intersection, and its document is the scorer's document. phrase_match reads that document's
 * positions into shared buffers, folds every term but the last into the candidates and counts
 * matches against the last. With BM25 the count lands in phrase_freq_, so score() must follow a
 * phrase_match on the same document. Pruning steps with next_common_doc rather than advance, so
 * the bound is tested before positions are read.
 */
#include "wendrix/query/phrase_query/phrase_scorer.h"

#include <algorithm>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix/query/boolean_query/intersection.h"
#include "wendrix/query/weight.h"
#include "wendrix/query/work_check.h"

namespace wendrix::query {

namespace {

// Returns 64 bits so that a carried slop can be added to the distance without wrapping.
std::uint64_t abs_diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

void intersect_in_place(std::vector<std::uint32_t>& candidates,
                        const std::vector<std::uint32_t>& next) {
  std::size_t i = 0, j = 0, kept = 0;
  while (i < candidates.size() && j < next.size()) {
    if (candidates[i] == next[j]) {
      // kept never passes i, so the write lands on a slot already read. {3, 7, 9} with {7, 9, 12}
      // becomes {7, 9}.
      candidates[kept++] = candidates[i];
      ++i, ++j;
    } else if (candidates[i] < next[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  candidates.resize(kept);
}

std::uint32_t exact_match_count(const std::vector<std::uint32_t>& a,
                                const std::vector<std::uint32_t>& b) {
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++count, ++i, ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return count;
}

std::uint32_t slop_match_count(const std::vector<std::uint32_t>& candidates,
                               const std::vector<std::uint32_t>& next, std::uint32_t slop) {
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < candidates.size() && j < next.size()) {
    const std::uint32_t c = candidates[i], r = next[j];
    // The candidate lies too far below r, and later positions in next are higher still, so it can
    // be dropped. The next branch drops r by the same reasoning.
    if (c < r && r - c > slop) {
      ++i;
    } else if (c >= r && c - r > slop) {
      ++j;
    } else {
      // With slop 2, candidates {1, 2, 10} and next {3, 11} count 2: 1 pairs with 3, which also
      // uses up 2, and 10 pairs with 11.
      ++count;
      // One occurrence per next position: candidates up to it are used up.
      ++i;
      while (i < candidates.size() && candidates[i] <= r) ++i;
      ++j;
    }
  }
  return count;
}

std::uint32_t intersection_count_with_carrying_slop(std::vector<std::uint32_t>& candidates,
                                                    std::vector<std::uint32_t>& slops,
                                                    const std::vector<std::uint32_t>& next,
                                                    std::uint32_t slop, bool update,
                                                    std::vector<std::uint32_t>& spare_positions,
                                                    std::vector<std::uint32_t>& spare_slops) {
  // The tail below calls back() on both lists, so neither may be empty. Clearing the candidates
  // lets compute_phrase_match stop early.
  if (candidates.empty() || next.empty()) {
    if (update) candidates.clear(), slops.clear();
    return 0;
  }
  // An empty slops list means that no slop is used yet, as for the first pair of terms in a
  // document.
  auto carry = [&](std::size_t i) -> std::uint64_t { return i < slops.size() ? slops[i] : 0; };
  // Totals above the slop are never recorded, so recorded ones fit in 32 bits.
  auto record = [&](std::uint32_t p, std::uint64_t s) {
    const auto s32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(s, UINT32_MAX));
    // A position recorded twice in a row stays one entry with the smaller slop, which leaves the
    // most room for later terms.
    if (!spare_positions.empty() && spare_positions.back() == p) {
      spare_slops.back() = std::min(spare_slops.back(), s32);
    } else {
      spare_positions.push_back(p);
      spare_slops.push_back(s32);
    }
  };
  spare_positions.clear();
  spare_slops.clear();
  std::size_t i = 0, j = 0;
  std::uint32_t count = 0;
  while (i < candidates.size() && j < next.size()) {
    const std::uint32_t c = candidates[i], r = next[j];
    const std::uint64_t t = abs_diff(c, r) + carry(i);
    if (t > slop) {
      if (r > c) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    ++count;
    if (update) {
      // Both ends of the pair become candidates, since a later term may lie near either.
      // Candidates {3} with next {5} and slop 2 become {3, 5} with slops {2, 2}. Positions of the
      // lower list up to hi are recorded as well.
      const std::uint32_t lo = std::min(c, r), hi = std::max(c, r);
      const std::vector<std::uint32_t>& b = c < r ? candidates : next;
      std::size_t k = c < r ? i : j;
      record(lo, t);
      std::uint64_t last = t;
      for (++k; k < b.size() && b[k] <= hi; ++k) {
        last = abs_diff(hi, b[k]) + carry(i);
        record(b[k], last);
      }
      record(hi, last);
    }
    ++i, ++j;
  }
  if (!update) return count;
  // One list has run out. What is left of the other is measured against the last position of the
  // finished one and kept when within the slop, without adding to count.
  if (i < candidates.size()) {
    for (std::size_t k = i; k < candidates.size(); ++k) {
      const std::uint64_t t = abs_diff(candidates[k], next.back()) + carry(k);
      if (t <= slop) record(candidates[k], t);
    }
  } else if (j < next.size()) {
    const std::uint32_t last = candidates.back();
    const std::uint64_t s = slops.empty() ? 0 : slops.back();
    for (std::size_t k = j; k < next.size(); ++k) {
      const std::uint64_t t = abs_diff(next[k], last) + s;
      if (t <= slop) record(next[k], t);
    }
  }
  // Swapping instead of copying lets the buffers keep their storage from document to document.
  std::swap(candidates, spare_positions);
  std::swap(slops, spare_slops);
  spare_positions.clear();
  spare_slops.clear();
  return count;
}

// Each term is shifted by max_offset minus its own offset, so one exact occurrence shares one
// number: words at positions 4 and 5 with offsets 0 and 1 both become 5. extra_offset raises every
// shift alike. segment_doc_count_ reads the member field_norms_, as the parameter has been moved
// from, so that member must stay declared first.
PhraseScorer::PhraseScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> list,
                           std::optional<Bm25Weight> bm25, fieldnorm::FieldNormReader field_norms,
                           std::uint32_t slop, std::uint64_t extra_offset)
    : bm25_(std::move(bm25)),
      field_norms_(std::move(field_norms)),
      slop_(slop),
      segment_doc_count_(field_norms_.num_docs()) {
  if (list.size() < 2) throw base::ThreadStop("assertion failed: num_docsets >= 2");
  std::uint64_t max_offset = 0;
  for (const auto& entry : list) max_offset = std::max(max_offset, entry.first);
  max_offset += extra_offset;
  terms_.reserve(list.size());
  for (auto& [offset, postings] : list) {
    terms_.emplace_back(std::move(postings), static_cast<std::uint32_t>(max_offset - offset));
  }
  // The term with the smallest size hint leads and so sets how many documents are tried. Ties keep
  // phrase order, which matters because sloppy counting depends on which list comes first.
  std::stable_sort(terms_.begin(), terms_.end(),
                   [](const PostingsWithOffset& a, const PostingsWithOffset& b) {
                     return a.size_hint() < b.size_hint();
                   });
  DocId start = 0;
  for (const PostingsWithOffset& t : terms_) start = std::max(start, t.doc());
  align_to_common_doc(start);
  for (auto* v : {&candidate_positions_, &next_positions_, &candidate_slops_, &spare_positions_,
                  &spare_slops_}) {
    v->reserve(100);
  }
  // The first common document may hold the terms without the phrase, so the constructor moves on
  // to a real match.
  if (doc() != END_OF_DOCS && !phrase_match()) advance();
}

// A term that overshoots raises the candidate and the round starts again from the lead. The
// candidate can only grow, so the loop ends, at the latest with the terms on END_OF_DOCS.
DocId PhraseScorer::align_to_common_doc(DocId candidate) {
  for (;;) {
    bool aligned = true;
    for (PostingsWithOffset& t : terms_) {
      const DocId d = t.seek(candidate);
      if (d > candidate) {
        candidate = d;
        aligned = false;
        break;
      }
    }
    if (aligned) return candidate;
  }
}

DocId PhraseScorer::advance() {
  for (;;) {
    const DocId d = next_common_doc();
    if (d == END_OF_DOCS || phrase_match()) return d;
  }
}

DocId PhraseScorer::next_common_doc() {
  PostingsWithOffset& lead = terms_[0];
  // Widened to 64 bits so that adding one to the largest id cannot wrap to 0.
  const std::uint64_t c = std::uint64_t{lead.doc()} + 1;
  if (c >= END_OF_DOCS) {
    if (lead.doc() != END_OF_DOCS) lead.seek(END_OF_DOCS);
    return END_OF_DOCS;
  }
  DocId d = lead.seek(static_cast<DocId>(c));
  for (;;) {
    if (d == END_OF_DOCS) return END_OF_DOCS;
    bool aligned = true;
    for (std::size_t k = 1; k < terms_.size(); ++k) {
      const DocId e = terms_[k].seek(d);
      if (e == d) continue;
      if (e == END_OF_DOCS) {
        // doc() reads the lead, so the lead must be moved to the end when another term runs out.
        lead.seek(END_OF_DOCS);
        return END_OF_DOCS;
      }
      // The lead may itself skip past e, so all other terms are checked again: lead on 4, second
      // term on 9, lead then on 12, and the second term must now be sought to 12.
      d = lead.seek(e);
      aligned = false;
      break;
    }
    if (aligned) return d;
  }
}

// With three or more sloppy terms, one lead position can become two candidates. Lead {3}, second
// {5} and third {3, 5} with slop 2 count 2 although the lead occurs once, so its frequency is no
// bound.
bool PhraseScorer::has_score_bound() const {
  return bm25_.has_value() && (slop_ == 0 || terms_.size() == 2);
}

// Call this only when has_score_bound() holds, because bm25_ is dereferenced unchecked. A document
// outside the field norms takes norm id 0, as in score().
Score PhraseScorer::score_bound() const {
  std::uint32_t tf = UINT32_MAX;
  for (const PostingsWithOffset& t : terms_) tf = std::min(tf, t.postings().term_freq());
  const DocId d = doc();
  const std::uint8_t id = d < field_norms_.num_docs() ? field_norms_.id_of_doc(d) : 0;
  return bm25_->score(id, tf);
}

void for_each_pruning_phrase(PhraseScorer& scorer, Score threshold,
                             const PruningCallback& callback) {
  if (!scorer.has_score_bound()) return for_each_pruning_scorer(scorer, threshold, callback);
  for (DocId d = scorer.doc(); d != END_OF_DOCS; d = scorer.next_common_doc()) {
    work_step();
    // The occurrences never outnumber the rarest term's: a document whose bound cannot beat the
    // threshold is passed over without reading positions.
    if (!(scorer.score_bound() > threshold) || !scorer.phrase_match()) continue;
    // phrase_match has just set the frequency that score() reads. The callback returns the
    // threshold for the documents that follow.
    const Score s = scorer.score();
    if (s > threshold) threshold = callback(d, s);
  }
}

// The lead alone seeks the target; starting from the highest current document lets
// align_to_common_doc bring up the rest without asking a term to go back.
DocId PhraseScorer::seek(DocId target) {
  terms_[0].seek(target);
  DocId start = 0;
  for (const PostingsWithOffset& t : terms_) start = std::max(start, t.doc());
  const DocId c = align_to_common_doc(start);
  if (c == END_OF_DOCS) return c;
  return phrase_match() ? c : advance();
}

// Stops at the first term that misses the target, so on a lower bound the terms may stand on
// different documents and doc() need not be a match.
SeekDangerOutcome PhraseScorer::seek_danger(DocId target) {
  if (target > END_OF_DOCS - 1) return SeekDangerOutcome::lower_bound(target);
  for (PostingsWithOffset& t : terms_) {
    const DocId d = t.seek(target);
    if (d != target) return SeekDangerOutcome::lower_bound(d);
  }
  return phrase_match() ? SeekDangerOutcome::found() : SeekDangerOutcome::lower_bound(target + 1);
}

std::uint32_t PhraseScorer::intersection_estimate() const {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(terms_.size());
  for (const PostingsWithOffset& t : terms_) sizes.push_back(t.size_hint());
  return estimate_intersection_size(sizes, segment_doc_count_);
}

std::uint32_t PhraseScorer::size_hint() const {
  // Assumes that few common documents form the phrase: an estimate of 1000 with two terms gives
  // 50, while cost() gives 20000.
  return intersection_estimate() / (10 * static_cast<std::uint32_t>(terms_.size()));
}

std::uint64_t PhraseScorer::cost() const {
  return std::uint64_t{intersection_estimate()} * 10 * terms_.size();
}

Score PhraseScorer::score() {
  if (!bm25_) return 1.0f;
  const DocId d = doc();
  const std::uint8_t id = d < field_norms_.num_docs() ? field_norms_.id_of_doc(d) : 0;
  return bm25_->score(id, phrase_freq_);
}

bool PhraseScorer::phrase_match() {
  const std::uint32_t count = compute_phrase_match();
  if (bm25_) phrase_freq_ = count;
  return count > 0;
}

std::uint32_t PhraseScorer::compute_phrase_match() {
  terms_[0].positions(candidate_positions_);
  // Slops left from the previous document would otherwise be charged to this one's positions.
  if (slop_ > 0) candidate_slops_.clear();
  const std::size_t n = terms_.size();
  for (std::size_t k = 1; k + 1 < n; ++k) {
    terms_[k].positions(next_positions_);
    if (slop_ > 0) {
      intersection_count_with_carrying_slop(candidate_positions_, candidate_slops_, next_positions_,
                                            slop_, true, spare_positions_, spare_slops_);
    } else {
      intersect_in_place(candidate_positions_, next_positions_);
    }
    if (candidate_positions_.empty()) return 0;
  }
  // The last term is counted without updating the candidates, which leaves both position lists
  // readable through the accessors.
  terms_[n - 1].positions(next_positions_);
  if (slop_ == 0) return exact_match_count(candidate_positions_, next_positions_);
  if (n == 2) return slop_match_count(candidate_positions_, next_positions_, slop_);
  return intersection_count_with_carrying_slop(candidate_positions_, candidate_slops_,
                                               next_positions_, slop_, false, spare_positions_,
                                               spare_slops_);
}

Result<void> PhraseScorer::status() const {
  for (const PostingsWithOffset& t : terms_) KV_TRY(t.postings().status());
  return {};
}

}  // namespace wendrix::query
