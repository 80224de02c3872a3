/*
 * Pins the JSON reader, DOM and writer to exact results: error texts with their line and column,
 * decoded values, and written bytes. The records in test_records supply decode_json and
 * encode_json, which from_str, the to_string functions and nested fields reach through decode and
 * encode. Two helpers flatten a result to one string, so tables of input and expected error can be
 * compared row by row. Random documents travel from Value through Writer and back through both
 * nlohmann and parse. Two atomics form the shared state: an allocation hook feeds them while the
 * last test has watching switched on.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/test_allocations.h"

// Largest single allocation while a test watches (see JsonLimitsTest).
namespace {
// Off by default, so allocations made outside the watched stretch leave the recorded maximum
// alone.
std::atomic<bool> g_watch_allocations{false};
// A high-water mark of single request sizes in bytes, not a running total.
std::atomic<std::size_t> g_largest_allocation{0};
}  // namespace

// Works on atomics and plain integers and requests no memory itself, so calling it from an
// allocation routine does not lead back into it.
void kvoril_test_note_allocation(std::size_t size) {
  // Relaxed order is enough because the flag is a mere gate: no other data is published through
  // it.
  if (g_watch_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends once this size is stored or another
    // thread has stored one at least as large. With size 500 and seen 100, if another thread
    // stores 800 first, the exchange fails, seen becomes 800, and 800 stays.
    while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
}

namespace test_records {

using base::json::Reader;
using base::json::Status;
using base::json::Writer;

// The differing widths matter to the tests: 5000000000 fits `physical` but is out of range for
// `logical`. The defaulted comparison is what lets EXPECT_EQ compare whole records.
struct SchemaVersion {
  std::uint64_t physical = 0;
  std::uint32_t logical = 0;
  bool dropped = false;
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};

// Must stay in the record's own namespace, or the lookup from base::json::decode no longer finds
// it. The order of the list is also the array form: [5, 6, true] gives physical 5, logical 6,
// dropped true.
Status decode_json(Reader& r, SchemaVersion& v) {
  return r.read_struct("SchemaVersion", {base::json::field("physical", v.physical),
                                         base::json::field("logical", v.logical),
                                         base::json::field("dropped", v.dropped)});
}

// Members come out in call order and the tests compare the bytes, so moving a call changes the
// expected text. The keys have to match those in decode_json for a written record to read back.
void encode_json(Writer& w, const SchemaVersion& v) {
  w.begin_object();
  w.member("physical", v.physical);
  w.member("logical", v.logical);
  w.member("dropped", v.dropped);
  w.end_object();
}

// The catalog's document shape: thirteen members, two of them required.
struct Catalog {
  using Records = std::map<std::string, base::json::Value>;
  // The entries are kept as plain Values, so decoding a catalog checks that each of these members
  // is an object but not what its entries look like: {"t": 1} is accepted as `tables`.
  Records tables, timeseries, indexes, vector_indexes, search_indexes, streams, procedures, jobs,
      geo_indexes;
  // A set, so it is written as a JSON array in sorted order and repeats vanish: ["b", "a", "b"] is
  // kept as "a", "b".
  std::set<std::string> databases;
  Records users, auth_roles;
  // Unlike the other maps, the entries here are typed records, so a fault inside one fails the
  // whole catalog.
  std::map<std::string, SchemaVersion> schema_versions;
};

// `tables` and `indexes` sit at positions 0 and 2, and that decides how short the array form may
// be: three elements are enough, while with one or two the read stops at `indexes` and reports
// length 2. Reordering the list changes both the array form and these messages.
Status decode_json(Reader& r, Catalog& c) {
  using base::json::field;
  using base::json::field_or_default;
  return r.read_struct(
      "Catalog",
      {field("tables", c.tables), field_or_default("timeseries", c.timeseries),
       field("indexes", c.indexes), field_or_default("vector_indexes", c.vector_indexes),
       field_or_default("search_indexes", c.search_indexes), field_or_default("streams", c.streams),
       field_or_default("procedures", c.procedures), field_or_default("jobs", c.jobs),
       field_or_default("geo_indexes", c.geo_indexes), field_or_default("databases", c.databases),
       field_or_default("users", c.users), field_or_default("auth_roles", c.auth_roles),
       field_or_default("schema_versions", c.schema_versions)});
}

// Writes the empty members too, in the same order as the field list of decode_json, so the text of
// an empty catalog still names them.
void encode_json(Writer& w, const Catalog& c) {
  w.begin_object();
  w.member("tables", c.tables);
  w.member("timeseries", c.timeseries);
  w.member("indexes", c.indexes);
  w.member("vector_indexes", c.vector_indexes);
  w.member("search_indexes", c.search_indexes);
  w.member("streams", c.streams);
  w.member("procedures", c.procedures);
  w.member("jobs", c.jobs);
  w.member("geo_indexes", c.geo_indexes);
  w.member("databases", c.databases);
  w.member("users", c.users);
  w.member("auth_roles", c.auth_roles);
  w.member("schema_versions", c.schema_versions);
  w.end_object();
}

// Enumerator order has to match kNames in decode_json below, because the index of the name read is
// cast straight to this type.
enum class Kind { kAsc, kDesc, kHash };

Status decode_json(Reader& r, Kind& k) {
  // Position is meaning here: "Desc" is found at index 1 and becomes kDesc. A new enumerator needs
  // its name at the same place.
  static constexpr std::string_view kNames[] = {"Asc", "Desc", "Hash"};
  k = static_cast<Kind>(KV_TRY(r.read_unit_variant(kNames)));
  return {};
}

// Nested records, lists, an optional value, an enum with content and an ignored member.
struct Column {
  std::string name;
  Kind kind = Kind::kAsc;
  // Being a std::optional makes field() choose kOptional, so a null and a member left out of the
  // object form both end as an empty value.
  std::optional<std::string> comment;
};

// The array form follows this order, so ["total", "Desc", "money"] fills name, kind and comment.
Status decode_json(Reader& r, Column& c) {
  return r.read_struct("Column",
                       {base::json::field("name", c.name), base::json::field("kind", c.kind),
                        base::json::field("comment", c.comment)});
}

// Holds the contents of all variants side by side; `tag` tells which members carry meaning. It
// starts at -1, which is no variant index, and is set after the enum has been read without error.
struct Shape {
  // Circle(f64) | Rect { w, h } | Empty
  int tag = -1;
  double radius = 0;
  std::uint32_t w = 0, h = 0;
};

Status decode_json(Reader& r, Shape& s) {
  // Indices 0, 1 and 2 come from this order, and the content callback and `tag` both depend on it.
  static constexpr base::json::Variant kVariants[] = {{"Circle", base::json::VariantKind::kNewtype},
                                                      {"Rect", base::json::VariantKind::kStruct},
                                                      {"Empty", base::json::VariantKind::kUnit}};
  // The callback runs for variants with content and stores straight into `s`, while the returned
  // index also covers "Empty", for which there is nothing to read.
  std::size_t tag =
      KV_TRY(r.read_enum(kVariants, [&](std::size_t index, Reader& content) -> Status {
        // A newtype variant's content is the bare value, so {"Circle": 2.5} reads one double here.
        if (index == 0) return content.read(s.radius);
        // With "Circle" handled and "Empty" having no content, index 1 is what remains. Another
        // variant with content would need its own branch. As read_struct takes both record forms,
        // {"w": 3, "h": 4} and [5, 6] are each accepted.
        return content.read_struct("Rect",
                                   {base::json::field("w", s.w), base::json::field("h", s.h)});
      }));
  s.tag = static_cast<int>(tag);
  return {};
}

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Shape> shapes;
  // Deliberately not zero: a decoder that overwrote a missing member with a zeroed value would
  // then show up in the test.
  std::uint64_t rows = 7;
};

// `name` and `columns` are required, the other two keep their prior values when missing. Unknown
// members such as "extra" are skipped, since the default for unknown fields is kIgnore.
Status decode_json(Reader& r, Table& t) {
  return r.read_struct("Table",
                       {base::json::field("name", t.name), base::json::field("columns", t.columns),
                        base::json::field_or_default("shapes", t.shapes),
                        base::json::field_or_default("rows", t.rows)});
}

// The one record here that refuses unknown members.
struct Strict {
  int a = 0;
};

// An unknown name is reported right after its key has been read, before its value is looked at.
Status decode_json(Reader& r, Strict& s) {
  return r.read_struct("Strict", {base::json::field("a", s.a)}, base::json::UnknownFields::kDeny);
}

}  // namespace test_records

namespace base::json {
namespace {

using test_records::Catalog;
using test_records::SchemaVersion;

// from_str includes the finish step, so leftover text counts as an error too. "<ok>" resembles no
// message, so an input that is wrongly accepted shows up as a plain mismatch.
template <class T>
std::string decode_error(std::string_view text) {
  auto r = from_str<T>(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

// The same for the DOM, where no expected type is involved and what remains are faults in the text
// itself.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "<ok>";
  return r.error().to_string();
}

// The strings are built from literals, which end at the first zero byte, so a text containing one
// could not be written in these tables as it stands.
struct Case {
  std::string text;
  std::string error;
};

TEST(JsonSyntaxTest, MalformedTextsGiveExactMessagesAndPositions) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"[1]\n\n x", "trailing characters at line 3 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 4"},
  };
  // EXPECT instead of ASSERT lets the remaining rows run after a mismatch, and the streamed text
  // names the row.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonSyntaxTest, ErrorsExposeMessageCodeAndPosition) {
  auto r = parse("[1,]");
  ASSERT_FALSE(r);
  // The code stays the same whatever the wording, so callers can branch on it instead of on the
  // message.
  EXPECT_EQ(r.error().code(), ErrorCode::kTrailingComma);
  EXPECT_EQ(r.error().message(), "trailing comma");
  // Column 4 is the closing bracket, not the comma at 3: the comma becomes wrong when the bracket
  // follows. The extra parentheses keep the macro from splitting the braces at their comma.
  EXPECT_EQ(r.error().position(), (Position{1, 4}));
  EXPECT_FALSE(r.error().is_data());
  // The text ends inside an open list, which is kEofWhileParsingList and so belongs to the
  // end-of-input group.
  EXPECT_TRUE(parse("[").error().is_eof());
  // A data error raised outside any reader has no position yet.
  Error e = Error::missing_field("tables");
  EXPECT_EQ(e.to_string(), "missing field `tables`");
  // at() is callable on an rvalue only, hence the move; `e` is not used afterwards.
  EXPECT_EQ(std::move(e).at(Position{3, 4}).to_string(),
            "missing field `tables` at line 3 column 4");
}

TEST(JsonParseTest, ValuesKeepExactIntegersOrderAndDuplicates) {
  auto v = parse(R"( {"b": 18446744073709551615, "a": -9223372036854775808, "b": [true, null, 1.5,
      "x\u00e9\ud83d\ude00\/"], "f": -0, "g": 1e2, "h": 12345678901234567890123} )");
  // The streamed part is evaluated when the check fails, so error() is not called on a successful
  // result.
  ASSERT_TRUE(v) << v.error().to_string();
  // A reference into `v`, valid as long as `v` lives and its members are not changed.
  const auto& members = *v->as_object();
  // Six, not five: both "b" members are kept. ASSERT guards the indexing that follows.
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].key, "b");
  // The largest unsigned 64-bit value would lose its last digits if it passed through a double.
  EXPECT_EQ(members[0].value.as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(members[1].value.as_i64(), std::numeric_limits<std::int64_t>::min());
  // find gives the later of two duplicates, as a JSON map keeps it.
  ASSERT_TRUE(v->find("b")->is_array());
  // The second "b" is the array; the first, a number, is still reachable by index.
  const auto& arr = *v->find("b")->as_array();
  EXPECT_EQ(arr[0], Value(true));
  EXPECT_TRUE(arr[1].is_null());
  EXPECT_EQ(arr[2].as_f64(), 1.5);
  EXPECT_EQ(*arr[3].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80/");
  // -0 and anything with a fraction or exponent is a float; so is an integer beyond 64 bits.
  EXPECT_EQ(v->find("f")->kind(), Value::Kind::kFloat);
  // 0.0 and -0.0 compare equal, so the sign bit has to be looked at directly.
  EXPECT_TRUE(std::signbit(*v->find("f")->as_f64()));
  EXPECT_EQ(v->find("g")->kind(), Value::Kind::kFloat);
  EXPECT_EQ(v->find("h")->as_f64(), 12345678901234567890123.0);
  EXPECT_EQ(v->find("missing"), nullptr);
  // 0 with an enormous exponent is zero, not out of range.
  EXPECT_EQ(parse("0e99999999999")->as_f64(), 0.0);
  // Too small a number rounds to zero, whereas one too large, such as 1e400, is an error.
  EXPECT_EQ(parse("1e-400")->as_f64(), 0.0);
}

// The table includes the ends of the double range: 5e-324 is the smallest positive value, and
// 2.2250738585072011e-308 lies at the border between subnormal and normal numbers.
// 18446744073709551616 is 2^64, one more than the unsigned type holds, so it turns into a float.
TEST(JsonParseTest, FloatsAreCorrectlyRounded) {
  // Long significands and large exponents too, where one multiplication or division by a power
  // of ten would be off in the last places.
  const std::vector<std::pair<std::string, double>> cases = {
      {"0.1", 0.1},
      {"1.5e-7", 1.5e-7},
      {"-2.5E+3", -2500.0},
      {"123.456", 123.456},
      {"1e308", 1e308},
      {"5e-324", 5e-324},
      {"18446744073709551616", 18446744073709551616.0},
      {"-1.0309109355125675e-234", -1.0309109355125675e-234},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890e-10", 12345678901234567890.1234567890},
      {"0.000000000000000000000000000000000000000000001e350", 1e305},
      {"-1e-400", -0.0},
  };
  // In the row ending in e350 the fraction has 45 places, so the value is 1e-45 times 1e350, or
  // 1e305. Judging the range by the exponent alone would refuse it.
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // Exact equality on purpose: a result off by one in the last place has to fail.
    EXPECT_EQ(v->as_f64(), expected) << text;
  }
}

// Where a type error lands depends on the value. A wrong scalar is read first and reported at its
// last byte, so "x" in bytes 14 to 16 gives column 16. A wrong container is reported before its
// opening bracket is consumed, so the object starting at byte 14 gives column 13.
TEST(JsonDecodeTest, DataErrorsGiveSerdeTextsAtStreamingPositions) {
  // A missing member is noticed at the closing brace, hence column 29 in the first row. A
  // duplicate key is reported before its colon, with blanks in front of the colon counted: the
  // second "physical" ends at 26, one blank follows, and the column is 27.
  const std::vector<Case> schema_cases = {
      {"{\"physical\": 1, \"logical\": 2}", "missing field `dropped` at line 1 column 29"},
      {"{\"physical\": \"x\"}", "invalid type: string \"x\", expected u64 at line 1 column 16"},
      {"{\"physical\": {\"a\": 1}}", "invalid type: map, expected u64 at line 1 column 13"},
      {"{\"physical\":\n  [1]}", "invalid type: sequence, expected u64 at line 2 column 2"},
      {"{\"physical\": -5}", "invalid value: integer `-5`, expected u64 at line 1 column 15"},
      {"{\"logical\": 5000000000}",
       "invalid value: integer `5000000000`, expected u32 at line 1 column 22"},
      {"{\"physical\": 1.5}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 16"},
      {"{\"physical\": 7080.0}",
       "invalid type: floating point `7080.0`, expected u64 at line 1 column 19"},
      {"{\"physical\": 1e21}",
       "invalid type: floating point `1e21`, expected u64 at line 1 column 17"},
      {"{\"dropped\": null}", "invalid type: null, expected a boolean at line 1 column 16"},
      {"{\"dropped\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {"{\"physical\": true}", "invalid type: boolean `true`, expected u64 at line 1 column 17"},
      {"{\"physical\": \"a\\\"b\\n\\u0001\"}",
       "invalid type: string \"a\\\"b\\n\\u{1}\", expected u64 at line 1 column 27"},
      {R"({"physical": "\u00e9\u00a0e\u0301\t\u007f'"})",
       "invalid type: string \"\xc3\xa9\\u{a0}e\\u{301}\\t\\u{7f}'\", expected u64 at line 1 "
       "column 43"},
      {"{\"physical\": 1, \"physical\" : 2}", "duplicate field `physical` at line 1 column 27"},
      {"[1, 2]",
       "invalid length 2, expected struct SchemaVersion with 3 elements at line 1 column 6"},
      {"[1, 2, true, 4]", "trailing characters at line 1 column 14"},
      {"[1, 2, true, ]", "trailing comma at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct SchemaVersion at line 1 column 1"},
      {"\"v\"", "invalid type: string \"v\", expected struct SchemaVersion at line 1 column 3"},
      {"null", "invalid type: null, expected struct SchemaVersion at line 1 column 4"},
      // A type fault found while streaming wins over a syntax fault further on.
      {"{\"physical\": \"x\", garbage",
       "invalid type: string \"x\", expected u64 at line 1 column 16"},
      // ...but a syntax fault inside the scalar being checked comes first.
      {"{\"physical\": tru}", "expected ident at line 1 column 17"},
      {"{\"physical\": 1, \"dropped\": false, \"logical\": 1}x",
       "trailing characters at line 1 column 48"},
  };
  for (const auto& c : schema_cases)
    EXPECT_EQ(decode_error<SchemaVersion>(c.text), c.error) << c.text;

  // With several required members missing, the first in declaration order is named, so {} reports
  // `tables`. The length in the array form is the position of the missing required field, not the
  // number of elements present: [{}] reports 2 because position 1 may be left out and position 2
  // may not.
  const std::vector<Case> catalog_cases = {
      {"{}", "missing field `tables` at line 1 column 2"},
      {"{\"indexes\": {}}", "missing field `tables` at line 1 column 15"},
      {"{\"tables\": {}}", "missing field `indexes` at line 1 column 14"},
      {"[]", "invalid length 0, expected struct Catalog with 13 elements at line 1 column 2"},
      {"[{}]", "invalid length 2, expected struct Catalog with 13 elements at line 1 column 4"},
      {"[{}, {}]", "invalid length 2, expected struct Catalog with 13 elements at line 1 column 8"},
      {"[{},{},{},{},{},{},{},{},{},[],{},{},{},{}]", "trailing characters at line 1 column 41"},
      {"{\"jobs\":{},\"jobs\":{}}", "duplicate field `jobs` at line 1 column 17"},
      {"{\"tables\": null, \"indexes\": {}}",
       "invalid type: null, expected a map at line 1 column 15"},
      {"{\"tables\": {}, \"indexes\": {}, \"databases\": [\"a\", 1]}",
       "invalid type: integer `1`, expected a string at line 1 column 50"},
      {"{\"tables\": {}, \"indexes\": {}, \"schema_versions\": {\"t:x\": {\"physical\": 1, "
       "\"logical\": 2}}}",
       "missing field `dropped` at line 1 column 86"},
      // A skipped member is checked by the laxer grammar used for skipping.
      {"{\"zzz\": [1,]}", "expected value at line 1 column 12"},
      {"{\"zzz\": {\"a\":1,}}", "key must be a string at line 1 column 16"},
      {"{\"zzz\": \"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
  };
  for (const auto& c : catalog_cases) EXPECT_EQ(decode_error<Catalog>(c.text), c.error) << c.text;
}

// Separates two refusals. An integer that does not fit is an invalid value, while a number that
// was read as a float is an invalid type even if it is whole. 18446744073709551616 and -0 are both
// read as floats and so fall in the second group.
TEST(JsonDecodeTest, IntegerRangesAreCheckedAndExact) {
  auto u64 = from_str<std::uint64_t>("18446744073709551615");
  ASSERT_TRUE(u64);
  EXPECT_EQ(*u64, std::numeric_limits<std::uint64_t>::max());
  // The lowest signed value has no positive counterpart in its type, so a reader that negated a
  // signed magnitude would fail on it.
  EXPECT_EQ(*from_str<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*from_str<std::int64_t>("9223372036854775807"),
            std::numeric_limits<std::int64_t>::max());
  // The reverse direction is allowed: an integer is accepted where a double is wanted.
  EXPECT_EQ(*from_str<double>("3"), 3.0);
  // Used by index below, because the target type is a template argument and cannot come from the
  // table. Inserting a row shifts the pairing with the checks that follow.
  const std::vector<Case> cases = {
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-3000000000", "invalid value: integer `-3000000000`, expected i32 at line 1 column 11"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected i32 at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected u16 at line 1 column 3"},
  };
  EXPECT_EQ(decode_error<std::uint8_t>(cases[0].text), cases[0].error);
  EXPECT_EQ(decode_error<std::uint16_t>(cases[1].text), cases[1].error);
  EXPECT_EQ(decode_error<std::uint32_t>(cases[2].text), cases[2].error);
  EXPECT_EQ(decode_error<std::uint64_t>(cases[3].text), cases[3].error);
  // For unsigned targets a negative integer is a range error, since the number itself was read as
  // an integer.
  EXPECT_EQ(decode_error<std::uint64_t>(cases[4].text), cases[4].error);
  EXPECT_EQ(decode_error<std::int32_t>(cases[5].text), cases[5].error);
  EXPECT_EQ(decode_error<std::int32_t>(cases[6].text), cases[6].error);
  EXPECT_EQ(decode_error<std::int64_t>(cases[7].text), cases[7].error);
  EXPECT_EQ(decode_error<std::int64_t>(cases[8].text), cases[8].error);
  EXPECT_EQ(decode_error<std::int32_t>(cases[9].text), cases[9].error);
  EXPECT_EQ(decode_error<std::uint16_t>(cases[10].text), cases[10].error);
  EXPECT_EQ(decode_error<std::string>("5"),
            "invalid type: integer `5`, expected a string at line 1 column 1");
  // Column 0 shows that the opening brace had not been consumed when the type was refused.
  EXPECT_EQ(decode_error<std::vector<int>>("{}"),
            "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(decode_error<double>("\"x\""),
            "invalid type: string \"x\", expected f64 at line 1 column 3");
}

// Tuples tolerate neither missing nor extra elements, unlike records, whose defaulted fields may
// be left off the end of the array form.
TEST(JsonDecodeTest, TuplesAreArraysOfExactLength) {
  using Stamp = std::pair<std::uint64_t, std::uint32_t>;
  auto stamp = from_str<Stamp>("[1700000000000, 3]");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(*stamp, (Stamp{1700000000000, 3}));
  EXPECT_EQ(to_string_compact(*stamp), "[1700000000000,3]");
  // The shortage is noticed at the closing bracket, column 3, and the length given is the number
  // of elements read.
  EXPECT_EQ(decode_error<Stamp>("[1]"),
            "invalid length 1, expected a tuple of size 2 at line 1 column 3");
  // Column 8 is the 3 itself: the reader has to find something other than the closing bracket
  // after the second element.
  EXPECT_EQ(decode_error<Stamp>("[1, 2, 3]"), "trailing characters at line 1 column 8");
  EXPECT_EQ(decode_error<Stamp>("{}"),
            "invalid type: map, expected a tuple of size 2 at line 1 column 0");
  using Triple = std::tuple<std::string, bool, float>;
  auto triple = from_str<Triple>(R"(["s", true, 0.5])");
  ASSERT_TRUE(triple);
  EXPECT_EQ(*triple, (Triple{"s", true, 0.5f}));
  // The float overload is needed for this text; 0.1f widened to a double would print as
  // 0.10000000149011612.
  EXPECT_EQ(to_string_compact(Triple{"s", true, 0.1f}), R"(["s",true,0.1])");
  // The first element was already stored in the tuple when the second failed; from_str returns the
  // error alone, so the half-filled tuple is not seen.
  EXPECT_EQ(decode_error<Triple>(R"(["s", 1, 0.5])"),
            "invalid type: integer `1`, expected a boolean at line 1 column 7");
}

// The wording depends on how many names are allowed: none gives "there are no", one gives the bare
// name, two are joined by "or", and three or more become a "one of" list.
TEST(JsonDecodeTest, FieldAndVariantListsFollowTheOneOfRule) {
  EXPECT_EQ(decode_error<test_records::Strict>("{\"a\": 1, \"b\" : 2}"),
            "unknown field `b`, expected `a` at line 1 column 13");
  // Holds one name because an array cannot have zero elements. A span of length 0 over it serves
  // as the empty list, and the whole array as the list of one.
  const std::string_view none[] = {"x"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(Error::unknown_field("z", std::span(none, 0)).to_string(),
            "unknown field `z`, there are no fields");
  EXPECT_EQ(Error::unknown_field("z", two).to_string(), "unknown field `z`, expected `a` or `b`");
  EXPECT_EQ(Error::unknown_field("z", three).to_string(),
            "unknown field `z`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(Error::unknown_variant("V", std::span(none, 0)).to_string(),
            "unknown variant `V`, there are no variants");
  EXPECT_EQ(Error::unknown_variant("V", none).to_string(), "unknown variant `V`, expected `x`");
  EXPECT_EQ(decode_error<test_records::Kind>("\"Up\""),
            "unknown variant `Up`, expected one of `Asc`, `Desc`, `Hash` at line 1 column 4");
  // A number cannot begin an enum, which takes a string or an object, so this is a syntax error
  // and not an invalid type.
  EXPECT_EQ(decode_error<test_records::Kind>("5"), "expected value at line 1 column 1");
  // A unit variant may also be written as a tagged object, but then its content has to be null.
  EXPECT_EQ(decode_error<test_records::Kind>("{\"Asc\": 1}"),
            "invalid type: integer `1`, expected unit at line 1 column 9");
  // A tagged object holds exactly one member. After the null in bytes 9 to 12 a closing brace is
  // due, and the comma found there is reported with the bytes consumed so far.
  EXPECT_EQ(decode_error<test_records::Kind>("{\"Asc\": null, \"Desc\": null}"),
            "expected value at line 1 column 12");
  EXPECT_EQ(*from_str<test_records::Kind>("{\"Desc\": null}"), test_records::Kind::kDesc);
  char32_t c = 0;
  // Two bytes but one code point: the length is counted in characters, not bytes.
  Reader one("\"\xc3\xa9\"");
  ASSERT_TRUE(one.read_char(c));
  EXPECT_EQ(c, U'\u00e9');
  Reader two_chars("\"ab\"");
  // The whole string is read before its length is judged, so the column is that of the closing
  // quote.
  EXPECT_EQ(two_chars.read_char(c).error().to_string(),
            "invalid value: string \"ab\", expected a character at line 1 column 4");
}

// Mixes the accepted spellings in one text: records as objects and as arrays, members out of
// order, and unit variants as strings and as tagged objects.
TEST(JsonDecodeTest, NestedRecordsListsEnumsAndTheArrayForm) {
  const std::string text = R"({
  "name": "orders",
  "extra": {"deep": [1, {"x": null}], "s": "\ud800"},
  "columns": [
    {"name": "id", "kind": "Hash", "comment": null},
    ["total", "Desc", "money"],
    {"comment": "c", "kind": {"Asc": null}, "name": "at"}
  ],
  "shapes": [{"Circle": 2.5}, {"Rect": {"w": 3, "h": 4}}, {"Rect": [5, 6]}, "Empty"]
})";
  auto t = from_str<test_records::Table>(text);
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->name, "orders");
  EXPECT_EQ(t->rows, 7u);  // absent member with a default keeps it
  ASSERT_EQ(t->columns.size(), 3u);
  EXPECT_EQ(t->columns[0].name, "id");
  EXPECT_EQ(t->columns[0].kind, test_records::Kind::kHash);
  EXPECT_EQ(t->columns[0].comment, std::nullopt);
  EXPECT_EQ(t->columns[1].name, "total");
  // Comes from the array form, where "Desc" is the second element and therefore `kind`.
  EXPECT_EQ(t->columns[1].kind, test_records::Kind::kDesc);
  EXPECT_EQ(t->columns[1].comment, "money");
  // Given as {"Asc": null}. As kAsc is also the default, the check on kHash above is the one that
  // proves the member is stored.
  EXPECT_EQ(t->columns[2].kind, test_records::Kind::kAsc);
  EXPECT_EQ(t->columns[2].comment, "c");
  ASSERT_EQ(t->shapes.size(), 4u);
  EXPECT_EQ(t->shapes[0].tag, 0);
  EXPECT_EQ(t->shapes[0].radius, 2.5);
  EXPECT_EQ(t->shapes[1].tag, 1);
  EXPECT_EQ(t->shapes[1].w, 3u);
  EXPECT_EQ(t->shapes[1].h, 4u);
  EXPECT_EQ(t->shapes[2].w, 5u);
  // "Empty" has no content to read, so the tag is the only thing that changes in that Shape.
  EXPECT_EQ(t->shapes[3].tag, 2);

  // An optional member may be left out of the object form, not out of the array form.
  test_records::Column reused;
  // Filled beforehand so that the outcome tells an emptied output from an untouched one: field()
  // on an optional clears it, whereas field_or_default() would have kept "stale".
  reused.comment = "stale";
  Reader column_reader(R"({"name": "a", "kind": "Asc"})");
  ASSERT_TRUE(decode(column_reader, reused));
  EXPECT_EQ(reused.comment, std::nullopt);
  // Position 2 is the optional `comment`; in the array form it has to be present, if need be as
  // null.
  EXPECT_EQ(decode_error<test_records::Column>(R"(["a", "Asc"])"),
            "invalid length 2, expected struct Column with 3 elements at line 1 column 12");
  EXPECT_EQ(decode_error<test_records::Table>(
                R"({"name": "t", "columns": [{"name": "a", "kind": "Up"}]})"),
            "unknown variant `Up`, expected one of `Asc`, `Desc`, `Hash` at line 1 column 52");
  EXPECT_EQ(
      decode_error<test_records::Table>(R"({"name": "t", "columns": [], "shapes": ["Circle"]})"),
      "invalid type: unit variant, expected newtype variant at line 1 column 49");
  // Column 57 is the closing brace of the inner object: the nested record reports its own missing
  // field and the outer ones leave that position alone.
  EXPECT_EQ(decode_error<test_records::Table>(
                R"({"name": "t", "columns": [], "shapes": [{"Rect": {"w": 1}}]})"),
            "missing field `h` at line 1 column 57");

  // The thirteen-member catalog: both forms, unknown members skipped, later map keys win.
  auto c = from_str<Catalog>(R"({"tables": {"t": 1, "t": 2}, "indexes": {}, "future": [{"x": 1}],
      "databases": ["b", "a", "b"], "schema_versions": {"t:t": [5, 6, true]}})");
  ASSERT_TRUE(c) << c.error().to_string();
  // The second "t" replaced the first, as insert_or_assign does in the map decoder.
  EXPECT_EQ(c->tables.at("t"), Value(2));
  EXPECT_EQ(c->databases, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(c->schema_versions.at("t:t"), (SchemaVersion{5, 6, true}));
  // The third element is `indexes`, the last required field, so the remaining ten may be left off.
  auto a = from_str<Catalog>("[{}, {}, {}]");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_TRUE(a->tables.empty());
}

// Covers errors raised by a component's own checks. They start without a position, and the Reader
// adds one on the way out.
TEST(JsonDecodeTest, ComponentChecksReportWhereTheReaderStands) {
  // A check on a string's content is placed right after the string.
  auto duration = [](Reader& r, std::uint64_t& ms) -> Status {
    // The lambda stands for a component's decoder. Its inner callback sees the unescaped content
    // and returns an unplaced error.
    return r.read_string_with("a duration", [&](std::string s) -> Status {
      // The empty test has to come first, since back() on an empty string is undefined.
      if (s.empty() || s.back() != 's') {
        return std::unexpected(Error::invalid_value(Unexpected::str_of(s), "a duration"));
      }
      // stoull stops at the first character that is no digit, so "30s" gives 30 and the result is
      // 30000 milliseconds.
      ms = std::stoull(s) * 1000;
      return {};
    });
  };
  std::uint64_t ms = 0;
  Reader ok(R"("30s")");
  ASSERT_TRUE(duration(ok, ms));
  EXPECT_EQ(ms, 30000u);
  // The value "30x" takes bytes 14 to 18 of the second line, hence column 18.
  Reader bad("{\n  \"timeout\": \"30x\"\n}");
  // field_with stores the address of the lambda, not a copy. The temporary lives until the end of
  // this full expression, which is after read_struct has returned. Keeping the Field for later use
  // would leave it pointing at a dead object.
  auto s = bad.read_struct("Config",
                           {field_with("timeout", [&](Reader& r) { return duration(r, ms); })});
  EXPECT_EQ(s.error().to_string(),
            "invalid value: string \"30x\", expected a duration at line 2 column 18");
  // A record's own check after its last member is placed after the closing brace.
  Reader range("[{\"lo\": 5, \"hi\": 1}]");
  auto ranged = range.read_seq("a sequence", [](Reader& r) -> Status {
    std::int64_t lo = 0, hi = 0;
    // A failure in the record leaves the lambda here, so the comparison below sees two values that
    // were really read.
    KV_TRY(r.read_struct("Range", {field("lo", lo), field("hi", hi)}));
    if (lo > hi) return std::unexpected(Error::custom("empty range"));
    return {};
  });
  // The brace is byte 19 and the list's closing bracket byte 20: an unplaced error from an element
  // gets its position from read_seq, at the end of the list.
  EXPECT_EQ(ranged.error().to_string(), "empty range at line 1 column 20");
  // Maps: entries in order, a repeated key replaces the earlier value.
  auto m =
      from_str<std::map<std::string, std::vector<bool>>>(R"({"b": [true], "a": [], "b": [false]})");
  ASSERT_TRUE(m);
  // The repeated key replaces the whole vector; the two lists are not joined.
  EXPECT_EQ(*m, (std::map<std::string, std::vector<bool>>{{"a", {}}, {"b", {false}}}));
  using IntMap = std::map<std::string, int>;
  EXPECT_EQ(decode_error<IntMap>(R"({"a": 1, "b": "x"})"),
            "invalid type: string \"x\", expected i32 at line 1 column 17");
  EXPECT_EQ(decode_error<IntMap>("[]"),
            "invalid type: sequence, expected a map at line 1 column 0");
}

// Builds the document by hand, so the layout is tested without relying on the reader.
TEST(JsonWriterTest, PrettyAndCompactLayouts) {
  Value v = Value::object();
  v.add_member("a", 1);
  v.add_member("b", Value(Value::Array{Value(1), Value(2)}));
  v.add_member("e", Value::array());
  v.add_member("o", Value::object());
  Value inner = Value::object();
  // nullptr picks the std::nullptr_t constructor and gives null; it is not taken for a C string.
  inner.add_member("k", nullptr);
  inner.add_member("l", Value(Value::Array{Value::object(), Value(false)}));
  // `inner` is complete before it is added, since add_member takes it by value and later changes
  // to `inner` would not show in `v`.
  v.add_member("n", inner);
  EXPECT_EQ(to_string_compact(v),
            R"({"a":1,"b":[1,2],"e":[],"o":{},"n":{"k":null,"l":[{},false]}})");
  // Containers without entries stay on one line at whatever depth, others put one entry per line
  // indented by two blanks a level, and no newline follows the last brace.
  EXPECT_EQ(to_string_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"n\": {\n"
            "    \"k\": null,\n"
            "    \"l\": [\n"
            "      {},\n"
            "      false\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_string_pretty(Value::array()), "[]");
  EXPECT_EQ(to_string_pretty(Value(-5)), "-5");
}

// Thirteen members plus the two braces give the fifteen lines, because the empty containers do not
// open up.
TEST(JsonWriterTest, EmptyCatalogIsFifteenLines) {
  EXPECT_EQ(to_string_pretty(Catalog{}),
            "{\n"
            "  \"tables\": {},\n"
            "  \"timeseries\": {},\n"
            "  \"indexes\": {},\n"
            "  \"vector_indexes\": {},\n"
            "  \"search_indexes\": {},\n"
            "  \"streams\": {},\n"
            "  \"procedures\": {},\n"
            "  \"jobs\": {},\n"
            "  \"geo_indexes\": {},\n"
            "  \"databases\": [],\n"
            "  \"users\": {},\n"
            "  \"auth_roles\": {},\n"
            "  \"schema_versions\": {}\n"
            "}");
  Catalog c;
  c.databases = {"sales"};
  // The hex escape ends at the o because that is no hex digit; a following letter from a to f
  // would become part of it.
  c.schema_versions["t:sales\x1forders"] = SchemaVersion{17, 2, false};
  EXPECT_EQ(to_string_compact(c),
            R"({"tables":{},"timeseries":{},"indexes":{},"vector_indexes":{},"search_indexes":{},)"
            R"("streams":{},"procedures":{},"jobs":{},"geo_indexes":{},"databases":["sales"],)"
            R"("users":{},"auth_roles":{},"schema_versions":{"t:sales\u001forders":)"
            R"({"physical":17,"logical":2,"dropped":false}}})");
}

TEST(JsonWriterTest, StringEscapesAndFloatForms) {
  EXPECT_EQ(to_string_compact(std::string("q\"b\\/\n\r\t\b\f\x01\x1f\x7f\xc3\xa9")),
            "\"q\\\"b\\\\/\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\xc3\xa9\"");
  // The rows at the borders fix where the layout changes for doubles: 1e15 is written out and 1e16
  // is not, 1e-5 is written out and 1e-6 is not. Whole numbers keep ".0", so they read back as
  // floats.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {7080.0, "7080.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {-2.5e300, "-2.5e300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123456789012.5, "123456789012.5"},
  };
  for (const auto& [d, text] : floats) EXPECT_EQ(to_string_compact(d), text) << text;
  // The borders for 32-bit floats lie elsewhere: 1e12 is still written out but 1e13 is not, and on
  // the small side 1e-6 is written out but 1e-7 is not.
  EXPECT_EQ(to_string_compact(1e13f), "1e13");
  EXPECT_EQ(to_string_compact(1e12f), "1000000000000.0");
  EXPECT_EQ(to_string_compact(1e-6f), "0.000001");
  EXPECT_EQ(to_string_compact(1e-7f), "1e-7");
  // JSON has no spelling for infinity or NaN, so such a value does not survive a round trip.
  EXPECT_EQ(to_string_compact(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(to_string_compact(std::nan("")), "null");
  std::vector<std::optional<std::int64_t>> list = {std::nullopt, -1, 2};
  EXPECT_EQ(to_string_compact(list), "[null,-1,2]");
  // nlohmann values are written in the same layouts.
  nlohmann::ordered_json j = {{"z", 1}, {"a", {1.5, "s"}}};
  // ordered_json keeps "z" before "a" as inserted, while the plain json in the next check orders
  // its keys and puts "a" first.
  EXPECT_EQ(to_string_pretty(j), "{\n  \"z\": 1,\n  \"a\": [\n    1.5,\n    \"s\"\n  ]\n}");
  EXPECT_EQ(to_string_compact(nlohmann::json::parse(R"({"z":1,"a":-2})")), R"({"a":-2,"z":1})");
}

// Checks stability twice: the values are equal after a round trip, and writing the second value
// gives the same bytes as the first.
TEST(JsonRoundTripTest, ParseWriteParseIsStable) {
  const std::vector<std::string> texts = {
      R"({"a":[1,-2,3.25,1e-7,true,false,null],"b":{"c":"\u001f\"\\ é 😀","d":[]},"e":{}})",
      R"([18446744073709551615,-9223372036854775808,0.1,1e300,-0.0,"/"])",
      R"({"dup":1,"dup":2,"n":{"m":{"o":[[[]]]}}})",
  };
  for (const auto& text : texts) {
    auto first = parse(text);
    ASSERT_TRUE(first) << text;
    for (auto style : {Writer::Style::kCompact, Writer::Style::kPretty}) {
      Writer w(style);
      w.value(*first);
      auto second = parse(w.text());
      ASSERT_TRUE(second) << w.text();
      // Value equality covers member order, duplicates and number kinds, so a float written
      // without a fraction would fail here by coming back as an integer.
      EXPECT_EQ(*first, *second) << w.text();
      Writer again(style);
      again.value(*second);
      EXPECT_EQ(again.text(), w.text());
    }
  }
  // The compact form of an input already compact is the input.
  EXPECT_EQ(to_string_compact(*parse(texts[0])), texts[0]);
  // Member "a" is itself out of order and "b" appears twice, so this needs both the nested sort
  // and the choice of the last duplicate.
  Value sorted = *parse(R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  sorted.sort_keys();
  EXPECT_EQ(to_string_compact(sorted), R"({"a":{"x":2,"y":1},"b":3})");
  // An object already in order still has its members sorted, and a repeated key is never in order.
  const std::pair<const char*, const char*> in_order[] = {
      {R"({"a":[{"d":1,"c":2}],"b":{"y":1,"x":2}})", R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})"},
      {R"({"a":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
  };
  for (const auto& [text, want] : in_order) {
    Value v = *parse(text);
    v.sort_keys();
    EXPECT_EQ(to_string_compact(v), want) << text;
  }
  // Few members and many are sorted alike: repeated keys keep their last value at either size.
  for (int members : {3, 16, 17, 40}) {
    std::string text = "{";
    std::string want = "{";
    // Runs downwards so the keys arrive in reverse order. Each one is written twice, first with 0
    // and then with its own number; for three members that begins "k102":0,"k102":2,"k101":0.
    for (int i = members - 1; i >= 0; --i) {
      // Adding 100 gives the numbers the same length, so byte order agrees with numeric order.
      // Without it, k10 would sort before k2.
      const std::string key = "\"k" + std::to_string(100 + i) + "\":";
      text += key + "0," + key + std::to_string(i) + (i == 0 ? "}" : ",");
    }
    for (int i = 0; i < members; ++i)
      want += "\"k" + std::to_string(100 + i) + "\":" + std::to_string(i) +
              (i + 1 == members ? "}" : ",");
    Value v = *parse(text);
    v.sort_keys();
    EXPECT_EQ(to_string_compact(v), want) << members;
  }
}

// Random documents written by the writer read back the same through nlohmann (an independent
// parser) and through our own reader.
Value random_value(std::mt19937_64& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // Past depth 3 the two container cases drop out of the draw, which is what ends the recursion.
  switch (pick(depth > 3 ? 6 : 8)) {
    case 0:
      return Value();
    case 1:
      return Value(pick(2) == 0);
    case 2:
      return Value(rng());
    case 3:
      // The shift leaves 0 to 2^63 - 1; negating and subtracting 1 maps that to -1 down to -2^63.
      // The result is therefore negative and never overflows.
      return Value(-static_cast<std::int64_t>(rng() >> 1) - 1);
    case 4: {
      double d;
      // Random bits reach the whole range of doubles, including infinities and NaN. Those are
      // drawn again because the writer turns them into null, which would not match on reading
      // back.
      do {
        std::uint64_t bits = rng();
        std::memcpy(&d, &bits, sizeof d);
      } while (!std::isfinite(d));
      // Half the floats are multiples of 1/64, which a double holds exactly. Some are whole, such
      // as 128 / 64, and test that 2.0 comes back as a float.
      return Value(pick(2) == 0 ? d : static_cast<double>(pick(100000)) / 64);
    }
    case 5: {
      static const char32_t kChars[] = {'a',  '"',  '\\', '/',    '\n',   0x01,
                                        0x1f, 0x7f, 0xe9, 0x2028, 0x1f600};
      std::string text;
      for (int k = pick(8); k > 0; --k) {
        char32_t c = kChars[pick(std::size(kChars))];
        if (c < 0x80) {
          text += static_cast<char>(c);
        } else if (c < 0x800) {
          // The leading byte carries the top five bits and the next byte the low six: 0xE9 gives
          // 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
          text += static_cast<char>(0xC0 | (c >> 6));
          text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
          // Three bytes split the code point into 4, 6 and 6 bits: 0x2028 gives E2 80 A8.
          text += static_cast<char>(0xE0 | (c >> 12));
          text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
          // Four bytes split it into 3, 6, 6 and 6 bits: 0x1F600 gives F0 9F 98 80.
          text += static_cast<char>(0xF0 | (c >> 18));
          text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
          text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
          text += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      return Value(text);
    }
    case 6: {
      Value a = Value::array();
      for (int k = pick(4); k > 0; --k) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      Value o = Value::object();
      for (int k = pick(4); k > 0; --k) {
        // Up to three members share three possible names, so repeated keys come up often and their
        // handling is tested along with the rest.
        o.add_member("k" + std::to_string(pick(3)), random_value(rng, depth + 1));
      }
      return o;
    }
  }
}

// Compares kinds as well as contents: an unsigned 2 does not match a float 2.0, so a number that
// changes its kind in the written text is caught.
bool same_as_nlohmann(const Value& v, const nlohmann::ordered_json& j) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return j.is_null();
    case Value::Kind::kBool:
      return j.is_boolean() && j.get<bool>() == *v.as_bool();
    case Value::Kind::kUnsigned:
      return j.is_number_unsigned() && j.get<std::uint64_t>() == *v.as_u64();
    case Value::Kind::kSigned:
      return j.is_number_integer() && j.get<std::int64_t>() == *v.as_i64();
    case Value::Kind::kFloat:
      return j.is_number_float() && j.get<double>() == *v.as_f64();
    case Value::Kind::kString:
      return j.is_string() && j.get<std::string>() == *v.as_string();
    case Value::Kind::kArray: {
      // The size is compared first, so the loop can index both sides with the same k.
      if (!j.is_array() || j.size() != v.as_array()->size()) return false;
      for (std::size_t k = 0; k < j.size(); ++k) {
        if (!same_as_nlohmann((*v.as_array())[k], j[k])) return false;
      }
      return true;
    }
    case Value::Kind::kObject: {
      // A copy, because `v` is const and sorting also drops the repeated members, without which
      // the sizes below could differ.
      Value sorted = v;
      sorted.sort_keys();  // nlohmann keeps the last of a repeated key, as find() does
      if (!j.is_object() || j.size() != sorted.as_object()->size()) return false;
      for (const auto& m : *sorted.as_object()) {
        // contains() comes first because operator[] on a const nlohmann object requires the key to
        // exist.
        if (!j.contains(m.key) || !same_as_nlohmann(m.value, j[m.key])) return false;
      }
      return true;
    }
  }
  return false;
}

TEST(JsonRoundTripTest, WrittenDocumentsReadBackThroughAnIndependentParser) {
  // A fixed seed makes the engine give the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(20261216);
  for (int round = 0; round < 2000; ++round) {
    Value v = random_value(rng, 0);
    for (auto style : {Writer::Style::kCompact, Writer::Style::kPretty}) {
      Writer w(style);
      w.value(v);
      // The last argument turns exceptions off; a text that cannot be parsed comes back as a
      // discarded value, which the next check looks for.
      auto theirs = nlohmann::ordered_json::parse(w.text(), nullptr, false);
      ASSERT_FALSE(theirs.is_discarded()) << w.text();
      ASSERT_TRUE(same_as_nlohmann(v, theirs)) << w.text();
      auto ours = parse(w.text());
      ASSERT_TRUE(ours) << w.text();
      // No sorting is needed here, since our parser keeps order and duplicates just as the
      // generated value has them.
      ASSERT_EQ(*ours, v) << w.text();
    }
  }
}

TEST(JsonLimitsTest, NestingLimitStopsDeepInputWithoutCrashing) {
  // 127 open containers are accepted and the 128th bracket is refused, which is why the column is
  // 128 however long the input is.
  EXPECT_EQ(parse_error(std::string(100000, '[')), "recursion limit exceeded at line 1 column 128");
  // Depth plays no part here: the second brace stands where a key is due and fails at once.
  EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  for (int k = 0; k < 100000; ++k) objects += "{\"a\":";
  // Each level takes 5 bytes, so 127 levels take 635 and the next opening brace is byte 636.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "<ok>");
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");
  // Three brackets match the three nested vectors, and the fourth stands where an integer is due
  // and is not consumed.
  EXPECT_EQ(decode_error<std::vector<std::vector<std::vector<int>>>>("[[[[1]]]]"),
            "invalid type: sequence, expected i32 at line 1 column 3");
  // A skipped member has no depth limit and no recursion: deep input costs memory only.
  std::string deep = "{\"tables\": {}, \"indexes\": {}, \"x\": " + std::string(100000, '[');
  // The column equals the length of the text, which shows that skipping went through to the last
  // byte before failing.
  EXPECT_EQ(decode_error<Catalog>(deep),
            "EOF while parsing a list at line 1 column " + std::to_string(deep.size()));
  EXPECT_EQ(decode_error<Catalog>(deep + std::string(100000, ']') + "}"), "<ok>");
}

// Guards against buffers sized far beyond the input, by measuring the largest single request made
// while two texts are read.
TEST(JsonLimitsTest, AllocationsStayProportionalToTheInput) {
  // 50000 zeros and one long string make 50001 elements in 200004 bytes, so both a growing array
  // and a growing string are covered.
  std::string text = "[";
  for (int k = 0; k < 50000; ++k) text += "0,";
  text += "\"" + std::string(100000, 'x') + "\"]";
  // Cleared before watching starts; the other way round, a request recorded in between would be
  // lost.
  g_largest_allocation = 0;
  g_watch_allocations = true;
  auto v = parse(text);
  // Mostly blanks with no elements, so it fails for want of `tables` after crossing them. The
  // temporary text may die with this statement because an Error owns its message.
  auto c = from_str<Catalog>("[" + std::string(200000, ' ') + "]");
  // Switched off before the checks, so that allocations by the test framework are not counted and
  // an early return from an ASSERT cannot leave watching on.
  g_watch_allocations = false;
  ASSERT_TRUE(v);
  ASSERT_FALSE(c);
  EXPECT_EQ(v->as_array()->size(), 50001u);
  // The bound scales with the input: 64 times 200004 is 12800256 bytes for one allocation.
  EXPECT_LE(g_largest_allocation.load(), 64 * text.size());
}

}  // namespace
}  // namespace base::json
