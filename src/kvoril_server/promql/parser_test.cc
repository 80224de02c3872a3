/*
 * Pins the parser's behaviour by comparing printed results with literals written out in tables.
 * Most rows go through `tree`, which parses a query and flattens the outcome to one string, either
 * the printed tree or the message behind an "error: " prefix, so success and failure are checked
 * by the same comparison. Later tests call `string_query`, `const_fold` and `duration` directly,
 * because their results are not trees, and the last two cover the label helpers that selectors
 * rely on. No state passes between rows or tests, so a row can be added, moved or removed by
 * itself.
 */
#include "kvoril_server/promql/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kvoril_server/promql/labels.h"

namespace kvoril_server::promql {
namespace {

// The prefix keeps the two outcomes apart: a query that starts failing cannot equal a wanted tree,
// and one that starts parsing cannot equal a wanted message.
std::string tree(std::string_view text) {
  auto e = P::parse(text);
  // Must come before the dereference below, since an expected that holds an error has no tree to
  // read.
  if (!e) return "error: " + e.error();
  // The first star unwraps the expected, the second follows the owning pointer to the node.
  return debug_string(**e);
}

// Both views point at string literals, which outlive the table, so nothing dangles. A view built
// from a literal ends at its first NUL byte, so a query containing one would need an explicit
// length.
struct Case {
  std::string_view text;
  // Holds the complete output of `tree` in most tables, but only the bare message in
  // ExactMessages, where the loop adds the prefix.
  std::string_view want;
};

// Precedence and grouping show up as parentheses in the output. In "-2 ^ 2" the power binds
// tighter than the sign, and a sign over anything but a plain number becomes a multiplication,
// giving (-1 * (2 ^ 2)). Over a number it folds instead: "-(1)" is -1, "-0" keeps its negative
// zero, and "- -0" flips back to 0. Powers group to the right, subtraction to the left.
TEST(PromqlParser, ShapesOfTrees) {
  // Times print in milliseconds: 1h30m is 3600000 + 1800000 = 5400000, and "@ 0.25" is 250. A
  // subquery without a step gets 60000, and an @ time beyond 64 bits is clamped to the nearest
  // limit. `absent` prints the labels its result will carry: from a="1", b="", c="2", c="3",
  // d=~"4" only a survives, because b is empty, c is given twice and d is a regex. A leading zero
  // means octal, so 010 is 8, while 09 has no octal reading and stays 9.
  const Case cases[] = {
      {"-2 ^ 2", "(-1 * (2 ^ 2))"},
      {"2 ^ 3 ^ 2", "(2 ^ (3 ^ 2))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"2 ^ -1", "(2 ^ -1)"},
      {"-0", "-0"},
      {"- -0", "0"},
      {"-(1)", "-1"},
      {"a or b and c", "({name=\"a\"} or ({name=\"b\"} and {name=\"c\"}))"},
      {"a + b * c > bool d",
       "(({name=\"a\"} + ({name=\"b\"} * {name=\"c\"})) > bool {name=\"d\"})"},
      {"a < = b", "({name=\"a\"} <= {name=\"b\"})"},
      {"a unless on(x) b", "({name=\"a\"} unless on(x) {name=\"b\"})"},
      {"a * ignoring(i) group_left(t, u) b",
       "({name=\"a\"} * ignoring(i) group_left(t, u) {name=\"b\"})"},
      {"a / on() group_right b", "({name=\"a\"} / on() group_right() {name=\"b\"})"},
      {"a - ignoring(t) group_left(t) b",
       "({name=\"a\"} - ignoring(t) group_left(t) {name=\"b\"})"},
      {"up", "{name=\"up\"}"},
      {"{__name__=\"up\"}", "{name=\"up\"}"},
      {"{name='up'}", "{name=\"up\"}"},
      {"up{}", "{name=\"up\"}"},
      {"up{job=~\"a.*\", i!=\"x\", k!~'y',}", "{name=\"up\",job=~\"a.*\",i!=\"x\",k!~\"y\"}"},
      {"x{a ! = 'b'}", "{name=\"x\",a!=\"b\"}"},
      {"x{1a=\"v\"}", "{name=\"x\",1a=\"v\"}"},
      {"x[5m:]", "({name=\"x\"})[300000:60000]"},
      {"rate(x[5m])[30m:]", "(rate({name=\"x\"}[300000]))[1800000:60000]"},
      {"x @ 0.25 offset 1m", "{name=\"x\"} offset 60000 @250"},
      {"x offset 1m @ 0.25", "{name=\"x\"} offset 60000 @250"},
      {"x[5m] @ start()", "{name=\"x\"}[300000] @start()"},
      {"x[1h:5m] offset 1h @ end()", "({name=\"x\"})[3600000:300000] offset 3600000 @end()"},
      {"x @ -1.5", "{name=\"x\"} @-1500"},
      {"x @ 99999999999999999999", "{name=\"x\"} @9223372036854775807"},
      {"x @ -99999999999999999999", "{name=\"x\"} @-9223372036854775808"},
      {"x offset 5m", "{name=\"x\"} offset 300000"},
      {"Inf", "+Inf"},
      {"-inf", "-Inf"},
      {"NaN", "NaN"},
      {"-NaN", "NaN"},
      {".5 + 5. + 1e3 + 1E3", "(((0.5 + 5) + 1000) + 1000)"},
      {"1e999", "+Inf"},
      {"-irate(x[5m])", "(-1 * irate({name=\"x\"}[300000]))"},
      {"-node_load1", "(-1 * {name=\"node_load1\"})"},
      {"-infinity_metric", "(-1 * {name=\"infinity_metric\"})"},
      {"+-+x", "(-1 * {name=\"x\"})"},
      {"abs", "{name=\"abs\"}"},
      {"hour", "{name=\"hour\"}"},
      {"abs(x)", "abs({name=\"x\"})"},
      {"hour()", "hour()"},
      {"round(x)", "round({name=\"x\"}, 1)"},
      {"round(x, 5 * 2)", "round({name=\"x\"}, 10)"},
      {"clamp(x, -1, 2)", "clamp({name=\"x\"}, -1, 2)"},
      {"clamp_min(x, 3)", "clamp_min({name=\"x\"}, 3)"},
      {"predict_linear(x[1h], 24 * 3600)", "predict_linear({name=\"x\"}[3600000], 86400)"},
      {"quantile_over_time(0.9, x[5m])", "quantile_over_time(0.9, {name=\"x\"}[300000])"},
      {"histogram_quantile(0.5, b)", "histogram_quantile(0.5, {name=\"b\"})"},
      {"time()", "time()"},
      {"timestamp(x)", "timestamp({name=\"x\"})"},
      {"vector(1)", "vector(1)"},
      {"scalar(x)", "scalar({name=\"x\"})"},
      {"sort_desc(x)", "sort_desc({name=\"x\"})"},
      {"sum by (job) (x)", "sum by (job)({name=\"x\"})"},
      {"sum(x) by (job)", "sum by (job)({name=\"x\"})"},
      {"sum without () (x)", "sum without ()({name=\"x\"})"},
      {"topk(2 * 3, y)", "topk(6, {name=\"y\"})"},
      {"quantile(-0.5, y)", "quantile(-0.5, {name=\"y\"})"},
      {"count_values without (a) ('__name__', y)",
       "count_values without (a)(\"__name__\", {name=\"y\"})"},
      {"label_replace(v, '__name__', '$1', 'job', '(.*)')",
       "label_replace({name=\"v\"}, \"__name__\", \"$1\", \"job\", \"(.*)\")"},
      {"label_join(v, 'dst', '-', 'a', '__name__')",
       "label_join({name=\"v\"}, \"dst\", \"-\", \"a\", \"__name__\")"},
      {"label_join(v, 'dst', '-')", "label_join({name=\"v\"}, \"dst\", \"-\")"},
      {"absent(x{a=\"1\", b=\"\", c=\"2\", c=\"3\", d=~\"4\"})",
       "absent({name=\"x\",a=\"1\",b=\"\",c=\"2\",c=\"3\",d=~\"4\"}) {a=\"1\"}"},
      {"absent(sum(x))", "absent(sum({name=\"x\"})) {}"},
      {"absent_over_time(x{job=\"j\"}[5m])",
       "absent_over_time({name=\"x\",job=\"j\"}[300000]) {job=\"j\"}"},
      {"x{a=\"tab\\t\\\"q\\\\ \\r\"}", "{name=\"x\",a=\"tab\\t\\\"q\\\\ \\r\"}"},
      {"x{a=\"é\"}", "{name=\"x\",a=\"é\"}"},
      {"(((x)))", "{name=\"x\"}"},
      {" \t\n\f\rx", "{name=\"x\"}"},
      // Keywords and aggregation names in any case, function names as written.
      {"SUM(up) BY (job)", "sum by (job)({name=\"up\"})"},
      {"Count Without (a) (up)", "count without (a)({name=\"up\"})"},
      {"up AND ON (job) go", "({name=\"up\"} and on(job) {name=\"go\"})"},
      {"up @ START()", "{name=\"up\"} @start()"},
      {"up OFFSET 1m", "{name=\"up\"} offset 60000"},
      {"up > BOOL 1", "({name=\"up\"} > bool 1)"},
      {"ABS", "{name=\"ABS\"}"},
      // Number forms.
      {"1e-3", "0.001"},
      {"1e+3", "1000"},
      {"12.34e+6", "12340000"},
      {"-0.2e-6", "-2e-07"},
      {"0x10", "16"},
      {"0X1F", "31"},
      {"010", "8"},
      {"09", "9"},
      // Raw strings keep backslashes.
      {"up{job=~`a.*\\d`}", "{name=\"up\",job=~\"a.*\\\\d\"}"},
      // Durations of several units, largest first.
      {"x[1h30m]", "{name=\"x\"}[5400000]"},
      {"x[1d12h]", "{name=\"x\"}[129600000]"},
      {"x[1y]", "{name=\"x\"}[31536000000]"},
      {"x[1m30s500ms]", "{name=\"x\"}[90500]"},
      {"x[2h:1m30s]", "({name=\"x\"})[7200000:90000]"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and streaming the
  // query tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(tree(c.text), c.want) << c.text;
}

// These messages reach the client, so the whole text is compared and any rewording must be made
// here too. Positions count bytes from zero: in `x{a="éé" ` each é takes two bytes, so the missing
// brace is reported at 11, where counting characters would give 9.
TEST(PromqlParser, ExactMessages) {
  // Which message appears depends on how far the parse got. An unknown function is read as a
  // metric name, so "foo(bar)" fails on the leftover "(bar)"; likewise `group_left` without on or
  // ignoring before it is taken as a metric, leaving "b". Duration units must strictly shrink,
  // which rejects both 30m1h and 1h1h. The count in 16000000000000w fits 64 bits, but times
  // 604800000 ms it does not, so it fails as a bad duration instead of wrapping.
  const Case cases[] = {
      {"a = b", "unsupported trailing input: \"= b\""},
      {"a = = b", "unsupported trailing input: \"= = b\""},
      {"a ! b", "unsupported trailing input: \"! b\""},
      {"rate", "expected '(' at position 4"},
      {"time", "expected '(' at position 4"},
      {"x[5m][10m:1m]", "a range selector cannot be subqueried directly"},
      {"rate(x[5m])[30m]", "expected ':' at position 15"},
      {"x offset -5m", "bad duration"},
      {"x[5]", "bad duration unit"},
      {"x[5M]", "bad duration unit"},
      {"x[m]", "bad duration"},
      {"x[99999999999999999999s]", "bad duration"},
      {"x[16000000000000w]", "bad duration"},
      {"x offset 1m offset 2m", "unsupported trailing input: \"offset 2m\""},
      {"x @ 1 @ 2", "unsupported trailing input: \"@ 2\""},
      {"x @ foo", "@ needs a unix timestamp, got \"\""},
      {"x @ -", "@ needs a unix timestamp, got \"-\""},
      {"x @ 0x", "@ needs a unix timestamp, got \"0x\""},
      {"x @ 1.2.3", "@ needs a unix timestamp, got \"1.2.3\""},
      {"x @ start", "expected '(' at position 9"},
      {"topk(scalar(x), y)",
       "topk's first argument must be a constant number, e.g. 0.9 or 24 * 3600"},
      {"quantile(time(), y)",
       "quantile's first argument must be a constant number, e.g. 0.9 or 24 * 3600"},
      {"round(x, 1 > bool 0)",
       "round's to_nearest must be a constant number, e.g. 0.9 or 24 * 3600"},
      {"clamp(x, 1, y)", "clamp's upper bound must be a constant number, e.g. 0.9 or 24 * 3600"},
      {"clamp_max(x, y)", "clamp_max's bound must be a constant number, e.g. 0.9 or 24 * 3600"},
      {"count_values('1x', y)", "count_values: invalid label name \"1x\""},
      {"label_join(v, '', '')", "label_join: invalid destination label \"\""},
      {"{}", "vector selector must contain at least one non-empty matcher"},
      {"{,}", "expected label name"},
      {"x{a}", "expected '=', '!=', '=~' or '!~'"},
      {"x{a!b}", "expected '=' at position 4"},
      {"x{a=\"b\" c=\"d\"}", "expected '}' at position 8"},
      {"x{a=b}", "expected quoted string"},
      {"x{a=", "unexpected end in string"},
      {"x{a=\"b", "unterminated string"},
      {"x{a=\"b\\", "escape sequence not terminated"},
      {"\"s\"", "expected expression"},
      {"", "expected expression"},
      {"   ", "expected expression"},
      {"1e", "bad number \"1e\""},
      {"1..2", "bad number \"1..2\""},
      {"1_000", "bad number or duration syntax: \"1\""},
      {"0x1g", "bad number or duration syntax: \"0x1\""},
      {"x[5m:1m][10m:1m]", "subquery is only allowed on instant vector, got matrix instead"},
      {"0x", "bad number \"0x\""},
      {"x{a=`b}", "unterminated string"},
      {"x[30m1h]", "bad duration"},
      {"x[1h1h]", "bad duration"},
      {"x[1h30]", "bad duration unit"},
      // Zero durations and operands of the wrong type, in Prometheus's words.
      {"rate(up[0s])", "duration must be greater than 0"},
      {"up offset 0s", "duration must be greater than 0"},
      {"x[5m:0s]", "duration must be greater than 0"},
      {"x[1h:0s]", "duration must be greater than 0"},
      {"sum(2)", "expected type instant vector in aggregation expression, got scalar"},
      {"topk(2, 3)", "expected type instant vector in aggregation expression, got scalar"},
      {"abs(max(1))", "expected type instant vector in aggregation expression, got scalar"},
      {"count_values('v', up[5m])",
       "expected type instant vector in aggregation expression, got range vector"},
      {"round(-1)", "expected type instant vector in call to function \"round\", got scalar"},
      {"sort(1)", "expected type instant vector in call to function \"sort\", got scalar"},
      {"scalar(1)", "expected type instant vector in call to function \"scalar\", got scalar"},
      {"absent(1)", "expected type instant vector in call to function \"absent\", got scalar"},
      {"histogram_quantile(0.9, b[5m])",
       "expected type instant vector in call to function \"histogram_quantile\", got range "
       "vector"},
      {"rate(up)", "expected type range vector in call to function \"rate\", got instant vector"},
      {"rate(sum(m))",
       "expected type range vector in call to function \"rate\", got instant vector"},
      {"vector(up)", "expected type scalar in call to function \"vector\", got instant vector"},
      {"1 + up[5m]", "binary expression must contain only scalar and instant vector types"},
      {"-up[5m]",
       "unary expression only allowed on expressions of type scalar or instant vector, got "
       "\"range vector\""},
      {"1 > 2", "comparisons between scalars must use BOOL modifier"},
      {"up and 1", "set operator \"and\" not allowed in binary scalar expression"},
      {"max_over_time(time()[5m:1m])",
       "subquery is only allowed on instant vector, got scalar instead"},
      {"5m", "unsupported trailing input: \"m\""},
      {"foo(bar)", "unsupported trailing input: \"(bar)\""},
      {"abs()", "abs takes one argument"},
      {"round()", "expected expression"},
      {"vector()", "expected expression"},
      {"sum", "expected 'by', 'without' or '('"},
      {"sum by (job,) (x)", "expected label"},
      {"sum foo (a) (x)", "unsupported modifier foo"},
      {"sum by (job) (x) by (a)", "unsupported trailing input: \"by (a)\""},
      {"sum(x) by (a,)", "expected label name"},
      {"a + on(x b", "expected ')' at position 9"},
      {"a and on(x) group_left b", "group_left/group_right are not allowed with and/or/unless"},
      {"a + group_left b", "unsupported trailing input: \"b\""},
      {"a + on(job, team) group_left(team) b",
       "label \"team\" must not occur in ON and GROUP clause at once"},
      {"timestamp(x[5m])", "timestamp() takes an instant selector, e.g. timestamp(m{})"},
      {"timestamp(sum(x))", "timestamp() takes an instant selector, e.g. timestamp(m{})"},
      {"absent_over_time(x)",
       "absent_over_time takes a range selector, e.g. absent_over_time(m[5m])"},
      {"histogram_quantile(x, y)",
       "histogram_quantile's first argument must be a constant number, e.g. 0.9 or 24 * 3600"},
      {"rate(x[5m]", "expected ')' at position 10"},
      {"\"é\" x", "expected expression"},
      {"x{a=\"é\"} ]", "unsupported trailing input: \"]\""},
      {"x{a=\"éé\" ", "expected '}' at position 11"},
      {"a\n\"b\\n\"", "unsupported trailing input: \"\\\"b\\\\n\\\"\""},
  };
  // The view is copied into a std::string because a string literal cannot be joined to a
  // string_view with plus.
  for (const Case& c : cases) EXPECT_EQ(tree(c.text), "error: " + std::string(c.want)) << c.text;
}

// Quoted strings, comments, the @ number and the matcher rule as Prometheus reads them.
TEST(PromqlParser, PrometheusLexicalForms) {
  const Case cases[] = {
      {R"(up{job="\x61pi"})", R"({name="up",job="api"})"},
      {R"(up{job="\u0061pi"})", R"({name="up",job="api"})"},
      {R"(up{job="\141pi"})", R"({name="up",job="api"})"},
      {R"(up{job="\U0001F600"})", R"({name="up",job="😀"})"},
      {R"(up{job="\u00e9\xc3\xa9"})", R"({name="up",job="éé"})"},
      {R"(up{job="\a\b\f\n\r\t\v\\\""})", R"({name="up",job="\u{7}\u{8}\u{c}\n\r\t\u{b}\\\""})"},
      {R"(up{job='\''})", R"({name="up",job="'"})"},
      {R"(up{job=`\x41`})", R"({name="up",job="\\x41"})"},
      {R"(label_replace(vector(1), "x", "\x41", "", ""))",
       R"(label_replace(vector(1), "x", "A", "", ""))"},
      {R"(up{job=~"a\.b"})", "error: unknown escape sequence U+002E '.'"},
      {R"(up{job="a\pi"})", "error: unknown escape sequence U+0070 'p'"},
      {R"(up{job="\'"})", "error: unknown escape sequence U+0027 '''"},
      {R"(up{job='\"'})", "error: unknown escape sequence U+0022 '\"'"},
      {"up{job=\"\\\n\"}", "error: unknown escape sequence U+000A"},
      {R"(up{job="\é"})", "error: unknown escape sequence U+00E9 'é'"},
      {R"(up{job="\xZ1"})", "error: illegal character U+005A 'Z' in escape sequence"},
      {R"(up{job="\x6"})", "error: illegal character U+0022 '\"' in escape sequence"},
      {R"(up{job="\08"})", "error: illegal character U+0038 '8' in escape sequence"},
      {R"(up{job="\777"})", "error: escape sequence is an invalid Unicode code point"},
      {R"(up{job="\uD800"})", "error: escape sequence is an invalid Unicode code point"},
      {R"(up{job="\U00110000"})", "error: escape sequence is an invalid Unicode code point"},
      {R"(up{job="\u12)", "error: escape sequence not terminated"},
      {"up @ 1e2", R"({name="up"} @100000)"},
      {"up @ 0x64", R"({name="up"} @100000)"},
      {"up @ +100", R"({name="up"} @100000)"},
      {"up @ -1e2", R"({name="up"} @-100000)"},
      {"up @ 010", R"({name="up"} @8000)"},
      {"up @ .5", R"({name="up"} @500)"},
      {"up @ 5.", R"({name="up"} @5000)"},
      {"up @ 1E-1 offset 1m", R"({name="up"} offset 60000 @100)"},
      {"sum(up) # a comment", R"(sum({name="up"}))"},
      {"sum( # one\n up # two\n) by (job)#", R"(sum by (job)({name="up"}))"},
      {"up{job=\"#not a comment\"}", R"({name="up",job="#not a comment"})"},
      {"# only a comment", "error: expected expression"},
      {R"({__name__=~".*"})", "error: vector selector must contain at least one non-empty matcher"},
      {R"({job=""})", "error: vector selector must contain at least one non-empty matcher"},
      {R"({job!~".+"})", "error: vector selector must contain at least one non-empty matcher"},
      {R"({a="", b=~"x?"}[5m])",
       "error: vector selector must contain at least one non-empty matcher"},
      {R"({a=""}[5m:1m])", "error: vector selector must contain at least one non-empty matcher"},
      {R"(rate({a=~".*"}[5m]))",
       "error: vector selector must contain at least one non-empty matcher"},
      {R"({__name__=~".+"})", R"({name=~".+"})"},
      {R"({job!=""})", R"({job!=""})"},
      {R"({a="", b="x"})", R"({a="",b="x"})"},
      {R"(up{job=""})", R"({name="up",job=""})"},
  };
  // This table mixes trees and failures, so its rows spell out the "error: " prefix themselves.
  for (const Case& c : cases) EXPECT_EQ(tree(c.text), c.want) << c.text;
}

// Three outcomes are told apart: the decoded value, an error inside a string, and nothing at all
// when the query is not a lone string. The last one matters to a caller, which can then go on to
// parse the query as an ordinary expression.
TEST(PromqlParser, AQueryOfOneStringIsItsValue) {
  // Spaces, comments and balanced parentheses around the string are ignored, but one closing
  // parenthesis too many makes the query something else, giving (none). An unclosed quote still
  // counts as a string query and reports its error. Backquotes decode nothing, so `\n` stays a
  // backslash and an n.
  const Case cases[] = {
      {R"("hello")", "hello"},
      {R"( ( 'a\x41' ) # note)", "aA"},
      {R"(`\n`)", "\\n"},
      {R"("a\q")", "error: unknown escape sequence U+0071 'q'"},
      {R"("a" + 1)", "(none)"},
      {R"(("a")))", "(none)"},
      {R"("a)", "error: unterminated string"},
      {"up", "(none)"},
  };
  for (const Case& c : cases) {
    auto got = P::string_query(c.text);
    // The order of the tests matters: the optional has to be known to be filled before the
    // expected inside it is looked at, and that one has to hold a value before the second star
    // reads it. Testing `got` alone would only say that the query was a string, not that it was a
    // good one.
    std::string text = !got ? "(none)" : *got ? **got : "error: " + got->error();
    EXPECT_EQ(text, c.want) << c.text;
  }
  // The parser itself takes no string as an expression.
  EXPECT_EQ(tree(R"("hello")"), "error: expected expression");
}

// The parser puts its own prefix in front of what RE2 reports, so a client sees both where the
// problem lies and what it is.
TEST(PromqlParser, RegexErrorsCarryTheLibrarysExplanation) {
  std::string matcher = tree("x{a=~\"a(b\"}");
  EXPECT_TRUE(matcher.starts_with("error: corrupt data: bad regex matcher: ")) << matcher;
  // Only a fragment is looked for, which leaves the rest of RE2's wording free to differ.
  EXPECT_NE(matcher.find("missing )"), std::string::npos) << matcher;
  // Past RE2's memory budget a pattern fails with RE2's own explanation.
  std::string huge = tree("x{a=~\"\\\\pL{1000}\"}");
  // Two rounds of unescaping, by C++ and then by the PromQL string, leave \pL{1000} for RE2. A
  // count of 1000 is still within the repetitions RE2 accepts, so the pattern gets past the syntax
  // check and fails on its compiled size.
  EXPECT_EQ(huge, "error: corrupt data: bad regex matcher: pattern too large - compile failed");
}

// Parentheses, signs and calls all draw on one depth budget, kMaxNesting, so mixing them buys no
// extra room.
TEST(PromqlParser, NestingIsBounded) {
  // The whole query is the first level, so 255 parentheses around a number are the most.
  auto nested = [](int n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_EQ(tree(nested(255)), "1");
  const std::string too_deep = "error: expression nested too deeply (more than 256 levels)";
  // One parenthesis more makes 1 + 256 = 257 levels, just over the limit.
  EXPECT_EQ(tree(nested(256)), too_deep);
  // Nothing here is ever closed, yet the depth error wins over a missing parenthesis, because the
  // limit is met on the way down.
  EXPECT_EQ(tree(std::string(10000, '(')), too_deep);
  EXPECT_EQ(tree(std::string(10000, '-') + "1"), too_deep);
  // The call uses up levels as well, and the 300 parentheses inside it go past what is left.
  EXPECT_EQ(tree("abs(" + std::string(300, '(')), too_deep);
  // A long flat chain nests its tree, not the parser's stack; it is bounded the same way.
  auto chain = [](int n) {
    // Gives n additions over n + 1 numbers. Addition groups to the left, so the tree is n + 1
    // levels deep: 255 additions reach exactly 256, and one more is refused.
    std::string s = "1";
    for (int i = 0; i < n; ++i) s += " + 1";
    return s;
  };
  EXPECT_TRUE(P::parse(chain(255)).has_value());
  EXPECT_EQ(tree(chain(256)), too_deep);
  EXPECT_EQ(tree(chain(100000)), too_deep);
}

// Folding decides what may stand where a constant is required, such as the first argument of topk.
// Comparisons with bool, operators with on(), function calls and selectors give nothing, even when
// their operands are plain numbers.
TEST(PromqlParser, ConstantFolding) {
  struct Fold {
    std::string_view text;
    // Empty, written {} in the table, means that the expression does not fold.
    std::optional<double> want;
  };
  // The remainder takes the sign of the left operand, as fmod does: 5 % -3 is 2 and -5 % 3 is -2.
  // Division by zero follows floating-point rules and folds to infinity rather than failing.
  const Fold cases[] = {
      {"0.9", 0.9},        {"-0.5", -0.5},    {"24 * 3600", 86400}, {"2 ^ 3 ^ 2", 512},
      {"1 / 0", INFINITY}, {"5 % -3", 2},     {"-5 % 3", -2},       {"(1 + 2) * 3", 9},
      {"scalar(x)", {}},   {"time()", {}},    {"1 > bool 0", {}},   {"1 + on() 2", {}},
      {"x", {}},           {"vector(1)", {}},
  };
  for (const Fold& c : cases) {
    auto e = P::parse(c.text);
    // ASSERT, unlike EXPECT, leaves the test here, so the line below never dereferences a failed
    // parse.
    ASSERT_TRUE(e) << c.text << ": " << e.error();
    EXPECT_EQ(const_fold(**e), c.want) << c.text;
  }
  // Kept out of the table because NaN is unequal to itself, so a comparison with a wanted NaN
  // would fail even on the right result.
  auto nan = P::parse("0 / 0");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*const_fold(**nan)));
}

// Results are milliseconds. An expected equals a plain number only if it holds a value, so a
// failed parse cannot pass these checks.
TEST(PromqlParser, Durations) {
  EXPECT_EQ(P::duration("15s"), 15000);
  EXPECT_EQ(P::duration(" 1m"), 60000);
  // 2 * 7 * 86400000.
  EXPECT_EQ(P::duration("2w"), 1209600000);
  EXPECT_EQ(P::duration("1d"), 86400000);
  EXPECT_EQ(P::duration("10ms"), 10);
  // A year is a flat 365 days, 365 * 86400000, with no leap days. The result no longer fits 32
  // bits.
  EXPECT_EQ(P::duration("1y"), 31536000000);
  EXPECT_EQ(P::duration("1h30m"), 5400000);
  // Equal only if the call failed with exactly this text. Units are case-sensitive, so the number
  // is read and then Y is refused; in the next check the sign already stands where a digit has to
  // be.
  EXPECT_EQ(P::duration("1Y"), std::unexpected(std::string("bad duration unit")));
  EXPECT_EQ(P::duration("-1s"), std::unexpected(std::string("bad duration")));
}

TEST(PromqlLabels, NamesAndAnchoredPatterns) {
  for (std::string_view good : {"_x", "a1", "A", "__name__"}) EXPECT_TRUE(valid_label_name(good));
  // A name may not be empty or start with a digit, and non-ASCII letters are refused along with
  // punctuation.
  for (std::string_view bad : {"", "1abc", "a-b", "é"}) EXPECT_FALSE(valid_label_name(bad));
  auto re = compile_anchored("foo.*");
  ASSERT_TRUE(re);
  auto bad = compile_anchored("a(b");
  ASSERT_FALSE(bad);
  // This prefix differs from the "bad regex matcher: " that the same pattern produces inside a
  // selector.
  EXPECT_TRUE(bad.error().starts_with("bad regex: ")) << bad.error();
}

// Covers how stored labels turn into the ones a query shows: some are renamed, and names starting
// with two underscores are dropped.
TEST(PromqlLabels, CleanLabels) {
  // Traced with the flag set: `name` moves to `__name__`, which frees `name` for the value of
  // `exported_name`. `__field__` and the bare `__` disappear, while `_` has a single underscore
  // and stays.
  LabelSet stored = {{"__field__", "x"}, {"a", "1"}, {"exported_name", "e"},
                     {"name", "m"},      {"_", "u"}, {"__", "v"}};
  // The wanted sets are written in byte order, unlike the input: an underscore (0x5F) sorts before
  // a lowercase letter (0x61 and up).
  EXPECT_EQ(clean_labels(stored, true),
            (LabelSet{{"_", "u"}, {"__name__", "m"}, {"a", "1"}, {"name", "e"}}));
  // Without the flag only the metric name goes missing. `exported_name` still becomes `name`, so a
  // label called `name` here carries "e", not the metric's "m".
  EXPECT_EQ(clean_labels(stored, false), (LabelSet{{"_", "u"}, {"a", "1"}, {"name", "e"}}));
}

}  // namespace
}  // namespace kvoril_server::promql
