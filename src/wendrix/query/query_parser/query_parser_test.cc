/*
 * Runs query strings through the parser over a shared test schema and checks what comes out at
 * several depths. Full parses are compared by error text or by the debug string of the resulting
 * query; the lenient step is compared as a logical ast together with the errors it kept. Further
 * tests exercise boundary terms, the number and address parsers, and the ast's simplifying,
 * trimming and conversion on their own. The small helpers at the top build expected terms and
 * queries directly, without the parser, so that expectations do not depend on the code under test.
 */
#include "wendrix/query/query_parser/query_parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wendrix/core/json_utils.h"
#include "wendrix/query/all_query.h"
#include "wendrix/query/boolean_query/boolean_query.h"
#include "wendrix/query/boost_query.h"
#include "wendrix/query/empty_query.h"
#include "wendrix/query/phrase_prefix_query/phrase_prefix_query.h"
#include "wendrix/query/phrase_query/phrase_query.h"
#include "wendrix/query/range_query/range_query.h"
#include "wendrix/query/term_query.h"
#include "wendrix/query/term_set_query/term_set_query.h"
#include "wendrix/schema/facet.h"
#include "wendrix/schema/ip_addr.h"
#include "wendrix/testing/query_parser_schema.h"
#include "wendrix_query_grammar/query_grammar.h"

namespace wendrix::query {
namespace {

using schema::Field;
using schema::FieldEntry;
using schema::FieldType;
using schema::IndexRecordOption;
using schema::Term;

using namespace testing::query_parser_fields;
using testing::query_parser_schema;

// Makes a fresh parser with no boosts set, so one case cannot influence the next; the defaults are
// the fields tried for literals that name none.
QueryParser parser(std::vector<Field> defaults) {
  return QueryParser::new_(query_parser_schema(), std::move(defaults),
                           tokenizer::TokenizerManager::default_());
}

// Bypasses the tokenizer, so the word must be given as the analyzer would emit it: lower case and
// a single token.
Term text(std::uint32_t field, std::string_view word) {
  return Term::from_field_text(Field(field), word);
}
// The record option matches what the parser picks for the plain title literals, which
// BoolQueryMinimumAndOccurs checks directly.
QueryBox term_query(Term t) {
  return std::make_unique<TermQuery>(std::move(t), IndexRecordOption::kWithFreqs);
}
// The minimum is the number of Should clauses that have to match. The expectations below use 1
// when all clauses are Should and 0 as soon as a Must or MustNot is present.
QueryBox boolean(std::vector<std::pair<Occur, QueryBox>> clauses, std::size_t minimum) {
  return std::make_unique<BooleanQuery>(std::move(clauses), minimum);
}
// Query boxes are move-only, and an initializer list would have to copy them, so the pairs are
// taken as a parameter pack. The type parameter also lets a pair hold a concrete query pointer,
// which converts to the base box on insertion.
template <class... Q>
std::vector<std::pair<Occur, QueryBox>> clauses(std::pair<Occur, Q>... items) {
  // The comma fold runs from left to right, so clauses keep the order in which they were written;
  // that order matters to the debug string comparison.
  std::vector<std::pair<Occur, QueryBox>> out;
  (out.emplace_back(items.first, std::move(items.second)), ...);
  return out;
}
Term date_term(std::uint32_t field, std::int64_t nanos) {
  return Term::from_field_date(Field(field), wendrix_common::DateTime::from_timestamp_nanos(nanos));
}
// Builds the string form of a JSON term by hand: the path first, then the byte 's', then the raw
// word. The bytes are appended in sequence, so the order is part of the term's identity. The word
// is not tokenized or lower-cased.
Term json_text(std::string_view path, std::string_view word) {
  Term t = Term::from_field_json_path(Field(kAttrs), path, false);
  const std::uint8_t s = 's';
  t.append_bytes(schema::ByteSpan(&s, 1));
  t.append_bytes(schema::ByteSpan(reinterpret_cast<const std::uint8_t*>(word.data()), word.size()));
  return t;
}

// 2024-01-31T10:00:00Z in nanoseconds.
constexpr std::int64_t kJan31 = 1706695200LL * 1000000000LL;

// Strict parsing yields one error and no query, even where the lenient step could still use part
// of the input.
TEST(QueryParserTest, ErrorTexts) {
  struct Case {
    std::string query;
    std::vector<Field> defaults;
    std::string error;
  };
  // Four hundred nines lie far above the largest float or double, so the boost parses to infinity
  // and must be refused as not finite.
  const std::string nines(400, '9');
  // The numeric rows sit just outside the limits: 18446744073709551616 is 2^64, one above the
  // unsigned maximum, and -9223372036854775809 is one below the signed minimum. A minus on the
  // unsigned year is a digit error, not an overflow. In the blob row a.b=, byte 46 is the point at
  // index 1. The unknown field x fails because the sole default, title, is not a JSON field. For
  // the two positions errors, the JSON row names the field without its path.
  const Case cases[] = {
      {"-title:a", {}, "Invalid query: Only excluding terms given"},
      {"-title:a -year:3", {}, "Invalid query: Only excluding terms given"},
      {"hello", {}, "No default field declared and no field specified in query"},
      {"a AND", {Field(kTitle)}, "Syntax Error: a AND"},
      {"title:/ab.*/", {}, "Unsupported query: Regex queries are not allowed."},
      {"[a TO b]",
       {Field(kTitle)},
       "Unsupported query: Range query need to target a specific field."},
      {"IN [a b]",
       {Field(kTitle)},
       "Unsupported query: Set query need to target a specific field."},
      {"title:*", {}, "Unsupported query: Exists queries are not allowed."},
      {"year:[abc TO 2010]",
       {},
       "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"year:-3", {}, "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"year:18446744073709551616",
       {},
       "Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
      {"delta:-9223372036854775809",
       {},
       "Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
      {"score:1.5x", {}, "Expected a valid float: 'ParseFloatError { kind: Invalid }'"},
      {"flag:True", {}, "Expected a bool value: 'ParseBoolError'"},
      {"when:2024-01-31", {}, "The date field has an invalid format"},
      {"ip:1.2.3", {}, "The ip field is malformed: invalid IP address syntax"},
      {"blob:abc", {}, "Expected base64: 'InvalidPadding'"},
      {"blob:\"a.b=\"", {}, "Expected base64: 'InvalidByte(1, 46)'"},
      {"cat:nope", {}, "The facet field is malformed: Failed to parse the facet string: 'nope'"},
      {"title:\"a\"*",
       {},
       "The phrase '\"a\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {"x:a", {Field(kTitle)}, "Field does not exist: 'x'"},
      {"title.sub:a", {}, "Field does not exist: 'title.sub'"},
      {"body:a", {}, "The tokenizer '\"kv_words\"' for the field '\"body\"' is unknown"},
      {"nopos:\"a b\"", {}, "The field 'nopos' does not have positions indexed"},
      {"plain_attrs.k:\"a b\"", {}, "The field 'plain_attrs' does not have positions indexed"},
      {"stored_only:a", {}, "The field 'stored_only' is not declared as indexed"},
      {"stored_only:[a TO b]", {}, "The field 'stored_only' is not declared as indexed"},
      {"title.x:[a TO b]", {}, "Unsupported query: Json path is not supported for field \"title\""},
      {"title:[a-b TO c]",
       {},
       "Unsupported query: Range query boundary cannot have multiple tokens: \"a-b\" "
       "[Term(field=0, type=Str, \"a\"), Term(field=0, type=Str, \"b\")]."},
      // The first error in tree order wins, even though the rest would convert.
      {"year:x title:a flag:y",
       {},
       "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"title:a^" + nines, {}, "Unsupported query: The boost inf is not a finite number."},
  };
  for (const Case& c : cases) {
    auto result = parser(c.defaults).parse_query(c.query);
    // Fatal on purpose: reading error() from a result that holds a query is undefined, so the test
    // has to stop here.
    ASSERT_FALSE(result.has_value()) << c.query << " gave " << (*result)->debug_string();
    EXPECT_EQ(result.error().text(), c.error) << c.query;
  }
}

// Covers the shape of the final query as well as its values: when groups are flattened, when
// boosts disappear and when nothing is left to match.
TEST(QueryParserTest, QueriesBuilt) {
  using O = Occur;
  // The expected query is owned by the case, which makes the struct move-only; the table is
  // therefore filled in place.
  struct Case {
    std::string query;
    std::vector<Field> defaults;
    QueryBox expected;
  };
  // (a b) c flattens to three Should clauses, but +(a b) c keeps its group, because lifting a and
  // b would lose the requirement that one of them matches. The boost 1.00000001 rounds to 1 as a
  // float and leaves no wrapper. A date literal drops the fraction, so 10:00:00.900 becomes
  // 10:00:00, while a range bound keeps its 900000000 nanoseconds. The hello row succeeds although
  // year cannot parse it, since title can. A range open at both ends gives an empty query, and the
  // set b a b equals the set a, b.
  Case cases[] = {
      {"", {Field(kTitle)}, std::make_unique<EmptyQuery>()},
      {"   ", {}, std::make_unique<EmptyQuery>()},
      {"a b",
       {Field(kTitle)},
       boolean(clauses(std::pair{O::Should, term_query(text(kTitle, "a"))},
                       std::pair{O::Should, term_query(text(kTitle, "b"))}),
               1)},
      {"+a b",
       {Field(kTitle)},
       boolean(clauses(std::pair{O::Must, term_query(text(kTitle, "a"))},
                       std::pair{O::Should, term_query(text(kTitle, "b"))}),
               0)},
      {"-title:a title:b",
       {},
       boolean(clauses(std::pair{O::MustNot, term_query(text(kTitle, "a"))},
                       std::pair{O::Should, term_query(text(kTitle, "b"))}),
               0)},
      {"a^1.00000001", {Field(kTitle)}, term_query(text(kTitle, "a"))},
      {"a^2", {Field(kTitle)}, std::make_unique<BoostQuery>(term_query(text(kTitle, "a")), 2.0f)},
      {"(a b) c",
       {Field(kTitle)},
       boolean(clauses(std::pair{O::Should, term_query(text(kTitle, "a"))},
                       std::pair{O::Should, term_query(text(kTitle, "b"))},
                       std::pair{O::Should, term_query(text(kTitle, "c"))}),
               1)},
      {"+(a b) c",
       {Field(kTitle)},
       boolean(
           clauses(std::pair{O::Must,
                             boolean(clauses(std::pair{O::Should, term_query(text(kTitle, "a"))},
                                             std::pair{O::Should, term_query(text(kTitle, "b"))}),
                                     1)},
                   std::pair{O::Should, term_query(text(kTitle, "c"))}),
           0)},
      {"*", {}, std::make_unique<AllQuery>()},
      // Stop words aside, a phrase the analyzer empties leaves nothing to match.
      {"title:\"!!\"", {}, std::make_unique<EmptyQuery>()},
      {"hello", {Field(kTitle), Field(kYear)}, term_query(text(kTitle, "hello"))},
      {"2020",
       {Field(kTitle), Field(kYear)},
       boolean(clauses(std::pair{O::Should, term_query(text(kTitle, "2020"))},
                       std::pair{O::Should, term_query(Term::from_field_u64(Field(kYear), 2020))}),
               1)},
      {"when:\"2024-01-31T10:00:00.900Z\"", {}, term_query(date_term(kWhen, kJan31))},
      {"when:\"2024-01-31T11:00:00.900+01:00\"", {}, term_query(date_term(kWhen, kJan31))},
      {"when:[2024-01-31T10:00:00.900Z TO *]",
       {},
       std::make_unique<RangeQuery>(schema::BoundsRange<Term>{
           schema::Bound<Term>::included(date_term(kWhen, kJan31 + 900000000)),
           schema::Bound<Term>::unbounded()})},
      {"year:{2000 TO 2010]",
       {},
       std::make_unique<RangeQuery>(schema::BoundsRange<Term>{
           schema::Bound<Term>::excluded(Term::from_field_u64(Field(kYear), 2000)),
           schema::Bound<Term>::included(Term::from_field_u64(Field(kYear), 2010))})},
      {"fastnum:[1 TO 2]",
       {},
       std::make_unique<RangeQuery>(schema::BoundsRange<Term>{
           schema::Bound<Term>::included(Term::from_field_u64(Field(kFastNum), 1)),
           schema::Bound<Term>::included(Term::from_field_u64(Field(kFastNum), 2))})},
      {"year:[* TO *]", {}, std::make_unique<EmptyQuery>()},
      {"ip:127.0.0.1",
       {},
       term_query(Term::from_field_ip_addr(Field(kIp), schema::ipv4_mapped(127, 0, 0, 1)))},
      {"ip:\"::ffff:127.0.0.1\"",
       {},
       term_query(Term::from_field_ip_addr(Field(kIp), schema::ipv4_mapped(127, 0, 0, 1)))},
      {"delta:-42", {}, term_query(Term::from_field_i64(Field(kDelta), -42))},
      {"score:+2.5e1", {}, term_query(Term::from_field_f64(Field(kScore), 25.0))},
      {"flag:true", {}, term_query(Term::from_field_bool(Field(kFlag), true))},
      {"blob:\"aGk=\"",
       {},
       term_query(Term::from_field_bytes(Field(kBlob), std::vector<std::uint8_t>{'h', 'i'}))},
      {"cat:\"/a/b\"",
       {},
       term_query(Term::from_facet(Field(kCat), *schema::Facet::from_text("/a/b")))},
      {"title:\"a b\"~2",
       {},
       std::make_unique<PhraseQuery>(*PhraseQuery::new_with_offset_and_slop(
           {{0, text(kTitle, "a")}, {1, text(kTitle, "b")}}, 2))},
      {"title:\"a b\"*",
       {},
       std::make_unique<PhrasePrefixQuery>(
           *PhrasePrefixQuery::new_with_offset({{0, text(kTitle, "a")}, {1, text(kTitle, "b")}}))},
      {"title: IN [b a b]",
       {},
       std::make_unique<TermSetQuery>(std::vector<Term>{text(kTitle, "a"), text(kTitle, "b")})},
      {"attrs.color:red", {}, term_query(json_text("color", "red"))},
  };
  for (Case& c : cases) {
    auto result = parser(c.defaults).parse_query(c.query);
    // Printing the error is fine here because the message is evaluated only when the assertion
    // fails.
    ASSERT_TRUE(result.has_value()) << c.query << ": " << result.error().text();
    // Queries are compared through their debug strings, so a property that the string leaves out
    // is not covered by this table.
    EXPECT_EQ((*result)->debug_string(), c.expected->debug_string()) << c.query;
  }
}

// Looks into the query object itself, confirming the minimum, the occurs and the record option
// without relying on the debug string.
TEST(QueryParserTest, BoolQueryMinimumAndOccurs) {
  auto q = parser({Field(kTitle)}).parse_query("a b");
  ASSERT_TRUE(q.has_value());
  // The cast borrows from q, which must outlive b and the pointers taken from its clauses.
  const auto* b = dynamic_cast<const BooleanQuery*>(q->get());
  ASSERT_NE(b, nullptr);
  // With Should clauses alone, a minimum of 1 means that a document matching neither word is not a
  // hit.
  EXPECT_EQ(b->minimum_number_should_match(), 1u);
  ASSERT_EQ(b->clauses().size(), 2u);
  for (const auto& [occur, sub] : b->clauses()) {
    EXPECT_EQ(occur, Occur::Should);
    const auto* t = dynamic_cast<const TermQuery*>(sub.get());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->record_option(), IndexRecordOption::kWithFreqs);
  }
}

// The same field is used by a literal, a range and a set, so the test shows that its boost of 3
// reaches the literal and leaves the other two bare.
TEST(QueryParserTest, FieldBoostsApplyToLiteralsOnly) {
  QueryParser p = parser({Field(kTitle), Field(kYear)});
  p.set_field_boost(Field(kTitle), 3.0f);
  // The literal rounds to exactly 1 as a float, so the year term is expected without a boost
  // wrapper.
  p.set_field_boost(Field(kYear), 1.00000001f);
  // The bare 2020 expands to both default fields, in their given order, and its two terms are
  // lifted into the outer clause. Together with the range and the set that makes four Should
  // clauses and a minimum of 1.
  auto q = p.parse_query("2020 title:[a TO b] title:IN [c]");
  ASSERT_TRUE(q.has_value());
  auto expected = boolean(
      clauses(std::pair{Occur::Should,
                        std::make_unique<BoostQuery>(term_query(text(kTitle, "2020")), 3.0f)},
              std::pair{Occur::Should, term_query(Term::from_field_u64(Field(kYear), 2020))},
              std::pair{Occur::Should, std::make_unique<RangeQuery>(schema::BoundsRange<Term>{
                                           schema::Bound<Term>::included(text(kTitle, "a")),
                                           schema::Bound<Term>::included(text(kTitle, "b"))})},
              std::pair{Occur::Should,
                        std::make_unique<TermSetQuery>(std::vector<Term>{text(kTitle, "c")})}),
      1);
  EXPECT_EQ((*q)->debug_string(), expected->debug_string());
}

// Lenient conversion: what each leaf yields and which errors it keeps.
TEST(QueryParserLeafTest, LenientResults) {
  namespace g = wendrix_query_grammar;
  using L = LogicalAst;
  // Wraps a single term as a literal leaf, the form a plain word takes before conversion to a
  // query.
  auto leaf = [](Term t) { return L::leaf({std::move(t)}); };
  auto u64 = [](std::uint64_t v) { return Term::from_field_u64(Field(kYear), v); };
  struct Case {
    std::string query;
    std::vector<Field> defaults;
    L ast;
    std::vector<std::string> errors;
  };
  const std::string int_error = "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'";
  // The number form of 12 under the path size. A JSON value that reads as a number yields a Should
  // pair, this term first and the string term second, so that documents storing either form can
  // match.
  Term typed12 = *core::convert_to_fast_value_and_append_to_json_term(
      Term::from_field_json_path(Field(kAttrs), "size", false), "12", true);
  // A bound that fails to parse becomes unbounded: [abc TO 2010] keeps 2010 as its upper end and
  // records one error. If that leaves both ends open, the result is an empty clause. A set drops
  // its bad elements, so 1 x 2 keeps 1 and 2, but a set losing its last element stays a set leaf
  // with nothing in it. When no default field accepts a word, the errors of the fields are kept in
  // field order; had one accepted it, the others' errors would be dropped.
  Case cases[] = {
      {"year:[2000 TO *]",
       {},
       L::leaf({LogicalLiteral::Range{schema::Bound<Term>::included(u64(2000)),
                                      schema::Bound<Term>::unbounded()}}),
       {}},
      {"year:[abc TO 2010]",
       {},
       L::leaf({LogicalLiteral::Range{schema::Bound<Term>::unbounded(),
                                      schema::Bound<Term>::included(u64(2010))}}),
       {int_error}},
      {"year:[abc TO *]", {}, L::clause({}), {int_error}},
      {"year:IN [1 x 2]", {}, L::leaf({LogicalLiteral::Set{{u64(1), u64(2)}}}), {int_error}},
      {"year:IN [x]", {}, L::leaf({LogicalLiteral::Set{}}), {int_error}},
      // A name the schema lacks becomes a path of the JSON default field.
      {"title2:hello", {Field(kTitle), Field(kAttrs)}, leaf(json_text("title2", "hello")), {}},
      {"attrs.size:12",
       {},
       L::clause({{Occur::Should, leaf(typed12)}, {Occur::Should, leaf(json_text("size", "12"))}}),
       {}},
      {"attrs.k:\"a b\"",
       {},
       L::leaf({LogicalLiteral::Phrase{
           {{0, json_text("k", "a")}, {1, json_text("k", "b")}}, 0, false}}),
       {}},
      {"hello",
       {Field(kYear), Field(kFlag)},
       L::clause({}),
       {int_error, "Expected a bool value: 'ParseBoolError'"}},
  };
  for (Case& c : cases) {
    // The grammar step runs separately here, so the errors gathered below come from the conversion
    // against the schema and not from syntax.
    auto user = g::parse_query(c.query);
    ASSERT_TRUE(user.has_value()) << c.query;
    auto [ast, errors] = parser(c.defaults).compute_logical_ast_with_occur_lenient(*user);
    // A single-leaf query is a one-item clause; compare the leaf's own result.
    if (ast.is_clause() && ast.as_clause().items.size() == 1) {
      ast = std::move(ast.as_clause().items.front().second);
    }
    EXPECT_TRUE(ast == c.ast) << c.query;
    std::vector<std::string> texts;
    for (const auto& e : errors) texts.push_back(e.text());
    // Compares the order as well as the content, which matters because strict parsing reports the
    // first error.
    EXPECT_EQ(texts, c.errors) << c.query;
  }
}

// Calls the boundary step directly, since the treatment of case differs between JSON and text
// fields.
TEST(QueryParserLeafTest, BoundaryTermsKeepTheRawText) {
  QueryParser p = parser({});
  // JSON bounds are not analysed: the raw text, case and all.
  auto json = p.compute_boundary_term(Field(kAttrs), "k", "Hello World");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, json_text("k", "Hello World"));
  // A text field's bound does pass through the analyzer, so Hello becomes hello. It has to produce
  // one token, as the a-b row in ErrorTexts shows.
  auto title = p.compute_boundary_term(Field(kTitle), "", "Hello");
  ASSERT_TRUE(title.has_value());
  EXPECT_EQ(*title, text(kTitle, "hello"));
}

// Walks the edges of both integer types: the extreme values that fit, their neighbours that do
// not, and signs without digits.
TEST(QueryParserValueTest, Integers) {
  using K = ParseIntErrorKind;
  // The value is 2^64 - 1, the largest that fits, and a leading plus is accepted even for unsigned
  // input.
  EXPECT_EQ(parse_u64("+18446744073709551615"), 18446744073709551615ULL);
  EXPECT_EQ(parse_u64(""), std::unexpected(K::Empty));
  EXPECT_EQ(parse_u64("+"), std::unexpected(K::InvalidDigit));
  EXPECT_EQ(parse_u64("-1"), std::unexpected(K::InvalidDigit));
  // Trailing blanks are not skipped; the whole text has to be a number.
  EXPECT_EQ(parse_u64("1 "), std::unexpected(K::InvalidDigit));
  EXPECT_EQ(parse_u64("18446744073709551616"), std::unexpected(K::PosOverflow));
  // The negative range reaches one further than the positive, so the magnitude 9223372036854775808
  // is valid with a minus and overflows without it.
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("9223372036854775808"), std::unexpected(K::PosOverflow));
  EXPECT_EQ(parse_i64("-9223372036854775809"), std::unexpected(K::NegOverflow));
  EXPECT_EQ(parse_i64("-"), std::unexpected(K::InvalidDigit));
}

// Accepts decimal and exponent forms, infinity and NaN, with digits allowed to be missing on one
// side of the point.
TEST(QueryParserValueTest, Floats) {
  using K = ParseFloatErrorKind;
  EXPECT_EQ(parse_f64("-1.5e3"), -1500.0);
  EXPECT_EQ(parse_f64(".5"), 0.5);
  EXPECT_EQ(parse_f64("5."), 5.0);
  // Too large a magnitude gives infinity rather than an error, so callers that need a finite
  // number must check for it themselves.
  EXPECT_EQ(parse_f64("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_f64("-inf"), -std::numeric_limits<double>::infinity());
  // NaN is unequal even to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  EXPECT_EQ(parse_f64(""), std::unexpected(K::Empty));
  // The C library's strtod would accept nan(1), 0x10 and the leading blank, so these rows hold the
  // parser to a narrower syntax. A sign or an exponent without digits is Invalid, not Empty.
  for (const char* bad : {"+-1", "nan(1)", "0x10", " 1", "1,5", "-", "e5"}) {
    EXPECT_EQ(parse_f64(bad), std::unexpected(K::Invalid)) << bad;
  }
}

TEST(QueryParserValueTest, IpAddresses) {
  EXPECT_EQ(schema::parse_ip_addr("10.0.0.255"), schema::ipv4_mapped(10, 0, 0, 255));
  EXPECT_EQ(schema::parse_ip_addr("::ffff:10.0.0.255"), schema::ipv4_mapped(10, 0, 0, 255));
  auto v6 = schema::parse_ip_addr("2001:db8::1");
  ASSERT_TRUE(v6.has_value());
  // Writing the address back out checks the parsed value and the shortened :: notation together.
  EXPECT_EQ(schema::ipv6_to_string(*v6), "2001:db8::1");
  for (const char* bad : {"", "1.2.3", "010.0.0.1x", "1.2.3.256", " 1.2.3.4", "1.2.3.4 ", "::g"}) {
    EXPECT_FALSE(schema::parse_ip_addr(bad).has_value()) << bad;
  }
  // The explicit length of 8 keeps the zero byte after the seven characters of the address.
  // Without it the view would end at that byte and the text would be a valid address.
  EXPECT_FALSE(schema::parse_ip_addr(std::string_view("1.2.3.4\0", 8)).has_value());
}

// Builds asts by hand to test steps that full queries reach only in combination.
TEST(LogicalAstTest, SimplifyAndTrim) {
  using L = LogicalAst;
  // Makes a one-word title leaf, enough to tell the children apart.
  auto t = [](std::string_view w) { return L::leaf({text(kTitle, w)}); };
  // Must children of a Must child splice; a MustNot child and a mixed clause stay.
  L ast = L::clause({{Occur::Must, L::clause({{Occur::Must, t("a")}, {Occur::Must, t("b")}})},
                     {Occur::MustNot, L::clause({{Occur::MustNot, t("c")}})},
                     {Occur::Should, L::clause({{Occur::Must, t("d")}, {Occur::Should, t("e")}})},
                     {Occur::Should, L::clause({})}});
  // The two Must children move up in place, so a and b come first and the order of the rest is
  // kept. The double exclusion of c stays nested, since lifting it would turn it into a single
  // exclusion. The empty Should clause disappears.
  L expected =
      L::clause({{Occur::Must, t("a")},
                 {Occur::Must, t("b")},
                 {Occur::MustNot, L::clause({{Occur::MustNot, t("c")}})},
                 {Occur::Should, L::clause({{Occur::Must, t("d")}, {Occur::Should, t("e")}})}});
  // simplify() is called on an rvalue and consumes the ast, so ast must not be read afterwards.
  EXPECT_TRUE(std::move(ast).simplify() == expected);

  // Trimming works from the inside out: the innermost empty clause is removed, which empties its
  // parent and then the outer clause, until nothing remains.
  EXPECT_FALSE(trim_ast(L::clause({{Occur::Must, L::clause({{Occur::Should, L::clause({})}})}})));
  // A boost around an empty clause counts as content for trimming, so it survives where the bare
  // empty clause would be dropped.
  L boosted = L::boost(L::clause({}), 2.0f);
  EXPECT_TRUE(trim_ast(L::clause({{Occur::Should, boosted}})) ==
              L::clause({{Occur::Should, boosted}}));
  // With no children there is none that could be positive, so the condition holds vacuously.
  EXPECT_TRUE(all_negative(L::clause({})));
  // The boost is looked through, so an excluded term remains negative however it is weighted.
  EXPECT_TRUE(all_negative(L::boost(L::clause({{Occur::MustNot, t("a")}}), 2.0f)));
  EXPECT_FALSE(all_negative(L::clause({{Occur::MustNot, t("a")}, {Occur::Should, t("b")}})));
  // An empty clause converts to an empty query, and the boost wrapper around it is kept rather
  // than collapsed.
  EXPECT_EQ(convert_to_query(boosted)->debug_string(),
            BoostQuery(std::make_unique<EmptyQuery>(), 2.0f).debug_string());
}

}  // namespace
}  // namespace wendrix::query
