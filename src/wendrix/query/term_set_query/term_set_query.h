#pragma once
// The documents holding any of a set of terms, of one or several fields, unscored: per field
// the terms become an in-memory finite-state set searched through the automaton weight, and
// the fields' weights are joined by a boolean weight that does not score.

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "wendrix/query/query.h"
#include "wendrix/schema/schema.h"
#include "wendrix/schema/term.h"
#include "wendrix_fst/raw/fst.h"

namespace wendrix::query {

// The automaton of a term set: the state is a node of the set's transducer, none when dead.
class SetDfaWrapper {
 public:
  explicit SetDfaWrapper(wendrix_fst::raw::Fst fst) : fst_(std::move(fst)) {}

  using State = std::optional<wendrix_fst::raw::CompiledAddr>;
  State start() const { return fst_.meta().root_addr; }
  State accept(const State& s, std::uint8_t b) const;
  bool is_match(const State& s) const;
  bool can_match(const State& s) const { return s.has_value(); }

 private:
  wendrix_fst::raw::Fst fst_;
};

class TermSetQuery final : public Query {
 public:
  // Grouped by field, each list sorted by bytes without duplicates.
  explicit TermSetQuery(std::vector<schema::Term> terms);

  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermSetQuery>(*this);
  }
  std::string fmt(bool alternate) const override;
  // Only the mode's schema is used. A field without an inverted index is SchemaError
  // "Field \"name\" is not indexed.".
  Result<WeightBox> weight(const ScoringMode& mode) const override;
  void query_terms(const TermVisitor& visitor) const override;

  const std::map<schema::Field, std::vector<schema::Term>>& terms_map() const { return terms_map_; }

 private:
  std::map<schema::Field, std::vector<schema::Term>> terms_map_;
};

}  // namespace wendrix::query
