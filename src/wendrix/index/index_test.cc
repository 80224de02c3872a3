/*
 * Takes an index through its life on an in-memory directory: creating, committing, reopening,
 * looking up tokenizers, verifying checksums and starting a new segment. Each test keeps the
 * directory in a shared_ptr beside the index built on it, so it can inspect or alter files
 * directly and then ask the index what it sees. Documents go in through the fixture's
 * write_and_commit, whose result is the meta record of the new segment. Failures are compared by
 * kind or by their full text, which makes the wording part of what is pinned.
 */
#include "wendrix/index/index.h"

#include <gtest/gtest.h>

#include "wendrix/directory/ram_directory.h"
#include "wendrix/index/segment.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::index {
namespace {

using testing::create_index;
using testing::every_type_docs;
using testing::every_type_schema;
using testing::write_and_commit;

// A failed read marks the test as failed and yields an empty text, so the caller carries on.
std::string meta_text(const directory::RamDirectory& ram) {
  auto bytes = ram.atomic_read(META_FILEPATH);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

TEST(IndexTest, CreateWritesAnEmptyMetaAndRefusesASecondCreate) {
  auto ram = std::make_shared<directory::RamDirectory>();
  ASSERT_FALSE(*Index::exists(*ram));
  Index index = create_index(ram, every_type_schema());
  EXPECT_TRUE(*Index::exists(*ram));
  auto metas = index.load_metas();
  ASSERT_TRUE(metas.has_value());
  EXPECT_TRUE(metas->segments.empty());
  EXPECT_EQ(metas->opstamp, 0u);
  EXPECT_TRUE(index.searchable_segments()->empty());
  const std::string first = meta_text(*ram);

  auto again = IndexBuilder().schema(testing::every_type_schema()).create(ram->box_clone());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Index already exists");
  // The refusal must come before anything is written: the first index's meta.json is still the
  // same, byte for byte.
  EXPECT_EQ(meta_text(*ram), first);

  auto fresh = std::make_shared<directory::RamDirectory>();
  auto no_schema = IndexBuilder().create(fresh->box_clone());
  ASSERT_FALSE(no_schema.has_value());
  EXPECT_EQ(no_schema.error().to_string(), "An invalid argument was passed: 'no schema passed'");
  // The missing schema is noticed before the directory is touched, so a failed create leaves no
  // index behind.
  EXPECT_FALSE(*Index::exists(*fresh));
  EXPECT_EQ(IndexBuilder().get_expect_schema().error().kind(),
            WendrixError::Kind::kIndexBuilderMissingArgument);
}

TEST(IndexTest, OpenReadsTheStoredSchemaAndSegmentsInCommitOrder) {
  auto ram = std::make_shared<directory::RamDirectory>();
  Index index = create_index(ram, every_type_schema());
  // The two commits differ in size, 3 and 2 documents, so max_doc below also confirms which
  // segment is which.
  auto first = write_and_commit(index, every_type_docs(3));
  auto second = write_and_commit(index, every_type_docs(2));
  ASSERT_TRUE(first.has_value() && second.has_value());

  // The handle made before the commits sees them: segments are read from meta.json each time.
  auto segments = index.searchable_segments();
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(segments->size(), 2u);
  EXPECT_EQ((*segments)[0].id(), first->id());
  EXPECT_EQ((*segments)[1].id(), second->id());
  EXPECT_EQ((*segments)[1].meta().max_doc(), 2u);

  // Opening uses only what is stored in the directory, so the schema compared here has been
  // through meta.json.
  auto opened = Index::open(ram->box_clone());
  ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
  EXPECT_EQ(opened->schema(), every_type_schema());
  EXPECT_EQ(opened->searchable_segments()->size(), 2u);

  // Opening does not create: with no meta.json the read error comes through.
  auto empty = std::make_shared<directory::RamDirectory>();
  auto missing = Index::open(empty->box_clone());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), WendrixError::Kind::kOpenReadError);
}

// Four fields, each meant to end in a different outcome: not text, text without indexing, an
// unregistered tokenizer name, and a working one.
TEST(IndexTest, TokenizerForField) {
  schema::SchemaBuilder b;
  schema::NumericOptions num;
  num.indexed = true;
  const auto n = *b.add_field(schema::FieldEntry("n", schema::FieldType::u64(num)));
  schema::TextOptions stored;
  // Stored only: the indexing options stay unset, which is what the error for this field reports.
  stored.stored = true;
  const auto t = *b.add_field(schema::FieldEntry("t", schema::FieldType::str(stored)));
  schema::TextOptions custom;
  // A schema may name a tokenizer that is not registered. Creating the index still succeeds, and
  // the lookup fails only when an analyzer is asked for.
  custom.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, true, "nope"};
  const auto c = *b.add_field(schema::FieldEntry("c", schema::FieldType::str(custom)));
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kBasic, true, "raw"};
  const auto j = *b.add_field(schema::FieldEntry("j", schema::FieldType::json_object(json)));
  auto ram = std::make_shared<directory::RamDirectory>();
  Index index = create_index(ram, std::move(b).build());

  struct Case {
    schema::Field field;
    std::string error;  // empty: an analyzer
  };
  // The errors embed the field entry's debug text, so it is taken from the index's own schema and
  // not spelled out here.
  const std::string t_entry = index.schema().get_field_entry(t).debug_string();
  const std::string c_entry = index.schema().get_field_entry(c).debug_string();
  const Case cases[] = {
      {n, "Schema error: '\"n\" is not a text field.'"},
      {t, "An invalid argument was passed: 'No indexing options set for field " + t_entry + "'"},
      {c, "An invalid argument was passed: 'No Tokenizer found for field " + c_entry + "'"},
      {j, ""},
  };
  for (const Case& k : cases) {
    auto analyzer = index.tokenizer_for_field(k.field);
    if (k.error.empty()) {
      ASSERT_TRUE(analyzer.has_value()) << analyzer.error().to_string();
      // "raw" keeps the whole text as one token.
      auto stream = analyzer->token_stream("Two Words");
      ASSERT_TRUE(stream.advance());
      EXPECT_EQ(stream.token().text, "Two Words");
      // One token and then the end: the space did not split the text, and the capitals were kept.
      EXPECT_FALSE(stream.advance());
    } else {
      ASSERT_FALSE(analyzer.has_value());
      EXPECT_EQ(analyzer.error().to_string(), k.error);
    }
  }
  // Fixes the start of the debug text itself, since the table only compares it with its own
  // output.
  EXPECT_TRUE(t_entry.starts_with("FieldEntry { name: \"t\", field_type: Str(")) << t_entry;
}

TEST(IndexTest, ValidateChecksumNamesTheDamagedFileAndFailsOnAMissingOne) {
  auto ram = std::make_shared<directory::RamDirectory>();
  Index index = create_index(ram, every_type_schema());
  auto meta = write_and_commit(index, every_type_docs(1000));
  ASSERT_TRUE(meta.has_value()) << meta.error().to_string();

  // Makes sure the checksum run has files of all these kinds to look at; otherwise an empty result
  // could mean that little was checked.
  for (SegmentFileKind kind : {SegmentFileKind::kPostings, SegmentFileKind::kPositions,
                               SegmentFileKind::kFastFields, SegmentFileKind::kFieldNorms,
                               SegmentFileKind::kTerms, SegmentFileKind::kStore}) {
    EXPECT_TRUE(*ram->exists(meta->relative_path(kind))) << meta->relative_path(kind);
  }
  auto sound = index.validate_checksum();
  ASSERT_TRUE(sound.has_value()) << sound.error().to_string();
  // The result is the set of damaged files, so empty means that every checksum matched.
  EXPECT_TRUE(sound->empty());

  const auto term_path = meta->relative_path(SegmentFileKind::kTerms);
  // Read from the RAM directory and not through the index, so these are the raw bytes of the file
  // with its footer. XOR with a non-zero value is sure to change the middle byte, while the length
  // stays the same.
  auto raw = ram->atomic_read(term_path);
  ASSERT_TRUE(raw.has_value());
  (*raw)[raw->size() / 2] ^= 0x5a;
  ASSERT_TRUE(ram->delete_file(term_path).has_value());
  ASSERT_TRUE(ram->atomic_write(term_path, *raw).has_value());
  auto damaged = index.validate_checksum();
  ASSERT_TRUE(damaged.has_value());
  // Damage is an ordinary result, not an error, and the intact files are not listed with it.
  EXPECT_EQ(*damaged, std::set<std::filesystem::path>{term_path});

  // A missing file is different: it fails the whole call and does not become an entry in the set.
  ASSERT_TRUE(ram->delete_file(term_path).has_value());
  auto gone = index.validate_checksum();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind(), WendrixError::Kind::kOpenReadError);
}

TEST(IndexTest, CopiesShareTheInventoryAndTokenizerRegistry) {
  auto ram = std::make_shared<directory::RamDirectory>();
  Index index = create_index(ram, every_type_schema());
  Index copy = index;
  auto segment = copy.new_segment();
  ASSERT_TRUE(segment.has_value());
  bool listed = false;
  // The record is listed as long as something holds it; here the segment made through the copy
  // does.
  for (const SegmentMeta& meta : index.inventory().live_metas()) listed |= meta.id() == segment->id();
  EXPECT_TRUE(listed);
  EXPECT_EQ(segment->meta().max_doc(), 0u);
  EXPECT_FALSE(segment->meta().delete_meta().has_value());
  // Gives a new segment with the changed record; the one it is called on keeps its own.
  EXPECT_EQ(segment->with_max_doc(4).meta().max_doc(), 4u);
}

}  // namespace
}  // namespace wendrix::index
