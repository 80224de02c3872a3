#include "wendrix/indexer/delete_application.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/indexer/delete_queue.h"
#include "wendrix/indexer/segment_writer.h"
#include "wendrix/indexer/stamper.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::indexer {
namespace {

using schema::Field;
using schema::Term;
using testing::every_type_doc;

TEST(StamperTest, StampsRevertAndSharesCounter) {
  Stamper stamper(7);
  Stamper copy = stamper;
  EXPECT_EQ(stamper.stamp(), 7u);
  EXPECT_EQ(copy.stamp(), 8u);
  EXPECT_EQ(stamper.revert(3), 3u);
  EXPECT_EQ(copy.stamp(), 3u);
  EXPECT_EQ(stamper.stamp(), 4u);
}

DeleteOperation op(Opstamp opstamp) { return DeleteOperation{opstamp, nullptr}; }

std::vector<Opstamp> drain(DeleteCursor& cursor) {
  std::vector<Opstamp> seen;
  while (const DeleteOperation* o = cursor.get()) {
    seen.push_back(o->opstamp);
    EXPECT_TRUE(cursor.advance());
  }
  EXPECT_FALSE(cursor.advance());
  return seen;
}

TEST(DeleteQueueTest, CursorReadsLaterPushesInOrder) {
  DeleteQueue queue;
  DeleteCursor cursor = queue.cursor();
  EXPECT_EQ(cursor.get(), nullptr);
  EXPECT_FALSE(cursor.advance());
  for (Opstamp s : {5, 2, 9}) queue.push(op(s));
  // Push order, not stamp order.
  EXPECT_EQ(drain(cursor), (std::vector<Opstamp>{5, 2, 9}));
  // An exhausted cursor still sees what comes later.
  queue.push(op(11));
  EXPECT_EQ(drain(cursor), (std::vector<Opstamp>{11}));
}

TEST(DeleteQueueTest, CursorMadeAfterUngatheredPushesReadsThem) {
  DeleteQueue queue;
  DeleteCursor early = queue.cursor();
  queue.push(op(1));
  queue.push(op(2));
  DeleteCursor late = queue.cursor();
  EXPECT_EQ(drain(late), (std::vector<Opstamp>{1, 2}));
  // The early cursor follows the block the late one gathered.
  EXPECT_EQ(drain(early), (std::vector<Opstamp>{1, 2}));
  // A cursor made now stands after everything gathered.
  DeleteCursor fresh = queue.cursor();
  EXPECT_EQ(fresh.get(), nullptr);
}

TEST(DeleteQueueTest, CopiesMoveIndependentlyOverSharedBlocks) {
  DeleteQueue queue;
  DeleteCursor a = queue.cursor();
  for (Opstamp s : {1, 2, 3}) queue.push(op(s));
  ASSERT_NE(a.get(), nullptr);
  DeleteCursor b = a;
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{1, 2, 3}));
  queue.push(op(4));
  EXPECT_EQ(drain(b), (std::vector<Opstamp>{1, 2, 3, 4}));
  EXPECT_EQ(drain(a), (std::vector<Opstamp>{4}));
}

TEST(DeleteQueueTest, SkipTo) {
  struct Case {
    std::vector<Opstamp> stamps;
    Opstamp target;
    std::optional<Opstamp> lands_on;
  };
  const Case cases[] = {
      {{}, 10, std::nullopt},
      {{4, 9, 10, 12}, 10, 10},
      {{4, 9, 11, 3}, 10, 11},  // stops at the first one at or above, later lower ones remain
      {{4, 9}, 10, std::nullopt},
      {{4, 9}, 0, 4},
  };
  for (const Case& c : cases) {
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    for (Opstamp s : c.stamps) queue.push(op(s));
    cursor.skip_to(c.target);
    const DeleteOperation* at = cursor.get();
    if (c.lands_on) {
      ASSERT_NE(at, nullptr) << c.target;
      EXPECT_EQ(at->opstamp, *c.lands_on);
    } else {
      EXPECT_EQ(at, nullptr) << c.target;
    }
  }
}

TEST(DeleteQueueTest, ManyBlocksBehindALaggingCursorAreReleased) {
  DeleteQueue queue;
  auto lagging = std::make_unique<DeleteCursor>(queue.cursor());
  DeleteCursor leader = queue.cursor();
  for (Opstamp s = 0; s < 200'000; ++s) {
    queue.push(op(s));
    ASSERT_TRUE(leader.advance());
  }
  // Dropping the only holder of a chain of 200,000 blocks must not recurse through it.
  lagging.reset();
  queue.push(op(1));
  EXPECT_EQ(drain(leader), (std::vector<Opstamp>{1}));
}

// A segment of the every-type corpus whose document i carries opstamp stamps[i].
class DeletesTest : public ::testing::Test {
 protected:
  index::Segment write_segment(const std::vector<Opstamp>& stamps) {
    index::Segment segment = *index_.new_segment();
    auto writer = *SegmentWriter::for_segment(20'000'000, segment);
    for (std::size_t i = 0; i < stamps.size(); ++i) {
      auto added = writer.add_document({stamps[i], every_type_doc(static_cast<std::uint32_t>(i))});
      EXPECT_TRUE(added.has_value());
    }
    const std::uint32_t max_doc = writer.max_doc();
    EXPECT_TRUE(std::move(writer).finalize().has_value());
    return segment.with_max_doc(max_doc);
  }

  DeleteOperation delete_term(Opstamp opstamp, Term term) {
    auto weight = query::TermQuery(std::move(term), schema::IndexRecordOption::kBasic)
                      .weight(query::ScoringMode::disabled(index_.schema(), nullptr));
    EXPECT_TRUE(weight.has_value());
    return DeleteOperation{opstamp, std::move(*weight)};
  }

  static Term body(std::string_view word) {
    return Term::from_field_text(Field(testing::kBody), word);
  }

  std::shared_ptr<directory::RamDirectory> ram_ = std::make_shared<directory::RamDirectory>();
  index::Index index_ = testing::create_index(ram_, testing::every_type_schema());
  DeleteQueue queue_;
};

TEST_F(DeletesTest, ApplyOnlyDeletesOlderDocumentsUpToTheNewest) {
  DeleteCursor cursor = queue_.cursor();
  index::Segment segment = write_segment({3, 4, 6, 7});
  queue_.push(delete_term(5, body("common")));
  queue_.push(delete_term(8, body("common")));
  const std::vector<Opstamp> stamps{3, 4, 6, 7};
  auto alive = apply_deletes(segment, cursor, stamps);
  ASSERT_TRUE(alive.has_value()) << alive.error().to_string();
  ASSERT_TRUE(alive->has_value());
  EXPECT_FALSE((*alive)->contains(0));
  EXPECT_FALSE((*alive)->contains(1));
  EXPECT_TRUE((*alive)->contains(2));
  EXPECT_TRUE((*alive)->contains(3));
  EXPECT_EQ((*alive)->len(), 2u);
  // The delete stamped after the newest document waits for the next advance.
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 8u);
}

TEST_F(DeletesTest, ApplyWithNothingMatchingOrPendingGivesNone) {
  DeleteCursor cursor = queue_.cursor();
  index::Segment segment = write_segment({1, 2, 3});
  const std::vector<Opstamp> stamps{1, 2, 3};
  // Nothing pending: the segment is not even opened, so an unwritten one would do.
  auto untouched = apply_deletes(*index_.new_segment(), cursor, stamps);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_FALSE(untouched->has_value());
  queue_.push(delete_term(2, body("nosuchword")));
  queue_.push(delete_term(3, Term::from_field_u64(Field(testing::kNum), 999)));
  auto alive = apply_deletes(segment, cursor, stamps);
  ASSERT_TRUE(alive.has_value()) << alive.error().to_string();
  EXPECT_FALSE(alive->has_value());
  EXPECT_EQ(cursor.get(), nullptr);
}

TEST_F(DeletesTest, AdvanceAppliesUpToTargetAndWritesDeleteFile) {
  DeleteCursor cursor = queue_.cursor();
  std::vector<Opstamp> stamps(130);
  for (std::size_t i = 0; i < stamps.size(); ++i) stamps[i] = i;
  index::Segment segment = write_segment(stamps);
  SegmentEntry entry{segment.meta(), std::nullopt, cursor};
  // Documents 0, 7, ..., 126 hold w0; documents 129 and 128 are u64 129 and 128.
  queue_.push(delete_term(200, body("w0")));
  queue_.push(delete_term(201, Term::from_field_u64(Field(testing::kNum), 129)));
  queue_.push(delete_term(202, Term::from_field_u64(Field(testing::kNum), 128)));
  ASSERT_TRUE(advance_deletes(segment, entry, 201).has_value());
  // Exactly at the target is applied; one past it stays ahead.
  ASSERT_NE(entry.delete_cursor.get(), nullptr);
  EXPECT_EQ(entry.delete_cursor.get()->opstamp, 202u);
  ASSERT_TRUE(entry.meta.delete_meta().has_value());
  EXPECT_EQ(*entry.meta.delete_meta(), (index::DeleteMeta{20, 201}));

  auto body_slice = index_.segment(entry.meta).open_read(index::SegmentFileKind::kDelete);
  ASSERT_TRUE(body_slice.has_value());
  auto bytes = *body_slice->read_bytes();
  ASSERT_EQ(bytes.len(), 28u);
  auto raw = ram_->file_bytes(entry.meta.relative_path(index::SegmentFileKind::kDelete));
  ASSERT_TRUE(raw.has_value());
  EXPECT_GT(raw->size(), 28u);  // the footer follows
  EXPECT_EQ(bytes[0], 130);
  std::uint64_t third = 0;
  for (int i = 0; i < 8; ++i) third |= std::uint64_t{bytes[4 + 16 + i]} << (8 * i);
  EXPECT_EQ(third, 0b01u);  // 128 alive, 129 deleted, bits 2 to 63 clear

  // A reader sees the persisted set.
  auto reader = index::SegmentReader::open(index_.segment(entry.meta));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->num_docs(), 110u);
  EXPECT_FALSE(reader->is_alive(126));
  EXPECT_TRUE(reader->is_alive(127));

  // The next advance intersects with the stored set and keeps earlier deletes.
  ASSERT_TRUE(advance_deletes(index_.segment(entry.meta), entry, 202).has_value());
  EXPECT_EQ(*entry.meta.delete_meta(), (index::DeleteMeta{21, 202}));
}

TEST_F(DeletesTest, AdvanceWithNothingNewWritesNoFile) {
  DeleteCursor cursor = queue_.cursor();
  index::Segment segment = write_segment({0, 1, 2, 3, 4, 5, 6, 7});
  SegmentEntry entry{segment.meta(), std::nullopt, cursor};
  queue_.push(delete_term(10, body("w1")));
  ASSERT_TRUE(advance_deletes(segment, entry, 10).has_value());
  EXPECT_EQ(*entry.meta.delete_meta(), (index::DeleteMeta{1, 10}));
  // Same documents again: nothing more deleted, no file for opstamp 11, meta unchanged.
  queue_.push(delete_term(11, body("w1")));
  ASSERT_TRUE(advance_deletes(index_.segment(entry.meta), entry, 11).has_value());
  EXPECT_EQ(*entry.meta.delete_meta(), (index::DeleteMeta{1, 10}));
  EXPECT_FALSE(ram_->file_bytes(entry.meta.with_delete_meta(1, 11)
                                    .relative_path(index::SegmentFileKind::kDelete))
                   .has_value());
  // At the target already with nothing pending up to it: returns before opening the segment,
  // whose claimed delete file for 12 does not even exist.
  queue_.push(delete_term(13, body("w2")));
  entry.meta = entry.meta.with_delete_meta(1, 12);
  ASSERT_TRUE(advance_deletes(index_.segment(entry.meta), entry, 12).has_value());
  ASSERT_NE(entry.delete_cursor.get(), nullptr);
  EXPECT_EQ(entry.delete_cursor.get()->opstamp, 13u);
}

TEST_F(DeletesTest, AdvanceAtTheRecordedOpstampStillAppliesAPendingDeleteOfThatStamp) {
  // A reopened writer's first stamp equals the opstamp its segments' deletes stand at.
  DeleteCursor cursor = queue_.cursor();
  index::Segment segment = write_segment({0, 1, 2, 3, 4, 5, 6, 7});
  SegmentEntry entry{segment.meta(), std::nullopt, cursor};
  queue_.push(delete_term(9, body("w1")));
  ASSERT_TRUE(advance_deletes(segment, entry, 9).has_value());
  SegmentEntry reopened{entry.meta, std::nullopt, queue_.cursor()};
  queue_.push(delete_term(9, body("w2")));
  // The delete file of 9 exists already: advancing a copy (as merges and commits do) fails
  // rather than pass over the delete...
  SegmentEntry copy = reopened;
  auto at_nine = advance_deletes(index_.segment(copy.meta), copy, 9);
  ASSERT_FALSE(at_nine.has_value());
  EXPECT_EQ(at_nine.error().kind(), WendrixError::Kind::kOpenWriteError);
  EXPECT_EQ(*copy.meta.delete_meta(), (index::DeleteMeta{1, 9}));
  // ...and the registered entry applies it at the next target.
  ASSERT_TRUE(advance_deletes(index_.segment(reopened.meta), reopened, 10).has_value());
  EXPECT_EQ(reopened.delete_cursor.get(), nullptr);
  auto reader = index::SegmentReader::open(index_.segment(reopened.meta));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  EXPECT_FALSE(reader->is_alive(2));
  EXPECT_EQ(reader->num_docs(), 6u);
}

TEST_F(DeletesTest, AdvanceCarriesInMemoryDeletesIntoTheFile) {
  DeleteCursor cursor = queue_.cursor();
  index::Segment segment = write_segment({5, 6, 7});
  auto alive = wendrix_common::BitSet::with_max_value_and_full(3);
  alive.remove(1);
  SegmentEntry entry{segment.meta(), alive, cursor};
  // No pending delete, but the built-in deletes still need a file.
  ASSERT_TRUE(advance_deletes(segment, entry, 9).has_value());
  EXPECT_EQ(*entry.meta.delete_meta(), (index::DeleteMeta{1, 9}));
  auto reader = index::SegmentReader::open(index_.segment(entry.meta));
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->is_alive(1));
  EXPECT_EQ(reader->num_docs(), 2u);
}

TEST_F(DeletesTest, AdvanceFailureLeavesMetaUnchanged) {
  DeleteCursor cursor = queue_.cursor();
  index::Segment segment = write_segment({0, 1});
  SegmentEntry entry{segment.meta(), std::nullopt, cursor};
  queue_.push(delete_term(4, body("w0")));
  // A leftover delete file of the same opstamp cannot be overwritten.
  auto taken = segment.meta().with_delete_meta(1, 4);
  ASSERT_TRUE(index_.segment(taken).open_write(index::SegmentFileKind::kDelete).has_value());
  auto done = advance_deletes(segment, entry, 4);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), WendrixError::Kind::kOpenWriteError);
  EXPECT_FALSE(entry.meta.delete_meta().has_value());
}

// A segment's deletes looked up in its term index before it is written leave the documents
// alive and the cursor where the written segment's reader would. Document i carries opstamp
// 10 * i; each delete sits among them.
TEST_F(DeletesTest, DeletesFoundInMemoryMatchTheWrittenSegment) {
  struct Case {
    const char* name;
    std::vector<std::pair<Opstamp, Term>> deletes;
  };
  schema::Ipv6Addr ip{};
  ip[10] = 0xff;
  ip[11] = 0xff;
  ip[15] = 3;
  const std::vector<Case> cases{
      {"bytes: older, newer and absent",
       {{25, Term::from_field_bytes(Field(testing::kBlob), std::vector<std::uint8_t>{1, 0})},
        {15, Term::from_field_bytes(Field(testing::kBlob), std::vector<std::uint8_t>{4, 0})},
        {35, Term::from_field_bytes(Field(testing::kBlob), std::vector<std::uint8_t>{9, 9})}}},
      {"one term on many documents", {{35, Term::from_field_bool(Field(testing::kFlag), true)}}},
      {"every fixed-width kind",
       {{70, Term::from_field_u64(Field(testing::kNum), 2)},
        {70, Term::from_field_i64(Field(testing::kSigned), -496)},
        {70, Term::from_field_f64(Field(testing::kReal), 2.5)},
        {70, Term::from_field_date(Field(testing::kWhen),
                                   wendrix_common::DateTime::from_timestamp_secs(1'700'000'001))},
        {70, Term::from_field_ip_addr(Field(testing::kAddr), ip)}}},
      {"facet", {{45, *[] {
                    auto facet = schema::Facet::from_text("/cat/c1");
                    return std::optional(Term::from_facet(Field(testing::kTag), *facet));
                  }()}}},
      {"a delete after the newest document waits",
       {{5, Term::from_field_u64(Field(testing::kNum), 0)},
        {95, Term::from_field_u64(Field(testing::kNum), 1)}}},
      {"nothing matches", {{30, Term::from_field_u64(Field(testing::kNum), 77)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteQueue queue;
    DeleteCursor start = queue.cursor();
    index::Segment segment = *index_.new_segment();
    auto writer = *SegmentWriter::for_segment(20'000'000, segment);
    std::vector<Opstamp> stamps;
    for (std::uint32_t i = 0; i < 8; ++i) {
      stamps.push_back(10 * i);
      ASSERT_TRUE(writer.add_document({10 * i, every_type_doc(i)}).has_value());
    }
    for (const auto& [opstamp, term] : c.deletes) queue.push(delete_term(opstamp, term));
    DeleteCursor in_memory = start;
    auto found = writer.deletes_in_memory(in_memory);
    ASSERT_TRUE(found.has_value());
    const std::uint32_t max_doc = writer.max_doc();
    ASSERT_TRUE(std::move(writer).finalize().has_value());
    DeleteCursor from_reader = start;
    auto read = apply_deletes(segment.with_max_doc(max_doc), from_reader, stamps);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    ASSERT_EQ(found->has_value(), read->has_value());
    if (read->has_value()) {
      EXPECT_GT((*read)->len(), 0u);
      EXPECT_LT((*read)->len(), max_doc);
      for (std::uint32_t doc = 0; doc < max_doc; ++doc) {
        EXPECT_EQ((*found)->contains(doc), (*read)->contains(doc)) << "doc " << doc;
      }
    }
    const DeleteOperation* a = in_memory.get();
    const DeleteOperation* b = from_reader.get();
    ASSERT_EQ(a == nullptr, b == nullptr);
    if (a != nullptr) EXPECT_EQ(a->opstamp, b->opstamp);
  }
}

// Deletes the term index cannot answer alone (a field that keeps frequencies or positions, a
// JSON field, a delete that is not of one term) leave the written segment's reader to it, the
// cursor untouched.
TEST_F(DeletesTest, DeletesNotFoundInMemoryAreLeftToTheReader) {
  std::vector<std::function<DeleteOperation()>> deletes{
      [&] { return delete_term(15, body("common")); },
      [&] { return delete_term(15, Term::from_field_text(Field(testing::kTitle), "t1")); },
      [&] { return delete_term(15, Term::from_field_json_path(Field(testing::kAttrs), "k", false)); },
      [&] {
        return DeleteOperation{
            15, *query::AllQuery().weight(query::ScoringMode::disabled(index_.schema(), nullptr))};
      },
  };
  for (std::size_t i = 0; i < deletes.size(); ++i) {
    SCOPED_TRACE(i);
    DeleteQueue queue;
    DeleteCursor cursor = queue.cursor();
    auto writer = *SegmentWriter::for_segment(20'000'000, *index_.new_segment());
    for (std::uint32_t d = 0; d < 4; ++d) {
      ASSERT_TRUE(writer.add_document({10 * d, every_type_doc(d)}).has_value());
    }
    // A term the index can answer first: the one after it still sends the whole range back.
    queue.push(delete_term(5, Term::from_field_u64(Field(testing::kNum), 0)));
    queue.push(deletes[i]());
    EXPECT_FALSE(writer.deletes_in_memory(cursor).has_value());
    ASSERT_NE(cursor.get(), nullptr);
    EXPECT_EQ(cursor.get()->opstamp, 5u);
  }
}

}  // namespace
}  // namespace wendrix::indexer
