/*
 * Checks that the conversions between column types and stored integers keep order and round-trip,
 * and that typed views built on them read and scan correctly. The helpers write values through the
 * codecs and load them back, so a view is tested over real stored sequences. Range scans are the
 * main consumer of the ordering: a view maps its bounds into the stored domain and lets the inner
 * sequence do the comparison. The last two tests cover coercions between number types and the
 * 128-bit path for IPv6 addresses.
 */
#include "wendrix_columnar/column_values/monotonic_mapping.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "wendrix_columnar/test_util.h"
#include "wendrix_columnar/u128_based/u128_based.h"
#include "wendrix_columnar/u64_based/u64_based.h"

namespace wendrix_columnar {
namespace {

std::shared_ptr<const ColumnValues<std::uint64_t>> stored(const std::vector<std::uint64_t>& v) {
  wendrix_common::VecWriter out;
  EXPECT_TRUE(
      serialize_u64_based_column_values(SpanIterable<std::uint64_t>(v), kDefaultCodecs, out));
  auto column = load_u64_based_column_values<std::uint64_t>(testing::owned(std::move(out).take()));
  EXPECT_TRUE(column.has_value());
  return *column;
}

// Converts with to_u64 before writing, since the codecs store u64; loading as T applies the
// inverse, so the column yields the original values.
template <class T>
std::shared_ptr<const ColumnValues<T>> typed(const std::vector<T>& values) {
  std::vector<std::uint64_t> raw;
  for (const T& v : values) raw.push_back(to_u64(v));
  wendrix_common::VecWriter out;
  EXPECT_TRUE(
      serialize_u64_based_column_values(SpanIterable<std::uint64_t>(raw), kDefaultCodecs, out));
  auto column = load_u64_based_column_values<T>(testing::owned(std::move(out).take()));
  EXPECT_TRUE(column.has_value());
  return *column;
}

// Scans the whole column; both value bounds are inclusive, while the row range is half open.
template <class T>
std::vector<RowId> rows_in(const ColumnValues<T>& column, T low, T high) {
  std::vector<RowId> hits;
  column.get_row_ids_for_value_range({low, high}, {0, column.num_vals()}, hits);
  return hits;
}

TEST(MonotonicMappingTest, ConversionsKeepOrderStrictly) {
  // The fixed seed makes the generated values the same on every run.
  std::mt19937_64 rng(17);
  std::vector<std::int64_t> ints = {INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX};
  std::vector<double> floats = {-HUGE_VAL, -1e300, -1.5, -0.0, 0.0, 5e-324, 2.0, 1e300, HUGE_VAL};
  for (int i = 0; i < 500; ++i) {
    ints.push_back(static_cast<std::int64_t>(rng()));
    // Random bit patterns, unlike random numbers from a range, reach all exponents, subnormals and
    // both signs.
    floats.push_back(std::bit_cast<double>(rng()));
  }
  // Patterns can be NaN, which has no place in the order and would break the sort's comparison.
  std::erase_if(floats, [](double f) { return std::isnan(f); });
  std::sort(ints.begin(), ints.end());
  // Plain < treats the two zeros as equal, but the mapping puts -0.0 below 0.0, so the sort has to
  // do the same.
  std::sort(floats.begin(), floats.end(), [](double a, double b) {
    return a < b || (a == 0 && b == 0 && std::signbit(a) && !std::signbit(b));
  });
  // Duplicates would fail the strict comparison of neighbours below.
  ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
  for (std::size_t i = 0; i < ints.size(); ++i) {
    EXPECT_EQ(from_u64<std::int64_t>(to_u64(ints[i])), ints[i]);
    if (i > 0) {
      EXPECT_LT(to_u64(ints[i - 1]), to_u64(ints[i])) << ints[i];
    }
  }
  for (std::size_t i = 0; i < floats.size(); ++i) {
    // Compared by bits because == cannot tell -0.0 from 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(from_u64<double>(to_u64(floats[i]))),
              std::bit_cast<std::uint64_t>(floats[i]));
    // Numerically equal neighbours are skipped, which includes the pair of zeros; their exact
    // images are checked after the loop.
    if (i > 0 && floats[i - 1] != floats[i]) {
      EXPECT_LT(to_u64(floats[i - 1]), to_u64(floats[i])) << floats[i];
    }
  }
  // The bits of -0.0 are the sign bit alone, and inverting them all gives 2^63 - 1. For 0.0 the
  // sign bit is set instead, giving 2^63, so the zeros are adjacent.
  EXPECT_EQ(to_u64(-0.0), (1ull << 63) - 1);
  EXPECT_EQ(to_u64(0.0), 1ull << 63);
  EXPECT_EQ(to_u64(HUGE_VAL), 0xFFF0000000000000ull);
  EXPECT_LT(to_u64(HUGE_VAL), to_u64(std::nan("")));
  EXPECT_EQ(to_u64(std::int64_t{-1}), (1ull << 63) - 1);
  EXPECT_TRUE(from_u64<bool>(7));
  // Narrowing keeps the low 32 bits: 2^32 + 5 reads as 5.
  EXPECT_EQ(from_u64<std::uint32_t>((1ull << 32) + 5), 5u);
  const auto date = DateTime::from_timestamp_nanos(-123456789);
  EXPECT_EQ(from_u64<DateTime>(to_u64(date)), date);
  EXPECT_LT(to_u64(DateTime::from_timestamp_nanos(-1)), to_u64(DateTime::from_timestamp_nanos(0)));
}

TEST(MonotonicMappingTest, IntegerAndFloatViews) {
  auto i64s = load_u64_based_column_values<std::int64_t>(testing::owned([] {
    wendrix_common::VecWriter out;
    // Written without to_u64, so the test fixes the stored form itself: 0 is the lowest i64, 2^63
    // is zero and all ones is the highest.
    const std::vector<std::uint64_t> raw = {0, 1ull << 63, ~0ull};
    (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(raw), kDefaultCodecs, out);
    return std::move(out).take();
  }()));
  ASSERT_TRUE(i64s.has_value());
  const auto& ints = **i64s;
  EXPECT_EQ(ints.get_val(0), INT64_MIN);
  EXPECT_EQ(ints.get_val(1), 0);
  EXPECT_EQ(ints.get_val(2), INT64_MAX);
  EXPECT_EQ(ints.min_value(), INT64_MIN);
  EXPECT_EQ(ints.max_value(), INT64_MAX);
  EXPECT_EQ(rows_in<std::int64_t>(ints, -5, 5), (std::vector<RowId>{1}));
  // The mapping keeps order, so reversed bounds stay reversed in the stored domain and match
  // nothing.
  EXPECT_TRUE(rows_in<std::int64_t>(ints, 5, -5).empty());
  auto it = ints.iter();
  EXPECT_EQ(it->next(), INT64_MIN);

  const std::vector<double> fs = {-1.5, -0.0, 0.0, 2.0};
  for (std::size_t i = 1; i < fs.size(); ++i) EXPECT_LT(to_u64(fs[i - 1]), to_u64(fs[i]));
  auto floats = typed(fs);
  for (std::uint32_t i = 0; i < fs.size(); ++i) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(floats->get_val(i)),
              std::bit_cast<std::uint64_t>(fs[i]));
  }
  EXPECT_EQ(rows_in<double>(*floats, -0.0, 0.0), (std::vector<RowId>{1, 2}));
  // The scan compares mapped integers, not doubles: 0.0 becomes 2^63 and leaves out row 1, whose
  // -0.0 is stored as 2^63 - 1.
  EXPECT_EQ(rows_in<double>(*floats, 0.0, 0.0), (std::vector<RowId>{2}));
  EXPECT_EQ(rows_in<double>(*floats, -2.0, 1.0), (std::vector<RowId>{0, 1, 2}));
  EXPECT_EQ(floats->min_value(), -1.5);
  EXPECT_EQ(floats->max_value(), 2.0);

  const auto d1 = DateTime::from_timestamp_secs(-86400);
  const auto d2 = DateTime::from_timestamp_nanos(1);
  // The later date comes first, so the minimum cannot be right by merely reading row 0.
  auto dates = typed<DateTime>({d2, d1});
  EXPECT_EQ(dates->get_val(1), d1);
  EXPECT_EQ(dates->min_value(), d1);
  EXPECT_EQ(rows_in<DateTime>(*dates, d1, DateTime::from_timestamp_nanos(0)),
            (std::vector<RowId>{1}));

  auto bools = typed<bool>({true, false, true});
  EXPECT_EQ(rows_in<bool>(*bools, true, true), (std::vector<RowId>{0, 2}));
  EXPECT_EQ(rows_in<bool>(*bools, false, true), (std::vector<RowId>{0, 1, 2}));
  // Applies the forward mapping on top of the typed view, which turns the bools back into 0 and 1.
  // The shared handle as Inner makes this a view over a type-erased column.
  const auto bool_storage = MonotonicMappingColumn<std::shared_ptr<const ColumnValues<bool>>,
                                                   StrictlyMonotonicMappingToInternal<bool>>(bools);
  EXPECT_EQ(bool_storage.get_val(0), 1u);
  EXPECT_EQ(bool_storage.get_val(1), 0u);

  auto u32s = load_u64_based_column_values<std::uint32_t>(testing::owned([] {
    wendrix_common::VecWriter out;
    const std::vector<std::uint64_t> raw = {3, (1ull << 32) + 5};
    (void)serialize_u64_based_column_values(SpanIterable<std::uint64_t>(raw), kDefaultCodecs, out);
    return std::move(out).take();
  }()));
  ASSERT_TRUE(u32s.has_value());
  EXPECT_EQ((*u32s)->get_val(1), 5u);
}

TEST(MonotonicMappingTest, CoercionViewsOverErasedSequences) {
  // 2^53 + 1 has no exact double; the conversion rounds it to 2^53, which is 9007199254740992.
  auto u64s = stored({0, (1ull << 53) + 1, 3, 2});
  const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<std::uint64_t>>, MapU64ToF64>
      as_f64(u64s);
  EXPECT_EQ(as_f64.get_val(1), 9007199254740992.0);
  // The inverse truncates toward zero and saturates at the limits of u64, so an out-of-range
  // double bound still gives a defined integer.
  EXPECT_EQ(MapU64ToF64::inverse(2.9), 2u);
  EXPECT_EQ(MapU64ToF64::inverse(-1.0), 0u);
  EXPECT_EQ(MapU64ToF64::inverse(1e30), ~0ull);
  EXPECT_EQ(MapU64ToF64::inverse(std::nan("")), 0u);
  // The bounds are truncated into the stored domain before the stored range scan.
  std::vector<RowId> hits;
  as_f64.get_row_ids_for_value_range({1.5, 3.9}, {0, 4}, hits);
  EXPECT_EQ(hits, (std::vector<RowId>{2, 3}));  // 1.5 -> 1, 3.9 -> 3: rows holding 3 and 2
  hits.clear();

  EXPECT_EQ(MapI64ToF64::inverse(std::nan("")), 0);
  EXPECT_EQ(MapI64ToF64::inverse(1e300), INT64_MAX);
  EXPECT_EQ(MapI64ToF64::inverse(-1e300), INT64_MIN);
  EXPECT_EQ(MapI64ToF64::inverse(-2.9), -2);

  // The cast to i64 keeps order below 2^63, and the stored values all lie there.
  const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<std::uint64_t>>, MapU64ToI64>
      as_i64(u64s);
  EXPECT_EQ(as_i64.get_val(2), 3);
  EXPECT_EQ(as_i64.max_value(), static_cast<std::int64_t>((1ull << 53) + 1));
  auto it = as_i64.iter();
  EXPECT_EQ(it->next(), 0);
  EXPECT_EQ(it->next(), static_cast<std::int64_t>((1ull << 53) + 1));
}

TEST(MonotonicMappingTest, Ipv6View) {
  Ipv6Addr loopback{};
  loopback[15] = 1;
  Ipv6Addr top{};
  top[0] = 1;
  // The first octet is the most significant: a 1 in octet 15 is the number 1, and a 1 in octet 0
  // is 2^120.
  EXPECT_EQ(to_u128(loopback), u128{1});
  EXPECT_EQ(to_u128(top), u128{1} << 120);
  EXPECT_EQ(from_u128<Ipv6Addr>(u128{1} << 120), top);

  const std::vector<u128> raw = {to_u128(top), to_u128(loopback), to_u128(top)};
  wendrix_common::VecWriter out;
  ASSERT_TRUE(serialize_compact_space_values(SpanIterable<u128>(raw), out).has_value());
  auto ips = open_u128_mapped<Ipv6Addr>(testing::owned(std::move(out).take()));
  ASSERT_TRUE(ips.has_value()) << ips.error().to_string();
  EXPECT_EQ((*ips)->get_val(0), top);
  EXPECT_EQ((*ips)->get_val(1), loopback);
  EXPECT_EQ((*ips)->min_value(), loopback);
  // The address bounds go through to_u128 before the scan, and both rows holding the repeated
  // address are found.
  EXPECT_EQ(rows_in<Ipv6Addr>(**ips, top, top), (std::vector<RowId>{0, 2}));
}

}  // namespace
}  // namespace wendrix_columnar
