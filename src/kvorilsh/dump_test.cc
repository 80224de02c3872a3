/*
 * Pins the exact text that values and rows turn into as SQL literals, CSV, NDJSON and single
 * cells. Each test passes values straight to the rendering functions and compares whole strings,
 * with no server or file involved. The formats differ on purpose-built inputs such as nulls, whole
 * floats and bytes, so a change in one number format can break several tests.
 */
#include "kvorilsh/dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvorilsh::dump {
namespace {

using kvoril_types::value::Document;

TEST(SqlLiteral, Table) {
  Document doc = Document::from_fields({{"b", Value::from_string("x")}, {"it's", Value::from_int(1)}});
  // Floats keep a mark of their type: 1.0 and 0.0 do not shrink to integers. Small ones switch to
  // an exponent below 0.0001, so 0.00001 is 1e-5. A decimal of 1250 with scale 2 is the quoted
  // text '12.50', and a timestamp is a plain integer.
  const std::pair<Value, const char*> cases[] = {
      {Value::null(), "NULL"},
      {Value::from_bool(true), "true"},
      {Value::from_int(-42), "-42"},
      {Value::from_timestamp(1700000000000), "1700000000000"},
      {Value::from_string("O'Brien"), "'O''Brien'"},
      {Value::from_string("a\\b\n"), "'a\\b\n'"},
      {Value::from_float(1e16), "1e16"},
      {Value::from_float(2.5e20), "2.5e20"},
      {Value::from_float(0.0001), "0.0001"},
      {Value::from_float(0.00001), "1e-5"},
      {Value::from_float(1.5e-7), "1.5e-7"},
      {Value::from_float(1.0), "1.0"},
      {Value::from_float(-0.5), "-0.5"},
      {Value::from_float(0.0), "0.0"},
      {Value::from_float(std::nan("")), "NaN"},
      {Value::from_float(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value::from_decimal(1250, 2), "'12.50'"},
      {Value::from_bytes({0x00, 0x0a, 0xff}), "[0, 10, 255]"},
      {Value::from_array({}), "[]"},
      {Value::from_array({Value::from_int(1), Value::from_string("a")}), "[1, 'a']"},
      {Value::from_document(Document{}), "{}"},
      {Value::from_document(doc), "{'b': 'x', 'it''s': 1}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(sql_literal(v), want) << v.debug_string();
}

TEST(Csv, QuotingAndRows) {
  EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_quote("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(csv_quote("x\ny"), "\"x\ny\"");
  // Spaces and tabs at the ends do not cause quoting.
  EXPECT_EQ(csv_quote(" lead\t"), " lead\t");
  EXPECT_EQ(csv_quote(""), "");
  Rows rows;
  rows.push_back({Value::null(), Value::from_string(""), Value::from_float(1.0)});
  rows.push_back({Value::from_bytes({0x00, 0xff}), Value::from_array({Value::from_int(1), Value::from_string("a,b")}),
                  Value::from_bool(false)});
  // Null and the empty string both give an empty cell, and 1.0 is written as 1. An array is JSON
  // text first and is then quoted as a cell, which doubles its quotes.
  EXPECT_EQ(to_csv({"a", "b,c", "d"}, rows), "a,\"b,c\",d\n,,1\n0x00ff,\"[1,\"\"a,b\"\"]\",false\n");
  // The header line is written even with no columns.
  EXPECT_EQ(to_csv({}, {}), "\n");
}

TEST(Ndjson, SortedKeysNullsOmitted) {
  Rows rows;
  rows.push_back({Value::from_int(1), Value::null()});
  rows.push_back({Value::from_int(1), Value::from_int(2)});
  rows.push_back({Value::null(), Value::null()});
  rows.push_back({Value::from_float(1.0), Value::from_string("é\"")});
  // A row of nulls still gives a line, {}, so lines match rows one to one.
  EXPECT_EQ(to_ndjson({"b", "a"}, rows), "{\"b\":1}\n{\"a\":2,\"b\":1}\n{}\n{\"a\":\"é\\\"\",\"b\":1.0}\n");
  // A repeated column name: the later value wins; extra values beyond the columns are ignored.
  EXPECT_EQ(to_ndjson({"x", "x"}, {{Value::from_int(1), Value::from_int(2), Value::from_int(3)}}), "{\"x\":2}\n");
  EXPECT_EQ(to_ndjson({"a"}, {}), "");
}

TEST(Numbers, ShortestTextsInCsvAndNdjson) {
  Document doc = Document::from_fields({{"x", Value::from_float(1e23)}});
  Rows rows{{Value::from_float(1e23), Value::from_float(1e16), Value::from_float(0.1),
             Value::from_array({Value::from_float(1e23), Value::from_float(1e16), Value::from_float(2.0)}),
             Value::from_document(doc)}};
  const std::vector<std::string> cols{"a", "b", "c", "d", "e"};
  // A float in its own cell is written in plain digits, while one inside an array or document uses
  // the JSON form with an exponent.
  EXPECT_EQ(to_csv(cols, rows),
            "a,b,c,d,e\n100000000000000000000000,10000000000000000,0.1,\"[1e23,1e16,2.0]\",\"{\"\"x\"\":1e23}\"\n");
  EXPECT_EQ(to_ndjson(cols, rows), "{\"a\":1e23,\"b\":1e16,\"c\":0.1,\"d\":[1e23,1e16,2.0],\"e\":{\"x\":1e23}}\n");
  // JSON has no NaN, so it becomes an explicit null, unlike a null value, whose key is left out.
  EXPECT_EQ(to_ndjson({"n"}, {{Value::from_float(std::nan(""))}}), "{\"n\":null}\n");
}

TEST(CellTextAndSanitize, Table) {
  EXPECT_EQ(cell_text(Value::from_string("plain")), "plain");
  EXPECT_EQ(cell_text(Value::null()), "NULL");
  EXPECT_EQ(cell_text(Value::from_int(7)), "7");
  // Both kinds of slash become underscores; the dot is kept.
  EXPECT_EQ(sanitize("a/b\\c.d"), "a_b_c.d");
  EXPECT_EQ(sanitize(".."), "..");
}

}  // namespace
}  // namespace kvorilsh::dump
