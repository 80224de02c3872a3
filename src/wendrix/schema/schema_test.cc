/*
 * Checks building schemas, looking fields up and the JSON form. Two helpers supply a text field
 * type and a schema made from a list of names; the tests then compare ids, path resolutions, exact
 * JSON text and error messages. Since ids follow the order of adding, the expected numbers in the
 * tables depend on the order of the names.
 */
#include "wendrix/schema/schema.h"

#include <gtest/gtest.h>

#include <string>

namespace wendrix::schema {
namespace {

namespace json = base::json;

FieldType text_type() {
  return FieldType::str(
      TextOptions{TextFieldIndexing{IndexRecordOption::kWithFreqsAndPositions, true, "default"},
                  true,
                  {},
                  false});
}

// Each name gets the id of its place in the list. The names pass through the checking FieldEntry
// constructor, so an invalid one would stop the thread rather than fail an expectation.
Schema schema_of(std::initializer_list<const char*> names) {
  SchemaBuilder builder;
  for (const char* name : names) {
    auto added = builder.add_field(FieldEntry(name, FieldType::json_object({})));
    EXPECT_TRUE(added.has_value());
  }
  return std::move(builder).build();
}

TEST(SchemaTest, AddFieldGivesDenseIdsAndRefusesRepeatedNames) {
  SchemaBuilder builder;
  EXPECT_EQ(builder.add_field(FieldEntry("title", text_type())), Field(0));
  EXPECT_EQ(builder.add_field(FieldEntry("body", text_type())), Field(1));
  // The second "title" has another type and is still refused, because only the name counts. The
  // count of 2 further down shows that the refusal added nothing.
  auto again = builder.add_field(FieldEntry("title", FieldType::facet({})));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Schema error: 'Field already exists in schema title'");
  const Schema schema = std::move(builder).build();
  EXPECT_EQ(schema.num_fields(), 2u);
  EXPECT_EQ(schema.get_field_entry(Field(0)).field_type(), text_type());
  EXPECT_EQ(schema.get_field("body"), Field(1));
  // Names are matched exactly, so a different case of the first letter is enough to miss.
  auto missing = schema.get_field("Title");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "The field does not exist: 'Title'");
  EXPECT_EQ(Field(3).debug_string(), "Field(3)");
}

TEST(SchemaTest, ValidFieldNames) {
  EXPECT_FALSE(is_valid_field_name(""));
  EXPECT_FALSE(is_valid_field_name("-x"));
  // The dash is refused only at the front; dots and backslashes may appear in a name, which is why
  // path lookup has to deal with both.
  for (const char* name : {"x-", "_key", "a.b", "a\\b"}) EXPECT_TRUE(is_valid_field_name(name));
}

TEST(SchemaTest, FindFieldResolvesTheLongestNamedPrefix) {
  // The ids are attributes 0, a 1, a.b 2, k8s.io 3 and x.y 4.
  const Schema schema = schema_of({"attributes", "a", "a.b", "k8s.io", "x.y"});
  struct Case {
    const char* path;
    std::optional<std::pair<std::uint32_t, const char*>> expected;
  };
  // An escaped dot is no split point. The path x\.y therefore has no prefix to try and, looked up
  // as it stands, matches nothing, while x\.y.z splits at its second dot and the unescaped prefix
  // finds x.y. In a.b\.c only the first dot counts, and the rest keeps its backslash. A path
  // ending in a dot, like "a.", gives an empty rest.
  const Case cases[] = {
      {"attributes", std::pair{0u, ""}},
      {"attributes.color", std::pair{0u, "color"}},
      {"attributes.color.hex", std::pair{0u, "color.hex"}},
      {"a.b.c", std::pair{2u, "c"}},
      {"a.b", std::pair{2u, ""}},
      {"a.x", std::pair{1u, "x"}},
      {"a.", std::pair{1u, ""}},
      {"k8s\\.io.app", std::pair{3u, "app"}},
      {"x\\.y", std::nullopt},
      {"x\\.y.z", std::pair{4u, "z"}},
      {"a.b\\.c", std::pair{1u, "b\\.c"}},
      {"title", std::nullopt},
      {"title.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto found = schema.find_field(c.path);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    // Both sides agree on presence here, so a path expected to find nothing is finished.
    if (!found) continue;
    EXPECT_EQ(found->first, Field(c.expected->first));
    EXPECT_EQ(found->second, c.expected->second);
  }
  // Without a field named "a.b", the same path falls back to the shorter prefix "a" and the rest
  // grows to "b.c".
  const Schema only_a = schema_of({"a"});
  auto found = only_a.find_field("a.b.c");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->second, "b.c");
}

TEST(SchemaTest, JsonFormRoundTripsAndReadsKeysInAnyOrder) {
  SchemaBuilder builder;
  ASSERT_TRUE(builder.add_field(FieldEntry("title", text_type())).has_value());
  ASSERT_TRUE(
      builder.add_field(FieldEntry("rank", FieldType::u64({true, false, true, false, false})))
          .has_value());
  const Schema schema = std::move(builder).build();
  const std::string text = json::to_string_compact(schema);
  // The rank field has coerce false, so no "coerce" member is written for it.
  EXPECT_EQ(text, R"([{"name":"title","type":"text","options":{"indexing":{"record":"position",)"
                  R"("fieldnorms":true,"tokenizer":"default"},"stored":true,"fast":false}},)"
                  R"({"name":"rank","type":"u64","options":{"indexed":true,"fieldnorms":false,)"
                  R"("fast":true,"stored":false}}])");
  auto back = json::from_str<Schema>(json::to_string_pretty(schema));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, schema);

  // The first entry puts "options" before "type", which takes the path where options are held and
  // parsed later. It also leaves out fieldnorms, tokenizer and fast, whose defaults equal the
  // values in text_type, and carries an unknown "description" that is skipped. The result must
  // therefore equal the original schema.
  const std::string reordered =
      R"([{"options":{"indexing":{"record":"position"},"stored":true},"description":"x",)"
      R"("type":"text","name":"title"},{"type":"u64","name":"rank","options":)"
      R"({"fast":true,"stored":false,"indexed":true,"fieldnorms":false}}])";
  auto read = json::from_str<Schema>(reordered);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, schema);
}

TEST(SchemaTest, EqualityIsPositionalAndCoversOptions) {
  const Schema ab = schema_of({"a", "b"});
  EXPECT_EQ(ab, schema_of({"a", "b"}));
  // The same names in another order get different ids, so the schemas are not interchangeable.
  EXPECT_NE(ab, schema_of({"b", "a"}));
  SchemaBuilder x, y;
  ASSERT_TRUE(x.add_field(FieldEntry("n", FieldType::u64({true, true, false, true, false}))));
  // Only the last flag, coerce, differs from the entry in x, so equality has to reach into the
  // options.
  ASSERT_TRUE(y.add_field(FieldEntry("n", FieldType::u64({true, true, false, true, true}))));
  EXPECT_NE(std::move(x).build(), std::move(y).build());
}

TEST(SchemaTest, MalformedJsonIsRefused) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Some cases depend on the order of keys. With "options":{} ahead of "type", the missing
  // "stored" is noticed only once the type is read. In the duplicate options case the second
  // object is empty, and the duplicate is reported before its content is looked at. The last case
  // has two well-formed entries, and the error comes from the builder.
  const Case cases[] = {
      {R"([{"name":"f","type":"facet"}])", "missing field `options`"},
      {R"([{"type":"facet","options":{"stored":true}}])", "missing field `name`"},
      {R"([{"name":"f","options":{"stored":true}}])", "missing field `type`"},
      {R"([{"name":"f","name":"g","type":"facet","options":{"stored":true}}])",
       "duplicate field `name`"},
      {R"([{"name":"f","type":"facet","type":"facet","options":{"stored":true}}])",
       "duplicate field `type`"},
      {R"([{"name":"f","type":"facet","options":{"stored":true},"options":{}}])",
       "duplicate field `options`"},
      {R"([{"name":"f","options":{},"type":"facet"}])", "missing field `stored`"},
      {R"([{"name":1,"type":"facet","options":{"stored":true}}])", "invalid type: integer `1`"},
      {R"({"name":"f"})", "invalid type: map"},
      {R"([1])", "invalid type: integer `1`"},
      {R"([{"name":"f","type":"facet","options":{"stored":true}},)"
       R"({"name":"f","type":"facet","options":{"stored":false}}])",
       "Field already exists in schema f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_str<Schema>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().to_string().find(c.message), std::string::npos)
        << read.error().to_string();
  }
  // An empty array is valid and gives a schema without fields.
  auto empty = json::from_str<Schema>("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->num_fields(), 0u);
}

}  // namespace
}  // namespace wendrix::schema
