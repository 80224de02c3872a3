/*
 * Writes stores into a RAM directory, then compares the body byte for byte or reads it back
 * through StoreReader and its checkpoints. Tests of shared behaviour loop over inline and threaded
 * compression, since both must give the same result. The later tests wrap the RAM directory in a
 * FaultDirectory to make a write fail and to count terminate calls, which tell whether the file
 * was finished. Expected sizes follow the format: a block's documents, 4 bytes per start offset, 4
 * for the count, and a 28-byte trailer at the end.
 */
#include "wendrix/store/store_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wendrix/directory/fault_directory.h"
#include "wendrix/schema/document/binary_codec.h"
#include "wendrix/store/store_test_support.h"

namespace wendrix::store {
namespace {

using directory::Fault;
using directory::FaultDirectory;
using directory::FaultOp;
using directory::RamDirectory;
using testing::Doc;
using testing::StoreOptions;

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// Builds the expected trailer by hand, apart from StoreTrailer, so a change of layout there shows
// up. The skip index offset fills bytes 4 to 11, lowest first, the compressor id is byte 12, and
// zeros pad to 28.
std::vector<std::uint8_t> trailer(std::uint64_t skip_index_offset, std::uint8_t compressor) {
  std::vector<std::uint8_t> t = {2, 0, 0, 0};
  for (int i = 0; i < 8; ++i) t.push_back(static_cast<std::uint8_t>(skip_index_offset >> (8 * i)));
  t.push_back(compressor);
  t.resize(28, 0);
  return t;
}

TEST(StoreWriterTest, StoreWithoutDocumentsIsSkipIndexAndTrailer) {
  for (bool thread : {false, true}) {
    for (StoreCompressor compressor : {StoreCompressor::kNone, StoreCompressor::kLz4}) {
      const std::vector<std::uint8_t> body = testing::write_store({}, {compressor, 16384, thread});
      std::vector<std::uint8_t> expected = {0x80};
      // With no blocks in front, the skip index starts at offset 0; its single byte and the 28 of
      // the trailer make the 29 checked below.
      const std::vector<std::uint8_t> t = trailer(0, static_cast<std::uint8_t>(compressor));
      expected.insert(expected.end(), t.begin(), t.end());
      EXPECT_EQ(body, expected);
      EXPECT_EQ(body.size(), 29u);
    }
  }
}

TEST(StoreWriterTest, OneUncompressedBlockByteForByte) {
  const std::vector<std::uint8_t> body = testing::write_store(
      {testing::text_doc("ab"), testing::text_doc("cde")}, {StoreCompressor::kNone, 16384, false});
  std::vector<std::uint8_t> expected = {'a', 'b', 'c', 'd', 'e',  // documents
                                        0, 0, 0, 0, 2, 0, 0, 0,   // start offsets
                                        2, 0, 0, 0,               // count
                                        // skip index: one layer of one checkpoint,
                                        // documents 0..2, bytes 0..17
                                        0x81, 0x85, 0x81, 0x80, 0x80, 0x82, 0x91};
  // The block is 5 + 2 * 4 + 4 = 17 bytes and is stored unchanged, so the skip index starts at 17.
  const std::vector<std::uint8_t> t = trailer(17, 0);
  expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(body, expected);
}

TEST(StoreWriterTest, Lz4BlockStartsWithItsRawLength) {
  const std::vector<Doc> docs = {testing::text_doc("ab"), testing::text_doc("cde")};
  const std::vector<std::uint8_t> body =
      testing::write_store(docs, {StoreCompressor::kLz4, 16384, false});
  // The prefix is the length before compression, footer included: 5 + 8 + 4 = 17.
  EXPECT_EQ(u32_at(body, 0), 17u);
  auto reader = testing::open_store(body);
  ASSERT_TRUE(reader.has_value());
  const std::vector<Checkpoint> checkpoints = testing::checkpoints_of(*reader);
  ASSERT_EQ(checkpoints.size(), 1u);
  // The compressed length is taken from the checkpoint instead of being fixed here, as it depends
  // on the compressor; the trailer must then give the same number as the start of the skip index.
  const std::uint64_t stored_len = checkpoints[0].byte_range.end;
  EXPECT_EQ(checkpoints[0], (Checkpoint{{0, 2}, {0, stored_len}}));
  EXPECT_EQ(u32_at(body, body.size() - 28 + 4), stored_len);  // skip_index_offset
  EXPECT_EQ(body[body.size() - 28 + 12], 1);
  auto raw = decompress_block(StoreCompressor::kLz4,
                              Bytes(body.data(), static_cast<std::size_t>(stored_len)));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, (std::vector<std::uint8_t>{'a', 'b', 'c', 'd', 'e', 0, 0, 0, 0, 2, 0, 0, 0, 2, 0,
                                             0, 0}));
}

// The flush rule: a block closes once its bytes plus 8 per document exceed the block size, after
// the document that took it there; a close right after such a flush writes no empty block.
TEST(StoreWriterTest, BlocksCloseAfterTheDocumentThatPassesTheLimit) {
  struct Case {
    std::string name;
    std::size_t block_size;
    std::vector<std::size_t> doc_sizes;
    std::vector<std::uint32_t> docs_per_block;
  };
  // At 100 bytes each document counts 108: 151 of them make 16308, within 16384, and 152 make
  // 16416, which is over. In the 108 case the first document lands on the limit and stays, and the
  // second brings 101 + 16 = 117. In the last case 50 + 8 stays open until the 5000 bytes join it,
  // so that block holds two.
  const std::vector<Case> cases = {
      {"151 x 100 stays open", 16384, std::vector<std::size_t>(151, 100), {151}},
      {"the 152nd closes it", 16384, std::vector<std::size_t>(152, 100), {152}},
      {"the 153rd starts a block", 16384, std::vector<std::size_t>(153, 100), {152, 1}},
      {"exactly the block size stays open", 108, {100, 1, 1}, {2, 1}},
      {"a large first document is a block alone", 1000, {5000, 50}, {1, 1}},
      {"a large document ends the open block", 1000, {50, 5000, 50}, {2, 1}},
  };
  for (const Case& c : cases) {
    for (StoreCompressor compressor : {StoreCompressor::kNone, StoreCompressor::kLz4}) {
      for (bool thread : {false, true}) {
        SCOPED_TRACE(c.name + (thread ? " thread " : " inline ") +
                     store_compressor_name(compressor));
        std::vector<Doc> docs;
        for (std::size_t i = 0; i < c.doc_sizes.size(); ++i) {
          docs.push_back(Doc(c.doc_sizes[i], static_cast<std::uint8_t>(i)));
        }
        const std::vector<std::uint8_t> body =
            testing::write_store(docs, {compressor, c.block_size, thread});
        auto reader = testing::open_store(body);
        ASSERT_TRUE(reader.has_value());
        const std::vector<Checkpoint> checkpoints = testing::checkpoints_of(*reader);
        std::vector<std::uint32_t> per_block;
        std::size_t first_doc = 0;
        for (const Checkpoint& cp : checkpoints) {
          const std::uint32_t n = cp.doc_range.end - cp.doc_range.start;
          per_block.push_back(n);
          std::size_t doc_bytes = 0;
          for (std::size_t d = first_doc; d < first_doc + n; ++d) doc_bytes += c.doc_sizes[d];
          first_doc += n;
          // The stored form of each block: None ends with the count, Lz4 starts with the raw
          // length.
          if (compressor == StoreCompressor::kNone) {
            EXPECT_EQ(u32_at(body, cp.byte_range.end - 4), n);
          } else {
            // For 152 documents of 100 bytes that is 15200 + 608 + 4 = 15812.
            EXPECT_EQ(u32_at(body, cp.byte_range.start), doc_bytes + 4 * n + 4);
          }
        }
        EXPECT_EQ(per_block, c.docs_per_block);
      }
    }
  }
}

// Empty documents (a stored form without bytes) are documents too: a block of only empty ones
// is still written, so none is lost at close.
TEST(StoreWriterTest, EmptyDocumentsAreKept) {
  for (bool thread : {false, true}) {
    // With a block size of 100, the 300-byte document closes its block at once and leaves the
    // empty one alone in the next. That block has no document bytes at close, so it is written
    // only because documents are counted.
    for (const std::vector<Doc>& docs :
         {std::vector<Doc>{Doc{}}, {Doc{}, Doc{}}, {testing::text_doc("a"), Doc{}},
          {Doc(300, 1), Doc{}}}) {
      const std::vector<std::uint8_t> body =
          testing::write_store(docs, {StoreCompressor::kLz4, 100, thread});
      auto reader = testing::open_store(body);
      ASSERT_TRUE(reader.has_value());
      for (std::uint32_t i = 0; i < docs.size(); ++i) {
        auto bytes = reader->get_document_bytes(i);
        ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().to_string();
        EXPECT_EQ(testing::doc_bytes(*bytes), docs[i]);
      }
      EXPECT_FALSE(reader->get_document_bytes(static_cast<std::uint32_t>(docs.size())).has_value());
    }
  }
}

TEST(StoreWriterTest, MemoryUseCountsTheBlockBufferAndOffsetSlots) {
  RamDirectory ram;
  auto writer = StoreWriter::new_(*ram.open_write("s.store"), StoreCompressor::kLz4, 16384, false);
  ASSERT_TRUE(writer.has_value());
  const std::size_t empty = writer->mem_usage();
  // 151 documents stay one short of closing the block (151 * 108 = 16308), so all their bytes and
  // offsets are still held when memory is measured.
  for (int i = 0; i < 151; ++i) ASSERT_TRUE(writer->add_raw_document(Doc(100, 1)).has_value());
  const std::size_t open = writer->mem_usage();
  EXPECT_GE(open, 15100u + 4 * 151);
  ASSERT_TRUE(writer->add_raw_document(Doc(100, 1)).has_value());  // closes the block
  // The buffers keep their capacity for the next block.
  EXPECT_GE(writer->mem_usage(), open);
  EXPECT_GT(open, empty);
  ASSERT_TRUE(std::move(*writer).close().has_value());
}

TEST(StoreWriterTest, AddDocumentStoresOnlyStoredFields) {
  using schema::FieldEntry;
  using schema::FieldType;
  using schema::document::CompactDoc;
  using schema::document::OwnedValue;
  schema::SchemaBuilder builder;
  schema::TextOptions stored;
  stored.stored = true;
  // The values below address fields by the order they are added here, title as 0 and body as 1.
  // body has default options and is expected not to be stored.
  ASSERT_TRUE(builder.add_field(FieldEntry("title", FieldType::str(stored))).has_value());
  ASSERT_TRUE(builder.add_field(FieldEntry("body", FieldType::str({}))).has_value());
  const schema::Schema schema = std::move(builder).build();

  for (bool thread : {false, true}) {
    RamDirectory ram;
    auto writer =
        StoreWriter::new_(*ram.open_write("s.store"), StoreCompressor::kLz4, 16384, thread);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 3; ++i) {
      CompactDoc doc;
      ASSERT_TRUE(doc.add_field(0, OwnedValue::str("title " + std::to_string(i))).has_value());
      ASSERT_TRUE(doc.add_field(1, OwnedValue::str("not stored")).has_value());
      ASSERT_TRUE(writer->add_document(doc, schema).has_value());
    }
    ASSERT_TRUE(std::move(*writer).close().has_value());
    auto reader = testing::open_store(*ram.file_bytes("s.store"));
    ASSERT_TRUE(reader.has_value());
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto bytes = reader->get_document_bytes(i);
      ASSERT_TRUE(bytes.has_value());
      std::span<const std::uint8_t> in = bytes->as_slice();
      auto doc = schema::document::read_stored_document(in, 2);
      ASSERT_TRUE(doc.has_value());
      // Two values went in and one comes back: body was dropped on writing.
      ASSERT_EQ(doc->num_field_values(), 1u);
      EXPECT_EQ(doc->iter_fields()[0].first, 0u);
      EXPECT_EQ(doc->iter_fields()[0].second.to_owned(),
                OwnedValue::str("title " + std::to_string(i)));
    }
  }
}

// A failing file write reaches the caller in both modes, and nothing after it claims success.
TEST(StoreWriterTest, WriteFailureIsReported) {
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread);
    FaultDirectory faulty(std::make_unique<RamDirectory>());
    auto writer =
        StoreWriter::new_(*faulty.open_write("s.store"), StoreCompressor::kNone, 16384, thread);
    ASSERT_TRUE(writer.has_value());
    faulty.fail_nth(FaultOp::kWrite, 1, Fault::os_error(EIO));
    std::mt19937 rng(1);
    std::optional<wendrix_common::IoError> failure;
    // Enough blocks to overflow the 8 KiB write buffer and to fill the channel behind a dead
    // thread.
    for (int i = 0; i < 400 && !failure; ++i) {
      // 16 documents count 16128 and the 17th takes the block to 17136, over 16384, so 400
      // documents would close 23 blocks, more than the 16 the channel can queue.
      Doc doc(1000);
      for (auto& b : doc) b = static_cast<std::uint8_t>(rng());
      if (auto added = writer->add_raw_document(doc); !added) failure = added.error();
    }
    // The thread reports an error on a later call than the one that caused it, so all adds may
    // succeed as long as close then fails.
    if (!failure) {
      auto closed = std::move(*writer).close();
      ASSERT_FALSE(closed.has_value());
      failure = closed.error();
    }
    // The errno must survive the trip through the thread's outcome, and the failed write must
    // return before terminate is reached.
    EXPECT_EQ(failure->os_error, EIO) << failure->debug_string();
    EXPECT_EQ(faulty.calls(FaultOp::kTerminate), 0u);
  }
}

// A document whose block cannot be written is not added: the open block drops it again, and the
// next document starts from the block as it was.
TEST(StoreWriterTest, DocumentWhoseBlockWriteFailsIsNotAdded) {
  FaultDirectory faulty(std::make_unique<RamDirectory>());
  auto writer =
      StoreWriter::new_(*faulty.open_write("s.store"), StoreCompressor::kNone, 100, false);
  ASSERT_TRUE(writer.has_value());
  faulty.fail_nth(FaultOp::kWrite, 1, Fault::os_error(EIO));
  // Each document exceeds the block size of 100 and closes its own block. At 20000 bytes it is
  // also larger than the 8 KiB write buffer, so the write error is met inside this add and not at
  // close.
  const Doc refused(20000, 'r');
  const Doc accepted(20000, 'a');
  auto failed = writer->add_raw_document(refused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().os_error, EIO);
  ASSERT_TRUE(writer->add_raw_document(accepted).has_value());
  ASSERT_TRUE(std::move(*writer).close().has_value());
  auto bytes = faulty.atomic_read("s.store");
  ASSERT_TRUE(bytes.has_value());
  auto reader = testing::open_store(*bytes);
  ASSERT_TRUE(reader.has_value());
  const auto checkpoints = testing::checkpoints_of(*reader);
  ASSERT_EQ(checkpoints.size(), 1u);
  // The failed block never registered a checkpoint, so the accepted document gets number 0.
  EXPECT_EQ(checkpoints[0].doc_range.end, 1u);
  auto doc = reader->get_document_bytes(0);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(testing::doc_bytes(*doc), accepted);
}

// A writer dropped without close stops and joins its thread, and the file is never finished.
TEST(StoreWriterTest, DroppedWriterJoinsItsThreadAndLeavesTheFileUnfinished) {
  FaultDirectory faulty(std::make_unique<RamDirectory>());
  {
    auto writer =
        StoreWriter::new_(*faulty.open_write("s.store"), StoreCompressor::kLz4, 1000, true);
    ASSERT_TRUE(writer.has_value());
    // Three documents count 924 and the fourth 1232, so a block closes on every fourth document
    // and 25 are handed over; some may still be queued when the writer is dropped.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer->add_raw_document(Doc(300, 7)).has_value());
  }
  // Read after the writer's destructor has joined the thread, so no later terminate can be missed.
  EXPECT_EQ(faulty.calls(FaultOp::kTerminate), 0u);
}

}  // namespace
}  // namespace wendrix::store
