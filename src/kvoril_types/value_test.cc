/*
 * Pins down how Document, Value, Decimal and Uuid behave at their edges: path lookup, byte order
 * of names, equality, copying and printed text. Several tests loop over a table of inputs and
 * expected results. Values are built with the from_ factories and then checked through ==, the
 * get_ and as_ accessors or debug_string().
 */
#include "kvoril_types/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/thread.h"

namespace kvoril_types::value {
namespace {

// Fields go in one at a time, so a repeated name ends with its last value.
Value doc_value(std::initializer_list<std::pair<std::string, Value>> fields) {
  Document d;
  for (const auto& [name, v] : fields) d.insert(name, v);
  return Value::from_document(std::move(d));
}

TEST(TypesDocument, PathLookupWalksNestedDocumentsOnly) {
  Document inner;
  inner.insert("b", Value::from_int(2));
  inner.insert("", Value::from_string("empty"));
  Document root;
  root.insert("a", Value::from_document(inner));
  root.insert("arr", Value::from_array({Value::from_int(7)}));
  // This literal name competes with field b inside a, so the lookup of a.b shows which reading
  // wins.
  root.insert("a.b", Value::from_string("dotted"));
  root.insert("", Value::from_int(9));

  struct Case {
    std::string_view path;
    std::optional<Value> want;
  };
  // An empty piece of a path is a real name. "a." splits into a and the empty name and so reaches
  // the string inside inner; the empty path is one empty name and finds Int(9); ".b" starts at
  // that same Int and can go no further.
  const Case cases[] = {
      {"a.b", Value::from_int(2)},
      {"a", Value::from_document(inner)},
      {"a.c", std::nullopt},
      {"x.b", std::nullopt},
      {"arr.0", std::nullopt},  // no array indexing
      {"a.b.c", std::nullopt},  // Int on the way
      {"a.", Value::from_string("empty")},
      {"", Value::from_int(9)},
      {".b", std::nullopt},  // the empty top-level field is an Int
  };
  for (const auto& c : cases) {
    const Value* got = root.get_path(c.path);
    if (!c.want) {
      EXPECT_EQ(got, nullptr) << c.path;
    } else {
      ASSERT_NE(got, nullptr) << c.path;
      EXPECT_EQ(*got, *c.want) << c.path;
    }
  }
  // A top-level name with a dot is reachable by get() only; get_path splits it.
  ASSERT_NE(root.get("a.b"), nullptr);
  EXPECT_EQ(*root.get("a.b"), Value::from_string("dotted"));
  EXPECT_EQ(*root.get_path("a.b"), Value::from_int(2));
}

// Names are ordered as unsigned bytes, a high first byte included, whatever order they come in;
// the decoder must agree, or a stored row would be re-sorted or lose a lookup.
TEST(TypesDocument, HighFirstBytesSortAfterAscii) {
  std::vector<std::string> names = {
      "\xf0\x9f\x98\x80", "z",        "", "\xc3\xa9", "\x7f", "\xc2\x80", "za",
      "\xe2\x82\xac",     "\xc3\xa9a"};
  std::vector<std::string> sorted = names;
  // std::string compares its chars as unsigned char, even on platforms where char is signed, so a
  // plain sort yields the byte order the document must keep: 0x7f before 0xc2.
  std::sort(sorted.begin(), sorted.end());
  for (bool reversed : {false, true}) {
    Document d;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string& name = reversed ? names[names.size() - 1 - i] : names[i];
      d.insert(name, Value::from_string(name));
    }
    std::vector<std::string> got;
    for (const auto& [name, v] : d) got.push_back(name);
    EXPECT_EQ(got, sorted);
    // The encoded form must bring back each name and value, so the lookups are repeated on the
    // decoded document as well as on d.
    auto back = Value::decode(Value::encode_document(d));
    ASSERT_TRUE(back);
    ASSERT_NE(back->get_document(), nullptr);
    for (const auto& name : names) {
      ASSERT_NE(d.get(name), nullptr) << name;
      EXPECT_EQ(*d.get(name), Value::from_string(name));
      ASSERT_NE(back->get_document()->get(name), nullptr) << name;
      EXPECT_EQ(*back->get_document()->get(name), Value::from_string(name));
    }
  }
}

TEST(TypesDocument, KeepsNamesInByteOrderAndReplacesOnInsert) {
  Document d;
  for (const char* name : {"b", "ab", "a", "", "\x01m", "B", "a\xc3\xa9"})
    d.insert(name, Value::from_string(name));
  // a was first stored as a string; both inserts replace that value, so one entry for a remains
  // and it holds Int(2).
  d.insert("a", Value::from_int(1));
  d.insert("a", Value::from_int(2));
  std::vector<std::string> names;
  for (const auto& [name, v] : d) names.push_back(name);
  // 0x01 sorts before B (0x42) and B before a (0x61). A prefix comes before the longer name, so a
  // precedes ab, and ab precedes the accented name because 0x62 is less than 0xc3.
  EXPECT_EQ(names, (std::vector<std::string>{"", "\x01m", "B", "a", "ab", "a\xc3\xa9", "b"}));
  EXPECT_EQ(*d.get("a"), Value::from_int(2));

  auto removed = d.remove("ab");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, Value::from_string("ab"));
  EXPECT_FALSE(d.remove("ab"));
  EXPECT_EQ(d.size(), 6u);
  EXPECT_EQ(d.get("ab"), nullptr);

  // from_fields sorts its input and lets the later duplicate win: b is given as 1 and then as 3,
  // and 3 stays.
  Document built = Document::from_fields(
      {{"b", Value::from_int(1)}, {"a", Value::from_int(2)}, {"b", Value::from_int(3)}});
  EXPECT_EQ(built.debug_string(), R"(Document({"a": Int(2), "b": Int(3)}))");
}

TEST(TypesValue, EqualityNeedsTheSameKindAndFollowsIeee) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Value a, b;
    bool equal;
  };
  // Decimals compare by mantissa and scale, not by amount: 10 with scale 1 and 1 with scale 0 both
  // mean 1 yet differ. A NaN is unequal to itself, and one inside an array makes the two arrays
  // unequal as well.
  const Case cases[] = {
      {"null", Value(), Value::null(), true},
      {"int vs float", Value::from_int(1), Value::from_float(1.0), false},
      {"int vs timestamp", Value::from_int(5), Value::from_timestamp(5), false},
      {"nan", Value::from_float(nan), Value::from_float(nan), false},
      {"signed zeros", Value::from_float(0.0), Value::from_float(-0.0), true},
      {"decimal scale kept", Value::from_decimal(10, 1), Value::from_decimal(1, 0), false},
      {"decimal same", Value::from_decimal(10, 1), Value::from_decimal(10, 1), true},
      {"string vs bytes", Value::from_string("a"), Value::from_bytes({'a'}), false},
      {"bytes", Value::from_bytes({0, 1}), Value::from_bytes({0, 1}), true},
      {"uuid", Value::from_uuid({1}), Value::from_uuid({2}), false},
      {"array length", Value::from_array({Value()}), Value::from_array({}), false},
      {"array nan element", Value::from_array({Value::from_float(nan)}),
       Value::from_array({Value::from_float(nan)}), false},
      {"document", doc_value({{"a", Value::from_int(1)}}), doc_value({{"a", Value::from_int(1)}}),
       true},
      {"document names", doc_value({{"a", Value::from_int(1)}}),
       doc_value({{"b", Value::from_int(1)}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
  }
}

TEST(TypesValue, CopiesAreDeep) {
  Value original = doc_value({{"xs", Value::from_array({Value::from_string("s")})}});
  Value copy = original;
  // The write goes through three levels of the copy, document, array and string; if one of them
  // were shared, the original would change too.
  copy.as_document().get_mut("xs")->as_array()[0].as_string() = "changed";
  EXPECT_EQ(original.as_document().get("xs")->as_array()[0], Value::from_string("s"));
  EXPECT_NE(copy, original);
}

// Copies, moves and assignments between every pair of kinds, owning and not (each kind takes
// its own path in the special members): the target then equals the source as it was, copies do
// not share, and emplace over any kind replaces it. A leak or double free shows under ASan.
TEST(TypesValue, CopiesMovesAndAssignmentsBetweenEveryPairOfKinds) {
  // String appears twice because std::string commonly stores short text inside the object and long
  // text on the heap, which gives moves two different paths.
  const std::vector<Value> all = {
      Value(),
      Value::from_bool(true),
      Value::from_int(-4),
      Value::from_float(2.5),
      Value::from_decimal(15, 1),
      Value::from_string("a text well past the short-string room"),
      Value::from_string("short"),
      Value::from_bytes({1, 2, 3}),
      Value::from_uuid(Uuid{9}),
      Value::from_timestamp(77),
      Value::from_array({Value::from_string("x"), Value::from_int(1)}),
      Value::from_document(Document::from_fields({{"k", Value::from_string("v")}}))};
  for (const Value& a : all) {
    Value copied(a);
    EXPECT_EQ(copied.debug_string(), a.debug_string());
    Value moved(std::move(copied));
    EXPECT_EQ(moved.debug_string(), a.debug_string());
    for (const Value& b : all) {
      const std::string want = b.debug_string();
      Value target(a);
      target = b;
      EXPECT_EQ(target.debug_string(), want) << a.debug_string();
      Value source(b);
      Value into(a);
      into = std::move(source);
      EXPECT_EQ(into.debug_string(), want) << a.debug_string();
      if (b.is(ValueType::String)) {
        // Appending to the target must leave b as it was, which fails if the assignment shared the
        // text.
        target.as_string() += "!";
        EXPECT_EQ(b.debug_string(), want);
      }
      Value over(a);
      over.emplace<ValueType::String>("emplaced");
      EXPECT_EQ(over, Value::from_string("emplaced"));
    }
    Value self(a);
    // Self-assignment must keep the value: code that released the old content before reading the
    // source would lose it here. The move form below is held to the same rule.
    const Value& alias = self;
    self = alias;
    EXPECT_EQ(self.debug_string(), a.debug_string());
    self = std::move(self);
    EXPECT_EQ(self.debug_string(), a.debug_string());
  }
}

// The as_ accessors throw base::ThreadStop on a kind mismatch, while the get_ accessors report it
// with nullptr. A Timestamp is not readable as an Int.
TEST(TypesValue, WrongKindAccessStopsTheThread) {
  EXPECT_THROW(Value::from_int(1).as_string(), base::ThreadStop);
  EXPECT_EQ(Value::from_int(1).get_string(), nullptr);
  EXPECT_EQ(Value::from_timestamp(1).get_int(), nullptr);
}

TEST(TypesDecimal, TextForm) {
  struct Case {
    __int128 mantissa;
    uint32_t scale;
    std::string_view text;
  };
  // The lowest 128-bit value is built by an unsigned shift and then converted. It has no positive
  // counterpart in __int128, so a to_string that merely negated the mantissa would overflow on it.
  const __int128 min = static_cast<__int128>(static_cast<unsigned __int128>(1) << 127);
  // The scale counts the digits after the point, and zeros fill the gap: -5 with scale 2 gives
  // -0.05. From scale 65535 on the text switches to an exponent, so scale 4294967295 does not
  // produce billions of zeros.
  const Case cases[] = {
      {12345, 2, "123.45"},
      {-5, 2, "-0.05"},
      {100, 2, "1.00"},
      {0, 3, "0.000"},
      {7, 0, "7"},
      {5, 1, "0.5"},
      {-12, 0, "-12"},
      {0, 2, "0.00"},
      {-42, 0, "-42"},
      {min, 0, "-170141183460469231731687303715884105728"},
      {min, 39, "-0.170141183460469231731687303715884105728"},
      {1, 65535, "1E-65535"},
      {-25, 4294967295u, "-25E-4294967295"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((Decimal{c.mantissa, c.scale}).to_string(), c.text) << c.text;
  // Just below the bound the text is written out in full.
  EXPECT_EQ((Decimal{3, 65534}).to_string().size(), 65536u);
}

TEST(TypesUuid, TextFormAndParsing) {
  Uuid u;
  for (int i = 0; i < 16; ++i) u[i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_EQ(uuid_to_string(u), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(parse_uuid("00112233-4455-6677-8899-AABBCCDDEEFF"), u);
  EXPECT_EQ(parse_uuid("00112233445566778899aabbccddeeff"), u);
  // The bad inputs are empty, one digit short, with a hyphen in the wrong place despite 32 digits,
  // and with a letter that is not hexadecimal.
  for (std::string_view bad :
       {"", "00112233-4455-6677-8899-aabbccddeef", "0011223344-55-6677-8899-aabbccddeeff",
        "g0112233445566778899aabbccddeeff"}) {
    auto r = parse_uuid(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().to_string(), "invalid UUID: " + std::string(bad));
  }
}

TEST(TypesValue, DebugForms) {
  Uuid u{};
  u[1] = 17;
  struct Case {
    Value v;
    std::string_view text;
  };
  const Case cases[] = {
      {Value(), "Null"},
      {Value::from_bool(true), "Bool(true)"},
      {Value::from_int(-3), "Int(-3)"},
      {Value::from_float(1.0), "Float(1.0)"},
      {Value::from_float(0.1), "Float(0.1)"},
      {Value::from_float(-0.0), "Float(-0.0)"},
      {Value::from_float(1e16), "Float(1e16)"},
      {Value::from_float(1.5e-7), "Float(1.5e-7)"},
      {Value::from_float(std::nan("")), "Float(NaN)"},
      {Value::from_float(-INFINITY), "Float(-inf)"},
      {Value::from_decimal(15, 1), "Decimal(Decimal { mantissa: 15, scale: 1 })"},
      {Value::from_string("a\"b\n\x1b"), R"(String("a\"b\n\u{1b}"))"},
      {Value::from_string("\t\xC2\x85\xC3\xA9'"), "String(\"\\t\\u{85}\xC3\xA9'\")"},
      {Value::from_bytes({1, 255}), "Bytes([1, 255])"},
      {Value::from_uuid(u), "Uuid([0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])"},
      {Value::from_timestamp(5), "Timestamp(5)"},
      {Value::from_array({Value::from_int(1), Value()}), "Array([Int(1), Null])"},
      {doc_value({{"a", Value::from_bool(false)}}), R"(Document(Document({"a": Bool(false)})))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.debug_string(), c.text);
  EXPECT_EQ(debug_string(ValueType::Timestamp), "Timestamp");
  EXPECT_EQ(ValueError::out_of_range("i64").to_string(), "value out of range for i64");
  EXPECT_EQ(ValueError::unrepresentable("unexpected end of input").to_string(),
            "cannot represent value as JSON: unexpected end of input");
}

}  // namespace
}  // namespace kvoril_types::value
