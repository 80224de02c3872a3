#pragma once
// A phrase whose last word is still being typed: fixed terms occurring exactly, followed by a
// word that starts with a prefix. Per segment the prefix expands through the term dictionary to
// at most max_expansions terms, in byte order from the prefix on. A prefix alone is a range
// over the dictionary; one fixed term is walked directly; more drive a phrase scorer.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/prefix_end.h"

namespace wendrix::query {

class PhrasePrefixQuery final : public Query {
 public:
  static constexpr std::uint32_t kMaxExpansions = 50;

  // The last term by offset (stable sort) is the prefix. An empty list or a second field is
  // InvalidArgument.
  static Result<PhrasePrefixQuery> new_with_offset(PhraseTerms terms);
  static Result<PhrasePrefixQuery> new_(std::vector<schema::Term> terms);

  // The fixed terms in offset order.
  std::vector<schema::Term> phrase_terms() const;
  const std::pair<std::uint64_t, schema::Term>& prefix() const { return prefix_; }

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<PhrasePrefixQuery>(*this);
  }
  std::string fmt(bool alternate) const override;
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  // The fixed terms, never the prefix.
  void query_terms(const TermVisitor& visitor) const override;

 private:
  PhrasePrefixQuery(schema::Field field, PhraseTerms phrase_terms,
                    std::pair<std::uint64_t, schema::Term> prefix)
      : field_(field), phrase_terms_(std::move(phrase_terms)), prefix_(std::move(prefix)) {}

  schema::Field field_;
  PhraseTerms phrase_terms_;
  std::pair<std::uint64_t, schema::Term> prefix_;
  std::uint32_t max_expansions_ = kMaxExpansions;
};

// What the fixed part of the phrase is walked with.
struct PhraseKind {
  // One fixed term: its postings and its positions shifted to where the prefix must stand.
  struct SingleTerm {
    std::vector<std::uint32_t> fixed_positions;  // empty until read for the current document
    postings::SegmentPostings fixed_postings;
    std::uint32_t fixed_offset;
  };
  // Two or more: an exact phrase scorer whose normalised positions point one past the last.
  using MultiTerm = PhraseScorer;
  std::variant<SingleTerm, MultiTerm> value;
};

class PhrasePrefixScorer final : public Scorer {
 public:
  // fixed: at least one (offset, postings), in offset order; prefix_offset is the prefix's.
  PhrasePrefixScorer(std::vector<std::pair<std::uint64_t, postings::SegmentPostings>> fixed,
                     std::optional<Bm25Weight> bm25, fieldnorm::FieldNormReader field_norms,
                     std::vector<postings::SegmentPostings> expansions,
                     std::uint64_t prefix_offset);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerOutcome seek_danger(DocId target) override;
  DocId doc() const override;
  std::uint32_t size_hint() const override;
  std::uint64_t cost() const override { return size_hint(); }
  Score score() override;

  // Whether an expanded term completes the phrase in the current document; sets phrase_freq.
  bool matches_prefix();
  std::uint32_t phrase_freq() const { return phrase_freq_; }
  Result<void> status() const;

 private:
  // Moves the fixed part without testing the prefix.
  DocId move_fixed(bool seek, DocId target);

  std::vector<postings::SegmentPostings> expansion_postings_;
  std::vector<std::uint32_t> expansion_positions_;
  PhraseKind phrase_;
  std::uint32_t expansion_offset_ = 0;
  std::uint32_t phrase_freq_ = 0;
};

class PhrasePrefixWeight final : public PositionsWeight<PhrasePrefixWeight, PhrasePrefixScorer> {
 public:
  static constexpr const char* kDescription = "Phrase Prefix Scorer";

  PhrasePrefixWeight(PhraseTerms phrase_terms, std::pair<std::uint64_t, schema::Term> prefix,
                     std::optional<Bm25Weight> bm25, std::uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        bm25_(std::move(bm25)),
        max_expansions_(max_expansions) {}

  // None when a fixed term is not in the segment.
  Result<std::optional<PhrasePrefixScorer>> phrase_scorer(const index::SegmentReader& reader,
                                                          Score boost) const;
  const std::optional<Bm25Weight>& bm25() const { return bm25_; }
  schema::Field norms_field() const { return phrase_terms_[0].second.field(); }

 private:
  PhraseTerms phrase_terms_;
  std::pair<std::uint64_t, schema::Term> prefix_;
  std::optional<Bm25Weight> bm25_;
  std::uint32_t max_expansions_;
};

}  // namespace wendrix::query
