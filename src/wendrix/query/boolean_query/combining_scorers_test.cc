// The union, minimum-match, intersection, exclusion and required-optional scorers: their stated
// cases, the doc-set contract, and random children (boxed and term scorers) against a
// set-algebra model under every combiner.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "wendrix/core/searcher.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/boolean_query/buffered_union.h"
#include "wendrix/query/boolean_query/disjunction.h"
#include "wendrix/query/boolean_query/intersection.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using Posting = std::pair<DocId, Score>;

// Only advance, doc, size_hint and score of its own.
class VecScorer final : public Scorer {
 public:
  // The list is walked as given, neither sorted nor checked, so callers pass strictly ascending
  // document ids.
  explicit VecScorer(std::vector<Posting> postings) : postings_(std::move(postings)) {}
  static ScorerBox of(const std::vector<DocId>& docs, Score score = 1.0f) {
    std::vector<Posting> p;
    for (DocId d : docs) p.emplace_back(d, score);
    return std::make_unique<VecScorer>(std::move(p));
  }
  DocId advance() override {
    // The position stops at the list's length, so advancing an exhausted scorer keeps returning
    // the end marker.
    if (pos_ < postings_.size()) ++pos_;
    return doc();
  }
  DocId doc() const override {
    return pos_ < postings_.size() ? postings_[pos_].first : END_OF_DOCS;
  }
  // Counts the whole list, not what is left, so the estimate stays the same while the scorer
  // moves. The union estimate test depends on this.
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(postings_.size()); }
  // Valid only while the scorer stands on a document; past the end the index would be out of
  // range. Each call is counted so that tests can prove scores are read lazily or not at all.
  Score score() override {
    ++*score_calls;
    return postings_[pos_].second;
  }
  // Outlives the scorer, which a union drops once it is exhausted.
  std::shared_ptr<int> score_calls = std::make_shared<int>(0);

 private:
  std::vector<Posting> postings_;
  std::size_t pos_ = 0;
};

// Scorers already stand on their first document when built, so the walk reads `doc()` before its
// first advance.
std::vector<DocId> walk(Scorer& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != END_OF_DOCS; d = s.advance()) out.push_back(d);
  return out;
}

std::vector<Posting> walk_scored(Scorer& s) {
  std::vector<Posting> out;
  for (DocId d = s.doc(); d != END_OF_DOCS; d = s.advance()) out.emplace_back(d, s.score());
  return out;
}

// The factory returns copies of the given combiner, which lets a test set a tie breaker that a
// default-built combiner would not have.
template <class C>
std::unique_ptr<BufferedUnionScorer<Scorer, C>> union_of(std::vector<ScorerBox> children,
                                                         std::uint32_t docs, C combiner = C{}) {
  return BufferedUnionScorer<Scorer, C>::build(
      std::move(children), [combiner] { return combiner; }, docs);
}

TEST(ScoreCombinerTest, DisjunctionMaxAddsTheTieBreakerShareOfTheOthers) {
  struct Case {
    Score tie;
    std::vector<Score> scores;
    Score want;
  };
  // First row: the best is 3 and the rest sum to 2, so 3 + 0.5 * 2 = 4. In the negative row the
  // best stays at 0, giving 0 + 0.5 * -6 = -3 rather than a value based on -2.
  for (const Case& c : std::vector<Case>{{0.5f, {2.0f, 3.0f}, 4.0f},
                                         {0.0f, {2.0f, 3.0f}, 3.0f},
                                         {1.0f, {2.0f, 3.0f}, 5.0f},
                                         {0.5f, {-2.0f, -4.0f}, -3.0f},
                                         {0.0f, {NAN, 1.5f}, 1.5f}}) {
    DisjunctionMaxCombiner m(c.tie);
    for (Score s : c.scores) m.add(s);
    // NaN compares unequal to itself, so this row is checked apart from the others. Even a tie
    // breaker of 0 does not hide it, because 0 times NaN is NaN.
    if (std::isnan(c.scores[0])) {
      // A NaN leaves the best alone but poisons the sum.
      EXPECT_EQ(m.best_score, 1.5f);
      EXPECT_TRUE(std::isnan(m.combined_score()));
      continue;
    }
    EXPECT_EQ(m.combined_score(), c.want) << c.tie;
    // A reset clears the scores but must keep the tie breaker, since the union reuses its slots
    // window after window.
    m.reset();
    EXPECT_EQ(m.combined_score(), 0.0f);
    EXPECT_EQ(m.tie_breaker, c.tie);
  }
}

TEST(BufferedUnionTest, FillBufferWindowsAndEstimates) {
  std::vector<DocId> hundred;
  for (DocId d = 0; d < 100; ++d) hundred.push_back(d * 3);
  std::vector<ScorerBox> children;
  // The ids 0, 3, ... 297 are split between two children, and all fit in the first window.
  children.push_back(VecScorer::of(std::vector<DocId>(hundred.begin(), hundred.begin() + 50)));
  children.push_back(VecScorer::of(std::vector<DocId>(hundred.begin() + 50, hundred.end())));
  auto u = union_of<SumCombiner>(std::move(children), 1000);
  DocBuffer block{};
  // A full block holds 64 ids, up to 189. The next one, 192, is already taken from the bit set and
  // becomes the current document with its score, so the second call starts its block with it and
  // returns the other 36.
  ASSERT_EQ(u->fill_buffer(block), 64u);
  EXPECT_EQ(block[63], hundred[63]);
  EXPECT_EQ(u->doc(), hundred[64]);
  EXPECT_EQ(u->score(), 1.0f);
  ASSERT_EQ(u->fill_buffer(block), 36u);
  EXPECT_EQ(block[35], hundred[99]);
  EXPECT_EQ(u->doc(), END_OF_DOCS);

  // A document at window start + 4096 belongs to the next window.
  std::vector<ScorerBox> two;
  // The first window starts at the lowest id, 10, and not at a multiple of 4096. It therefore
  // reaches 4105, which lands on the last offset, 4095.
  two.push_back(VecScorer::of({10, 10 + 4096}, 2.0f));
  two.push_back(VecScorer::of({11, 4000, 4105}, 3.0f));
  auto w = union_of<SumCombiner>(std::move(two), 10000);
  // 4106 is window start + 4096: it is not poured into the first window (no bit 4096).
  EXPECT_EQ(
      walk_scored(*w),
      (std::vector<Posting>{{10, 2.0f}, {11, 3.0f}, {4000, 3.0f}, {4105, 3.0f}, {4106, 2.0f}}));

  // Estimates: a segment of 0 documents, nothing held, and the capped union.
  std::vector<ScorerBox> estimate;
  // This child is exhausted while the first window fills and is dropped, so the estimate has no
  // sizes to work with.
  estimate.push_back(VecScorer::of({1, 2, 3}));
  EXPECT_EQ(union_of<SumCombiner>(std::move(estimate), 0)->size_hint(), 0u);
  // With no sub-scorers the first refill fails and the union starts at its end.
  auto none = union_of<DoNothingCombiner>({}, 100);
  EXPECT_EQ(none->doc(), END_OF_DOCS);
  EXPECT_EQ(none->size_hint(), 0u);
  EXPECT_EQ(none->cost(), 0u);
  EXPECT_EQ(none->count_including_deleted(), 0u);
  // Sub-scorers still held after the first window: 1 - (1 - 100/200 * 0.8)^2 = 0.64 of 200.
  std::vector<DocId> spread;
  // The ids reach 9900, far past the first window, so both children are still held and each
  // reports its full 100 documents.
  for (DocId d = 0; d < 100; ++d) spread.push_back(d * 100);
  std::vector<ScorerBox> big;
  big.push_back(VecScorer::of(spread));
  big.push_back(VecScorer::of(spread));
  EXPECT_EQ(union_of<SumCombiner>(std::move(big), 200)->size_hint(), 128u);
}

TEST(BufferedUnionTest, OverlapsCombineAndDoNothingNeverAsksForScores) {
  auto a = std::make_unique<VecScorer>(std::vector<Posting>{{1, 2.0f}, {5, 1.0f}});
  auto b = std::make_unique<VecScorer>(std::vector<Posting>{{5, 3.0f}, {9, 4.0f}});
  // The counters are taken before the children move into the union, which destroys each child once
  // it is exhausted.
  const std::shared_ptr<int> calls_a = a->score_calls;
  const std::shared_ptr<int> calls_b = b->score_calls;
  std::vector<ScorerBox> children;
  children.push_back(std::move(a));
  children.push_back(std::move(b));
  auto u = union_of<DoNothingCombiner>(std::move(children), 100);
  // Without scores the union reports a constant 1, also on document 5, which both children hold.
  EXPECT_EQ(walk_scored(*u), (std::vector<Posting>{{1, 1.0f}, {5, 1.0f}, {9, 1.0f}}));
  EXPECT_EQ(*calls_a + *calls_b, 0);

  std::vector<ScorerBox> again;
  again.push_back(std::make_unique<VecScorer>(std::vector<Posting>{{1, 2.0f}, {5, 1.0f}}));
  again.push_back(std::make_unique<VecScorer>(std::vector<Posting>{{5, 3.0f}, {9, 4.0f}}));
  auto m = union_of(std::move(again), 100, DisjunctionMaxCombiner(0.5f));
  // Document 5 has the scores 1 and 3: the best is 3, plus half of the remaining 1, which gives
  // 3.5.
  EXPECT_EQ(walk_scored(*m), (std::vector<Posting>{{1, 2.0f}, {5, 3.5f}, {9, 4.0f}}));
}

TEST(DisjunctionTest, MinimumMatchesAndHeapTies) {
  std::vector<ScorerBox> children;
  children.push_back(VecScorer::of({1, 2, 3}, 1.0f));
  children.push_back(VecScorer::of({2, 3}, 2.0f));
  children.push_back(VecScorer::of({3}, 4.0f));
  Disjunction<SumCombiner> d(std::move(children), SumCombiner{}, 2);
  // Document 1 has a single match and is skipped. Document 2 sums 1 + 2, and document 3 sums 1 + 2
  // + 4.
  EXPECT_EQ(walk_scored(d), (std::vector<Posting>{{2, 3.0f}, {3, 7.0f}}));
  EXPECT_EQ(d.advance(), END_OF_DOCS);

  // Two children can never give three matches, so the scorer is at its end from the start, with a
  // score of 0.
  std::vector<ScorerBox> few;
  few.push_back(VecScorer::of({1}));
  few.push_back(VecScorer::of({1}));
  Disjunction<SumCombiner> none(std::move(few), SumCombiner{}, 3);
  EXPECT_EQ(none.doc(), END_OF_DOCS);
  EXPECT_EQ(none.score(), 0.0f);

  // Sub-scorers on one document are accumulated in heap order: with three on document 0 the
  // first given comes first, so 2^24 + 1 + 1 rounds twice back to 2^24.
  for (const auto& [order, want] : std::vector<std::pair<std::vector<Score>, Score>>{
           {{16777216.0f, 1.0f, 1.0f}, 16777216.0f}, {{1.0f, 1.0f, 16777216.0f}, 16777218.0f}}) {
    std::vector<ScorerBox> tied;
    for (Score s : order) tied.push_back(VecScorer::of({0, 7}, s));
    Disjunction<SumCombiner> t(std::move(tied), SumCombiner{}, 2);
    EXPECT_EQ(t.score(), want);
  }

  // size_hint and cost are the largest child's, not the sum.
  std::vector<ScorerBox> sized;
  sized.push_back(VecScorer::of({1, 2, 3, 4}));
  sized.push_back(VecScorer::of({1, 2}));
  Disjunction<DoNothingCombiner> s(std::move(sized), DoNothingCombiner{}, 2);
  EXPECT_EQ(s.size_hint(), 4u);
  EXPECT_EQ(s.cost(), 4u);
}

// Checks the common documents and their summed scores, the size estimates, and the special results
// for disjoint and single inputs.
TEST(IntersectionTest, CommonDocumentsSumsAndEstimates) {
  std::vector<ScorerBox> two;
  two.push_back(VecScorer::of({1, 5, 9}, 1.5f));
  two.push_back(VecScorer::of({5, 9, 12}, 2.0f));
  ScorerBox i = intersect_scorers(std::move(two), 1000);
  EXPECT_EQ(walk_scored(*i), (std::vector<Posting>{{5, 3.5f}, {9, 3.5f}}));
  const std::vector<std::uint32_t> sizes{100, 50};
  // Plain independence would give 100 * 50 / 1000 = 5, so the expected estimate lies slightly
  // above it.
  EXPECT_EQ(estimate_intersection_size(sizes, 1000), 6u);
  EXPECT_EQ(estimate_intersection_size(sizes, 0), 0u);
  const std::vector<std::uint32_t> dense{900, 950, 990};
  // No intersection can be larger than its smallest input, and the estimate for dense sets has to
  // respect that too.
  EXPECT_LE(estimate_intersection_size(dense, 1000), 900u);

  std::vector<ScorerBox> apart;
  apart.push_back(VecScorer::of({1, 3}));
  apart.push_back(VecScorer::of({2, 4}));
  // Children without a common document collapse to an `EmptyScorer`, a type the boolean weight
  // recognises and removes. A single child comes back as the same object, with no wrapper around
  // it.
  EXPECT_TRUE(downcast<EmptyScorer>(intersect_scorers(std::move(apart), 10)).has_value());
  std::vector<ScorerBox> one;
  one.push_back(VecScorer::of({4}));
  Scorer* only = one[0].get();
  EXPECT_EQ(intersect_scorers(std::move(one), 10).get(), only);

  // Equal costs keep their order: the first given leads, and its score comes first.
  std::vector<ScorerBox> tied;
  // Adding the two ones first would give 2^24 + 2, so the result shows that the large score leads.
  tied.push_back(VecScorer::of({0, 1}, 16777216.0f));
  tied.push_back(VecScorer::of({0, 1}, 1.0f));
  tied.push_back(VecScorer::of({0, 1}, 1.0f));
  ScorerBox t = intersect_scorers(std::move(tied), 10);
  // (2^24 + 1) + 1: the lead and second first, then the rest.
  EXPECT_EQ(t->score(), 16777216.0f);
}

TEST(ExcludeAndRequiredOptionalTest, ExclusionAndLazyOptionalScores) {
  // The first two documents are excluded as well, so the scorer has to settle on 3 when it is
  // built, before any advance.
  Exclude<ScorerBox> e(VecScorer::of({1, 2, 3, 6, 8}, 2.5f), VecScorer::of({1, 2, 6}));
  EXPECT_EQ(walk_scored(e), (std::vector<Posting>{{3, 2.5f}, {8, 2.5f}}));
  // An empty list of excluded scorers removes nothing.
  Exclude<std::vector<ScorerBox>> none(VecScorer::of({1, 2}), std::vector<ScorerBox>{});
  EXPECT_EQ(walk(none), (std::vector<DocId>{1, 2}));

  auto optional = std::make_unique<VecScorer>(std::vector<Posting>{{2, 1.0f}, {4, 0.5f}});
  const std::shared_ptr<int> optional_calls = optional->score_calls;
  RequiredOptionalScorer<SumCombiner> r(VecScorer::of({1, 2, 3, 4}, 2.0f), std::move(optional));
  // On document 1 the optional child stands on 2 and contributes nothing; its score is not read.
  EXPECT_EQ(r.score(), 2.0f);
  EXPECT_EQ(r.advance(), 2u);
  EXPECT_EQ(r.score(), 3.0f);
  EXPECT_EQ(r.score(), 3.0f);
  // The score was asked for twice on document 2 but read from the optional child once, so the
  // combined score is kept until the scorer moves.
  EXPECT_EQ(*optional_calls, 1);
  EXPECT_EQ(r.seek(4), 4u);
  // The seek has to bring the optional child along: 2 from the required child plus 0.5 on document
  // 4.
  EXPECT_EQ(r.score(), 2.5f);
  RequiredOptionalScorer<DisjunctionMaxCombiner> m(VecScorer::of({1}, -2.0f),
                                                   VecScorer::of({1}, -1.0f));
  // Two negative scores give 0 here, not the larger of the two, as the best score starts at 0.
  EXPECT_EQ(m.score(), 0.0f);
}

// Random children as term scorers of a real segment or as boxed copies of the same postings.
struct RandomTerms {
  // More than two windows of 4096 documents, so unions have to refill during a walk.
  static constexpr std::uint32_t kDocs = 9000;
  static constexpr int kTerms = 5;
  // The index is built on this directory, so the directory has to be declared, and thus
  // initialised, first.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  std::optional<reader::IndexReader> reader;
  std::optional<core::Searcher> searcher;
  std::vector<std::unique_ptr<TermWeight>> weights;
  std::vector<std::vector<Posting>> postings;  // per term, as its term scorer scores them

  RandomTerms() {
    // A fixed seed gives the same documents and postings on every run.
    std::mt19937 rng(11);
    // Densities from rare to dense, with bursts that fill whole windows.
    const int percent[kTerms] = {1, 5, 20, 50, 3};
    std::vector<schema::document::CompactDoc> docs;
    for (std::uint32_t i = 0; i < kDocs; ++i) {
      // Every document gets a word that is none of the tested terms, so those without a match
      // still have text.
      std::string text = "pad";
      for (int t = 0; t < kTerms; ++t) {
        // Term 4 is otherwise rare but occurs in all of the documents 4096 to 4395.
        const bool burst = t == 4 && i >= 4096 && i < 4096 + 300;
        if (burst || static_cast<int>(rng() % 100) < percent[t]) {
          // The loop bound is drawn anew on every pass, yet a chosen term still occurs one to
          // three times. Varying counts give the term scorers different frequencies to score. Any
          // change in the number of draws shifts all later documents.
          for (std::uint32_t c = 0; c < 1 + rng() % 3; ++c) text += " t" + std::to_string(t);
        }
      }
      schema::document::CompactDoc doc;
      (void)doc.add_field(testing::kTitle, schema::document::OwnedValue::str(text));
      docs.push_back(std::move(doc));
    }
    EXPECT_TRUE(testing::write_and_commit(index, docs).has_value());
    reader.emplace(*index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into());
    searcher.emplace(reader->searcher());
    for (int t = 0; t < kTerms; ++t) {
      // Frequencies are indexed for reading here, as the scores in the model depend on them.
      TermQuery q(term(t), schema::IndexRecordOption::kWithFreqs);
      weights.push_back(*q.specialized_weight(ScoringMode::enabled(*searcher)));
      // The model's scores come from the term scorers themselves at boost 1, so later comparisons
      // test how scores are combined and not how a term is scored.
      postings.push_back(walk_scored(*term_scorer(t)));
    }
  }
  static schema::Term term(int t) {
    return schema::Term::from_field_text(schema::Field(testing::kTitle), "t" + std::to_string(t));
  }
  // The fixture works on the first segment alone, so the expected members hold only if all
  // documents were committed into it.
  const index::SegmentReader& segment() const { return searcher->segment_reader(0); }
  std::unique_ptr<TermScorer> term_scorer(int t) const {
    auto c = *weights[t]->specialized_scorer(segment(), 1.0f);
    // Throws if the weight chose another kind of scorer, for example for a term without postings;
    // every term here is expected to give a term scorer.
    return std::move(std::get<std::unique_ptr<TermScorer>>(c.choice));
  }
  // Both forms yield the same documents and scores, so one model serves both. The boxed form
  // copies the postings and leaves the shared fixture unchanged.
  ScorerBox child(int t, bool as_term) const {
    if (as_term) return term_scorer(t);
    return std::make_unique<VecScorer>(postings[t]);
  }
};

// Members of the model: each document with the scores of the children on it, in child order.
std::map<DocId, std::vector<Score>> model_union(const RandomTerms& f, const std::vector<int>& ts) {
  // The map sorts by document, while the scores of a document follow the order of `ts`. That order
  // matters for exact float comparison.
  std::map<DocId, std::vector<Score>> out;
  for (int t : ts) {
    for (const auto& [d, s] : f.postings[t]) out[d].push_back(s);
  }
  return out;
}

template <class C>
Score combine(const std::vector<Score>& scores, C combiner) {
  // The combiner is a copy, so each call starts from the state the caller passed in. The
  // do-nothing combiner takes no scores and is asked for its result as it is.
  for (Score s : scores) {
    if constexpr (std::is_same_v<C, DisjunctionMaxCombiner>) {
      combiner.add(s);
    } else if constexpr (std::is_same_v<C, SumCombiner>) {
      combiner.sum += s;
    }
  }
  return combiner.combined_score();
}

// Map order makes the ids ascending and unique, the same order in which a scorer walks them.
std::vector<DocId> keys(const std::map<DocId, std::vector<Score>>& m) {
  std::vector<DocId> out;
  for (const auto& [d, _] : m) out.push_back(d);
  return out;
}

// Building the index is costly, so one fixture object is shared by all tests of the suite. They
// read it only and take their own scorers from it.
class RandomChildrenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { terms_ = new RandomTerms(); }
  static void TearDownTestSuite() {
    delete terms_;
    terms_ = nullptr;
  }
  static RandomTerms* terms_;
};
RandomTerms* RandomChildrenTest::terms_ = nullptr;

template <class C>
void check_union(const RandomTerms& f, const std::vector<int>& ts, bool as_term, C combiner) {
  const auto model = model_union(f, ts);
  // Each call builds a new union from fresh children, because a scorer moves forward only and
  // cannot be reused for another round.
  auto make = [&]() -> std::unique_ptr<Scorer> {
    // The factory captures the combiner by value, so it keeps the tie breaker of the case under
    // test.
    const std::function<C()> factory = [combiner] { return combiner; };
    if (as_term) {
      std::vector<std::unique_ptr<TermScorer>> children;
      for (int t : ts) children.push_back(f.term_scorer(t));
      return BufferedUnionScorer<TermScorer, C>::build(std::move(children), factory,
                                                       RandomTerms::kDocs);
    }
    std::vector<ScorerBox> children;
    for (int t : ts) children.push_back(f.child(t, false));
    return BufferedUnionScorer<Scorer, C>::build(std::move(children), factory, RandomTerms::kDocs);
  };
  testing::DocSetContract contract;
  contract.make = make;
  contract.members = keys(model);
  contract.max_doc = RandomTerms::kDocs;
  contract.rounds = 12;
  testing::check_doc_set_contract(contract);
  // Scores bit for bit, accumulated in child order; also after seeks into and past windows.
  auto scorer = make();
  std::size_t checked = 0;
  std::mt19937 rng(3);
  // About one step in four is a seek of 1 to 5000 documents ahead, which may stay inside the
  // window, leave it, or run past the last document. A slot left unreset by a skipped document
  // would show up as a wrong score later.
  for (DocId d = scorer->doc(); d != END_OF_DOCS;) {
    ASSERT_TRUE(model.count(d)) << d;
    // Exact equality is intended: the union adds in child order, as the model does, so both round
    // alike.
    ASSERT_EQ(scorer->score(), combine(model.at(d), combiner)) << d;
    ++checked;
    d = rng() % 4 == 0 ? scorer->seek(d + 1 + rng() % 5000) : scorer->advance();
  }
  // Guards against passing without having compared a single document.
  EXPECT_GT(checked, 0u);
}

TEST_F(RandomChildrenTest, UnionsOfTermAndBoxedChildrenUnderEveryCombiner) {
  // The second list is deliberately not ascending, so scores have to follow the given order of the
  // children and not the term number.
  for (const std::vector<int>& ts :
       std::vector<std::vector<int>>{{0, 1}, {2, 4, 0}, {0, 1, 2, 3, 4}}) {
    for (bool as_term : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "terms " << ts.size() << " as_term " << as_term);
      check_union(*terms_, ts, as_term, SumCombiner{});
      check_union(*terms_, ts, as_term, DisjunctionMaxCombiner(0.3f));
      check_union(*terms_, ts, as_term, DoNothingCombiner{});
    }
  }
}

// Heap order accumulates the scores, so sums agree with the child-order model up to rounding.
template <class C>
void check_disjunction(const RandomTerms& f, const std::vector<int>& ts,
                       const std::map<DocId, std::vector<Score>>& all, std::size_t minimum,
                       C combiner) {
  std::map<DocId, std::vector<Score>> model;
  for (const auto& [d, s] : all) {
    // The length of the score list is the number of matching children, so the minimum is applied
    // to it directly.
    if (s.size() >= minimum) model[d] = s;
  }
  auto make = [&]() -> std::unique_ptr<Scorer> {
    std::vector<ScorerBox> children;
    for (int t : ts) children.push_back(f.child(t, false));
    return std::make_unique<Disjunction<C>>(std::move(children), combiner, minimum);
  };
  testing::check_doc_set_contract({make, keys(model), RandomTerms::kDocs, 10, 5});
  auto d = make();
  for (const auto& [doc, s] : model) {
    ASSERT_EQ(d->doc(), doc);
    ASSERT_FLOAT_EQ(d->score(), combine(s, combiner));
    d->advance();
  }
}

// The required scorer's documents; the optional one's score joins through a fresh combiner.
template <class C>
void check_required_optional(const RandomTerms& f, bool as_term) {
  auto make = [&]() -> std::unique_ptr<Scorer> {
    // Term 2 is required and term 3, the denser one, optional; a document with term 3 alone must
    // not appear.
    return std::make_unique<RequiredOptionalScorer<C>>(f.child(2, as_term), f.child(3, as_term));
  };
  std::vector<DocId> t2;
  for (const auto& [d, s] : f.postings[2]) t2.push_back(d);
  testing::check_doc_set_contract({make, t2, RandomTerms::kDocs, 10, 9});
  std::map<DocId, Score> t3(f.postings[3].begin(), f.postings[3].end());
  auto r = make();
  for (const auto& [doc, s] : f.postings[2]) {
    ASSERT_EQ(r->doc(), doc);
    std::vector<Score> on{s};
    // The required score goes in first, as the exact comparison below depends on the order.
    if (t3.count(doc)) on.push_back(t3[doc]);
    ASSERT_EQ(r->score(), combine(on, C{}));
    r->advance();
  }
}

TEST_F(RandomChildrenTest, DisjunctionIntersectionExclusionAgainstTheModel) {
  const RandomTerms& f = *terms_;
  const std::vector<int> ts{0, 1, 2, 4};
  const auto all = model_union(f, ts);
  // Both minimums lie between one match and all four, the range in which `Disjunction` has to
  // count matches.
  for (std::size_t minimum : {2u, 3u}) {
    SCOPED_TRACE(minimum);
    check_disjunction(f, ts, all, minimum, SumCombiner{});
    check_disjunction(f, ts, all, minimum, DisjunctionMaxCombiner(0.25f));
    check_disjunction(f, ts, all, minimum, DoNothingCombiner{});
  }
  for (bool as_term : {false, true}) {
    SCOPED_TRACE(as_term);
    // t2 ∩ t3 ∩ t4, then t3 minus t1 and t2.
    std::map<DocId, std::vector<Score>> meet;
    for (const auto& [d, s] : model_union(f, {2, 3, 4})) {
      // Three scores mean that all three terms occur in the document, so the intersection is read
      // off the union model.
      if (s.size() == 3) meet[d] = s;
    }
    auto make_meet = [&]() -> std::unique_ptr<Scorer> {
      std::vector<ScorerBox> children;
      for (int t : {2, 3, 4}) children.push_back(f.child(t, as_term));
      return intersect_scorers(std::move(children), RandomTerms::kDocs);
    };
    testing::check_doc_set_contract({make_meet, keys(meet), RandomTerms::kDocs, 10, 6});
    auto m = make_meet();
    for (const auto& [doc, s] : meet) {
      ASSERT_EQ(m->doc(), doc);
      // The intersection may add its children in another order than the model, so the sums are
      // compared with a tolerance.
      ASSERT_NEAR(m->score(), s[0] + s[1] + s[2], 1e-5f);
      m->advance();
    }
    // A document is excluded if either term holds it, so the exclusion model is the union of both
    // postings.
    std::set<DocId> excluded;
    for (int t : {1, 2}) {
      for (const auto& [d, s] : f.postings[t]) excluded.insert(d);
    }
    std::vector<DocId> kept;
    for (const auto& [d, s] : f.postings[3]) {
      if (!excluded.count(d)) kept.push_back(d);
    }
    auto make_exclude = [&]() -> std::unique_ptr<Scorer> {
      std::vector<ScorerBox> out;
      out.push_back(f.child(1, as_term));
      out.push_back(f.child(2, as_term));
      return std::make_unique<Exclude<std::vector<ScorerBox>>>(f.child(3, as_term), std::move(out));
    };
    testing::check_doc_set_contract({make_exclude, kept, RandomTerms::kDocs, 10, 7});
    // Excluding one concrete term from all documents leaves the complement of that term, and
    // exercises the form of `Exclude` that the boolean weight picks for a lone term clause.
    auto make_single = [&]() -> std::unique_ptr<Scorer> {
      return std::make_unique<Exclude<std::unique_ptr<TermScorer>>>(
          std::make_unique<AllScorer>(RandomTerms::kDocs), f.term_scorer(0));
    };
    std::vector<DocId> not_t0;
    std::set<DocId> t0;
    for (const auto& [d, s] : f.postings[0]) t0.insert(d);
    // Every id from 0 to 8999 is a candidate, as the all-documents scorer is built with the same
    // limit.
    for (DocId d = 0; d < RandomTerms::kDocs; ++d) {
      if (!t0.count(d)) not_t0.push_back(d);
    }
    testing::check_doc_set_contract({make_single, not_t0, RandomTerms::kDocs, 6, 8});
    check_required_optional<SumCombiner>(f, as_term);
    check_required_optional<DisjunctionMaxCombiner>(f, as_term);
    check_required_optional<DoNothingCombiner>(f, as_term);
  }
}

}  // namespace
}  // namespace wendrix::query
