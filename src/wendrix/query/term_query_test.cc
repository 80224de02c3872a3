/*
 * Checks term queries with scoring disabled, using a fixture schema and small segments. The first
 * test needs only the schema, while the others write a segment into a RAM index and open a reader
 * on it from its meta. Each query is then weighed without a searcher, and the ids from the
 * unscored loop are compared either with a rule for which documents hold the term or with what the
 * scorer, count and explain report. The terms cover the possible answers: held by every document,
 * by some or by none.
 */
#include "wendrix/query/term_query.h"

#include <gtest/gtest.h>

#include <vector>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/query/all_scorer.h"
#include "wendrix/query/empty_scorer.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;

TEST(TermQueryTest, FieldWithoutInvertedIndexIsRefused) {
  // No index is built and the searcher is null, so the refusal comes from the schema alone.
  const schema::Schema schema = testing::every_type_schema();
  auto weight = TermQuery(Term::from_field_text(Field(testing::kNote), "x"),
                          schema::IndexRecordOption::kBasic)
                    .weight(query::ScoringMode::disabled(schema, nullptr));
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().kind(), WendrixError::Kind::kSchemaError);
  EXPECT_EQ(weight.error().text(), "Field \"note\" is not indexed.");
}

TEST(TermQueryTest, NoScoreLoopHandsOverMatchesInBatchesOf64) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  // One segment size and term, with the batch sizes the loop must hand over and a predicate
  // telling which ids hold the term.
  struct Case {
    std::uint32_t num_docs;
    Term term;
    std::vector<std::size_t> batch_sizes;
    bool (*holds)(DocId);
  };
  // A full batch has 64 ids and the remainder follows: 130 matches give 64, 64, 2. For a term in
  // every document the last batch is handed over even when empty, so 64 documents give 64 and 0,
  // and a callback must accept an empty span. In the 200-document case every third one matches, 67
  // in all, giving 64 and 3. An absent term makes no call.
  const Case cases[] = {
      // Every document holds the term.
      {130,
       Term::from_field_text(Field(testing::kBody), "common"),
       {64, 64, 2},
       [](DocId) { return true; }},
      {64,
       Term::from_field_text(Field(testing::kBody), "common"),
       {64, 0},
       [](DocId) { return true; }},
      // Postings: every third document.
      {200,
       Term::from_field_text(Field(testing::kTitle), "t0"),
       {64, 3},
       [](DocId d) { return d % 3 == 0; }},
      {130, Term::from_field_u64(Field(testing::kNum), 77), {1}, [](DocId d) { return d == 77; }},
      {130,
       Term::from_field_text(Field(testing::kBody), "absent"),
       {},
       [](DocId) { return false; }},
  };
  for (const Case& c : cases) {
    // Each case writes its own segment, so document ids start at 0 again and the predicate can be
    // applied to them directly.
    auto meta = testing::write_segment(index, testing::every_type_docs(c.num_docs));
    ASSERT_TRUE(meta.has_value());
    auto reader = index::SegmentReader::open(index.segment(*meta));
    ASSERT_TRUE(reader.has_value());
    auto weight = TermQuery(c.term, schema::IndexRecordOption::kWithFreqsAndPositions)
                      .weight(query::ScoringMode::disabled(index.schema(), nullptr));
    ASSERT_TRUE(weight.has_value());
    std::vector<std::size_t> sizes;
    std::vector<DocId> docs;
    auto done = (*weight)->for_each_no_score(*reader, [&](std::span<const DocId> batch) {
      sizes.push_back(batch.size());
      // The ids are copied out because the span is only a view of the batch.
      docs.insert(docs.end(), batch.begin(), batch.end());
    });
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    EXPECT_EQ(sizes, c.batch_sizes) << c.term.debug_string();
    // The ids are exactly the documents holding the term, increasing.
    std::vector<DocId> expected;
    for (DocId d = 0; d < c.num_docs; ++d) {
      if (c.holds(d)) expected.push_back(d);
    }
    EXPECT_EQ(docs, expected) << c.term.debug_string();
  }
}

// Without scoring every match scores exactly the boost (1 for a term in every document); the scorer
// walks what the unscored loop hands over, and counts and explains the same documents.
TEST(TermQueryTest, UnscoredScorerCountAndExplain) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  auto meta = testing::write_segment(index, testing::every_type_docs(150));
  ASSERT_TRUE(meta.has_value());
  auto reader = index::SegmentReader::open(index.segment(*meta));
  ASSERT_TRUE(reader.has_value());
  // With both flags false, the term is held by some documents but not all, and is answered by
  // neither the all-documents scorer nor the empty one.
  struct Case {
    Term term;
    bool is_every_doc;
    bool is_absent;
  };
  const Case cases[] = {
      {Term::from_field_text(Field(testing::kBody), "common"), true, false},
      {Term::from_field_text(Field(testing::kBody), "w3"), false, false},
      {Term::from_field_u64(Field(testing::kNum), 149), false, false},
      {Term::from_field_text(Field(testing::kBody), "absent"), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.debug_string());
    auto weight = *TermQuery(c.term, schema::IndexRecordOption::kBasic)
                       .weight(query::ScoringMode::disabled(index.schema(), nullptr));
    std::vector<DocId> unscored;
    ASSERT_TRUE(weight->for_each_no_score(*reader, [&](std::span<const DocId> docs) {
      unscored.insert(unscored.end(), docs.begin(), docs.end());
    }));
    // A boost of 1 cannot tell a constant score from the boost, but 2.5 can: "common" still scores
    // 1, while "w3" scores 2.5.
    for (float boost : {1.0f, 2.5f}) {
      ScorerBox scorer = *weight->scorer(*reader, boost);
      std::vector<DocId> walked;
      // A scorer already stands on its first match when it is made, so the walk reads doc() before
      // it advances. For the absent term that is END_OF_DOCS at once.
      for (DocId d = scorer->doc(); d != END_OF_DOCS; d = scorer->advance()) {
        walked.push_back(d);
        // A term in every document answers with the all-documents scorer, which scores 1.
        ASSERT_EQ(scorer->score(), c.is_every_doc ? 1.0f : boost);
      }
      EXPECT_EQ(walked, unscored);
    }
    EXPECT_EQ(downcast<AllScorer>(*weight->scorer(*reader, 1.0f)).has_value(), c.is_every_doc);
    EXPECT_EQ(downcast<EmptyScorer>(*weight->scorer(*reader, 1.0f)).has_value(), c.is_absent);
    EXPECT_EQ(*weight->count(*reader), unscored.size());
    // The absent term leaves the list empty, and back() may not be called on an empty vector.
    if (!unscored.empty()) {
      EXPECT_EQ(weight->explain(*reader, unscored.back())->value(), 1.0f);
    }
    // The id after the first match serves as a miss. For the value 149 that is 150, one past the
    // last document of the segment, and the answer must still be a plain non-match. With no
    // matches, 0 will do.
    const DocId missing = unscored.empty() ? 0 : unscored.front() + 1;
    // When every document holds the term, the id picked above is a match as well, so there is no
    // miss to explain.
    if (c.is_every_doc) continue;
    auto explained = weight->explain(*reader, missing);
    ASSERT_FALSE(explained.has_value());
    EXPECT_EQ(explained.error().text(),
              "Document #(" + std::to_string(missing) + ") does not match");
  }
}

}  // namespace
}  // namespace wendrix::query
