/*
 * Checks the printed form on both sides of the unit steps, on rounding and at the largest 64-bit
 * count.
 */
#include "wendrix_common/byte_count.h"

#include <gtest/gtest.h>

namespace wendrix_common {
namespace {

TEST(ByteCountTest, PrintsInDecimalUnitsWithTwoDecimals) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // 999'999 keeps its unit although it rounds to 1000.00, and UINT64_MAX goes past 1000 because PB
  // is the last unit.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 KB"},
      {1500, "1.50 KB"},
      {999'999, "1000.00 KB"},
      {1'000'000, "1.00 MB"},
      {1'234'567, "1.23 MB"},
      {1'500'000, "1.50 MB"},
      {2'125, "2.12 KB"},  // an exact half rounds to even
      {2'135, "2.13 KB"},  // 2.135 is slightly below the half in binary
      {999'999'999, "1000.00 MB"},
      {1'000'000'000, "1.00 GB"},
      {1'000'000'000'000, "1.00 TB"},
      {1'000'000'000'000'000, "1.00 PB"},
      {UINT64_MAX, "18446.74 PB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ByteCount{c.bytes}.debug_string(), c.text) << c.bytes;
}

}  // namespace
}  // namespace wendrix_common
