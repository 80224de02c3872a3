/*
 * Checks the composite format byte for byte and by reading it back. A small fixture writes
 * sub-files through a managed directory, so the footer is added and removed as in real use, and
 * hands back either the raw bytes or an opened file. Damaged tables are instead given to
 * CompositeFile::open directly as byte vectors, without writer or footer.
 */
#include "wendrix/directory/composite_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/directory/managed_directory.h"
#include "wendrix/directory/ram_directory.h"

namespace wendrix::directory {
namespace {

using wendrix_common::FileSlice;

std::vector<std::uint8_t> hex(std::initializer_list<int> bytes) {
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// write() has to come before body() and open(), which both read the file it leaves in the
// directory.
struct Composite {
  RamDirectory ram;
  ManagedDirectory managed = *ManagedDirectory::wrap(ram.box_clone());

  // Writes sub-files of the given sizes (each byte is the sub-file's position) and closes.
  void write(const std::vector<std::pair<FileAddr, std::size_t>>& subs) {
    CompositeWrite composite = CompositeWrite::wrap(*managed.open_write("seg.idx"));
    for (std::size_t i = 0; i < subs.size(); ++i) {
      auto& stream = composite.for_field_with_idx(subs[i].first.field, subs[i].first.idx);
      // Position 0 is filled with a, position 1 with b and so on, so a slice with wrong bounds
      // would show a neighbour's letter.
      const std::string body(subs[i].second, static_cast<char>('a' + i));
      ASSERT_TRUE(stream.write_str(body).has_value());
    }
    ASSERT_TRUE(std::move(composite).close().has_value());
  }
  // The file without its footer, as the managed directory hands it out.
  std::vector<std::uint8_t> body() {
    auto bytes = managed.open_read("seg.idx")->read_bytes();
    return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
  }
  CompositeFile open() {
    auto file = CompositeFile::open(*managed.open_read("seg.idx"));
    EXPECT_TRUE(file.has_value()) << file.error().message;
    return std::move(*file);
  }
};

TEST(CompositeFileTest, TwoSubFilesGiveTheDocumentedTable) {
  Composite c;
  c.write({{{1, 0}, 10}, {{3, 0}, 5}});
  const std::vector<std::uint8_t> body = c.body();
  // 15 bytes of data, 13 of table (one for the count and six for each entry) and 4 for the table
  // length.
  ASSERT_EQ(body.size(), 15u + 13u + 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(body.begin() + 15, body.end()),
            hex({0x82, 0x80, 0x01, 0x00, 0x00, 0x00, 0x80, 0x8a, 0x03, 0x00, 0x00, 0x00, 0x80, 0x0d,
                 0x00, 0x00, 0x00}));
  EXPECT_TRUE(c.managed.validate_checksum("seg.idx").value());

  CompositeFile file = c.open();
  EXPECT_EQ(file.open_read(1)->read_bytes()->as_string_view(), std::string(10, 'a'));
  EXPECT_EQ(file.open_read(3)->read_bytes()->as_string_view(), std::string(5, 'b'));
  EXPECT_FALSE(file.open_read(2).has_value());
  // Field 1 exists only with idx 0, so the lookup must compare both parts of the address.
  EXPECT_FALSE(file.open_read_with_idx(1, 1).has_value());
}

TEST(CompositeFileTest, EmptyCompositeAndEmptySubFiles) {
  Composite none;
  none.write({});
  // No sub-files still leaves a table: a count of zero in one byte, then the length 1.
  EXPECT_EQ(none.body(), hex({0x80, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(none.open().open_read(0).has_value());
  EXPECT_FALSE(CompositeFile::empty().open_read(0).has_value());

  Composite with_empty;
  // Field 4 shares its start with the next sub-file, and field 6 starts where the table does. Both
  // must be found with length 0 and not reported as absent.
  with_empty.write({{{4, 0}, 0}, {{5, 2}, 3}, {{6, 0}, 0}});
  CompositeFile file = with_empty.open();
  for (FieldId field : {4u, 6u}) {
    auto sub = file.open_read(field);
    ASSERT_TRUE(sub.has_value()) << field;
    EXPECT_EQ(sub->len(), 0u);
  }
  EXPECT_EQ(file.open_read_with_idx(5, 2)->len(), 3u);
}

TEST(CompositeFileTest, LargeOffsetsUseMultiByteVInts) {
  Composite c;
  // Both 200 and 300 exceed the 127 that fits in one VInt byte: 200 is 72 + 1 * 128 and 300 is 44
  // + 2 * 128, low part first. The table is therefore 1 + 6 + 8 = 15 bytes.
  c.write({{{7, 0}, 200}, {{8, 300}, 1}});
  const std::vector<std::uint8_t> body = c.body();
  // count, (0, 7, 0), (200 = 48 81, 8, 300 = 2c 82)
  const std::vector<std::uint8_t> table =
      hex({0x82, 0x80, 0x07, 0x00, 0x00, 0x00, 0x80, 0x48, 0x81, 0x08, 0x00, 0x00, 0x00, 0x2c, 0x82,
           0x0f, 0x00, 0x00, 0x00});
  EXPECT_EQ(std::vector<std::uint8_t>(body.end() - table.size(), body.end()), table);
  CompositeFile file = c.open();
  EXPECT_EQ(file.open_read(7)->len(), 200u);
  EXPECT_EQ(file.open_read_with_idx(8, 300)->read_bytes()->as_string_view(), "b");
}

TEST(CompositeFileTest, CorruptTablesAreRefusedWithoutReadingOutside) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;  // nullptr: any error
  };
  // In the sub-file case the table begins at 1 but the entry starts at 5. In the huge count case
  // all four table bytes belong to the count, 4194303, so reading the first entry already fails.
  const std::vector<Case> cases = {
      {"shorter than the length", hex({0x01, 0x00}), "failed to fill whole buffer"},
      {"table longer than the file", hex({0x80, 0x09, 0x00, 0x00, 0x00}), nullptr},
      {"table cut inside a VInt", hex({0x05, 0x01, 0x00, 0x00, 0x00}),
       "Reach end of buffer while reading VInt"},
      {"table cut inside a field id", hex({0x81, 0x80, 0x01, 0x03, 0x00, 0x00, 0x00}),
       "failed to fill whole buffer"},
      {"sub-file past the table",
       hex({'x', 0x81, 0x85, 0x01, 0x00, 0x00, 0x00, 0x80, 0x07, 0x00, 0x00, 0x00}), nullptr},
      {"huge count", hex({0x7f, 0x7f, 0x7f, 0x81, 0x04, 0x00, 0x00, 0x00}),
       "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = CompositeFile::open(FileSlice::from_vec(c.bytes));
    ASSERT_FALSE(file.has_value());
    if (c.message) {
      EXPECT_EQ(file.error().message, c.message);
    }
  }
}

TEST(CompositeFileTest, AnAddressBegunTwiceStopsTheWriter) {
  Composite c;
  CompositeWrite composite = CompositeWrite::wrap(*c.managed.open_write("twice.idx"));
  composite.for_field(1);
  // The address is taken as soon as it is begun, so the second call stops even though nothing was
  // written in between.
  EXPECT_THROW(composite.for_field(1), base::ThreadStop);
}

}  // namespace
}  // namespace wendrix::directory
