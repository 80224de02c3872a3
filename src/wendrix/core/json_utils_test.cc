/*
 * Checks JSON indexing and the conversion of query text against keys built by hand. index_values
 * writes values to an index in memory, commits it and reads the field's dictionary and postings
 * back; path_term and text_term assemble the expected keys byte by byte without using the code
 * under test. Further tests call the path id table, the segment writer and the query conversion
 * directly.
 */
#include "wendrix/core/json_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wendrix/index/segment_reader.h"
#include "wendrix/postings/indexing_context.h"
#include "wendrix/schema/term.h"
#include "wendrix/testing/segment_fixture.h"

namespace wendrix::core {
namespace {

namespace t = wendrix::testing;
using schema::document::CompactDoc;
using schema::document::ObjectEntry;
using schema::document::OwnedValue;

using Bytes = std::vector<std::uint8_t>;

// Takes the value already mapped and the path already joined by 0x01. path_term("a", 'i', 1 ^
// kSign) gives 61 00 69 80, six zero bytes and 01: eleven bytes in all.
Bytes path_term(std::string path, char code, std::uint64_t mapped) {
  Bytes out(path.begin(), path.end());
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(code));
  // Highest byte first, so that comparing keys byte by byte orders them by mapped value.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(mapped >> (8 * i)));
  return out;
}
// The token follows the type code as raw bytes, with no length and no end mark.
Bytes text_term(std::string path, std::string token) {
  Bytes out(path.begin(), path.end());
  out.push_back(0);
  out.push_back('s');
  out.insert(out.end(), token.begin(), token.end());
  return out;
}
// XOR with this gives the mapped form of an i64 and of a non-negative float. A negative float
// would need all its bits inverted instead.
constexpr std::uint64_t kSign = 1ull << 63;

// The schema has one field, which is why the tests address it as field 0. Positions are recorded
// because index_values reads them back.
schema::Schema json_schema(bool expand_dots, std::string tokenizer = "default") {
  schema::SchemaBuilder b;
  schema::JsonObjectOptions json;
  json.indexing = schema::TextFieldIndexing{schema::IndexRecordOption::kWithFreqsAndPositions,
                                            true, tokenizer};
  json.expand_dots_enabled = expand_dots;
  (void)b.add_field(schema::FieldEntry("j", schema::FieldType::json_object(json)));
  return std::move(b).build();
}

// Maps each key to its documents, every one with the positions found there. The map keeps keys in
// byte order, whatever order they were indexed in.
struct Written {
  std::map<Bytes, std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>> terms;
};

// Indexes the values (one document each) and reads every term of the field back.
Written index_values(const std::vector<OwnedValue>& values, bool expand_dots = false,
                     std::string tokenizer = "default") {
  auto ram = std::make_shared<directory::RamDirectory>();
  index::Index index = t::create_index(ram, json_schema(expand_dots, std::move(tokenizer)));
  std::vector<CompactDoc> docs(values.size());
  // One document per value, added in order, so value i is expected as document i.
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_TRUE(docs[i].add_field(0, values[i]).has_value());
  auto meta = t::write_and_commit(index, docs);
  EXPECT_TRUE(meta.has_value()) << meta.error().to_string();
  Written out;
  // ASSERT macros need a void function, so a failed commit is only noted above and has to return
  // here before meta is dereferenced.
  if (!meta) return out;
  auto reader = index::SegmentReader::open(index.segment(*meta));
  EXPECT_TRUE(reader.has_value());
  auto inverted = reader->inverted_index(schema::Field(0));
  EXPECT_TRUE(inverted.has_value());
  auto stream = (*inverted)->terms().stream();
  while (stream.advance()) {
    Bytes key(stream.key().begin(), stream.key().end());
    auto info = stream.value();
    auto postings = (*inverted)->read_postings_from_terminfo(
        *info, schema::IndexRecordOption::kWithFreqsAndPositions);
    EXPECT_TRUE(postings.has_value());
    // Creates the entry before any posting is read, so a term without documents would still show
    // up among the keys.
    auto& docs_of = out.terms[key];
    for (auto doc = postings->doc(); doc != query::END_OF_DOCS; doc = postings->advance()) {
      std::vector<std::uint32_t> positions;
      // Offset 0 leaves the positions as they were stored.
      postings->append_positions_with_offset(0, positions);
      docs_of.emplace_back(doc, positions);
    }
  }
  return out;
}

std::vector<Bytes> keys(const Written& w) {
  std::vector<Bytes> out;
  for (const auto& [k, v] : w.terms) out.push_back(k);
  return out;
}

TEST(JsonIndexingTest, LeavesBecomePathTypeValueTerms) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The list of terms has to match exactly; an empty one states that nothing was indexed.
  struct Case {
    const char* name;
    OwnedValue value;
    bool expand_dots;
    std::vector<Bytes> terms;
  };
  // "a\x01" "b" is split because b is a hex digit and would otherwise join the escape. NaN has no
  // spelling in JSON and is therefore built as an OwnedValue, and the key with a zero byte passes
  // its length 3 because a plain literal would end at that byte. The u64 maximum lies above the
  // signed range, so it is expected under 'u' without a sign flip.
  const Case cases[] = {
      {"nested", t::json_value(R"({"a": {"b": 1}})"), false, {path_term("a\x01" "b", 'i', 1 ^ kSign)}},
      {"dots expanded", t::json_value(R"({"a.b": 1})"), true, {path_term("a\x01" "b", 'i', 1 ^ kSign)}},
      {"dots kept", t::json_value(R"({"a.b": 1})"), false, {path_term("a.b", 'i', 1 ^ kSign)}},
      {"arrays add no segment", t::json_value(R"({"a": [1, [2, 3]]})"), false,
       {path_term("a", 'i', 1 ^ kSign), path_term("a", 'i', 2 ^ kSign), path_term("a", 'i', 3 ^ kSign)}},
      {"integral float", t::json_value(R"({"a": 1.0})"), false, {path_term("a", 'i', 1 ^ kSign)}},
      {"fraction", t::json_value(R"({"a": 1.5})"), false,
       {path_term("a", 'f', std::bit_cast<std::uint64_t>(1.5) ^ kSign)}},
      {"negative", t::json_value(R"({"a": -2})"), false,
       {path_term("a", 'i', static_cast<std::uint64_t>(-2) ^ kSign)}},
      {"u64 max", t::json_value(R"({"a": 18446744073709551615})"), false,
       {path_term("a", 'u', 18446744073709551615ull)}},
      {"bool", t::json_value(R"({"a": true})"), false, {path_term("a", 'o', 1)}},
      {"date truncated", t::json_value(R"({"a": "1970-01-01T00:00:01.5Z"})"), false,
       {path_term("a", 'd', 1'000'000'000 ^ kSign)}},
      {"text", t::json_value(R"({"a": "Hello World"})"), false,
       {text_term("a", "hello"), text_term("a", "world")}},
      {"null", t::json_value(R"({"a": null})"), false, {}},
      {"nan", OwnedValue::object({ObjectEntry{"a", OwnedValue::f64(nan)}}), false, {}},
      {"zero byte in a key", OwnedValue::object({ObjectEntry{std::string("x\0y", 3), OwnedValue::u64(1)},
                                                ObjectEntry{"z", OwnedValue::u64(2)}}),
       false, {path_term("z", 'i', 2 ^ kSign)}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> expected = c.terms;
    // keys() returns byte order, so the cases may list their terms in any order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys(index_values({c.value}, c.expand_dots)), expected) << c.name;
  }
}

TEST(JsonIndexingTest, IntegerAndIntegralFloatShareATermAndTextPositionsRunOn) {
  // Documents 0 and 1 hold the two spellings of the number, document 2 holds the texts.
  const Written w = index_values({t::json_value(R"({"a": 1})"), t::json_value(R"({"a": 1.0})"),
                                  t::json_value(R"({"p": ["one two", "three"], "q": "x"})")});
  // Two documents under one key show that 1.0 took the integer form; a float term would have left
  // one here.
  EXPECT_EQ(w.terms.at(path_term("a", 'i', 1 ^ kSign)).size(), 2u);
  using P = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
  // One document: "one" 0, "two" 1, then a gap of one before the next value of the path.
  EXPECT_EQ(w.terms.at(text_term("p", "three")), (P{{2, {3}}}));
  // The second token of the first string comes directly after "one", with no gap inside a value.
  EXPECT_EQ(w.terms.at(text_term("p", "two")), (P{{2, {1}}}));
  // Another path starts again at 0.
  EXPECT_EQ(w.terms.at(text_term("q", "x")), (P{{2, {0}}}));
}

TEST(JsonIndexingTest, ALongTokenIsKeptUnderACutKey) {
  // Field id, path id and type code take 9 of the key's 65,535 bytes.
  const std::string token(65'530, 'a');
  // The "raw" tokenizer is used so that the long text arrives as a single token.
  const Written w = index_values({OwnedValue::object({ObjectEntry{"p", OwnedValue::str(token)}})},
                                 false, "raw");
  // 65,535 - 9 leaves 65,526 bytes for the token, so the last four of its 65,530 are cut. The
  // limit comes from the key used while building: the dictionary key has only three bytes before
  // the token, 'p', 0x00 and 's'.
  EXPECT_EQ(keys(w), (std::vector<Bytes>{text_term("p", token.substr(0, 65'526))}));
}

// Ids are given out in order of first use and a repeated path gets its old one back. Sorting
// happens only when the ordered views are asked for.
TEST(JsonIndexingTest, PathsAreOrderedAtFinalization) {
  postings::PathToUnorderedId ids;
  EXPECT_EQ(ids.get_or_allocate("b"), 0u);
  EXPECT_EQ(ids.get_or_allocate("a"), 1u);
  EXPECT_EQ(ids.get_or_allocate("b"), 0u);
  EXPECT_EQ(ids.get_or_allocate("a\x01z"), 2u);
  // Indexed by unordered id, holding the rank of that path: "b" (id 0) is last with 2, "a" (id 1)
  // is first with 0, "a\x01z" (id 2) lies between with 1.
  EXPECT_EQ(ids.ordered_ids(), (std::vector<std::uint32_t>{2, 0, 1}));
  // A path sorts directly before the paths that extend it.
  EXPECT_EQ(ids.ordered_paths(), (std::vector<std::string>{"a", "a\x01z", "b"}));

  // Written in that order, with both paths' terms under their own path.
  const Written w = index_values({t::json_value(R"({"b": 1, "a": 2})")});
  // The values tell the paths apart: a mix-up of ids during reordering would put 1 under "a".
  EXPECT_EQ(keys(w), (std::vector<Bytes>{path_term("a", 'i', 2 ^ kSign), path_term("b", 'i', 1 ^ kSign)}));

  Bytes out;
  JsonTermSerializer::append_json_path(std::string("a\0b", 3), out);
  // The inner zero byte turns into the character '0', and only the closing one is a real 0x00.
  EXPECT_EQ(out, (Bytes{'a', '0', 'b', 0}));
}

// Each case puts a refused document between two good ones and then checks that it left no trace in
// the segment.
TEST(JsonIndexingTest, UnsupportedLeavesRefuseTheWholeDocument) {
  struct Case {
    OwnedValue leaf;
    std::string text;
  };
  schema::Ipv6Addr ip{};
  const Case cases[] = {
      {OwnedValue::facet(*schema::Facet::from_text("/a")),
       "Schema error: 'Facet support in dynamic fields is not yet implemented'"},
      {OwnedValue::bytes({1}), "Schema error: 'Bytes support in dynamic fields is not yet implemented'"},
      {OwnedValue::ip_addr(ip),
       "Schema error: 'IP address support in dynamic fields is not yet implemented'"},
  };
  for (const Case& c : cases) {
    auto ram = std::make_shared<directory::RamDirectory>();
    index::Index index = t::create_index(ram, json_schema(false));
    auto segment = index.new_segment();
    auto writer = indexer::SegmentWriter::for_segment(10'000'000, *segment);
    ASSERT_TRUE(writer.has_value());
    CompactDoc good;
    ASSERT_TRUE(good.add_field(0, t::json_value(R"({"a": "fine"})")).has_value());
    CompactDoc bad;
    // The refused leaf sits in an array next to a value that could be indexed, so the check has to
    // descend through both containers, and "ok" must not be recorded either.
    ASSERT_TRUE(bad.add_field(0, OwnedValue::object({ObjectEntry{"ok", OwnedValue::u64(1)},
                                                     ObjectEntry{"deep", OwnedValue::array({c.leaf})}}))
                    .has_value());
    ASSERT_TRUE(writer->add_document({1, good}).has_value());
    auto refused = writer->add_document({2, bad});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), c.text);
    ASSERT_TRUE(writer->add_document({3, good}).has_value());
    // The refused document took no document id: two accepted ones make max_doc 2.
    EXPECT_EQ(writer->max_doc(), 2u);
    auto opstamps = std::move(*writer).finalize();
    ASSERT_TRUE(opstamps.has_value());
    // Opstamp 2 is missing, so the list still lines up with the document ids.
    EXPECT_EQ(*opstamps, (std::vector<std::uint64_t>{1, 3}));
  }
}

TEST(JsonIndexingTest, QueryTextBecomesATypedTerm) {
  // Ends at its path with no value bytes, as the conversion demands; anything else makes it throw.
  const schema::Term base = schema::Term::from_field_json_path(schema::Field(0), "a.b", false);
  auto typed = [&](std::string_view text, bool truncate = true) {
    return convert_to_fast_value_and_append_to_json_term(base, text, truncate);
  };
  // Built from the same base, so a mismatch can only come from the type code or the value.
  auto expected = [&](char code, std::uint64_t mapped) {
    schema::Term out = base;
    out.append_type_and_fast_value_u64(static_cast<schema::Type>(code), mapped);
    return std::optional<schema::Term>(out);
  };
  // With truncation the half second is dropped and both texts give one term; without it, as in the
  // next check, they stay apart.
  EXPECT_EQ(typed("2020-01-01T00:00:00.5Z"), typed("2020-01-01T00:00:00Z"));
  EXPECT_NE(typed("2020-01-01T00:00:00.5Z", false), typed("2020-01-01T00:00:00Z", false));
  EXPECT_EQ(typed("3"), expected('i', 3 ^ kSign));
  // Goes through the float mapping, yet must give the same term as "3".
  EXPECT_EQ(typed("3.0"), expected('i', 3 ^ kSign));
  EXPECT_EQ(typed("18446744073709551615"), expected('u', 18446744073709551615ull));
  EXPECT_EQ(typed("1.5"), expected('f', std::bit_cast<std::uint64_t>(1.5) ^ kSign));
  EXPECT_EQ(typed("true"), expected('o', 1));
  EXPECT_EQ(typed("false"), expected('o', 0));
  // Only the lower-case spelling counts as a bool, and text that is no date, number or bool gives
  // no term.
  EXPECT_EQ(typed("TRUE"), std::nullopt);
  EXPECT_EQ(typed("word"), std::nullopt);
}

}  // namespace
}  // namespace wendrix::core
