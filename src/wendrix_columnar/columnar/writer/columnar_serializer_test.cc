/*
 * Writes small files through ColumnarWriter and checks them in two ways: byte by byte against the
 * footer and directory layout, and by opening them again with the reader. The cases cover an empty
 * file, key order, declared columns without values, the switch from a full to an optional index,
 * the choice of numerical type and sorting of text ordinals within a row.
 */
#include "wendrix_columnar/columnar/writer/columnar_serializer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wendrix_columnar/columnar/columnar_test_util.h"
#include "wendrix_columnar/test_util.h"

namespace wendrix_columnar {
namespace {

using testing::hex;
using testing::opened;
using testing::written;

// Reads n bytes from offset at as a little-endian number, independent of the code under test; n
// may be at most 8.
std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// The directory keys of a file, in order, as hex.
std::vector<std::string> directory_keys(const std::vector<std::uint8_t>& file) {
  // The footer's first 8 bytes hold the directory length, so the directory ends 20 bytes before
  // the end of the file and starts that length earlier.
  const std::size_t dir_len = le(file, file.size() - 20, 8);
  std::vector<std::uint8_t> dir(file.end() - 20 - dir_len, file.end() - 20);
  auto directory = ColumnDirectory::open(wendrix_common::FileSlice::from_vec(dir)).value();
  auto stream = directory.stream().value();
  std::vector<std::string> keys;
  while (stream.advance()) {
    keys.push_back(hex({stream.current_key().begin(), stream.current_key().end()}));
  }
  return keys;
}

TEST(ColumnarFileTest, EmptyWriterIsDirectoryAndFooterOnly) {
  ColumnarWriter writer;
  const auto file = written(writer, 7);
  ASSERT_GE(file.size(), 20u);
  TermDictionaryWriter empty;  // an empty table has the same bytes whatever its values
  const auto empty_table = std::move(empty).finish().value();
  // Without columns, all bytes before the footer belong to the directory.
  const std::size_t dir_len = file.size() - 20;
  EXPECT_EQ(le(file, dir_len, 8), dir_len);
  EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + dir_len), empty_table);
  EXPECT_EQ(le(file, dir_len + 8, 4), 7u);
  EXPECT_EQ(hex({file.end() - 8, file.end()}), "02 00 00 00 02 71 77 42");
  EXPECT_EQ(opened(file).num_rows(), 7u);
}

TEST(ColumnarFileTest, ColumnsAreWrittenInKeyOrderAndNulNamesAreLeftOut) {
  ColumnarWriter writer;
  writer.record_str(0, "b", "x");
  // 2^63 does not fit I64, so this column becomes U64 and its key ends in type code 01.
  writer.record_numerical_value(0, "a", NumericalValue::from_u64(std::uint64_t{1} << 63));
  writer.record_bool(0, "a", true);
  // The explicit length 5 keeps the 0x00 and the z in the name; without it the view would end
  // before the 0x00 and the column would be stored.
  writer.record_bool(0, std::string_view("j\x01k\x00z", 5), true);
  const auto file = written(writer, 1);
  EXPECT_EQ(directory_keys(file), (std::vector<std::string>{"61 00 01", "61 00 05", "62 00 04"}));
  // Ranges are contiguous from 0 and end where the directory starts.
  auto reader = opened(file);
  auto cols = reader.list_columns().value();
  ASSERT_EQ(cols.size(), 3u);
  std::size_t at = 0;
  for (const auto& [name, handle] : cols) {
    EXPECT_EQ(handle.file_slice().range().start, at) << name;
    at = handle.file_slice().range().end;
  }
  EXPECT_EQ(at, file.size() - 20 - le(file, file.size() - 20, 8));
}

TEST(ColumnarFileTest, DeclaredColumnWithoutValues) {
  for (std::uint32_t rows : {0u, 3u}) {
    ColumnarWriter writer;
    writer.record_column_type("u", ColumnType::kU64, false);
    writer.record_column_type("s", ColumnType::kStr, false);
    auto reader = opened(written(writer, rows));
    for (auto [name, type] : {std::pair{"u", ColumnType::kU64}, std::pair{"s", ColumnType::kStr}}) {
      auto col = testing::open_one(reader, name, type);
      // With 0 rows there is no row lacking a value, so the index stays full; with 3 rows all of
      // them lack one, which makes it optional with no rows set.
      EXPECT_EQ(col.column_index().cardinality(),
                rows == 0 ? Cardinality::kFull : Cardinality::kOptional);
      EXPECT_EQ(col.num_values(), 0u);
      if (rows > 0) EXPECT_EQ(col.column_index().as_optional()->num_non_null_rows(), 0u);
    }
  }
}

TEST(ColumnarFileTest, IndexShapeFollowsTheRowCount) {
  for (std::uint32_t rows : {3u, 4u}) {
    ColumnarWriter writer;
    for (std::uint32_t r = 0; r < 3; ++r) writer.record_numerical_value(r, "x", NumericalValue::from_i64(-std::int64_t{r}));
    auto reader = opened(written(writer, rows));
    auto col = testing::open_one(reader, "x", ColumnType::kI64).as<Column<std::int64_t>>();
    ASSERT_TRUE(col);
    // Values stand in rows 0 to 2. A count of 3 is fully covered, while a count of 4 leaves row 3
    // empty, which is known only when the file is written.
    EXPECT_EQ(col->cardinality(), rows == 3 ? Cardinality::kFull : Cardinality::kOptional);
    auto vals = testing::per_doc(*col, rows);
    EXPECT_EQ(vals[0], std::vector<std::int64_t>{0});
    EXPECT_EQ(vals[2], std::vector<std::int64_t>{-2});
    if (rows == 4) EXPECT_TRUE(vals[3].empty());
  }
}

TEST(ColumnarFileTest, SmallUnsignedValuesAreStoredAsI64) {
  ColumnarWriter writer;
  writer.record_numerical_value(0, "x", NumericalValue::from_u64(5));
  auto reader = opened(written(writer, 1));
  auto handles = reader.read_columns("x").value();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].column_type(), ColumnType::kI64);
  auto lenient = handles[0].open_u64_lenient().value();
  ASSERT_TRUE(lenient);
  // The lenient view shows an I64 as u64 with its sign bit flipped, so 5 reads as 2^63 + 5.
  EXPECT_EQ(lenient->values->get_val(0), 5u ^ (std::uint64_t{1} << 63));
}

TEST(ColumnarFileTest, SortedMultivaluedTextRows) {
  for (bool sorted : {true, false}) {
    ColumnarWriter writer;
    writer.record_column_type("s", ColumnType::kStr, sorted);
    for (auto term : {"b", "a", "b"}) writer.record_str(0, "s", term);
    writer.record_str(1, "s", "c");
    auto reader = opened(written(writer, 2));
    auto handles = reader.read_columns("s").value();
    auto ords = handles.at(0).open_u64_lenient().value();
    ASSERT_TRUE(ords);
    // The sorted terms a, b, c have ordinals 0, 1, 2, so row 0 with b, a, b reads 1, 0, 1 as
    // recorded and 0, 1, 1 when sorted.
    const std::vector<std::uint64_t> expected =
        sorted ? std::vector<std::uint64_t>{0, 1, 1} : std::vector<std::uint64_t>{1, 0, 1};
    EXPECT_EQ(testing::per_doc(*ords, 2)[0], expected);
  }
}

}  // namespace
}  // namespace wendrix_columnar
