#pragma once
// The documents of every term of a field within an edit distance (0 to 2, in characters) of a
// text term, or in prefix form starting with a string within it; each scored with the boost.

#include <cstdint>
#include <memory>

#include "wendrix/query/query.h"
#include "wendrix/schema/term.h"
#include "wendrix_fst/levenshtein/levenshtein.h"

namespace wendrix::query {

// A Levenshtein DFA as the automaton of a term stream.
class DfaWrapper {
 public:
  explicit DfaWrapper(wendrix_fst::levenshtein::Dfa dfa) : dfa_(std::move(dfa)) {}

  using State = std::uint32_t;
  State start() const { return dfa_.initial_state(); }
  State accept(State s, std::uint8_t b) const { return dfa_.transition(s, b); }
  bool is_match(State s) const { return dfa_.distance(s).is_exact(); }
  bool can_match(State s) const { return s != wendrix_fst::levenshtein::Dfa::kDeadState; }

  const wendrix_fst::levenshtein::Dfa& dfa() const { return dfa_; }

 private:
  wendrix_fst::levenshtein::Dfa dfa_;
};

// The process-wide builder of a (distance, transposition) pair, made on first use; distance
// below the table length 3.
const wendrix_fst::levenshtein::LevenshteinAutomatonBuilder& automaton_builder(
    std::uint8_t distance, bool transposition_cost_one);

class FuzzyTermQuery final : public Query {
 public:
  static constexpr std::uint8_t kBuilderTableLen = 3;

  FuzzyTermQuery(schema::Term term, std::uint8_t distance, bool transposition_cost_one)
      : FuzzyTermQuery(std::move(term), distance, transposition_cost_one, false) {}
  static FuzzyTermQuery new_prefix(schema::Term term, std::uint8_t distance,
                                   bool transposition_cost_one) {
    return FuzzyTermQuery(std::move(term), distance, transposition_cost_one, true);
  }

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<FuzzyTermQuery>(*this);
  }
  std::string fmt(bool alternate) const override;
  // InvalidArgument for a distance of 3 or more and for a term that is not text (or JSON text).
  Result<WeightBox> weight(const ScoringMode& mode) const override;

 private:
  FuzzyTermQuery(schema::Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix)
      : term_(std::move(term)),
        distance_(distance),
        transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}

  schema::Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace wendrix::query
