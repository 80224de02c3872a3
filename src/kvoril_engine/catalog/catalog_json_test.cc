/*
 * Checks the catalog's JSON form from both sides: what the reader accepts, refuses and fills in,
 * and what text the writer produces. Reading tests build a document with doc(), pass it to
 * from_json_text directly or through read_ok, and compare the records. Writing tests build a
 * Catalog in code, call to_json_text and search the text. Round trips join the two, since a
 * catalog written and read back has to compare equal. The long table of bad documents compares
 * messages without their position; a separate test covers positions.
 */
#include "kvoril_engine/catalog/catalog_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "kvoril_engine/catalog/names.h"

namespace kvoril_engine::catalog {
namespace {

// A document with the two required members and, optionally, more.
std::string doc(std::string_view tables = "{}", std::string_view indexes = "{}",
                std::string_view rest = "") {
  // The parts are pasted in as raw text without a check, so a caller can plant a fault in just one
  // of them. doc() gives {"tables":{},"indexes":{}}; rest is one or more whole members, and the
  // comma is added only if there are some.
  std::string out = "{\"tables\":" + std::string(tables) + ",\"indexes\":" + std::string(indexes);
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}

std::string without_position(const std::string& message) {
  std::size_t at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failed read
// the test goes on with an empty catalog, so a later at() may throw; the failure reported here,
// with document and message, is the cause.
Catalog read_ok(const std::string& text) {
  auto c = from_json_text(text);
  EXPECT_TRUE(c.has_value()) << text << "\n" << (c ? "" : c.error());
  return c ? *c : Catalog{};
}

// Thirteen members between two braces, with databases as the only array and no line break at the
// end. A new Catalog member that is written when empty changes this text.
constexpr std::string_view kEmptyText =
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
    "}";

TEST(CatalogJson, EmptyCatalogIsFifteenLinesWithoutFinalNewline) {
  auto text = to_json_text(Catalog{});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kEmptyText);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 14);
  EXPECT_EQ(read_ok(*text), Catalog{});
}

// Every text that must fail, with the reader's message (positions checked separately).
TEST(CatalogJson, MalformedDocumentsFailWithTheReadersText) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  // Both prefixes leave an outer brace open, so what is added ends with one more closing brace:
  // idx plus ["t"]} gives {"ix":["t"]}.
  const std::string idx = R"({"ix":)";
  const std::string tbl = R"({"t":)";
  // How to read the expected lengths: an array that is too short is refused at the first position
  // that needs a value, and that index is the number in the message. [{}] says 2, not 1, because
  // element 1, timeseries, has a default and element 2, indexes, does not. Likewise ["t",["a"]]
  // for a search index says 3. An array that is too long fails with trailing characters. If an
  // object lacks several required members, the one declared first is named.
  const Case cases[] = {
      // The document.
      {"empty object", "{}", "missing field `tables`"},
      {"only tables", R"({"tables":{}})", "missing field `indexes`"},
      {"only indexes", R"({"indexes":{}})", "missing field `tables`"},
      {"empty array", "[]", "invalid length 0, expected struct Catalog with 13 elements"},
      {"one element", "[{}]", "invalid length 2, expected struct Catalog with 13 elements"},
      {"two elements", "[{},{}]", "invalid length 2, expected struct Catalog with 13 elements"},
      {"fourteen elements", "[{},{},{},{},{},{},{},{},{},[],{},{},{},{}]", "trailing characters"},
      {"jobs twice", doc("{}", "{}", R"("jobs":{},"jobs":{})"), "duplicate field `jobs`"},
      {"not a struct", "7", "invalid type: integer `7`, expected struct Catalog"},
      {"null member", doc("null"), "invalid type: null, expected a map"},
      {"text after the document", doc() + " x", "trailing characters"},
      {"databases not strings", doc("{}", "{}", R"("databases":[1])"),
       "invalid type: integer `1`, expected a string"},
      // TableDef.
      {"table without primary key", doc(tbl + "{}}"), "missing field `primary_key`"},
      {"table empty array", doc(tbl + "[]}"),
       "invalid length 0, expected struct TableDef with 10 elements"},
      {"incarnation not a pair", doc(tbl + R"({"primary_key":["a"],"incarnation":[1]}})"),
       "invalid length 1, expected a tuple of size 2"},
      {"table member twice", doc(tbl + R"({"primary_key":["a"],"memory":true,"memory":true}})"),
       "duplicate field `memory`"},
      {"witness null", doc(tbl + R"({"primary_key":["a"],"witness":null}})"),
       "invalid type: null, expected a boolean"},
      {"replication too large", doc(tbl + R"({"primary_key":["a"],"replication":4294967296}})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"replication negative", doc(tbl + R"({"primary_key":["a"],"replication":-1}})"),
       "invalid value: integer `-1`, expected u32"},
      {"pins null", doc(tbl + R"({"primary_key":["a"],"pinned_nodes":null}})"),
       "invalid type: null, expected a sequence"},
      {"prev placement not a struct", doc(tbl + R"({"primary_key":["a"],"prev_placement":1}})"),
       "invalid type: integer `1`, expected struct PrevPlacement"},
      // TsTableDef and RollupDef.
      {"ts without series key", doc("{}", "{}", R"("timeseries":{"m":{}})"),
       "missing field `series_key`"},
      {"ts array of one", doc("{}", "{}", R"("timeseries":{"m":[["h"]]})"),
       "invalid length 1, expected struct TsTableDef with 5 elements"},
      {"ts ooo null",
       doc("{}", "{}", R"("timeseries":{"m":{"series_key":[],"ooo_window_ms":null}})"),
       "invalid type: null, expected i64"},
      {"rollup empty", doc("{}", "{}", R"("timeseries":{"m":{"series_key":[],"rollups":[{}]}})"),
       "missing field `name`"},
      {"rollup without bucket",
       doc("{}", "{}", R"("timeseries":{"m":{"series_key":[],"rollups":[{"name":"r"}]}})"),
       "missing field `bucket_ms`"},
      {"rollup array of one",
       doc("{}", "{}", R"("timeseries":{"m":{"series_key":[],"rollups":[["r"]]}})"),
       "invalid length 1, expected struct RollupDef with 3 elements"},
      // IndexDef and GeoIndexDef.
      {"index with path, not paths", doc("{}", idx + R"({"table":"t","path":"a"}})"),
       "missing field `paths`"},
      {"index without table or paths", doc("{}", idx + "{}}"), "missing field `table`"},
      {"index array of one", doc("{}", idx + R"(["t"]})"),
       "invalid length 1, expected struct IndexDef with 5 elements"},
      {"index array of six", doc("{}", idx + R"(["t",[],false,false,false,false]})"),
       "trailing characters"},
      {"index flag as string", doc("{}", idx + R"({"table":"t","paths":[],"unique":"true"}})"),
       "invalid type: string \"true\", expected a boolean"},
      {"index flag as number", doc("{}", idx + R"({"table":"t","paths":[],"global":1}})"),
       "invalid type: integer `1`, expected a boolean"},
      {"index not a struct", doc("{}", idx + R"("t"})"),
       "invalid type: string \"t\", expected struct IndexDef"},
      {"geo with paths, not path",
       doc("{}", "{}", R"("geo_indexes":{"g":{"table":"t","paths":["p"]}})"),
       "missing field `path`"},
      {"geo array of one", doc("{}", "{}", R"("geo_indexes":{"g":["t"]})"),
       "invalid length 1, expected struct GeoIndexDef with 3 elements"},
      // VectorIndexDef.
      {"vector without dim",
       doc("{}", "{}", R"("vector_indexes":{"v":{"table":"t","path":"e","metric":"l2"}})"),
       "missing field `dim`"},
      {"vector without table and dim",
       doc("{}", "{}", R"("vector_indexes":{"v":{"path":"e","metric":"l2"}})"),
       "missing field `table`"},
      {"vector metric twice",
       doc("{}", "{}",
           R"("vector_indexes":{"v":{"table":"t","path":"e","metric":"l2","metric":"l2","dim":3}})"),
       "duplicate field `metric`"},
      {"vector embed null",
       doc("{}", "{}",
           R"("vector_indexes":{"v":{"table":"t","path":"e","metric":"l2","dim":3,"embed":null}})"),
       "invalid type: null, expected a boolean"},
      {"vector array of three", doc("{}", "{}", R"("vector_indexes":{"v":["t","e","l2"]})"),
       "invalid length 3, expected struct VectorIndexDef with 7 elements"},
      {"vector array of eight",
       doc("{}", "{}", R"("vector_indexes":{"v":["t","e","l2",3,null,false,false,false]})"),
       "trailing characters"},
      // SearchIndexDefWire.
      {"search without paths", doc("{}", "{}", R"("search_indexes":{"s":{"table":"t"}})"),
       "missing field `paths`"},
      {"search without table and paths", doc("{}", "{}", R"("search_indexes":{"s":{}})"),
       "missing field `table`"},
      {"search array of two", doc("{}", "{}", R"("search_indexes":{"s":["t",["a"]]})"),
       "invalid length 3, expected struct SearchIndexDefWire with 6 elements"},
      {"search array of one", doc("{}", "{}", R"("search_indexes":{"s":["t"]})"),
       "invalid length 1, expected struct SearchIndexDefWire with 6 elements"},
      {"search array of seven",
       doc("{}", "{}", R"("search_indexes":{"s":["t",["a"],[],null,null,null,1]})"),
       "trailing characters"},
      {"search option of one string",
       doc("{}", "{}", R"("search_indexes":{"s":{"table":"t","paths":[],"options":[["k"]]}})"),
       "invalid length 1, expected a tuple of size 2"},
      {"search option of three strings",
       doc("{}", "{}",
           R"("search_indexes":{"s":{"table":"t","paths":[],"options":[["k","v","w"]]}})"),
       "trailing characters"},
      {"search options twice",
       doc("{}", "{}",
           R"("search_indexes":{"s":{"table":"t","paths":[],"options":[],"options":[]}})"),
       "duplicate field `options`"},
      {"search negative refresh",
       doc("{}", "{}", R"("search_indexes":{"s":{"table":"t","paths":[],"refresh_ms":-1}})"),
       "invalid value: integer `-1`, expected u64"},
      // StreamDef.
      {"stream without options",
       doc("{}", "{}", R"("streams":{"s":{"table":"t","predicate":"true"}})"),
       "missing field `options`"},
      {"stream array of four", doc("{}", "{}", R"("streams":{"s":["t","true",[],null]})"),
       "invalid length 4, expected struct StreamDef with 6 elements"},
      {"stream hlc of one", doc("{}", "{}", R"("streams":{"s":["t","true",[],null,[1]]})"),
       "invalid length 1, expected a tuple of size 2"},
      {"stream hlc logical too large",
       doc("{}", "{}", R"("streams":{"s":["t","true",[],null,[1,4294967296]]})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"stream hlc negative", doc("{}", "{}", R"("streams":{"s":["t","true",[],null,[-1,0]]})"),
       "invalid value: integer `-1`, expected u64"},
      // JobDef.
      {"job array of eleven",
       doc("{}", "{}", R"("jobs":{"j":["every","1s",0,null,"CALL p","p",false,1,1,0,4096]})"),
       "invalid length 11, expected struct JobDef with 14 elements"},
      {"job timeout negative",
       doc("{}", "{}", R"("jobs":{"j":["every","1s",0,null,"CALL p","p",false,-1,1,0,4096,[]]})"),
       "invalid value: integer `-1`, expected u64"},
      {"job offset too large",
       doc("{}", "{}",
           R"("jobs":{"j":["cron","* * * * *",2147483648,null,"CALL p","p",false,1,1,0,1,[]]})"),
       "invalid value: integer `2147483648`, expected i32"},
      {"job without procedure",
       doc("{}", "{}", R"("jobs":{"j":{"schedule_kind":"every","schedule":"1s","call":"CALL p"}})"),
       "missing field `procedure`"},
      // ProcDef.
      {"proc array of two", doc("{}", "{}", R"("procedures":{"p":[[],"x"]})"),
       "invalid length 2, expected struct ProcDef with 6 elements"},
      {"proc array of seven", doc("{}", "{}", R"("procedures":{"p":[[],"x",[],[],"",0,0]})"),
       "trailing characters"},
      {"proc without body", doc("{}", "{}", R"("procedures":{"p":{"params":[],"footprint":[]}})"),
       "missing field `body`"},
      {"proc key twice",
       doc("{}", "{}", R"("procedures":{"p":{"params":[],"body":"x","body":"x","footprint":[]}})"),
       "duplicate field `body`"},
      {"proc created_ms negative", doc("{}", "{}", R"("procedures":{"p":[[],"x",[],[],"",-1]})"),
       "invalid value: integer `-1`, expected u64"},
      // UserDef and AuthRoleDef.
      {"auth kind in lower case",
       doc("{}", "{}", R"("users":{"u":{"credential":"","auth_kind":"scram"}})"),
       "unknown variant `scram`, expected `Scram` or `Gssapi`"},
      {"user without credential", doc("{}", "{}", R"("users":{"u":{}})"),
       "missing field `credential`"},
      {"user empty array", doc("{}", "{}", R"("users":{"u":[]})"),
       "invalid length 0, expected struct UserDef with 2 elements"},
      {"user array of three", doc("{}", "{}", R"("users":{"u":["","Scram",""]})"),
       "trailing characters"},
      {"role without either list", doc("{}", "{}", R"("auth_roles":{"r":{}})"),
       "missing field `grants`"},
      {"role array of one", doc("{}", "{}", R"("auth_roles":{"r":[[]]})"),
       "invalid length 1, expected struct AuthRoleDef with 2 elements"},
      {"grant of one element", doc("{}", "{}", R"("auth_roles":{"r":[[["select"]],[]]})"),
       "invalid length 1, expected a tuple of size 2"},
      {"grant object a number", doc("{}", "{}", R"("auth_roles":{"r":[[["select",1]],[]]})"),
       "invalid type: integer `1`, expected a string"},
      // SchemaVersion.
      {"version without dropped",
       doc("{}", "{}", R"("schema_versions":{"t:x":{"physical":1,"logical":0}})"),
       "missing field `dropped`"},
      {"version without anything", doc("{}", "{}", R"("schema_versions":{"t:x":{}})"),
       "missing field `physical`"},
      {"version array of two", doc("{}", "{}", R"("schema_versions":{"t:x":[1,2]})"),
       "invalid length 2, expected struct SchemaVersion with 3 elements"},
      {"version array of four", doc("{}", "{}", R"("schema_versions":{"t:x":[1,2,true,1]})"),
       "trailing characters"},
      {"version logical too large",
       doc("{}", "{}", R"("schema_versions":{"t:x":[1,4294967296,true]})"),
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    auto result = from_json_text(c.text);
    // Stops at the first document that is wrongly accepted, because error() must not be called on
    // a result that holds a catalog.
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(without_position(result.error()), c.error) << c.label << "\n" << c.text;
    // The comparison above drops the position, so its presence is checked here.
    EXPECT_NE(result.error().find(" at line "), std::string::npos) << c.label;
  }
}

// Lines and columns count from 1. A fault noticed only at the end of a container is placed on its
// closing bracket, a value too many on the spot where that value starts.
TEST(CatalogJson, ErrorsCarryTheirPlace) {
  EXPECT_EQ(from_json_text("{}").error(), "missing field `tables` at line 1 column 2");
  EXPECT_EQ(from_json_text("[]").error(),
            "invalid length 0, expected struct Catalog with 13 elements at line 1 column 2");
  EXPECT_EQ(from_json_text("{\n  \"tables\": {},\n  \"jobs\": {},\n  \"jobs\": {}\n}").error(),
            "duplicate field `jobs` at line 4 column 8");
  // The line break resets the column: the blank is column 1 and x is column 2.
  EXPECT_EQ(from_json_text(doc() + "\n x").error(), "trailing characters at line 2 column 2");
  // Pairs: a missing element after the closing bracket, an extra one where it starts.
  EXPECT_EQ(from_json_text(doc("{}", "{}", R"("streams":{"s":["t","p",[["a"]]]})")).error(),
            "invalid length 1, expected a tuple of size 2 at line 1 column 56");
  // The comma after "b" is column 60, the blank 61 and "c" 62. The blank is what tells the start
  // of the extra element apart from the end of the comma before it.
  EXPECT_EQ(
      from_json_text(doc("{}", "{}", R"("streams":{"s":["t","p",[["a","b", "c"]]]})")).error(),
      "trailing characters at line 1 column 62");
  // A record array with an element too many is faulted on that element.
  EXPECT_EQ(from_json_text(doc("{}", R"({"i":["t",[],true,true,true,true]})")).error(),
            "trailing characters at line 1 column 52");
}

TEST(CatalogJson, MinimalDocumentsReadAsEmpty) {
  EXPECT_EQ(read_ok(R"({"tables":{},"indexes":{}})"), Catalog{});
  // Three elements are the fewest that work, as indexes is the third member; timeseries in between
  // cannot be skipped and is given as an empty map.
  EXPECT_EQ(read_ok("[{},{},{}]"), Catalog{});
  // Member names match after escapes are resolved, and only in their exact case.
  EXPECT_EQ(read_ok(R"({"\u0074ables":{},"indexes":{},"Tables":7})"), Catalog{});
  EXPECT_EQ(read_ok(" \t\r\n" + doc() + "\n\t "), Catalog{});
  // Unknown members are parsed and skipped, whatever their value.
  EXPECT_EQ(read_ok(doc("{}", "{}", R"("extra":{"a":[1,{"b":null}]},"Jobs":7)")), Catalog{});
}

TEST(CatalogJson, TableWithOnlyPrimaryKeyTakesDefaultsAndWritesEveryMember) {
  // The unknown member must be skipped together with its nested value, leaving a record that
  // differs from a default TableDef in primary_key alone.
  Catalog c = read_ok(doc(R"({"t":{"primary_key":["id"],"other":{"x":[1]}}})"));
  ASSERT_EQ(c.tables.size(), 1u);
  const TableDef& t = c.tables.at("t");
  TableDef expected;
  expected.primary_key = {"id"};
  EXPECT_EQ(t, expected);
  // Pins the default to true; the comparison above would also hold if both sides were false.
  EXPECT_TRUE(t.witness);

  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  // No comma after prev_placement shows that incarnation is left out while it is zero. The
  // indentation is part of the match, so a change in layout fails here as well.
  EXPECT_NE(text->find("  \"tables\": {\n"
                       "    \"t\": {\n"
                       "      \"primary_key\": [\n"
                       "        \"id\"\n"
                       "      ],\n"
                       "      \"ttl_ms\": null,\n"
                       "      \"memory\": false,\n"
                       "      \"replication\": null,\n"
                       "      \"pinned_nodes\": [],\n"
                       "      \"witness\": true,\n"
                       "      \"toast_threshold\": null,\n"
                       "      \"distribute_by\": [],\n"
                       "      \"prev_placement\": null\n"
                       "    }\n"
                       "  },\n"),
            std::string::npos)
      << *text;
  // What was skipped on reading is gone: rewriting a document drops its unknown members.
  EXPECT_EQ(text->find("other"), std::string::npos);

  // The array form with only the key columns reads the same, witness included.
  EXPECT_EQ(read_ok(doc(R"({"t":[["id"]]})")).tables.at("t"), expected);
}

TEST(CatalogJson, TableIncarnationReadsAsZeroFromOlderRecordsAndRoundTrips) {
  // A record of a catalog written before the field existed, in both forms, and an explicit null.
  for (const char* tables : {R"({"t":{"primary_key":["id"],"prev_placement":null}})",
                             R"({"t":[["id"],null,false,null,[],true,null,[],null]})",
                             R"({"t":{"primary_key":["id"],"incarnation":null}})"}) {
    // The array has nine elements, one fewer than TableDef has fields, so the tenth must be filled
    // in. The explicit null goes through read_stamp instead and ends at the same zero.
    EXPECT_EQ(read_ok(doc(tables)).tables.at("t").incarnation, kvoril_storage::Hlc{}) << tables;
  }
  Catalog c;
  c.tables["t"].primary_key = {"id"};
  c.tables["t"].incarnation = kvoril_storage::Hlc{1767139200123, 7};
  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  // Now a comma follows prev_placement, and the stamp is an array with physical before logical.
  EXPECT_NE(text->find("      \"prev_placement\": null,\n"
                       "      \"incarnation\": [\n"
                       "        1767139200123,\n"
                       "        7\n"
                       "      ]\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(read_ok(*text), c);
  // The tenth element of the array form.
  EXPECT_EQ(read_ok(doc(R"({"t":[["id"],null,false,null,[],true,null,[],null,[5,6]]})"))
                .tables.at("t")
                .incarnation,
            (kvoril_storage::Hlc{5, 6}));
}

TEST(CatalogJson, RecordFieldsReadFromObjectAndArrayForms) {
  // One document that mixes the object and array forms. The key "a" occurs twice among the tables:
  // a repeated key in a map is accepted, while a repeated member of a record is an error. Arrays
  // stop at different lengths, which shows the trailing fields that are filled in.
  Catalog c = read_ok(doc(
      R"({"a":{"primary_key":["k"],"prev_placement":{}},"b":{"primary_key":["k"],"prev_placement":null,"replication":0},"a":{"primary_key":["k2"],"prev_placement":[3]}})",
      R"({"ix":{"table":"t","paths":[]},"ix2":["t",["a[]","b.c"],true]})",
      R"("timeseries":{"m":[["host"],null],"r":{"series_key":["host"],"retention_ms":-5,"rollups":[{"name":"m5","bucket_ms":-300000}],"rollup_of":"m"}},)"
      R"("vector_indexes":{"v":["t","emb","COSINE",0],"w":{"table":"t","path":"e","metric":"l2","dim":3,"ef_search":null}},)"
      R"("search_indexes":{"s":["t",["a"],[],null,null],"s2":{"table":"t","paths":["a"],"options":[["analyzer","x"]],"analyzer":"english","refresh_ms":0},"s3":["t",["a"],[],null,null,1],"s4":{"table":"t","paths":["a"],"analysis":1}},)"
      R"("streams":{"st":{"table":"t","predicate":"x > 1","options":[]},"st2":["t","true",[["start","now"]],5000,[17,3]]},)"
      R"("jobs":{"j":["every","1s",0,null,"CALL p","p",false,300000,1000000,-1,4096,[]]},)"
      R"("procedures":{"p":[[["id","INT"]],"SELECT 1",[["select","t"]]]},)"
      R"("geo_indexes":{"g":["t","loc"]},)"
      R"("databases":["b","a","b"],)"
      R"("users":{"u":{"credential":"x"},"k":["","Gssapi"],"k2":{"credential":"","auth_kind":{"Gssapi":null}}},)"
      R"("auth_roles":{"r":{"inherits":["r","gone"],"grants":[["select",null],["SeLeCt","db:sales"],["fly","t"]]}},)"
      R"("schema_versions":{"t:a":[18446744073709551615,4294967295,false]})"));

  // A key given twice in a map keeps the later record.
  EXPECT_EQ(c.tables.at("a").primary_key, std::vector<std::string>{"k2"});
  EXPECT_EQ(c.tables.at("a").prev_placement, (PrevPlacement{3, {}}));
  EXPECT_EQ(c.tables.at("b").prev_placement, std::nullopt);
  // Zero is a value of its own here; an absent or null replication would be empty and not equal to
  // 0.
  EXPECT_EQ(c.tables.at("b").replication, 0u);

  EXPECT_EQ(c.indexes.at("ix"), (IndexDef{"t", {}, false, false, false}));
  // The third element is building, so true lands there and the two flags after it stay false.
  // Paths are kept as written, brackets and dots included.
  EXPECT_EQ(c.indexes.at("ix2"), (IndexDef{"t", {"a[]", "b.c"}, true, false, false}));
  EXPECT_EQ(c.geo_indexes.at("g"), (GeoIndexDef{"t", "loc", false}));

  // retention_ms needs its explicit null, because an array ending before it is refused; the three
  // fields after it take their defaults.
  EXPECT_EQ(c.timeseries.at("m"), (TsTableDef{{"host"}, std::nullopt, 0, {}, std::nullopt}));
  // Negative durations come through unchanged: the reader checks that a number fits its type, not
  // what it means.
  EXPECT_EQ(c.timeseries.at("r"),
            (TsTableDef{{"host"}, -5, 0, {RollupDef{"m5", -300000}}, std::string("m")}));

  // The metric keeps its capitals and a dimension of 0 is accepted, as neither is interpreted on
  // reading.
  EXPECT_EQ(c.vector_indexes.at("v"),
            (VectorIndexDef{"t", "emb", "COSINE", 0, std::nullopt, false, false}));
  EXPECT_EQ(c.vector_indexes.at("w").ef_search, std::nullopt);

  EXPECT_EQ(c.search_indexes.at("s"), (SearchIndexDef{"t", {"a"}, {}}));
  // A record without the analysis keeps the one indexes had before it was recorded.
  EXPECT_EQ(c.search_indexes.at("s2").analysis, kSearchAnalysisKeepsFinalSigma);
  // The sixth element is analysis; s4 gives the same value by name, and both must come out equal.
  EXPECT_EQ(c.search_indexes.at("s3"), (SearchIndexDef{"t", {"a"}, {}, 1}));
  EXPECT_EQ(c.search_indexes.at("s4"), (SearchIndexDef{"t", {"a"}, {}, 1}));
  // The given option stays first, then comes the analyzer and then refresh_ms, its number turned
  // into text. Nothing is replaced, so "analyzer" occurs twice, and a refresh_ms of 0 counts as
  // given.
  EXPECT_EQ(c.search_indexes.at("s2").options,
            (OptionList{{"analyzer", "x"}, {"analyzer", "english"}, {"refresh_ms", "0"}}));

  // retention_ms and start_hlc are left out of this object and read as empty, which the array form
  // would not allow.
  EXPECT_EQ(c.streams.at("st"), (StreamDef{"t", "x > 1", {}, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(c.streams.at("st2"),
            (StreamDef{"t", "true", {{"start", "now"}}, 5000, kvoril_storage::Hlc{17, 3}, false}));

  // The array has twelve of the fourteen elements and ends with options, so definer and created_ms
  // come from their defaults. history_ttl_ms is signed and takes -1, which timeout_ms refuses.
  const JobDef& j = c.jobs.at("j");
  EXPECT_EQ(j.history_ttl_ms, -1);
  EXPECT_EQ(j.definer, "");
  EXPECT_EQ(j.created_ms, 0u);
  EXPECT_EQ(j.stream, std::nullopt);

  EXPECT_EQ(c.procedures.at("p"),
            (ProcDef{{{"id", "INT"}}, "SELECT 1", {{"select", "t"}}, {}, "", 0}));

  // databases is a set, so the repeated "b" collapses without an error and the order of the
  // document is lost.
  EXPECT_EQ(c.databases, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(c.users.at("u"), (UserDef{"x", AuthKind::Scram}));
  EXPECT_EQ(c.users.at("k").auth_kind, AuthKind::Gssapi);
  // A kind may also be written as an object with its name as the key and null as the value, here
  // {"Gssapi":null}.
  EXPECT_EQ(c.users.at("k2").auth_kind, AuthKind::Gssapi);

  const AuthRoleDef& r = c.auth_roles.at("r");
  // The role names itself and one that the document does not define; both are kept, as reading
  // resolves no names.
  EXPECT_EQ(r.inherits, (std::vector<std::string>{"r", "gone"}));
  // Must hold before the list is indexed. It also shows that the grants "SeLeCt" and "fly" were
  // not dropped.
  ASSERT_EQ(r.grants.size(), 3u);
  EXPECT_EQ(r.grants[0],
            (std::pair<std::string, std::optional<std::string>>{"select", std::nullopt}));
  EXPECT_EQ(r.grants[1].second, "db:sales");

  // The largest values of 64 and 32 unsigned bits. The first would be rounded if numbers passed
  // through a double.
  EXPECT_EQ(c.schema_versions.at("t:a"),
            (SchemaVersion{18446744073709551615ull, 4294967295u, false}));

  // Written and read back, everything is equal, and writing again gives the same bytes.
  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  Catalog back = read_ok(*text);
  // This covers s2 as well: its analyzer moved into options on the first read and is written only
  // there, so the second read does not append it again.
  EXPECT_EQ(back, c);
  EXPECT_EQ(to_json_text(back), text);
  // The stored-only search members are never written.
  EXPECT_EQ(text->find("refresh_ms\":"), std::string::npos);
}

// Gives the names in document order, unsorted, which the order checks rely on. A value that is not
// an object gives an empty list and so fails against the expected names.
std::vector<std::string> keys_of(const base::json::Value& v) {
  std::vector<std::string> out;
  if (const auto* members = v.as_object()) {
    for (const auto& m : *members) out.push_back(m.key);
  }
  return out;
}

TEST(CatalogJson, EveryRecordWritesEveryMemberInDeclarationOrder) {
  Catalog c;
  c.tables["t"].primary_key = {"id"};
  // Set explicitly, because an empty optional would be written as null and have no keys to check.
  c.tables["t"].prev_placement = PrevPlacement{};
  // from_ms is unset in this rollup, so its key list below has only two names.
  c.timeseries["m"].rollups = {RollupDef{"m5", 300000}};
  c.indexes["i"] = IndexDef{};
  c.vector_indexes["v"] = VectorIndexDef{};
  c.search_indexes["s"] = SearchIndexDef{};
  c.streams["st"] = StreamDef{};
  c.procedures["p"] = ProcDef{};
  c.jobs["j"] = JobDef{};
  c.geo_indexes["g"] = GeoIndexDef{};
  c.users["u"] = UserDef{};
  c.auth_roles["u"] = AuthRoleDef{};
  c.schema_versions["t:t"] = SchemaVersion{};
  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  // Parsed as a plain JSON value, because a decoded Catalog no longer shows which members the text
  // had or in what order. The name hides the helper doc() for the rest of the test.
  auto doc = base::json::parse(*text);
  ASSERT_TRUE(doc.has_value());
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys_of(*doc), (Keys{"tables", "timeseries", "indexes", "vector_indexes",
                                 "search_indexes", "streams", "procedures", "jobs", "geo_indexes",
                                 "databases", "users", "auth_roles", "schema_versions"}));
  // Returns a copy, so the result of a further find() refers into a temporary and is good only
  // until the end of the full expression, which is how it is used below.
  auto record = [&](const char* member, const char* key) { return *doc->find(member)->find(key); };
  // Nine names, though TableDef has ten fields: the zero incarnation is left out.
  EXPECT_EQ(keys_of(record("tables", "t")),
            (Keys{"primary_key", "ttl_ms", "memory", "replication", "pinned_nodes", "witness",
                  "toast_threshold", "distribute_by", "prev_placement"}));
  EXPECT_EQ(keys_of(*record("tables", "t").find("prev_placement")),
            (Keys{"replication", "pinned_nodes"}));
  EXPECT_EQ(keys_of(record("timeseries", "m")),
            (Keys{"series_key", "retention_ms", "ooo_window_ms", "rollups", "rollup_of"}));
  EXPECT_EQ(keys_of((*record("timeseries", "m").find("rollups")->as_array())[0]),
            (Keys{"name", "bucket_ms"}));
  EXPECT_EQ(keys_of(record("indexes", "i")),
            (Keys{"table", "paths", "building", "global", "unique"}));
  EXPECT_EQ(keys_of(record("vector_indexes", "v")),
            (Keys{"table", "path", "metric", "dim", "ef_search", "embed", "quantized"}));
  // analyzer and refresh_ms of the wire record are not members here; their values live in options.
  EXPECT_EQ(keys_of(record("search_indexes", "s")),
            (Keys{"table", "paths", "options", "analysis"}));
  EXPECT_EQ(keys_of(record("streams", "st")),
            (Keys{"table", "predicate", "options", "retention_ms", "start_hlc", "pre_image"}));
  EXPECT_EQ(keys_of(record("procedures", "p")),
            (Keys{"params", "body", "footprint", "calls", "definer", "created_ms"}));
  EXPECT_EQ(keys_of(record("jobs", "j")),
            (Keys{"schedule_kind", "schedule", "timezone_offset_mins", "stream", "call",
                  "procedure", "catchup", "timeout_ms", "budget_rows", "history_ttl_ms",
                  "result_cap_bytes", "options", "definer", "created_ms"}));
  EXPECT_EQ(keys_of(record("geo_indexes", "g")), (Keys{"table", "path", "building"}));
  EXPECT_EQ(keys_of(record("users", "u")), (Keys{"credential", "auth_kind"}));
  EXPECT_EQ(keys_of(record("auth_roles", "u")), (Keys{"grants", "inherits"}));
  EXPECT_EQ(keys_of(record("schema_versions", "t:t")), (Keys{"physical", "logical", "dropped"}));
  // Absent optionals are written as null, never left out.
  EXPECT_TRUE(record("streams", "st").find("start_hlc")->is_null());
  EXPECT_TRUE(record("jobs", "j").find("stream")->is_null());
  EXPECT_TRUE(record("vector_indexes", "v").find("ef_search")->is_null());
}

TEST(CatalogJson, UnitSeparatorNamesAreEscapedAndReadBack) {
  Catalog c;
  // The qualified name joins its two parts with the byte 0x1F, a control character that JSON
  // strings may not contain raw.
  const std::string stored = names::qualify("sales", "orders");
  c.tables[stored].primary_key = {"id"};
  c.indexes["ix"] = IndexDef{stored, {"a"}, true, false, true};
  // With this the name occurs as a map key, as a string value and inside a longer key.
  c.schema_versions["t:" + stored] = SchemaVersion{5, 1, true};
  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"sales\\u001forders\": {"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"table\": \"sales\\u001forders\","), std::string::npos);
  EXPECT_NE(text->find("\"t:sales\\u001forders\": {"), std::string::npos);
  EXPECT_EQ(text->find('\x1f'), std::string::npos);
  EXPECT_EQ(read_ok(*text), c);
}

TEST(CatalogJson, StringsEscapeOnlyWhatNeedsEscaping) {
  Catalog c;
  // Holds the characters with short escapes, the control character 0x01 that has none, and three
  // things that stay as they are: the slash, 0x7F and a two-byte letter. The blank after 0x7F also
  // ends the hex escape, which would otherwise take in c, a and f.
  c.procedures["p"].body = "a\"b\\c/d\b\f\n\r\t\x01\x7f caf\xc3\xa9";
  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  // The raw literal shows the escapes as they stand in the document; the ordinary one supplies the
  // bytes written unescaped and the closing quote.
  EXPECT_NE(text->find(R"("body": "a\"b\\c/d\b\f\n\r\t\u0001)"
                       "\x7f caf\xc3\xa9\""),
            std::string::npos)
      << *text;
  EXPECT_EQ(read_ok(*text), c);
}

TEST(CatalogJson, InvalidUtf8CannotBeWritten) {
  Catalog c;
  // 0xFF cannot occur in UTF-8 at all. It sits in a map key here, and the second catalog has its
  // bad byte in a value.
  c.tables["bad\xff"].primary_key = {"id"};
  EXPECT_FALSE(to_json_text(c).has_value());
  Catalog d;
  // 0xC3 announces a second byte, but the quote after it is 0x27 and not a continuation byte.
  d.jobs["j"].call = "CALL p('\xc3')";
  EXPECT_FALSE(to_json_text(d).has_value());
}

TEST(CatalogJson, UsersAndRolesWriteTheirDocumentedForm) {
  Catalog c;
  c.users["k@REALM"] = UserDef{"", AuthKind::Gssapi};
  c.auth_roles["k@REALM"] = AuthRoleDef{};
  // One grant without an object and one with. The first is written with null in second place, as a
  // one-element array could not be read back.
  c.auth_roles["ops"] = AuthRoleDef{{{"select", std::nullopt}, {"insert", "sales"}}, {"k@REALM"}};
  auto text = to_json_text(c);
  ASSERT_TRUE(text.has_value());
  // Roles come by ascending key, "k@REALM" before "ops", and a pair is spread over lines like
  // other arrays. The match also fixes auth_roles as the member right after users.
  EXPECT_NE(text->find("  \"users\": {\n"
                       "    \"k@REALM\": {\n"
                       "      \"credential\": \"\",\n"
                       "      \"auth_kind\": \"Gssapi\"\n"
                       "    }\n"
                       "  },\n"
                       "  \"auth_roles\": {\n"
                       "    \"k@REALM\": {\n"
                       "      \"grants\": [],\n"
                       "      \"inherits\": []\n"
                       "    },\n"
                       "    \"ops\": {\n"
                       "      \"grants\": [\n"
                       "        [\n"
                       "          \"select\",\n"
                       "          null\n"
                       "        ],\n"
                       "        [\n"
                       "          \"insert\",\n"
                       "          \"sales\"\n"
                       "        ]\n"
                       "      ],\n"
                       "      \"inherits\": [\n"
                       "        \"k@REALM\"\n"
                       "      ]\n"
                       "    }\n"
                       "  },\n"),
            std::string::npos)
      << *text;
  EXPECT_EQ(read_ok(*text), c);
}

}  // namespace
}  // namespace kvoril_engine::catalog

namespace kvoril_engine::catalog {
namespace {

TEST(CatalogJson, Utf8CheckRefusesMalformedSequences) {
  // Both ends are included: C2 80 is U+0080, the lowest code point of two bytes, and F4 8F BF BF
  // is U+10FFFF, the highest of all.
  for (std::string good : {"", "plain", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc2\x80",
                           "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  // In order: a byte that starts nothing, a lone continuation byte, overlong forms of two and
  // three bytes that both give 0x2F, the surrogate 0xD800, 0x110000, and two sequences cut off by
  // the end of the text.
  for (std::string bad : {"\xff", "\x80", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\xe2\x82", "a\xc3"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace kvoril_engine::catalog
