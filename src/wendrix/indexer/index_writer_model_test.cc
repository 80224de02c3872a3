// Random adds, deletes, commits and merges against a model of the live documents.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment_reader.h"
#include "wendrix/indexer/index_writer.h"
#include "wendrix/query/term_query.h"
#include "wendrix/store/store_reader.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::indexer {
namespace {

using schema::Field;
using schema::Term;

// Small on purpose: with up to 25 rounds of 40 operations, keys repeat often, so deletes usually
// have earlier documents to hit. read_index probes exactly the keys 0 to kKeys - 1, so a document
// added under a larger key would go unseen.
constexpr std::uint32_t kKeys = 40;

// Per key: the number of live documents and the notes their stored forms must carry.
using Model = std::map<std::uint32_t, std::multiset<std::string>>;

// The key is stored as a number, which deletes and read_index look up by term, and again inside
// the note, which read_index gets back from the store. doc_for(7, 12) carries the note "v7.12";
// its body "k7" has no "v", so it cannot be mistaken for the note.
testing::CompactDoc doc_for(std::uint32_t key, std::uint32_t version) {
  testing::CompactDoc doc;
  (void)doc.add_field(testing::kNum, testing::OwnedValue::u64(key));
  (void)doc.add_field(testing::kBody, testing::OwnedValue::str("k" + std::to_string(key)));
  (void)doc.add_field(testing::kNote, testing::OwnedValue::str(
                                          "v" + std::to_string(key) + "." + std::to_string(version)));
  return doc;
}

// Rebuilds the model from the index alone: postings give the documents of a key, the alive check
// drops deleted ones, and the store supplies the note. A key with no live document gets no entry,
// just as the test erases a deleted key from its model, so the two maps compare equal directly.
Model read_index(const index::Index& index) {
  Model seen;
  // As index readers do: meta.json is read and its segments opened under the meta lock, so a
  // merge ending meanwhile cannot collect their files in between.
  std::vector<index::SegmentReader> readers;
  {
    auto meta_lock = index.directory().acquire_lock(directory::META_LOCK);
    EXPECT_TRUE(meta_lock.has_value());
    auto segments = index.searchable_segments();
    EXPECT_TRUE(segments.has_value());
    for (const index::Segment& segment : *segments) {
      auto reader = index::SegmentReader::open(segment);
      EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
      readers.push_back(std::move(*reader));
    }
  }
  for (const index::SegmentReader& opened : readers) {
    const index::SegmentReader* reader = &opened;
    auto store = store::StoreReader::open(reader->doc_store_file(), 1);
    EXPECT_TRUE(store.has_value());
    for (std::uint32_t key = 0; key < kKeys; ++key) {
      auto weight = query::TermQuery(Term::from_field_u64(Field(testing::kNum), key),
                                     schema::IndexRecordOption::kBasic)
                        .weight(query::ScoringMode::disabled(index.schema(), nullptr));
      auto done = (*weight)->for_each_no_score(*reader, [&](std::span<const query::DocId> docs) {
        for (query::DocId d : docs) {
          // Postings can still name a deleted document, so without this check replaced versions
          // would be counted as live.
          if (!reader->is_alive(d)) continue;
          auto bytes = store->get_document_bytes(d);
          ASSERT_TRUE(bytes.has_value());
          const std::string_view text = bytes->as_string_view();
          // The note is the stored text "v<key>.<version>".
          const std::string prefix = "v" + std::to_string(key) + ".";
          // The search runs over the raw stored bytes. The dot in the prefix keeps key 1 from
          // matching a note of key 12: "v1." does not occur in "v12.3".
          auto at = text.find(prefix);
          ASSERT_NE(at, std::string_view::npos);
          auto end = at + prefix.size();
          while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
          seen[key].insert(std::string(text.substr(at, end - at)));
        }
      });
      EXPECT_TRUE(done.has_value());
    }
  }
  return seen;
}

TEST(IndexWriterModelTest, RandomOperationsMatchTheModel) {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = testing::create_index(ram, testing::every_type_schema());
  // The fixed processor count keeps the split into workers the same on every machine.
  auto writer = std::move(*IndexWriter::create(index, 40'000'000, 2));
  auto eager = std::make_shared<LogMergePolicy>();
  eager->min_num_segments = 2;
  writer->segment_updater().set_merge_policy(eager);
  std::mt19937 rng(4711);
  Model model;
  std::uint32_t version = 0;
  for (int round = 0; round < 25; ++round) {
    const int ops = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < ops; ++i) {
      const std::uint32_t key = rng() % kKeys;
      // Draws 2 and 3 add without deleting, so a key can have several live documents at once,
      // hence the multiset in the model.
      switch (rng() % 4) {
        case 0:
          writer->delete_term(Term::from_field_u64(Field(testing::kNum), key));
          model.erase(key);
          break;
        case 1:  // an update: the old versions go, the new one stays
          writer->delete_term(Term::from_field_u64(Field(testing::kNum), key));
          model.erase(key);
          [[fallthrough]];
        default: {
          // Never reset, so every note is unique in the run and a lost or doubled document shows
          // up as a difference.
          ++version;
          ASSERT_TRUE(writer->add_document(doc_for(key, version)).has_value());
          model[key].insert("v" + std::to_string(key) + "." + std::to_string(version));
        }
      }
    }
    ASSERT_TRUE(writer->commit("r" + std::to_string(round)).has_value());
    // About half the rounds compare after merges have ended, the others while some may still be
    // running; neither may change what a reader finds.
    if (rng() % 2 == 0) writer->segment_updater().merge_inventory().wait_until_empty();
    EXPECT_EQ(read_index(index), model) << "round " << round;
    EXPECT_EQ(index.load_metas()->payload, std::optional<std::string>("r" + std::to_string(round)));
  }
  // The last round may have skipped its wait, and the segment count below is settled only once no
  // merge is running.
  writer->segment_updater().merge_inventory().wait_until_empty();
  EXPECT_EQ(read_index(index), model);
  // Everything sits in one level, and the eager policy has merged it down.
  EXPECT_LE(index.load_metas()->segments.size(), 1u);
  EXPECT_TRUE(index.validate_checksum()->empty());
}

}  // namespace
}  // namespace wendrix::indexer
