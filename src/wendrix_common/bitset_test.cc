/*
 * Checks the in-memory bit set against its stored bytes and the read-only view opened from them.
 * The helpers chain serialize, open and iteration, so many cases go through the whole round trip.
 * Exact byte tables pin the layout, a std::set serves as the model for random contents, and
 * handmade byte strings reach states that BitSet does not write, such as missing or surplus words.
 */
#include "wendrix_common/bitset.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "base/thread.h"

namespace wendrix_common {
namespace {

using B = std::vector<std::uint8_t>;

B stored(const BitSet& set) {
  VecWriter w;
  EXPECT_TRUE(set.serialize(w).has_value());
  return w.bytes();
}

// For bytes that open accepts, since the value is dereferenced whatever the expectation found.
// Rejected forms call open directly.
ReadOnlyBitSet open_stored(const B& bytes) {
  auto set = ReadOnlyBitSet::open(OwnedBytes(bytes));
  EXPECT_TRUE(set.has_value()) << set.error().to_string();
  return *set;
}

// Drains the iterator, so the result shows its order and its cut at max_value, not the raw bits.
std::vector<std::uint32_t> members(const ReadOnlyBitSet& set) {
  std::vector<std::uint32_t> out;
  auto it = set.iter();
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

TEST(TinySetTest, ElementsAscendAndDebugFormListsThem) {
  TinySet t;
  EXPECT_EQ(t.debug_string(), "[]");
  // Inserted out of order, so the ascending output below comes from the bit positions and not from
  // the order of insertion.
  for (std::uint32_t v : {63u, 0u, 3u}) EXPECT_TRUE(t.insert_mut(v));
  // A repeated insert leaves the bits unchanged and must say so, which BitSet relies on for its
  // count.
  EXPECT_FALSE(t.insert_mut(3));
  EXPECT_EQ(t.debug_string(), "[0, 3, 63]");
  EXPECT_EQ(t.len(), 3u);
  EXPECT_EQ(t.pop_lowest(), 0u);
  EXPECT_EQ(t.pop_lowest(), 3u);
  // Removing 63 takes the last member left after the two pops, so the next pop finds an empty set.
  EXPECT_TRUE(t.remove_mut(63));
  EXPECT_EQ(t.pop_lowest(), std::nullopt);
  EXPECT_EQ(TinySet::range_lower(5).bits(), 0b11111u);
  // 64 is a case of its own in range_lower, because shifting a 64-bit value by 64 is undefined.
  EXPECT_EQ(TinySet::range_lower(64), TinySet::full());
}

TEST(BitSetTest, StoredFormBytes) {
  struct Case {
    const char* name;
    BitSet set;
    B bytes;
  };
  // 0 and 63 are the two ends of one word: they show up as 0x01 in its first byte and 0x80 in its
  // last, which fixes the little-endian order. For the full set of 100, the second word holds 36
  // ones: four 0xFF bytes, then 0x0F.
  BitSet ends = BitSet::with_max_value(64);
  ends.insert(0);
  ends.insert(63);
  const Case cases[] = {
      {"bound 0", BitSet::with_max_value(0), {0, 0, 0, 0}},
      {"bound 64 {0, 63}", ends, {0x40, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x80}},
      {"full bound 100",
       BitSet::with_max_value_and_full(100),
       {100,  0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0,    0,    0}},
  };
  for (const Case& c : cases) EXPECT_EQ(stored(c.set), c.bytes) << c.name;
}

TEST(BitSetTest, FullSetsAndCounts) {
  BitSet full100 = BitSet::with_max_value_and_full(100);
  ASSERT_EQ(full100.num_words(), 2u);
  EXPECT_EQ(full100.word(0), TinySet::full());
  EXPECT_EQ(full100.word(1).bits(), (std::uint64_t{1} << 36) - 1);
  EXPECT_EQ(full100.len(), 100u);
  EXPECT_EQ(full100.debug_string(), "BitSet { len: 100, max_value: 100 }");
  BitSet full128 = BitSet::with_max_value_and_full(128);
  // 128 is a multiple of 64, so the last word must stay full and not be trimmed to zero bits.
  EXPECT_EQ(full128.word(1), TinySet::full());
  EXPECT_EQ(BitSet::with_max_value(0).num_words(), 0u);
  EXPECT_EQ(BitSet::with_max_value(0).len(), 0u);

  BitSet set = BitSet::with_max_value(100);
  set.insert(7);
  set.insert(7);
  EXPECT_EQ(set.len(), 1u);
  // Removing an absent value must not lower the count.
  set.remove(8);
  EXPECT_EQ(set.len(), 1u);
  set.remove(7);
  EXPECT_EQ(set.len(), 0u);
  // Between max_value and the word capacity: accepted, but not a member of the stored form.
  set.insert(120);
  EXPECT_TRUE(set.contains(120));
  EXPECT_TRUE(members(open_stored(stored(set))).empty());
  // Reading far beyond the capacity answers false, while inserting 128, the first value past two
  // words, stops the thread.
  EXPECT_FALSE(set.contains(5000));
  EXPECT_THROW(set.insert(128), base::ThreadStop);
}

TEST(ReadOnlyBitSetTest, IteratesOnlyValuesBelowMaxValue) {
  // max_value 70: the second word also has bit 10 (value 74) set.
  B bytes = {70, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x80, 0x21, 0x04, 0, 0, 0, 0, 0, 0};
  ReadOnlyBitSet set = open_stored(bytes);
  // The second word's bytes 0x21 0x04 set bits 0, 5 and 10, the values 64, 69 and 74; iteration
  // drops 74 because it is not below 70.
  EXPECT_EQ(members(set), (std::vector<std::uint32_t>{0, 63, 64, 69}));
  EXPECT_TRUE(set.contains(74));  // a raw bit test, as the alive set reads it
  EXPECT_FALSE(set.contains(200));
  // The count is over raw bits, so it includes 74 and is one more than the four values iterated.
  EXPECT_EQ(set.len(), 5u);
  EXPECT_EQ(set.max_value(), 70u);
}

TEST(ReadOnlyBitSetTest, MatchesBitSetAndSkipsLikeRepeatedSteps) {
  // The fixed seed repeats the same sets on every run. Bounds run from 0 to 699, so the sets span
  // from no words to eleven.
  std::mt19937 rng(104);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t bound = rng() % 700;
    BitSet set = BitSet::with_max_value(bound);
    std::set<std::uint32_t> model;
    // Values may repeat, which lets the comparison with the model's size check that duplicates
    // count once. With bound 0 the body never runs, so there is no modulo by zero.
    for (std::uint32_t i = 0; bound > 0 && i < bound / 3; ++i) {
      const std::uint32_t v = rng() % bound;
      set.insert(v);
      model.insert(v);
    }
    ASSERT_EQ(set.len(), model.size());
    ReadOnlyBitSet ro = open_stored(stored(set));
    ASSERT_EQ(members(ro), std::vector<std::uint32_t>(model.begin(), model.end()));
    ASSERT_EQ(ro.len(), model.size());
    // The step grows with skip (0, 1, 2, 4, 7, 11, 17), which mixes skips inside a word with skips
    // over whole words. The limit allows one more than the member count, to go past the end.
    for (std::uint64_t skip = 0; skip <= model.size() + 1; skip += 1 + skip / 2) {
      auto it = ro.iter();
      it.advance_by(skip);
      auto expected = model.begin();
      // Clamped because moving a std::set iterator beyond end() is undefined, whereas advance_by
      // simply stops there.
      std::advance(expected, std::min<std::size_t>(skip, model.size()));
      auto got = it.next();
      if (expected == model.end()) {
        ASSERT_FALSE(got.has_value());
      } else {
        ASSERT_EQ(got, *expected) << "bound " << bound << " skip " << skip;
      }
    }
  }
}

TEST(ReadOnlyBitSetTest, BadStoredFormsAreErrors) {
  struct Case {
    const char* name;
    B bytes;
    const char* text;
  };
  const Case cases[] = {
      {"short header", {1, 0, 0}, "stored bit set of 3 bytes lacks its 4-byte header"},
      {"partial word",
       {8, 0, 0, 0, 1, 2, 3},
       "stored bit set words of 3 bytes are not whole 8-byte words"},
      {"too few words",
       {65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "stored bit set of max_value 65 needs 2 words, found 1"},
  };
  for (const Case& c : cases) {
    auto set = ReadOnlyBitSet::open(OwnedBytes(c.bytes));
    ASSERT_FALSE(set.has_value()) << c.name;
    EXPECT_EQ(set.error().kind, IoErrorKind::kInvalidData) << c.name;
    EXPECT_EQ(set.error().message, c.text) << c.name;
  }
  // A max_value of 0 needs no words, so the header alone is a valid, empty set.
  EXPECT_TRUE(members(open_stored({0, 0, 0, 0})).empty());
}

TEST(ReadOnlyBitSetTest, IntersectionIsWordwiseAndOfEqualShapes) {
  auto make = [](std::uint32_t bound, std::vector<std::uint32_t> values) {
    BitSet set = BitSet::with_max_value(bound);
    for (std::uint32_t v : values) set.insert(v);
    return open_stored(stored(set));
  };
  auto both = intersect_bitsets(make(100, {1, 5, 64}), make(100, {5, 64, 65}));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(members(*both), (std::vector<std::uint32_t>{5, 64}));
  EXPECT_EQ(both->max_value(), 100u);
  EXPECT_EQ(both->len(), 2u);

  // 100 and 90 both take two words, so the byte lengths agree and only the max_value check can
  // refuse this pair.
  auto bounds = intersect_bitsets(make(100, {1}), make(90, {1}));
  ASSERT_FALSE(bounds.has_value());
  EXPECT_EQ(bounds.error().message, "cannot intersect bit sets of max_value 100 and 90");
  // Three words where a max_value of 100 needs two: open accepts the surplus, so the pair gets as
  // far as the length check, 16 bytes against 24.
  ReadOnlyBitSet longer = open_stored(
      {100, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  auto lengths = intersect_bitsets(make(100, {0}), longer);
  ASSERT_FALSE(lengths.has_value());
  EXPECT_EQ(lengths.error().message, "cannot intersect bit sets of 16 and 24 bytes");
}

}  // namespace
}  // namespace wendrix_common
