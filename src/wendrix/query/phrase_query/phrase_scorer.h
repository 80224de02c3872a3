#pragma once
// The scorer of a phrase: the documents holding every term (an intersection driven by the
// rarest), kept when the terms' positions form the phrase. Positions are normalised by each
// term's offset so that the terms of one exact occurrence share one number; the slop bounds how
// far apart normalised positions of one sloppy occurrence may lie.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "wendrix/error.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/query/bm25.h"
#include "wendrix/query/scorer.h"
#include "wendrix/query/weight.h"

namespace wendrix::query {

// A phrase term's postings, its positions shifted by offset.
class PostingsWithOffset final : public DocSet {
 public:
  PostingsWithOffset(postings::SegmentPostings postings, std::uint32_t offset)
      : postings_(std::move(postings)), offset_(offset) {}

  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  DocId doc() const override { return postings_.doc(); }
  std::uint32_t size_hint() const override { return postings_.size_hint(); }

  // Replaces out with the current document's normalised positions.
  void positions(std::vector<std::uint32_t>& out) {
    out.clear();
    postings_.append_positions_with_offset(offset_, out);
  }
  const postings::SegmentPostings& postings() const { return postings_; }

 private:
  postings::SegmentPostings postings_;
  std::uint32_t offset_;
};

// Keeps, in place and in order, the candidates that also occur in next (both sorted).
void intersect_in_place(std::vector<std::uint32_t>& candidates,
                        const std::vector<std::uint32_t>& next);
// The number of values the two sorted lists share.
std::uint32_t exact_match_count(const std::vector<std::uint32_t>& a,
                                const std::vector<std::uint32_t>& b);

// Occurrences of the last term N close enough to a candidate C (two-term sloppy phrases).
std::uint32_t slop_match_count(const std::vector<std::uint32_t>& candidates,
                               const std::vector<std::uint32_t>& next, std::uint32_t slop);

// Matches between candidates (with the slop each has used up so far) and the next term's
// positions within the slop. With update the candidates become the matched positions with
// their carried slops, built in the spare lists and swapped in. Carried slops are full 32-bit
// totals: a slop of 256 or more must not wrap.
std::uint32_t intersection_count_with_carrying_slop(std::vector<std::uint32_t>& candidates,
                                                    std::vector<std::uint32_t>& slops,
                                                    const std::vector<std::uint32_t>& next,
                                                    std::uint32_t slop, bool update,
                                                    std::vector<std::uint32_t>& spare_positions,
                                                    std::vector<std::uint32_t>& spare_slops);

class PhraseScorer;
// Only documents scoring strictly above the threshold reach the callback; documents whose
// score bound cannot beat it are not matched at all.
void for_each_pruning_phrase(PhraseScorer& scorer, Score threshold,
                             const PruningCallback& callback);

class PhraseScorer final : public Scorer {
 public:
  // list: (offset in the phrase, postings with positions), in offset order, at least two.
  // Positioned on the first matching document.
  PhraseScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> list,
               std::optional<Bm25Weight> bm25, fieldnorm::FieldNormReader field_norms,
               std::uint32_t slop, std::uint64_t extra_offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerOutcome seek_danger(DocId target) override;
  DocId doc() const override { return terms_[0].doc(); }
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override;
  Score score() override;

  // Whether the phrase occurs in the current document; counts it into phrase_freq with BM25.
  bool phrase_match();
  // The next document holding every term, whether or not they form the phrase.
  DocId next_common_doc();
  // With BM25, and when the count of a document is at most its rarest term's frequency (exact
  // phrases and two-term sloppy ones): the score of that frequency, above every real score.
  bool has_score_bound() const;
  Score score_bound() const;

  std::uint32_t phrase_freq() const { return phrase_freq_; }
  // As phrase_match left them: the positions where every term but the last lines up, and the
  // last term's positions.
  std::vector<std::uint32_t>& candidate_positions() { return candidate_positions_; }
  const std::vector<std::uint32_t>& next_positions() const { return next_positions_; }
  // A damaged postings or positions list ends the walk; this tells which.
  Result<void> status() const;

 private:
  std::uint32_t compute_phrase_match();
  DocId align_to_common_doc(DocId candidate);
  std::uint32_t intersection_estimate() const;

  // In intersection order: lead, second, rest (ascending document frequency).
  std::vector<PostingsWithOffset> terms_;
  std::vector<std::uint32_t> candidate_positions_;
  std::vector<std::uint32_t> next_positions_;
  std::vector<std::uint32_t> candidate_slops_;
  std::vector<std::uint32_t> spare_positions_;
  std::vector<std::uint32_t> spare_slops_;
  std::optional<Bm25Weight> bm25_;
  fieldnorm::FieldNormReader field_norms_;
  std::uint32_t phrase_freq_ = 0;
  std::uint32_t slop_;
  std::uint32_t segment_doc_count_;
};

}  // namespace wendrix::query
