/*
 * Tests the JSON form, the binary form and the token stream of pre-tokenized text. One sample
 * value and its exact JSON text serve as the reference for both writing and reading. Random values
 * go through the binary form and back, and malformed inputs are checked by the start of their
 * error message. The stream tests cover stored order, the end of the tokens and use before the
 * first advance().
 */
#include "wendrix/tokenizer/pre_tokenized_string.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/thread.h"
#include "wendrix/tokenizer/token_test_util.h"
#include "wendrix_common/writer.h"

namespace wendrix::tokenizer {
namespace {

using testing::collect;
using testing::tok;
using wendrix_common::BinarySerializable;
using wendrix_common::Bytes;
using wendrix_common::VecWriter;

using Codec = BinarySerializable<PreTokenizedString>;

// Picks values that a careless writer would lose: a two-byte character, a newline and a quote that
// need escapes, and a position_length other than the 1 of the first token. Offsets count bytes, so
// the second word ends at 12 although the text has 11 characters.
PreTokenizedString sample() {
  Token hello = tok("hello", 0, 5, 0);
  Token world = tok("wörld\n\"", 6, 12, 1);
  world.position_length = 2;
  return PreTokenizedString{"hello wörld", {hello, world}};
}

// Must stay in step with sample(). In a raw string, \n and \" are the two-character JSON escapes,
// not the characters themselves.
constexpr std::string_view kSampleJson =
    R"({"text":"hello wörld","tokens":[)"
    R"({"offset_from":0,"offset_to":5,"position":0,"text":"hello","position_length":1},)"
    R"({"offset_from":6,"offset_to":12,"position":1,"text":"wörld\n\"","position_length":2}]})";

// Uses EXPECT because ASSERT can only be used in functions that return void.
std::vector<std::uint8_t> serialized(const PreTokenizedString& value) {
  VecWriter writer;
  EXPECT_TRUE(Codec::serialize(value, writer).has_value());
  return std::move(writer).take();
}

TEST(PreTokenizedString, WritesCompactJsonInDeclaredKeyOrder) {
  auto json = pre_tokenized_to_json(sample());
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, kSampleJson);
  auto empty = pre_tokenized_to_json(PreTokenizedString{});
  EXPECT_EQ(*empty, R"({"text":"","tokens":[]})");
}

TEST(PreTokenizedString, BinaryFormIsTheLengthPrefixedJson) {
  const std::vector<std::uint8_t> empty = serialized(PreTokenizedString{});
  const std::string empty_json = R"({"text":"","tokens":[]})";
  ASSERT_EQ(empty.size(), 1 + empty_json.size());
  // The empty value's JSON has 23 bytes, which fits in one length byte. The high bit marks the
  // last byte of the length, giving 0x97.
  EXPECT_EQ(empty[0], 0x80 | empty_json.size());
  EXPECT_EQ(std::string(empty.begin() + 1, empty.end()), empty_json);

  // {"text":"…","tokens":[]} has 23 bytes around the text: 300 bytes of JSON.
  const PreTokenizedString long_value{std::string(277, 'a'), {}};
  const std::vector<std::uint8_t> bytes = serialized(long_value);
  ASSERT_EQ(bytes.size(), 302u);
  // The length is stored in groups of 7 bits, lowest first: 300 = 2 * 128 + 44, so 44 (0x2C) comes
  // first, then 2 with the end bit set (0x82).
  EXPECT_EQ(bytes[0], 0x2C);
  EXPECT_EQ(bytes[1], 0x82);
  EXPECT_EQ(Codec::num_bytes(long_value), 302u);
}

TEST(PreTokenizedString, WriteThenReadIsIdentity) {
  // The fixed seed gives the same values on each run.
  std::mt19937 rng(7);
  // The full 64-bit range would expose a reader that passes integers through a double, which is
  // exact only up to 2^53.
  std::uniform_int_distribution<std::uint64_t> number(0, UINT64_MAX);
  for (int round = 0; round < 50; ++round) {
    PreTokenizedString value;
    value.text = std::string(round, 'x') + "\t\u00e9\x01";
    // Gives 0 to 4 tokens, so rounds with an empty token list are covered too.
    for (int i = 0; i < round % 5; ++i) {
      Token t = tok(std::string(i, '"') + "\\\u65e5", number(rng), number(rng), number(rng));
      t.position_length = number(rng);
      value.tokens.push_back(t);
    }
    const std::vector<std::uint8_t> bytes = serialized(value);
    Bytes in(bytes);
    auto back = Codec::deserialize(in);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, value);
    // Reading must consume exactly the bytes that were written, or a value stored after this one
    // would be read from the wrong place.
    EXPECT_TRUE(in.empty());
  }
}

TEST(PreTokenizedString, ReadsEveryAcceptedForm) {
  const PreTokenizedString expected = sample();
  // The extra key is inserted at index 1, just after the opening brace.
  const std::vector<std::string> forms = {
      std::string(kSampleJson),
      // Keys reversed, in the record and in the tokens.
      R"({"tokens":[)"
      R"({"position_length":1,"text":"hello","position":0,"offset_to":5,"offset_from":0},)"
      R"({"position_length":2,"text":"wörld\n\"","position":1,"offset_to":12,"offset_from":6}],)"
      R"("text":"hello wörld"})",
      // Extra keys are skipped with their values, whitespace around the value is allowed.
      "  " + std::string(kSampleJson).insert(1, R"("extra":{"deep":[1,2]},)") + "\n",
      // The array forms.
      R"(["hello wörld",[[0,5,0,"hello",1],[6,12,1,"wörld\n\"",2]]])",
  };
  for (const std::string& form : forms) {
    auto value = pre_tokenized_from_json(form);
    ASSERT_TRUE(value.has_value()) << form << ": " << value.error().to_string();
    EXPECT_EQ(*value, expected) << form;
  }
}

TEST(PreTokenizedString, RejectsMalformedForms) {
  struct Bad {
    std::string json;
    std::string message_start;
  };
  // Column 10 in the three-element case is the closing bracket of ["a",[],1], since the length is
  // known only once the array ends. The four-element case shows that surplus elements of any type
  // are counted.
  const std::vector<Bad> cases = {
      {R"({"text":"a","tokens":[{"offset_from":0,"offset_to":1,"position":0,"text":"a"}]})",
       "missing field `position_length`"},
      // An array of the record's wrong length names the record, whether short or long; a
      // token array longer than a token fails where its surplus starts.
      {R"(["a"])", "invalid length 1, expected struct PreTokenizedString with 2 elements"},
      {R"(["a",[],1])",
       "invalid length 3, expected struct PreTokenizedString with 2 elements at line 1 column 10"},
      {R"( ["a",[],[1],{"x":2}] )", "invalid length 4, expected struct PreTokenizedString"},
      {R"(["a",[[0,1,0,"a"]]])", "invalid length 4, expected struct Token with 5 elements"},
      {R"(["a",[[0,1,0,"a",1,2]]])", "trailing characters"},
      {R"({"text":"a","text":"b","tokens":[]})", "duplicate field `text`"},
      {R"({"text":"a","tokens":[[0,1,-1,"a",1]]})", "invalid value: integer `-1`"},
      {R"({"text":"a","tokens":[[0,1.5,0,"a",1]]})", "invalid type: floating point `1.5`"},
      {R"({"text":5,"tokens":[]})", "invalid type: integer `5`"},
      {R"({"text":"a","tokens":[]} x)", "trailing characters"},
      {R"({"text":"a")", "EOF while parsing an object"},
  };
  for (const Bad& c : cases) {
    auto value = pre_tokenized_from_json(c.json);
    ASSERT_FALSE(value.has_value()) << c.json;
    // Compares only as much as the case spells out, so a case without a line and column leaves the
    // position open.
    EXPECT_EQ(value.error().to_string().substr(0, c.message_start.size()), c.message_start)
        << c.json << " gave " << value.error().to_string();
  }
}

TEST(PreTokenizedString, TextThatIsNotUtf8CannotBeWrittenAndNothingIsAppended) {
  // The byte 0xFF never occurs in UTF-8. It sits in a token while the main text is valid, so this
  // fails only if token texts are checked as well.
  const PreTokenizedString bad{"ok", {tok("\xff", 0, 1, 0)}};
  VecWriter writer;
  auto result = Codec::serialize(bad, writer);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, wendrix_common::IoErrorKind::kOther);
  EXPECT_EQ(result.error().to_string(), "Failed to dump PreTokenizedString to json.");
  EXPECT_TRUE(writer.bytes().empty());
}

TEST(PreTokenizedString, ReadingAShortOrBrokenBinaryFormFails) {
  std::vector<std::uint8_t> bytes = serialized(sample());
  // The length prefix now promises one byte more than is left.
  bytes.pop_back();
  Bytes truncated(bytes);
  EXPECT_FALSE(Codec::deserialize(truncated).has_value());
  // 0x83 is a length of 3 with the end bit set, which matches {x}. The string itself is read
  // without error, and the failure comes from the JSON inside it.
  const std::string not_json = "\x83{x}";
  const std::vector<std::uint8_t> broken(not_json.begin(), not_json.end());
  Bytes in(broken);
  auto result = Codec::deserialize(in);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, wendrix_common::IoErrorKind::kInvalidData);
}

TEST(PreTokenizedStream, YieldsTheStoredTokensAsStored) {
  // Offsets and positions run backwards, so sorting or renumbering would show.
  PreTokenizedString value{"c b a", {tok("c", 4, 5, 5), tok("b", 2, 3, 3), tok("a", 0, 1, 1)}};
  // Copied first, because the value is moved into the stream.
  const std::vector<Token> stored = value.tokens;
  PreTokenizedStream stream(std::move(value));
  EXPECT_EQ(collect(stream), stored);
  EXPECT_FALSE(stream.advance());
  PreTokenizedStream empty(PreTokenizedString{"text", {}});
  EXPECT_FALSE(empty.advance());
}

TEST(PreTokenizedStream, TokenBeforeAdvanceStopsTheThread) {
  // The sample has tokens, so the stop comes from the missing advance() and not from an empty
  // list.
  PreTokenizedStream stream(sample());
  try {
    (void)stream.token();
    FAIL() << "token() before advance() returned";
  } catch (const base::ThreadStop& stop) {
    EXPECT_STREQ(stop.what(),
                 "TokenStream not initialized. You should call advance() at least once.");
  }
}

}  // namespace
}  // namespace wendrix::tokenizer
