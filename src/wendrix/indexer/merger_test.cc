#include "wendrix/indexer/merger.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/indexer/delete_application.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::indexer {
namespace {

using schema::Field;
using schema::Term;

TEST(MergerTest, PositionsAreDeltaEncoded) {
  struct Case {
    std::vector<std::uint32_t> positions;
    std::vector<std::uint32_t> deltas;
  };
  const Case cases[] = {
      {{3, 7, 7, 12}, {3, 4, 0, 5}},
      {{0}, {0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> buffer(2, 99);
    delta_encode_positions(c.positions, buffer);
    ASSERT_GE(buffer.size(), c.positions.size());
    EXPECT_EQ(std::vector<std::uint32_t>(buffer.begin(), buffer.begin() + c.positions.size()),
              c.deltas);
  }
}

// The ids of the live documents holding the term in the segment.
std::vector<std::uint32_t> matching(const index::Index& index, const index::SegmentReader& reader,
                                    const Term& term) {
  auto weight = query::TermQuery(term, schema::IndexRecordOption::kBasic)
                    .weight_without_scoring(index.schema());
  std::vector<std::uint32_t> out;
  EXPECT_TRUE((*weight)
                  ->for_each_no_score(reader,
                                      [&](std::span<const query::DocId> docs) {
                                        for (auto d : docs) {
                                          if (reader.is_alive(d)) out.push_back(d);
                                        }
                                      })
                  .has_value());
  return out;
}

TEST(MergerTest, StacksAliveDocumentsAndRewritesEveryComponent) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  // Source 0: documents 0..2 with document 1 deleted; source 1: documents 3..6.
  auto a = testing::write_segment(index, {testing::every_type_doc(0), testing::every_type_doc(1),
                                          testing::every_type_doc(2)});
  std::vector<testing::CompactDoc> b_docs;
  for (std::uint32_t i = 3; i < 7; ++i) b_docs.push_back(testing::every_type_doc(i));
  auto b = testing::write_segment(index, b_docs);
  ASSERT_TRUE(a && b);
  DeleteQueue queue;
  SegmentEntry entry{*a, std::nullopt, queue.cursor()};
  queue.push({5, *query::TermQuery(Term::from_field_u64(Field(testing::kNum), 1),
                                   schema::IndexRecordOption::kBasic)
                      .weight_without_scoring(index.schema())});
  ASSERT_TRUE(advance_deletes(index.segment(*a), entry, 5).has_value());

  auto merger = IndexMerger::open(index.schema(), {index.segment(entry.meta), index.segment(*b)});
  ASSERT_TRUE(merger.has_value()) << merger.error().to_string();
  const SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
  EXPECT_EQ(mapping.new_to_old, (std::vector<DocAddress>{{0, 0}, {0, 2}, {1, 0}, {1, 1},
                                                         {1, 2}, {1, 3}}));
  EXPECT_TRUE(mapping.has_deletes);
  ASSERT_EQ(mapping.alive_bitsets.size(), 2u);
  EXPECT_TRUE(mapping.alive_bitsets[0].has_value());
  EXPECT_FALSE(mapping.alive_bitsets[1].has_value());

  index::Segment merged = *index.new_segment();
  auto count = merger->write(*SegmentSerializer::for_segment(merged));
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(*count, 6u);
  auto reader = index::SegmentReader::open(merged.with_max_doc(*count));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_EQ(reader->num_docs(), 6u);

  // Old document i is now new document new_of[i]; the deleted one is gone everywhere.
  const std::map<std::uint32_t, std::uint32_t> new_of{{0, 0}, {2, 1}, {3, 2},
                                                      {4, 3}, {5, 4}, {6, 5}};
  for (std::uint32_t old = 0; old < 7; ++old) {
    auto hits = matching(index, *reader, Term::from_field_u64(Field(testing::kNum), old));
    if (old == 1) {
      EXPECT_TRUE(hits.empty());
    } else {
      EXPECT_EQ(hits, std::vector<std::uint32_t>{new_of.at(old)}) << old;
    }
  }
  EXPECT_EQ(matching(index, *reader, Term::from_field_text(Field(testing::kBody), "common")),
            (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  // "w1" was only in the deleted document: absent from the merged dictionary.
  auto body = reader->inverted_index(Field(testing::kBody));
  ASSERT_TRUE(body.has_value());
  const std::string w1 = "w1";
  auto info = (*body)->terms().get(
      std::span(reinterpret_cast<const std::uint8_t*>(w1.data()), w1.size()));
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_value());
  // Positions survive: "doc5" is the third token of its body.
  const std::string doc5 = "doc5";
  auto postings = (*body)->read_postings(
      std::span(reinterpret_cast<const std::uint8_t*>(doc5.data()), doc5.size()),
      schema::IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(postings.has_value() && postings->has_value());
  EXPECT_EQ((*postings)->doc(), 4u);
  std::vector<std::uint32_t> positions;
  (*postings)->append_positions_with_offset(0, positions);
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{2}));
  // Stored documents follow the new order.
  auto store = store::StoreReader::open(reader->doc_store_file(), 1);
  ASSERT_TRUE(store.has_value());
  auto stored = store->get_document_bytes(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->as_string_view().find("note 2"), std::string_view::npos);
  // Fast fields: the u64 column is in the new order.
  auto column = reader->fast_fields().column_opt<std::uint64_t>("num");
  ASSERT_TRUE(column.has_value() && column->has_value());
  EXPECT_EQ(*(*column)->first(1), std::optional<std::uint64_t>(2));
  EXPECT_EQ(*(*column)->first(5), std::optional<std::uint64_t>(6));
}

TEST(MergerTest, WriterMergesALevelOfEightAndCollectsTheSources) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  auto writer = std::move(*IndexWriter::create(index, 16'777'216, 1));
  std::uint32_t next = 0;
  auto add_segment = [&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer->add_document(testing::every_type_doc(next++)));
    ASSERT_TRUE(writer->commit().has_value());
    writer->segment_updater().merge_inventory().wait_until_empty();
  };
  for (int s = 0; s < 7; ++s) add_segment();
  EXPECT_EQ(index.load_metas()->segments.size(), 7u);  // seven are not enough
  writer->delete_term(Term::from_field_u64(Field(testing::kNum), 17));
  add_segment();
  auto meta = index.load_metas();
  ASSERT_EQ(meta->segments.size(), 1u);
  EXPECT_EQ(meta->segments[0].max_doc(), 399u);
  EXPECT_EQ(meta->segments[0].num_deleted_docs(), 0u);
  // Only the merged segment's files are left.
  const std::string stem = meta->segments[0].id().file_stem();
  for (const std::string& name : ram->file_names()) {
    if (name == "meta.json" || name.starts_with(".")) continue;
    EXPECT_TRUE(name.starts_with(stem)) << name;
  }
  auto reader = index::SegmentReader::open(index.segment(meta->segments[0]));
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(matching(index, *reader, Term::from_field_u64(Field(testing::kNum), 17)).empty());
  EXPECT_EQ(matching(index, *reader, Term::from_field_u64(Field(testing::kNum), 399)).size(), 1u);
  EXPECT_TRUE(index.validate_checksum()->empty());
}

}  // namespace
}  // namespace wendrix::indexer
