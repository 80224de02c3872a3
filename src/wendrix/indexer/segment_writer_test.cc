/*
 * Drives SegmentWriter through its whole life: for_segment sizes it from a budget, add_document
 * takes or refuses documents, and finalize consumes it and gives the opstamps in doc-id order. The
 * tests run on a directory in memory and mostly judge the writer by the files it leaves, opened
 * again with the composite-file, term dictionary, postings and fieldnorm readers. Segment meta is
 * copied before the writer takes the segment, because the file paths are needed after finalize.
 * Two themes recur: a refused document must leave no trace in ids, opstamps, norms or terms, and
 * terms must come out in byte order.
 */
#include "wendrix/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/directory/fault_directory.h"
#include "wendrix/directory/footer.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment.h"
#include "wendrix/directory/composite_file.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/postings/segment_postings.h"
#include "wendrix/termdict/termdict.h"
#include "wendrix/schema/document/owned_value.h"

namespace wendrix::indexer {
namespace {

using schema::FieldEntry;
using schema::FieldType;
using schema::document::CompactDoc;
using schema::document::OwnedValue;

// An index in memory whose fields are numbered in the order they are added: 0 is body, 1 is n, 2
// is d. The tests name fields by these numbers, so adding a field ahead of another changes what
// they write and read.
struct Fixture {
  std::shared_ptr<directory::RamDirectory> ram = std::make_shared<directory::RamDirectory>();
  schema::Schema schema;
  std::optional<index::Index> index;
  // Segment files go through the index's managed directory, which adds their footers.
  const directory::ManagedDirectory* managed = nullptr;

  // An unregistered tokenizer name must still get through here: the index is created regardless,
  // and the name is refused only when a SegmentWriter is made for it.
  explicit Fixture(std::string body_tokenizer = "default") {
    schema::SchemaBuilder builder;
    schema::TextOptions text;
    text.stored = true;
    text.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions,
                                              true, body_tokenizer};
    (void)builder.add_field(FieldEntry("body", FieldType::str(text)));
    schema::NumericOptions num;
    num.indexed = true;
    // For a number the fieldnorm counts the document's values of the field, so n holding 7 twice
    // has a norm of 2.
    num.fieldnorms = true;
    num.fast = true;
    num.stored = true;
    (void)builder.add_field(FieldEntry("n", FieldType::u64(num)));
    schema::DateOptions date;
    date.indexed = true;
    (void)builder.add_field(FieldEntry("d", FieldType::date(date)));
    schema = std::move(builder).build();
    // The index works on a clone of ram that shares its files, so a test can look at what was
    // written through ram itself, beneath the managed directory.
    auto created = index::IndexBuilder().schema(schema).create(ram->box_clone());
    EXPECT_TRUE(created.has_value());
    index.emplace(std::move(*created));
    // Taken only after the index has been emplaced, as the pointer refers to the directory that
    // this index hands out.
    managed = &index->directory();
  }

  index::Segment new_segment() {
    auto segment = index->new_segment();
    EXPECT_TRUE(segment.has_value());
    return std::move(*segment);
  }
};

// Values go in as listed, and a field may come more than once: {1, 7}, {1, 7} gives n two values,
// not one.
AddOperation op(std::uint64_t opstamp, std::vector<std::pair<std::uint32_t, OwnedValue>> values) {
  AddOperation out;
  out.opstamp = opstamp;
  for (auto& [field, value] : values) EXPECT_TRUE(out.document.add_field(field, value).has_value());
  return out;
}


// The bytes of one field's sub-file of a composite segment file.
std::vector<std::uint8_t> sub_file(const directory::Directory& ram, const index::SegmentMeta& meta,
                                   index::SegmentFileKind kind, std::uint32_t field) {
  // Whatever the parameter is called, the tests pass the managed directory here, not the RAM
  // directory under it.
  auto slice = ram.open_read(meta.relative_path(kind));
  // EXPECT is used in helpers that return a value, since ASSERT can only leave a function
  // returning void. A failure is recorded and the helper runs on.
  EXPECT_TRUE(slice.has_value());
  auto file = directory::CompositeFile::open(*slice);
  EXPECT_TRUE(file.has_value());
  auto sub = file->open_read(field);
  EXPECT_TRUE(sub.has_value());
  auto bytes = sub->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return {bytes->as_slice().begin(), bytes->as_slice().end()};
}

// Doc ids and positions of a text term of field 0, read back from the written files.
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> read_term(
    const directory::Directory& ram, const index::SegmentMeta& meta, std::string_view term) {
  auto terms_slice = ram.open_read(meta.relative_path(index::SegmentFileKind::kTerms));
  auto terms_file = directory::CompositeFile::open(*terms_slice);
  auto dict = termdict::TermDictionary::open(*terms_file->open_read(0));
  EXPECT_TRUE(dict.has_value());
  // Two layers come back: the outer one says whether the lookup worked, the inner one whether the
  // term is in the dictionary.
  auto info = dict->get({reinterpret_cast<const std::uint8_t*>(term.data()), term.size()});
  EXPECT_TRUE(info.has_value() && info->has_value()) << term;
  // EXPECT does not stop the function, so this return keeps a missing term from being dereferenced
  // below; the caller then compares against an empty list.
  if (!info.has_value() || !info->has_value()) return {};
  const postings::TermInfo ti = **info;
  const auto idx = sub_file(ram, meta, index::SegmentFileKind::kPostings, 0);
  const auto pos = sub_file(ram, meta, index::SegmentFileKind::kPositions, 0);
  // The two ranges have different origins: postings_range counts from 8 bytes into the field's
  // sub-file, positions_range from its very start. A postings range of 0 to 5 is therefore read
  // from bytes 8 to 12.
  auto sp = postings::SegmentPostings::open(
      ti.doc_freq,
      wendrix_common::OwnedBytes(std::vector<std::uint8_t>(
          idx.begin() + 8 + ti.postings_range.start, idx.begin() + 8 + ti.postings_range.end)),
      wendrix_common::OwnedBytes(std::vector<std::uint8_t>(
          pos.begin() + ti.positions_range.start, pos.begin() + ti.positions_range.end)),
      schema::IndexRecordOption::kWithFreqsAndPositions,
      schema::IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_TRUE(sp.has_value());
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  // The postings stand on their first document once opened, so each turn reads before it advances.
  // The count comes from doc_freq, and a fresh vector is needed each time because positions are
  // appended to it.
  for (std::uint32_t i = 0; i < ti.doc_freq; ++i) {
    std::vector<std::uint32_t> positions;
    sp->append_positions_with_offset(0, positions);
    out.emplace_back(sp->doc(), positions);
    sp->advance();
  }
  return out;
}

TEST(SegmentWriterTest, BudgetSizesTheTermTableOrIsRefused) {
  struct Case {
    std::uint64_t budget;
    std::size_t slots;  // 0: refused
  };
  // Slots are the largest power of two whose 8-byte slots stay strictly below a third of the
  // budget, in whole numbers. For 24,578 the third is 8,192, exactly the size of 1024 slots, so
  // even the smallest table is refused; one byte more gives 8,193 and it fits. The same step lies
  // at 49,155 and 12,582,915. The last case shows the cap: 1 GiB still gets 524,288 slots.
  const Case cases[] = {{24'578, 0},        {24'579, 1024},         {49'154, 1024},
                        {49'155, 2048},     {12'582'914, 262'144}, {12'582'915, 524'288},
                        {1ull << 30, 524'288}};
  for (const Case& c : cases) {
    Fixture fx;
    auto writer = SegmentWriter::for_segment(c.budget, fx.new_segment());
    if (c.slots == 0) {
      ASSERT_FALSE(writer.has_value()) << c.budget;
      // The message quotes the budget, so this text fits the table's single refused case; another
      // refused budget would need its own message.
      EXPECT_EQ(writer.error().to_string(),
                "An invalid argument was passed: 'per thread memory budget (=24578) is too "
                "small. Raise the memory budget or lower the number of threads.'");
    } else {
      ASSERT_TRUE(writer.has_value()) << c.budget;
      EXPECT_EQ(writer->term_index_slots(), c.slots) << c.budget;
      // Asked of a writer without documents: the reported usage must already cover the whole table
      // at 8 bytes a slot, not only the part filled so far.
      EXPECT_GE(writer->mem_usage(), c.slots * 8);
    }
  }
}

TEST(SegmentWriterTest, UnknownTokenizerIsRefusedAtCreation) {
  Fixture fx("no_such_tokenizer");
  auto writer = SegmentWriter::for_segment(1ull << 24, fx.new_segment());
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().to_string(),
            "Schema error: 'Error getting tokenizer for field: body'");
}

TEST(SegmentWriterTest, RefusedDocumentChangesNothing) {
  Fixture fx;
  index::Segment segment = fx.new_segment();
  const index::SegmentMeta meta = segment.meta();
  auto writer = SegmentWriter::for_segment(1ull << 24, segment);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->add_document(op(10, {{1, OwnedValue::u64(7)}, {1, OwnedValue::u64(7)}})));
  // The valid text comes first and the wrong value second, so a writer that recorded fields while
  // checking them would leave the terms a and b behind.
  auto bad = writer->add_document(op(11, {{0, OwnedValue::str("a b")}, {1, OwnedValue::str("x")}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Schema error: 'Expected a U64 for field \"n\"'");
  // This document must get doc id 1, right after the one with opstamp 10, as the refused one uses
  // up no id. Its two body values are kept apart by a value of n, and their positions must still
  // run on.
  ASSERT_TRUE(writer->add_document(op(12, {{0, OwnedValue::str("alpha beta")},
                                           {1, OwnedValue::u64(3)},
                                           {0, OwnedValue::str("gamma")}})));
  EXPECT_EQ(writer->max_doc(), 2u);
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().to_string();
  EXPECT_EQ(*opstamps, (std::vector<std::uint64_t>{10, 12}));

  // Fieldnorms: "7, 7" counts two values; two text values of two and one words count three.
  auto slice = fx.managed->open_read(meta.relative_path(index::SegmentFileKind::kFieldNorms));
  ASSERT_TRUE(slice.has_value());
  auto readers = fieldnorm::FieldNormReaders::open(*slice);
  ASSERT_TRUE(readers.has_value());
  auto n_norms = readers->reader_for_field(schema::Field(1));
  auto body_norms = readers->reader_for_field(schema::Field(0));
  ASSERT_TRUE(n_norms.has_value() && n_norms->has_value());
  ASSERT_TRUE(body_norms.has_value() && body_norms->has_value());
  EXPECT_EQ((*n_norms)->fieldnorm_of_doc(0), 2u);
  EXPECT_EQ((*n_norms)->fieldnorm_of_doc(1), 1u);
  // Doc 0 has no body at all and must still have an entry, with norm 0; otherwise the norm of doc
  // 1 would be read from the wrong place.
  EXPECT_EQ((*body_norms)->fieldnorm_of_doc(0), 0u);
  EXPECT_EQ((*body_norms)->fieldnorm_of_doc(1), 3u);

  // Positions run on across the values of one field, with a gap between values; the refused
  // document's words reached no postings.
  using Postings = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  // alpha and beta take positions 0 and 1, the gap between values skips 2, and gamma lands on 3.
  EXPECT_EQ(read_term(*fx.managed, meta, "alpha"), (Postings{{1, {0}}}));
  EXPECT_EQ(read_term(*fx.managed, meta, "beta"), (Postings{{1, {1}}}));
  EXPECT_EQ(read_term(*fx.managed, meta, "gamma"), (Postings{{1, {3}}}));
  auto dict_slice = fx.managed->open_read(meta.relative_path(index::SegmentFileKind::kTerms));
  auto dict_file = directory::CompositeFile::open(*dict_slice);
  auto dict = termdict::TermDictionary::open(*dict_file->open_read(0));
  ASSERT_TRUE(dict.has_value());
  // alpha, beta and gamma only: a term of the refused document would raise this count even if its
  // postings were empty.
  EXPECT_EQ(dict->num_terms(), 3u);
}

// A document that fails half way leaves nothing behind: a writer whose arenas run out in the
// middle of a document, and that is given a fast value its field cannot hold inside an array,
// writes the same segment, byte for byte, as a writer given only the documents it accepted.
TEST(SegmentWriterTest, FailedAddIsAllOrNothing) {
  // The numbering differs from Fixture's: here 0 is n, 1 is body and 2 is f.
  schema::SchemaBuilder builder;
  schema::NumericOptions num;
  num.indexed = true;
  num.fieldnorms = true;
  num.fast = true;
  num.stored = true;
  (void)builder.add_field(FieldEntry("n", FieldType::u64(num)));
  schema::TextOptions text;
  text.stored = true;
  text.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions,
                                            true, "default"};
  (void)builder.add_field(FieldEntry("body", FieldType::str(text)));
  // f is neither indexed nor stored, so a value it cannot hold is a matter for the fast field
  // writer alone.
  schema::NumericOptions fast_only;
  fast_only.fast = true;
  (void)builder.add_field(FieldEntry("f", FieldType::u64(fast_only)));
  const schema::Schema schema = std::move(builder).build();

  // Words of 36 letters: one arena page of term entries holds about 16,000 of them.
  std::string many_words = "alpha beta";
  // The numbers 100000 to 119999 make 20,000 distinct words, more than one page holds. The text
  // opens with alpha and beta, which the first document already has, so taking it back means both
  // dropping new terms and restoring the postings of old ones.
  for (int i = 0; i < 20000; ++i) {
    std::string word = "w" + std::to_string(100000 + i);
    word.resize(36, 'q');
    many_words += " " + word;
  }
  // failure is looked for as a part of the error message, not compared with the whole of it.
  struct Step {
    AddOperation op;
    std::string failure;  // empty: accepted
  };
  std::vector<Step> steps;
  steps.push_back({op(1, {{0, OwnedValue::u64(7)}, {1, OwnedValue::str("alpha beta gamma")},
                          {2, OwnedValue::u64(1)}}),
                   ""});
  // No accepted document has the value 8 in n, so its term would show up in the files if it were
  // left behind.
  steps.push_back({op(2, {{0, OwnedValue::u64(8)}, {1, OwnedValue::str(many_words)},
                          {2, OwnedValue::u64(2)}}),
                   "indexing memory arena is full"});
  // Adds to alpha and beta right after the failed document touched them; postings not fully
  // restored would change the doc ids or positions written here.
  steps.push_back({op(3, {{0, OwnedValue::u64(7)}, {1, OwnedValue::str("beta alpha alpha")},
                          {2, OwnedValue::u64(3)}}),
                   ""});
  // 5 fits the field and -1 does not, so the refusal comes after a good element of the same array.
  steps.push_back(
      {op(4, {{1, OwnedValue::str("gamma")},
              {2, OwnedValue::array({OwnedValue::u64(5), OwnedValue::i64(-1)})}}),
       "cannot be stored in fast field \"f\""});
  steps.push_back({op(5, {{0, OwnedValue::u64(7)}, {1, OwnedValue::str("gamma beta")},
                          {2, OwnedValue::u64(4)}}),
                   ""});

  using Files = std::vector<std::vector<std::uint8_t>>;
  // Runs the steps on a new index and returns the files' bytes in the order of
  // kAllSegmentFileKinds. Paths are left out, so two runs are compared by place in the list.
  auto write = [&](std::uint32_t arena_pages, bool accepted_only) -> Files {
    auto ram = std::make_shared<directory::RamDirectory>();
    auto index = index::IndexBuilder().schema(schema).create(ram->box_clone());
    EXPECT_TRUE(index.has_value());
    auto segment = index->new_segment();
    const index::SegmentMeta meta = segment->meta();
    auto writer = SegmentWriter::for_segment(1ull << 24, *segment, arena_pages);
    EXPECT_TRUE(writer.has_value());
    for (const Step& step : steps) {
      if (accepted_only && !step.failure.empty()) continue;
      auto added = writer->add_document(step.op);
      if (step.failure.empty()) {
        // The text after << is evaluated only if the expectation fails, so error() is not called
        // on a result that holds a value.
        EXPECT_TRUE(added.has_value()) << step.op.opstamp << ": " << added.error().to_string();
      } else if (added.has_value()) {
        ADD_FAILURE() << step.op.opstamp << " was accepted";
      } else {
        EXPECT_NE(added.error().to_string().find(step.failure), std::string::npos)
            << added.error().to_string();
      }
    }
    EXPECT_EQ(writer->max_doc(), 3u);
    auto opstamps = std::move(*writer).finalize();
    EXPECT_TRUE(opstamps.has_value());
    EXPECT_EQ(*opstamps, (std::vector<std::uint64_t>{1, 3, 5}));
    Files files;
    for (index::SegmentFileKind kind : index::kAllSegmentFileKinds) {
      // No deletes are applied in these runs, so no delete file is expected.
      if (kind == index::SegmentFileKind::kDelete) continue;
      // A file that was never written becomes an empty vector, which the expectation below
      // reports.
      files.push_back(
          ram->file_bytes(meta.relative_path(kind)).value_or(std::vector<std::uint8_t>{}));
      EXPECT_FALSE(files.back().empty());
    }
    return files;
  };
  // This run meets both failures under a one-page limit; the reference skips the refused steps and
  // has the largest limit. Equal bytes therefore also show that the page limit does not affect
  // what is written.
  const auto refusing = write(1, false);
  const auto reference = write(wendrix_stacker::kMaxPages, true);
  ASSERT_EQ(refusing.size(), reference.size());
  // Comparing inside EXPECT_TRUE prints just the number of the differing file, not two long byte
  // arrays.
  for (std::size_t i = 0; i < refusing.size(); ++i) EXPECT_TRUE(refusing[i] == reference[i]) << i;
}

// malloc may serve large blocks by mmap, and those are counted in hblkhd, not in uordblks. A sum
// without it could miss the term table entirely.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The term table, a third of the budget, is freed once the terms are collected, before the first
// of them is written. The table is allocated as it fills: the documents hold enough distinct
// terms to grow it to its whole size, and the list of those terms, which finalize holds from
// before the table is freed, counts in the heap at the first write.
TEST(SegmentWriterTest, TheTermTableIsFreedBeforeTheTermsAreWritten) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not the one mallinfo2 reports";
#else
  using namespace std::chrono_literals;
  Fixture fx;
  auto fault = std::make_shared<directory::FaultDirectory>(fx.ram->box_clone());
  // Opened again through the fault directory, so that this index's writes can be paused; fx.index
  // is not used for writing here.
  auto index = index::Index::open(fault->box_clone());
  ASSERT_TRUE(index.has_value());
  auto segment = index->new_segment();
  ASSERT_TRUE(segment.has_value());
  auto writer = SegmentWriter::for_segment(16ull << 20, *segment);
  ASSERT_TRUE(writer.has_value());
  const std::size_t table_bytes = writer->term_index_slots() * 8;
  ASSERT_GE(table_bytes, 4u << 20);
  // A table doubles once half full: more than a quarter of its slots' worth of terms.
  const std::size_t words_per_doc = table_bytes / 8 / 4 / 100 + 1;
  // A 16 MiB budget gives 524,288 slots, hence 1,311 words per document. The document number is
  // part of each word, so all 131,100 are distinct, just past the 131,072 at which a table of
  // 262,144 slots doubles to full size.
  for (std::uint64_t i = 0; i < 100; ++i) {
    std::string text;
    for (std::size_t w = 0; w < words_per_doc; ++w) {
      text += "w" + std::to_string(i) + "x" + std::to_string(w) + " ";
    }
    ASSERT_TRUE(writer->add_document(op(i, {{0, OwnedValue::str(text)}, {1, OwnedValue::u64(i)}})));
  }
  // Set before finalize starts, so that its first write to a term file cannot slip by.
  auto held = fault->pause_at("write:*.term");
  const std::size_t before = heap_in_use();
  std::optional<Result<std::vector<std::uint64_t>>> finalized;
  // finalize needs its own thread: it stops at the paused write, and this thread has to measure
  // the heap and then let it go.
  std::thread finalizer =
      base::spawn("finalize", [&] { finalized.emplace(std::move(*writer).finalize()); });
  // The outcome is only kept here and asserted after the join. Leaving the test now would destroy
  // a joinable std::thread, which ends the process, with the write still held.
  const bool arrived = held->wait_arrived(10'000ms);
  // Must be read before resume, while the term list is in memory and no term has been written.
  const std::size_t at_first_write = heap_in_use();
  held->resume();
  finalizer.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(finalized && *finalized) << finalized->error().to_string();
  EXPECT_EQ((*finalized)->size(), 100u);
  // One entry for each word plus one for each of the 100 values of n.
  const std::size_t term_list_bytes = (100 * words_per_doc + 100) * sizeof(postings::TermAddr);
  // From before to the first write the heap gains the term list and loses the table. The check
  // asks for a net drop of at least half the table, 2 MiB of 4, which leaves the other half as
  // room for whatever else finalize allocates. With the table still held, the list alone would
  // break the bound.
  EXPECT_LT(at_first_write + table_bytes / 2, before + term_list_bytes)
      << "heap " << before << " before finalize, " << at_first_write << " at the first term write";
#endif
}

TEST(SegmentWriterTest, FinalizedSegmentHasEveryFileWithAFooter) {
  Fixture fx;
  index::Segment segment = fx.new_segment();
  const index::SegmentMeta meta = segment.meta();
  auto writer = SegmentWriter::for_segment(1ull << 24, segment);
  ASSERT_TRUE(writer.has_value());
  // The remainder keeps body to a few terms shared by many documents, while n and d get a new
  // value in each.
  for (std::uint64_t i = 0; i < 1000; ++i) {
    auto added = writer->add_document(
        op(i, {{0, OwnedValue::str("doc number " + std::to_string(i % 17))},
               {1, OwnedValue::u64(i)},
               {2, OwnedValue::date(wendrix_common::DateTime::from_timestamp_secs(
                       static_cast<std::int64_t>(i)))}}));
    ASSERT_TRUE(added.has_value()) << added.error().to_string();
  }
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().to_string();
  ASSERT_EQ(opstamps->size(), 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) EXPECT_EQ((*opstamps)[i], i);
  for (auto kind : {index::SegmentFileKind::kPostings, index::SegmentFileKind::kPositions,
                    index::SegmentFileKind::kTerms, index::SegmentFileKind::kFieldNorms,
                    index::SegmentFileKind::kFastFields, index::SegmentFileKind::kStore}) {
    const auto path = meta.relative_path(kind);
    // Opened on the RAM directory itself, so extract_footer gets the raw file with the footer on
    // it.
    auto slice = fx.ram->open_read(path);
    ASSERT_TRUE(slice.has_value()) << path;
    auto footer = directory::Footer::extract_footer(*slice);
    EXPECT_TRUE(footer.has_value()) << path;
    // A checksum that does not match is a false inside a good result, not an error, so both layers
    // are checked.
    auto sound = fx.managed->validate_checksum(path);
    ASSERT_TRUE(sound.has_value()) << path;
    EXPECT_TRUE(*sound) << path;
  }

  // One changed byte in the term dictionary is caught by its checksum.
  const auto term_path = meta.relative_path(index::SegmentFileKind::kTerms);
  // The change is made beneath the managed directory: the bytes go back as they are, no new footer
  // is added, and the stored checksum remains that of the old content.
  auto raw = fx.ram->atomic_read(term_path);
  ASSERT_TRUE(raw.has_value());
  (*raw)[raw->size() / 2] ^= 0x01;
  ASSERT_TRUE(fx.ram->delete_file(term_path).has_value());
  ASSERT_TRUE(fx.ram->atomic_write(term_path, *raw).has_value());
  auto sound = fx.managed->validate_checksum(term_path);
  ASSERT_TRUE(sound.has_value());
  EXPECT_FALSE(*sound);
}

// Terms are sorted by their first 8 bytes before the rest is looked at: terms that share
// those bytes, end inside them, or carry zero bytes where a shorter term is padded, must still
// reach the dictionary in byte order.
TEST(SegmentWriterTest, TermsReachTheDictionaryInByteOrder) {
  using namespace std::string_literals;
  // In the keys of sort_terms, abcdefg alone, with one zero byte and with two all have the same
  // padded chunk; only the length, capped at 9, orders them as 7, 8, 9. abcdefghi and abcdefghij
  // tie even there and are settled by their next 8 bytes. The s suffix keeps the zero bytes, where
  // a plain literal would end at the first.
  const std::vector<std::string> terms = {
      "b", "a", "a\0"s, "a\0\0"s, "abcdefg", "abcdefgh", "abcdefgh\0"s, "abcdefghi",
      "abcdefgha", "abcdefgh\xc3\xbf", "abcdefgi", "\xc3\xbf", "abcdefghij", "abcdefghia",
      "abcdefg\0"s, "abcdefg\0\0"s, "\0"s, "zzzzzzzzzzzzzzzz", "zzzzzzzzzzzzzzzy"};
  // The raw tokenizer makes each value one whole term; the default one would split or alter these.
  Fixture fx("raw");
  index::Segment segment = fx.new_segment();
  const index::SegmentMeta meta = segment.meta();
  auto writer = SegmentWriter::for_segment(1ull << 24, segment);
  ASSERT_TRUE(writer.has_value());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    ASSERT_TRUE(writer->add_document(op(i, {{0, OwnedValue::str(terms[i])}})));
  }
  ASSERT_TRUE(std::move(*writer).finalize().has_value());
  auto slice = fx.managed->open_read(meta.relative_path(index::SegmentFileKind::kTerms));
  auto file = directory::CompositeFile::open(*slice);
  auto dict = termdict::TermDictionary::open(*file->open_read(0));
  ASSERT_TRUE(dict.has_value());
  std::vector<std::string> streamed;
  // The stream starts ahead of the first term, so advance comes before each key is read.
  for (auto stream = dict->stream(); stream.advance();) {
    streamed.emplace_back(reinterpret_cast<const char*>(stream.key().data()), stream.key().size());
  }
  // The list must stay free of repeats: the dictionary holds a term once, however many documents
  // have it.
  std::vector<std::string> expected = terms;
  std::sort(expected.begin(), expected.end());  // std::string compares as unsigned bytes
  EXPECT_EQ(streamed, expected);
}

TEST(SegmentWriterTest, TermEncodingsFollowValueOrder) {
  // Toward zero, -1.5 s becomes -1 s; rounding down would give -2 s.
  EXPECT_EQ(truncate_date_to_seconds(-1'500'000'000), -1'000'000'000);
  EXPECT_EQ(truncate_date_to_seconds(1'999'999'999), 1'000'000'000);
  // The two zeros compare equal as doubles yet get different terms, with -0.0 the lower one, as
  // the strict order below requires.
  EXPECT_NE(f64_to_term_u64(-0.0), f64_to_term_u64(0.0));
  const double ordered[] = {-1e300, -1.0, -0.0, 0.0, 0.5, 1.0, 1e300};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(f64_to_term_u64(ordered[i - 1]), f64_to_term_u64(ordered[i])) << ordered[i];
  }
  // The results are compared as unsigned numbers: a plain cast would turn -1 into the largest of
  // all and put it after 0.
  EXPECT_LT(i64_to_term_u64(-1), i64_to_term_u64(0));
  EXPECT_LT(i64_to_term_u64(INT64_MIN), i64_to_term_u64(INT64_MAX));
}

}  // namespace
}  // namespace wendrix::indexer

namespace wendrix::indexer {
namespace {

TEST(SegmentWriterTest, ValuesOfTheWrongKindAreRefusedAndEmptyDocumentsCount) {
  Fixture fx;
  auto writer = SegmentWriter::for_segment(1ull << 24, fx.new_segment());
  ASSERT_TRUE(writer.has_value());
  struct Case {
    std::uint32_t field;
    OwnedValue value;
    const char* error;  // nullptr: accepted
  };
  // Kinds are not converted: a signed 7 is refused for the unsigned field although the value would
  // fit.
  const Case cases[] = {
      {1, OwnedValue::str("7"), "Schema error: 'Expected a U64 for field \"n\"'"},
      {1, OwnedValue::i64(7), "Schema error: 'Expected a U64 for field \"n\"'"},
      {2, OwnedValue::u64(1), "Schema error: 'Expected a Date for field \"d\"'"},
      {0, OwnedValue::u64(1), nullptr},  // a text field passes over other kinds
      {1, OwnedValue::u64(1), nullptr},
  };
  std::uint32_t accepted = 0;
  for (const Case& c : cases) {
    auto added = writer->add_document(op(1, {{c.field, c.value}}));
    if (c.error == nullptr) {
      EXPECT_TRUE(added.has_value()) << c.field;
      ++accepted;
    } else {
      ASSERT_FALSE(added.has_value()) << c.error;
      EXPECT_EQ(added.error().to_string(), c.error);
    }
    // Checked after refusals too, on one writer shared by all cases, so a refused document that
    // took an id would show at once.
    EXPECT_EQ(writer->max_doc(), accepted);
  }
  // A document without values still takes a doc id and an opstamp.
  ASSERT_TRUE(writer->add_document(op(9, {})).has_value());
  auto opstamps = std::move(*writer).finalize();
  ASSERT_TRUE(opstamps.has_value()) << opstamps.error().to_string();
  // Both accepted cases were added with opstamp 1, and both are listed: there is one entry per
  // document, and repeats are kept.
  EXPECT_EQ(*opstamps, (std::vector<std::uint64_t>{1, 1, 9}));
}

}  // namespace
}  // namespace wendrix::indexer
