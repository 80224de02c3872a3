/*
 * Checks how JSON text becomes an OwnedValue and how as_value exposes one for reading. The helpers
 * from_text and at build inputs and expected dates, so the cases can be written as plain strings.
 * The tests cover number and date recognition, the RFC 3339 parser by itself, object key handling,
 * and which view leaves share storage with their value.
 */
#include "wendrix/schema/document/owned_value.h"

#include <gtest/gtest.h>

#include "wendrix_common/date_time.h"

namespace wendrix::schema::document {
namespace {

namespace json = base::json;

OwnedValue from_text(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return OwnedValue::from_json(std::move(*value));
}

// Takes a timestamp that parses and lies within the DateTime range.
DateTime at(std::string_view rfc3339) {
  auto parsed = wendrix_common::parse_rfc3339(rfc3339);
  EXPECT_TRUE(parsed.has_value()) << rfc3339;
  return *DateTime::from_utc(*parsed);
}

TEST(OwnedValueTest, JsonNumbersAndStrings) {
  struct Case {
    const char* json;
    OwnedValue expected;
  };
  // Integers take i64 while they fit and u64 above that, so 9223372036854775808, one past
  // INT64_MAX, changes type. A string becomes a date only if the whole of it is a valid timestamp:
  // 10:00 at +02:00 equals 08:00Z, while February 30 stays text.
  const Case cases[] = {
      {"5", OwnedValue::i64(5)},
      {"9223372036854775807", OwnedValue::i64(INT64_MAX)},
      {"9223372036854775808", OwnedValue::u64(9223372036854775808ULL)},
      {"18446744073709551615", OwnedValue::u64(UINT64_MAX)},
      {"-3", OwnedValue::i64(-3)},
      {"1.0", OwnedValue::f64(1.0)},
      {"null", OwnedValue::null()},
      {"true", OwnedValue::boolean(true)},
      {R"("2024-05-01T10:00:00+02:00")", OwnedValue::date(at("2024-05-01T08:00:00Z"))},
      {R"("2024-05-01T08:00:00.25z")",
       OwnedValue::date(DateTime::from_timestamp_nanos(
           at("2024-05-01T08:00:00Z").into_timestamp_nanos() + 250000000))},
      {R"("2024-05-01")", OwnedValue::str("2024-05-01")},
      {R"("T2024-05-01T10:00:00Z")", OwnedValue::str("T2024-05-01T10:00:00Z")},
      {R"("12 apples")", OwnedValue::str("12 apples")},
      {R"("")", OwnedValue::str("")},
      {R"("2024-02-30T00:00:00Z")", OwnedValue::str("2024-02-30T00:00:00Z")},
      // Outside the DateTime range: kept as text.
      {R"("9999-01-01T00:00:00Z")", OwnedValue::str("9999-01-01T00:00:00Z")},
      {R"("1600-01-01T00:00:00Z")", OwnedValue::str("1600-01-01T00:00:00Z")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(from_text(c.json), c.expected) << from_text(c.json).debug_string();
  }
  EXPECT_EQ(at("2024-05-01T08:00:00Z").debug_string(), "2024-05-01T08:00:00Z");
}

TEST(OwnedValueTest, Rfc3339Parsing) {
  for (const char* bad :
       {"2024-05-01T10:00:00", "2024-05-01 10:00:00Z", "2024-13-01T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T10:00:00+2:00", "2024-05-01T10:00:00.Z",
        "2024-05-01T10:00:00Zx", "2023-02-29T00:00:00Z"}) {
    EXPECT_FALSE(wendrix_common::parse_rfc3339(bad).has_value()) << bad;
  }
  // The offset is behind UTC, so 23:59:59 plus 30 minutes falls on March 1, and the tenth fraction
  // digit is dropped.
  auto leap = wendrix_common::parse_rfc3339("2000-02-29T23:59:59.1234567891-00:30");
  ASSERT_TRUE(leap.has_value());
  EXPECT_EQ(leap->nanosecond, 123456789u);
  EXPECT_EQ(DateTime::from_utc(*leap)->debug_string(), "2000-03-01T00:29:59.123456789Z");
}

TEST(OwnedValueTest, ObjectsComeOutSortedWithTheLastOfRepeatedKeys) {
  const OwnedValue v = from_text(R"({"b":1,"a":[true,null],"b":2})");
  const OwnedValue expected =
      OwnedValue::object({{"a", OwnedValue::array({OwnedValue::boolean(true), OwnedValue::null()})},
                          {"b", OwnedValue::i64(2)}});
  EXPECT_EQ(v, expected) << v.debug_string();
}

TEST(OwnedValueTest, ViewsBorrowExceptPreTokenizedStrings) {
  const OwnedValue facet = OwnedValue::facet(*Facet::from_text("/a/b"));
  auto view = as_value(facet);
  ASSERT_NE(view.as_leaf(), nullptr);
  // The explicit length 3 is needed because the separator is a zero byte, at which a plain literal
  // would end after "a".
  EXPECT_EQ(std::get<FacetLeaf>(*view.as_leaf()).encoded, std::string_view("a\0b", 3));

  PreTokenizedString pts{"hi", {}};
  pts.tokens.push_back({0, 2, 0, "hi", 1});
  const OwnedValue pre = OwnedValue::pre_tok_str(pts);
  // Two views of one value: editing the copy in the first must change neither the second nor the
  // stored string.
  auto first = as_value(pre);
  auto second = as_value(pre);
  auto& copy = std::get<PreTokenizedString>(*first.as_leaf());
  copy.text = "changed";
  EXPECT_EQ(std::get<PreTokenizedString>(*second.as_leaf()), pts);
  EXPECT_EQ(std::get<PreTokenizedString>(pre.storage()), pts);

  const OwnedValue array = OwnedValue::array({OwnedValue::u64(1), OwnedValue::str("x")});
  auto array_view = as_value(array);
  ASSERT_NE(array_view.as_array(), nullptr);
  // Equal data pointers show that the view refers to the stored elements, so it must not outlive
  // the value.
  EXPECT_EQ(array_view.as_array()->data(), std::get<OwnedValue::Array>(array.storage()).data());
}

}  // namespace
}  // namespace wendrix::schema::document
