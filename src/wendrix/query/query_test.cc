/*
 * Runs the All, Empty and Boost queries and the default loops of Weight against small in-memory
 * indexes, and pins the debug text that queries print. SearcherFixture writes one commit per
 * segment, applies deletions in a last commit and only then opens the reader that the tests search
 * through. ScriptedWeight supplies chosen scores where a loop's own decisions are tested, while
 * TermReportingQuery supplies a visible term or a failure for wrapping queries to pass on. Most
 * tests are tables of cases that compare results, error texts or formatted strings exactly, so a
 * change in wording or spacing fails them.
 */
#include "wendrix/query/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "wendrix/core/searcher.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/debug_text.h"
#include "wendrix/query/empty_query.h"
#include "wendrix/reader/index_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;

// A searcher over segments of the given sizes (documents every_type_doc(0), (1), ... in order)
// with the documents whose num value is listed deleted.
struct SearcherFixture {
  // Declared before the index because members are initialized in declaration order and the index
  // is created from this directory.
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  // Empty until the end of the constructor, since the reader is opened only after the last commit.
  std::optional<reader::IndexReader> reader;

  // Commits after each size so that each size ends up as its own segment, while the document
  // number keeps running: sizes {10, 5} write documents 0 to 9 and then 10 to 14. Empty sizes give
  // an index without segments.
  SearcherFixture(const std::vector<std::uint32_t>& sizes,
                  const std::vector<std::uint64_t>& deleted) {
    auto writer = std::move(*indexer::IndexWriter::create(index, 16'777'216, 1));
    std::uint32_t next = 0;
    for (std::uint32_t size : sizes) {
      for (std::uint32_t i = 0; i < size; ++i)
        EXPECT_TRUE(writer->add_document(testing::every_type_doc(next++)));
      EXPECT_TRUE(writer->commit().has_value());
    }
    // Deletion goes by term after all additions are committed, so a listed value can hit a
    // document in whichever segment holds it.
    for (std::uint64_t v : deleted)
      writer->delete_term(Term::from_field_u64(Field(testing::kNum), v));
    EXPECT_TRUE(writer->commit().has_value());
    // With the manual policy the reader is not refreshed by itself; opening it here, after the
    // deletions are committed, is what makes them visible to the tests.
    auto opened = index.reader_builder().reload_policy(reader::ReloadPolicy::kManual).try_into();
    EXPECT_TRUE(opened.has_value());
    reader.emplace(std::move(*opened));
  }
  core::Searcher searcher() const { return reader->searcher(); }
};

// Fixed documents and scores, for the default loops of Weight.
class ScriptedScorer final : public Scorer {
 public:
  ScriptedScorer(std::vector<DocId> docs, std::vector<Score> scores)
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  DocId advance() override {
    ++pos_;
    return doc();
  }
  // Running past the last document yields END_OF_DOCS, and further calls to advance stay there
  // because the position only grows.
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : END_OF_DOCS; }
  std::uint32_t size_hint() const override { return static_cast<std::uint32_t>(docs_.size()); }
  // Valid only while doc() is a real document: unlike doc(), this does not check the position. The
  // two vectors must therefore have the same length.
  Score score() override { return scores_[pos_]; }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  // Starts on the first document, so the scorer is readable before any call to advance.
  std::size_t pos_ = 0;
};

// Overrides only scorer and explain, so the loops called on it are the ones inherited from Weight,
// driven by the scripted scores.
class ScriptedWeight final : public Weight {
 public:
  ScriptedWeight(std::vector<DocId> docs, std::vector<Score> scores)
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  Result<ScorerBox> scorer(const index::SegmentReader&, Score boost) const override {
    // The boost is applied to a copy, which leaves the weight unchanged and lets it hand out
    // further scorers with other boosts.
    std::vector<Score> boosted = scores_;
    for (Score& s : boosted) s *= boost;
    return ScorerBox(std::make_unique<ScriptedScorer>(docs_, boosted));
  }
  Result<Explanation> explain(const index::SegmentReader&, DocId doc) const override {
    return std::unexpected(does_not_match(doc));
  }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
};

// A query that looks up one term and whose weight cannot be built when told so.
class TermReportingQuery final : public Query {
 public:
  explicit TermReportingQuery(bool fails) : fails_(fails) {}
  std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<TermReportingQuery>(fails_);
  }
  std::string fmt(bool alternate) const override {
    return DebugStruct("TermReportingQuery", alternate)
        .field("fails", fails_ ? "true" : "false")
        .finish();
  }
  // Success borrows AllWeight, so the query then matches like AllQuery; the failure lets tests see
  // whether an outer query or count passes the error on.
  Result<WeightBox> weight(const ScoringMode&) const override {
    if (fails_) return std::unexpected(WendrixError::schema_error("no weight"));
    return WeightBox(std::make_unique<AllWeight>());
  }
  // Reports its term whether or not the weight can be built, with the flag set to true so a
  // forwarder that drops it is noticed.
  void query_terms(const TermVisitor& visitor) const override {
    visitor(Term::from_field_text(Field(testing::kBody), "x"), true);
  }

 private:
  bool fails_;
};

// The callback's return value becomes the next threshold, and a document passes only if its score
// is strictly greater. In the first case 0.4 and 0.5 fail against 0.5, 0.7 passes and raises the
// threshold, and 0.6 then fails, leaving only document 2. NaN compares false with everything, so
// it is skipped even at negative infinity.
TEST(WeightTest, PruningLoopPassesOnlyScoresAboveTheThreshold) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SearcherFixture fx({4}, {});
  const core::Searcher searcher = fx.searcher();
  const index::SegmentReader& reader = searcher.segment_reader(0);
  struct Case {
    std::vector<Score> scores;
    float threshold;
    std::vector<DocId> seen;
  };
  const Case cases[] = {
      {{0.4f, 0.5f, 0.7f, 0.6f}, 0.5f, {2}},
      {{nan, 0.9f, nan, 1.0f}, 0.0f, {1, 3}},
      {{nan, nan, nan, nan}, -std::numeric_limits<float>::infinity(), {}},
  };
  for (const Case& c : cases) {
    ScriptedWeight weight({0, 1, 2, 3}, c.scores);
    std::vector<DocId> seen;
    ASSERT_TRUE(weight
                    .for_each_pruning(reader, c.threshold,
                                      [&](DocId d, Score s) {
                                        EXPECT_FALSE(std::isnan(s));
                                        seen.push_back(d);
                                        return s;
                                      })
                    .has_value());
    EXPECT_EQ(seen, c.seen);
  }
  // The threshold may also go down again.
  ScriptedWeight weight({0, 1, 2}, {0.6f, 0.2f, 0.3f});
  // Starting at 0.5, document 0 passes with 0.6 and the callback lowers the threshold to 0.1,
  // which lets 0.2 and 0.3 through. A loop that kept the larger threshold would report document 0
  // alone.
  std::vector<DocId> seen;
  ASSERT_TRUE(weight.for_each_pruning(reader, 0.5f, [&](DocId d, Score) {
    seen.push_back(d);
    return 0.1f;
  }));
  EXPECT_EQ(seen, (std::vector<DocId>{0, 1, 2}));
}

TEST(WeightTest, DefaultLoopsOverAllAndEmptyWeights) {
  SearcherFixture fx({128}, {3, 70});
  const core::Searcher searcher = fx.searcher();
  const index::SegmentReader& reader = searcher.segment_reader(0);
  std::vector<std::size_t> blocks;
  ASSERT_TRUE(AllWeight().for_each_no_score(
      reader, [&](std::span<const DocId> ids) { blocks.push_back(ids.size()); }));
  // The 128 documents fill two blocks of 64 exactly, and the loop still ends with an empty block.
  // Callbacks must therefore accept an empty span, which is also the single block that an empty
  // weight delivers below.
  EXPECT_EQ(blocks, (std::vector<std::size_t>{64, 64, 0}));
  blocks.clear();
  ASSERT_TRUE(EmptyWeight().for_each_no_score(
      reader, [&](std::span<const DocId> ids) { blocks.push_back(ids.size()); }));
  EXPECT_EQ(blocks, (std::vector<std::size_t>{0}));
  // Shared by both scoring loops below, neither of which may call back for an empty weight.
  int calls = 0;
  ASSERT_TRUE(EmptyWeight().for_each(reader, [&](DocId, Score) { ++calls; }));
  // The threshold lies below the usual scores of zero and up, so the absence of calls comes from
  // having no documents and not from pruning.
  ASSERT_TRUE(EmptyWeight().for_each_pruning(reader, -1.0f, [&](DocId, Score s) {
    ++calls;
    return s;
  }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*EmptyWeight().count(reader), 0u);
  // Deleted documents are not counted but are walked.
  EXPECT_EQ(*AllWeight().count(reader), 126u);
  // Two of the 128 documents are deleted, so count gives 126 while this loop still visits 128; a
  // caller that wants live documents has to filter them itself.
  std::uint32_t walked = 0;
  ASSERT_TRUE(AllWeight().for_each(reader, [&](DocId, Score s) {
    EXPECT_EQ(s, 1.0f);
    ++walked;
  }));
  EXPECT_EQ(walked, 128u);
}

TEST(AllWeightTest, ScorerBoostsAndExplainStopsAtMaxDoc) {
  SearcherFixture fx({5}, {});
  const core::Searcher searcher = fx.searcher();
  const index::SegmentReader& reader = searcher.segment_reader(0);
  for (float boost : {1.0f, 2.5f, std::numeric_limits<float>::quiet_NaN()}) {
    ScorerBox scorer = *AllWeight().scorer(reader, boost);
    EXPECT_EQ(scorer->size_hint(), 5u);
    // Read without advancing first, as a new scorer already stands on its first document.
    const Score s = scorer->score();
    // NaN is unequal to itself, so an equality check could not confirm that it was carried
    // through.
    if (std::isnan(boost)) {
      EXPECT_TRUE(std::isnan(s));
    } else {
      EXPECT_EQ(s, boost);
    }
    // Only a boost of exactly 1 yields a bare AllScorer; 2.5 and NaN yield another scorer type.
    // The downcast consumes the box, so it has to come after the other checks.
    EXPECT_EQ(downcast<AllScorer>(std::move(scorer)).has_value(), boost == 1.0f);
  }
  // With five documents the valid ids are 0 to 4, so this is the last id that can be explained and
  // 5 is the first that fails.
  const Explanation first = *AllWeight().explain(reader, 4);
  EXPECT_EQ(first.to_pretty_json(), "{\n  \"value\": 1.0,\n  \"description\": \"AllQuery\"\n}");
  auto beyond = AllWeight().explain(reader, 5);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().to_string(),
            "An invalid argument was passed: 'Document #(5) does not match'");
}

// Counts are summed over the segments with deletions taken off: 10 + 5 - 2 = 13. A boost changes
// scores and so leaves the count alone.
TEST(QueryTest, CountsLiveDocumentsOverEverySegment) {
  SearcherFixture fx({10, 5}, {1, 2});
  SearcherFixture none({}, {});
  struct Case {
    const char* what;
    QueryBox query;
    std::uint64_t count;
    std::uint64_t count_without_segments;
  };
  Case cases[] = {
      {"all", std::make_unique<AllQuery>(), 13, 0},
      {"empty", std::make_unique<EmptyQuery>(), 0, 0},
      {"boosted", std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 3.0f), 13, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*c.query->count(fx.searcher()), c.count) << c.what;
    EXPECT_EQ(*c.query->count(none.searcher()), c.count_without_segments) << c.what;
  }
  // The weight is built even without segments, so its failure shows.
  auto failed = TermReportingQuery(true).count(none.searcher());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no weight");
}

TEST(QueryTest, ExplainTextsAndErrors) {
  SearcherFixture fx({10, 5}, {});
  const core::Searcher searcher = fx.searcher();
  ASSERT_EQ(searcher.segment_readers().size(), 2u);
  // The order of segments in the searcher is not assumed; the five-document segment is found by
  // its size. The ordinal 1 is valid because two segments were asserted just before.
  const std::uint32_t small = searcher.segment_reader(0).max_doc() == 5 ? 0 : 1;
  struct Case {
    QueryBox query;
    DocAddress address;
    std::string outcome;  // the JSON, or the error's text
  };
  // The outer value is the inner 1.0 times the boost of 2, while the nested detail keeps its
  // unboosted value.
  const std::string boosted_all =
      "{\n  \"value\": 2.0,\n  \"description\": \"Boost x2 of ...\",\n  \"details\": [\n    {\n"
      "      \"value\": 1.0,\n      \"description\": \"AllQuery\"\n    }\n  ]\n}";
  // Document 7 would exist in the ten-document segment but not in the one with five, so that case
  // also proves that the ordinal selects the segment. Ordinal 2 is the first invalid one for two
  // segments.
  Case cases[] = {
      {std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 2.0f), {small, 3}, boosted_all},
      {std::make_unique<AllQuery>(),
       {small, 7},
       "An invalid argument was passed: 'Document #(7) does not match'"},
      {std::make_unique<EmptyQuery>(),
       {0, 0},
       "An invalid argument was passed: 'Document #(0) does not match'"},
      {std::make_unique<BoostQuery>(std::make_unique<EmptyQuery>(), 2.0f),
       {0, 1},
       "An invalid argument was passed: 'Document #(1) does not match'"},
      {std::make_unique<AllQuery>(),
       {2, 0},
       "An invalid argument was passed: 'segment ordinal 2 is out of range (2 segments)'"},
  };
  for (const Case& c : cases) {
    auto explained = c.query->explain(searcher, c.address);
    // Success and failure are folded into one string so that a single table covers both; the
    // query's debug text names the failing case.
    EXPECT_EQ(explained ? explained->to_pretty_json() : explained.error().to_string(), c.outcome)
        << c.query->debug_string();
  }
}

TEST(BoostQueryTest, WeightBoostsOnlyWithScoringAndForwardsTerms) {
  SearcherFixture fx({6}, {});
  const core::Searcher searcher = fx.searcher();
  const BoostQuery query(std::make_unique<AllQuery>(), 3.0f);
  // Without scoring the boost has no effect, so the inner weight is returned directly instead of
  // being wrapped in a BoostWeight.
  WeightBox disabled = *query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
  EXPECT_NE(dynamic_cast<AllWeight*>(disabled.get()), nullptr);
  WeightBox enabled = *query.weight(ScoringMode::enabled(searcher));
  ASSERT_NE(dynamic_cast<BoostWeight*>(enabled.get()), nullptr);
  std::vector<Score> scores;
  ASSERT_TRUE(
      enabled->for_each(searcher.segment_reader(0), [&](DocId, Score s) { scores.push_back(s); }));
  EXPECT_EQ(scores, std::vector<Score>(6, 3.0f));
  // A boost given to the scorer multiplies the stored one.
  EXPECT_EQ((*enabled->scorer(searcher.segment_reader(0), 2.0f))->score(), 6.0f);
  EXPECT_EQ(*enabled->count(searcher.segment_reader(0)), 6u);

  std::vector<std::pair<std::string, bool>> terms;
  // The boost adds no terms of its own: the visitor sees just the inner query's term, with its
  // positions flag intact.
  BoostQuery(std::make_unique<TermReportingQuery>(false), 2.0f)
      .query_terms(
          [&](const Term& t, bool positions) { terms.emplace_back(t.debug_string(), positions); });
  EXPECT_EQ(terms, (std::vector<std::pair<std::string, bool>>{
                       {Term::from_field_text(Field(testing::kBody), "x").debug_string(), true}}));
  int visited = 0;
  AllQuery().query_terms([&](const Term&, bool) { ++visited; });
  EmptyQuery().query_terms([&](const Term&, bool) { ++visited; });
  EXPECT_EQ(visited, 0);
  // A failing inner weight fails the boost's weight.
  auto failed = BoostQuery(std::make_unique<TermReportingQuery>(true), 2.0f)
                    .weight(ScoringMode::enabled(searcher));
  EXPECT_FALSE(failed.has_value());
}

TEST(QueryTest, DebugTextsAndClones) {
  struct Case {
    QueryBox query;
    std::string text;
    std::string alternate;
  };
  // An empty alternate text means that the alternate form is not checked for that case. Boost
  // values print in plain decimals, so 1e20 is written with all its zeros, and the alternate form
  // spreads only the inner structure over lines, not the boost around it.
  Case cases[] = {
      {std::make_unique<AllQuery>(), "AllQuery", "AllQuery"},
      {std::make_unique<EmptyQuery>(), "EmptyQuery", "EmptyQuery"},
      {std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 2.0f),
       "Boost(query=AllQuery, boost=2)", "Boost(query=AllQuery, boost=2)"},
      {std::make_unique<BoostQuery>(
           std::make_unique<BoostQuery>(std::make_unique<EmptyQuery>(), 0.1f), 1e20f),
       "Boost(query=Boost(query=EmptyQuery, boost=0.1), boost=100000000000000000000)", ""},
      {std::make_unique<BoostQuery>(std::make_unique<TermReportingQuery>(false), 2.5f),
       "Boost(query=TermReportingQuery { fails: false }, boost=2.5)",
       "Boost(query=TermReportingQuery {\n    fails: false,\n}, boost=2.5)"},
  };
  for (Case& c : cases) {
    QueryBox copy = c.query->box_clone();
    // Destroying the original first shows that the clone owns its whole tree, nested queries
    // included.
    c.query.reset();
    EXPECT_EQ(copy->debug_string(), c.text);
    if (!c.alternate.empty()) {
      EXPECT_EQ(copy->fmt(true), c.alternate);
    }
  }
}

TEST(DebugTextTest, StructuresListsAndPairsInBothForms) {
  // Inner values are formatted to strings before the outer structure receives them, so the same
  // flag has to be handed to each level.
  auto nested = [](bool alternate) {
    return DebugStruct("Outer", alternate)
        .field("name", "\"x\"")
        .field("items", debug_list({"1", DebugStruct("Inner", alternate).field("a", "2").finish()},
                                   alternate))
        .field("pair", debug_pair("3", "4", alternate))
        .field("empty", debug_list({}, alternate))
        .finish();
  };
  EXPECT_EQ(nested(false),
            "Outer { name: \"x\", items: [1, Inner { a: 2 }], pair: (3, 4), empty: [] }");
  // Each enclosing level indents the finished text inside it by four more spaces, so the field a,
  // three levels deep, sits at twelve. An empty list stays on one line in both forms.
  EXPECT_EQ(nested(true),
            "Outer {\n"
            "    name: \"x\",\n"
            "    items: [\n"
            "        1,\n"
            "        Inner {\n"
            "            a: 2,\n"
            "        },\n"
            "    ],\n"
            "    pair: (\n"
            "        3,\n"
            "        4,\n"
            "    ),\n"
            "    empty: [],\n"
            "}");
  const float inf = std::numeric_limits<float>::infinity();
  // Small values print without an exponent, and 0.1f prints its short form instead of the digits
  // of its exact binary value.
  const std::pair<float, const char*> floats[] = {{2.0f, "2"},
                                                  {0.1f, "0.1"},
                                                  {-1.5f, "-1.5"},
                                                  {1e-7f, "0.0000001"},
                                                  {inf, "inf"},
                                                  {-inf, "-inf"},
                                                  {std::numeric_limits<float>::quiet_NaN(), "NaN"}};
  for (const auto& [value, text] : floats) EXPECT_EQ(float_debug_text(value), text);
}

}  // namespace
}  // namespace wendrix::query
