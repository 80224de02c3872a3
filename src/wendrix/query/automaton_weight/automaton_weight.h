#pragma once
// The weight behind the term-set, regex and fuzzy queries: per segment, every dictionary key of
// one field that a byte automaton accepts (optionally only keys under a JSON path), the
// documents of all those terms gathered into one bit set, each scored with the boost.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/bitset_doc_set.h"
#include "wendrix/query/const_scorer.h"
#include "wendrix/query/prefix_end.h"
#include "wendrix/query/term_docs.h"
#include "wendrix/query/weight.h"
#include "wendrix/query/work_check.h"
#include "wendrix/schema/schema.h"
#include "wendrix_common/bitset.h"
#include "wendrix_fst/raw/automaton.h"

namespace wendrix::query {

// An automaton held by reference counting, so that every stream over it shares one copy. Each
// transition is a step of the dictionary walk for the thread's work check: a walk that keeps
// few terms may still visit a large part of the dictionary.
template <wendrix_fst::Automaton A>
class SharedAutomaton {
 public:
  using State = typename A::State;
  explicit SharedAutomaton(std::shared_ptr<const A> inner) : inner_(std::move(inner)) {}
  State start() const { return inner_->start(); }
  State accept(const State& s, std::uint8_t b) const {
    work_step();
    return inner_->accept(s, b);
  }
  bool is_match(const State& s) const { return inner_->is_match(s); }
  bool can_match(const State& s) const { return inner_->can_match(s); }

 private:
  std::shared_ptr<const A> inner_;
};

template <wendrix_fst::Automaton A>
class AutomatonWeight final : public Weight {
 public:
  AutomatonWeight(schema::Field field, std::shared_ptr<const A> automaton,
                  std::optional<std::vector<std::uint8_t>> json_path_prefix = std::nullopt)
      : field_(field),
        automaton_(std::move(automaton)),
        json_path_prefix_(std::move(json_path_prefix)) {}

  Result<ScorerBox> scorer(const index::SegmentReader& reader, Score boost) const override {
    auto docs = wendrix_common::BitSet::with_max_value(reader.max_doc());
    auto inverted = KV_TRY(reader.inverted_index(field_));
    auto builder = inverted->terms().search(SharedAutomaton<A>(automaton_));
    std::optional<std::vector<std::uint8_t>> upper;
    if (json_path_prefix_) {
      builder.ge(*json_path_prefix_);
      upper = prefix_end(*json_path_prefix_);
      if (upper) builder.lt(*upper);
    }
    termdict::TermStreamer stream = builder.into_stream();
    while (stream.advance()) {
      auto info = stream.value();
      if (!info) return std::unexpected(WendrixError(std::move(info.error())));
      KV_TRY(insert_term_docs(*inverted, *info, docs));
    }
    if (auto status = stream.status(); !status) {
      return std::unexpected(WendrixError(std::move(status.error())));
    }
    return ScorerBox(
        std::make_unique<ConstScorer<BitSetDocSet>>(BitSetDocSet(std::move(docs)), boost));
  }

  // "AutomatonScorer" with value 1.0 whatever the boost; "Document does not exist" otherwise.
  Result<Explanation> explain(const index::SegmentReader& reader, DocId doc) const override {
    ScorerBox s = KV_TRY(scorer(reader, 1.0f));
    if (doc < END_OF_DOCS && s->seek(doc) == doc) return Explanation("AutomatonScorer", 1.0f);
    return std::unexpected(WendrixError::invalid_argument("Document does not exist"));
  }

  const std::shared_ptr<const A>& automaton() const { return automaton_; }
  schema::Field field() const { return field_; }
  const std::optional<std::vector<std::uint8_t>>& json_path_prefix() const {
    return json_path_prefix_;
  }

 private:
  schema::Field field_;
  std::shared_ptr<const A> automaton_;
  std::optional<std::vector<std::uint8_t>> json_path_prefix_;
};

}  // namespace wendrix::query
