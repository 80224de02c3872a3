/*
 * Runs one segment of 128 documents through the collection loop twice, first with no deletions and
 * then with an alive set, and checks what reaches a collector. A recorder shows which of its two
 * entry points the loop used. The counting, doc-set and tuple collectors then take the same weight
 * and the same two readers, so their fruits can be checked against the recorder's expected
 * documents.
 */
#include "wendrix/collector/collector.h"

#include <gtest/gtest.h>

#include <vector>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/query/term_query.h"
#include "wendrix/testing/doc_set_contract.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::collector {
namespace {

// Records what the collection loop hands over.
struct RecordingCollector {
  std::vector<DocId> collected;
  std::vector<std::size_t> blocks;
  std::vector<DocId> block_docs;
  void collect(DocId doc, Score score) {
    // The weight is built with scoring disabled, so a document handed over singly carries a zero
    // score.
    EXPECT_EQ(score, 0.0f);
    collected.push_back(doc);
  }
  void collect_unscored_block(std::span<const DocId> docs) {
    blocks.push_back(docs.size());
    block_docs.insert(block_docs.end(), docs.begin(), docs.end());
  }
};

TEST(CollectionLoopTest, BlocksWithoutDeletionsLiveDocumentsWithThem) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  const index::Segment segment =
      index.segment(*testing::write_segment(index, testing::every_type_docs(128)));
  const query::TermQuery common(
      schema::Term::from_field_text(schema::Field(testing::kBody), "common"),
      schema::IndexRecordOption::kBasic);
  auto weight = *common.weight(query::ScoringMode::disabled(index.schema(), nullptr));
  std::vector<DocId> all(128);
  for (DocId d = 0; d < 128; ++d) all[d] = d;

  // No deletions: whole blocks, a multiple of 64 ending with an empty one.
  const index::SegmentReader whole = *index::SegmentReader::open(segment);
  RecordingCollector blocks;
  ASSERT_TRUE(default_collect_segment_impl(blocks, *weight, whole));
  // 128 is exactly two blocks of 64, so the end shows up only as a third, empty block; a block
  // collector has to accept an empty span.
  EXPECT_EQ(blocks.blocks, (std::vector<std::size_t>{64, 64, 0}));
  EXPECT_EQ(blocks.block_docs, all);
  EXPECT_TRUE(blocks.collected.empty());
  EXPECT_EQ(*Count().collect_segment(*weight, 0, whole), 128u);

  // Deletions: deleted documents never reach the collector, the rest of their block does.
  const auto keep = [](DocId d) { return d % 3 != 1; };
  // The predicate drops 1, 4, 7 up to 127, which is 43 documents, so 85 stay alive.
  const index::SegmentReader deleted =
      *index::SegmentReader::open_with_custom_alive_set(segment, testing::alive_set(128, keep));
  RecordingCollector live;
  ASSERT_TRUE(default_collect_segment_impl(live, *weight, deleted));
  std::vector<DocId> want;
  for (DocId d : all) {
    if (keep(d)) want.push_back(d);
  }
  EXPECT_EQ(live.collected, want);
  // With an alive set the loop goes through collect for each document, and the block entry point
  // is not used.
  EXPECT_TRUE(live.blocks.empty());
  EXPECT_EQ(*Count().collect_segment(*weight, 0, deleted), want.size());
  // The ordinal is only a label carried into the fruit, so 3 works although the index has one
  // segment.
  auto set = *DocSetCollector().collect_segment(*weight, 3, deleted);
  EXPECT_EQ(set.first, 3u);
  EXPECT_EQ(set.second, std::unordered_set<DocId>(want.begin(), want.end()));

  // A tuple feeds its members in one pass and merges each member's fruits.
  TupleCollector<Count, DocSetCollector> both{Count(), DocSetCollector()};
  // The two readers stand in for two segments, with ordinals 0 and 1.
  auto fruit0 = *both.collect_segment(*weight, 0, whole);
  auto fruit1 = *both.collect_segment(*weight, 1, deleted);
  EXPECT_EQ(std::get<0>(fruit0), 128u);
  auto merged = *both.merge_fruits({std::move(fruit0), std::move(fruit1)});
  EXPECT_EQ(std::get<0>(merged), 128u + want.size());
  // The same document number under two ordinals is two addresses, so the union keeps 128 + 85 =
  // 213 entries.
  EXPECT_EQ(std::get<1>(merged).size(), 128u + want.size());
  // Document 1 is deleted only under ordinal 1, while document 5 (5 % 3 is 2) lives under both.
  EXPECT_TRUE(std::get<1>(merged).contains(DocAddress{0, 1}));
  EXPECT_FALSE(std::get<1>(merged).contains(DocAddress{1, 1}));
  EXPECT_TRUE(std::get<1>(merged).contains(DocAddress{0, 5}));
  EXPECT_TRUE(std::get<1>(merged).contains(DocAddress{1, 5}));
  EXPECT_EQ(*Count().merge_fruits({}), 0u);
}

}  // namespace
}  // namespace wendrix::collector
