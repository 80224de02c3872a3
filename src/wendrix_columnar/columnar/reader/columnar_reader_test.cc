/*
 * Tests the reader from footer to typed values, using two sources of input. Files from
 * ColumnarWriter cover normal reading, coercion and the lenient views, while craft() joins column
 * data, directory entries and a footer by hand to get files with a chosen defect. The helpers
 * build on each other: full_column makes the column bytes, key makes the directory key, and craft
 * puts them into a file. The error tests also pin down the stage at which a defect shows: opening
 * the file, reading the directory or opening the column.
 */
#include "wendrix_columnar/columnar/reader/columnar_reader.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "wendrix_columnar/columnar/columnar_test_util.h"
#include "wendrix_columnar/test_util.h"
#include "wendrix_sstable/writer.h"

namespace wendrix_columnar {
namespace {

using testing::opened;
using testing::written;
using Bytes = std::vector<std::uint8_t>;

// 2^63 is the first unsigned value too large for int64, and also the offset seen in the stored
// codes of signed values.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

// One directory entry. The key is raw bytes, so a test can also give one that key() would not
// build; the range counts from the start of the column data.
struct Entry {
  Bytes key;
  wendrix_common::ByteRange range;
};

// Lowest byte first: put_le(out, 200, 4) appends C8 00 00 00.
void put_le(Bytes& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A hand-made file: the column data, a directory of the given entries, a footer.
Bytes craft(const Bytes& data, const std::vector<Entry>& entries, std::uint32_t version = 2,
            std::uint8_t last_magic = 0x42) {
  wendrix_sstable::Writer<wendrix_sstable::value::RangeValueWriter> dir(
      std::make_unique<wendrix_common::VecWriter>());
  // Entries go in as listed; the callers give their keys in ascending order, as a sorted table
  // needs.
  for (const auto& e : entries) EXPECT_TRUE(dir.insert(e.key, e.range).has_value());
  auto out = std::move(dir).finish().value();
  // finish() hands back the writer given above through its base type, so the cast to VecWriter is
  // valid.
  Bytes dir_bytes = std::move(static_cast<wendrix_common::VecWriter&>(*out)).take();
  Bytes file = data;
  file.insert(file.end(), dir_bytes.begin(), dir_bytes.end());
  // The footer is 20 bytes: directory length (8), row count (4), version (4), magic (4). The row
  // count is fixed at 1, which the case with a three-value column relies on.
  put_le(file, dir_bytes.size(), 8);
  put_le(file, 1, 4);
  put_le(file, version, 4);
  for (std::uint8_t b : {std::uint8_t{0x02}, std::uint8_t{0x71}, std::uint8_t{0x77}, last_magic}) {
    file.push_back(b);
  }
  return file;
}

// Gives the stored form of a key: key("a", 1) is 61 00 01.
Bytes key(std::string_view name, std::uint8_t code) {
  Bytes k(name.begin(), name.end());
  k.push_back(0);
  k.push_back(code);
  return k;
}

// Success becomes the text "opened", so a failed comparison shows what happened instead of reading
// an error that is not there.
std::string error_of(const wendrix_common::IoResult<DynamicColumn>& r) {
  return r ? "opened" : r.error().message;
}

// A column: Full index, then value bytes, then the index length.
Bytes full_column(const Bytes& values) {
  // The index is this single byte, which is why the trailing length below is 1. With no values the
  // column is 00 01 00 00 00.
  Bytes col{0x00};
  col.insert(col.end(), values.begin(), values.end());
  put_le(col, 1, 4);
  return col;
}

// Versions 1 and 2 open; versions 0 and 3, or a changed last magic byte, are refused with the same
// message.
TEST(ColumnarReaderTest, FooterChecks) {
  ColumnarWriter writer;
  writer.record_bool(0, "b", true);
  const Bytes good = written(writer, 1);
  EXPECT_TRUE(ColumnarReader::open(good).has_value());
  struct Case {
    std::uint32_t version;
    std::uint8_t magic;
    bool opens;
  };
  for (const Case c : {Case{1, 0x42, true}, Case{2, 0x42, true}, Case{3, 0x42, false},
                       Case{0, 0x42, false}, Case{2, 0x43, false}}) {
    const Bytes file = craft({}, {}, c.version, c.magic);
    auto reader = ColumnarReader::open(file);
    EXPECT_EQ(reader.has_value(), c.opens) << c.version;
    if (!reader) {
      EXPECT_EQ(reader.error().kind, wendrix_common::IoErrorKind::kInvalidData);
      EXPECT_EQ(reader.error().message, "Invalid data");
    } else {
      EXPECT_EQ(reader->format_version(), c.version);
    }
  }
  // The version travels with every handle.
  Bytes v1 = good;
  // The version starts at offset 12 of the 20 footer bytes, so its lowest byte is the eighth from
  // the end.
  v1[v1.size() - 8] = 1;
  auto handles = ColumnarReader::open(v1).value().read_columns("b").value();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0].format_version(), 1u);
  EXPECT_TRUE(handles[0].open().has_value());
}

TEST(ColumnarReaderTest, EntryAndColumnErrors) {
  const Bytes no_values = full_column({});
  const Bytes codec3 = full_column({0x03});
  Bytes data = no_values;
  data.insert(data.end(), codec3.begin(), codec3.end());
  // Column a takes bytes 0 to 5 and column b bytes 5 to 11, six bytes because of its one value
  // byte. The entry for c is empty, as its type code is refused before any data is read.
  const std::size_t a = no_values.size();
  const Bytes file = craft(data, {{key("a", 1), {0, a}}, {key("b", 1), {a, data.size()}},
                                  {key("c", 9), {data.size(), data.size()}}});
  auto reader = opened(file);
  // For a the value part is empty, so there is no codec byte; for b the byte 3 is there but is not
  // accepted. Both handles are obtained without error, and the failure shows in open().
  EXPECT_EQ(error_of(reader.read_columns("a").value().at(0).open()), "Failed to read codec type");
  EXPECT_EQ(error_of(reader.read_columns("b").value().at(0).open()), "Failed to read codec type");
  auto c = reader.read_columns("c");
  // The type code is checked while the handle is made, so here read_columns itself fails.
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "Unknown column code `9`");
  EXPECT_EQ(c.error().kind, wendrix_common::IoErrorKind::kInvalidData);
  // The listing stops at the bad entry and reports it.
  auto it = reader.iter_columns();
  int good = 0;
  std::string reported;
  while (auto item = it.next()) {
    if (*item) {
      ++good;
    } else {
      reported = item->error().message;
    }
  }
  // Entries a and b come before c in the directory and still get handles, although their columns
  // cannot be opened.
  EXPECT_EQ(good, 2);
  EXPECT_EQ(reported, "Unknown column code `9`");

  // An empty key has no last byte to take a type code from.
  auto empty_key = opened(craft({}, {{{}, {0, 0}}})).list_columns();
  ASSERT_FALSE(empty_key.has_value());
  EXPECT_EQ(empty_key.error().message, "Empty column name.");
}

// Whatever the stage at which a damaged file is refused, the error kind must be kInvalidData.
TEST(ColumnarReaderTest, DamagedFilesAreRefusedAsInvalidData) {
  ColumnarWriter writer;
  writer.record_str(0, "s", "abc");
  writer.record_numerical_value(0, "x", NumericalValue::from_i64(5));
  const Bytes good = written(writer, 1);
  const Bytes col_ok = full_column({0x00, 0x80, 0x80, 0x80, 0x80});
  struct Case {
    const char* what;
    Bytes file;
    std::string column;  // opened after the file opened, when not empty
  };
  Bytes long_dir = good;
  // These are the two lowest bytes of the directory length, which becomes at least 65535, more
  // than this small file holds.
  long_dir[long_dir.size() - 20] = 0xFF;
  long_dir[long_dir.size() - 19] = 0xFF;
  Bytes short_index = col_ok;
  // The lowest byte of the trailing index length goes from 1 to 64, while just 6 bytes come before
  // that length.
  short_index[short_index.size() - 4] = 0x40;
  // Three bytes followed by a dictionary length of 200, which reaches past them.
  const Bytes str_col = [] {
    Bytes c{1, 2, 3};
    put_le(c, 200, 4);
    return c;
  }();
  // A full column of three values, in a file of one row.
  ColumnarWriter three;
  // The column is sound in itself, so of the checks on opening it the one against the file's row
  // count must refuse it: 3 rows against 1.
  for (std::uint32_t r = 0; r < 3; ++r) three.record_numerical_value(r, "x", NumericalValue::from_u64(r));
  const Bytes three_file = written(three, 3);
  // The slice's range is its position in the whole file, so the column bytes can be cut out and
  // put into a crafted file.
  const auto range = opened(three_file).read_columns("x").value().at(0).file_slice().range();
  const Bytes full3(three_file.begin() + range.start, three_file.begin() + range.end);
  const std::vector<Case> cases = {
      {"full index of more rows than the file", craft(full3, {{key("x", 0), {0, full3.size()}}}), "x"},
      {"shorter than the footer", Bytes(good.end() - 19, good.end()), ""},
      {"directory longer than the bytes before it", long_dir, ""},
      {"entry outside the column data", craft(col_ok, {{key("x", 1), {0, col_ok.size() + 1}}}), ""},
      {"column under 4 bytes", craft({0, 1, 2}, {{key("x", 1), {0, 3}}}), "x"},
      {"index length too large", craft(short_index, {{key("x", 1), {0, short_index.size()}}}), "x"},
      {"dictionary length too large", craft(str_col, {{key("x", 4), {0, str_col.size()}}}), "x"},
      {"key of one byte", craft({}, {{{0x01}, {0, 0}}}), "*"},
  };
  // The column field picks the stage. Empty: opening the file or listing it must fail. "*": the
  // file opens but listing fails. A name: the handle is given, but opening the column fails.
  for (const auto& c : cases) {
    auto reader = ColumnarReader::open(c.file);
    if (c.column.empty()) {
      // A file that did not open passes on its own error, so one check covers both stages.
      auto listed = reader ? reader->list_columns() : std::unexpected(reader.error());
      ASSERT_FALSE(listed.has_value()) << c.what;
      EXPECT_EQ(listed.error().kind, wendrix_common::IoErrorKind::kInvalidData) << c.what;
      continue;
    }
    ASSERT_TRUE(reader.has_value()) << c.what;
    if (c.column == "*") {
      auto listed = reader->list_columns();
      ASSERT_FALSE(listed.has_value()) << c.what;
      EXPECT_EQ(listed.error().kind, wendrix_common::IoErrorKind::kInvalidData) << c.what;
      continue;
    }
    auto handles = reader->read_columns(c.column).value();
    ASSERT_EQ(handles.size(), 1u) << c.what;
    auto col = handles[0].open();
    ASSERT_FALSE(col.has_value()) << c.what;
    EXPECT_EQ(col.error().kind, wendrix_common::IoErrorKind::kInvalidData) << c.what;
    // The lenient path opens columns through its own code, so it has to refuse the same damage
    // separately.
    EXPECT_FALSE(handles[0].open_u64_lenient().has_value()) << c.what;
  }
}

TEST(ColumnarReaderTest, ReadColumnsKeepsNamesApart) {
  ColumnarWriter writer;
  writer.record_numerical_value(0, "a", NumericalValue::from_i64(-1));
  writer.record_str(0, "a", "x");
  writer.record_bool(0, "ab", true);
  writer.record_bool(0, "a.b", true);
  // The literal is split because "\x01b" would be read as the single hex escape 1B.
  writer.record_bool(0, std::string_view("a\x01" "b", 3), true);
  auto reader = opened(written(writer, 1));
  auto a = reader.read_columns("a").value();
  // Two columns share the name "a", ordered by type code, and the longer names that start with "a"
  // stay out.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].column_type(), ColumnType::kI64);
  EXPECT_EQ(a[1].column_type(), ColumnType::kStr);
  EXPECT_EQ(reader.read_columns("ab").value().size(), 1u);
  EXPECT_TRUE(reader.read_columns("zz").value().empty());
  EXPECT_TRUE(reader.read_columns("").value().empty());

  std::vector<std::string> names;
  const auto listed = reader.list_columns().value();
  for (const auto& [name, h] : listed) names.push_back(name);
  // Order follows the key bytes after "a": 00 ends the name, then 01, then 2E for the dot, then 62
  // for "b".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "a", std::string("a\x01" "b", 3), "a.b", "ab"}));
  // Matches both the name with a real dot and the one with the 01 byte, so the same text is listed
  // twice.
  re2::RE2 pattern("^a\\.b$");
  EXPECT_EQ(reader.list_column_names_matching(pattern).value(),
            (std::vector<std::string>{"a.b", "a.b"}));
}

// A 01 byte separates the path steps in the stored name, and a pattern written with a dot must
// find it.
TEST(ColumnarReaderTest, JsonPathNamesListedWithDots) {
  ColumnarWriter writer;
  writer.record_str(0, std::string_view("attrs\x01" "color", 11), "red");
  auto reader = opened(written(writer, 1));
  re2::RE2 pattern("attrs\\..*");
  EXPECT_EQ(reader.list_column_names_matching(pattern).value(),
            std::vector<std::string>{"attrs.color"});
}

// Coerces the column stored from values to target; nothing when refused, else its values.
template <class T>
std::optional<std::vector<T>> coerced(const std::vector<NumericalValue>& values,
                                      NumericalType target) {
  ColumnarWriter writer;
  for (std::uint32_t r = 0; r < values.size(); ++r) writer.record_numerical_value(r, "x", values[r]);
  auto reader = opened(written(writer, static_cast<std::uint32_t>(values.size())));
  auto col = reader.read_columns("x").value().at(0).open().value();
  // Coercion consumes the column, hence the move.
  auto out = std::move(col).coerce_numerical(target);
  if (!out) return std::nullopt;
  EXPECT_EQ(to_code(out->column_type()), to_code(target));
  auto typed = out->as<Column<T>>();
  EXPECT_TRUE(typed.has_value());
  std::vector<T> vals;
  // Every row has exactly one value, so the row number also serves as the value's position.
  for (std::uint32_t r = 0; r < values.size(); ++r) vals.push_back(typed->values->get_val(r));
  return vals;
}

TEST(ColumnarReaderTest, CoerceNumericalTable) {
  using N = NumericalValue;
  const std::vector<N> small = {N::from_i64(0), N::from_i64(5)};
  const std::vector<N> negative = {N::from_i64(-1), N::from_i64(5)};
  const std::vector<N> huge = {N::from_u64(k2p63), N::from_u64(1)};
  // 2^63 - 1 is the largest value the conversion to I64 lets through; the huge list, one higher,
  // must be refused.
  const std::vector<N> top = {N::from_u64(k2p63 - 1)};  // stored U64, fits I64
  const std::vector<N> floats = {N::from_f64(1.5)};
  EXPECT_EQ(coerced<std::int64_t>(small, NumericalType::kI64), (std::vector<std::int64_t>{0, 5}));
  EXPECT_EQ(coerced<std::uint64_t>(small, NumericalType::kU64), (std::vector<std::uint64_t>{0, 5}));
  EXPECT_EQ(coerced<double>(negative, NumericalType::kF64), (std::vector<double>{-1.0, 5.0}));
  EXPECT_FALSE(coerced<std::uint64_t>(negative, NumericalType::kU64));
  EXPECT_FALSE(coerced<std::int64_t>(huge, NumericalType::kI64));
  EXPECT_EQ(coerced<std::uint64_t>(huge, NumericalType::kU64),
            (std::vector<std::uint64_t>{k2p63, 1}));
  // 2^63 is a power of two, so a double holds it exactly and the comparison can be exact.
  EXPECT_EQ(coerced<double>(huge, NumericalType::kF64), (std::vector<double>{0x1p63, 1.0}));
  EXPECT_EQ(coerced<std::int64_t>(top, NumericalType::kI64),
            (std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()}));
  // Doubles are refused for both integer targets, whatever their values.
  EXPECT_FALSE(coerced<std::int64_t>(floats, NumericalType::kI64));
  EXPECT_FALSE(coerced<std::uint64_t>(floats, NumericalType::kU64));
  EXPECT_EQ(coerced<double>(floats, NumericalType::kF64), std::vector<double>{1.5});

  ColumnarWriter writer;
  writer.record_str(0, "s", "x");
  auto reader = opened(written(writer, 1));
  // A text column is refused for every target, although its stored ordinals are integers.
  for (auto t : {NumericalType::kI64, NumericalType::kU64, NumericalType::kF64}) {
    EXPECT_FALSE(reader.read_columns("s").value().at(0).open().value().coerce_numerical(t));
  }
}

// The lenient view gives the stored u64 codes without turning them back into typed values. The
// last part reads two of the columns as their own types for comparison.
TEST(ColumnarReaderTest, LenientViewsHoldStoredCodes) {
  ColumnarWriter writer;
  writer.record_str(0, "s", "pear");
  writer.record_str(1, "s", "apple");
  writer.record_bool(0, "b", false);
  writer.record_bool(1, "b", true);
  writer.record_numerical_value(0, "i", NumericalValue::from_i64(-2));
  writer.record_numerical_value(1, "i", NumericalValue::from_i64(3));
  writer.record_datetime(0, "d", DateTime::from_timestamp_nanos(-1));
  writer.record_ip_addr(0, "ip", Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4});
  writer.record_ip_addr(1, "ip", Ipv6Addr{});
  auto reader = opened(written(writer, 2));
  auto lenient = [&](std::string_view name) {
    auto col = reader.read_columns(name).value().at(0).open_u64_lenient().value();
    EXPECT_TRUE(col.has_value());
    return testing::per_doc(*col, 2);
  };
  using V = std::vector<std::vector<std::uint64_t>>;
  // Codes are positions in the sorted dictionary: apple is 0 and pear is 1, though pear was
  // recorded first.
  EXPECT_EQ(lenient("s"), (V{{1}, {0}}));
  EXPECT_EQ(lenient("b"), (V{{0}, {1}}));
  // Signed values are shifted by 2^63, so -2 becomes 2^63 - 2 and the order is kept.
  EXPECT_EQ(lenient("i"), (V{{k2p63 - 2}, {k2p63 + 3}}));
  // The date is stored as shifted nanoseconds, -1 giving 2^63 - 1. Row 1 has no date, hence the
  // empty list.
  EXPECT_EQ(lenient("d"), (V{{k2p63 - 1}, {}}));
  const V ip = lenient("ip");
  EXPECT_GT(ip[0][0], ip[1][0]);  // compact codes keep the order of the addresses

  auto typed = testing::open_one(reader, "ip", ColumnType::kIpAddr).as<Column<Ipv6Addr>>();
  ASSERT_TRUE(typed);
  // Byte 15 is the last of the 16 address bytes, recorded above as 4.
  EXPECT_EQ(typed->values->get_val(0)[15], 4);
  auto date = testing::open_one(reader, "d", ColumnType::kDateTime).as<Column<DateTime>>();
  ASSERT_TRUE(date);
  EXPECT_EQ(date->values->get_val(0).into_timestamp_nanos(), -1);
}

}  // namespace
}  // namespace wendrix_columnar
