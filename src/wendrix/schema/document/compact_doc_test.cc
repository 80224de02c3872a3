/*
 * Checks the exact arena bytes and root addresses a CompactDoc writes, and that values read back
 * through its views equal what went in. The layout test expects literal bytes, so a changed
 * encoding fails there even if writer and reader still agree with each other. Refused adds must
 * leave the arena as it was. The steps of a test share one growing document, so inserting an add
 * shifts the offsets expected after it.
 */
#include "wendrix/schema/document/compact_doc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <variant>
#include <vector>

namespace wendrix::schema::document {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the half-open range [from, to); both ends must lie within the arena, which is why the
// size is asserted before the first slices are taken.
Bytes slice(const Bytes& arena, std::size_t from, std::size_t to) {
  return Bytes(arena.begin() + from, arena.begin() + to);
}

TEST(CompactDocTest, ArenaLayout) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field(0, OwnedValue::str("ab")).has_value());
  ASSERT_TRUE(doc.add_field(1, OwnedValue::u64(5)).has_value());
  ASSERT_TRUE(doc.add_field(2, OwnedValue::array({OwnedValue::boolean(true), OwnedValue::i64(-1)}))
                  .has_value());
  const Bytes& arena = doc.arena();
  // 3 bytes of text, 8 for the u64, 8 for the i64 and 5 for the array's list make 24; the bool
  // adds none of its own, since it lives inside its address.
  ASSERT_EQ(arena.size(), 24u);
  // The high bit marks the last byte of a VInt, so 0x82 is a complete length of 2.
  EXPECT_EQ(slice(arena, 0, 3), (Bytes{0x82, 0x61, 0x62}));
  EXPECT_EQ(slice(arena, 3, 11), (Bytes{5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slice(arena, 11, 19), Bytes(8, 0xFF));
  // 0x84 gives a list of 4 bytes, not 4 elements: 09 81 is the bool with its value 1 inline, and
  // 03 8B is an i64 at offset 11. The list follows the i64 bytes because an element's offset must
  // be known before the list can name it.
  EXPECT_EQ(slice(arena, 19, 24), (Bytes{0x84, 0x09, 0x81, 0x03, 0x8B}));
  const auto& refs = doc.field_refs();
  ASSERT_EQ(refs.size(), 3u);
  // The data of an address points at the length prefix, not at the first byte of text, so the
  // string "ab" sits at offset 0.
  EXPECT_EQ(refs[0].addr, (ValueAddr{1, 0}));
  EXPECT_EQ(refs[1].addr, (ValueAddr{2, 3}));
  EXPECT_EQ(refs[2].addr, (ValueAddr{12, 19}));

  // The key is stored first, as an ordinary string at offset 24. The list at 26 then holds the key
  // address 01 98 (0x98 is 24 with the stop bit) and the null address 00 80.
  ASSERT_TRUE(doc.add_field(3, OwnedValue::object({{"k", OwnedValue::null()}})).has_value());
  EXPECT_EQ(slice(doc.arena(), 24, 26), (Bytes{0x81, 0x6B}));
  EXPECT_EQ(slice(doc.arena(), 26, 31), (Bytes{0x84, 0x01, 0x98, 0x00, 0x80}));
  EXPECT_EQ(doc.field_refs()[3].field, 3);
  EXPECT_EQ(doc.field_refs()[3].addr, (ValueAddr{11, 26}));

  // Reading back through the view.
  auto object = doc.first_value(3)->as_value();
  ASSERT_NE(object.as_object(), nullptr);
  int pairs = 0;
  for (auto [key, value] : *object.as_object()) {
    EXPECT_EQ(key, "k");
    EXPECT_EQ(value.addr(), (ValueAddr{0, 0}));
    ++pairs;
  }
  // The count proves the loop body ran; with an iterator that ended at once, the checks inside it
  // would pass unseen.
  EXPECT_EQ(pairs, 1);
  EXPECT_EQ(doc.first_value(2)->to_owned(),
            OwnedValue::array({OwnedValue::boolean(true), OwnedValue::i64(-1)}));
}

TEST(CompactDocTest, LeavesRoundTripThroughTheView) {
  PreTokenizedString pts{"a b", {}};
  pts.tokens.push_back({0, 1, 0, "a", 1});
  pts.tokens.push_back({2, 3, 1, "b", 1});
  // One value for each of the thirteen tags, several at an edge: the largest u64, the smallest
  // i64, a date before the epoch, empty containers and an object with a repeated key. The é makes
  // its string 6 bytes long for 5 characters, so a length counted in characters would cut it
  // short.
  const OwnedValue values[] = {
      OwnedValue::null(),
      OwnedValue::str("héllo"),
      OwnedValue::u64(UINT64_MAX),
      OwnedValue::i64(INT64_MIN),
      OwnedValue::f64(-0.0),
      OwnedValue::date(DateTime::from_timestamp_nanos(-1)),
      OwnedValue::facet(*Facet::from_text("/a/b")),
      OwnedValue::bytes({0, 1, 255}),
      OwnedValue::ip_addr(ipv4_mapped(192, 168, 0, 1)),
      OwnedValue::boolean(false),
      OwnedValue::pre_tok_str(pts),
      OwnedValue::array({}),
      OwnedValue::object(
          {{"x", OwnedValue::array({OwnedValue::object({})})}, {"x", OwnedValue::null()}}),
  };
  CompactDoc doc;
  // The index serves as the field id, which lets the loop below check order and content together.
  for (std::uint32_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(doc.add_field(i, values[i]).has_value()) << i;
  }
  const auto fields = doc.iter_fields();
  ASSERT_EQ(fields.size(), std::size(values));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].first, i);
    EXPECT_EQ(fields[i].second.to_owned(), values[i]) << values[i].debug_string();
  }
  // -0.0 == 0.0 holds for doubles, so the equality above cannot notice a lost sign. Index 4 is the
  // f64 entry and must follow it if the list is reordered.
  EXPECT_TRUE(std::signbit(std::get<double>(fields[4].second.to_owned().storage())));
}

TEST(CompactDocTest, SmallCasesAndLimits) {
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field_leaf(0, Ipv6Addr{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  Bytes ip(16, 0);
  // The octets are stored in reverse, so the final 1 of the address comes first in the arena.
  ip[0] = 1;
  EXPECT_EQ(doc.arena(), ip);
  ASSERT_TRUE(doc.add_field(1, OwnedValue::array({})).has_value());
  // An empty array still writes its length, a single VInt byte for 0.
  EXPECT_EQ(doc.arena().back(), 0x80);
  auto empty = doc.first_value(1)->as_value();
  // The iterator's constructor already advances once, so begin() on an empty list is at the end
  // before any increment.
  EXPECT_EQ(empty.as_array()->begin() == std::default_sentinel, true);

  ASSERT_TRUE(doc.add_field(5, OwnedValue::u64(1)).has_value());
  ASSERT_TRUE(doc.add_field(5, OwnedValue::u64(2)).has_value());
  // A repeated field keeps both root entries, and first_value picks the earlier one.
  EXPECT_EQ(doc.first_value(5)->to_owned(), OwnedValue::u64(1));
  EXPECT_FALSE(doc.first_value(6).has_value());

  // The size stays valid as a baseline past the accepted add of field 65535, because a null takes
  // no arena bytes.
  const std::size_t arena_size = doc.arena().size();
  auto too_big = doc.add_field(65536, OwnedValue::null());
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().to_string(),
            "An invalid argument was passed: 'support only up to u16::MAX field ids'");
  EXPECT_TRUE(doc.add_field(65535, OwnedValue::null()).has_value());

  // Invalid UTF-8 in each place that holds text: a string, a facet path cut in the middle of a
  // two-byte character, an object key and a pre-tokenized text.
  for (const OwnedValue& bad :
       {OwnedValue::str("\xFF"), OwnedValue::facet(Facet::from_encoded("a\xC3")),
        OwnedValue::object({{"\xFE", OwnedValue::null()}}),
        OwnedValue::pre_tok_str(PreTokenizedString{"\xFF", {}})}) {
    EXPECT_FALSE(doc.add_field(8, bad).has_value()) << bad.debug_string();
  }
  EXPECT_EQ(doc.arena().size(), arena_size);

  OwnedValue deep = OwnedValue::null();
  // Wraps the null in 129 arrays, one more than the limit.
  for (int i = 0; i < 129; ++i) deep = OwnedValue::array({std::move(deep)});
  const std::size_t roots = doc.num_field_values();
  auto nested = doc.add_field(7, deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().to_string().find("nesting limit of 128 exceeded"), std::string::npos);
  EXPECT_EQ(doc.num_field_values(), roots);
  EXPECT_EQ(doc.arena().size(), arena_size);
  // Taking the inner value out of the outermost array leaves 128 arrays, exactly the depth still
  // accepted.
  deep = std::move(std::get<OwnedValue::Array>(deep.storage())[0]);  // 128 levels
  EXPECT_TRUE(doc.add_field(7, deep).has_value());
}

// The direct text, bytes and u64 adds build what add_field_leaf builds of the same leaf, and
// refuse what it refuses, leaving the document as it was; on a document already holding values,
// so that offsets past the start and VInt lengths of two bytes are covered.
TEST(CompactDocTest, DirectLeafAddsMatchTheLeafAdd) {
  // A case below holds only a view of this text, so it must outlive the list of cases.
  const std::string long_text(300, 'x');
  const Bytes raw{0x00, 0xFF, 0x80};
  struct Case {
    std::uint32_t field;
    ReferenceValueLeaf leaf;
  };
  const std::vector<Case> cases{
      {0, std::string_view("")},
      {3, std::string_view("caf\xC3\xA9")},
      {9, std::string_view(long_text)},
      {4, std::string_view("\xFF")},
      {2, std::string_view("a\xC3")},
      {65535, std::string_view("edge")},
      {65536, std::string_view("over")},
      {1, BytesLeaf{raw}},
      {1, BytesLeaf{}},
      {65536, BytesLeaf{raw}},
      {5, std::uint64_t{0}},
      {6, std::uint64_t{0x0102030405060708}},
      {7, ~std::uint64_t{0}},
      {65536, std::uint64_t{1}},
  };
  auto direct = [](CompactDoc& doc, const Case& c) -> Result<void> {
    if (const auto* text = std::get_if<std::string_view>(&c.leaf)) {
      return doc.add_field_text(c.field, *text);
    }
    if (const auto* bytes = std::get_if<BytesLeaf>(&c.leaf)) {
      return doc.add_field_bytes(c.field, bytes->bytes);
    }
    return doc.add_field_u64(c.field, std::get<std::uint64_t>(c.leaf));
  };
  // Starting with no reserved room makes both documents grow their buffers while adding.
  CompactDoc by_leaf(0, 0);
  CompactDoc by_direct(0, 0);
  // This takes 6 arena bytes, a length and five letters, so the first compared case starts at
  // offset 6.
  ASSERT_TRUE(by_leaf.add_field(8, OwnedValue::str("first")).has_value());
  ASSERT_TRUE(by_direct.add_field(8, OwnedValue::str("first")).has_value());
  int refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto want = by_leaf.add_field_leaf(cases[i].field, cases[i].leaf);
    auto got = direct(by_direct, cases[i]);
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (!want) {
      ++refused;
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << i;
    }
    // Compared after refused cases too, so a byte left behind by just one of the paths shows up at
    // the case that caused it.
    ASSERT_EQ(by_direct.arena(), by_leaf.arena()) << i;
    ASSERT_EQ(by_direct.field_refs().size(), by_leaf.field_refs().size()) << i;
    for (std::size_t r = 0; r < by_leaf.field_refs().size(); ++r) {
      EXPECT_EQ(by_direct.field_refs()[r].field, by_leaf.field_refs()[r].field) << i;
      EXPECT_EQ(by_direct.field_refs()[r].addr, by_leaf.field_refs()[r].addr) << i;
    }
  }
  // Three ids of 65536 and two texts of invalid UTF-8. Without this count the test would also pass
  // if both paths wrongly accepted them.
  EXPECT_EQ(refused, 5);
}

TEST(CompactDocTest, AddressReadingFailsOnDamagedLists) {
  using wendrix_common::BinarySerializable;
  struct Case {
    Bytes bytes;
    const char* message;
  };
  // In order: no kind byte, a kind above 12, a VInt whose only byte lacks the stop bit, and a VInt
  // still unfinished after five bytes. Five groups of 7 bits already cover 32 bits, so a sixth
  // byte cannot be valid.
  const Case cases[] = {
      {{}, "failed to fill whole buffer"},
      {{13, 0x80}, "Invalid value type id: 13"},
      {{1, 0x01}, "Reach end of buffer while reading VInt"},
      {{1, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}, "Corrupted data. Invalid VInt 32"},
  };
  for (const Case& c : cases) {
    std::span<const std::uint8_t> in(c.bytes);
    auto addr = BinarySerializable<ValueAddr>::deserialize(in);
    ASSERT_FALSE(addr.has_value());
    EXPECT_EQ(addr.error().message, c.message);
  }
  Bytes good = {9, 0x81};
  std::span<const std::uint8_t> in(good);
  EXPECT_EQ(BinarySerializable<ValueAddr>::deserialize(in), (ValueAddr{9, 1}));
  // Reading moves the span past the bytes it used, which is what lets addresses stored back to
  // back be read in turn.
  EXPECT_TRUE(in.empty());

  // An array iterator over a list holding a bad kind stops there, quietly.
  CompactDoc doc;
  ASSERT_TRUE(doc.add_field(0, OwnedValue::str("x")).has_value());
  // Three addresses of two bytes each: null, kind 13, null. The last is readable, so a count of 1
  // shows that iteration ends at the bad one instead of skipping it.
  Bytes list = {0x00, 0x80, 13, 0x80, 0x00, 0x80};
  CompactDocArrayIter iter(&doc, list);
  int count = 0;
  for (CompactDocValue v : iter) {
    EXPECT_EQ(v.addr(), (ValueAddr{0, 0}));
    ++count;
  }
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace wendrix::schema::document
