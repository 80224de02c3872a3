/*
 * Tests the reader against stores made in two ways: written by the shared store helpers, or put
 * together by hand from raw blocks and checkpoints when the contents have to be wrong. Intact
 * stores are compared document by document, by id lookup and by iteration, over different
 * compressors, block sizes and cache sizes. Damaged ones must give a particular error, or at least
 * stay within bounds on length and allocation. The random inputs come from generators with fixed
 * seeds, so a failing case comes back on the next run.
 */
#include "wendrix/store/store_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wendrix/store/store_test_support.h"
#include "wendrix/testing/allocation_counter.h"

namespace wendrix::store {
namespace {

using directory::RamDirectory;
using testing::Doc;
using testing::StoreOptions;
using wendrix_common::IoErrorKind;

// Counts the reads that reach the file.
class CountingHandle final : public wendrix_common::FileHandle {
 public:
  explicit CountingHandle(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::size_t len() const override { return bytes_.len(); }
  std::string debug_string() const override { return "CountingHandle"; }
  wendrix_common::IoResult<OwnedBytes> read_bytes(ByteRange range) const override {
    // Counted before slicing, so a read that fails counts as well.
    ++reads;
    return bytes_.slice(range);
  }
  wendrix_common::DeferredRead read_bytes_async(ByteRange range) const override {
    // Nothing is counted until the deferred read is run. It captures this, so the handle must
    // still exist then.
    return [this, range] { return read_bytes(range); };
  }
  // Mutable because the read methods are const, atomic because a handle may be read from several
  // threads.
  mutable std::atomic<int> reads{0};

 private:
  OwnedBytes bytes_;
};

// Lengths run from 0 to max_len inclusive, so empty documents turn up among the others. The
// content uses only the four letters a to d.
std::vector<Doc> random_docs(std::size_t count, std::size_t max_len, std::mt19937& rng) {
  std::vector<Doc> docs(count);
  for (Doc& doc : docs) {
    doc.resize(max_len == 0 ? 0 : rng() % (max_len + 1));
    // Runs of repeated bytes so LZ4 finds something to compress.
    for (std::size_t i = 0; i < doc.size(); ++i)
      doc[i] = static_cast<std::uint8_t>(rng() % 4 + 'a');
  }
  return docs;
}

// Expects document i of the store to be docs[i], with nothing after the last one. The ASSERT
// macros leave only this helper, so a caller carries on after a failure here.
void expect_documents(const StoreReader& reader, const std::vector<Doc>& docs) {
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    auto bytes = reader.get_document_bytes(i);
    ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().to_string();
    ASSERT_EQ(testing::doc_bytes(*bytes), docs[i]) << i;
  }
  // The first id past the end must be reported as a bad argument, not as damage.
  auto past = reader.get_document_bytes(static_cast<std::uint32_t>(docs.size()));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), WendrixError::Kind::kInvalidArgument);
  // The second way in: iterating without an alive set must give the same documents in the same
  // order.
  std::vector<Doc> iterated;
  StoreReader::RawIter iter = reader.iter_raw(nullptr);
  while (auto item = iter.next()) {
    ASSERT_TRUE(item->has_value()) << item->error().to_string();
    iterated.push_back(testing::doc_bytes(**item));
  }
  EXPECT_EQ(iterated, docs);
}

// Overwrites four bytes in place, so out must already reach to at + 4. The bytes go in host order,
// which equals the file's order on a little-endian machine.
void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  std::memcpy(out.data() + at, &v, 4);
}
void put_u64(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v) {
  std::memcpy(out.data() + at, &v, 8);
}

// A store body put together by hand: the given stored blocks, then a skip index of the given
// checkpoints and the trailer.
std::vector<std::uint8_t> assemble(const std::vector<std::vector<std::uint8_t>>& blocks,
                                   const std::vector<Checkpoint>& checkpoints,
                                   StoreCompressor compressor) {
  std::vector<std::uint8_t> body;
  for (const auto& block : blocks) body.insert(body.end(), block.begin(), block.end());
  // The blocks lie end to end from offset 0, so their total size is where the skip index starts.
  // Nothing compares the checkpoints with the blocks, which lets a test describe blocks that are
  // not there.
  const std::uint64_t skip_index_offset = body.size();
  SkipIndexBuilder builder;
  for (const Checkpoint& c : checkpoints) EXPECT_TRUE(builder.add_checkpoint(c).has_value());
  const std::vector<std::uint8_t> skip = std::move(builder).serialize();
  body.insert(body.end(), skip.begin(), skip.end());
  // The version keeps its default of 2; only the offset and the compressor are filled in.
  StoreTrailer trailer;
  trailer.skip_index_offset = skip_index_offset;
  trailer.compressor_id = static_cast<std::uint8_t>(compressor);
  const auto t = trailer.serialize();
  body.insert(body.end(), t.begin(), t.end());
  return body;
}

// A raw block of the given documents.
std::vector<std::uint8_t> raw_block(const std::vector<Doc>& docs) {
  std::vector<std::uint8_t> block;
  std::vector<std::uint32_t> starts;
  for (const Doc& d : docs) {
    // Taken before the document is appended, so it is the document's first byte. "ab" and "cde"
    // give the starts 0 and 2.
    starts.push_back(static_cast<std::uint32_t>(block.size()));
    block.insert(block.end(), d.begin(), d.end());
  }
  // The table follows the last document, one u32 at a time: the block grows by four bytes and the
  // new end is filled in.
  for (std::uint32_t s : starts) {
    block.resize(block.size() + 4);
    put_u32(block, block.size() - 4, s);
  }
  block.resize(block.size() + 4);
  put_u32(block, block.size() - 4, static_cast<std::uint32_t>(docs.size()));
  return block;
}

// Uses EXPECT because the ASSERT macros need a function that returns void. The reference points
// into the error's shared IoError, so use it while the error is alive.
const wendrix_common::IoError& io_of(const WendrixError& error) {
  EXPECT_EQ(error.kind(), WendrixError::Kind::kIoError) << error.to_string();
  return **error.io_error();
}

TEST(StoreReaderTest, OpenChecksTheTrailer) {
  const std::vector<std::uint8_t> good =
      testing::write_store({testing::text_doc("hello")}, {StoreCompressor::kLz4});
  // Where the 28-byte trailer begins, and also the length of the body in front of it.
  const std::size_t t = good.size() - 28;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> body;
    IoErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  // One byte less than a trailer, the longest body that the size check refuses.
  cases.push_back({"27 bytes", std::vector<std::uint8_t>(27, 0), IoErrorKind::kUnexpectedEof,
                   "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27)."});
  // The neighbours on either side of the accepted versions 1 and 2.
  for (std::uint32_t version : {0u, 3u}) {
    std::vector<std::uint8_t> body = good;
    put_u32(body, t, version);
    cases.push_back({"version", body, IoErrorKind::kInvalidData,
                     "Invalid doc store version " + std::to_string(version)});
  }
  for (std::uint8_t id : {2, 255}) {
    std::vector<std::uint8_t> body = good;
    // The compressor id follows the u32 version and the u64 offset, at byte 4 + 8 = 12 of the
    // trailer.
    body[t + 12] = id;
    cases.push_back({"compressor", body, IoErrorKind::kInvalidData,
                     "unknown compressor id " + std::to_string(id)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = testing::open_store(c.body);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(io_of(reader.error()).kind, c.kind);
    EXPECT_EQ(io_of(reader.error()).message, c.message);
  }
  // The error's display text, once.
  EXPECT_EQ(testing::open_store(cases[0].body).error().to_string(),
            "An IO error occurred: 'File corrupted. The file is smaller than "
            "Footer::SIZE_IN_BYTES (len=27).'");

  // A skip index offset past the body.
  std::vector<std::uint8_t> past = good;
  // The part before the trailer has t bytes, so t + 1 is the smallest offset that is refused. The
  // field sits behind the four version bytes.
  put_u64(past, t + 4, t + 1);
  auto reader = testing::open_store(past);
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), WendrixError::Kind::kDataCorruption);

  // Version 1 reads the same and says so.
  std::vector<std::uint8_t> v1 = good;
  put_u32(v1, t, 1);
  auto old = testing::open_store(v1);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->doc_store_version(), 1u);
  EXPECT_EQ(old->compressor(), StoreCompressor::kLz4);
  expect_documents(*old, {testing::text_doc("hello")});
}

TEST(StoreReaderTest, StoreWithoutDocuments) {
  auto reader = testing::open_store(testing::write_store({}));
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->get_document_bytes(0).has_value());
  EXPECT_FALSE(reader->get_document_bytes(1).has_value());
  // has_value is asked of the optional here: the iteration must end at once, not hand out an
  // error.
  EXPECT_FALSE(reader->iter_raw(nullptr).next().has_value());
}

TEST(StoreReaderTest, LookupPastTheLastDocumentNamesIt) {
  std::mt19937 rng(3);
  const std::vector<Doc> docs = random_docs(40, 200, rng);
  // Forty documents of about 100 bytes on average against a block size of 500 give several blocks,
  // so the lookup has a real choice of checkpoints.
  auto reader = testing::open_store(testing::write_store(docs, {StoreCompressor::kLz4, 500}));
  ASSERT_TRUE(reader.has_value());
  EXPECT_GT(testing::checkpoints_of(*reader).size(), 3u);
  auto missing = reader->get_document_bytes(40);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(),
            "An invalid argument was passed: 'Failed to lookup Doc #40.'");
}

TEST(StoreReaderTest, BlockReadIndex) {
  // 17 bytes in all: documents at 0 to 5, start offsets at 5 to 13, the count at 13.
  const OwnedBytes block(raw_block({testing::text_doc("ab"), testing::text_doc("cde")}));
  EXPECT_EQ(*StoreReader::block_read_index(block, 0), (ByteRange{0, 2}));
  EXPECT_EQ(*StoreReader::block_read_index(block, 1), (ByteRange{2, 5}));  // ends at the table
  // A position equal to the count and one beyond it give different errors, an unexpected end of
  // input and an internal error.
  auto at_count = StoreReader::block_read_index(block, 2);
  ASSERT_FALSE(at_count.has_value());
  EXPECT_EQ(io_of(at_count.error()).message, "failed to fill whole buffer");
  EXPECT_EQ(io_of(at_count.error()).kind, IoErrorKind::kUnexpectedEof);
  auto beyond = StoreReader::block_read_index(block, 3);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().to_string(), "Internal error: 'Attempted to read doc from wrong block'");
  // Too short for a count, and a count the block cannot hold.
  for (const std::vector<std::uint8_t>& bad :
       {std::vector<std::uint8_t>{1, 0, 0}, {0, 0, 0, 0, 0xE8, 0x03, 0, 0}}) {
    // The second block claims 0x3E8 = 1000 documents, whose start offsets would take 4000 bytes
    // where only 4 stand in front of the count.
    auto r = StoreReader::block_read_index(OwnedBytes(bad), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), WendrixError::Kind::kDataCorruption);
  }
}

TEST(StoreReaderTest, BlockCacheKeepsRecentBlocks) {
  // Two blocks of two documents each.
  const std::vector<Doc> docs = {Doc(60, 'a'), Doc(60, 'b'), Doc(60, 'c'), Doc(60, 'd')};
  // One document of 60 bytes stays below the block size of 100 and two exceed it, which gives the
  // two pairs; the checkpoint count below confirms it.
  const std::vector<std::uint8_t> body = testing::write_store(docs, {StoreCompressor::kLz4, 100});
  struct Case {
    std::size_t capacity;
    int file_reads;
    std::uint64_t hits;
  };
  // Documents 0, 1 (same block), 2 (other block), 0 again.
  for (const Case& c : {Case{0, 4, 0}, Case{1, 3, 1}, Case{4, 2, 2}}) {
    // Without a cache all four lookups read the file. With one slot document 1 hits, document 2
    // evicts the first block and the final 0 must read it again: three reads, one hit. With four
    // slots both blocks stay, so there are two reads and two hits.
    SCOPED_TRACE(c.capacity);
    auto handle = std::make_shared<CountingHandle>(body);
    auto reader = StoreReader::open(wendrix_common::FileSlice(handle), c.capacity);
    ASSERT_TRUE(reader.has_value());
    ASSERT_EQ(testing::checkpoints_of(*reader).size(), 2u);
    // Opening reads the trailer and the skip index through the same handle, so those reads are
    // subtracted below.
    const int reads_at_open = handle->reads.load();
    for (std::uint32_t id : {0u, 1u, 2u, 0u}) {
      auto bytes = reader->get_document_bytes(id);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(testing::doc_bytes(*bytes), docs[id]);
    }
    EXPECT_EQ(handle->reads.load() - reads_at_open, c.file_reads);
    EXPECT_EQ(reader->cache_stats().cache_hits, c.hits);
    EXPECT_LE(reader->cache_stats().num_entries, c.capacity);
  }
  // Bytes handed out stay valid after their block has been evicted.
  auto reader = testing::open_store(body, 1);
  auto first = reader->get_document_bytes(0);
  // Document 3 is in the other block, and the single cache slot has to drop the block that first
  // points into.
  ASSERT_TRUE(reader->get_document_bytes(3).has_value());
  EXPECT_EQ(testing::doc_bytes(*first), docs[0]);
}

// Many threads share one reader and its small cache; every answer is still the right document.
TEST(StoreReaderTest, ConcurrentLookupsShareTheCache) {
  std::mt19937 rng(21);
  const std::vector<Doc> docs = random_docs(2000, 200, rng);
  // Around 200,000 bytes in blocks of 2000 make roughly a hundred blocks for two cache slots, so
  // the threads keep evicting each other's blocks.
  auto reader = testing::open_store(testing::write_store(docs, {StoreCompressor::kLz4, 2000}), 2);
  ASSERT_TRUE(reader.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // One generator per thread, since std::mt19937 may not be shared without a lock. The seeds
      // differ, and so do the id sequences.
      std::mt19937 local(static_cast<std::uint32_t>(t));
      for (int i = 0; i < 3000; ++i) {
        const std::uint32_t id = local() % docs.size();
        auto bytes = reader->get_document_bytes(id);
        // The workers only count mismatches; the check follows once they are joined.
        if (!bytes || testing::doc_bytes(*bytes) != docs[id]) ++wrong;
      }
    });
  }
  // Joined before the vector goes out of scope, as destroying a joinable std::thread ends the
  // program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(reader->cache_stats().num_entries, 2u);
  EXPECT_GT(reader->cache_stats().cache_misses, 0u);
}

TEST(StoreReaderTest, IterRawYieldsExactlyTheLiveDocuments) {
  std::mt19937 rng(11);
  const std::vector<Doc> docs = random_docs(50, 120, rng);
  auto reader = testing::open_store(testing::write_store(docs, {StoreCompressor::kNone, 400}), 1);
  ASSERT_TRUE(reader.has_value());
  const std::vector<Checkpoint> blocks = testing::checkpoints_of(*reader);
  // Guarantees that blocks[1] exists and has other blocks on both sides.
  ASSERT_GT(blocks.size(), 4u);
  // Some single documents, the last one, and the whole second block.
  std::vector<std::uint32_t> deleted = {0, 3, 17, 49};
  // With a whole block deleted, the iterator must pass through it without yielding anything and
  // still start the next block at position 0.
  for (std::uint32_t d = blocks[1].doc_range.start; d < blocks[1].doc_range.end; ++d) {
    deleted.push_back(d);
  }
  // Starts with all 50 documents alive and takes the deleted ones out. The set is then serialized
  // and reopened, because AliveBitSet is opened from bytes.
  wendrix_common::BitSet bits = wendrix_common::BitSet::with_max_value_and_full(50);
  for (std::uint32_t d : deleted) bits.remove(d);
  wendrix_common::VecWriter out;
  ASSERT_TRUE(bits.serialize(out).has_value());
  auto alive = fastfield::AliveBitSet::open(OwnedBytes(std::move(out).take()));
  ASSERT_TRUE(alive.has_value());

  std::vector<Doc> expected;
  for (std::uint32_t d = 0; d < docs.size(); ++d) {
    if (!alive->is_alive(d)) continue;
    expected.push_back(docs[d]);
    // A lookup by id takes no alive set, so it serves to confirm that ids keep their meaning next
    // to the deletions.
    EXPECT_EQ(testing::doc_bytes(*reader->get_document_bytes(d)), docs[d]);
  }
  std::vector<Doc> iterated;
  StoreReader::RawIter iter = reader->iter_raw(&*alive);
  while (auto item = iter.next()) {
    ASSERT_TRUE(item->has_value());
    iterated.push_back(testing::doc_bytes(**item));
  }
  EXPECT_EQ(iterated, expected);
  EXPECT_EQ(iterated.size(), alive->num_alive_docs());
  // Makes sure the case is not too weak: more than ten of the 50 must be gone, so at least seven
  // come from the second block besides the four named ones.
  EXPECT_LT(alive->num_alive_docs(), 40u);
}

TEST(StoreReaderTest, StackingWritesTheOpenBlockFirstAndRenumbers) {
  std::mt19937 rng(5);
  const std::vector<Doc> stacked_docs = random_docs(30, 150, rng);
  const std::vector<std::uint8_t> stacked_body =
      testing::write_store(stacked_docs, {StoreCompressor::kLz4, 300});
  // The layout expected below is the same with and without the writer's thread.
  for (bool thread : {false, true}) {
    SCOPED_TRACE(thread);
    auto source = testing::open_store(stacked_body, 1);
    ASSERT_TRUE(source.has_value());
    // Collected now, because the source is moved into the writer further down.
    const std::vector<Checkpoint> source_blocks = testing::checkpoints_of(*source);

    RamDirectory ram;
    auto writer = StoreWriter::new_(*ram.open_write("s.store"), StoreCompressor::kLz4, 300, thread);
    ASSERT_TRUE(writer.has_value());
    // Two short documents stay well under the block size of 300, so their block is still open when
    // the stacking begins.
    std::vector<Doc> docs = {testing::text_doc("first"), testing::text_doc("second")};
    for (const Doc& d : docs) ASSERT_TRUE(writer->add_raw_document(d).has_value());
    ASSERT_TRUE(writer->stack(std::move(*source)).has_value());
    docs.insert(docs.end(), stacked_docs.begin(), stacked_docs.end());
    docs.push_back(testing::text_doc("last"));
    ASSERT_TRUE(writer->add_raw_document(docs.back()).has_value());
    ASSERT_TRUE(std::move(*writer).close().has_value());

    auto reader = testing::open_store(*ram.file_bytes("s.store"));
    ASSERT_TRUE(reader.has_value());
    const std::vector<Checkpoint> blocks = testing::checkpoints_of(*reader);
    // The source's blocks, plus the short block in front and the one that holds "last".
    ASSERT_EQ(blocks.size(), source_blocks.size() + 2);
    // The first block starts at offset 0, so its end is also its length, and the distance by which
    // the stacked blocks move.
    const std::uint64_t short_block = blocks[0].byte_range.end;
    EXPECT_EQ(blocks[0].doc_range, (DocRange{0, 2}));
    for (std::size_t i = 0; i < source_blocks.size(); ++i) {
      const Checkpoint& s = source_blocks[i];
      // Document ids move by the two documents in front and byte offsets by the short block. Each
      // block keeps its length: a source block of documents 0 to 4 must appear as 2 to 6.
      EXPECT_EQ(blocks[i + 1],
                (Checkpoint{{s.doc_range.start + 2, s.doc_range.end + 2},
                            {s.byte_range.start + short_block, s.byte_range.end + short_block}}));
    }
    expect_documents(*reader, docs);
  }
}

TEST(StoreReaderTest, TenThousandDocumentsRoundTrip) {
  std::mt19937 rng(2024);
  // With about 150 bytes per document this is some 1.5 million bytes, or around ninety blocks of
  // 16384, enough for the layer count checked below.
  const std::vector<Doc> docs = random_docs(10000, 300, rng);
  for (StoreCompressor compressor : {StoreCompressor::kNone, StoreCompressor::kLz4}) {
    for (bool thread : {false, true}) {
      SCOPED_TRACE(std::string(store_compressor_name(compressor)) + (thread ? " thread" : ""));
      auto reader = testing::open_store(testing::write_store(docs, {compressor, 16384, thread}));
      ASSERT_TRUE(reader.has_value());
      EXPECT_GT(testing::checkpoints_of(*reader).size(), 64u);  // three layers
      EXPECT_EQ(reader->skip_index().num_layers(), 3u);
      expect_documents(*reader, docs);
    }
  }
}

TEST(StoreReaderTest, RandomStoresRoundTrip) {
  std::mt19937 rng(77);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // From 0 to 399 documents, so stores without any can come up too.
    const std::size_t count = rng() % 400;
    // About one round in four allows documents of up to 5000 bytes, which can be far larger than
    // the block size drawn below.
    const std::size_t max_len = rng() % 4 == 0 ? 5000 : 100;
    const std::vector<Doc> docs = random_docs(count, max_len, rng);
    // Block sizes run from 1 to 20000. Values in braces are evaluated from left to right, so the
    // draws happen in a fixed order and a seed stands for the same stores.
    const StoreOptions options{rng() % 2 ? StoreCompressor::kLz4 : StoreCompressor::kNone,
                               1 + rng() % 20000, rng() % 2 == 0};
    // Cache capacities of 0, 1 and 2 all occur, so the path without a cache is covered as well.
    auto reader = testing::open_store(testing::write_store(docs, options), rng() % 3);
    ASSERT_TRUE(reader.has_value());
    expect_documents(*reader, docs);
  }
}

// Damaged stores give errors for what is damaged and stay readable for the rest.
TEST(StoreReaderTest, DamagedStoresAreDataCorruption) {
  const Doc a = testing::text_doc("alpha"), b = testing::text_doc("beta");
  const std::vector<std::uint8_t> block0 = raw_block({a}), block1 = raw_block({b});
  // "alpha" takes 5 + 4 + 4 = 13 bytes and "beta" 4 + 4 + 4 = 12, so the blocks end at 13 and 25.
  // The second checkpoint below claims to reach 75.
  const std::uint64_t end0 = block0.size(), end1 = end0 + block1.size();

  // The second checkpoint's bytes run past the blocks.
  auto reader = testing::open_store(assemble({block0, block1},
                                             {{{0, 1}, {0, end0}}, {{1, 2}, {end0, end1 + 50}}},
                                             StoreCompressor::kNone));
  ASSERT_TRUE(reader.has_value());
  // Opening succeeds, because checkpoints are held against the blocks only when a block is read.
  // The first document stays readable.
  EXPECT_EQ(reader->get_document_bytes(1).error().kind(), WendrixError::Kind::kDataCorruption);
  EXPECT_EQ(testing::doc_bytes(*reader->get_document_bytes(0)), a);
  StoreReader::RawIter iter = reader->iter_raw(nullptr);
  EXPECT_TRUE(iter.next()->has_value());
  auto damaged = iter.next();
  ASSERT_FALSE(damaged->has_value());
  // The iterator keeps just the kind of a block's failure, so what the lookup reports as data
  // corruption arrives here as an IO error with the iterator's own message.
  EXPECT_EQ(io_of(damaged->error()).message, "error when reading block in doc store");
  // The failed document was the last one; the iteration went past it and ends normally.
  EXPECT_FALSE(iter.next().has_value());

  // A block whose count cannot fit, and one whose offsets point outside it.
  std::vector<std::uint8_t> too_many = block1;
  // A thousand start offsets need 4000 bytes, and the block has 12 in all.
  put_u32(too_many, too_many.size() - 4, 1000);
  std::vector<std::uint8_t> outside = raw_block({b, b});
  // Two times "beta" is 8 bytes of text, then the table at 8 to 16 and the count. Eight bytes from
  // the end is the second start offset; at 200 it lies behind the document's end of 8.
  put_u32(outside, outside.size() - 8, 200);
  for (const auto& bad : {too_many, outside}) {
    const std::uint64_t bad_end = end0 + bad.size();
    // Also the id that is looked up, the last document of the bad block: 1 for the false count, 2
    // for the false offset.
    const std::uint32_t docs_in_bad = bad == outside ? 2 : 1;
    auto r = testing::open_store(
        assemble({block0, bad}, {{{0, 1}, {0, end0}}, {{1, 1 + docs_in_bad}, {end0, bad_end}}},
                 StoreCompressor::kNone));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->get_document_bytes(docs_in_bad).error().kind(),
              WendrixError::Kind::kDataCorruption);
    EXPECT_EQ(testing::doc_bytes(*r->get_document_bytes(0)), a);
  }

  // Skip index layer offsets out of order fail the open.
  std::vector<std::uint8_t> body =
      assemble({block0}, {{{0, 1}, {0, end0}}}, StoreCompressor::kNone);
  const std::vector<std::uint8_t> bad_table = {0x82, 0x83, 0x81, 0x80, 0x80, 0x80};
  // Replaces only the skip index. The blocks keep their length and the trailer stays, so its
  // offset still points at the new bytes.
  body.erase(body.begin() + static_cast<std::ptrdiff_t>(end0), body.end() - 28);
  body.insert(body.begin() + static_cast<std::ptrdiff_t>(end0), bad_table.begin(), bad_table.end());
  auto r = testing::open_store(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), WendrixError::Kind::kDataCorruption);
}

TEST(StoreReaderTest, Lz4LengthClaimsAreBoundedByTheInput) {
  auto lz4_of = [](std::uint32_t claimed) {
    std::vector<std::uint8_t> buffer;
    // The raw block is 100 + 4 + 4 = 108 bytes, so all three lengths claimed below are too large.
    const std::vector<std::uint8_t> raw = raw_block({Doc(100, 'x')});
    auto compressed = compress_block(StoreCompressor::kLz4, raw, buffer);
    EXPECT_TRUE(compressed.has_value());
    // Copied out because the result is only a view of the buffer, and the length prefix in the
    // first four bytes is to be overwritten.
    std::vector<std::uint8_t> stored(compressed->begin(), compressed->end());
    put_u32(stored, 0, claimed);
    return stored;
  };
  for (std::uint32_t claimed : {0xFFFFFFFFu, 1u << 20, 200u}) {
    SCOPED_TRACE(claimed);
    const std::vector<std::uint8_t> stored = lz4_of(claimed);
    auto r = testing::open_store(
        assemble({stored}, {{{0, 1}, {0, stored.size()}}}, StoreCompressor::kLz4));
    ASSERT_TRUE(r.has_value());
    // Reset after the open, so only the lookup is measured.
    wendrix::testing::largest_allocation = 0;
    auto doc = r->get_document_bytes(0);
    // Reserving even the 1 MiB of the second claim would exceed this bound. It is checked before
    // the other assertions run.
    EXPECT_LT(wendrix::testing::largest_allocation, 64u * 1024);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(io_of(doc.error()).kind, IoErrorKind::kInvalidData);
    EXPECT_EQ(io_of(doc.error()).message, kNotCompletelyDecompressed);
  }
  // A block shorter than its length prefix.
  auto r = testing::open_store(assemble({{1, 2}}, {{{0, 1}, {0, 2}}}, StoreCompressor::kLz4));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(io_of(r->get_document_bytes(0).error()).kind, IoErrorKind::kInvalidData);
}

// Every truncation and random byte flips of small stores: the right bytes or an error, never a
// crash, and never an allocation the input cannot justify.
TEST(StoreReaderTest, TruncatedAndFlippedStoresNeverCrash) {
  std::mt19937 rng(9);
  const std::vector<Doc> docs = random_docs(30, 60, rng);
  for (StoreCompressor compressor : {StoreCompressor::kNone, StoreCompressor::kLz4}) {
    const std::vector<std::uint8_t> good = testing::write_store(docs, {compressor, 200});
    auto exercise = [&](const std::vector<std::uint8_t>& body) {
      // Reset before the open, so the skip index and the trailer count towards the bound too.
      wendrix::testing::largest_allocation = 0;
      auto reader = testing::open_store(body, 2);
      if (reader) {
        // Two ids past the end are tried as well. Only lengths and allocations are checked, not
        // contents: the format has no checksum, so a flipped letter in an uncompressed document
        // gives other bytes and no error.
        for (std::uint32_t id = 0; id < docs.size() + 2; ++id) {
          auto bytes = reader->get_document_bytes(id);
          if (bytes) {
            // LZ4 expands its input by at most about 255 to 1, so 300 times the body leaves some
            // room.
            EXPECT_LE(bytes->len(), 300 * body.size());
          }
        }
        StoreReader::RawIter iter = reader->iter_raw(nullptr);
        // Capped because a flipped skip index can claim a huge number of documents, and each
        // failing one still yields an item.
        for (int i = 0; i < 100 && iter.next(); ++i) {
        }
      }
      // The 64 KiB allow for allocations that do not depend on the input, which matter most for
      // very short bodies.
      EXPECT_LE(wendrix::testing::largest_allocation, 64 * 1024 + 300 * body.size());
    };
    // Every proper prefix, from the empty body to the one that lacks a single byte.
    for (std::size_t len = 0; len < good.size(); ++len) {
      exercise(
          std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)));
    }
    auto reader = testing::open_store(good);
    // The last block ends where the skip index begins, so the end of the last checkpoint separates
    // the two regions.
    const std::size_t skip_start = testing::checkpoints_of(*reader).back().byte_range.end;
    const std::size_t trailer_start = good.size() - 28;
    // Flips confined to one region at a time, so each region's checks are reached.
    const std::vector<std::pair<std::size_t, std::size_t>> regions = {
        {0, skip_start}, {skip_start, trailer_start}, {trailer_start, good.size()}};
    for (const auto& [from, to] : regions) {
      for (int round = 0; round < 300; ++round) {
        std::vector<std::uint8_t> body = good;
        const int flips = 1 + rng() % 3;
        // Each flip inverts one bit of one byte within the region, which must not be empty for the
        // remainder to be defined. Two flips can meet on the same bit and cancel out, and then the
        // intact store is simply run again.
        for (int f = 0; f < flips; ++f) body[from + rng() % (to - from)] ^= 1 << (rng() % 8);
        exercise(body);
      }
    }
  }
}

}  // namespace
}  // namespace wendrix::store
