/*
 * Checks how number text becomes a typed value and how column types map to one-byte codes and
 * names. The parsing cases sit around the points where the choice between i64, u64 and f64
 * changes. Refused text gives an empty result, and an unknown code gives InvalidData.
 */
#include "wendrix_columnar/column_values/column_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace wendrix_columnar {
namespace {

TEST(NumericalValueTest, ParsesTextToTheNarrowestKind) {
  using NV = NumericalValue;
  struct Case {
    const char* text;
    NumericalValue value;
  };
  // A whole number takes i64 if it fits, then u64; f64 is left for the rest. Text in float form
  // follows the same rule: 1e19 is whole and lies between 2^63 and 2^64, so it gives u64, while
  // -1e19 fits neither integer kind.
  const Case cases[] = {
      {"42", NV::from_i64(42)},
      {"+7", NV::from_i64(7)},
      {"-7", NV::from_i64(-7)},
      {"-9223372036854775808", NV::from_i64(INT64_MIN)},
      {"9223372036854775807", NV::from_i64(INT64_MAX)},
      {"9223372036854775808", NV::from_u64(1ull << 63)},
      {"+18446744073709551615", NV::from_u64(~0ull)},
      {"18446744073709551616", NV::from_f64(18446744073709551616.0)},
      // Rounds to -2^63 as a float, which is a whole i64.
      {"-9223372036854775809", NV::from_i64(INT64_MIN)},
      {"-9223372036854777856", NV::from_f64(-9223372036854777856.0)},
      {"3.0", NV::from_i64(3)},
      {"1e3", NV::from_i64(1000)},
      {"-0.0", NV::from_i64(0)},
      {"2.5", NV::from_f64(2.5)},
      {"1e19", NV::from_u64(10000000000000000000ull)},
      {"9.223372036854775808e18", NV::from_u64(1ull << 63)},
      {"-1e19", NV::from_f64(-1e19)},
      {"inf", NV::from_f64(HUGE_VAL)},
      {"-infinity", NV::from_f64(-HUGE_VAL)},
      {".5", NV::from_f64(0.5)},
  };
  for (const Case& c : cases) {
    auto v = NumericalValue::from_str(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text << " gave " << v->debug_string();
  }
  // NaN is unequal to itself, so it cannot go through the equality check of the table.
  auto nan = NumericalValue::from_str("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_EQ(nan->kind, NumericalValue::Kind::kF64);
  EXPECT_TRUE(std::isnan(nan->f64));

  // The whole text must be a number: blanks, trailing letters and an exponent without digits are
  // refused, not skipped.
  for (const char* bad : {"", "12abc", " 1", "1 ", "+", "-", "0x10", "1e", "nan(1)", "--1", "e5"}) {
    EXPECT_FALSE(NumericalValue::from_str(bad).has_value()) << '"' << bad << '"';
  }
}

TEST(NumericalValueTest, DebugForm) {
  EXPECT_EQ(NumericalValue::from_i64(5).debug_string(), "I64(5)");
  EXPECT_EQ(NumericalValue::from_u64(7).debug_string(), "U64(7)");
  EXPECT_EQ(NumericalValue::from_f64(2.5).debug_string(), "F64(2.5)");
  EXPECT_EQ(NumericalValue::from_u64(7).numerical_type(), NumericalType::kU64);
}

TEST(ColumnTypeTest, CodesAndNames) {
  const char* names[] = {"I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime"};
  for (std::uint8_t code = 0; code < 8; ++code) {
    auto t = column_type_from_code(code);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(to_code(*t), code);
    EXPECT_EQ(name(*t), names[code]);
    EXPECT_EQ(numerical_type(*t).has_value(), code <= 2);
  }
  // An int counter, since a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int code = 8; code < 256; ++code) {
    EXPECT_EQ(column_type_from_code(static_cast<std::uint8_t>(code)),
              std::unexpected(InvalidData{}));
  }
  EXPECT_EQ(InvalidData{}.to_string(), "InvalidData");
  EXPECT_FALSE(numerical_type_from_code(3).has_value());
  EXPECT_EQ(to_column_type(*numerical_type_from_code(2)), ColumnType::kF64);
  EXPECT_EQ(name(NumericalType::kI64), "I64");
}

}  // namespace
}  // namespace wendrix_columnar
