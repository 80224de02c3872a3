/*
 * Checks segment merging by writing small segments into in-memory directories, merging them and
 * reading the result back through the normal segment, postings, store and column readers. Some
 * cases drive the merger directly: open it on the segments, write into a fresh segment, then open
 * that segment with the returned count. Others go through the index writer, where a commit starts
 * the merge on another thread and the test waits for it before looking at the metadata. Documents
 * carry their creation number in "num" and in the stored note, so an old document can be
 * recognised under its new id.
 */
#include "wendrix/indexer/merger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "wendrix/directory/fault_directory.h"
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

// In the first case 3 stays 3, then 7-3=4, 7-7=0 and 12-7=5, so a repeated position gives a zero
// delta. The empty case has no first position to copy.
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
    // The buffer starts with stale values and a size that fits none of the inputs. It has to grow
    // for four positions, while for one or none it may stay longer than the input, which is why
    // just the leading positions.size() entries are compared.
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
  // Scoring is off because the callers compare document ids and nothing else.
  auto weight = query::TermQuery(term, schema::IndexRecordOption::kBasic)
                    .weight(query::ScoringMode::disabled(index.schema(), nullptr));
  std::vector<std::uint32_t> out;
  // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
  // value. After a failed search the caller gets whatever was collected so far.
  EXPECT_TRUE((*weight)
                  ->for_each_no_score(reader,
                                      [&](std::span<const query::DocId> docs) {
                                        for (auto d : docs) {
                                          // The alive check makes a document that is still in the
                                          // postings but marked deleted count as no match.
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
  // The cursor is taken before the delete is pushed, so the delete lies ahead of it when
  // advance_deletes reads on from there.
  SegmentEntry entry{*a, std::nullopt, queue.cursor()};
  queue.push({5, *query::TermQuery(Term::from_field_u64(Field(testing::kNum), 1),
                                   schema::IndexRecordOption::kBasic)
                      .weight(query::ScoringMode::disabled(index.schema(), nullptr))});
  // The target equals the delete's own stamp, 5, and the checks below rely on a delete at the
  // target being applied.
  ASSERT_TRUE(advance_deletes(index.segment(*a), entry, 5).has_value());

  // Source 0 is built from entry.meta, because the delete is recorded there; *a still describes
  // the segment without it.
  auto merger = IndexMerger::open(index.schema(), {index.segment(entry.meta), index.segment(*b)});
  ASSERT_TRUE(merger.has_value()) << merger.error().to_string();
  const SegmentDocIdMapping mapping = merger->get_doc_id_from_concatenated_data();
  // Each address is source ordinal, then doc id in that source. New document 1 comes from {0, 2}:
  // the deleted {0, 1} leaves no gap, and source 1 follows directly at new id 2.
  EXPECT_EQ(mapping.new_to_old, (std::vector<DocAddress>{{0, 0}, {0, 2}, {1, 0}, {1, 1},
                                                         {1, 2}, {1, 3}}));
  EXPECT_TRUE(mapping.has_deletes);
  // There is one entry per source even where nothing is deleted, so the list can be indexed by
  // source ordinal; a source without deletes has an empty entry.
  ASSERT_EQ(mapping.alive_bitsets.size(), 2u);
  EXPECT_TRUE(mapping.alive_bitsets[0].has_value());
  EXPECT_FALSE(mapping.alive_bitsets[1].has_value());

  index::Segment merged = *index.new_segment();
  auto count = merger->write(*SegmentSerializer::for_segment(merged));
  ASSERT_TRUE(count.has_value()) << count.error().to_string();
  EXPECT_EQ(*count, 6u);
  // The number of documents is known once write returns, so it is put into the segment's metadata
  // here, before the reader opens it.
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
  // Two layers: the outer value says the dictionary could be read, the inner one whether the term
  // is there. An absent term is a successful lookup with nothing inside.
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->has_value());
  // Positions survive: "doc5" is the third token of its body.
  const std::string doc5 = "doc5";
  auto postings = (*body)->read_postings(
      std::span(reinterpret_cast<const std::uint8_t*>(doc5.data()), doc5.size()),
      schema::IndexRecordOption::kWithFreqsAndPositions);
  ASSERT_TRUE(postings.has_value() && postings->has_value());
  // Old document 5 lost one predecessor to the delete, so it is now 4.
  EXPECT_EQ((*postings)->doc(), 4u);
  std::vector<std::uint32_t> positions;
  (*postings)->append_positions_with_offset(0, positions);
  // Positions count from zero, so the third token is at 2.
  EXPECT_EQ(positions, (std::vector<std::uint32_t>{2}));
  // Stored documents follow the new order.
  auto store = store::StoreReader::open(reader->doc_store_file(), 1);
  ASSERT_TRUE(store.has_value());
  // New document 1 is old document 2, the first one whose id moved.
  auto stored = store->get_document_bytes(1);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->as_string_view().find("note 2"), std::string_view::npos);
  // Fast fields: the u64 column is in the new order.
  auto column = reader->fast_fields().column_opt<std::uint64_t>("num");
  ASSERT_TRUE(column.has_value() && column->has_value());
  // The column must follow the same mapping as the postings and the store: new ids 1 and 5 hold
  // the values of old documents 2 and 6.
  EXPECT_EQ(*(*column)->first(1), std::optional<std::uint64_t>(2));
  EXPECT_EQ(*(*column)->first(5), std::optional<std::uint64_t>(6));
}

TEST(MergerTest, WriterMergesALevelOfEightAndCollectsTheSources) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  auto writer = std::move(*IndexWriter::create(index, 16'777'216, 1));
  // Shared by all calls of add_segment, so the eight segments get the distinct numbers 0 to 399.
  std::uint32_t next = 0;
  auto add_segment = [&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(writer->add_document(testing::every_type_doc(next++)));
    ASSERT_TRUE(writer->commit().has_value());
    // The commit may have started a merge in the background. Waiting here means the metadata read
    // after add_segment no longer changes under the test.
    writer->segment_updater().merge_inventory().wait_until_empty();
  };
  for (int s = 0; s < 7; ++s) add_segment();
  EXPECT_EQ(index.load_metas()->segments.size(), 7u);  // seven are not enough
  // The delete is issued before the eighth commit, so it is already part of what that commit's
  // merge works on.
  writer->delete_term(Term::from_field_u64(Field(testing::kNum), 17));
  add_segment();
  auto meta = index.load_metas();
  ASSERT_EQ(meta->segments.size(), 1u);
  // Eight times 50 documents less the deleted one. The delete is used up by the merge, so the new
  // segment has 399 documents and no deletes, not 400 with one marked.
  EXPECT_EQ(meta->segments[0].max_doc(), 399u);
  EXPECT_EQ(meta->segments[0].num_deleted_docs(), 0u);
  // Only the merged segment's files are left.
  const std::string stem = meta->segments[0].id().file_stem();
  for (const std::string& name : ram->file_names()) {
    // The metadata file and the dot files belong to the index as a whole and don't carry a
    // segment's stem.
    if (name == "meta.json" || name.starts_with(".")) continue;
    EXPECT_TRUE(name.starts_with(stem)) << name;
  }
  auto reader = index::SegmentReader::open(index.segment(meta->segments[0]));
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(matching(index, *reader, Term::from_field_u64(Field(testing::kNum), 17)).empty());
  // 399 is the value of the last document added, not a doc id; the ids in the merged segment end
  // at 398.
  EXPECT_EQ(matching(index, *reader, Term::from_field_u64(Field(testing::kNum), 399)).size(), 1u);
  EXPECT_TRUE(index.validate_checksum()->empty());
}

// Lists the checkpoints of the store's skip index, one per block, so the size of the result is the
// number of blocks. It is empty if the store can't be opened.
std::vector<store::Checkpoint> store_checkpoints(const index::SegmentReader& reader) {
  auto store = store::StoreReader::open(reader.doc_store_file(), 1);
  EXPECT_TRUE(store.has_value());
  std::vector<store::Checkpoint> out;
  if (!store) return out;
  auto cursor = store->skip_index().checkpoints();
  while (auto checkpoint = cursor.next()) out.push_back(*checkpoint);
  return out;
}

// The "note" texts of the segment's stored documents, in doc id order.
std::vector<std::string> stored_notes(const index::SegmentReader& reader) {
  auto store = store::StoreReader::open(reader.doc_store_file(), 1);
  EXPECT_TRUE(store.has_value());
  std::vector<std::string> out;
  // Reads every id below max_doc without an alive check, which suits the freshly merged segments
  // it is used on. A document that can't be read or has no note is left out, and the caller
  // notices through the shorter result.
  for (std::uint32_t d = 0; store && d < reader.max_doc(); ++d) {
    auto bytes = store->get_document_bytes(d);
    EXPECT_TRUE(bytes.has_value());
    if (!bytes) continue;
    const std::string_view text = bytes->as_string_view();
    const auto at = text.find("note ");
    EXPECT_NE(at, std::string_view::npos);
    if (at == std::string_view::npos) continue;
    // Skips the five characters of "note " and takes all digits after them, so "note 105" comes
    // back whole.
    auto end = at + 5;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    out.emplace_back(text.substr(at, end - at));
  }
  return out;
}

// Sources written one document per store block are merged into an index whose blocks hold them
// all: a source block that survives as it is shows the source was stacked, not recompressed.
TEST(MergerTest, StoresOfSixBlocksAreStackedAndSmallerOnesRecompressed) {
  auto small_blocks = std::make_shared<directory::RamDirectory>();
  index::IndexSettings one_per_block;
  // A limit of one byte is reached by any document, so each one closes its block.
  one_per_block.docstore_blocksize = 1;
  index::Index sources = *index::IndexBuilder()
                              .schema(testing::every_type_schema())
                              .settings(one_per_block)
                              .create(small_blocks->box_clone());
  auto write_source = [&](std::uint32_t first, std::uint32_t count) {
    std::vector<testing::CompactDoc> docs;
    for (std::uint32_t i = first; i < first + count; ++i) docs.push_back(testing::every_type_doc(i));
    auto meta = testing::write_segment(sources, docs);
    EXPECT_TRUE(meta.has_value());
    return *meta;
  };
  // The number ranges lie far apart, so a note tells both the source and the place in it.
  const index::SegmentMeta five = write_source(0, 5);
  const index::SegmentMeta six = write_source(100, 6);
  const index::SegmentMeta seven = write_source(200, 7);
  // Confirms the premise of the cases below: six documents really make six blocks.
  ASSERT_EQ(store_checkpoints(*index::SegmentReader::open(sources.segment(six))).size(), 6u);
  DeleteQueue queue;
  SegmentEntry seven_less_one{seven, std::nullopt, queue.cursor()};
  // 203 is in the middle of its source, so the first and last notes stay 200 and 206. Seven blocks
  // would be enough for stacking; the delete alone forces the recompression that drops the
  // document.
  queue.push({1, *query::TermQuery(Term::from_field_u64(Field(testing::kNum), 203),
                                   schema::IndexRecordOption::kBasic)
                      .weight(query::ScoringMode::disabled(sources.schema(), nullptr))});
  ASSERT_TRUE(advance_deletes(sources.segment(seven), seven_less_one, 1).has_value());

  struct Case {
    const char* name;
    std::vector<index::SegmentMeta> metas;
    std::size_t blocks;  // in the merged store
    std::vector<std::string> first_and_last;
  };
  // In the mixed cases the five recompressed documents share one block and the six stacked ones
  // keep theirs, giving seven in either order. The recompressed block must be closed before
  // stacked ones follow, or the document order would break.
  const Case cases[] = {
      {"five blocks", {five}, 1, {"note 0", "note 4"}},
      {"six blocks", {six}, 6, {"note 100", "note 105"}},
      {"five, then six", {five, six}, 1 + 6, {"note 0", "note 105"}},
      {"six, then five", {six, five}, 6 + 1, {"note 100", "note 4"}},
      {"seven with a delete", {seven_less_one.meta}, 1, {"note 200", "note 206"}},
  };
  for (const Case& c : cases) {
    auto ram = std::make_shared<directory::RamDirectory>();
    index::Index target = testing::create_index(ram, testing::every_type_schema());
    std::vector<index::Segment> segments;
    std::uint32_t total = 0;
    for (const index::SegmentMeta& meta : c.metas) {
      segments.push_back(sources.segment(meta));
      // num_docs leaves deleted documents out, so the source with the delete adds 6 and not 7.
      total += meta.num_docs();
    }
    auto merger = IndexMerger::open(target.schema(), segments);
    ASSERT_TRUE(merger.has_value()) << c.name;
    index::Segment merged = *target.new_segment();
    auto count = merger->write(*SegmentSerializer::for_segment(merged));
    ASSERT_TRUE(count.has_value()) << c.name << ": " << count.error().to_string();
    ASSERT_EQ(*count, total) << c.name;
    auto reader = index::SegmentReader::open(merged.with_max_doc(*count));
    ASSERT_TRUE(reader.has_value()) << c.name;
    const auto checkpoints = store_checkpoints(*reader);
    EXPECT_EQ(checkpoints.size(), c.blocks) << c.name;
    ASSERT_FALSE(checkpoints.empty()) << c.name;
    // Stacked blocks need their doc ranges shifted to the new ids. With five, then six, the last
    // block covers document 5 in its source but must end at 11 in the merged store.
    EXPECT_EQ(checkpoints.back().doc_range.end, total) << c.name;
    const auto notes = stored_notes(*reader);
    // Also guards front() and back() below, as every total is above zero.
    ASSERT_EQ(notes.size(), total) << c.name;
    EXPECT_EQ((std::vector<std::string>{notes.front(), notes.back()}), c.first_and_last) << c.name;
  }
}

// A schema whose "title" keeps no term frequencies, beside every_type_schema() where it does.
schema::Schema schema_with_basic_title() {
  schema::SchemaBuilder b;
  // Held in a variable so that the schema lives as long as the loop over its fields.
  const schema::Schema every_type = testing::every_type_schema();
  for (const schema::FieldEntry& entry : every_type.fields()) {
    if (entry.name() != "title") {
      (void)b.add_field(entry);
      continue;
    }
    // Added at the same place in the order as the entry it replaces, so the two schemas differ in
    // this field's options and not in its position.
    schema::TextOptions title;
    title.indexing =
        schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, true, "default"};
    (void)b.add_field(schema::FieldEntry("title", schema::FieldType::str(title)));
  }
  return std::move(b).build();
}

TEST(MergerTest, ATermWithFrequenciesInOneSourceOnlyFailsTheMerge) {
  auto with_freqs_dir = std::make_shared<directory::RamDirectory>();
  auto without_dir = std::make_shared<directory::RamDirectory>();
  index::Index with_freqs = testing::create_index(with_freqs_dir, testing::every_type_schema());
  index::Index without = testing::create_index(without_dir, schema_with_basic_title());
  auto a = testing::write_segment(with_freqs, {testing::every_type_doc(0)});
  auto b = testing::write_segment(without, {testing::every_type_doc(3)});
  ASSERT_TRUE(a && b);
  // Both orders are tried, so the mismatch has to be found whether the source with frequencies
  // comes first or second.
  const std::vector<std::vector<index::Segment>> orders = {
      {with_freqs.segment(*a), without.segment(*b)},
      {without.segment(*b), with_freqs.segment(*a)},
  };
  for (const auto& segments : orders) {
    auto merger = IndexMerger::open(with_freqs.schema(), segments);
    // Opening succeeds; the inconsistency comes to light while the postings are written.
    ASSERT_TRUE(merger.has_value());
    auto written = merger->write(*SegmentSerializer::for_segment(*with_freqs.new_segment()));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), WendrixError::Kind::kDataCorruption);
    EXPECT_NE(written.error().to_string().find("Term freqs are inconsistent across segments"),
              std::string::npos)
        << written.error().to_string();
  }
}

// The merge of two committed segments is held while a delete is committed; the end of the
// merge applies it to the new segment, and meta.json records it.
TEST(MergerTest, ADeleteCommittedDuringAMergeIsInTheMergedMeta) {
  using namespace std::chrono_literals;
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index created = testing::create_index(ram, testing::every_type_schema());
  // The writer works through the fault directory, where operations can be paused, while the same
  // RAM directory stays reachable for the final check.
  auto fault = std::make_shared<directory::FaultDirectory>(ram->box_clone());
  index::Index index = *index::Index::open(fault->box_clone());
  auto writer = std::move(*IndexWriter::create(index, 16'777'216, 1));
  auto eager = std::make_shared<LogMergePolicy>();
  // Two segments are now enough for a merge, so the second commit below triggers it.
  eager->min_num_segments = 2;
  writer->segment_updater().set_merge_policy(eager);
  // Set up before any document is added, so the merge can't slip past. Writing a new segment also
  // opens a .store file, so the thread name pattern limits the pause to the merge.
  auto held = fault->pause_at("open_write:*.store", {}, "merge_thread_*");
  for (std::uint32_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(writer->add_document(testing::every_type_doc(i)));
    // Commits after documents 2 and 5, which gives two segments of three documents.
    if (i % 3 == 2) {
      ASSERT_TRUE(writer->commit().has_value());
    }
  }
  // Without this wait the delete could be committed before the merge has begun, and the merge
  // would simply leave the document out.
  ASSERT_TRUE(held->wait_arrived(10'000ms));
  writer->delete_term(Term::from_field_u64(Field(testing::kNum), 4));
  const Opstamp deleted_at = *writer->commit("after the delete");
  auto during = index.load_metas();
  // The held merge has published nothing, so the commit still lists both sources.
  ASSERT_EQ(during->segments.size(), 2u);  // the sources, one of them with the delete
  held->resume();
  writer->segment_updater().merge_inventory().wait_until_empty();

  auto meta = index.load_metas();
  ASSERT_TRUE(meta.has_value());
  // The end of the merge writes the metadata again but must keep the stamp and payload of the
  // latest commit.
  EXPECT_EQ(meta->opstamp, deleted_at);
  EXPECT_EQ(meta->payload, std::optional<std::string>("after the delete"));
  ASSERT_EQ(meta->segments.size(), 1u);
  // Document 4 was alive when the merge took its sources, so it is written to the new segment and
  // then marked deleted: six documents, one of them deleted, five alive.
  EXPECT_EQ(meta->segments[0].max_doc(), 6u);
  EXPECT_EQ(meta->segments[0].num_deleted_docs(), 1u);
  writer.reset();
  // Opened anew from the RAM directory, so the checks below see what was stored and not the state
  // of the index object used so far.
  auto reopened = index::Index::open(ram->box_clone());
  ASSERT_TRUE(reopened.has_value());
  auto segments = reopened->searchable_segments();
  ASSERT_TRUE(segments.has_value() && segments->size() == 1u);
  auto reader = index::SegmentReader::open((*segments)[0]);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->num_docs(), 5u);
  EXPECT_TRUE(matching(*reopened, *reader, Term::from_field_u64(Field(testing::kNum), 4)).empty());
  // Document 5 came from the same source as the deleted one and must still be found.
  EXPECT_EQ(matching(*reopened, *reader, Term::from_field_u64(Field(testing::kNum), 5)).size(), 1u);
  EXPECT_TRUE(reopened->validate_checksum()->empty());
}

}  // namespace
}  // namespace wendrix::indexer
