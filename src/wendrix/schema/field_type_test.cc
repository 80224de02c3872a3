/*
 * Exercises how field options are read from JSON text and written back. The read helper turns a
 * type name and an options text into a FieldType or an error, and options_text writes a FieldType
 * out as one JSON object. The tests run tables of cases through these two, checking refusals by
 * message, defaults by exact written text and round trips by equality. The last test needs no JSON
 * and looks at value types, debug text and type codes.
 */
#include "wendrix/schema/field_type.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrix::schema {
namespace {

namespace json = base::json;

// Two readers are used: one for the type name, which lives only inside the lambda, and one for the
// options. The kind must be known first because it selects how read_options parses the text.
// Whichever of the three steps fails first supplies the returned error, and an error from finish
// fails the read even after the options themselves were accepted.
base::Result<FieldType, json::Error> read(std::string_view type, std::string_view options) {
  json::Reader reader(options);
  auto kind = [&] {
    // The name goes between the quotes without escaping, so a case must not use a type holding a
    // quote or a backslash.
    std::string quoted = "\"" + std::string(type) + "\"";
    json::Reader r(quoted);
    return FieldType::read_type_name(r);
  }();
  if (!kind) return std::unexpected(kind.error());
  auto field_type = FieldType::read_options(reader, *kind);
  if (!field_type) return field_type;
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return field_type;
}

// FieldType::write emits only the "type" and "options" members, so the enclosing object has to be
// opened and closed here. encode_json in schema.cc relies on the same split to put "name" in front
// of them.
std::string options_text(const FieldType& field_type) {
  json::Writer w;
  w.begin_object();
  field_type.write(w);
  w.end_object();
  return w.take();
}

// An absent "fieldnorms" and an explicit null both take the value of "indexed". The third text is
// the array form, where values are matched by position: true is "indexed", null is "fieldnorms",
// and the array ends before "stored".
TEST(FieldTypeTest, NumericFieldnormsFollowIndexedWhenAbsentOrNull) {
  for (const char* options :
       {R"({"indexed":true,"stored":false})",
        R"({"indexed":true,"stored":false,"fieldnorms":null})", R"([true,null])"}) {
    SCOPED_TRACE(options);
    auto ft = read("u64", options);
    if (std::string(options) == "[true,null]") {
      ASSERT_FALSE(ft.has_value());  // an array must hold the required "stored"
      continue;
    }
    ASSERT_TRUE(ft.has_value()) << ft.error().to_string();
    // The members are indexed, fieldnorms, fast, stored and coerce. The second true was never in
    // the text; it was derived from "indexed":true.
    EXPECT_EQ(*ft->numeric_options(), (NumericOptions{true, true, false, false, false}));
  }
}

// Which keys are required depends on the type. Leaving out "fast" is an error for bytes and
// json_object but not for u64 or text, and "fieldnorms" is required for date while u64 derives it.
// Type names are case-sensitive, so "Text" is refused.
TEST(FieldTypeTest, RefusalsCarryTheReaderTexts) {
  struct Case {
    const char* type;
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"bytes", R"({"indexed":true,"stored":true})", "missing field `fast`"},
      {"date", R"({"indexed":true,"stored":true})", "missing field `fieldnorms`"},
      {"json_object", R"({"stored":true})", "missing field `fast`"},
      {"ip_addr", R"({"fast":true,"fieldnorms":false})", "missing field `stored`"},
      {"text", R"({"fast":"raw"})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"fast":null})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"fast":{"other":1}})",
       "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"indexing":{"record":"positions"}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {"date", R"({"indexed":true,"fieldnorms":true,"stored":true,"precision":"days"})",
       "unknown variant `days`"},
      {"u64", R"({"indexed":true,"indexed":false,"stored":true})", "duplicate field `indexed`"},
      {"u64", R"({"indexed":1,"stored":true})", "invalid type: integer `1`, expected a boolean"},
      {"Text", "{}", "unknown variant `Text`, expected one of `text`, `u64`"},
      {"string", "{}", "unknown variant `string`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.options);
    auto ft = read(c.type, c.options);
    // The streamed text is evaluated only when the assertion fails, that is, when a value is
    // present, so the dereference never meets an error result.
    ASSERT_FALSE(ft.has_value()) << ft->debug_string();
    // Searching for a part of the text lets a case list just the start of a long message, such as
    // the unknown variant without the list of expected names.
    EXPECT_NE(ft.error().to_string().find(c.message), std::string::npos) << ft.error().to_string();
  }
}

// The written text shows which defaults were filled in. An empty "indexing" object becomes record
// basic, fieldnorms true and tokenizer default, and a date without precision gets seconds. Unknown
// keys such as "boost" are dropped, and "coerce" is written only when true. Absent indexing is
// left out for text but written as null for json_object.
TEST(FieldTypeTest, DefaultsAndWrittenForms) {
  struct Case {
    const char* type;
    const char* options;
    const char* written;
  };
  const Case cases[] = {
      {"text", "{}", R"({"type":"text","options":{"stored":false,"fast":false}})"},
      {"text", R"({"coerce":false,"boost":2})",
       R"({"type":"text","options":{"stored":false,"fast":false}})"},
      {"text", R"({"coerce":true})",
       R"({"type":"text","options":{"stored":false,"fast":false,"coerce":true}})"},
      {"text", R"({"fast":{"with_tokenizer":"raw"},"indexing":{}})",
       R"({"type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,)"
       R"("tokenizer":"default"},"stored":false,"fast":{"with_tokenizer":"raw"}}})"},
      {"json_object", R"({"stored":true,"fast":false})",
       R"({"type":"json_object","options":{"stored":true,"indexing":null,"fast":false,)"
       R"("expand_dots_enabled":false}})"},
      {"date", R"({"indexed":true,"fieldnorms":false,"stored":true})",
       R"({"type":"date","options":{"indexed":true,"fieldnorms":false,"fast":false,)"
       R"("stored":true,"precision":"seconds"}})"},
      {"bytes", R"([false,null,true,false])",
       R"({"type":"bytes","options":{"indexed":false,"fieldnorms":false,"fast":true,)"
       R"("stored":false}})"},
      {"ip_addr", R"({"stored":true,"indexed":true,"fieldnorms":true,"fast":false})",
       R"({"type":"ip_addr","options":{"fast":false,"stored":true,"indexed":true,)"
       R"("fieldnorms":true}})"},
      {"facet", R"({"stored":true})", R"({"type":"facet","options":{"stored":true}})"},
      {"i64", R"({"indexed":false,"stored":false,"fast":true,"coerce":true})",
       R"({"type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":true,)"
       R"("stored":false,"coerce":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.options);
    auto ft = read(c.type, c.options);
    ASSERT_TRUE(ft.has_value()) << ft.error().to_string();
    // This compares whole strings, so the order of the members is fixed too: ip_addr writes "fast"
    // first, while bytes starts with "indexed".
    EXPECT_EQ(options_text(*ft), c.written);
  }
  // A fast setting that names a tokenizer counts as fast, just as a plain true would.
  auto fast = read("text", R"({"fast":{"with_tokenizer":"raw"}})");
  ASSERT_TRUE(fast.has_value());
  EXPECT_TRUE(fast->is_fast());
  EXPECT_EQ(fast->text_options()->fast.debug_string(),
            R"(EnabledWithTokenizer { with_tokenizer: TokenizerName("raw") })");
}

// Text appears twice, to cover both a type with indexing and one without it but with a fast
// tokenizer. Flags are mixed within most entries so that two swapped members would show up as a
// difference.
TEST(FieldTypeTest, EveryTypeRoundTripsEqual) {
  const TextFieldIndexing positions{IndexRecordOption::kWithFreqsAndPositions, false, "raw"};
  const FieldType types[] = {
      FieldType::str(TextOptions{positions, true, {}, true}),
      FieldType::str(TextOptions{
          std::nullopt, false,
          FastFieldTextOptions{FastFieldTextOptions::EnabledWithTokenizer{"lower"}}, false}),
      FieldType::u64(NumericOptions{true, false, true, false, true}),
      FieldType::i64(NumericOptions{false, true, false, true, false}),
      FieldType::f64(NumericOptions{true, true, true, true, false}),
      FieldType::boolean(NumericOptions{}),
      FieldType::date(DateOptions{true, false, true, false, DateTimePrecision::kMicroseconds}),
      FieldType::facet(FacetOptions{true}),
      FieldType::bytes(BytesOptions{false, true, true, false}),
      FieldType::json_object(
          JsonObjectOptions{true, TextFieldIndexing{IndexRecordOption::kWithFreqs, true, "default"},
                            FastFieldTextOptions{FastFieldTextOptions::IsEnabled{true}}, true}),
      FieldType::ip_addr(IpAddrOptions{true, false, true, false}),
  };
  for (const FieldType& ft : types) {
    SCOPED_TRACE(ft.debug_string());
    // The written object is parsed as a plain value and taken apart again, because read wants the
    // type name and the options as separate texts.
    auto written = json::parse(options_text(ft));
    ASSERT_TRUE(written.has_value());
    const std::string name = *written->find("type")->as_string();
    auto back = read(name, json::to_string_compact(*written->find("options")));
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, ft);
  }
  // Entry 2 is the u64 type. The first check changes only coerce, the second keeps the options and
  // changes only the kind, so both have to take part in equality.
  EXPECT_NE(types[2], FieldType::u64(NumericOptions{true, false, true, false, false}));
  EXPECT_NE(types[2], FieldType::i64(NumericOptions{true, false, true, false, true}));
}

TEST(FieldTypeTest, ValueTypesAndDebugForms) {
  EXPECT_EQ(FieldType::json_object({}).value_type(), Type::kJson);
  EXPECT_EQ(FieldType::ip_addr({}).value_type(), Type::kIpAddr);
  EXPECT_EQ(FieldType::boolean({}).value_type(), Type::kBool);
  // Facets report fast even with default options, unlike text, whose default is not fast.
  EXPECT_TRUE(FieldType::facet({}).is_fast());
  EXPECT_FALSE(FieldType::str({}).is_fast());
  EXPECT_EQ(FieldType::u64(NumericOptions{true, true, false, true, false}).debug_string(),
            "U64(NumericOptions { indexed: true, fieldnorms: true, fast: false, stored: true, "
            "coerce: false })");
  EXPECT_EQ(type_from_code('j'), Type::kJson);
  EXPECT_EQ(type_from_code('x'), std::nullopt);
  // Zero must stay outside the known codes: Term::with_capacity stores it as the first byte of a
  // term that has no type yet.
  EXPECT_EQ(type_from_code(0), std::nullopt);
}

}  // namespace
}  // namespace wendrix::schema
