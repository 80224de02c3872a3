/*
 * Collects a scorer from each clause for one segment and reduces them to a single scorer, which
 * the public entry points then walk, explain or hand back. The core decision is `complex_scorer`:
 * it sorts clause scorers by occurrence, folds the all-documents and empty ones into counts, works
 * out how many of the remaining Should clauses must still match, and picks a combination from
 * that. Its result may stay an unboxed list of term scorers, which `for_each_pruning` can feed to
 * `block_wand` and which `into_box_scorer` otherwise turns into a buffered union. The factory
 * given to both steps must carry the same combiner type, so callers pass one factory through both.
 */
#include "wendrix/query/boolean_query/boolean_weight.h"

#include <optional>

#include "base/result.h"
#include "base/thread.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/boolean_query/block_wand.h"
#include "wendrix/query/boolean_query/buffered_union.h"
#include "wendrix/query/boolean_query/disjunction.h"
#include "wendrix/query/boolean_query/intersection.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/query/work_check.h"

namespace wendrix::query {

namespace {

using TermScorers = SpecializedScorer::TermScorers;

SpecializedScorer boxed(ScorerBox scorer) { return SpecializedScorer{std::move(scorer)}; }
SpecializedScorer empty_scorer() { return boxed(std::make_unique<EmptyScorer>()); }

// A list of term scorers may stay unboxed only if each cursor decodes frequencies; `scorer_union`
// asks this for every term.
bool reads_term_freqs(TermScorer& scorer) {
  return scorer.postings().block_cursor().freq_handling() == postings::FreqHandling::kDecoded;
}

// A term list becomes a buffered union here, and a boxed scorer passes through untouched. The
// factory matters only in the first case, since a boxed scorer has its combiner built in already.
template <class C>
ScorerBox into_box_scorer(SpecializedScorer scorer, const CombinerFactory<C>& factory,
                          std::uint32_t num_docs) {
  if (auto* terms = std::get_if<TermScorers>(&scorer.value)) {
    return BufferedUnionScorer<TermScorer, C>::build(std::move(*terms), factory, num_docs);
  }
  return std::move(std::get<ScorerBox>(scorer.value));
}

// Removes the all-documents and empty scorers, keeping the order of the others; returns how
// many of each it removed.
std::pair<std::size_t, std::size_t> remove_and_count_all_and_empty_scorers(
    std::vector<ScorerBox>& scorers) {
  std::size_t all = 0;
  std::size_t empty = 0;
  // The comma expressions bump a counter and then yield true, so counting and erasing happen in
  // one pass.
  std::erase_if(scorers, [&](const ScorerBox& s) {
    if (dynamic_cast<const AllScorer*>(s.get())) return ++all, true;
    if (dynamic_cast<const EmptyScorer*>(s.get())) return ++empty, true;
    return false;
  });
  return {all, empty};
}

// An empty result means that no Must clause restricts the documents, which callers must tell apart
// from a scorer that matches nothing. The count of all-documents scorers matters only when no
// other Must scorer is left, because intersecting with all documents changes no document set.
std::optional<ScorerBox> effective_must_scorer(std::vector<ScorerBox> must, std::size_t all_count,
                                               std::uint32_t max_doc, std::uint32_t num_docs) {
  if (!must.empty()) return intersect_scorers(std::move(must), num_docs);
  if (all_count > 0) return ScorerBox(std::make_unique<AllScorer>(max_doc));
  return std::nullopt;
}

template <class C>
SpecializedScorer scorer_union(std::vector<ScorerBox> scorers, const CombinerFactory<C>& factory,
                               std::uint32_t num_docs) {
  // `complex_scorer` calls this only with at least one Should scorer left: either `u` is not 0, or
  // `k` is 1 and no larger than `u`.
  if (scorers.empty()) throw base::ThreadStop("assertion failed: !scorers.is_empty()");
  if (scorers.size() == 1) return boxed(std::move(scorers[0]));
  const bool all_terms = std::all_of(scorers.begin(), scorers.end(), [](const ScorerBox& s) {
    return dynamic_cast<const TermScorer*>(s.get()) != nullptr;
  });
  // The type check covers the whole list before anything is moved, since the downcasts below
  // consume the boxes. One term without decoded frequencies is enough to turn the list into a
  // union at once, still over concrete term scorers.
  if (all_terms) {
    TermScorers terms;
    bool all_freqs = true;
    for (ScorerBox& s : scorers) {
      terms.push_back(std::move(*downcast<TermScorer>(std::move(s))));
      all_freqs = all_freqs && reads_term_freqs(*terms.back());
    }
    if (all_freqs) return SpecializedScorer{std::move(terms)};
    return boxed(BufferedUnionScorer<TermScorer, C>::build(std::move(terms), factory, num_docs));
  }
  return boxed(BufferedUnionScorer<Scorer, C>::build(std::move(scorers), factory, num_docs));
}

// Used when Should clauses alone decide and none of them is still required. An all-documents
// clause then makes every document match: without scores one `AllScorer` says it all, while with
// scores the union keeps what the other clauses add. One `AllScorer` is added however large the
// count is.
template <class C>
SpecializedScorer effective_should_scorer_for_union(SpecializedScorer should, std::size_t all_count,
                                                    std::uint32_t max_doc, std::uint32_t num_docs,
                                                    const CombinerFactory<C>& factory,
                                                    bool with_scores) {
  if (all_count == 0) return should;
  if (!with_scores) return boxed(std::make_unique<AllScorer>(max_doc));
  std::vector<ScorerBox> both;
  both.push_back(into_box_scorer(std::move(should), factory, num_docs));
  both.push_back(std::make_unique<AllScorer>(max_doc));
  return boxed(BufferedUnionScorer<Scorer, C>::build(std::move(both), factory, num_docs));
}

}  // namespace

template <class TCombiner>
template <class C>
Result<SpecializedScorer> BooleanWeight<TCombiner>::complex_scorer(
    const index::SegmentReader& reader, Score boost, const CombinerFactory<C>& factory) const {
  std::vector<ScorerBox> must;
  std::vector<ScorerBox> should;
  std::vector<ScorerBox> must_not;
  // A clause that fails to give a scorer ends the whole decision with its error.
  for (const auto& [occur, weight] : clause_weights_) {
    work_boundary();
    ScorerBox s = KV_TRY(weight->scorer(reader, boost));
    (occur == Occur::Must     ? must
     : occur == Occur::Should ? should
                              : must_not)
        .push_back(std::move(s));
  }
  const std::uint32_t max_doc = reader.max_doc();
  const std::uint32_t num_docs = reader.num_docs();
  const auto [all_must, empty_must] = remove_and_count_all_and_empty_scorers(must);
  // One empty Must clause empties the intersection. An empty Should clause is merely dropped, and
  // so is an empty MustNot clause, which excludes nothing; a MustNot clause over all documents
  // excludes everything.
  if (empty_must > 0) return empty_scorer();
  const std::size_t all_should = remove_and_count_all_and_empty_scorers(should).first;
  if (remove_and_count_all_and_empty_scorers(must_not).first > 0) return empty_scorer();
  // Each all-documents Should clause matches everywhere and so pays off one of the required
  // matches. With a minimum of 3 and one such clause, k is 2. The comparison keeps the unsigned
  // subtraction from wrapping when there are more such clauses than the minimum.
  const std::size_t k =
      minimum_number_should_match_ > all_should ? minimum_number_should_match_ - all_should : 0;
  const std::size_t u = should.size();
  if (k > u) return empty_scorer();

  // Must clauses intersected with what the Should clauses require.
  auto combine = [&](SpecializedScorer required) -> SpecializedScorer {
    // Moves `must` out, so `combine` may run once only; each branch below uses up `must` at most
    // once.
    std::optional<ScorerBox> r =
        effective_must_scorer(std::move(must), all_must, max_doc, num_docs);
    if (!r) return required;
    std::vector<ScorerBox> both;
    both.push_back(std::move(*r));
    both.push_back(into_box_scorer(std::move(required), factory, num_docs));
    return boxed(intersect_scorers(std::move(both), num_docs));
  };
  // Stays empty when no clause selects documents, as with MustNot clauses alone.
  SpecializedScorer positive = empty_scorer();
  // With no ordinary Should scorer left, an all-documents Should clause can still supply the
  // documents, hence the sum of both counts.
  if (k == 0 && u == 0) {
    std::optional<ScorerBox> r =
        effective_must_scorer(std::move(must), all_must + all_should, max_doc, num_docs);
    if (r) positive = boxed(std::move(*r));
  } else if (k == 0) {
    SpecializedScorer optional = scorer_union(std::move(should), factory, num_docs);
    std::optional<ScorerBox> r =
        effective_must_scorer(std::move(must), all_must, max_doc, num_docs);
    // Without Must clauses the Should clauses pick the documents. With them, Should clauses can
    // only add to the score, so the last branch drops them when no scores are wanted.
    if (!r) {
      positive = effective_should_scorer_for_union(std::move(optional), all_should, max_doc,
                                                   num_docs, factory, with_scores_);
    } else if (with_scores_) {
      positive = boxed(std::make_unique<RequiredOptionalScorer<C>>(
          std::move(*r), into_box_scorer(std::move(optional), factory, num_docs)));
    } else {
      positive = boxed(std::move(*r));
    }
  } else if (k == 1) {
    // One required match is plain union membership, so no match counting is needed.
    positive = combine(scorer_union(std::move(should), factory, num_docs));
  } else if (k == u) {
    // When all remaining Should clauses are required, as with 3 of 3, they act as Must clauses and
    // join the same intersection.
    for (ScorerBox& s : should) must.push_back(std::move(s));
    std::optional<ScorerBox> r =
        effective_must_scorer(std::move(must), all_must + all_should, max_doc, num_docs);
    if (r) positive = boxed(std::move(*r));
  } else {
    // The remaining case needs some but not all matches, for example 2 of 4, which `Disjunction`
    // counts per document.
    ScorerBox x =
        should.size() == 1
            ? std::move(should[0])
            : ScorerBox(std::make_unique<Disjunction<C>>(std::move(should), factory(), k));
    positive = combine(boxed(std::move(x)));
  }
  if (must_not.empty()) return positive;
  // Exclusion needs one boxed scorer, so a term list survives to the caller only when no MustNot
  // scorer remains.
  ScorerBox kept = into_box_scorer(std::move(positive), factory, num_docs);
  if (must_not.size() == 1) {
    // A lone term is passed on under its concrete type, so `Exclude` can hold it without the
    // general scorer box.
    if (dynamic_cast<TermScorer*>(must_not[0].get())) {
      return boxed(std::make_unique<Exclude<std::unique_ptr<TermScorer>>>(
          std::move(kept), std::move(*downcast<TermScorer>(std::move(must_not[0])))));
    }
    return boxed(std::make_unique<Exclude<ScorerBox>>(std::move(kept), std::move(must_not[0])));
  }
  return boxed(
      std::make_unique<Exclude<std::vector<ScorerBox>>>(std::move(kept), std::move(must_not)));
}

template <class TCombiner>
Result<ScorerBox> BooleanWeight<TCombiner>::scorer(const index::SegmentReader& reader,
                                                   Score boost) const {
  if (clause_weights_.empty()) return ScorerBox(std::make_unique<EmptyScorer>());
  if (clause_weights_.size() == 1) {
    const auto& [occur, weight] = clause_weights_[0];
    // The short cut only where the full decision would give the same documents: a minimum
    // above the Should clauses present matches nothing on every entry point.
    const std::size_t should_count = occur == Occur::Should ? 1 : 0;
    // A lone Must clause with a minimum of 1 gives nothing: no Should clause is present to meet
    // it.
    if (occur == Occur::MustNot || minimum_number_should_match_ > should_count) {
      return ScorerBox(std::make_unique<EmptyScorer>());
    }
    return weight->scorer(reader, boost);
  }
  // Without scores both steps use the do-nothing combiner, so a union keeps no score slots.
  if (with_scores_) {
    SpecializedScorer s = KV_TRY(complex_scorer(reader, boost, combiner_factory_));
    return into_box_scorer(std::move(s), combiner_factory_, reader.num_docs());
  }
  const CombinerFactory<DoNothingCombiner> nothing = [] { return DoNothingCombiner{}; };
  SpecializedScorer s = KV_TRY(complex_scorer(reader, boost, nothing));
  return into_box_scorer(std::move(s), nothing, reader.num_docs());
}

template <class TCombiner>
Result<Explanation> BooleanWeight<TCombiner>::explain(const index::SegmentReader& reader,
                                                      DocId doc) const {
  ScorerBox s = KV_TRY(scorer(reader, 1.0f));
  // The range check comes first, so the end marker is never used as a seek target.
  if (doc >= END_OF_DOCS || s->seek(doc) != doc) return std::unexpected(does_not_match(doc));
  if (!with_scores_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation out("BooleanClause. sum of ...", s->score());
  for (const auto& [occur, weight] : clause_weights_) {
    if (occur == Occur::MustNot) continue;
    auto child = weight->explain(reader, doc);
    // Should clauses need not match the document; a clause that returns no explanation is left out
    // of the details.
    if (child) out.add_detail(std::move(*child));
  }
  return out;
}

template <class TCombiner>
Result<void> BooleanWeight<TCombiner>::for_each(const index::SegmentReader& reader,
                                                const ScoredDocCallback& callback) const {
  // Goes to the full decision directly, so even a single clause passes through it rather than the
  // short cut in `scorer`.
  SpecializedScorer s = KV_TRY(complex_scorer(reader, 1.0f, combiner_factory_));
  ScorerBox scorer = into_box_scorer(std::move(s), combiner_factory_, reader.num_docs());
  for_each_scorer(*scorer, callback);
  return {};
}

template <class TCombiner>
Result<void> BooleanWeight<TCombiner>::for_each_no_score(const index::SegmentReader& reader,
                                                         const DocBatchCallback& callback) const {
  // No score is handed out, so a union of term scorers is built without combining scores.
  const CombinerFactory<DoNothingCombiner> nothing = [] { return DoNothingCombiner{}; };
  SpecializedScorer s = KV_TRY(complex_scorer(reader, 1.0f, nothing));
  ScorerBox scorer = into_box_scorer(std::move(s), nothing, reader.num_docs());
  for_each_docset_buffered(*scorer, callback);
  return {};
}

template <class TCombiner>
Result<void> BooleanWeight<TCombiner>::for_each_pruning(const index::SegmentReader& reader,
                                                        Score threshold,
                                                        const PruningCallback& callback) const {
  SpecializedScorer s = KV_TRY(complex_scorer(reader, 1.0f, combiner_factory_));
  // Block-max pruning sums the term scores; another combiner walks its union.
  if constexpr (std::is_same_v<TCombiner, SumCombiner>) {
    if (auto* terms = std::get_if<TermScorers>(&s.value)) {
      // The raw pointers borrow from `terms`, which has to stay alive and unchanged until
      // `block_wand` returns. Read errors are collected from each term's status after the walk.
      std::vector<TermScorer*> list;
      for (auto& t : *terms) list.push_back(t.get());
      block_wand(list, threshold, callback);
      for (auto& t : *terms) KV_TRY(t->status());
      return {};
    }
  }
  ScorerBox scorer = into_box_scorer(std::move(s), combiner_factory_, reader.num_docs());
  for_each_pruning_scorer(*scorer, threshold, callback);
  return {};
}

// The header declares these instantiations extern, so they have to be emitted here, where the
// member definitions are visible.
template class BooleanWeight<SumCombiner>;
template class BooleanWeight<DisjunctionMaxCombiner>;
template class BooleanWeight<DoNothingCombiner>;

// Instantiating the class does not instantiate its member template, so each combiner pair needs
// its own line: the weight's own combiner and the do-nothing one. For `DoNothingCombiner` the two
// coincide, and one line covers both.
#define WENDRIX_COMPLEX_SCORER(W, C)                                      \
  template Result<SpecializedScorer> BooleanWeight<W>::complex_scorer<C>( \
      const index::SegmentReader&, Score, const CombinerFactory<C>&) const;
WENDRIX_COMPLEX_SCORER(SumCombiner, SumCombiner)
WENDRIX_COMPLEX_SCORER(SumCombiner, DoNothingCombiner)
WENDRIX_COMPLEX_SCORER(DisjunctionMaxCombiner, DisjunctionMaxCombiner)
WENDRIX_COMPLEX_SCORER(DisjunctionMaxCombiner, DoNothingCombiner)
WENDRIX_COMPLEX_SCORER(DoNothingCombiner, DoNothingCombiner)
#undef WENDRIX_COMPLEX_SCORER

}  // namespace wendrix::query
