#pragma once
// The union of several sub-scorers, read ahead in windows of 4,096 document ids: each sub-scorer
// pours its documents of the window into a bit set and one combiner slot per id, and the union
// hands them out by lowest set bit. This replaces a priority queue: every sub-scorer is read
// sequentially in runs.
//
// Sub-scorers stay in the order they were given (an exhausted one is erased, not swapped), so
// every document's score is accumulated in clause order whichever path scores it.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "wendrix/query/boolean_query/score_combiner.h"
#include "wendrix/query/scorer.h"

namespace wendrix::query {

inline constexpr std::uint32_t UNION_WINDOW_DOCS = 4096;
inline constexpr std::uint32_t UNION_WINDOW_WORDS = 64;

// The expected size of a union of independent sets of the given sizes in num_docs documents.
inline std::uint32_t estimate_union_size(std::span<const std::uint32_t> sizes,
                                         std::uint32_t num_docs) {
  const double n = num_docs;
  double p = 1.0;
  for (std::uint32_t s : sizes) p *= (static_cast<double>(s) / n) * -0.8 + 1.0;
  const double r = std::round((1.0 - p) * n);
  const double capped = std::isnan(r) ? n : std::min(r, n);
  return capped <= 0.0 ? 0u : static_cast<std::uint32_t>(capped);
}

// TScorer: TermScorer (called directly) or Scorer (boxed).
template <class TScorer, class TCombiner>
class BufferedUnionScorer final : public Scorer {
 public:
  using Box = std::unique_ptr<TScorer>;

  // Exhausted sub-scorers are dropped; the factory is called once.
  static std::unique_ptr<BufferedUnionScorer> build(std::vector<Box> scorers,
                                                    const CombinerFactory<TCombiner>& factory,
                                                    std::uint32_t segment_doc_count) {
    std::unique_ptr<BufferedUnionScorer> u(new BufferedUnionScorer());
    for (Box& s : scorers) {
      if (s->doc() != END_OF_DOCS) u->held_.push_back(std::move(s));
    }
    if constexpr (kScored) u->slots_.assign(UNION_WINDOW_DOCS, factory());
    u->segment_doc_count_ = segment_doc_count;
    if (u->refill()) {
      u->advance();
    } else {
      u->doc_ = END_OF_DOCS;
    }
    return u;
  }

  DocId advance() override {
    for (;;) {
      while (cursor_ < UNION_WINDOW_WORDS) {
        std::uint64_t& word = words_[cursor_];
        if (word != 0) {
          const std::uint32_t offset = cursor_ * 64 + std::countr_zero(word);
          word &= word - 1;
          doc_ = window_start_ + offset;
          if constexpr (kScored) {
            score_ = slots_[offset].combined_score();
            slots_[offset].reset();
          } else {
            score_ = 1.0f;
          }
          return doc_;
        }
        ++cursor_;
      }
      if (!refill()) {
        doc_ = END_OF_DOCS;
        return doc_;
      }
    }
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const std::uint32_t gap = target - window_start_;
    if (gap < UNION_WINDOW_DOCS) {
      const std::uint32_t w = gap / 64;
      for (; cursor_ < w; ++cursor_) clear_word(cursor_);
      while (advance() < target) {
      }
      return doc_;
    }
    for (std::uint32_t w = cursor_; w < UNION_WINDOW_WORDS; ++w) clear_word(w);
    cursor_ = UNION_WINDOW_WORDS;
    for (std::size_t i = 0; i < held_.size();) {
      if (held_[i]->doc() < target) held_[i]->seek(target);
      if (held_[i]->doc() == END_OF_DOCS) {
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = END_OF_DOCS;
      return doc_;
    }
    return advance();
  }

  // Answered by a seek: the union's sub-scorers are only ever moved by seeks and advances, so
  // their positions stay real members. Probing them with seek_danger instead leaves them on
  // positions a later seek cannot start from (a phrase or term scorer may sit past members it
  // never reported), and the union would then miss those members.
  SeekDangerOutcome seek_danger(DocId target) override {
    if (target >= END_OF_DOCS) return SeekDangerOutcome::lower_bound(END_OF_DOCS);
    const DocId d = seek(target);
    return d == target ? SeekDangerOutcome::found() : SeekDangerOutcome::lower_bound(d);
  }

  std::size_t fill_buffer(DocBuffer& block) override {
    if (doc_ == END_OF_DOCS) return 0;
    block[0] = doc_;
    std::size_t n = 1;
    for (;;) {
      if (cursor_ == UNION_WINDOW_WORDS) {
        if (!refill()) {
          doc_ = END_OF_DOCS;
          return n;
        }
        continue;
      }
      std::uint64_t& word = words_[cursor_];
      while (word != 0) {
        const DocId d = window_start_ + cursor_ * 64 + std::countr_zero(word);
        if (n == DOC_BUFFER_LEN) {
          doc_ = d;
          word &= word - 1;
          if constexpr (kScored) {
            const std::uint32_t offset = d - window_start_;
            score_ = slots_[offset].combined_score();
            slots_[offset].reset();
          }
          return n;
        }
        word &= word - 1;
        if constexpr (kScored) slots_[d - window_start_].reset();
        block[n++] = d;
        doc_ = d;
      }
      ++cursor_;
    }
  }

  std::uint32_t count_including_deleted() override {
    if (doc_ == END_OF_DOCS) return 0;
    std::uint32_t count = 1;
    for (std::uint32_t w = cursor_; w < UNION_WINDOW_WORDS; ++w) count += std::popcount(words_[w]);
    for (;;) {
      words_.fill(0);
      if (!refill()) break;
      for (std::uint64_t word : words_) count += std::popcount(word);
    }
    if constexpr (kScored) {
      for (TCombiner& slot : slots_) slot.reset();
    }
    cursor_ = UNION_WINDOW_WORDS;
    doc_ = END_OF_DOCS;
    return count;
  }

  DocId doc() const override { return doc_; }
  Score score() override { return score_; }

  std::uint32_t size_hint() const override {
    std::vector<std::uint32_t> sizes;
    sizes.reserve(held_.size());
    for (const Box& s : held_) sizes.push_back(s->size_hint());
    return estimate_union_size(sizes, segment_doc_count_);
  }
  std::uint64_t cost() const override {
    std::uint64_t total = 0;
    for (const Box& s : held_) total += s->cost();
    return total;
  }

 private:
  static constexpr bool kScored = !std::is_same_v<TCombiner, DoNothingCombiner>;

  BufferedUnionScorer() { words_.fill(0); }

  // Zeroes one word and resets the slots of its set bits (the others are reset already).
  void clear_word(std::uint32_t w) {
    if constexpr (kScored) {
      for (std::uint64_t word = words_[w]; word != 0; word &= word - 1) {
        slots_[w * 64 + std::countr_zero(word)].reset();
      }
    }
    words_[w] = 0;
  }

  bool refill() {
    if (held_.empty()) return false;
    DocId m = END_OF_DOCS;
    for (const Box& s : held_) m = std::min(m, s->doc());
    window_start_ = m;
    cursor_ = 0;
    doc_ = m;
    const DocId limit = static_cast<DocId>(
        std::min<std::uint64_t>(std::uint64_t{m} + UNION_WINDOW_DOCS, END_OF_DOCS));
    for (std::size_t i = 0; i < held_.size();) {
      TScorer& s = *held_[i];
      DocId d = s.doc();
      while (d < limit) {
        const std::uint32_t offset = d - m;
        words_[offset / 64] |= std::uint64_t{1} << (offset % 64);
        if constexpr (kScored) slots_[offset].accumulate(s);
        d = s.advance();
      }
      if (d == END_OF_DOCS) {
        held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return true;
  }

  std::vector<Box> held_;
  std::array<std::uint64_t, UNION_WINDOW_WORDS> words_;
  // One per window offset; none without scores.
  std::vector<TCombiner> slots_;
  std::uint32_t cursor_ = UNION_WINDOW_WORDS;
  DocId window_start_ = 0;
  DocId doc_ = 0;
  Score score_ = 0.0f;
  std::uint32_t segment_doc_count_ = 0;
};

}  // namespace wendrix::query
