/*
 * Checks the one-byte length code, then the path a length takes through the writer, the serialized
 * file and the readers. The code tests compare the table and the encoder with fixed rows and with
 * a linear scan. The writer tests share mixed_schema, in which only fields 0 and 3 get fieldnorms,
 * and they run in the order the writer is used: record by increasing document, pad to the document
 * count, serialize, reopen. The last test covers the uniform reader, which needs no file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"
#include "wendrix/fieldnorm/code.h"
#include "wendrix/fieldnorm/reader.h"
#include "wendrix/fieldnorm/serializer.h"
#include "wendrix/fieldnorm/writer.h"

namespace wendrix::fieldnorm {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;

TEST(FieldnormCodeTest, TableRowsAndEncodingBuckets) {
  // The rows sit at the edges of the formula: 40 is the last id equal to its length, 48 ends the
  // first group and 49 starts the next. For id 49, j = 8, k = 2 and r = 1, which gives 24 + 9 * 4
  // = 60.
  const std::vector<std::pair<int, std::uint32_t>> rows = {
      {0, 0},       {40, 40},      {41, 42},         {48, 56},          {49, 60},
      {64, 152},    {100, 3096},   {128, 32792},     {200, 16777240},   {254, 1879048216},
      {255, 2013265944}};
  for (const auto& [id, value] : rows) EXPECT_EQ(FIELDNORM_VALUES[id], value) << id;
  // The binary search in encode_fieldnorm depends on strictly rising values.
  for (int id = 1; id < 256; ++id) EXPECT_LT(FIELDNORM_VALUES[id - 1], FIELDNORM_VALUES[id]);

  // Lengths between two table values fall to the lower id: 41 has no id of its own and becomes 40,
  // and 57 shares id 48 with 56. Anything above the last value, up to the largest 32-bit number,
  // stays at 255.
  const std::vector<std::pair<std::uint32_t, int>> encodings = {
      {0, 0},          {40, 40},        {41, 40},         {42, 41},
      {43, 41},        {56, 48},        {57, 48},         {60, 49},
      {32791, 127},    {32792, 128},    {2013265943, 254}, {2013265944, 255},
      {4294967295u, 255}};
  for (const auto& [v, id] : encodings) EXPECT_EQ(encode_fieldnorm(v), id) << v;
}

TEST(FieldnormCodeTest, EncodingIsTheLargestIdNotAboveTheValue) {
  // Against a linear scan, around every bucket edge.
  auto linear = [](std::uint32_t v) {
    int best = 0;
    // The table rises, so the last hit is the largest fitting id. Value 0 fits any length, so
    // there is always a hit.
    for (int id = 0; id < 256; ++id) {
      if (FIELDNORM_VALUES[id] <= v) best = id;
    }
    return best;
  };
  for (int id = 0; id < 256; ++id) {
    for (std::int64_t d = -1; d <= 1; ++d) {
      // Computed in 64 bits so that 0 - 1 is a real -1 and gets skipped, rather than wrapping to a
      // huge length.
      const std::int64_t v = std::int64_t{FIELDNORM_VALUES[id]} + d;
      if (v < 0 || v > 0xFFFFFFFFll) continue;
      const auto value = static_cast<std::uint32_t>(v);
      ASSERT_EQ(encode_fieldnorm(value), linear(value)) << value;
      ASSERT_LE(decode_fieldnorm(encode_fieldnorm(value)), value);
      if (value <= 40) {
        ASSERT_EQ(decode_fieldnorm(encode_fieldnorm(value)), value);
      }
    }
  }
}

// Field ids follow the order of the add_field calls, and the tests use the bare numbers, so a new
// field belongs at the end. Each field without fieldnorms covers a different reason for having
// none, such as a switched-off flag or a missing index.
schema::Schema mixed_schema() {
  schema::SchemaBuilder builder;
  schema::TextOptions text;
  text.indexing = schema::TextFieldIndexing{};
  // A copy of the body options, so title differs from body in the fieldnorms flag alone.
  schema::TextOptions text_no_norms = text;
  text_no_norms.indexing->fieldnorms = false;
  schema::NumericOptions num;
  num.indexed = true;
  num.fieldnorms = true;
  // Asks for fieldnorms without being indexed, which is not enough to get them.
  schema::NumericOptions num_not_indexed;
  num_not_indexed.fieldnorms = true;
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing{};
  EXPECT_TRUE(builder.add_field(FieldEntry("body", FieldType::str(text))).has_value());        // 0
  EXPECT_TRUE(builder.add_field(FieldEntry("json", FieldType::json_object(json))).has_value());  // 1
  EXPECT_TRUE(builder.add_field(FieldEntry("facet", FieldType::facet({}))).has_value());       // 2
  EXPECT_TRUE(builder.add_field(FieldEntry("count", FieldType::u64(num))).has_value());        // 3
  EXPECT_TRUE(
      builder.add_field(FieldEntry("title", FieldType::str(text_no_norms))).has_value());      // 4
  EXPECT_TRUE(
      builder.add_field(FieldEntry("rank", FieldType::f64(num_not_indexed))).has_value());     // 5
  EXPECT_TRUE(builder.add_field(FieldEntry("plain", FieldType::str({}))).has_value());         // 6
  return std::move(builder).build();
}

TEST(FieldNormsWriterTest, OnlyFieldsThatAskForFieldnormsGetThem) {
  const schema::Schema schema = mixed_schema();
  EXPECT_EQ(FieldNormsWriter::fields_with_fieldnorm(schema.fields()),
            (std::vector<Field>{Field(0), Field(3)}));
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  // A field without fieldnorms has no id buffer at all, which shows as a null pointer rather than
  // an empty vector.
  EXPECT_EQ(writer.ids(Field(1)), nullptr);  // indexed JSON
  EXPECT_EQ(writer.ids(Field(2)), nullptr);  // facet
}

// The managed directory is built from ram, and members are initialized in declaration order, so
// ram has to come first.
struct SegmentFiles {
  directory::RamDirectory ram;
  directory::ManagedDirectory managed = *directory::ManagedDirectory::wrap(ram.box_clone());
};

TEST(FieldNormsWriterTest, RecordsPadsSerializesAndReadsBack) {
  const schema::Schema schema = mixed_schema();
  FieldNormsWriter writer = FieldNormsWriter::for_schema(schema);
  writer.record(0, Field(0), 3);
  writer.record(2, Field(0), 100);   // doc 1 missing: id 0
  writer.record(1, Field(3), 57);    // doc 0 missing for this field
  writer.record(1, Field(1), 9);     // no fieldnorms: ignored
  writer.record(1, Field(99), 9);    // beyond the schema: ignored
  // Field 0 ends at document 2 and field 3 at document 1; padding brings both to four entries,
  // with id 0 for the documents added.
  writer.pad_to_max_doc(4);
  EXPECT_EQ(*writer.ids(Field(0)), (std::vector<std::uint8_t>{3, 0, encode_fieldnorm(100), 0}));
  // 57 lies between 56 (id 48) and 60 (id 49), so it is stored as 48 and reads back as 56 below.
  EXPECT_EQ(*writer.ids(Field(3)), (std::vector<std::uint8_t>{0, 48, 0, 0}));

  SegmentFiles files;
  auto write = files.managed.open_write("seg.fieldnorm");
  ASSERT_TRUE(write.has_value());
  ASSERT_TRUE(writer.serialize(FieldNormsSerializer::from_write(std::move(*write))).has_value());

  auto readers = FieldNormReaders::open(*files.managed.open_read("seg.fieldnorm"));
  ASSERT_TRUE(readers.has_value());
  auto body = readers->reader_for_field(Field(0));
  ASSERT_TRUE(body.has_value() && body->has_value());
  EXPECT_EQ((*body)->num_docs(), 4u);
  EXPECT_EQ((*body)->id_of_doc(0), 3);
  // 100 lies between 96 (id 57) and 104 (id 58), so the length read back is 96.
  EXPECT_EQ((*body)->fieldnorm_of_doc(2), decode_fieldnorm(encode_fieldnorm(100)));
  EXPECT_EQ((*body)->fieldnorm_of_doc(1), 0u);
  auto count = readers->reader_for_field(Field(3));
  ASSERT_TRUE(count.has_value() && count->has_value());
  EXPECT_EQ((*count)->fieldnorm_of_doc(1), 56u);
  // Asking for a field without fieldnorms succeeds and yields an empty optional; it is not an
  // error.
  for (std::uint32_t f : {1u, 2u, 4u, 5u, 6u}) {
    auto none = readers->reader_for_field(Field(f));
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value()) << f;
  }
}

TEST(FieldNormsWriterTest, RecordingTheSameOrAnEarlierDocumentStops) {
  FieldNormsWriter writer = FieldNormsWriter::for_schema(mixed_schema());
  writer.record(3, Field(0), 1);
  // Document ids must strictly increase within a field: after document 3, both 3 again and the
  // earlier 2 are refused. The stop arrives as an exception, and FAIL is reached only if record
  // returns normally.
  for (std::uint32_t doc : {3u, 2u}) {
    try {
      writer.record(doc, Field(0), 1);
      FAIL() << doc;
    } catch (const base::ThreadStop& stop) {
      EXPECT_STREQ(stop.what(), "Cannot register a given fieldnorm twice");
    }
  }
}

TEST(FieldNormsWriterTest, SchemaWithoutFieldnormsWritesOnlyTheEmptyTable) {
  schema::SchemaBuilder builder;
  ASSERT_TRUE(builder.add_field(FieldEntry("facet", FieldType::facet({}))).has_value());
  FieldNormsWriter writer = FieldNormsWriter::for_schema(std::move(builder).build());
  // With no field to pad, this adds nothing to the file, whatever the document count.
  writer.pad_to_max_doc(10);
  SegmentFiles files;
  ASSERT_TRUE(writer.serialize(FieldNormsSerializer::from_write(
                                   std::move(*files.managed.open_write("seg.fieldnorm"))))
                  .has_value());
  // The whole file is compared byte by byte: the count takes the first byte, and the table length
  // follows as a four-byte little-endian number.
  auto bytes = files.managed.open_read("seg.fieldnorm")->read_bytes();
  // Count 0 (one VInt byte) and the table length 1.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end()),
            (std::vector<std::uint8_t>{0x80, 1, 0, 0, 0}));
}

// A uniform reader is built from a document count and one length, and gives the same answer for
// each document.
TEST(FieldNormReaderTest, UniformReaderAnswersForEveryDocument) {
  const FieldNormReader one = FieldNormReader::uniform(1000, 1);
  EXPECT_EQ(one.num_docs(), 1000u);
  EXPECT_EQ(one.id_of_doc(999), 1);
  EXPECT_EQ(one.fieldnorm_of_doc(0), 1u);
  // 57 is not a table value, so the id and the length part ways here: the id is the bucket's 48,
  // whose table value is 56.
  const FieldNormReader lossy = FieldNormReader::uniform(5, 57);
  EXPECT_EQ(lossy.id_of_doc(2), 48);
  EXPECT_EQ(lossy.fieldnorm_of_doc(2), 57u);  // the given value, not the bucket's bound
}

}  // namespace
}  // namespace wendrix::fieldnorm
