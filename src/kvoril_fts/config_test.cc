/*
 * Checks declarations from both sides, accepted ones against the resulting configuration and
 * refused ones against their full error text, then the field options and query runtimes. Two small
 * helpers feed the parser: one returns the raw result, the other unwraps it for declarations
 * expected to succeed. The runtime tests pair such a configuration with a schema built by hand
 * from a list of names, so the schema's field order can differ from that of the columns and a
 * field can be left out on purpose.
 */
#include "kvoril_fts/config.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace kvoril_fts {
namespace {

using analyzer::Analyzer;
using Options = std::vector<std::pair<std::string, std::string>>;

// Takes both lists by value so that tests can write them as braces. They die on return, which does
// no harm to the column names, as the configuration holds its own copies.
Result<SearchIndexConfig> declare(std::vector<std::string> columns, Options options) {
  return SearchIndexConfig::from_declaration(columns, options);
}

// A refused declaration is recorded as a failure with its message, and the test goes on with an
// empty configuration. The error is read only on failure, because the streamed part of the macro
// is not evaluated otherwise.
SearchIndexConfig declared(std::vector<std::string> columns, Options options) {
  auto config = declare(std::move(columns), std::move(options));
  EXPECT_TRUE(config.has_value()) << config.error().to_string();
  return config.value_or(SearchIndexConfig{});
}

TEST(SearchIndexConfig, DefaultsWithoutOptions) {
  const SearchIndexConfig config = declared({"title", "body"}, {});
  // Stops the test if the count is wrong, since the lines below index into the vector and a failed
  // declaration would come back with no fields.
  ASSERT_EQ(config.fields.size(), 2u);
  // Compares whole structs, so it also proves that both analyzers and copy_to are unset and that
  // keyword is off.
  EXPECT_EQ(config.fields[0], FieldConfig{.name = "title"});
  EXPECT_EQ(config.fields[1], FieldConfig{.name = "body"});
  EXPECT_EQ(config.fields[1].field_type, FieldType::kText);
  EXPECT_EQ(config.fields[1].boost, 1.0f);
  EXPECT_EQ(config.analyzer, Analyzer(Analyzer::Standard{}));
  EXPECT_TRUE(config.synonyms.empty());
  EXPECT_EQ(config.refresh_ms, 1000u);
}

TEST(SearchIndexConfig, AppliesOptionsInOrder) {
  // One declaration covers several rules at once: "a" is a prefix of "a.b", so keys must go to the
  // longer match; "+250" has an explicit plus; "KEYWORD" is in capitals; and the synonyms contain
  // an empty group and stray spaces. The per-column keys are mixed to show that the options of one
  // column need not stand together.
  const SearchIndexConfig config =
      declared({"a", "a.b", "n"}, {{"analyzer", "english"},
                                   {"refresh_ms", "+250"},
                                   {"a.type", "KEYWORD"},
                                   {"a.b.boost", "1e-3"},
                                   {"a.b.boost", "2.5"},  // a later key replaces an earlier one
                                   {"a.b.keyword", "true"},
                                   {"a.b.copy_to", "all"},
                                   {"a.b.analyzer", "unicode | lowercase"},
                                   {"a.search_analyzer", "standard"},
                                   {"n.type", "long"},
                                   {"n.boost", "3"},
                                   {"synonyms", "tv, television;;laptop,notebook, portable"}});
  EXPECT_EQ(config.analyzer, Analyzer(Analyzer::Language{analyzer::Language::kEnglish}));
  EXPECT_EQ(config.refresh_ms, 250u);
  EXPECT_EQ(config.fields[0].field_type, FieldType::kKeyword);
  EXPECT_EQ(config.fields[0].search_analyzer, Analyzer(Analyzer::Standard{}));
  EXPECT_EQ(config.fields[0].boost, 1.0f);  // a.b.boost belongs to the longer column a.b
  EXPECT_EQ(config.fields[1].boost, 2.5f);
  EXPECT_TRUE(config.fields[1].keyword);
  // Compares an optional with a text, so an unset copy_to would fail here too.
  EXPECT_EQ(config.fields[1].copy_to, "all");
  EXPECT_EQ(config.fields[1].analyzer->to_string(), "unicode | lowercase");
  EXPECT_EQ(config.fields[2].field_type, FieldType::kLong);
  EXPECT_EQ(config.fields[2].boost, 3.0f);
  // The empty group between the two semicolons has vanished, and the spaces before "television"
  // and "portable" are trimmed.
  EXPECT_EQ(config.synonyms, (std::vector<std::vector<std::string>>{
                                 {"tv", "television"}, {"laptop", "notebook", "portable"}}));
  // Zero is a valid interval, unlike a zero boost.
  EXPECT_EQ(declared({"t"}, {{"refresh_ms", "0"}, {"t.boost", "1e-3"}}).refresh_ms, 0u);
  // Parsed on its own because the larger case overwrites this value with 2.5. It must equal the
  // float literal exactly, which checks the narrowing from double.
  EXPECT_EQ(declared({"t"}, {{"t.boost", "1e-3"}}).fields[0].boost, 1e-3f);
}

TEST(SearchIndexConfig, RefusesWithExactMessages) {
  // One refused declaration and the complete text expected for it. Since parsing ends at the first
  // problem, a case should hold a single fault, or its message depends on the order of the checks.
  struct Case {
    std::vector<std::string> columns;
    Options options;
    std::string message;
  };
  // Ends at the opening quote; each case appends the offending text and the closing quote.
  const std::string refresh = "refresh_ms must be a non-negative integer, got '";
  // Begins with the quote that closes the column name, so cases put the text up to that name in
  // front.
  const std::string per_column =
      "' (expected analyzer, search_analyzer, type, boost, keyword, or copy_to)";
  // Neighbouring cases mark the borders between messages. 18446744073709551616 is two to the 64th,
  // one more than refresh_ms can hold. "1e99" has valid syntax but overflows a float, so it is
  // called not positive, while "1e" and " 1" are called not a number. "tit.boost" finds no column,
  // whereas "title." and "title.Boost" find one and fail on the option. The "price" and "d" cases
  // pass option parsing and fail in the final column check.
  const std::vector<Case> cases = {
      {{}, {}, "a search index needs at least one column"},
      {{"t"}, {{"refresh_ms", "-1"}}, refresh + "-1'"},
      {{"t"}, {{"refresh_ms", ""}}, refresh + "'"},
      {{"t"}, {{"refresh_ms", "+"}}, refresh + "+'"},
      {{"t"}, {{"refresh_ms", " 5"}}, refresh + " 5'"},
      {{"t"}, {{"refresh_ms", "18446744073709551616"}}, refresh + "18446744073709551616'"},
      {{"title"}, {{"title.boost", "0"}}, "title.boost must be a positive number, got '0'"},
      {{"title"}, {{"title.boost", "-0"}}, "title.boost must be a positive number, got '-0'"},
      {{"title"}, {{"title.boost", "-1"}}, "title.boost must be a positive number, got '-1'"},
      {{"title"}, {{"title.boost", "inf"}}, "title.boost must be a positive number, got 'inf'"},
      {{"title"}, {{"title.boost", "NaN"}}, "title.boost must be a positive number, got 'NaN'"},
      {{"title"}, {{"title.boost", "1e99"}}, "title.boost must be a positive number, got '1e99'"},
      {{"title"}, {{"title.boost", "abc"}}, "title.boost must be a number, got 'abc'"},
      {{"title"}, {{"title.boost", "1e"}}, "title.boost must be a number, got '1e'"},
      {{"title"}, {{"title.boost", " 1"}}, "title.boost must be a number, got ' 1'"},
      {{"title"}, {{"title.keyword", "TRUE"}}, "title.keyword must be true or false, got 'TRUE'"},
      {{"title"},
       {{"title.type", "Texts"}},
       "unknown field type 'texts' (expected text, keyword, long, double, bool, or date)"},
      {{"title"},
       {{"color", "red"}},
       "unknown search index option 'color' (not a global option or a '<column>.<option>' of an "
       "indexed column)"},
      {{"title"},
       {{"tit.boost", "2"}},
       "unknown search index option 'tit.boost' (not a global option or a '<column>.<option>' of "
       "an indexed column)"},
      {{"title"}, {{"title.", "x"}}, "unknown per-column option '' for column 'title" + per_column},
      {{"title"},
       {{"title.Boost", "2"}},
       "unknown per-column option 'Boost' for column 'title" + per_column},
      {{"price"},
       {{"price.type", "long"}, {"price.analyzer", "english"}},
       "column 'price' is declared Long and cannot take analyzer/keyword/copy_to options"},
      {{"d"},
       {{"d.type", "date"}, {"d.keyword", "true"}},
       "column 'd' is declared Date and cannot take analyzer/keyword/copy_to options"},
      {{"title", "body"},
       {{"title.copy_to", "body"}},
       "copy_to target 'body' collides with an indexed column"},
      {{"title"},
       {{"title.copy_to", "title"}},
       "copy_to target 'title' collides with an indexed column"},
      {{"t"},
       {{"synonyms", "car"}},
       "synonym group 'car' needs at least two comma-separated terms"},
      {{"t"},
       {{"synonyms", "a,b; car ,"}},
       "synonym group ' car ,' needs at least two comma-separated terms"},
      {{"t"}, {{"analyzer", "unicode |"}}, "empty stage in analyzer pipeline"},
      {{"t"},
       {{"t.search_analyzer", "ngram(0,2)"}},
       "ngram sizes must satisfy 1 <= min <= max <= 32, got (0,2)"},
      // Names the search library would refuse when it builds the schema.
      {{"_key"}, {}, "column '_key' is a reserved search index field name"},
      {{"t", "_ring"}, {}, "column '_ring' is a reserved search index field name"},
      {{""}, {}, "column '' is not a valid search index field name (empty or starting with '-')"},
      {{"-x"},
       {},
       "column '-x' is not a valid search index field name (empty or starting with '-')"},
      {{"t", "t"}, {}, "column 't' is declared twice"},
      {{"t", "t.keyword"},
       {{"t.keyword", "true"}},
       "column 't.keyword' collides with the keyword field of column 't'"},
      {{"t"},
       {{"t.copy_to", "_key"}},
       "copy_to target '_key' is a reserved search index field name"},
      {{"t"},
       {{"t.copy_to", ""}},
       "copy_to target '' is not a valid search index field name (empty or starting with '-')"},
      {{"t"},
       {{"t.copy_to", "-all"}},
       "copy_to target '-all' is not a valid search index field name (empty or starting with "
       "'-')"},
      {{"t", "u"},
       {{"t.keyword", "true"}, {"u.copy_to", "t.keyword"}},
       "copy_to target 't.keyword' collides with the keyword field of column 't'"},
  };
  for (const auto& c : cases) {
    auto config = declare(c.columns, c.options);
    // Must be fatal, as reading the error of a successful result is not allowed. It ends the whole
    // test, so the cases after it do not run; the message shows which one was wrongly accepted.
    ASSERT_FALSE(config.has_value()) << c.message;
    EXPECT_EQ(config.error().kind(), FtsError::Kind::kInvalid);
    // Full equality also shows that to_string adds no prefix to an Invalid error's message.
    EXPECT_EQ(config.error().to_string(), c.message);
  }
  // Without its keyword option a column has no keyword field to collide with; a boost is
  // allowed on any type.
  EXPECT_TRUE(declare({"t", "t.keyword"}, {}).has_value());
  EXPECT_TRUE(declare({"n"}, {{"n.type", "double"}, {"n.boost", "2"}}).has_value());
}

TEST(FieldType, ParsesAnyLetterCase) {
  EXPECT_EQ(FieldType::parse("TEXT"), FieldType(FieldType::kText));
  EXPECT_EQ(FieldType::parse("Bool"), FieldType(FieldType::kBool));
  EXPECT_EQ(FieldType::parse("double"), FieldType(FieldType::kDouble));
  EXPECT_FALSE(FieldType::parse(" text").has_value());  // nothing is trimmed
  // The name is capitalised, while the parser's own messages list the types in lower case; it
  // still parses back, because letter case is ignored.
  EXPECT_EQ(FieldType(FieldType::kKeyword).name(), "Keyword");
}

TEST(FieldOptions, TextAndKeywordFields) {
  // Leaves the fold flag at its default of false, so the tokenizer name checked below is the one
  // without folding of the final sigma.
  const auto text = text_options(Analyzer(Analyzer::Language{analyzer::Language::kDanish}));
  ASSERT_TRUE(text.indexing.has_value());
  EXPECT_EQ(text.indexing->tokenizer, "kvoril.danish.u1");
  EXPECT_EQ(text.indexing->record, wendrix::schema::IndexRecordOption::kWithFreqsAndPositions);
  EXPECT_TRUE(text.indexing->fieldnorms);
  EXPECT_FALSE(text.stored);
  // Default-constructed fast options count as disabled; keyword_options has to switch them on
  // explicitly.
  EXPECT_FALSE(text.fast.is_enabled());

  // Differs from the text field in two of the checked properties besides the tokenizer: positions
  // are not recorded, and the fast field is enabled.
  const auto keyword = keyword_options();
  ASSERT_TRUE(keyword.indexing.has_value());
  EXPECT_EQ(keyword.indexing->tokenizer, "kvoril.keyword");
  EXPECT_EQ(keyword.indexing->record, wendrix::schema::IndexRecordOption::kWithFreqs);
  EXPECT_TRUE(keyword.indexing->fieldnorms);
  EXPECT_FALSE(keyword.stored);
  EXPECT_TRUE(keyword.fast.is_enabled());
}

// The schema an index of this configuration would be opened with: every runtime field, in a
// shuffled order so that field handles are looked up by name.
wendrix::schema::Schema schema_of(const std::vector<std::string>& names) {
  wendrix::schema::SchemaBuilder builder;
  for (const auto& name : names) {
    // Each field gets keyword options, even one whose column is declared long. That is enough
    // here, because build_runtimes takes the handle from the schema by name and the type from the
    // configuration.
    auto added = builder.add_field(
        wendrix::schema::FieldEntry(name, wendrix::schema::FieldType::str(keyword_options())));
    EXPECT_TRUE(added.has_value());
  }
  // The builder is moved from and must not be used after this.
  return std::move(builder).build();
}

TEST(FieldRuntimes, ColumnsThenKeywordFieldsThenCatchAllTargets) {
  // Each column covers one path: "title" uses the index-wide analyzer and has a sub-field, "body"
  // has its own analyzer, "tags" is of keyword type with a separate search analyzer, and "n" is
  // not text. Two of them share the target "all".
  const SearchIndexConfig config =
      declared({"title", "body", "tags", "n"}, {{"analyzer", "folding"},
                                                {"title.keyword", "true"},
                                                {"title.boost", "2"},
                                                {"body.copy_to", "all"},
                                                {"body.analyzer", "english"},
                                                {"tags.type", "keyword"},
                                                {"tags.search_analyzer", "standard"},
                                                {"tags.copy_to", "all"},
                                                {"n.type", "long"}});
  const auto schema = schema_of({"_key", "all", "n", "tags", "body", "title.keyword", "title"});
  const auto runtimes = build_runtimes(config, schema);
  const Analyzer folding(Analyzer::Folding{});
  const Analyzer keyword(Analyzer::Keyword{});
  const Analyzer english(Analyzer::Language{analyzer::Language::kEnglish});
  const auto field = [&](std::string_view name) { return schema.get_field(name).value(); };
  // Members are given by position: name, handle, index analyzer, search analyzer, boost and type.
  // The fold flag is left out and stays false, matching the configuration. The boost of 2 appears
  // on "title" but not on its keyword field, and "all" uses folding although "body" uses english.
  const std::vector<FieldRuntime> expected = {
      {"title", field("title"), folding, folding, 2.0f, FieldType::kText},
      {"title.keyword", field("title.keyword"), keyword, keyword, 1.0f, FieldType::kKeyword},
      {"body", field("body"), english, english, 1.0f, FieldType::kText},
      {"tags", field("tags"), keyword, Analyzer(Analyzer::Standard{}), 1.0f, FieldType::kKeyword},
      {"n", field("n"), folding, folding, 1.0f, FieldType::kLong},
      {"all", field("all"), folding, folding, 1.0f, FieldType::kText},  // once for two columns
  };
  // Vector equality checks the order of the runtimes as well as their members.
  EXPECT_EQ(runtimes, expected);
}

TEST(FieldRuntimes, AFieldMissingFromTheSchemaStopsTheThread) {
  // The keyword option makes a second field necessary. "title" is found, then the lookup of
  // "title.keyword" fails, so the throw comes from the sub-field and not from the column.
  const SearchIndexConfig config = declared({"title"}, {{"title.keyword", "true"}});
  EXPECT_THROW(build_runtimes(config, schema_of({"title"})), base::ThreadStop);
}

TEST(FieldRuntimes, TitleKeywordAndBodyCopyToAll) {
  const SearchIndexConfig config =
      declared({"title", "body"}, {{"title.keyword", "true"}, {"body.copy_to", "all"}});
  // The schema holds "_key" and "_ring", yet neither appears in the names below: runtimes follow
  // the configuration, and schema fields it does not mention are ignored.
  const auto runtimes =
      build_runtimes(config, schema_of({"_key", "_ring", "title", "title.keyword", "body", "all"}));
  std::vector<std::string> names;
  for (const auto& r : runtimes) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"title", "title.keyword", "body", "all"}));
}

}  // namespace
}  // namespace kvoril_fts
