/*
 * Runs tables of values and expected results through the paths that have to agree: the nlohmann
 * tree, the streaming writer, and the two JSON readers. Results of reading are mostly compared as
 * debug_string text, which shows the kind as well as the number. The float tests add random bit
 * patterns, checked by reading the text back and by comparing its digits with fmt's.
 */
#include "kvoril_types/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json.h"

namespace kvoril_types::value {
namespace {

// NaN is unequal to itself, so the cases check it through the null or the text it turns into.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Fields may be given out of name order: the case in TextForm that lists d before b prints b
// first.
Value doc_value(std::vector<Document::Field> fields) {
  return Value::from_document(Document::from_fields(std::move(fields)));
}

TEST(TypesJson, ValuesToJson) {
  Uuid u;
  // Gives the bytes 00, 11, 22 up to ff. They are all different, so a swapped byte or a misplaced
  // hyphen shows in the text.
  for (int i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(i * 0x11);
  struct Case {
    Value v;
    nlohmann::json want;
  };
  // nlohmann reads a braced list of pairs that start with strings as an object, which the document
  // row uses; json::array states the array rows outright.
  const Case cases[] = {
      {Value(), nullptr},
      {Value::from_bool(true), true},
      {Value::from_int(-7), -7},
      {Value::from_timestamp(0), 0},
      {Value::from_float(2.5), 2.5},
      {Value::from_float(kNan), nullptr},
      {Value::from_float(-kInf), nullptr},
      {Value::from_decimal(12345, 2), "123.45"},
      {Value::from_string("x\"y"), "x\"y"},
      {Value::from_bytes({1, 255}), nlohmann::json::array({1, 255})},
      {Value::from_uuid(u), "00112233-4455-6677-8899-aabbccddeeff"},
      {Value::from_array({Value::from_int(1), Value()}), nlohmann::json::array({1, nullptr})},
      {doc_value({{"b", Value::from_int(2)}, {"a", Value::from_float(kNan)}}),
       nlohmann::json{{"a", nullptr}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    nlohmann::json got = c.v.to_json();
    EXPECT_EQ(got, c.want) << c.v.debug_string() << " gave " << got.dump();
    // nlohmann compares numbers across types, so 0 equals 0.0 and the check above would accept a
    // float node for a Timestamp. The type has to be compared separately.
    EXPECT_EQ(got.type(), c.want.type()) << c.v.debug_string();
    // Writing the value straight out gives the text of its tree.
    EXPECT_EQ(base::json::to_string_compact(c.v), base::json::to_string_compact(got));
  }
  // The conversion hook gives the same tree.
  nlohmann::json hooked = Value::from_decimal(-5, 2);
  // Mantissa -5 at scale 2 is -5/100, so the text has to fill in a zero on both sides of the
  // point.
  EXPECT_EQ(hooked, "-0.05");
}

TEST(TypesJson, JsonToValues) {
  struct Case {
    std::string_view json;
    std::string_view value;
  };
  // The integer rows sit on the limits: 2^63 - 1 is the last Int, and the next integer is already
  // a Float. 1.0 and 1e3 stay Float although they are whole, because the spelling of the number
  // picks the kind.
  const Case cases[] = {
      {"null", "Null"},
      {"false", "Bool(false)"},
      {"9223372036854775807", "Int(9223372036854775807)"},
      {"9223372036854775808", "Float(9.223372036854776e18)"},
      {"18446744073709551615", "Float(1.8446744073709552e19)"},
      {"-9223372036854775808", "Int(-9223372036854775808)"},
      {"1.0", "Float(1.0)"},
      {"-0.0", "Float(-0.0)"},
      {"1e3", "Float(1000.0)"},
      {R"("s")", R"(String("s"))"},
      {R"([1, "a", [true]])", R"(Array([Int(1), String("a"), Array([Bool(true)])]))"},
      {R"({"b": 1, "a": {"": null}})",
       R"(Document(Document({"a": Document(Document({"": Null})), "b": Int(1)})))"},
  };
  for (const auto& c : cases) {
    // parse returns a temporary, so this runs the moving overload. The copying one is reached
    // through get<Value>() below.
    Value v = Value::from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(v.debug_string(), c.value) << c.json;
    auto tree = base::json::parse(c.json);
    // Has to be an ASSERT, since the next line dereferences the tree.
    ASSERT_TRUE(tree) << c.json;
    EXPECT_EQ(Value::from_json(*tree).debug_string(), c.value) << c.json;
  }
  // The strict reader keeps repeated members; the later one wins.
  EXPECT_EQ(Value::from_json(*base::json::parse(R"({"a": 1, "a": 2})")).debug_string(),
            R"(Document(Document({"a": Int(2)})))");
  // 2^63 is a power of two and so exact as a double, which lets the two values be compared for
  // equality.
  EXPECT_EQ(Value::from_json(nlohmann::json::parse("9223372036854775808")),
            Value::from_float(9223372036854775808.0));
  Value hooked = nlohmann::json::parse(R"([1])").get<Value>();
  EXPECT_EQ(hooked, Value::from_array({Value::from_int(1)}));
}

TEST(TypesJson, MappingIsNotInverseForKindsJsonLacks) {
  // The braces zero the sixteen bytes, and the expected text of zeros depends on that.
  Uuid u{};
  struct Case {
    Value v;
    Value back;
  };
  const Case cases[] = {
      {Value::from_decimal(15, 1), Value::from_string("1.5")},
      {Value::from_uuid(u), Value::from_string("00000000-0000-0000-0000-000000000000")},
      {Value::from_bytes({7}), Value::from_array({Value::from_int(7)})},
      {Value::from_timestamp(5), Value::from_int(5)},
      {Value::from_float(kInf), Value()},
  };
  // to_json and from_json run back to back, so each row shows which kind a value has after one
  // round trip.
  for (const auto& c : cases) EXPECT_EQ(Value::from_json(c.v.to_json()), c.back);
}

TEST(TypesJson, TextForm) {
  struct Case {
    Value v;
    std::string_view text;
  };
  // from_decimal takes the mantissa and then the scale, so 100 and 2 give 1.00. A Uuid initializer
  // with one byte leaves the other fifteen zero.
  const Case cases[] = {
      {Value(), "NULL"},
      {Value::from_bool(false), "false"},
      {Value::from_int(-42), "-42"},
      {Value::from_timestamp(951782400000), "951782400000"},
      {Value::from_float(1.0), "1"},
      {Value::from_float(0.1), "0.1"},
      {Value::from_float(1e21), "1000000000000000000000"},
      {Value::from_float(1e-7), "0.0000001"},
      {Value::from_float(-0.0), "-0"},
      {Value::from_float(123.456), "123.456"},
      {Value::from_float(kNan), "NaN"},
      {Value::from_float(kInf), "inf"},
      {Value::from_float(-kInf), "-inf"},
      {Value::from_decimal(100, 2), "1.00"},
      {Value::from_string("a \"b\""), "a \"b\""},
      {Value::from_bytes({}), "0x"},
      {Value::from_bytes({0x00, 0x0A}), "0x000a"},
      {Value::from_uuid({0xAB}), "ab000000-0000-0000-0000-000000000000"},
      {Value::from_array({Value::from_int(1), Value::from_string("x\ny")}), R"([1,"x\ny"])"},
      {doc_value({{"f", Value::from_float(kNan)}}), R"({"f":null})"},
      {doc_value({{"d", Value::from_decimal(5, 1)}, {"b", Value::from_bytes({1})}}),
       R"({"b":[1],"d":"0.5"})"},
      // Floats inside keep the JSON writer's shortest form with its point or exponent.
      {Value::from_array({Value::from_float(1.0), Value::from_float(1e21),
                          Value::from_float(1.5e-7), Value::from_float(-0.0),
                          Value::from_timestamp(3), Value::from_uuid({0xAB})}),
       R"([1.0,1e21,1.5e-7,-0.0,3,"ab000000-0000-0000-0000-000000000000"])"},
      {doc_value({{"", Value::from_string("\u0001\"\\")}}), R"({"":"\u0001\"\\"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.to_string(), c.text) << c.v.debug_string();
  // The smallest subnormal still prints in full.
  std::string tiny = Value::from_float(5e-324).to_string();
  // The count is 2 for the leading 0 and point, 323 zeros, and the final 5.
  EXPECT_EQ(tiny.size(), 326u);
  double back = 0;
  std::from_chars(tiny.data(), tiny.data() + tiny.size(), back);
  EXPECT_EQ(back, 5e-324);
}

// Large floats print their shortest digits padded with zeros, not their exact binary expansion.
TEST(TypesJson, FloatTextIsShortestDigitsInPlainNotation) {
  auto zeros = [](std::size_t n) { return std::string(n, '0'); };
  struct Case {
    double f;
    std::string text;
  };
  // The double nearest 1e23 is exactly 99999999999999991611392, so a printer of exact values would
  // fail the first row. Likewise 2^63 has the shortest digits 9223372036854776, padded with three
  // zeros to its 19 places.
  const Case cases[] = {
      {1e23, "1" + zeros(23)},
      {-1e23, "-1" + zeros(23)},
      {1.5e300, "15" + zeros(299)},
      {1.7976931348623157e308, "17976931348623157" + zeros(292)},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},
      {9223372036854775808.0, "9223372036854776000"},
      {18446744073709551616.0, "18446744073709552000"},
      {1e16, "10000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-7, "0.00000015"},
      {-2.5, "-2.5"},
      {0.0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::float_text(c.f), c.text) << c.text;
    EXPECT_EQ(Value::from_float(c.f).to_string(), c.text);
  }
  EXPECT_EQ(json::float_text(1.5e300).size(), 301u);

  // Random bit patterns: no exponent, reads back, and the same significant digits as fmt's
  // shortest form (an independent shortest-digit printer).
  auto significant = [](std::string_view text) {
    std::string digits;
    // Only the part before an exponent counts; without one, find gives npos and substr takes the
    // whole text. Thus 0.00000015 and 1.5e-07 both reduce to 15. Sign and magnitude are left to
    // the check that reads the text back.
    for (char c : text.substr(0, text.find('e'))) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // For a text of zeros find_first_not_of gives npos, and min turns that into erasing the whole
    // string. On the empty string the next line's npos + 1 wraps to 0, which erase accepts.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
  };
  // The standard fixes the sequence of this generator, so the seed gives the same bit patterns on
  // each platform and a failure can be repeated.
  std::mt19937_64 rng(1104);
  for (int n = 0; n < 20000; ++n) {
    const double f = std::bit_cast<double>(rng());
    // Patterns with all exponent bits set are NaN or infinite, about 1 in 2048, so roughly ten of
    // the draws are skipped.
    if (!std::isfinite(f)) continue;
    const std::string t = json::float_text(f);
    ASSERT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    double back = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), back);
    ASSERT_EQ(ec, std::errc()) << t;
    // from_chars stops at the first character it cannot use, so only this check shows that the
    // whole text was read as a number.
    EXPECT_EQ(end, t.data() + t.size()) << t;
    EXPECT_EQ(back, f) << t;
    EXPECT_EQ(significant(t), significant(fmt::format("{}", f))) << t;
  }
}

}  // namespace
}  // namespace kvoril_types::value
