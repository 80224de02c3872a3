/*
 * Drives the writer by recording a few values per column, then checks either its in-memory state
 * (memory use, resolved type, operation log, recorded cardinality) or the file it serializes,
 * reopened through a reader. The log checks pin exact bytes, so a change to the operation encoding
 * shows up here first. Misuse of declared types is expected to surface as base::ThreadStop.
 */
#include "wendrix_columnar/columnar/writer/columnar_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix_columnar/columnar/columnar_test_util.h"
#include "wendrix_columnar/test_util.h"

namespace wendrix_columnar {
namespace {

using testing::hex;
using N = NumericalValue;

// The first value beyond the int64 range, used to probe the I64/U64 boundary.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;

// Six tables and the value arena hold one 1 MiB page each, 7 * 1048576 = 7340032, and 24 buckets
// of 8 bytes add 192.
TEST(ColumnarWriterTest, NewWriterHoldsSevenPagesAndTwentyFourBuckets) {
  ColumnarWriter writer;
  EXPECT_EQ(writer.mem_usage(), 7340224u);
  writer.record_str(0, "s", "x");  // one dictionary of four buckets more
  EXPECT_EQ(writer.mem_usage(), 7340224u + 32u);
}

// Small unsigned values still resolve to I64; U64 is chosen only once a value is too large. The
// boundary is exclusive: 2^63 - 2 stays I64 while 2^63 - 1 already gives U64. A negative together
// with 2^63 fits neither integer type, so the column becomes F64, as it does after any float here.
TEST(ColumnarWriterTest, NumericalTypeFollowsTheRecordedValues) {
  struct Case {
    std::vector<N> values;
    NumericalType expected;
  };
  const Case cases[] = {
      {{N::from_u64(7), N::from_u64(9)}, NumericalType::kI64},
      {{N::from_u64(7), N::from_u64(9), N::from_i64(-1)}, NumericalType::kI64},
      {{N::from_u64(7), N::from_u64(9), N::from_u64(k2p63)}, NumericalType::kU64},
      {{N::from_u64(k2p63 - 1)}, NumericalType::kU64},
      {{N::from_u64(k2p63 - 2)}, NumericalType::kI64},
      {{N::from_u64(7), N::from_f64(0.5)}, NumericalType::kF64},
      {{N::from_i64(-1), N::from_u64(k2p63)}, NumericalType::kF64},
      {{N::from_i64(3), N::from_f64(1.0)}, NumericalType::kF64},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ColumnarWriter writer;
    for (std::uint32_t row = 0; row < cases[i].values.size(); ++row) {
      writer.record_numerical_value(row, "x", cases[i].values[row]);
    }
    EXPECT_EQ(writer.numerical_type_of("x"), cases[i].expected) << "case " << i;
  }
}

// An operation starts with a byte holding the payload length, plus 0x40 for a value; without that
// bit it is a row change. For -1 in row 0, 00 is the row with no payload, and 42 announces two
// bytes: type code 00 and zigzag value 01. Integers drop their high zero bytes, so 300 is 2c 01
// and zero takes no bytes at all.
TEST(ColumnarWriterTest, OperationLogEncodings) {
  struct Case {
    N value;
    std::string log;
  };
  const Case cases[] = {
      {N::from_i64(0), "00 41 00"},
      {N::from_i64(-1), "00 42 00 01"},
      {N::from_u64(300), "00 43 01 2c 01"},
      {N::from_f64(1.0), "00 49 02 00 00 00 00 00 00 f0 3f"},
  };
  for (const auto& c : cases) {
    ColumnarWriter writer;
    writer.record_numerical_value(0, "x", c.value);
    // Asking for kI64 finds the U64 and F64 values too, because all numerical types share one
    // table.
    EXPECT_EQ(hex(writer.operation_log("x", ColumnType::kI64)), c.log);
  }
  ColumnarWriter writer;
  writer.record_bool(0, "b", true);
  writer.record_bool(0, "b", false);
  writer.record_bool(5, "b", true);
  // The second value of row 0 has no row operation in front of it; row 5 then writes 01 05.
  EXPECT_EQ(hex(writer.operation_log("b", ColumnType::kBool)), "00 41 01 41 00 01 05 41 01");
  writer.record_str(300, "s", "a");
  writer.record_str(300, "s", "b");
  // Text logs carry insertion ids, not terms: "a" is id 0 with an empty payload, "b" is id 1.
  EXPECT_EQ(hex(writer.operation_log("s", ColumnType::kStr)), "02 2c 01 40 41 01");
}

// Recording 0 and 1 looks full until serialize is told there are 3 rows, which makes the trailing
// gap optional. A skipped row is noticed at once, and a repeated or decreasing row makes the
// column multivalued.
TEST(ColumnarWriterTest, RecordedAndFinalCardinality) {
  struct Case {
    std::vector<std::uint32_t> rows;
    Cardinality recorded;
    std::uint32_t row_count;
    Cardinality final;
  };
  const Case cases[] = {
      {{0, 1, 2}, Cardinality::kFull, 3, Cardinality::kFull},
      {{0, 1}, Cardinality::kFull, 3, Cardinality::kOptional},
      {{0, 2}, Cardinality::kOptional, 3, Cardinality::kOptional},
      {{0, 0}, Cardinality::kMultivalued, 1, Cardinality::kMultivalued},
      {{1, 0}, Cardinality::kMultivalued, 2, Cardinality::kMultivalued},
  };
  for (const auto& c : cases) {
    ColumnarWriter writer;
    for (auto row : c.rows) writer.record_bool(row, "b", true);
    EXPECT_EQ(writer.recorded_cardinality("b", ColumnType::kBool), c.recorded);
    auto reader = testing::opened(testing::written(writer, c.row_count));
    auto col = testing::open_one(reader, "b", ColumnType::kBool);
    EXPECT_EQ(col.column_index().cardinality(), c.final);
  }
}

TEST(ColumnarWriterTest, DeclaredTypesAndTheirStops) {
  {
    ColumnarWriter writer;
    writer.record_numerical_value(0, "x", N::from_i64(-3));
    // F64 can be forced over an earlier -3, whereas U64 below cannot.
    writer.record_column_type("x", ColumnType::kF64, false);
    EXPECT_EQ(writer.numerical_type_of("x"), NumericalType::kF64);
    writer.record_numerical_value(1, "x", N::from_f64(2.5));
    try {
      writer.record_numerical_value(2, "x", N::from_u64(7));
      ADD_FAILURE() << "a forced column took another type";
    } catch (const base::ThreadStop& stop) {
      EXPECT_STREQ(stop.what(),
                   "Input type forbidden. This column has been forced to type F64, received U64(7)");
    }
  }
  {
    ColumnarWriter writer;
    writer.record_numerical_value(0, "x", N::from_i64(-3));
    EXPECT_THROW(writer.record_column_type("x", ColumnType::kU64, false), base::ThreadStop);
  }
  {
    ColumnarWriter writer;
    EXPECT_THROW(writer.record_column_type("x", ColumnType::kBool, true), base::ThreadStop);
  }
  {
    // Re-declaring keeps what was recorded.
    ColumnarWriter writer;
    writer.record_bool(0, "b", true);
    writer.record_column_type("b", ColumnType::kBool, false);
    writer.record_str(0, "s", "b");
    writer.record_str(0, "s", "a");
    // Sorting requested after the values were recorded still applies, since it happens at
    // serialization: insertion order b, a reads back as a, b.
    writer.record_column_type("s", ColumnType::kStr, true);
    EXPECT_EQ(hex(writer.operation_log("b", ColumnType::kBool)), "00 41 01");
    auto reader = testing::opened(testing::written(writer, 1));
    auto s = testing::open_one(reader, "s", ColumnType::kStr).as<StrColumn>();
    ASSERT_TRUE(s);
    EXPECT_EQ(testing::terms_per_doc(s->bytes, 1)[0], (std::vector<std::string>{"a", "b"}));
  }
}

TEST(ColumnarWriterTest, TermsAndNamesAreCutAt65535Bytes) {
  ColumnarWriter writer;
  std::string long_a(65535, 'x');
  // The two terms differ only in byte 65536, which the cut removes, so they become one dictionary
  // entry.
  std::string long_b = long_a;
  long_a += "a";
  long_b += "b";
  writer.record_str(0, "s", long_a);
  writer.record_str(1, "s", long_b);
  writer.record_bytes(0, "s", std::span(reinterpret_cast<const std::uint8_t*>("q"), 1));
  // Both terms carry insertion id 0; the bytes column has its own dictionary.
  EXPECT_EQ(hex(writer.operation_log("s", ColumnType::kStr)), "00 40 01 01 40");
  EXPECT_EQ(hex(writer.operation_log("s", ColumnType::kBytes)), "00 40");
  auto reader = testing::opened(testing::written(writer, 2));
  auto s = testing::open_one(reader, "s", ColumnType::kStr).as<StrColumn>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes.num_terms(), 1u);
  auto b = testing::open_one(reader, "s", ColumnType::kBytes).as<BytesColumn>();
  ASSERT_TRUE(b);
  EXPECT_EQ(testing::terms_per_doc(*b, 2)[0], (std::vector<std::string>{"q"}));
}

}  // namespace
}  // namespace wendrix_columnar
