/*
 * Feeds hand-written byte sequences and real terms to the bound decoders, covering good values,
 * wrong types and wrong lengths. The byte literals fix the stored order-preserving encoding, so
 * they must change together with it.
 */
#include "wendrix/query/range_query/bound_decoders.h"

#include <gtest/gtest.h>

#include <vector>

namespace wendrix::query {
namespace {

using schema::Field;
using schema::Term;
using Bytes = std::vector<std::uint8_t>;

schema::ValueBytesRef value_of(const Bytes& bytes) { return schema::ValueBytesRef(bytes); }

TEST(BoundDecodersTest, TypedPayloadsDecode) {
  // Positive doubles are stored with the sign bit flipped, so 1.0 (0x3FF0...) starts with 0xBF
  // 0xF0. Negative ones have all bits inverted, so -1.0 (0xBFF0...) becomes 0x400F followed by
  // 0xFF bytes and sorts first.
  const Bytes f_one = {'f', 0xBF, 0xF0, 0, 0, 0, 0, 0, 0};
  const Bytes f_minus_one = {'f', 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(decode_f64_bound(value_of(f_one)), 1.0);
  EXPECT_EQ(decode_f64_bound(value_of(f_minus_one)), -1.0);
  // Signed integers also flip the sign bit: zero is 0x80 and then zeros, and the minimum is all
  // zeros.
  EXPECT_EQ(decode_i64_bound(value_of({'i', 0x80, 0, 0, 0, 0, 0, 0, 0})), 0);
  EXPECT_EQ(decode_i64_bound(value_of({'i', 0, 0, 0, 0, 0, 0, 0, 0})),
            std::numeric_limits<std::int64_t>::min());
  // Big-endian payload: 1 * 256 + 2 = 258.
  EXPECT_EQ(decode_u64_bound(value_of({'u', 0, 0, 0, 0, 0, 0, 1, 2})), 258u);
  EXPECT_EQ(decode_date_bound(value_of({'d', 0x80, 0, 0, 0, 0, 0, 0, 5})), 0x8000000000000005u);
  // Another type or another length has no value.
  EXPECT_FALSE(decode_u64_bound(value_of(f_one)).has_value());
  EXPECT_FALSE(decode_f64_bound(value_of({'f', 0x80})).has_value());
  EXPECT_FALSE(decode_date_bound(value_of({'u', 0, 0, 0, 0, 0, 0, 0, 1})).has_value());
}

TEST(BoundDecodersTest, TermBytesPayloadsAndAddresses) {
  Term json = Term::from_field_json_path(Field(3), "a", false);
  // Appends the type code s and the value x after the path; only x should come back.
  json.append_bytes(Bytes{'s', 'x'});
  EXPECT_EQ(term_value_payload(json), Bytes{'x'});
  const Term text = Term::from_field_text(Field(0), "abc");
  EXPECT_EQ(term_value_payload(text), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(term_value_bytes(text), (Bytes{'a', 'b', 'c'}));
  EXPECT_TRUE(term_value_bytes(Term::from_field_text(Field(0), "")).empty());
  // A JSON term without an end of path is taken as it is.
  const Term bare = Term::wrap(Field(3), Bytes{'j', 'p', 'q'});
  EXPECT_EQ(term_value_payload(bare), (Bytes{'p', 'q'}));

  schema::Ipv6Addr addr{};
  addr[15] = 1;
  EXPECT_EQ(*decode_ip_bound(Term::from_field_ip_addr(Field(1), addr)), addr);
  // The first term has the wrong type, the second the right type but a single address byte.
  for (const Term& wrong :
       {Term::from_field_u64(Field(1), 1), Term::wrap(Field(1), Bytes{'p', 1})}) {
    auto decoded = decode_ip_bound(wrong);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().to_string(), "An invalid argument was passed: 'Expected ip address'");
  }
  // Through map_bound_res: an Unbounded address never fails, the lower bound's error first.
  const schema::BoundsRange<Term> range{
      schema::Bound<Term>::excluded(Term::from_field_u64(Field(1), 1)),
      schema::Bound<Term>::unbounded()};
  EXPECT_TRUE(wendrix_common::map_bound_res(range.upper_bound, decode_ip_bound).has_value());
  EXPECT_FALSE(wendrix_common::map_bound_res(range.lower_bound, decode_ip_bound).has_value());
}

}  // namespace
}  // namespace wendrix::query
