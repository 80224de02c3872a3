/*
 * Checks the built-in functions of the expression evaluator and the conversion helpers they share
 * by running small hand-built expressions. Most tests fill a vector of cases and pass it to
 * run_cases, which evaluates each expression against one row and compares the outcome as text, so
 * values and errors are checked the same way. An argument that fails when evaluated is planted in
 * many calls to show which arguments a function reaches. The search tests use two rows, with and
 * without the hidden fields those functions read. Clock and great-circle results have no fixed
 * text, so they are evaluated directly and checked against a range.
 */
#include "kvoril_engine/eval/functions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kvoril_engine/eval/eval_convert.h"
#include "kvoril_engine/eval/eval_test_util.h"

namespace kvoril_engine::eval {
namespace {

using namespace testing;  // NOLINT: expression builders

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The whole text must match, type name included, so Int(2) and Float(2.0) count as different
// outcomes.
struct Case {
  std::string label;
  Expr expr;
  std::string want;  // debug form of the value, or the error's display text
};

// Latitude is stored under "lat" whatever the caller passes; lon_name lets a case store the
// longitude under "lng" instead.
Value point(double lat, double lon, const char* lon_name = "lon") {
  Document d;
  d.insert("lat", Value::from_float(lat));
  d.insert(lon_name, Value::from_float(lon));
  return Value::from_document(std::move(d));
}

// EXPECT_EQ rather than an ASSERT lets the remaining cases run after a mismatch, and the label
// tells which one failed.
void run_cases(const std::vector<Case>& cases, const Document& row) {
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(eval(c.expr, row)), c.want) << c.label;
  }
}

// A case that has this among its arguments and still expects a value proves that the argument was
// skipped; one that expects the arithmetic error proves it was reached.
Expr oops() { return add(i(1), s("x")); }  // evaluating it is an error

TEST(EvalFunctions, ConditionalsAndNulls) {
  std::vector<Case> cases;
  cases.push_back({"if(NULL,1,2)", fn("if", {null(), i(1), i(2)}), "Int(2)"});
  // The condition is not coerced to a boolean: 5 picks the else branch just as NULL does, although
  // to_bool(2) gives true.
  cases.push_back({"if(5,1,2)", fn("if", {i(5), i(1), i(2)}), "Int(2)"});
  cases.push_back({"if(FALSE,1)", fn("if", {b(false), i(1)}), "Null"});
  // The branch not taken must stay unevaluated, otherwise the failing third argument would surface
  // as an error.
  cases.push_back({"if(TRUE,1,oops)", fn("if", {b(true), i(1), oops()}), "Int(1)"});
  cases.push_back({"if(TRUE)", fn("if", {b(true)}),
                   "type error: if(condition, then [, else]) takes two or three arguments"});
  cases.push_back({"coalesce()", fn("coalesce"), "Null"});
  // Evaluation stops at the first non-null argument, so the one after 2 is not reached.
  cases.push_back({"coalesce(NULL,2,oops)", fn("coalesce", {null(), i(2), oops()}), "Int(2)"});
  // An error is passed on; it does not count as a null to be skipped.
  cases.push_back({"coalesce(oops)", fn("coalesce", {oops()}),
                   "type error: cannot apply arithmetic to Int and String"});
  cases.push_back({"nullif(1,1)", fn("nullif", {i(1), i(1)}), "Null"});
  // The comparison here tells Int from Float, so the first argument comes back. The array
  // functions below treat such pairs as equal.
  cases.push_back({"nullif(1,1.0)", fn("nullif", {i(1), f(1.0)}), "Int(1)"});
  cases.push_back({"nullif(NULL,NULL)", fn("nullif", {null(), null()}), "Null"});
  cases.push_back(
      {"nullif(1)", fn("nullif", {i(1)}), "type error: nullif(a, b) takes exactly two arguments"});
  run_cases(cases, Document());
}

TEST(EvalFunctions, Conversions) {
  std::vector<Case> cases;
  cases.push_back({"to_int('  42 ')", fn("to_int", {s("  42 ")}), "Int(42)"});
  // The blanks are U+3000, U+00A0 and U+2003, which trimming ASCII whitespace alone would leave in
  // place and so spoil the number.
  cases.push_back({"to_int(unicode blanks)", fn("to_int", {s("\u3000\u00a042\u2003")}), "Int(42)"});
  cases.push_back({"to_int('3.9')", fn("to_int", {s("3.9")}), "Int(3)"});
  // Fractions are cut toward zero, giving -3; rounding down would give -4.
  cases.push_back({"to_int('-3.9')", fn("to_int", {s("-3.9")}), "Int(-3)"});
  cases.push_back({"to_int('1e3')", fn("to_int", {s("1e3")}), "Int(1000)"});
  cases.push_back({"to_int('abc')", fn("to_int", {s("abc")}), "Null"});
  // A finite number below the 64-bit range is clamped to the minimum, not rejected. Infinity, in
  // the cases that follow, has no integer form and gives Null.
  cases.push_back({"to_int('-99999999999999999999')", fn("to_int", {s("-99999999999999999999")}),
                   "Int(-9223372036854775808)"});
  cases.push_back({"to_int('inf')", fn("to_int", {s("inf")}), "Null"});
  cases.push_back({"to_int(TRUE)", fn("to_int", {b(true)}), "Int(1)"});
  cases.push_back({"to_int(inf)", fn("to_int", {f(INFINITY)}), "Null"});
  cases.push_back({"to_int(1e30)", fn("to_int", {f(1e30)}), "Int(9223372036854775807)"});
  cases.push_back({"to_int(-2.7)", fn("to_int", {f(-2.7)}), "Int(-2)"});
  cases.push_back({"to_int(ts)", fn("to_int", {ts(77)}), "Int(77)"});
  // dec takes the unscaled digits and the scale, so -1275 with scale 2 is -12.75, which is cut
  // toward zero to -12.
  cases.push_back({"to_int(dec -12.75)", fn("to_int", {dec(-1275, 2)}), "Int(-12)"});
  // The result is Null rather than 0. A scale of 39 needs a divisor of 10^39, and a signed 128-bit
  // integer ends near 1.7 * 10^38.
  cases.push_back({"to_int(dec scale 39)", fn("to_int", {dec(5, 39)}), "Null"});
  // The value fits the 128-bit decimal but not a 64-bit integer, so it is clamped to the maximum
  // like the float 1e30 above.
  cases.push_back({"to_int(dec 1e30)", fn("to_int", {dec(static_cast<__int128>(1e30), 0)}),
                   "Int(9223372036854775807)"});
  cases.push_back({"to_int(bytes)", fn("to_int", {lit(Value::from_bytes({1}))}), "Null"});
  cases.push_back({"to_int(1,2)", fn("to_int", {i(1), i(2)}),
                   "type error: to_int(value) takes exactly one argument"});
  cases.push_back({"to_float('NaN')", fn("to_float", {s("NaN")}), "Null"});
  cases.push_back({"to_float(' 2.5 ')", fn("to_float", {s(" 2.5 ")}), "Float(2.5)"});
  cases.push_back({"to_float(TRUE)", fn("to_float", {b(true)}), "Float(1.0)"});
  cases.push_back({"to_float(dec 1.25)", fn("to_float", {dec(125, 2)}), "Float(1.25)"});
  cases.push_back({"to_float(uuid)", fn("to_float", {lit(Value::from_uuid({}))}), "Null"});
  cases.push_back({"to_bool(' TRUE ')", fn("to_bool", {s(" TRUE ")}), "Bool(true)"});
  cases.push_back({"to_bool('f')", fn("to_bool", {s("f")}), "Bool(false)"});
  // Only some words are understood: "f" converts, while "yes" gives Null and not an error.
  cases.push_back({"to_bool('yes')", fn("to_bool", {s("yes")}), "Null"});
  cases.push_back({"to_bool(2)", fn("to_bool", {i(2)}), "Bool(true)"});
  cases.push_back({"to_bool(0)", fn("to_bool", {i(0)}), "Bool(false)"});
  // Integers convert by being zero or non-zero, but a float is not accepted, even one that is
  // exactly 1.
  cases.push_back({"to_bool(1.0)", fn("to_bool", {f(1.0)}), "Null"});
  cases.push_back(
      {"to_bool()", fn("to_bool"), "type error: to_bool(value) takes exactly one argument"});
  // The string form drops the ".0" that the debug form keeps, as in Float(1.0).
  cases.push_back({"to_string(1.0)", fn("to_string", {f(1.0)}), "String(\"1\")"});
  cases.push_back({"to_string(0.1)", fn("to_string", {f(0.1)}), "String(\"0.1\")"});
  // The sign of negative zero must survive the conversion.
  cases.push_back({"to_string(-0.0)", fn("to_string", {f(-0.0)}), "String(\"-0\")"});
  // Large and small floats are written out in plain digits, without an exponent; 1.5e-7 below
  // becomes 0.00000015.
  cases.push_back(
      {"to_string(1e20)", fn("to_string", {f(1e20)}), "String(\"100000000000000000000\")"});
  cases.push_back({"to_string(1.5e-7)", fn("to_string", {f(1.5e-7)}), "String(\"0.00000015\")"});
  cases.push_back({"to_string(-inf)", fn("to_string", {f(-INFINITY)}), "String(\"-inf\")"});
  cases.push_back({"to_string(NaN)", fn("to_string", {f(NAN)}), "String(\"NaN\")"});
  cases.push_back({"to_string(-42)", fn("to_string", {i(-42)}), "String(\"-42\")"});
  cases.push_back({"to_string(FALSE)", fn("to_string", {b(false)}), "String(\"false\")"});
  // The digits -5 with scale 2 need zeros padded in after the point, and the sign has to stay in
  // front: -0.05.
  cases.push_back({"to_string(dec)", fn("to_string", {dec(-5, 2)}), "String(\"-0.05\")"});
  cases.push_back(
      {"to_string(ts 0)", fn("to_string", {ts(0)}), "String(\"1970-01-01T00:00:00Z\")"});
  kvoril_types::value::Uuid u{};
  // Multiplying by 17 gives the bytes 0x00, 0x11, up to 15 * 17 = 255 = 0xff, so a byte printed
  // out of place shows in the text.
  for (int k = 0; k < 16; ++k) u[k] = static_cast<std::uint8_t>(k * 17);
  cases.push_back({"to_string(uuid)", fn("to_string", {lit(Value::from_uuid(u))}),
                   "String(\"00112233-4455-6677-8899-aabbccddeeff\")"});
  cases.push_back({"to_string(array)", fn("to_string", {lit(ints({1}))}), "Null"});
  // A date without a time means midnight UTC: 19723 days after the epoch times 86400000 ms is
  // 1704067200000.
  cases.push_back({"to_timestamp('2024-01-01')", fn("to_timestamp", {s("2024-01-01")}),
                   "Timestamp(1704067200000)"});
  cases.push_back({"to_timestamp('nope')", fn("to_timestamp", {s("nope")}), "Null"});
  // NaN becomes the epoch here, whereas text that cannot be parsed gives Null.
  cases.push_back({"to_timestamp(NaN)", fn("to_timestamp", {f(NAN)}), "Timestamp(0)"});
  cases.push_back({"to_timestamp(-1.9)", fn("to_timestamp", {f(-1.9)}), "Timestamp(-1)"});
  cases.push_back({"to_timestamp(7)", fn("to_timestamp", {i(7)}), "Timestamp(7)"});
  cases.push_back({"to_timestamp(TRUE)", fn("to_timestamp", {b(true)}), "Null"});
  cases.push_back({"to_timestamp()", fn("to_timestamp"),
                   "type error: to_timestamp(value) takes exactly one argument"});
  run_cases(cases, Document());
}

TEST(EvalFunctions, TimeBucketDistanceAndGeo) {
  std::vector<Case> cases;
  // Buckets round down, not toward zero: -1 lies in the bucket from -60000 up to 0, so its start
  // is -60000.
  cases.push_back({"time_bucket(60000,-1)", fn("time_bucket", {i(60000), i(-1)}), "Int(-60000)"});
  // 125000 is two full steps plus 5000, so the bucket starts at 120000. A timestamp input keeps
  // its type in the result.
  cases.push_back(
      {"time_bucket(60000,ts)", fn("time_bucket", {i(60000), ts(125000)}), "Timestamp(120000)"});
  // The text is the same instant, 2 min 5 s or 125000 ms, but the result is an Int, not a
  // Timestamp.
  cases.push_back({"time_bucket(60000,'1970-01-01T00:02:05Z')",
                   fn("time_bucket", {i(60000), s("1970-01-01T00:02:05Z")}), "Int(120000)"});
  cases.push_back({"time_bucket(0,ts)", fn("time_bucket", {i(0), ts(5)}),
                   "type error: time_bucket step must be positive"});
  // A null timestamp decides the result before the unusable step "x" is complained about. A null
  // step, in the next case, is an error.
  cases.push_back({"time_bucket('x',NULL)", fn("time_bucket", {s("x"), null()}), "Null"});
  cases.push_back({"time_bucket(NULL,5)", fn("time_bucket", {null(), i(5)}),
                   "type error: time_bucket step must be a duration or integer ms"});
  cases.push_back({"time_bucket(10,TRUE)", fn("time_bucket", {i(10), b(true)}),
                   "type error: time_bucket timestamp must be numeric"});
  // The minimum plus one ends in 807, and rounding it down to a multiple of 10 would end in 810,
  // two below the smallest 64-bit integer. This must be reported, not wrapped.
  cases.push_back({"time_bucket(10,min+1)", fn("time_bucket", {i(10), i(kMin + 1)}),
                   "type error: integer overflow in time_bucket"});
  cases.push_back({"time_bucket(1)", fn("time_bucket", {i(1)}),
                   "type error: time_bucket(step, ts) takes exactly two arguments"});
  cases.push_back({"distance('5km')", fn("distance", {s("5km")}), "Float(5000.0)"});
  cases.push_back({"distance(12)", fn("distance", {i(12)}), "Float(12.0)"});
  cases.push_back({"distance(NULL)", fn("distance", {null()}), "Null"});
  cases.push_back({"distance(TRUE)", fn("distance", {b(true)}),
                   "type error: distance() takes a string like '5km' or a number of metres, got "
                   "Bool"});
  cases.push_back({"distance('far')", fn("distance", {s("far")}),
                   "type error: distance(): cannot parse 'far' (use e.g. '500m', '5km', '1mi', "
                   "'3NM')"});
  cases.push_back({"distance()", fn("distance"),
                   "type error: distance('<n><unit>') takes exactly one argument"});
  // A first argument that is not a point gives Null at once, before either coordinate is
  // evaluated.
  cases.push_back(
      {"geo_distance(not a point)", fn("geo_distance", {i(1), oops(), oops()}), "Null"});
  cases.push_back(
      {"geo_distance(p,'x',0)", fn("geo_distance", {lit(point(0, 0)), s("x"), i(0)}), "Null"});
  // With a valid point the coordinates are evaluated, so the error inside one of them comes
  // through.
  cases.push_back({"geo_distance(p, oops, 0)", fn("geo_distance", {lit(point(0, 0)), oops(), i(0)}),
                   "type error: cannot apply arithmetic to Int and String"});
  cases.push_back({"geo_distance(p)", fn("geo_distance", {lit(point(0, 0))}),
                   "type error: geo_distance(point, lat, lon) takes exactly three arguments"});
  // The minimum longitude 170 is greater than the maximum -170, which means the box wraps across
  // the 180 degree meridian. Both 175 and -175 lie inside it, and longitude 0 in the next case
  // lies outside.
  for (double lon : {175.0, -175.0}) {
    cases.push_back({"bbox across the meridian",
                     fn("geo_bbox", {lit(point(0, lon)), i(-10), i(170), i(10), i(-170)}),
                     "Bool(true)"});
  }
  cases.push_back({"bbox across the meridian, lon 0",
                   fn("geo_bbox", {lit(point(0, 0)), i(-10), i(170), i(10), i(-170)}),
                   "Bool(false)"});
  cases.push_back({"bbox plain",
                   fn("geo_bbox", {lit(point(5, 5, "lng")), i(0), i(0), i(10), i(10)}),
                   "Bool(true)"});
  // Comparisons with NaN are false, so the point counts as outside; the result is not Null.
  cases.push_back({"bbox NaN bound", fn("geo_bbox", {lit(point(5, 5)), f(NAN), i(0), i(10), i(10)}),
                   "Bool(false)"});
  // Bounds are read left to right, and the first non-number ends the call with Null before the
  // failing ones are reached.
  cases.push_back({"bbox stops at a non-number",
                   fn("geo_bbox", {lit(point(5, 5)), i(0), s("x"), oops(), oops()}), "Null"});
  cases.push_back({"geo_bbox(p)", fn("geo_bbox", {lit(point(5, 5))}),
                   "type error: geo_bbox(point, min_lat, min_lon, max_lat, max_lon) takes exactly "
                   "five arguments"});
  run_cases(cases, Document());

  // One degree of arc on a sphere with a radius of 6371 km is 6371000 * pi / 180, about 111194.9
  // metres.
  auto d = eval(fn("geo_distance", {lit(point(0, 0)), i(0), i(1)}), Document());
  // Stops the test here on failure, because the next line dereferences both the result and the
  // float.
  ASSERT_TRUE(d && d->get_float());
  EXPECT_NEAR(*d->get_float(), 111195, 1);
}

TEST(EvalFunctions, Arrays) {
  std::vector<Case> cases;
  cases.push_back({"array_length([1,2])", fn("array_length", {lit(ints({1, 2}))}), "Int(2)"});
  cases.push_back({"array_length(NULL)", fn("array_length", {null()}), "Null"});
  cases.push_back({"array_length('ab')", fn("array_length", {s("ab")}), "Null"});
  // For a membership test a null array acts as an empty one, while array_length gives Null for it.
  cases.push_back({"array_contains(NULL,1)", fn("array_contains", {null(), i(1)}), "Bool(false)"});
  // Elements are compared by numeric value, so Int 2 matches Float 2.0.
  cases.push_back({"array_contains([1,2],2.0)", fn("array_contains", {lit(ints({1, 2})), f(2.0)}),
                   "Bool(true)"});
  cases.push_back(
      {"array_contains([1,2],3)", fn("array_contains", {lit(ints({1, 2})), i(3)}), "Bool(false)"});
  cases.push_back({"array_contains(x)", fn("array_contains", {i(1)}),
                   "type error: array_contains(array, value) takes exactly two arguments"});
  cases.push_back({"array_append(NULL,1)", fn("array_append", {null(), i(1)}), "Array([Int(1)])"});
  cases.push_back({"array_append([1],1)", fn("array_append", {lit(ints({1})), i(1)}),
                   "Array([Int(1), Int(1)])"});
  // 1.0 counts as already present, so the array stays as it was and keeps its Int element.
  cases.push_back({"array_append_distinct([1],1.0)",
                   fn("array_append_distinct", {lit(ints({1})), f(1.0)}), "Array([Int(1)])"});
  cases.push_back({"array_append_distinct([1],2)",
                   fn("array_append_distinct", {lit(ints({1})), i(2)}), "Array([Int(1), Int(2)])"});
  // Every match is removed, not just the first, and the null element is not taken as equal to 1.
  cases.push_back(
      {"array_remove([1,NULL,1],1)",
       fn("array_remove", {lit(values({Value::from_int(1), Value(), Value::from_int(1)})), i(1)}),
       "Array([Null])"});
  cases.push_back({"array_remove(5,1)", fn("array_remove", {i(5), i(1)}),
                   "type error: array_remove expects an array, got int"});
  cases.push_back({"array_append(1)", fn("array_append", {i(1)}),
                   "type error: array_append(array, value) takes exactly two arguments"});
  // Indexes start at 0, so index 1 replaces the second element.
  cases.push_back({"array_set([1,2],1,9)", fn("array_set", {lit(ints({1, 2})), i(1), i(9)}),
                   "Array([Int(1), Int(9)])"});
  // Null is treated as an array of length 0, which makes even index 0 out of bounds; setting does
  // not append.
  cases.push_back({"array_set(NULL,0,1)", fn("array_set", {null(), i(0), i(1)}),
                   "type error: array_set index 0 out of bounds for array of length 0"});
  // A negative index is refused rather than counted back from the end.
  cases.push_back({"array_set([1],-1,9)", fn("array_set", {lit(ints({1})), i(-1), i(9)}),
                   "type error: array_set index must be a non-negative integer, got Int(-1)"});
  // Numeric text is not converted to an index, unlike what to_int does with its argument.
  cases.push_back(
      {"array_set([1],'0',9)", fn("array_set", {lit(ints({1})), s("0"), i(9)}),
       "type error: array_set index must be a non-negative integer, got String(\"0\")"});
  cases.push_back({"array_set('a',0,9)", fn("array_set", {s("a"), i(0), i(9)}),
                   "type error: array_set expects an array, got string"});
  cases.push_back({"array_set([1],0)", fn("array_set", {lit(ints({1})), i(0)}),
                   "type error: array_set(array, index, value) takes exactly three arguments"});
  run_cases(cases, Document());
}

TEST(EvalFunctions, SearchFieldsAndUnknownNames) {
  Document plain;
  Document hit;
  // The search functions read their results from fields of the row with these names; the highlight
  // field adds the column name after its prefix.
  hit.insert("_score", Value::from_float(1.5));
  // Present but null on purpose: rrf_score() must then return Null, and only a row without the
  // field gives the error.
  hit.insert("_rrf_score", Value());
  hit.insert("_highlight_body", Value::from_string("<b>x</b>"));
  std::vector<Case> on_plain;
  on_plain.push_back({"score()", fn("score"),
                      "type error: score() is only valid in a query with a MATCH()/SEARCH() "
                      "predicate"});
  // The argument count is checked before the row is looked at, since this row has no score either
  // and yet the message is about arguments.
  on_plain.push_back({"score(1)", fn("score", {i(1)}), "type error: score() takes no arguments"});
  on_plain.push_back({"rrf_score()", fn("rrf_score"),
                      "type error: rrf_score() is only valid in a RANK BY RRF query"});
  on_plain.push_back(
      {"rrf_score(1)", fn("rrf_score", {i(1)}), "type error: rrf_score() takes no arguments"});
  // The first argument has to be a column reference; a string holding the column's name is
  // refused.
  on_plain.push_back({"highlight('body')", fn("highlight", {s("body")}),
                      "type error: HIGHLIGHT(column [, max_chars]) takes a column as its first "
                      "argument"});
  on_plain.push_back({"highlight()", fn("highlight"),
                      "type error: HIGHLIGHT(column [, max_chars]) takes a column as its first "
                      "argument"});
  on_plain.push_back({"highlight(body)", fn("highlight", {col("body")}),
                      "type error: HIGHLIGHT() is only valid in a query with a MATCH()/SEARCH() "
                      "predicate"});
  // These names get a message about where they may appear, and it must win over the failing
  // argument, which is therefore not evaluated.
  for (const char* name : {"match", "match_phrase", "match_prefix", "fuzzy", "wildcard", "regexp",
                           "search", "more_like_this"}) {
    on_plain.push_back({name, fn(name, {oops()}),
                        std::string("type error: ") + name +
                            "() must appear in the WHERE clause of a search query, composed only "
                            "with AND/OR/NOT"});
  }
  // Names must match exactly, including case: "IF" is unknown although "if" works, and
  // "array_sets" does not pass for "array_set".
  for (const char* name : {"match_cross", "boosted", "foo", "", "IF", "array_sets"}) {
    on_plain.push_back(
        {name, fn(name, {oops()}), std::string("type error: unknown function ") + name + "()"});
  }
  run_cases(on_plain, plain);

  std::vector<Case> on_hit;
  on_hit.push_back({"score()", fn("score"), "Float(1.5)"});
  on_hit.push_back({"rrf_score()", fn("rrf_score"), "Null"});
  // The stored snippet comes back unchanged, and the optional second argument is not evaluated.
  on_hit.push_back(
      {"highlight(body, oops)", fn("highlight", {col("body"), oops()}), "String(\"<b>x</b>\")"});
  run_cases(on_hit, hit);
}

TEST(EvalFunctions, NowReadsTheClock) {
  // Read before the call so that it is a true lower bound, in whole milliseconds like the
  // timestamp it is compared with.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto v = eval(fn("now", {oops()}), Document());  // arguments are ignored
  ASSERT_TRUE(v);
  ASSERT_NE(v->get_timestamp(), nullptr);
  EXPECT_GE(*v->get_timestamp(), before);
  // A full minute of slack keeps a slow machine from failing the test.
  EXPECT_LT(*v->get_timestamp(), before + 60000);
}

TEST(EvalConvert, MillisecondsFloatsAndPoints) {
  EXPECT_EQ(as_int_ms(Value::from_float(1.9)), 1);
  EXPECT_EQ(as_int_ms(Value::from_float(-1.9)), -1);
  // NaN maps to 0 and floats beyond the range are clamped, so a float yields a number in these
  // cases, while a decimal or a boolean yields nothing.
  EXPECT_EQ(as_int_ms(Value::from_float(NAN)), 0);
  EXPECT_EQ(as_int_ms(Value::from_float(1e300)), kMax);
  EXPECT_EQ(as_int_ms(Value::from_decimal(1, 0)), std::nullopt);
  EXPECT_EQ(as_int_ms(Value::from_string("\u00a01970-01-01T00:00:01Z ")), 1000);
  EXPECT_EQ(as_int_ms(Value::from_bool(true)), std::nullopt);
  EXPECT_EQ(as_f64(Value::from_int(3)), 3.0);
  EXPECT_EQ(as_f64(Value::from_decimal(1, 1)), 0.1);  // correctly rounded, not 1 / 10.0
  // Digits 123456789 with scale 30 mean 123456789 * 10^-30, which is 1.23456789e-22.
  EXPECT_EQ(as_f64(Value::from_decimal(123456789, 30)), 1.23456789e-22);
  // A scale this large lies far below the smallest double, and the result is zero rather than no
  // value.
  EXPECT_EQ(as_f64(Value::from_decimal(5, 70000)), 0.0);
  EXPECT_EQ(as_f64(Value::from_timestamp(3)), std::nullopt);
  EXPECT_EQ(as_f64(Value::from_string("3")), std::nullopt);

  Document lng;
  lng.insert("lat", Value::from_int(1));
  lng.insert("lng", Value::from_int(2));
  EXPECT_EQ(read_point(Value::from_document(lng)), (std::pair{1.0, 2.0}));
  // The copy now has both names, and the unusable "lon" takes precedence: there is no falling back
  // to the valid "lng".
  Document bad_lon = lng;
  bad_lon.insert("lon", Value::from_string("x"));
  EXPECT_EQ(read_point(Value::from_document(bad_lon)), std::nullopt);
  Document no_lat;
  no_lat.insert("lon", Value::from_int(2));
  EXPECT_EQ(read_point(Value::from_document(no_lat)), std::nullopt);
  // An array is read as latitude then longitude and must have exactly two elements, as the next
  // check shows.
  EXPECT_EQ(read_point(ints({3, 4})), (std::pair{3.0, 4.0}));
  EXPECT_EQ(read_point(ints({3, 4, 5})), std::nullopt);
  EXPECT_EQ(read_point(Value::from_string("3,4")), std::nullopt);
  EXPECT_NEAR(haversine_m(0, 0, 0, 1), 111195, 1);
  // Identical points must give exactly zero, with no rounding residue.
  EXPECT_EQ(haversine_m(10, 20, 10, 20), 0.0);
}

}  // namespace
}  // namespace kvoril_engine::eval
