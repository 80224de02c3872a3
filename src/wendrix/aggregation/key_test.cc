/*
 * Checks key text, the conversion of intermediate keys to final ones, and the agreement of
 * equality with hashing. The first three tests run tables of input and expected output; the last
 * compares hand-picked keys and then puts them in a hash set, which exercises both operations
 * together.
 */
#include "wendrix/aggregation/key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

namespace wendrix::aggregation {
namespace {

// Builds an address from 16-bit groups, high byte first: 0x2001 is stored as 0x20, 0x01. The list
// may hold at most eight groups; a shorter one leaves the remaining bytes zero.
Ipv6Addr ipv6(std::initializer_list<std::uint16_t> groups) {
  Ipv6Addr a{};
  std::size_t i = 0;
  for (std::uint16_t g : groups) {
    a[i++] = static_cast<std::uint8_t>(g >> 8);
    a[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return a;
}

TEST(KeyTest, TextOfEveryVariant) {
  struct Case {
    Key key;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The extremes matter most: the largest unsigned value must not turn negative, and 1e-7 and 1e21
  // must appear without an exponent.
  const Case cases[] = {
      {Key::str("a b"), "a b"},
      {Key::i64(-42), "-42"},
      {Key::u64(18446744073709551615ULL), "18446744073709551615"},
      {Key::f64(100.0), "100"},
      {Key::f64(2.5), "2.5"},
      {Key::f64(1e-7), "0.0000001"},
      {Key::f64(1e21), "1000000000000000000000"},
      {Key::f64(-0.0), "-0"},
      {Key::f64(std::nan("")), "NaN"},
      {Key::f64(inf), "inf"},
      {Key::f64(-inf), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.key.to_string(), c.text) << c.key.debug_string();
}

TEST(KeyTest, IntermediateKeysBecomeFinalKeys) {
  struct Case {
    IntermediateKey from;
    Key to;
  };
  // The address 2001:db8:0:0:1:0:0:1 has two zero runs of equal length, and only the first may be
  // shortened to "::".
  const Case cases[] = {
      {{true}, Key::u64(1)},
      {{false}, Key::u64(0)},
      {{schema::ipv4_mapped(10, 0, 0, 1)}, Key::str("10.0.0.1")},
      {{ipv6({0, 0, 0, 0, 0, 0, 0, 1})}, Key::str("::1")},
      {{ipv6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1})}, Key::str("2001:db8::1:0:0:1")},
      {{std::string("x")}, Key::str("x")},
      {{-3.5}, Key::f64(-3.5)},
      {{std::int64_t{-7}}, Key::i64(-7)},
      {{std::uint64_t{7}}, Key::u64(7)},
  };
  for (const Case& c : cases) {
    // into_key needs an rvalue and may move the string out, so each case is copied from the const
    // table first.
    IntermediateKey from = c.from;
    const Key to = std::move(from).into_key();
    EXPECT_EQ(to, c.to) << to.debug_string();
  }
  EXPECT_EQ(IntermediateKey{true}.into_key().to_string(), "1");
}

TEST(KeyTest, CompositeElementsBecomeFinalElements) {
  struct Case {
    CompositeIntermediateKey from;
    CompositeKey to;
  };
  // The negative dates pin down rounding toward zero: -1 ns must give 0, where rounding down would
  // give -1.
  const Case cases[] = {
      {{DateTimeNanos{-1}}, {std::int64_t{0}}},
      {{DateTimeNanos{1'999'999}}, {std::int64_t{1}}},
      {{DateTimeNanos{-1'500'000}}, {std::int64_t{-1}}},
      {{schema::ipv4_mapped(192, 168, 0, 1)}, {std::string("192.168.0.1")}},
      {{NullKey{}}, {NullKey{}}},
      {{true}, {true}},
      {{std::uint64_t{5}}, {std::uint64_t{5}}},
      {{0.5}, {0.5}},
  };
  for (const Case& c : cases) EXPECT_TRUE(into_composite_key(c.from) == c.to);
}

TEST(KeyTest, EqualityAndHashKeepVariantsAndZeroSignsApart) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negating the NaN flips its sign bit, so nan_a and nan_b differ in bits and a plain bit
  // comparison would fail the test.
  const IntermediateKey zero{0.0}, negative_zero{-0.0}, nan_a{nan}, nan_b{-nan};
  EXPECT_FALSE(zero == negative_zero);
  EXPECT_TRUE(nan_a == nan_b);
  EXPECT_FALSE(nan_a == zero);
  EXPECT_FALSE((IntermediateKey{std::int64_t{1}} == IntermediateKey{std::uint64_t{1}}));
  EXPECT_TRUE((CompositeIntermediateKey{NullKey{}} == CompositeIntermediateKey{NullKey{}}));
  // A date and an integer with the same number stay different elements until they are finalised.
  EXPECT_FALSE(
      (CompositeIntermediateKey{DateTimeNanos{1}} == CompositeIntermediateKey{std::int64_t{1}}));

  // A hash set built on the pair gathers every NaN in one entry and keeps the zeros apart.
  std::unordered_set<IntermediateKey, IntermediateKeyHash> set;
  for (const IntermediateKey& k :
       {zero, negative_zero, nan_a, nan_b, IntermediateKey{std::int64_t{1}},
        IntermediateKey{std::uint64_t{1}}, IntermediateKey{std::string("1")}}) {
    set.insert(k);
  }
  // Seven keys go in and six remain: two zeros, one entry for both NaNs, the signed 1, the
  // unsigned 1 and the string "1".
  EXPECT_EQ(set.size(), 6u);
  EXPECT_EQ(IntermediateKeyHash{}(nan_a), IntermediateKeyHash{}(nan_b));
}

}  // namespace
}  // namespace wendrix::aggregation
